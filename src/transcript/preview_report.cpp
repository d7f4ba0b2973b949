// The checks on a dictation's text before it is pasted, and the latency
// report printed after it.

#include "support/log.hpp"
#include "support/report.hpp"
#include "support/text.hpp"
#include "transcript/polish.hpp"
#include "transcript/preview.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <limits>

namespace quorvel::preview {

// --- Latency report -----------------------------------------------------------

std::string format_duration(std::uint64_t ms) {
  // Below 50 ms one decimal would round to "0.0 seconds". From 50 up the number is shown: 1340
  // becomes "1.3 seconds".
  if (ms < 50) return "less than 0.1 seconds";
  return fmt::format("{:.1f} seconds", static_cast<double>(ms) / 1000.0);
}

// Takes over the timings and labels the backend returned. An unset timing means its stage gets no
// line in the report. apply_result calls this with the session mutex held.
void StageClock::note_server(std::optional<std::uint64_t> stt, std::optional<std::uint64_t> polish,
                             std::optional<std::uint64_t> pcm_write, std::string route_taken,
                             std::string stt_text, std::string llm_text, std::string server_id) {
  stt_ms = stt;
  polish_ms = polish;
  pcm_write_ms = pcm_write;
  route = std::move(route_taken);
  stt_label = std::move(stt_text);
  llm_label = std::move(llm_text);
  server_request_id = std::move(server_id);
  // Reads the member, because the parameter has been moved from.
  report::set_server_request_id(server_request_id);
}

// Builds the report as text without printing; emit does the printing. Stages with no timing are
// left out, so the number of lines varies.
std::vector<std::string> StageClock::report_lines() const {
  auto since = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count());
  };
  // emit_latency_paste fixes pasted_ms first; without it the total runs up to the moment of this
  // call.
  std::uint64_t total = pasted_ms ? *pasted_ms : since();
  std::vector<std::string> out;
  out.push_back("[quorvel] --- this dictation ---");
  if (speech_secs) out.push_back(fmt::format("[quorvel] You spoke for {:.1f} seconds.", *speech_secs));
  out.push_back(fmt::format("[quorvel] After you released the hotkey, the text was {} in {}.",
                            copied ? "copied to the clipboard" : "pasted", format_duration(total)));
  if (wav_ms)
    out.push_back(fmt::format("[quorvel] Encoding the recording to WAV took {}.", format_duration(*wav_ms)));
  if (pcm_write_ms && route != "soniox_rt")
    out.push_back(
        fmt::format("[quorvel] Writing the PCM file for Scribe took {}.", format_duration(*pcm_write_ms)));
  if (stt_ms) {
    if (route == "direct") {
      out.push_back(fmt::format("[quorvel] Uploading the audio and waiting for Scribe took {}.",
                                format_duration(*stt_ms)));
    } else if (route == "soniox_rt") {
      out.push_back(
          fmt::format("[quorvel] Waiting for Soniox to finalize took {}.", format_duration(*stt_ms)));
    } else {
      out.push_back(fmt::format("[quorvel] Uploading the audio and waiting for speech-to-text took {}.",
                                format_duration(*stt_ms)));
    }
  }
  // A zero counts as no polish and gets no line, unlike the other stages, where zero prints as
  // "less than 0.1 seconds".
  if (polish_ms && *polish_ms != 0)
    out.push_back(fmt::format("[quorvel] Polishing the transcript took {}.", format_duration(*polish_ms)));
  std::uint64_t stages = 0;
  for (auto part : {wav_ms, pcm_write_ms, stt_ms, polish_ms}) {
    if (!part) continue;
    // The sum stops at the largest value instead of wrapping round to a small one, which would
    // inflate the remainder below.
    stages = *part > std::numeric_limits<std::uint64_t>::max() - stages
                 ? std::numeric_limits<std::uint64_t>::max()
                 : stages + *part;
  }
  // What the measured stages do not explain. A total of 2000 with stages of 1700 leaves 300,
  // printed as "0.3 seconds"; stages above the total give 0, where unsigned subtraction would
  // wrap.
  std::uint64_t rest = stages > total ? 0 : total - stages;
  out.push_back(fmt::format("[quorvel] Waiting on Quorvel and {} took the remaining {}.",
                            copied ? "copying" : "pasting", format_duration(rest)));
  if (speech_secs) {
    double secs = *speech_secs < 0 ? 0 : *speech_secs;
    double rounded = std::round(secs * 1000.0);
    // As a double this bound is 2^64, the first value that no longer fits. Casting such a value
    // would be undefined, so it is capped first.
    std::uint64_t speech_ms = rounded >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                : static_cast<std::uint64_t>(rounded);
    std::uint64_t sum = speech_ms > std::numeric_limits<std::uint64_t>::max() - total
                            ? std::numeric_limits<std::uint64_t>::max()
                            : total + speech_ms;
    out.push_back(fmt::format("[quorvel] From when you started talking until {}, this took {}.",
                              copied ? "the copy" : "paste", format_duration(sum)));
  }
  // A route other than the three named leaves the sentence empty, and the line then ends after the
  // two labels.
  if (!stt_label.empty() || !llm_label.empty()) {
    std::string sentence;
    if (route == "proxy") sentence = "Audio went through Quorvel, then to the speech-to-text provider.";
    if (route == "soniox_rt") sentence = "Audio streamed to Soniox while you spoke.";
    if (route == "direct") sentence = "Audio went from this computer straight to ElevenLabs.";
    out.push_back(fmt::format("[quorvel] Speech-to-text: {}. Polish: {}. {}",
                              stt_label.empty() ? "-" : stt_label, llm_label.empty() ? "-" : llm_label,
                              sentence));
  }
  if (!server_request_id.empty()) out.push_back(fmt::format("[quorvel] Request id: {}.", server_request_id));
  // Printed only when it adds something: an id equal to the server's is not repeated.
  if (!client_request_id.empty() && client_request_id != server_request_id)
    out.push_back(fmt::format("[quorvel] Client request id: {}.", client_request_id));
  out.push_back("[quorvel] ---");
  return out;
}

void StageClock::emit() const {
  for (const auto& line : report_lines()) log::out("{}", line);
}

// Called once the text is pasted or copied. It takes the clock out of the session, so a second
// call prints no second report.
void emit_latency_paste(host::App& app, bool copied) {
  std::optional<StageClock> clock;
  if (auto session = app.state<PreviewSession>()) {
    std::lock_guard lock(session->mutex);
    // Moving from an optional leaves it engaged with a moved-from value, so the reset that follows
    // is what marks the clock as taken.
    clock = std::move(session->stage_clock);
    session->stage_clock.reset();
  }
  if (clock) {
    // The clock is a local now, so the timing and printing happen without holding the session
    // mutex.
    clock->pasted_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - clock->started)
                                                      .count());
    clock->copied = copied;
    clock->emit();
  }
  // Runs even when there was no clock, so a dictation opened with report::begin_dictation is
  // closed either way.
  report::finish_dictation();
}

// --- Language checks ------------------------------------------------------------

bool urdu_orthography_likely(std::string_view text) {
  // Judges by spelling, not by meaning: the text must be mostly Arabic script and contain letters
  // typical of Urdu.
  if (text.empty()) return false;
  std::size_t letters = 0, arabic = 0, urdu = 0;
  std::int32_t i = 0, n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, n, c);
    // U8_NEXT gives a negative value for malformed UTF-8 and has already moved `i` on, so bad
    // bytes are skipped without stalling the loop.
    if (c < 0) continue;
    bool ascii_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // U+00AA is the first alphabetic character beyond ASCII, so the property lookup can be skipped
    // below it.
    bool letter = ascii_letter || (c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC));
    if (letter) {
      ++letters;
      // The main Arabic block, its supplements and the presentation forms, so text in joined glyph
      // forms counts too.
      if ((c >= 0x600 && c <= 0x6FF) || (c >= 0x750 && c <= 0x77F) || (c >= 0x8A0 && c <= 0x8FF) ||
          (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF))
        ++arabic;
    }
    // Letters used in Urdu but not in standard Arabic. Repeats count: the same letter twice is two
    // hits.
    switch (c) {
      case 0x0679:
      case 0x0688:
      case 0x0691:
      case 0x06BA:
      case 0x06BE:
      case 0x06D2:
      case 0x06C1:
      case 0x06A9: ++urdu; break;
      default: break;
    }
  }
  // Short texts are left undecided, and at least half of the letters must be Arabic script: of 10
  // letters, 5 are enough and 4 are not.
  if (letters < 8 || arabic * 2 < letters) return false;
  // Some of these letters, such as U+06A9, are also Persian, so a single hit does not settle it.
  return urdu >= 2;
}

// True sends the live transcript back to the batch road. A language the user chose explicitly
// rules that out, whatever the script.
bool live_auto_urdu_script(host::App& app, std::string_view transcript) {
  if (auto config = app.state<ConfigState>()) {
    std::string language;
    {
      // The setting is copied under the config mutex and examined after it is released.
      std::lock_guard lock(config->config_mutex);
      language = config->config.active_profile().language;
    }
    if (!text::is_blank(language)) {
      // The length test comes first so the loop stays within the string. "Auto" and "AUTO" match;
      // a blank setting skips this block and counts as automatic too.
      bool automatic = language.size() == 4;
      for (std::size_t k = 0; automatic && k < 4; ++k)
        automatic = std::tolower(static_cast<unsigned char>(language[k])) == "auto"[k];
      if (!automatic) return false;
    }
  }
  return urdu_orthography_likely(transcript);
}

std::pair<std::string, bool> resolve_unknown_language_paste(const std::string& polished,
                                                            const std::string& instructions,
                                                            const std::string& transcript, bool fallback) {
  // The backend's own flag decides first: its text is pasted as it came, with the warning set.
  if (fallback) return {polished, true};
  // With no echo found, the polished text goes out without a warning. Otherwise the user gets
  // their own words instead.
  if (!polish::unknown_language_echoed(polished, instructions, transcript)) return {polished, false};
  auto trimmed = text::trim(transcript);
  // A blank transcript would paste nothing, so the polished text is kept, still with the warning.
  if (trimmed.empty()) return {polished, true};
  return {std::string(trimmed), true};
}

}  // namespace quorvel::preview
