#pragma once

// The settings page's commands: the settings, the profiles, the provider
// keys, the input device label and the mode catalog. Saving applies the
// shortcuts and sends the preferences to the backend.

#include "account/zenuk_api.hpp"
#include "audio/audio.hpp"
#include "data/config.hpp"
#include "host/host.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {
namespace config {

// The settings page's view of the configuration.
struct SettingsView {
  std::string language;
  std::string tone;
  std::string hotkey;
  std::string recording_mode;
  std::string push_to_talk_hotkey;
  std::string cancel_hotkey;
  std::string polish_hotkey;
  bool copy_instead_of_paste = false;
  bool noise_removal = false;
  bool dictation_sounds = true;
  std::string input_device;
};

// The profiles as the page sees them: the product's provider and model
// settings are blanked.
struct ProfilesView {
  std::vector<Profile> profiles;
  std::string active_profile_id;
};

struct ApiKeysView {
  std::string anthropic_api_key;
  std::string openai_api_key;
  std::string elevenlabs_api_key;
  std::string groq_api_key;
  std::string soniox_api_key;
};

// What save_settings is given, in the page's order.
struct SettingsInput {
  std::string hotkey;
  std::string recording_mode;  // not used: "both" is the only mode
  std::string push_to_talk_hotkey;
  std::string cancel_hotkey;
  std::string polish_hotkey;
  bool copy_instead_of_paste = false;
  bool noise_removal = false;
  bool dictation_sounds = true;
  std::string input_device;
};

SettingsView view_from_config(const ZenukConfig& config);
ProfilesView profiles_view_from_config(const ZenukConfig& config);

// The `profile` argument of save_profile; absent keys take their defaults.
Result<Profile> profile_from_command(const host::Json& value);

// Command handlers. An error text is meant for the user.
// The readers fail, with the reason, while the file cannot be read: the page
// then offers Retry instead of a form of defaults.
Result<SettingsView> get_settings(host::App& app, ConfigState& state);
Result<SettingsView> save_settings(host::App& app, ConfigState& state, const SettingsInput& input);
Result<ProfilesView> get_profiles(host::App& app, ConfigState& state);
Result<ProfilesView> save_profile(host::App& app, ConfigState& state, Profile profile);
Result<ProfilesView> delete_profile(host::App& app, ConfigState& state, const std::string& id);
Result<ProfilesView> set_active_profile(host::App& app, ConfigState& state, const std::string& id);
// Always refused: provider keys are never taken from the page.
Result<ApiKeysView> save_api_keys(host::App& app, ConfigState& state, const ApiKeysView& keys);
std::string get_input_device_label(ConfigState& state);
// The label for a configured device among the listed ones.
std::string input_device_label(std::string_view configured, const std::vector<AudioInputDeviceInfo>& devices);
Result<std::vector<ModeCatalogEntry>> fetch_mode_catalog(host::App& app);

// Replies, keys in field order.
host::Json to_json(const SettingsView& view);
host::Json to_json(const ProfilesView& view);
host::Json to_json(const ApiKeysView& view);

}  // namespace config
}  // namespace quorvel
