/*
 * Turns reply bodies into typed records, and a profile into the JSON that requests carry. A reader
 * hands its body, a key list and a small fill function to read_record_body, which parses the text
 * and passes the tree to read_record; that opens the object and runs the fill function. Nested
 * objects and list elements enter at read_record with values already parsed. Errors travel up as a
 * failed Result, so a half-filled record is not returned. In the other direction, one template
 * builds the profile object for both the text and the value form. No state is kept between calls.
 */
#include "account/api_records.hpp"

#include "support/json_read.hpp"

#include <array>
#include <cmath>

namespace quorvel {
namespace {

using json_read::Fields;
using json_read::Json;
using Need = Fields::Need;

// These records travel only as objects; the positional array form that the
// preference records allow is not part of these links.
Result<Fields> open_object(const Json& value, std::string_view expected,
                           std::span<const std::string_view> names) {
  // Has to come before Fields::open, which would also take an array. A value such as ["a","b"]
  // stops here with an invalid-type error that carries the expected name.
  if (!value.is_object()) return fail(json_read::invalid_type(value, expected));
  return Fields::open(value, expected, names);
}

// Opens `value` as the record `name` and lets `fill` read its fields; the
// first field that fails ends the read.
template <typename T, typename Fill>
Result<T> read_record(const Json& value, std::string_view name, std::span<const std::string_view> fields,
                      Fill fill) {
  auto f = open_object(value, name, fields);
  if (!f) return fail(f.error());
  // Starts from the member initializers in the header, so a member that the fill function leaves
  // alone keeps its default. On failure this local is dropped along with whatever was already read
  // into it.
  T record;
  if (Status filled = fill(*f, record); !filled) return fail(filled.error());
  return record;
}

// The same for a whole reply body.
template <typename T, typename Fill>
Result<T> read_record_body(std::string_view body, std::string_view name,
                           std::span<const std::string_view> fields, Fill fill) {
  // The parsed tree lives only until this function returns. Records therefore need members that
  // own their data, such as std::string, and not views into the tree or the body.
  auto value = json_read::parse_strict(body);
  if (!value) return fail(value.error());
  return read_record<T>(*value, name, fields, fill);
}

// These key lists and the names used in the fill functions are separate literals that the compiler
// does not compare, so a new or renamed key has to be changed in both places. The array sizes are
// written by hand too: one that is too small does not compile, while one that is too large
// compiles and leaves empty names at the end.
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
  return read_record<DictateTimingsMs>(value, "struct DictateTimingsMs", TIMINGS_FIELDS,
                                       [](Fields& f, DictateTimingsMs& t) -> Status {
                                         QUORVEL_TRY(f.u64("stt", t.stt));
                                         QUORVEL_TRY(f.u64("polish", t.polish));
                                         return {};
                                       });
}

// Used as the element reader for the catalog's list. Only prompt_template may be left out; an
// entry without sort_order, for example, is an error and does not become an entry with order 0.
Result<ModeCatalogEntry> read_entry(const Json& value) {
  return read_record<ModeCatalogEntry>(value, "struct ModeCatalogEntry", ENTRY_FIELDS,
                                       [](Fields& f, ModeCatalogEntry& e) -> Status {
                                         QUORVEL_TRY(f.i64("id", e.id, Need::Required));
                                         QUORVEL_TRY(f.text("slug", e.slug, Need::Required));
                                         QUORVEL_TRY(f.text("name", e.name, Need::Required));
                                         QUORVEL_TRY(f.text("description", e.description, Need::Required));
                                         QUORVEL_TRY(f.text("default_tone", e.default_tone, Need::Required));
                                         QUORVEL_TRY(f.text("prompt_template", e.prompt_template));
                                         QUORVEL_TRY(f.i64("sort_order", e.sort_order, Need::Required));
                                         return {};
                                       });
}

Result<ApiError> read_api_error(const Json& value) {
  return read_record<ApiError>(value, "struct ApiError", API_ERROR_FIELDS,
                               [](Fields& f, ApiError& e) -> Status {
                                 QUORVEL_TRY(f.text("code", e.code, Need::Required));
                                 QUORVEL_TRY(f.text("message", e.message, Need::Required));
                                 // Read into an optional, so a caller can tell an error without a
                                 // request id from one whose id is an empty string. The plain
                                 // request_id strings of the other replies do not keep that
                                 // difference.
                                 QUORVEL_TRY(f.opt_text("request_id", e.request_id));
                                 return {};
                               });
}

Result<ScribeWord> read_word(const Json& value) {
  return read_record<ScribeWord>(value, "struct ScribeWord", WORD_FIELDS,
                                 [](Fields& f, ScribeWord& w) -> Status {
                                   // A missing end and a null end both leave w.end empty, which
                                   // keeps them apart from a real 0. So {} and {"end":null} give
                                   // no value, {"end":1.5} gives 1.5, and a value that as_f64
                                   // refuses fails the word.
                                   if (const Json* end = f.get("end"); end && !end->is_null()) {
                                     auto number = json_read::as_f64(*end);
                                     if (!number) return fail(number.error());
                                     w.end = *number;
                                   }
                                   return {};
                                 });
}

}  // namespace

ProfilePayload ProfilePayload::from(const Profile& p) {
  // The text members are views, so no text is copied here: the profile must outlive the payload
  // and stay unchanged until the JSON is built. The recognition provider and model are not taken
  // from the profile and keep the defaults of the struct.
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
  return read_record_body<SttTokenResponse>(body, "struct SttTokenResponse", STT_TOKEN_FIELDS,
                                            [](Fields& f, SttTokenResponse& r) -> Status {
                                              // None of the three is marked required, so a
                                              // successful read does not prove that a token
                                              // arrived. The caller has to look at the string
                                              // itself.
                                              QUORVEL_TRY(f.text("mode", r.mode));
                                              QUORVEL_TRY(f.text("token", r.token));
                                              QUORVEL_TRY(f.text("stt_model", r.stt_model));
                                              return {};
                                            });
}

Result<DictateResponse> read_dictate_response(std::string_view body) {
  return read_record_body<DictateResponse>(
      body, "struct DictateResponse", DICTATE_FIELDS, [](Fields& f, DictateResponse& r) -> Status {
        // The one key this reply must have. The polished text is not marked required here, whereas
        // read_polish_response insists on it.
        QUORVEL_TRY(f.text("transcript_native", r.transcript_native, Need::Required));
        QUORVEL_TRY(f.text("transcript_english_raw", r.transcript_english_raw));
        QUORVEL_TRY(f.text("polished_english", r.polished_english));
        QUORVEL_TRY(f.f64("duration_seconds", r.duration_seconds));
        QUORVEL_TRY(f.text("request_id", r.request_id));
        QUORVEL_TRY(f.text("stt_request_id", r.stt_request_id));
        QUORVEL_TRY(f.text("polish_request_id", r.polish_request_id));
        // Missing and null both leave timings_ms empty, so a caller can tell no timings from
        // timings of 0. When an object is present it must read cleanly, or the whole reply fails.
        if (const Json* timings = f.get("timings_ms"); timings && !timings->is_null()) {
          auto t = read_timings(*timings);
          if (!t) return fail(t.error());
          r.timings_ms = *t;
        }
        QUORVEL_TRY(f.text("stt_provider", r.stt_provider));
        QUORVEL_TRY(f.text("stt_model", r.stt_model));
        QUORVEL_TRY(f.text("llm_provider", r.llm_provider));
        QUORVEL_TRY(f.text("llm_model", r.llm_model));
        QUORVEL_TRY(f.boolean("unknown_language_fallback", r.unknown_language_fallback));
        return {};
      });
}

Result<PolishResponse> read_polish_response(std::string_view body) {
  return read_record_body<PolishResponse>(
      body, "struct PolishResponse", POLISH_FIELDS, [](Fields& f, PolishResponse& r) -> Status {
        QUORVEL_TRY(f.text("polished_english", r.polished_english, Need::Required));
        QUORVEL_TRY(f.text("request_id", r.request_id));
        return {};
      });
}

Result<ModeCatalogResponse> read_mode_catalog_response(std::string_view body) {
  return read_record_body<ModeCatalogResponse>(
      body, "struct ModeCatalogResponse", CATALOG_FIELDS, [](Fields& f, ModeCatalogResponse& r) -> Status {
        // The key must be present. Elements go through read_entry, so the entry rules above apply
        // to them.
        QUORVEL_TRY(f.list("modes", r.modes, read_entry, Need::Required));
        return {};
      });
}

Result<ErrorBody> read_error_body(std::string_view body) {
  return read_record_body<ErrorBody>(body, "struct ErrorBody", ERROR_BODY_FIELDS,
                                     [](Fields& f, ErrorBody& r) -> Status {
                                       const Json* error = f.get("error");
                                       // The nested record is fetched by hand, so the missing-key
                                       // error is made here. Null gets no special treatment,
                                       // unlike timings_ms: {} fails with this message, while
                                       // {"error":null} goes on to read_api_error and fails there
                                       // because null is not an object.
                                       if (!error) return fail("missing field `error`");
                                       auto e = read_api_error(*error);
                                       if (!e) return fail(e.error());
                                       r.error = std::move(*e);
                                       return {};
                                     });
}

Result<ScribeBody> read_scribe_body(std::string_view body) {
  return read_record_body<ScribeBody>(body, "struct ScribeBody", SCRIBE_FIELDS,
                                      [](Fields& f, ScribeBody& r) -> Status {
                                        QUORVEL_TRY(f.text("text", r.text));
                                        // Not marked required, so text can arrive without words.
                                        // An element such as {"end":null} still counts as a word,
                                        // only without an end time.
                                        QUORVEL_TRY(f.list("words", r.words, read_word));
                                        return {};
                                      });
}

namespace {

// The profile's part in the order the fields are declared; `J` chooses the
// key order of the result (declaration order or sorted).
template <typename J>
J profile_payload_as(const ProfilePayload& p) {
  // All twelve keys are written, even when their text is empty. The JSON value stores its own
  // copies of the strings, so the result may outlive the payload and the profile behind it.
  J j = J::object();
  j["stt_provider"] = p.stt_provider;
  j["stt_model"] = p.stt_model;
  j["language"] = p.language;
  j["output_mode"] = p.output_mode;
  j["llm_provider"] = p.llm_provider;
  j["llm_model"] = p.llm_model;
  // JSON has no NaN or infinity. Printing would turn them into null anyway, but a float stored in
  // the tree would stay non-finite; setting null here makes the value form agree with the text
  // form. A finite 0.3 is stored as it is.
  j["temperature"] = std::isfinite(p.temperature) ? J(p.temperature) : J(nullptr);
  j["max_tokens"] = p.max_tokens;
  j["prompt_template"] = p.prompt_template;
  j["tone"] = p.tone;
  j["kind"] = p.kind;
  j["catalog_slug"] = p.catalog_slug;
  return j;
}

}  // namespace

Result<std::string> profile_payload_text(const ProfilePayload& p) {
  try {
    // With its default settings dump() writes one line without spaces and throws on bytes that are
    // not valid UTF-8. The catch turns that exception into a failed Result, so callers need no
    // handler for it.
    return profile_payload_as<nlohmann::ordered_json>(p).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

nlohmann::json profile_payload_value(const ProfilePayload& p) {
  // Building the tree does not check the encoding, and no Result is returned. Text that is not
  // UTF-8 passes through here and shows up only when the caller prints the JSON around it, so that
  // step has to deal with the error.
  return profile_payload_as<nlohmann::json>(p);
}

}  // namespace zenuk_api
}  // namespace quorvel
