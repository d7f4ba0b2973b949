#pragma once

#include "host/host.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

  // A profile with the product's settings and a new id, named "Default".
  static Profile default_from(const std::string& language, const std::string& tone);
  // Resets the product's recognition and language-model providers and models.
  void apply_product_provider_defaults();

  // Reads a profile from a JSON object, or from an array holding the fields
  // by position. Absent keys take their defaults.
  static Result<Profile> from_json(const host::Json& value);
  // All 14 keys as a JSON object (sorted keys when written).
  nlohmann::json to_json() const;
  // All 14 keys in declaration order, the form replies carry.
  host::Json to_reply_json() const;
  // to_reply_json() as compact text.
  std::string to_compact_json() const;

  bool operator==(const Profile&) const = default;
};

// The configuration of the signed-in user, or of the signed-out state.
// The push-to-talk key of a fresh configuration. Desktops here keep the
// Super keys for themselves, so the right Alt key takes the place the right
// Command key has on a Mac, as the settings page's default does.
inline constexpr std::string_view DEFAULT_PUSH_TO_TALK_KEY = "AltRight";

struct ZenukConfig {
  std::string hotkey = "CmdOrCtrl+Shift+Space";
  std::string recording_mode = "both";
  std::string push_to_talk_hotkey = std::string(DEFAULT_PUSH_TO_TALK_KEY);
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

  // Reads the text of a config.json: one JSON object (or positional array).
  // A file without `provider_defaults_version` reads as level 0.
  static Result<ZenukConfig> from_json_text(std::string_view text);
  // All 19 keys as a JSON object (sorted keys when written).
  nlohmann::json to_json() const;

  // The profile named by active_profile_id, else the first, else a fresh
  // "Default" one; always a copy.
  Profile active_profile() const;
  // Seeds the Default profile into an empty list and makes it active; gives
  // blank ids a new one and repairs a dangling active id.
  void ensure_default_profile();
  // True when the record changed and must be written.
  bool migrate_provider_defaults();
  // Empties all five provider keys when any is set; true when it did.
  bool clear_provider_api_keys();
  // Empties stored copies of the built-in prompts; true when any was.
  bool clear_seeded_builtin_prompts();

  bool operator==(const ZenukConfig&) const = default;
};

// A config.json that is there but could not be taken as a configuration:
// unreadable, not JSON, or a value of the wrong type. Nothing is saved over
// it, and the record in memory is the defaults, not the user's.
struct ConfigProblem {
  std::filesystem::path path;
  std::string reason;

  bool operator==(const ConfigProblem&) const = default;
};

// The configuration and its save path, each under its own lock. A save
// and a user switch take both together (std::scoped_lock), so a record is
// never written to a path that belongs to another user. An empty path means
// no writable location.
struct ConfigState {
  mutable std::mutex config_mutex;
  ZenukConfig config;
  mutable std::mutex path_mutex;
  std::filesystem::path path;
  // Set while the file at `path` could not be read (under path_mutex).
  std::optional<ConfigProblem> problem;
  // Moved, under config_mutex, by every change the user makes here: the
  // settings, and the profiles with the active one. A preference pull
  // keeps what changed after it began.
  std::uint64_t settings_edits = 0;
  std::uint64_t profile_edits = 0;
  // Held across one whole persist (copy, read, write), so that two writers
  // never put an older copy over a newer one. Never taken under the others.
  std::mutex persist_mutex;

  ConfigState(ZenukConfig c, std::filesystem::path p, std::optional<ConfigProblem> pr = std::nullopt)
      : config(std::move(c)), path(std::move(p)), problem(std::move(pr)) {}
  ConfigState(ConfigState&& other) noexcept
      : config(std::move(other.config)), path(std::move(other.path)), problem(std::move(other.problem)) {}

  ZenukConfig snapshot() const {
    std::lock_guard lock(config_mutex);
    return config;
  }
  std::filesystem::path save_path() const {
    std::lock_guard lock(path_mutex);
    return path;
  }
  void replace(ZenukConfig c) {
    std::lock_guard lock(config_mutex);
    config = std::move(c);
  }
  void set_save_path(std::filesystem::path p) {
    std::lock_guard lock(path_mutex);
    path = std::move(p);
  }
  std::pair<ZenukConfig, std::filesystem::path> snapshot_with_path() const {
    std::scoped_lock lock(config_mutex, path_mutex);
    return {config, path};
  }
  void replace_with_path(ZenukConfig c, std::filesystem::path p,
                         std::optional<ConfigProblem> pr = std::nullopt) {
    std::scoped_lock lock(config_mutex, path_mutex);
    config = std::move(c);
    path = std::move(p);
    problem = std::move(pr);
  }
  std::optional<ConfigProblem> load_problem() const {
    std::lock_guard lock(path_mutex);
    return problem;
  }
  // Moves the save path only while it is still `expected`: a save that
  // finishes after a user switch must not point the new user's state back
  // at the old file.
  bool set_save_path_if(const std::filesystem::path& expected, std::filesystem::path p) {
    std::lock_guard lock(path_mutex);
    if (path != expected) return false;
    path = std::move(p);
    return true;
  }
};

namespace config {

// The level of the provider-default migrations a current record is at.
inline constexpr std::uint32_t PROVIDER_DEFAULTS_VERSION = 5;

// Defaults for keys missing from a file.
std::string default_hotkey();
std::string default_recording_mode();
std::string default_ptt_hotkey();
std::string default_cancel_hotkey();
std::string default_polish_hotkey();
std::string default_language();
std::string default_tone();
std::string default_profile_kind();
std::string default_stt_provider();
std::string default_stt_model();
std::string default_output_mode();
std::string default_llm_provider();
std::string default_llm_model();

// The two instruction texts earlier versions stored in every new profile.
const std::array<std::string, 2>& builtin_prompts();

// What a load found: the record, the path it is saved to (empty when there
// is none) and, when the file there could not be read, why.
struct LoadedConfig {
  ZenukConfig config;
  std::filesystem::path path;
  std::optional<ConfigProblem> problem;
};

// The configuration of the active user (or of the signed-out state). Never
// fails: a file that cannot be read gives the defaults and its problem.
LoadedConfig load_checked(host::App& app);
// load_checked without the problem.
std::pair<ZenukConfig, std::filesystem::path> load(host::App& app);

// Writes the whole configuration to its save path; returns the path written.
// A failure leaves the in-memory record as it is. Refused while the state
// holds a problem, and when the file there cannot be read as a configuration.
Result<std::filesystem::path> persist_config(host::App& app, ConfigState& state);

// The text the user is shown for a file that could not be read.
std::string problem_text(const ConfigProblem& problem);
// Ok when the state holds the user's configuration; else the problem's text.
// A file that was repaired (or moved away) since is loaded again first.
Status ensure_readable(host::App& app, ConfigState& state);

// The active user's (or the signed-out) config.json, its folder created.
Result<std::filesystem::path> user_config_path(host::App& app);

// The text of config.json: the record laid over the existing file's object
// (unknown top-level keys kept), without provider keys or operator fields.
Result<std::string> merge_full_config(std::optional<std::string_view> existing, const ZenukConfig& config);

// Removes the provider keys and each profile's operator fields.
void strip_cloud_operator_fields(nlohmann::json& value);

// True for a path that must never be written.
bool is_unwritable_config_path(const std::filesystem::path& path);

// Working-folder candidates while nobody is signed in.
std::vector<std::filesystem::path> dev_candidate_paths();
std::vector<std::filesystem::path> dev_candidate_paths(const std::filesystem::path& cwd,
                                                       const std::optional<std::filesystem::path>& home);

// The read-only config.json installed beside the program, if any.
std::optional<std::filesystem::path> bundled_config_path();
std::optional<std::filesystem::path> bundled_config_path(const std::filesystem::path& executable);

// A new profile id: "p_<unix ms>_<counter>".
std::string new_profile_id();

// The trimmed key when it is one key, else "Escape".
std::string normalize_cancel_hotkey(std::string_view key);
// The trimmed key id when it is one key, else the default push-to-talk key.
std::string normalize_push_to_talk_hotkey(std::string_view key);

}  // namespace config
}  // namespace quorvel
