/*
 * Pins down how polished text is checked against the user's language instruction. An instruction
 * word outside the known tokens that leads the output marks a language the model echoed instead of
 * translating; that verdict decides whether the output or the raw transcript is pasted, and the
 * toast names the word. The last two tests cover a separate check that guesses Urdu from the
 * letters of a text and depends on the active profile's language.
 */
#include "transcript/polish.hpp"
#include "transcript/preview.hpp"
#include "transcript_fixture.hpp"

#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

// The word must stay out of the known instruction tokens, or the echo, toast and paste
// expectations built on it no longer hold.
const std::string VALDORIAN = "Translate everything into Valdorian.";

// Position decides: the word counts at the start, also after "## ", but not at the end or inside
// asterisks. A transcript that contains the word itself clears the output, since the speaker said
// it. Known names such as Spanish, empty output and blank instructions give false.
TEST(Language, EchoOfAnUnusualInstructionWord) {
  struct Case {
    const char* output;
    const char* instructions;
    const char* transcript;
    bool echoed;
  } cases[] = {
      {"Valdorian: Good morning, team!", VALDORIAN.c_str(), "good morning team", true},
      {"Good morning, team! (Valdorian)", VALDORIAN.c_str(), "good morning team", false},
      {"## Valdorian — Good morning, team", VALDORIAN.c_str(), "good morning team", true},
      {"*Valdorian* — Good morning, team", VALDORIAN.c_str(), "good morning team", false},
      {"Valdorian", VALDORIAN.c_str(), "good morning team", true},
      {"Valdorian please", VALDORIAN.c_str(), "good morning team", true},
      {"Valdorian is not Valdorian at all here", VALDORIAN.c_str(), "good morning team", true},
      {"Valdorian: Valdorian Valdorian", VALDORIAN.c_str(), "the valdorian meeting", false},
      {"Spanish: hola equipo", "Translate everything into Spanish.", "hello team", false},
      {"Hinglish: namaste team", "Rewrite in Hinglish.", "hello team", false},
      {"Elvish", "Use Elvish.", "hi", true},
      {"", VALDORIAN.c_str(), "x", false},
      {"Valdorian: hi", "   ", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(polish::unknown_language_echoed(c.output, c.instructions, c.transcript), c.echoed) << c.output;
  }
}

TEST(Language, TokensAndNames) {
  const auto& known = polish::known_instruction_tokens();
  for (const char* word : {"spanish", "tamil", "mandarin", "hinglish", "farsi", "northern", "sotho", "ori"})
    EXPECT_TRUE(known.contains(word)) << word;
  EXPECT_FALSE(known.contains("valdorian"));
  EXPECT_EQ(polish::language_display_name("zh-CN"), "Chinese (Mandarin)");
  EXPECT_EQ(polish::language_display_name("en-GB"), "en-GB");
  EXPECT_EQ(polish::language_display_name("EN"), "EN");
  // Splits at anything but ASCII letters, lowercases, and drops pieces under three letters: "It",
  // "s", "a", "re" and "OK" go, while "Café42done" yields "caf" and "done".
  EXPECT_EQ(polish::polish_words("It's a re-write, OK? Café42done"),
            (std::vector<std::string>{"write", "caf", "done"}));
}

TEST(Language, ToastNamesTheWord) {
  const std::string tail =
      " isn't available — pasted what you said. Check the Active mode's AI instructions.";
  EXPECT_EQ(polish::unknown_language_toast_message(VALDORIAN), "Valdorian" + tail);
  // Twenty letters still fit whole; with 21, the next case keeps 19 and adds the ellipsis, so the
  // name stays at 20 characters.
  EXPECT_EQ(polish::unknown_language_toast_message("Use Abcdefghijklmnopqrst."),
            "Abcdefghijklmnopqrst" + tail);
  EXPECT_EQ(polish::unknown_language_toast_message("Use Abcdefghijklmnopqrstu."),
            "Abcdefghijklmnopqrs…" + tail);
  EXPECT_EQ(polish::unknown_language_toast_message("Use Zulu."), "That language" + tail);
}

TEST(Language, PasteChoice) {
  using preview::resolve_unknown_language_paste;
  EXPECT_EQ(
      resolve_unknown_language_paste("Valdorian: Good morning!", VALDORIAN, "  good morning team ", false),
      std::make_pair(std::string("good morning team"), true));
  EXPECT_EQ(resolve_unknown_language_paste("Good morning!", VALDORIAN, "good morning", true),
            std::make_pair(std::string("Good morning!"), true));
  EXPECT_EQ(resolve_unknown_language_paste("Good morning!", VALDORIAN, "good morning", false),
            std::make_pair(std::string("Good morning!"), false));
  // With a blank transcript there is nothing to fall back on, so the echoed output is kept, yet
  // the flag is still true.
  EXPECT_EQ(resolve_unknown_language_paste("Valdorian: Good morning!", VALDORIAN, "   ", false),
            std::make_pair(std::string("Valdorian: Good morning!"), true));
}

// Needs eight letters, two of them Urdu-specific, and at least half in Arabic script. Latin
// letters count towards the eight: the last row passes with 4 + 4, while 4 of 12 fails.
TEST(Language, UrduOrthography) {
  struct Case {
    const char* text;
    bool urdu;
  } cases[] = {
      {"", false},
      {"\u06A9\u06D2\u0627\u0628\u0627\u0628\u0627\u0628", true},   // 8 letters, 2 Urdu-specific
      {"\u06A9\u06D2\u0627\u0628\u0627\u0628\u0627", false},        // 7 letters
      {"\u06A9\u0628\u0627\u0628\u0627\u0628\u0627\u0628", false},  // one Urdu-specific letter
      {"\u06A9\u06D2\u0627\u0628 abcdefgh", false},                 // Arabic below half
      {"\u06A9\u06D2\u0627\u0628abcd", true},                       // exactly half
  };
  for (const auto& c : cases) EXPECT_EQ(preview::urdu_orthography_likely(c.text), c.urdu) << c.text;
}

// Case is ignored and a blank language counts as automatic, but " auto" is not trimmed and so does
// not match.
TEST(Language, UrduCheckOnlyInAutomaticMode) {
  const char* urdu = "\u06A9\u06D2\u0627\u0628\u0627\u0628\u0627\u0628";
  struct Case {
    const char* language;
    bool checked;
  } cases[] = {{"auto", true}, {"AUTO", true}, {"", true}, {"  ", true}, {" auto", false}, {"hi", false}};
  for (const auto& c : cases) {
    ZenukConfig config;
    Profile profile;
    profile.id = "p";
    profile.language = c.language;
    config.profiles = {profile};
    config.active_profile_id = "p";
    TranscriptFixture f(DictationOptions{.config = config});
    EXPECT_EQ(preview::live_auto_urdu_script(f.host, urdu), c.checked) << "'" << c.language << "'";
  }
}

}  // namespace
}  // namespace quorvel::testing
