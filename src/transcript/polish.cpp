/*
 * Detects a polished text that echoes an unrecognised word of the user's instructions, and words
 * the message for that case. Both steps look for the same kind of candidate: a run of at least
 * five ASCII letters in the instructions that is not among the known tokens, which are built once
 * from the two tables here. The check then drops candidates the speaker said and weighs how often,
 * and where, the rest occur in the output. The message works from the instructions alone and names
 * the first candidate in them.
 */
#include "transcript/polish.hpp"

#include "support/text.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace quorvel::polish {
namespace {

// Scanned from the front, so the first entry with a code wins. Several codes may share a name, as
// hi-IN and hi do. The words of the names also become known tokens, so a language added here stops
// counting as unknown.
constexpr std::pair<std::string_view, std::string_view> LANGUAGES[] = {
    {"af", "Afrikaans"},
    {"am", "Amharic"},
    {"ar", "Arabic"},
    {"hy", "Armenian"},
    {"as", "Assamese"},
    {"ast", "Asturian"},
    {"az", "Azerbaijani"},
    {"be", "Belarusian"},
    {"bn-IN", "Bengali"},
    {"bs", "Bosnian"},
    {"bg", "Bulgarian"},
    {"my", "Burmese"},
    {"yue", "Cantonese"},
    {"ca", "Catalan"},
    {"ceb", "Cebuano"},
    {"ny", "Chichewa"},
    {"zh-CN", "Chinese (Mandarin)"},
    {"hr", "Croatian"},
    {"cs", "Czech"},
    {"da", "Danish"},
    {"nl", "Dutch"},
    {"en-US", "English"},
    {"et", "Estonian"},
    {"fil", "Filipino"},
    {"fi", "Finnish"},
    {"fr-FR", "French"},
    {"ff", "Fulah"},
    {"gl", "Galician"},
    {"lg", "Ganda"},
    {"ka", "Georgian"},
    {"de-DE", "German"},
    {"el", "Greek"},
    {"gu-IN", "Gujarati"},
    {"ha", "Hausa"},
    {"he", "Hebrew"},
    {"hi-IN", "Hindi"},
    {"hu", "Hungarian"},
    {"is", "Icelandic"},
    {"ig", "Igbo"},
    {"id", "Indonesian"},
    {"ga", "Irish"},
    {"it", "Italian"},
    {"ja", "Japanese"},
    {"jv", "Javanese"},
    {"kea", "Kabuverdianu"},
    {"kn", "Kannada"},
    {"kk", "Kazakh"},
    {"km", "Khmer"},
    {"ko", "Korean"},
    {"ku", "Kurdish"},
    {"ky", "Kyrgyz"},
    {"lo", "Lao"},
    {"lv", "Latvian"},
    {"ln", "Lingala"},
    {"lt", "Lithuanian"},
    {"luo", "Luo"},
    {"lb", "Luxembourgish"},
    {"mk", "Macedonian"},
    {"ms", "Malay"},
    {"ml-IN", "Malayalam"},
    {"mt", "Maltese"},
    {"mr", "Marathi"},
    {"mn", "Mongolian"},
    {"mi", "M\xC4\x81ori"},
    {"ne", "Nepali"},
    {"nso", "Northern Sotho"},
    {"no", "Norwegian"},
    {"oc", "Occitan"},
    {"or", "Odia"},
    {"ps", "Pashto"},
    {"fa", "Persian"},
    {"pl", "Polish"},
    {"pt", "Portuguese"},
    {"pa", "Punjabi"},
    {"ro", "Romanian"},
    {"ru", "Russian"},
    {"sr", "Serbian"},
    {"sn", "Shona"},
    {"sd", "Sindhi"},
    {"sk", "Slovak"},
    {"sl", "Slovenian"},
    {"so", "Somali"},
    {"es", "Spanish"},
    {"sw", "Swahili"},
    {"sv", "Swedish"},
    {"tg", "Tajik"},
    {"ta-IN", "Tamil"},
    {"te-IN", "Telugu"},
    {"th", "Thai"},
    {"tr", "Turkish"},
    {"uk", "Ukrainian"},
    {"umb", "Umbundu"},
    {"ur", "Urdu"},
    {"uz", "Uzbek"},
    {"vi", "Vietnamese"},
    {"cy", "Welsh"},
    {"wo", "Wolof"},
    {"xh", "Xhosa"},
    {"yo", "Yoruba"},
    {"zu", "Zulu"},
    {"hi", "Hindi"},
    {"gu", "Gujarati"},
    {"ta", "Tamil"},
    {"te", "Telugu"},
    {"ml", "Malayalam"},
    {"bn", "Bengali"},
    {"en", "English"},
    {"en-IN", "English"},
    {"fr", "French"},
    {"de", "German"},
    {"zh", "Chinese (Mandarin)"},
    {"zh-TW", "Chinese (Traditional)"},
    {"auto", "the source language"},
};

// Entries must be lower case, because lookups use lowered words and match exactly. Each form of a
// word needs its own entry, as translate and translated show.
constexpr std::string_view FIXED_TOKENS[] = {
    "translate", "translation", "translating",   "translated",   "rewrite",     "rewriting",
    "rewritten", "rewrites",    "polish",        "polishing",    "polished",    "cleanup",
    "clean",     "format",      "reformat",      "reformatting", "output",      "language",
    "languages", "transcript",  "transcription", "message",      "text",        "into",
    "from",      "only",        "keep",          "source",       "same",        "original",
    "grammar",   "punctuation", "wording",       "filler",       "words",       "please",
    "make",      "write",       "written",       "professional", "casual",      "concise",
    "email",     "slack",       "dictation",     "speaker",      "spoken",      "voice",
    "native",    "paragraph",   "paragraphs",    "sentence",     "sentences",   "everything",
    "fluent",    "natural",     "clear",         "simple",       "this",        "that",
    "with",      "your",        "their",         "what",         "when",        "below",
    "above",     "always",      "never",         "just",         "like",        "using",
    "use",       "used",        "mode",          "instructions", "instruction", "custom",
    "style",     "tone",        "formal",        "informal",     "friendly",    "brief",
    "direct",    "client",      "team",          "chat",         "reply",       "the",
    "and",       "for",         "not",           "but",          "hinglish",    "tanglish",
    "farsi",     "british",     "american",      "indian",
};

// Bytes of multi-byte characters fall outside both ranges, so an accented letter ends a run.
bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// Runs of ASCII letters, as written.
std::vector<std::string_view> letter_runs(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !ascii_letter(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && ascii_letter(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The candidate opens the output and a separator follows it with more text.
bool echoed_as_label(std::string_view output, std::string_view candidate) {
  std::size_t i = 0;
  while (i < output.size() &&
         (is_space(output[i]) || std::string_view("\"#'*_`").find(output[i]) != std::string_view::npos))
    ++i;
  // What is left starts at the first byte that is neither space nor an opening quote or markup
  // mark: "# Klingon: hello" is compared from the K on.
  std::string_view rest = output.substr(i);
  if (rest.size() < candidate.size()) return false;
  // Only the output is lowered here; the candidate must come in lower case, as polish_words
  // returns it.
  for (std::size_t k = 0; k < candidate.size(); ++k)
    if (ascii_lower(rest[k]) != candidate[k]) return false;
  rest.remove_prefix(candidate.size());
  // The candidate is ASCII, so the next byte starts a character; a letter
  // there means the word goes on.
  if (!rest.empty() && ascii_letter(rest.front())) return false;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  // The word alone is no label; the caller's rule for very short outputs covers that case.
  if (rest.empty()) return false;
  // Length of the separator in bytes: 1 for the ASCII ones, 3 for an en or em dash in UTF-8. A
  // newline counts as one, which is why the skip above takes only spaces and tabs.
  std::size_t sep = 0;
  if (rest.front() == '\n' || rest.front() == '-' || rest.front() == ':' || rest.front() == '|') {
    sep = 1;
  } else if (rest.starts_with("\xE2\x80\x93") || rest.starts_with("\xE2\x80\x94")) {
    sep = 3;
  }
  if (sep == 0) return false;
  // "Klingon:" with nothing after it is not a label, since there is no text for it to head.
  return !text::is_blank(rest.substr(sep));
}

}  // namespace

// Keeps order and duplicates, which the echo check needs for counting. Runs under three letters
// are dropped: "Español" splits at the ñ into "Espa" and "ol", and only "espa" is returned.
std::vector<std::string> polish_words(std::string_view text) {
  std::vector<std::string> out;
  for (auto run : letter_runs(text))
    if (run.size() >= 3) out.push_back(lower(run));
  return out;
}

// The match is exact, case included. An unlisted code is returned as the same view, so the result
// may then live only as long as the caller's string.
std::string_view language_display_name(std::string_view code) {
  for (const auto& [c, name] : LANGUAGES)
    if (c == code) return name;
  return code;
}

const std::unordered_set<std::string>& known_instruction_tokens() {
  // Built on the first call, and initialised once even if several threads arrive together;
  // afterwards it is only read.
  static const std::unordered_set<std::string> CELL = [] {
    std::unordered_set<std::string> set;
    for (auto word : FIXED_TOKENS) set.emplace(word);
    for (const auto& [code, name] : LANGUAGES)
      for (auto& word : polish_words(name)) set.insert(std::move(word));
    return set;
  }();
  return CELL;
}

// With the instructions "Translate into Klingon", the only candidate is "klingon". The output
// "Klingon: hello there" holds it once among three words, so the label test decides and returns
// true. Had the transcript contained "Klingon", the result would be false.
bool unknown_language_echoed(std::string_view polished, std::string_view instructions,
                             std::string_view transcript) {
  auto output = text::trim(polished);
  auto rules = text::trim(instructions);
  if (output.empty() || rules.empty()) return false;
  const auto& known = known_instruction_tokens();
  std::vector<std::string> candidates;
  for (auto& word : polish_words(rules))
    if (word.size() >= 5 && !known.contains(word)) candidates.push_back(std::move(word));
  if (candidates.empty()) return false;
  auto output_words = polish_words(output);
  // An output wholly in another script has no ASCII words, so no candidate can occur in it.
  if (output_words.empty()) return false;
  std::map<std::string, std::size_t> counts;
  for (const auto& w : output_words) ++counts[w];
  auto spoken_list = polish_words(transcript);
  std::unordered_set<std::string> spoken(spoken_list.begin(), spoken_list.end());
  for (const auto& candidate : candidates) {
    // A word the speaker said belongs in the output, so finding it there proves nothing.
    if (spoken.contains(candidate)) continue;
    std::size_t n = counts.contains(candidate) ? counts[candidate] : 0;
    if (n > 1) return true;
    // The size leaves out words under three letters, so "Klingon is it" counts as one word and is
    // taken as an echo.
    if (n >= 1 && output_words.size() < 3) return true;
    if (n == 0) continue;
    // Here the word occurs exactly once in an output of three or more counted words, which could
    // be ordinary use, so only its place as a heading label tells.
    if (echoed_as_label(output, candidate)) return true;
  }
  return false;
}

std::string unknown_language_toast_message(std::string_view instructions) {
  const auto& known = known_instruction_tokens();
  for (auto run : letter_runs(instructions)) {
    // The same test as for candidates in unknown_language_echoed; keep the two in step, or the
    // message may name a word the check would not consider.
    if (run.size() < 5 || known.contains(lower(run))) continue;
    // Runs of 21 letters or more become 19 letters and an ellipsis, while one of 20 stays whole.
    // Runs are pure ASCII, so the cut cannot split a character, and the user's own capitals are
    // kept.
    std::string word = run.size() >= 21 ? std::string(run.substr(0, 19)) + "\xE2\x80\xA6" : std::string(run);
    return word +
           " isn't available \xE2\x80\x94 pasted what you said. Check the Active mode's AI instructions.";
  }
  // Reached when the instructions hold no candidate, for instance when they are empty or use only
  // known or short words.
  return "That language isn't available \xE2\x80\x94 pasted what you said. Check the Active mode's AI "
         "instructions.";
}

}  // namespace quorvel::polish
