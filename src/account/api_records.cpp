#include "account/api_records.hpp"

#include "support/json_read.hpp"

#include <array>
#include <cmath>

namespace quorvel {
namespace {

using json_read::Fields;
using json_read::Json;
using Need = Fields::Need;

#define TRY(expr)                              \
  do {                                         \
    if (auto status_ = (expr); !status_) {     \
      return std::unexpected(status_.error()); \
    }                                          \
  } while (false)

// These records travel only as objects; the positional array form that the
// preference records allow is not part of these links.
Result<Fields> open_object(const Json& value, std::string_view expected,
                           std::span<const std::string_view> names) {
  if (!value.is_object()) return fail(json_read::invalid_type(value, expected));
  return Fields::open(value, expected, names);
}

template <typename T, typename Read>
Result<T> read_body(std::string_view body, Read read) {
  auto value = json_read::parse_strict(body);
  if (!value) return fail(value.error());
  return read(*value);
}

constexpr std::array<std::string_view, 3> STT_TOKEN_FIELDS{"mode", "token", "stt_model"};
constexpr std::array<std::string_view, 2> TIMINGS_FIELDS{"stt", "polish"};
constexpr std::array<std::string_view, 13> DICTATE_FIELDS{"transcript_native",
                                                          "transcript_english_raw",
                                                          "polished_english",
                                                          "duration_seconds",
                                                          "request_id",
                                                          "stt_request_id",
                                                          "polish_request_id",
                                                          "timings_ms",
                                                          "stt_provider",
                                                          "stt_model",
                                                          "llm_provider",
                                                          "llm_model",
                                                          "unknown_language_fallback"};
constexpr std::array<std::string_view, 2> POLISH_FIELDS{"polished_english", "request_id"};
constexpr std::array<std::string_view, 1> CATALOG_FIELDS{"modes"};
constexpr std::array<std::string_view, 7> ENTRY_FIELDS{
    "id", "slug", "name", "description", "default_tone", "prompt_template", "sort_order"};
constexpr std::array<std::string_view, 1> ERROR_BODY_FIELDS{"error"};
constexpr std::array<std::string_view, 3> API_ERROR_FIELDS{"code", "message", "request_id"};
constexpr std::array<std::string_view, 2> SCRIBE_FIELDS{"text", "words"};
constexpr std::array<std::string_view, 1> WORD_FIELDS{"end"};

Result<DictateTimingsMs> read_timings(const Json& value) {
  auto f = open_object(value, "struct DictateTimingsMs", TIMINGS_FIELDS);
  if (!f) return fail(f.error());
  DictateTimingsMs t;
  TRY(f->u64("stt", t.stt));
  TRY(f->u64("polish", t.polish));
  return t;
}

Result<ModeCatalogEntry> read_entry(const Json& value) {
  auto f = open_object(value, "struct ModeCatalogEntry", ENTRY_FIELDS);
  if (!f) return fail(f.error());
  ModeCatalogEntry e;
  TRY(f->i64("id", e.id, Need::Required));
  TRY(f->text("slug", e.slug, Need::Required));
  TRY(f->text("name", e.name, Need::Required));
  TRY(f->text("description", e.description, Need::Required));
  TRY(f->text("default_tone", e.default_tone, Need::Required));
  TRY(f->text("prompt_template", e.prompt_template));
  TRY(f->i64("sort_order", e.sort_order, Need::Required));
  return e;
}

Result<ApiError> read_api_error(const Json& value) {
  auto f = open_object(value, "struct ApiError", API_ERROR_FIELDS);
  if (!f) return fail(f.error());
  ApiError e;
  TRY(f->text("code", e.code, Need::Required));
  TRY(f->text("message", e.message, Need::Required));
  TRY(f->opt_text("request_id", e.request_id));
  return e;
}

Result<ScribeWord> read_word(const Json& value) {
  auto f = open_object(value, "struct ScribeWord", WORD_FIELDS);
  if (!f) return fail(f.error());
  ScribeWord w;
  if (const Json* end = f->get("end"); end && !end->is_null()) {
    auto number = json_read::as_f64(*end);
    if (!number) return fail(number.error());
    w.end = *number;
  }
  return w;
}

}  // namespace

ProfilePayload ProfilePayload::from(const Profile& p) {
  ProfilePayload payload;
  payload.language = p.language;
  payload.output_mode = p.output_mode;
  payload.llm_provider = p.llm_provider;
  payload.llm_model = p.llm_model;
  payload.temperature = p.temperature;
  payload.max_tokens = p.max_tokens;
  payload.prompt_template = p.prompt_template;
  payload.tone = p.tone;
  payload.kind = p.kind;
  payload.catalog_slug = p.catalog_slug;
  return payload;
}

namespace zenuk_api {

Result<SttTokenResponse> read_stt_token_response(std::string_view body) {
  return read_body<SttTokenResponse>(body, [](const Json& value) -> Result<SttTokenResponse> {
    auto f = open_object(value, "struct SttTokenResponse", STT_TOKEN_FIELDS);
    if (!f) return fail(f.error());
    SttTokenResponse r;
    TRY(f->text("mode", r.mode));
    TRY(f->text("token", r.token));
    TRY(f->text("stt_model", r.stt_model));
    return r;
  });
}

Result<DictateResponse> read_dictate_response(std::string_view body) {
  return read_body<DictateResponse>(body, [](const Json& value) -> Result<DictateResponse> {
    auto f = open_object(value, "struct DictateResponse", DICTATE_FIELDS);
    if (!f) return fail(f.error());
    DictateResponse r;
    TRY(f->text("transcript_native", r.transcript_native, Need::Required));
    TRY(f->text("transcript_english_raw", r.transcript_english_raw));
    TRY(f->text("polished_english", r.polished_english));
    TRY(f->f64("duration_seconds", r.duration_seconds));
    TRY(f->text("request_id", r.request_id));
    TRY(f->text("stt_request_id", r.stt_request_id));
    TRY(f->text("polish_request_id", r.polish_request_id));
    if (const Json* timings = f->get("timings_ms"); timings && !timings->is_null()) {
      auto t = read_timings(*timings);
      if (!t) return fail(t.error());
      r.timings_ms = *t;
    }
    TRY(f->text("stt_provider", r.stt_provider));
    TRY(f->text("stt_model", r.stt_model));
    TRY(f->text("llm_provider", r.llm_provider));
    TRY(f->text("llm_model", r.llm_model));
    TRY(f->boolean("unknown_language_fallback", r.unknown_language_fallback));
    return r;
  });
}

Result<PolishResponse> read_polish_response(std::string_view body) {
  return read_body<PolishResponse>(body, [](const Json& value) -> Result<PolishResponse> {
    auto f = open_object(value, "struct PolishResponse", POLISH_FIELDS);
    if (!f) return fail(f.error());
    PolishResponse r;
    TRY(f->text("polished_english", r.polished_english, Need::Required));
    TRY(f->text("request_id", r.request_id));
    return r;
  });
}

Result<ModeCatalogResponse> read_mode_catalog_response(std::string_view body) {
  return read_body<ModeCatalogResponse>(body, [](const Json& value) -> Result<ModeCatalogResponse> {
    auto f = open_object(value, "struct ModeCatalogResponse", CATALOG_FIELDS);
    if (!f) return fail(f.error());
    ModeCatalogResponse r;
    TRY(f->list("modes", r.modes, read_entry, Need::Required));
    return r;
  });
}

Result<ErrorBody> read_error_body(std::string_view body) {
  return read_body<ErrorBody>(body, [](const Json& value) -> Result<ErrorBody> {
    auto f = open_object(value, "struct ErrorBody", ERROR_BODY_FIELDS);
    if (!f) return fail(f.error());
    const Json* error = f->get("error");
    if (!error) return fail("missing field `error`");
    auto e = read_api_error(*error);
    if (!e) return fail(e.error());
    return ErrorBody{std::move(*e)};
  });
}

Result<ScribeBody> read_scribe_body(std::string_view body) {
  return read_body<ScribeBody>(body, [](const Json& value) -> Result<ScribeBody> {
    auto f = open_object(value, "struct ScribeBody", SCRIBE_FIELDS);
    if (!f) return fail(f.error());
    ScribeBody r;
    TRY(f->text("text", r.text));
    TRY(f->list("words", r.words, read_word));
    return r;
  });
}

#undef TRY

namespace {

template <typename J>
J temperature_value(double t) {
  return std::isfinite(t) ? J(t) : J(nullptr);
}

}  // namespace

Result<std::string> profile_payload_text(const ProfilePayload& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["stt_provider"] = p.stt_provider;
  j["stt_model"] = p.stt_model;
  j["language"] = p.language;
  j["output_mode"] = p.output_mode;
  j["llm_provider"] = p.llm_provider;
  j["llm_model"] = p.llm_model;
  j["temperature"] = temperature_value<nlohmann::ordered_json>(p.temperature);
  j["max_tokens"] = p.max_tokens;
  j["prompt_template"] = p.prompt_template;
  j["tone"] = p.tone;
  j["kind"] = p.kind;
  j["catalog_slug"] = p.catalog_slug;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

nlohmann::json profile_payload_value(const ProfilePayload& p) {
  nlohmann::json j = nlohmann::json::object();
  j["stt_provider"] = p.stt_provider;
  j["stt_model"] = p.stt_model;
  j["language"] = p.language;
  j["output_mode"] = p.output_mode;
  j["llm_provider"] = p.llm_provider;
  j["llm_model"] = p.llm_model;
  j["temperature"] = temperature_value<nlohmann::json>(p.temperature);
  j["max_tokens"] = p.max_tokens;
  j["prompt_template"] = p.prompt_template;
  j["tone"] = p.tone;
  j["kind"] = p.kind;
  j["catalog_slug"] = p.catalog_slug;
  return j;
}

}  // namespace zenuk_api
}  // namespace quorvel
