// The JSON forms of ZenukConfig and Profile.

#include "data/config.hpp"

#include "support/json_read.hpp"

#include <fmt/format.h>

namespace quorvel {
namespace {

using json_read::Fields;

// Turns configuration records and their profiles into JSON and back. Reading opens the JSON
// against a table of field names, then copies field by field into a record that already holds its
// defaults; the profiles inside a configuration go through the same reader as a single profile.
// Writing yields a key-sorted object, and profiles have a second form in declaration order for
// replies. The tables, readers and writers spell out the same keys by hand, so a new field has to
// be added to each of them. The small functions at the end return single default values.
constexpr std::array<std::string_view, 14> PROFILE_FIELDS{
    "id",          "name",         "kind",      "catalog_slug", "stt_provider", "stt_model",       "language",
    "output_mode", "llm_provider", "llm_model", "temperature",  "max_tokens",   "prompt_template", "tone"};

// The order matters for a configuration given as a positional array: "profiles" belongs at index
// 16 and "provider_defaults_version" at index 18, so moving a name changes how such an array is
// read. The size is fixed too: a twentieth name would not compile, but a dropped one would compile
// and leave an empty name at the end.
constexpr std::array<std::string_view, 19> CONFIG_FIELDS{"hotkey",
                                                         "recording_mode",
                                                         "push_to_talk_hotkey",
                                                         "cancel_hotkey",
                                                         "polish_hotkey",
                                                         "anthropic_api_key",
                                                         "openai_api_key",
                                                         "elevenlabs_api_key",
                                                         "groq_api_key",
                                                         "soniox_api_key",
                                                         "language",
                                                         "tone",
                                                         "copy_instead_of_paste",
                                                         "noise_removal",
                                                         "dictation_sounds",
                                                         "input_device",
                                                         "profiles",
                                                         "active_profile_id",
                                                         "provider_defaults_version"};

// Also serves as the element reader for the "profiles" list in from_json_text, so both entry
// points accept the same shapes. The record is built in a local, so a failed read hands back an
// error and no half-filled profile.
Result<Profile> read_profile(const json_read::Json& value) {
  auto opened = Fields::open(value, "struct Profile", PROFILE_FIELDS);
  if (!opened) return fail(opened.error());
  const Fields& f = *opened;
  // Starts from the member initializers, which is where absent keys get their values: an object
  // holding only "name" still ends up with temperature 0.3 and max_tokens 1024.
  Profile p;
  // The id is taken as it stands, with no check here for blank or repeated ones;
  // ensure_default_profile replaces the blank ones later.
  QUORVEL_TRY(f.text("id", p.id));
  QUORVEL_TRY(f.text("name", p.name));
  QUORVEL_TRY(f.text("kind", p.kind));
  QUORVEL_TRY(f.text("catalog_slug", p.catalog_slug));
  QUORVEL_TRY(f.text("stt_provider", p.stt_provider));
  QUORVEL_TRY(f.text("stt_model", p.stt_model));
  QUORVEL_TRY(f.text("language", p.language));
  QUORVEL_TRY(f.text("output_mode", p.output_mode));
  QUORVEL_TRY(f.text("llm_provider", p.llm_provider));
  QUORVEL_TRY(f.text("llm_model", p.llm_model));
  QUORVEL_TRY(f.f64("temperature", p.temperature));
  QUORVEL_TRY(f.u32("max_tokens", p.max_tokens));
  QUORVEL_TRY(f.text("prompt_template", p.prompt_template));
  QUORVEL_TRY(f.text("tone", p.tone));
  return p;
}

}  // namespace

Result<Profile> Profile::from_json(const host::Json& value) {
  return read_profile(value);
}

// Each inner pair starts with a string, which is what makes the library build an object; one entry
// with a third element would turn the whole value into an array of arrays.
nlohmann::json Profile::to_json() const {
  return nlohmann::json{{"id", id},
                        {"name", name},
                        {"kind", kind},
                        {"catalog_slug", catalog_slug},
                        {"stt_provider", stt_provider},
                        {"stt_model", stt_model},
                        {"language", language},
                        {"output_mode", output_mode},
                        {"llm_provider", llm_provider},
                        {"llm_model", llm_model},
                        {"temperature", temperature},
                        {"max_tokens", max_tokens},
                        {"prompt_template", prompt_template},
                        {"tone", tone}};
}

// Keys come out in the order they are assigned, so these lines must stay in the declaration order
// of Profile.
host::Json Profile::to_reply_json() const {
  host::Json object = host::Json::object();
  object["id"] = id;
  object["name"] = name;
  object["kind"] = kind;
  object["catalog_slug"] = catalog_slug;
  object["stt_provider"] = stt_provider;
  object["stt_model"] = stt_model;
  object["language"] = language;
  object["output_mode"] = output_mode;
  object["llm_provider"] = llm_provider;
  object["llm_model"] = llm_model;
  object["temperature"] = temperature;
  object["max_tokens"] = max_tokens;
  object["prompt_template"] = prompt_template;
  object["tone"] = tone;
  return object;
}

// An indent of -1 puts everything on one line, and the false leaves non-ASCII text unescaped. The
// replace handler writes U+FFFD for broken bytes, where the default strict handler would throw.
std::string Profile::to_compact_json() const {
  // Texts that came from outside may hold broken UTF-8; a reply must still go out.
  return to_reply_json().dump(-1, ' ', false, host::Json::error_handler_t::replace);
}

// Text that fails the strict parse is rejected before any field is looked at. On success the
// result still needs migrate_provider_defaults and ensure_default_profile, since neither the level
// nor the active id is adjusted here.
Result<ZenukConfig> ZenukConfig::from_json_text(std::string_view text) {
  auto parsed = json_read::parse_strict(text);
  if (!parsed) return fail(parsed.error());
  auto opened = Fields::open(*parsed, "struct ZenukConfig", CONFIG_FIELDS);
  if (!opened) return fail(opened.error());
  const Fields& f = *opened;
  ZenukConfig c;
  // The member initializer is 5, which would make a file without this key look fully migrated.
  // Setting 0 has to come before the read below: a file with 3 then gives 3, and a file without
  // the key stays at 0.
  c.provider_defaults_version = 0;
  QUORVEL_TRY(f.text("hotkey", c.hotkey));
  QUORVEL_TRY(f.text("recording_mode", c.recording_mode));
  QUORVEL_TRY(f.text("push_to_talk_hotkey", c.push_to_talk_hotkey));
  QUORVEL_TRY(f.text("cancel_hotkey", c.cancel_hotkey));
  QUORVEL_TRY(f.text("polish_hotkey", c.polish_hotkey));
  QUORVEL_TRY(f.text("anthropic_api_key", c.anthropic_api_key));
  QUORVEL_TRY(f.text("openai_api_key", c.openai_api_key));
  QUORVEL_TRY(f.text("elevenlabs_api_key", c.elevenlabs_api_key));
  QUORVEL_TRY(f.text("groq_api_key", c.groq_api_key));
  QUORVEL_TRY(f.text("soniox_api_key", c.soniox_api_key));
  QUORVEL_TRY(f.text("language", c.language));
  QUORVEL_TRY(f.text("tone", c.tone));
  QUORVEL_TRY(f.boolean("copy_instead_of_paste", c.copy_instead_of_paste));
  QUORVEL_TRY(f.boolean("noise_removal", c.noise_removal));
  QUORVEL_TRY(f.boolean("dictation_sounds", c.dictation_sounds));
  QUORVEL_TRY(f.text("input_device", c.input_device));
  // An empty list is accepted and leaves the configuration without profiles.
  QUORVEL_TRY(f.list("profiles", c.profiles, read_profile));
  QUORVEL_TRY(f.text("active_profile_id", c.active_profile_id));
  QUORVEL_TRY(f.u32("provider_defaults_version", c.provider_defaults_version));
  return c;
}

// The five provider keys are included as they are in memory, so this is not yet the form for
// config.json; strip_cloud_operator_fields takes them out, along with each profile's operator
// fields.
nlohmann::json ZenukConfig::to_json() const {
  // Made an array explicitly so that a configuration without profiles writes [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : profiles) list.push_back(p.to_json());
  return nlohmann::json{{"hotkey", hotkey},
                        {"recording_mode", recording_mode},
                        {"push_to_talk_hotkey", push_to_talk_hotkey},
                        {"cancel_hotkey", cancel_hotkey},
                        {"polish_hotkey", polish_hotkey},
                        {"anthropic_api_key", anthropic_api_key},
                        {"openai_api_key", openai_api_key},
                        {"elevenlabs_api_key", elevenlabs_api_key},
                        {"groq_api_key", groq_api_key},
                        {"soniox_api_key", soniox_api_key},
                        {"language", language},
                        {"tone", tone},
                        {"copy_instead_of_paste", copy_instead_of_paste},
                        {"noise_removal", noise_removal},
                        {"dictation_sounds", dictation_sounds},
                        {"input_device", input_device},
                        {"profiles", std::move(list)},
                        {"active_profile_id", active_profile_id},
                        {"provider_defaults_version", provider_defaults_version}};
}

namespace config {

// The readers above don't call these functions; they rely on the member initializers in the
// header. The literals exist in both places, so a changed default has to be changed in both.
std::string default_hotkey() {
  return "CmdOrCtrl+Shift+Space";
}
std::string default_recording_mode() {
  return "both";
}
// Shares its constant with the initializer of push_to_talk_hotkey, so these two cannot drift
// apart.
std::string default_ptt_hotkey() {
  return std::string(DEFAULT_PUSH_TO_TALK_KEY);
}
std::string default_cancel_hotkey() {
  return "Escape";
}
std::string default_polish_hotkey() {
  return "CmdOrCtrl+Shift+E";
}
// Matches the initializers of both ZenukConfig and Profile, as default_tone does.
std::string default_language() {
  return "auto";
}
std::string default_tone() {
  return "professional";
}
std::string default_profile_kind() {
  return "custom";
}
std::string default_stt_provider() {
  return "elevenlabs";
}
// Names a model of the provider in default_stt_provider, so the two change together; the same goes
// for the language-model pair below.
std::string default_stt_model() {
  return "scribe_v2";
}
std::string default_output_mode() {
  return "same_language";
}
std::string default_llm_provider() {
  return "openai";
}
std::string default_llm_model() {
  return "gpt-4.1";
}

}  // namespace config
}  // namespace quorvel
