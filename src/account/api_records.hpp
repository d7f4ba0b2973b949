#pragma once

// The JSON that crosses the links to the backend and to the batch
// recognition provider. Reply readers are strict: one object, unknown keys
// skipped, a missing required key, a wrong type, a null where none is
// allowed or a repeated field fails the whole body.

#include "data/config.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Reply of POST /v1/stt-token.
struct SttTokenResponse {
  std::string mode;
  std::string token;
  std::string stt_model;
};

struct DictateTimingsMs {
  std::uint64_t stt = 0;
  std::uint64_t polish = 0;
};

// Reply of POST /v1/dictate and POST /v1/dictate/complete.
struct DictateResponse {
  std::string transcript_native;
  std::string transcript_english_raw;
  std::string polished_english;
  double duration_seconds = 0;
  std::string request_id;
  std::string stt_request_id;
  std::string polish_request_id;
  std::optional<DictateTimingsMs> timings_ms;
  std::string stt_provider;
  std::string stt_model;
  std::string llm_provider;
  std::string llm_model;
  bool unknown_language_fallback = false;
};

// Reply of POST /v1/polish.
struct PolishResponse {
  std::string polished_english;
  std::string request_id;
};

// One mode template of the backend's catalog.
struct ModeCatalogEntry {
  std::int64_t id = 0;
  std::string slug;
  std::string name;
  std::string description;
  std::string default_tone;
  std::string prompt_template;
  std::int64_t sort_order = 0;

  bool operator==(const ModeCatalogEntry&) const = default;
};

// Reply of GET /v1/mode-catalog.
struct ModeCatalogResponse {
  std::vector<ModeCatalogEntry> modes;
};

struct ApiError {
  std::string code;
  std::string message;
  std::optional<std::string> request_id;
};

// The backend's own form of an error reply.
struct ErrorBody {
  ApiError error;
};

struct ScribeWord {
  std::optional<double> end;
};

// Reply of the batch recognition provider's upload.
struct ScribeBody {
  std::string text;
  std::vector<ScribeWord> words;
};

// The active profile as every dictation, completion and polish request
// carries it; the recognition provider and model are always the product's.
struct ProfilePayload {
  std::string_view stt_provider = "elevenlabs";
  std::string_view stt_model = "scribe_v2";
  std::string_view language;
  std::string_view output_mode;
  std::string_view llm_provider;
  std::string_view llm_model;
  double temperature = 0;
  std::uint32_t max_tokens = 0;
  std::string_view prompt_template;
  std::string_view tone;
  std::string_view kind;
  std::string_view catalog_slug;

  static ProfilePayload from(const Profile& profile);
};

namespace zenuk_api {

Result<SttTokenResponse> read_stt_token_response(std::string_view body);
Result<DictateResponse> read_dictate_response(std::string_view body);
Result<PolishResponse> read_polish_response(std::string_view body);
Result<ModeCatalogResponse> read_mode_catalog_response(std::string_view body);
Result<ErrorBody> read_error_body(std::string_view body);
Result<ScribeBody> read_scribe_body(std::string_view body);

// The profile as compact JSON text in declaration order (the multipart
// upload's `profile` part).
// Fails on a text that is not UTF-8.
Result<std::string> profile_payload_text(const ProfilePayload& payload);
// The profile as a JSON object value, keys sorted (inside JSON bodies).
nlohmann::json profile_payload_value(const ProfilePayload& payload);

}  // namespace zenuk_api
}  // namespace quorvel
