/*
 * Keeps a user's profiles, switches and shortcuts in step with a copy held by the backend. A push
 * snapshots the configuration, builds a body from it and sends it; a pull reads the reply through
 * strict record readers, merges it into the local record, saves it and applies the shortcuts. Both
 * directions carry the session generation they started with, so that work begun for one user is
 * dropped once another session is current. The pull also compares edit counters from before and
 * after the request, and local changes made meanwhile win over what it brought.
 */
#include "account/desktop_prefs.hpp"

#include "account/zenuk_api.hpp"
#include "data/user_data.hpp"
#include "support/json_read.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/threads.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <array>
#include <climits>
#include <mutex>

namespace quorvel::desktop_prefs {
namespace {

using json_read::Fields;
using json_read::Json;
using Need = Fields::Need;
using text::is_blank;

std::string trim(std::string_view text) {
  return std::string(text::trim(text));
}

// ICU offsets are 32-bit; nothing we exchange comes close to that length.
std::int32_t length_of(std::string_view text) {
  return text.size() > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX
                                                           : static_cast<std::int32_t>(text.size());
}

// These lists name the keys the readers below ask for. A key added to a reader belongs in its list
// too.
constexpr std::array<std::string_view, 7> SYNCED_PROFILE_FIELDS{
    "id", "name", "kind", "catalog_slug", "language", "tone", "prompt_template"};
constexpr std::array<std::string_view, 4> HOTKEYS_FIELDS{"hotkey", "push_to_talk_hotkey", "cancel_hotkey",
                                                         "polish_hotkey"};
constexpr std::array<std::string_view, 3> HOTKEYS_MAP_FIELDS{"macos", "windows", "linux"};
constexpr std::array<std::string_view, 7> PAYLOAD_FIELDS{
    "v",      "profiles", "active_profile_id", "copy_instead_of_paste", "noise_removal", "dictation_sounds",
    "hotkeys"};
constexpr std::array<std::string_view, 2> RESPONSE_FIELDS{"payload", "updated_at"};

Result<SyncedProfile> read_synced_profile(const Json& value) {
  auto fields = Fields::open(value, "struct SyncedProfile", SYNCED_PROFILE_FIELDS);
  if (!fields) return fail(fields.error());
  SyncedProfile p;
  // A profile without an id or a name fails the read. The other keys may be absent and then leave
  // the defaults of SyncedProfile in place.
  QUORVEL_TRY(fields->text("id", p.id, Need::Required));
  QUORVEL_TRY(fields->text("name", p.name, Need::Required));
  QUORVEL_TRY(fields->text("kind", p.kind));
  QUORVEL_TRY(fields->text("catalog_slug", p.catalog_slug));
  QUORVEL_TRY(fields->text("language", p.language));
  QUORVEL_TRY(fields->text("tone", p.tone));
  QUORVEL_TRY(fields->text("prompt_template", p.prompt_template));
  return p;
}

Result<CloudHotkeys> read_hotkeys(const Json& value) {
  auto fields = Fields::open(value, "struct CloudHotkeys", HOTKEYS_FIELDS);
  if (!fields) return fail(fields.error());
  CloudHotkeys h;
  // All four keys are required, so a set with one missing is an error that fails the whole reply,
  // not a set with a gap.
  QUORVEL_TRY(fields->text("hotkey", h.hotkey, Need::Required));
  QUORVEL_TRY(fields->text("push_to_talk_hotkey", h.push_to_talk_hotkey, Need::Required));
  QUORVEL_TRY(fields->text("cancel_hotkey", h.cancel_hotkey, Need::Required));
  QUORVEL_TRY(fields->text("polish_hotkey", h.polish_hotkey, Need::Required));
  return h;
}

// A record that may be absent; null counts as absent.
template <typename T, typename Read>
Status read_optional(const Fields& fields, std::string_view key, std::optional<T>& out, Read read) {
  const Json* value = fields.get(key);
  if (!value || value->is_null()) {
    out.reset();
    return ok();
  }
  // A present but malformed record must stay an error. Were it turned into an absent one,
  // sync_after_auth would take the account for empty and push the local copy over what is stored
  // there.
  auto record = read(*value);
  if (!record) return fail(record.error());
  out = std::move(*record);
  return ok();
}

Result<CloudHotkeysMap> read_hotkeys_map(const Json& value) {
  auto fields = Fields::open(value, "struct CloudHotkeysMap", HOTKEYS_MAP_FIELDS);
  if (!fields) return fail(fields.error());
  CloudHotkeysMap m;
  QUORVEL_TRY(read_optional(*fields, "macos", m.macos, read_hotkeys));
  QUORVEL_TRY(read_optional(*fields, "windows", m.windows, read_hotkeys));
  QUORVEL_TRY(read_optional(*fields, "linux", m.linux, read_hotkeys));
  return m;
}

Result<CloudPrefsPayload> read_payload(const Json& value) {
  auto fields = Fields::open(value, "struct CloudPrefsPayload", PAYLOAD_FIELDS);
  if (!fields) return fail(fields.error());
  CloudPrefsPayload p;
  QUORVEL_TRY(fields->u32("v", p.v));
  QUORVEL_TRY(fields->list("profiles", p.profiles, read_synced_profile));
  QUORVEL_TRY(fields->text("active_profile_id", p.active_profile_id));
  QUORVEL_TRY(fields->boolean("copy_instead_of_paste", p.copy_instead_of_paste));
  QUORVEL_TRY(fields->boolean("noise_removal", p.noise_removal));
  QUORVEL_TRY(fields->boolean("dictation_sounds", p.dictation_sounds));
  // Without this key all three platforms stay empty, which apply_cloud_payload reports as no set
  // for the platform.
  if (const Json* hotkeys = fields->get("hotkeys")) {
    auto map = read_hotkeys_map(*hotkeys);
    if (!map) return fail(map.error());
    p.hotkeys = std::move(*map);
  }
  return p;
}

Result<DesktopPrefsResponse> read_response_value(const Json& value) {
  auto fields = Fields::open(value, "struct DesktopPrefsResponse", RESPONSE_FIELDS);
  if (!fields) return fail(fields.error());
  DesktopPrefsResponse r;
  QUORVEL_TRY(read_optional(*fields, "payload", r.payload, read_payload));
  QUORVEL_TRY(fields->opt_text("updated_at", r.updated_at));
  return r;
}

// Keys a cancel key falls back to, in order, when it would share the
// push-to-talk key: the default first, then keys no shortcut uses by default.
constexpr std::array<std::string_view, 4> CANCEL_FALLBACKS{"Escape", "F13", "F14", "F15"};

// The comparison is exact, so both keys should already be in normalized form. With "Escape" for
// both, the first fallback is skipped and "F13" is returned; with "F13" for both, "Escape" is. The
// fallbacks differ from one another, so one of the first two always fits.
std::string cancel_key_apart_from(const std::string& cancel, const std::string& push_to_talk) {
  if (cancel != push_to_talk) return cancel;
  for (std::string_view key : CANCEL_FALLBACKS)
    if (key != push_to_talk) return std::string(key);
  return config::default_cancel_hotkey();
}

// Only a blank text is replaced; any other is returned as it stands, with its surrounding spaces.
std::string text_or(std::string_view text, std::string fallback) {
  return is_blank(text) ? std::move(fallback) : std::string(text);
}

}  // namespace

// This and the next two functions repeat the initialisers in SyncedProfile. Change them together,
// or an absent key and a blank one would end in different values.
std::string synced_kind() {
  return "custom";
}
std::string synced_language() {
  return "auto";
}
std::string synced_tone() {
  return "professional";
}

// Walks forward one code point at a time and cuts at the byte offset reached. For "héllo" and a
// count of 2, the offset goes 0, 1, 3, and the first three bytes, "hé", are returned. A letter
// followed by a combining mark counts as two.
std::string first_chars(std::string_view text, std::size_t count) {
  const char* s = text.data();
  std::int32_t length = length_of(text);
  std::int32_t at = 0;
  for (std::size_t n = 0; n < count && at < length; ++n) U8_FWD_1(s, at, length);
  if (at >= length) return std::string(text);
  return std::string(text.substr(0, static_cast<std::size_t>(at)));
}

std::vector<SyncedProfile> profiles_from_config(const std::vector<Profile>& profiles) {
  std::vector<SyncedProfile> out;
  for (const auto& p : profiles) {
    // The id is tested for blankness but copied untrimmed, so it still compares equal to the
    // configuration's active_profile_id.
    if (is_blank(p.id) || is_blank(p.name)) continue;
    SyncedProfile s;
    s.id = p.id;
    // Trimming comes before the cut, so leading spaces don't use up the limit.
    s.name = first_chars(trim(p.name), NAME_LIMIT);
    s.kind = text_or(p.kind, synced_kind());
    s.catalog_slug = p.catalog_slug;
    s.language = text_or(p.language, synced_language());
    s.tone = text_or(p.tone, synced_tone());
    s.prompt_template = first_chars(p.prompt_template, PROMPT_LIMIT);
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<DesktopPrefsPut> put_body_from_config(const ZenukConfig& config, std::string_view platform) {
  auto profiles = profiles_from_config(config.profiles);
  if (profiles.empty()) return std::nullopt;
  DesktopPrefsPut body;
  // The first profile stands in when the active one was left out of the list. With a, b and c,
  // where b has a blank name and is active, the list is a and c, and the body names a. The empty
  // check above is what makes front() valid.
  body.active_profile_id = profiles.front().id;
  for (const auto& p : profiles) {
    if (p.id == config.active_profile_id) {
      body.active_profile_id = p.id;
      break;
    }
  }
  body.platform = std::string(platform);
  body.profiles = std::move(profiles);
  body.copy_instead_of_paste = config.copy_instead_of_paste;
  body.noise_removal = config.noise_removal;
  body.dictation_sounds = config.dictation_sounds;
  // Filled by position: the order must follow the declaration of CloudHotkeys. All four are
  // strings, so a swapped pair would still compile.
  body.hotkeys = {config.hotkey, config.push_to_talk_hotkey, config.cancel_hotkey, config.polish_hotkey};
  return body;
}

Profile profile_from_synced(const SyncedProfile& synced) {
  // The default profile fills the fields that are not synced, and the synced ones then overwrite
  // their part. Language and tone are set again below because they may be blank here.
  Profile p = Profile::default_from(synced.language, synced.tone);
  p.id = synced.id;
  p.name = first_chars(trim(synced.name), NAME_LIMIT);
  p.kind = text_or(synced.kind, synced_kind());
  p.catalog_slug = synced.catalog_slug;
  p.language = text_or(synced.language, synced_language());
  p.tone = text_or(synced.tone, synced_tone());
  p.prompt_template = first_chars(synced.prompt_template, PROMPT_LIMIT);
  p.apply_product_provider_defaults();
  return p;
}

// The body carries one shortcut set beside the platform's name, whereas a reply holds a map of
// sets keyed by platform.
nlohmann::json to_json(const DesktopPrefsPut& body) {
  // Starts as an explicit array so that an empty list is written as [] and not as null.
  nlohmann::json profiles = nlohmann::json::array();
  for (const auto& p : body.profiles) {
    // nlohmann turns a braced list into an object when all its items are pairs that begin with a
    // string, which is what makes this an object and not an array of arrays.
    profiles.push_back({{"id", p.id},
                        {"name", p.name},
                        {"kind", p.kind},
                        {"catalog_slug", p.catalog_slug},
                        {"language", p.language},
                        {"tone", p.tone},
                        {"prompt_template", p.prompt_template}});
  }
  return {{"platform", body.platform},
          {"profiles", std::move(profiles)},
          {"active_profile_id", body.active_profile_id},
          {"copy_instead_of_paste", body.copy_instead_of_paste},
          {"noise_removal", body.noise_removal},
          {"dictation_sounds", body.dictation_sounds},
          {"hotkeys",
           {{"hotkey", body.hotkeys.hotkey},
            {"push_to_talk_hotkey", body.hotkeys.push_to_talk_hotkey},
            {"cancel_hotkey", body.hotkeys.cancel_hotkey},
            {"polish_hotkey", body.hotkeys.polish_hotkey}}}};
}

Result<DesktopPrefsResponse> read_response(std::string_view text) {
  auto value = json_read::parse_strict(text);
  if (!value) return fail(value.error());
  return read_response_value(*value);
}

namespace {

// Used for both the push and the merge, so a pull looks for the set a push stores. It has to be
// one of the names apply_cloud_payload compares with; under another name no set would be found and
// each merged pull would end in a push.
constexpr std::string_view PLATFORM = "macos";

}  // namespace

Status push_to_cloud(host::App& app) {
  return push_to_cloud(app, user_data::session_generation(app));
}

namespace {

// One push at a time, each with a copy taken once the one before it went:
// a push of an older copy never lands after a newer one.
std::mutex PUSH_MUTEX;

}  // namespace

Status push_to_cloud(host::App& app, std::uint64_t generation) {
  auto state = app.state<ConfigState>();
  if (!state) return ok();
  // Held from the snapshot until the request has finished. The mutex is not recursive, so nothing
  // called from here on may push again.
  std::lock_guard pushing(PUSH_MUTEX);
  // The body is taken from the configuration of the session the push is for
  // and goes out only under that session's token.
  std::optional<ZenukConfig> copy;
  std::optional<ConfigProblem> problem;
  // The load problem and the snapshot are taken in one callback, under one session check. The
  // early return below also guards the later use of *copy, which is filled only when the callback
  // has run. A dropped push counts as success, since there is nothing left to send for that
  // session.
  if (!user_data::apply_if_current(app, generation, [&] {
        problem = state->load_problem();
        copy = state->snapshot();
      })) {
    log::err("[quorvel] desktop prefs push dropped: the session changed before it was sent");
    return ok();
  }
  // The record holds the defaults that stand in for a file we could not
  // read: sending them would replace the account's copy with them.
  if (problem) return fail(fmt::format("nothing sent: {} could not be read", problem->path.string()));
  auto body = put_body_from_config(*copy, PLATFORM);
  // With no profile to sync nothing is sent, not even the switches and shortcuts.
  if (!body) return ok();
  auto sent = zenuk_api::put_desktop_prefs(app, *body, generation);
  if (!sent) return fail(sent.error().message);
  return ok();
}

void schedule_push(host::App& app) {
  // Read on the calling thread, before the new one starts: if the session changes in between, the
  // push is dropped and doesn't go out for the new user. The app is captured by reference and must
  // outlive the thread.
  std::uint64_t generation = user_data::session_generation(app);
  (void)spawn_named("quorvel-prefs-push", [&app, generation] {
    if (auto pushed = push_to_cloud(app, generation); !pushed)
      log::err("[quorvel] desktop prefs push: {}", pushed.error());
  });
}

bool apply_cloud_payload(ZenukConfig& config, const CloudPrefsPayload& payload, std::string_view platform) {
  // The input device and the API keys belong to this machine. They are set aside here and put back
  // at the end, whatever the steps between do to them. The order of the array must match the
  // indexes used there.
  const std::string input_device = config.input_device;
  const std::array<std::string, 5> keys{config.anthropic_api_key, config.openai_api_key,
                                        config.elevenlabs_api_key, config.groq_api_key,
                                        config.soniox_api_key};

  std::vector<Profile> received;
  for (const auto& synced : payload.profiles) {
    if (is_blank(synced.id) || is_blank(synced.name)) continue;
    received.push_back(profile_from_synced(synced));
  }
  // When no usable profile was received, the local list and its active id stay.
  if (!received.empty()) {
    config.profiles = std::move(received);
    // Searches config.profiles because received has been moved from. The active id changes only if
    // the payload's id is in the new list; otherwise the earlier id stands when
    // ensure_default_profile runs, which therefore has to come after this.
    for (const auto& p : config.profiles) {
      if (p.id == payload.active_profile_id) {
        config.active_profile_id = p.id;
        break;
      }
    }
  }
  config.ensure_default_profile();

  config.copy_instead_of_paste = payload.copy_instead_of_paste;
  config.noise_removal = payload.noise_removal;
  config.dictation_sounds = payload.dictation_sounds;

  // Null for an unknown platform name, an empty optional for a platform without a stored set; both
  // leave the local shortcuts alone and make the result false.
  const std::optional<CloudHotkeys>* picked = nullptr;
  if (platform == "macos") {
    picked = &payload.hotkeys.macos;
  } else if (platform == "windows") {
    picked = &payload.hotkeys.windows;
  } else if (platform == "linux") {
    picked = &payload.hotkeys.linux;
  }
  bool present = picked && picked->has_value();
  if (present) {
    const CloudHotkeys& set = **picked;
    if (!is_blank(set.hotkey)) config.hotkey = trim(set.hotkey);
    // Set before the cancel key, because both checks below compare with the new value. Unlike the
    // hotkey and the polish key, it has no blank test: what normalization makes of the received
    // text replaces the local key.
    config.push_to_talk_hotkey = config::normalize_push_to_talk_hotkey(set.push_to_talk_hotkey);
    // A cancel key that is also the push-to-talk key could never cancel: the
    // settings page refuses that pair, so a pulled one keeps the local key.
    std::string cancel = config::normalize_cancel_hotkey(set.cancel_hotkey);
    if (cancel != config.push_to_talk_hotkey) config.cancel_hotkey = std::move(cancel);
    // The local key that was kept can clash with the new push-to-talk key as well. If
    // normalization leaves the names alone, a received pair of "F13" and "F13" keeps a local
    // "Escape", but a local "F13" becomes "Escape".
    config.cancel_hotkey = cancel_key_apart_from(config.cancel_hotkey, config.push_to_talk_hotkey);
    if (!is_blank(set.polish_hotkey)) config.polish_hotkey = trim(set.polish_hotkey);
  }

  config.input_device = input_device;
  config.anthropic_api_key = keys[0];
  config.openai_api_key = keys[1];
  config.elevenlabs_api_key = keys[2];
  config.groq_api_key = keys[3];
  config.soniox_api_key = keys[4];
  return present;
}

void schedule_sync_after_auth(host::App& app) {
  (void)spawn_named("quorvel-prefs-pull", [&app] { sync_after_auth(app); });
}

namespace {

// The settings the Configuration page saves, from `from` into `to`.
void keep_settings(ZenukConfig& to, const ZenukConfig& from) {
  // These are the fields apply_cloud_payload overwrites apart from the profiles and the active id.
  // A setting added there has to be added here, or a pull would undo a change made while it was
  // out.
  to.hotkey = from.hotkey;
  to.push_to_talk_hotkey = from.push_to_talk_hotkey;
  to.cancel_hotkey = from.cancel_hotkey;
  to.polish_hotkey = from.polish_hotkey;
  to.copy_instead_of_paste = from.copy_instead_of_paste;
  to.noise_removal = from.noise_removal;
  to.dictation_sounds = from.dictation_sounds;
}

}  // namespace

void sync_after_auth(host::App& app) {
  // A pull that returns after a sign-out or a switch holds the previous
  // user's profiles and instructions: it merges only into that session.
  std::uint64_t generation = user_data::session_generation(app);
  auto state = app.state<ConfigState>();
  // What the user changes here while the pull is out is newer than the copy
  // it brings: those parts keep the local values.
  std::uint64_t settings_at = 0, profiles_at = 0;
  if (state) {
    // Both counters are read before the request goes out, and under the lock, so an edit made at
    // any moment of the fetch shows up as a difference later.
    std::lock_guard lock(state->config_mutex);
    settings_at = state->settings_edits;
    profiles_at = state->profile_edits;
  }
  auto fetched = zenuk_api::fetch_desktop_prefs(app);
  // A failed fetch ends here and never reaches the seeding below, so it is not mistaken for an
  // account without preferences.
  if (!fetched) {
    log::err("[quorvel] desktop prefs pull: {}", fetched.error().message);
    return;
  }
  if (!fetched->payload) {
    if (auto seeded = push_to_cloud(app, generation); !seeded)
      log::err("[quorvel] desktop prefs seed: {}", seeded.error());
    return;
  }
  if (!state) return;
  bool platform_present = false;
  bool kept_settings = false, kept_profiles = false;
  std::optional<ConfigProblem> problem;
  // A placeholder until the callback saves. It survives when the callback stops at a load problem,
  // which is why that case is handled before this result is looked at.
  Result<std::filesystem::path> written = fail("not merged");
  ZenukConfig copy;
  bool applied = user_data::apply_if_current(app, generation, [&] {
    // Merged into the defaults that stand in for an unreadable file, the
    // copy would be written over that file.
    if ((problem = state->load_problem())) return;
    {
      std::lock_guard lock(state->config_mutex);
      // The merge works on a copy because the local values are still needed: the steps below take
      // the kept parts back from state->config before it is replaced.
      ZenukConfig merged = state->config;
      platform_present = apply_cloud_payload(merged, *fetched->payload, PLATFORM);
      // A counter that read 4 before the fetch and reads 5 now means the user saved something in
      // between.
      kept_settings = state->settings_edits != settings_at;
      kept_profiles = state->profile_edits != profiles_at;
      if (kept_settings) keep_settings(merged, state->config);
      // The list and the active id are kept together, since the id refers to an entry of that
      // list.
      if (kept_profiles) {
        merged.profiles = state->config.profiles;
        merged.active_profile_id = state->config.active_profile_id;
      }
      state->config = std::move(merged);
    }
    // Saved outside the lock's scope but still inside the session check, so the file is written
    // only for the session the pull began in.
    written = config::persist_config(app, *state);
    copy = state->snapshot();
  });
  if (!applied) {
    log::err("[quorvel] desktop prefs pull dropped: the session changed while it was under way");
    return;
  }
  if (problem) {
    log::err("[quorvel] desktop prefs pull not applied: {} could not be read ({})", problem->path.string(),
             problem->reason);
    return;
  }
  if (kept_settings || kept_profiles)
    log::out("[quorvel] desktop prefs pull kept the {} changed while it was under way",
             kept_settings && kept_profiles ? "settings and modes"
             : kept_settings                ? "settings"
                                            : "modes");
  // The merged configuration stays in memory when saving fails, but the shortcuts, the event and
  // the push back are skipped.
  if (!written) {
    log::err("[quorvel] desktop prefs apply: {}", written.error());
    return;
  }
  // The session may have changed since the callback returned; the previous user's shortcuts must
  // not be registered for the next one.
  if (user_data::session_generation(app) != generation) return;
  // A failure here is only logged: the windows still get the event, and the push below still runs.
  if (auto shortcuts = user_data::apply_shortcuts(app, copy); !shortcuts)
    log::err("[quorvel] desktop prefs shortcuts: {}", shortcuts.error());
  (void)app.emit_all("config:synced", nullptr);
  // The account's copy lacks what was kept, or this platform's shortcuts.
  if (!platform_present || kept_settings || kept_profiles) {
    // The push takes a fresh snapshot and doesn't use the copy above, so edits made since the
    // merge go out too. If the account held only a "windows" set, this is what adds the local
    // shortcuts under this platform.
    if (auto seeded = push_to_cloud(app, generation); !seeded)
      log::err("[quorvel] desktop prefs platform seed: {}", seeded.error());
  }
}

}  // namespace quorvel::desktop_prefs
