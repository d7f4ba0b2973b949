#pragma once

#include "host/host.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

// One dictation mode.
struct Profile {
  std::string id;
  std::string name;
  std::string kind = "custom";
  std::string catalog_slug;
  std::string stt_provider = "elevenlabs";
  std::string stt_model = "scribe_v2";
  std::string language = "auto";
  std::string output_mode = "same_language";
  std::string llm_provider = "openai";
  std::string llm_model = "gpt-4.1";
  double temperature = 0.3;
  std::uint32_t max_tokens = 1024;
  std::string prompt_template;
  std::string tone = "professional";

  // A profile with the product's settings, named "Default".
  static Profile default_from(const std::string& language, const std::string& tone);
  // Resets the product's recognition and language-model settings.
  void apply_product_provider_defaults();

  bool operator==(const Profile&) const = default;
};

// The configuration of the signed-in user, or of the signed-out state.
struct ZenukConfig {
  std::string hotkey = "CmdOrCtrl+Shift+Space";
  std::string recording_mode = "both";
  std::string push_to_talk_hotkey = "MetaRight";
  std::string cancel_hotkey = "Escape";
  std::string polish_hotkey = "CmdOrCtrl+Shift+E";
  std::string anthropic_api_key;
  std::string openai_api_key;
  std::string elevenlabs_api_key;
  std::string groq_api_key;
  std::string soniox_api_key;
  std::string language = "auto";
  std::string tone = "professional";
  bool copy_instead_of_paste = false;
  bool noise_removal = false;
  bool dictation_sounds = true;
  std::string input_device;
  std::vector<Profile> profiles;
  std::string active_profile_id;
  std::uint32_t provider_defaults_version = 5;

  // The profile named by active_profile_id, else the first, else a fresh
  // "Default" one; always a copy.
  Profile active_profile() const;
  // Seeds the Default profile into an empty list and makes it active.
  void ensure_default_profile();
  // True when the record changed and must be written.
  bool migrate_provider_defaults();

  bool operator==(const ZenukConfig&) const = default;
};

// The configuration and its save path, each under its own lock; the two
// locks are never held together.
struct ConfigState {
  mutable std::mutex config_mutex;
  ZenukConfig config;
  mutable std::mutex path_mutex;
  std::filesystem::path path;

  ConfigState(ZenukConfig c, std::filesystem::path p) : config(std::move(c)), path(std::move(p)) {}
  ConfigState(ConfigState&& other) noexcept
      : config(std::move(other.config)), path(std::move(other.path)) {}

  ZenukConfig snapshot() const {
    std::lock_guard lock(config_mutex);
    return config;
  }
  std::filesystem::path save_path() const {
    std::lock_guard lock(path_mutex);
    return path;
  }
};

namespace config {

// The configuration of the active user (or of the signed-out state) and the
// path it is saved to. Never fails.
std::pair<ZenukConfig, std::filesystem::path> load(host::App& app);

// Writes the whole configuration to its save path; returns the path written.
Result<std::filesystem::path> persist_config(host::App& app, ConfigState& state);

// A new profile id: "p_<unix ms>_<counter>".
std::string new_profile_id();

std::string normalize_cancel_hotkey(std::string_view key);

// --- Settings and profile commands -------------------------------------

}  // namespace config

struct ModeCatalogEntry;  // account/zenuk_api.hpp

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
SettingsView get_settings(ConfigState& state);
Result<SettingsView> save_settings(host::App& app, ConfigState& state, const SettingsInput& input);
ProfilesView get_profiles(ConfigState& state);
Result<ProfilesView> save_profile(host::App& app, ConfigState& state, Profile profile);
Result<ProfilesView> delete_profile(host::App& app, ConfigState& state, const std::string& id);
Result<ProfilesView> set_active_profile(host::App& app, ConfigState& state, const std::string& id);
// Always refused: provider keys are never taken from the page.
Result<ApiKeysView> save_api_keys(host::App& app, ConfigState& state, const ApiKeysView& keys);
std::string get_input_device_label(ConfigState& state);
Result<std::vector<ModeCatalogEntry>> fetch_mode_catalog(host::App& app);

// Replies, keys in field order.
host::Json to_json(const SettingsView& view);
host::Json to_json(const ProfilesView& view);
host::Json to_json(const ApiKeysView& view);

}  // namespace config
}  // namespace quorvel
