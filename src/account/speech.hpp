#pragma once

// What every recognition and backend call gives back: the error value and
// the outcome of a dictation or of a polish of selected text.

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// The error of every recognition and backend call.
struct SpeechError {
  // The text the user sees.
  std::string message;
  // The backend's error code, as sent, when the failure came from its error
  // reply; none for failures the client found itself.
  std::optional<std::string> code;
  // True when retrying this attempt cannot help (the preview offers only OK).
  bool terminal = false;

  bool operator==(const SpeechError&) const = default;
};

// Everything a dictation returns.
struct DictateResult {
  std::optional<std::uint64_t> stt_ms;
  std::optional<std::uint64_t> polish_ms;
  std::optional<std::uint64_t> pcm_write_ms;
  std::string transcript_native;
  std::string transcript_english_raw;
  std::string polished_english;
  std::string request_id;
  std::string stt_request_id;
  std::string polish_request_id;
  std::string stt_provider;
  std::string stt_model;
  std::string llm_provider;
  std::string llm_model;
  // "proxy", "direct" or "soniox_rt".
  std::string route;
  bool unknown_language_fallback = false;

  bool operator==(const DictateResult&) const = default;
};

namespace polish {

// The outcome of a polish of selected text.
struct PolishResult {
  std::string polished;
  std::string request_id;

  bool operator==(const PolishResult&) const = default;
};

}  // namespace polish
}  // namespace quorvel
