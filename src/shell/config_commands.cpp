// The settings window's Configuration and Modes tabs read and change the
// configuration only through these handlers. Every change follows one order:
// change the record under its lock, write the file with no lock held, then
// push the preferences to the backend.

#include "shell/config_commands.hpp"

#include "account/desktop_prefs.hpp"
#include "account/zenuk_api.hpp"
#include "audio/audio.hpp"
#include "data/config.hpp"
#include "dictation/keycode_map.hpp"
#include "dictation/overlay.hpp"
#include "dictation/ptt.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

#include <algorithm>

namespace quorvel::config {
namespace {

using desktop_prefs::first_chars;
using text::is_blank;

std::string trim(std::string_view text) {
  return std::string(text::trim(text));
}

// Both the label shown when no default device is known and the marker input_device_label tests to
// decide whether to add the suffix.
constexpr std::string_view SYSTEM_DEFAULT = "System default";

// Folds only A to Z, byte by byte, so "Email" equals "EMAIL" while accented letters must match
// exactly. Strings of different length are never equal.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Takes the lock itself, so callers must have closed their own locked block before calling it.
ProfilesView profiles_view(ConfigState& state) {
  std::lock_guard lock(state.config_mutex);
  return profiles_view_from_config(state.config);
}

// Writes the changed record and, once it is on disk, pushes it.
Result<std::filesystem::path> persist_and_push(host::App& app, ConfigState& state) {
  // A failed write returns before the push is scheduled, so the backend is not sent preferences
  // that never reached the disk.
  auto written = persist_config(app, state);
  if (!written) return fail(written.error());
  desktop_prefs::schedule_push(app);
  return written;
}

}  // namespace

// Filled by position, so the order must match the fields of SettingsView. It takes no lock:
// callers hold config_mutex while the record is copied.
SettingsView view_from_config(const ZenukConfig& c) {
  return {c.language,
          c.tone,
          c.hotkey,
          c.recording_mode,
          c.push_to_talk_hotkey,
          c.cancel_hotkey,
          c.polish_hotkey,
          c.copy_instead_of_paste,
          c.noise_removal,
          c.dictation_sounds,
          c.input_device};
}

// Works on a copy, so blanking the fields leaves the stored profiles intact. When the page sends
// such a profile back, save_profile fills these fields in again and the blanks are not stored.
ProfilesView profiles_view_from_config(const ZenukConfig& config) {
  ProfilesView view{config.profiles, config.active_profile_id};
  // The page never sees the product's provider and model settings.
  for (auto& p : view.profiles) {
    p.stt_provider.clear();
    p.stt_model.clear();
    p.llm_provider.clear();
    p.llm_model.clear();
    p.temperature = 0;
    p.max_tokens = 0;
  }
  return view;
}

Result<Profile> profile_from_command(const host::Json& value) {
  return Profile::from_json(value);
}

Result<SettingsView> get_settings(host::App& app, ConfigState& state) {
  // Runs before the lock is taken and returns its error to the page, so defaults are not presented
  // as the user's settings.
  QUORVEL_TRY(ensure_readable(app, state));
  std::lock_guard lock(state.config_mutex);
  return view_from_config(state.config);
}

Result<SettingsView> save_settings(host::App& app, ConfigState& state, const SettingsInput& input) {
  // Until the file can be read the record holds only defaults: nothing is
  // applied or changed on top of them.
  QUORVEL_TRY(ensure_readable(app, state));
  std::string hotkey = trim(input.hotkey);
  if (hotkey.empty()) return fail("Enter a hotkey before saving.");
  // The single keys are normalized before any comparison, so two spellings that normalize to the
  // same key count as a clash.
  std::string push_to_talk = ptt::normalize_key_id(input.push_to_talk_hotkey);
  std::string cancel = normalize_cancel_hotkey(input.cancel_hotkey);
  if (cancel == push_to_talk)
    return fail("Cancel recording key must be different from the Push to Talk key.");
  // Only a hotkey without '+' can equal a single key. "F8" for both toggle and push-to-talk is
  // refused, while "Cmd+F8" skips these checks.
  if (hotkey.find('+') == std::string::npos) {
    if (hotkey == push_to_talk)
      return fail("Toggle recording key must be different from the Push to Talk key.");
    if (hotkey == cancel)
      return fail("Toggle recording key must be different from the cancel recording key.");
  }
  std::string polish = trim(input.polish_hotkey);
  if (polish.empty()) return fail("Enter a hotkey before saving.");
  // The '+' stands as the sign of a modifier: "E" is refused and "Cmd+Shift+E" passes.
  if (polish.find('+') == std::string::npos)
    return fail("Polish selected text must include a modifier key (for example Cmd+Shift+E).");
  if (equals_ignoring_ascii_case(polish, hotkey))
    return fail("Polish selected text must be different from Toggle recording.");

  // Applied before the record changes, so a combination that cannot be applied leaves both the
  // record and the file as they were. The record then takes the strings returned here, not the
  // ones typed.
  auto applied = overlay::apply_hotkey_config(app, "both", input.hotkey, push_to_talk, polish);
  if (!applied) return fail(applied.error());
  // A cancel key with no known keycode falls back to Escape. It is set only once the hotkeys have
  // been applied.
  ptt::CANCEL_KEY.store(keycode_map::macos_keycode(cancel).value_or(keycode_map::ESCAPE_KEYCODE));

  {
    std::lock_guard lock(state.config_mutex);
    auto& c = state.config;
    c.hotkey = applied->hotkey;
    c.push_to_talk_hotkey = applied->push_to_talk_hotkey;
    c.polish_hotkey = applied->polish_hotkey;
    // Always "both", the same mode that was passed to apply_hotkey_config, so the record agrees
    // with what is in force.
    c.recording_mode = "both";
    c.cancel_hotkey = cancel;
    c.copy_instead_of_paste = input.copy_instead_of_paste;
    c.noise_removal = input.noise_removal;
    c.dictation_sounds = input.dictation_sounds;
    c.input_device = trim(input.input_device);
    // Counted under the same lock as the change, so whoever holds the lock sees the number and the
    // values agree. Profile changes have their own counter.
    ++state.settings_edits;
  }
  auto written = persist_and_push(app, state);
  if (!written) return fail(written.error());
  log::out("[zenuk] saved settings to {}", written->string());
  // The reply is built from the record and not from the input, so the page sees values as stored,
  // for example a trimmed device id.
  std::lock_guard lock(state.config_mutex);
  return view_from_config(state.config);
}

Result<ProfilesView> get_profiles(host::App& app, ConfigState& state) {
  QUORVEL_TRY(ensure_readable(app, state));
  return profiles_view(state);
}

Result<ProfilesView> save_profile(host::App& app, ConfigState& state, Profile profile) {
  QUORVEL_TRY(ensure_readable(app, state));
  std::string name = trim(profile.name);
  if (name.empty()) return fail("Profile name cannot be empty.");
  // Trimmed before cutting, so leading spaces do not use up the limit.
  profile.name = first_chars(name, desktop_prefs::NAME_LIMIT);
  profile.prompt_template = first_chars(profile.prompt_template, desktop_prefs::PROMPT_LIMIT);
  profile.output_mode = "same_language";
  // Provider settings, temperature and token count are set here whatever the page sent, because
  // profiles_view_from_config hides them from it.
  profile.apply_product_provider_defaults();
  profile.temperature = 0.3;
  profile.max_tokens = 1024;

  {
    std::lock_guard lock(state.config_mutex);
    auto& c = state.config;
    // A blank id means a new profile. The duplicate check and the insertion share one lock, so two
    // saves at once cannot both claim a name.
    bool editing = !is_blank(profile.id);
    // Trimmed a second time because the cut at NAME_LIMIT may leave a space at the end.
    std::string new_name = trim(profile.name);
    for (const auto& stored : c.profiles) {
      // A profile being edited must not clash with itself, or saving it without renaming would
      // fail.
      if (editing && stored.id == profile.id) continue;
      if (equals_ignoring_ascii_case(trim(stored.name), new_name))
        return fail("A profile with this name already exists.");
    }
    if (!editing) profile.id = new_profile_id();
    // An edit whose id is no longer stored is appended under that id and not refused.
    auto same = std::ranges::find(c.profiles, profile.id, &Profile::id);
    if (same != c.profiles.end())
      *same = profile;
    else
      c.profiles.push_back(profile);
    if (is_blank(c.active_profile_id)) c.active_profile_id = profile.id;
    ++state.profile_edits;
  }
  if (auto written = persist_and_push(app, state); !written) return fail(written.error());
  return profiles_view(state);
}

Result<ProfilesView> delete_profile(host::App& app, ConfigState& state, const std::string& id) {
  QUORVEL_TRY(ensure_readable(app, state));
  {
    std::lock_guard lock(state.config_mutex);
    auto& c = state.config;
    // Checked before the id is looked up, so with one profile left any id gets this error. With
    // more, an unknown id removes nothing and the call still succeeds.
    if (c.profiles.size() <= 1) return fail("Cannot delete the last profile.");
    std::erase_if(c.profiles, [&](const Profile& p) { return p.id == id; });
    // Deleting the active profile moves the choice to the first one left: with a and b stored and
    // a active, deleting a makes b active.
    if (c.active_profile_id == id) c.active_profile_id = c.profiles.empty() ? "" : c.profiles.front().id;
    ++state.profile_edits;
  }
  if (auto written = persist_and_push(app, state); !written) return fail(written.error());
  return profiles_view(state);
}

Result<ProfilesView> set_active_profile(host::App& app, ConfigState& state, const std::string& id) {
  QUORVEL_TRY(ensure_readable(app, state));
  {
    std::lock_guard lock(state.config_mutex);
    auto& c = state.config;
    // Checked under the lock that also covers the assignment, so the profile cannot be deleted
    // between the two.
    if (std::ranges::find(c.profiles, id, &Profile::id) == c.profiles.end()) return fail("Unknown profile.");
    c.active_profile_id = id;
    ++state.profile_edits;
  }
  if (auto written = persist_and_push(app, state); !written) return fail(written.error());
  return profiles_view(state);
}

Result<ApiKeysView> save_api_keys(host::App&, ConfigState&, const ApiKeysView&) {
  return fail("Provider API keys are not used in this build.");
}

std::string get_input_device_label(ConfigState& state) {
  std::string configured;
  {
    // Only the copy is made under the lock; listing the devices may take long and happens after it
    // is released.
    std::lock_guard lock(state.config_mutex);
    configured = state.config.input_device;
  }
  return input_device_label(configured, audio::list_input_devices());
}

std::string input_device_label(std::string_view configured,
                               const std::vector<AudioInputDeviceInfo>& devices) {
  std::string device = trim(configured);
  std::string default_name(SYSTEM_DEFAULT);
  // The first device marked as default supplies the fallback name. With "Built-in" as default, an
  // empty or disconnected choice gives "Built-in (Default)".
  for (const auto& d : devices) {
    if (d.is_default) {
      default_name = d.name;
      break;
    }
  }
  if (!device.empty()) {
    for (const auto& d : devices) {
      // Matches by exact id. A connected device that is not the default is labelled with that id,
      // the default one with its name and the suffix.
      if (d.id != device) continue;
      return d.is_default ? d.name + " (Default)" : device;
    }
  }
  // Nothing configured, or a device that is no longer connected.
  if (default_name == SYSTEM_DEFAULT) return default_name;
  return default_name + " (Default)";
}

Result<std::vector<ModeCatalogEntry>> fetch_mode_catalog(host::App& app) {
  // Waits on the network, so it is called from the task pool. The API's error is an object, and
  // only its message goes to the page.
  auto entries = zenuk_api::fetch_mode_catalog(app);
  if (!entries) return fail("Failed to fetch mode catalog: " + entries.error().message);
  return std::move(*entries);
}

// The page reads these snake_case names, though it sends arguments in camelCase: recordingMode
// comes in, recording_mode goes out. Renaming a key breaks the page without any compile error.
host::Json to_json(const SettingsView& v) {
  host::Json j = host::Json::object();
  j["language"] = v.language;
  j["tone"] = v.tone;
  j["hotkey"] = v.hotkey;
  j["recording_mode"] = v.recording_mode;
  j["push_to_talk_hotkey"] = v.push_to_talk_hotkey;
  j["cancel_hotkey"] = v.cancel_hotkey;
  j["polish_hotkey"] = v.polish_hotkey;
  j["copy_instead_of_paste"] = v.copy_instead_of_paste;
  j["noise_removal"] = v.noise_removal;
  j["dictation_sounds"] = v.dictation_sounds;
  j["input_device"] = v.input_device;
  return j;
}

host::Json to_json(const ProfilesView& v) {
  host::Json profiles = host::Json::array();
  for (const auto& p : v.profiles) profiles.push_back(p.to_reply_json());
  host::Json j = host::Json::object();
  j["profiles"] = std::move(profiles);
  j["active_profile_id"] = v.active_profile_id;
  return j;
}

host::Json to_json(const ApiKeysView& v) {
  host::Json j = host::Json::object();
  j["anthropic_api_key"] = v.anthropic_api_key;
  j["openai_api_key"] = v.openai_api_key;
  j["elevenlabs_api_key"] = v.elevenlabs_api_key;
  j["groq_api_key"] = v.groq_api_key;
  j["soniox_api_key"] = v.soniox_api_key;
  return j;
}

}  // namespace quorvel::config
