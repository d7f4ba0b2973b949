#pragma once

// The desktop preferences that follow a user between machines through the
// backend: the records of that exchange, how a body is built from the
// configuration, and how a received profile becomes a local one.

#include "data/config.hpp"
#include "host/host.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// One profile as synced: what the user sees of it, never the product's
// provider and model settings.
struct SyncedProfile {
  std::string id;
  std::string name;
  std::string kind = "custom";
  std::string catalog_slug;
  std::string language = "auto";
  std::string tone = "professional";
  std::string prompt_template;

  bool operator==(const SyncedProfile&) const = default;
};

// The four shortcuts of one platform.
struct CloudHotkeys {
  std::string hotkey;
  std::string push_to_talk_hotkey;
  std::string cancel_hotkey;
  std::string polish_hotkey;

  bool operator==(const CloudHotkeys&) const = default;
};

// The stored shortcut sets, one per platform.
struct CloudHotkeysMap {
  std::optional<CloudHotkeys> macos;
  std::optional<CloudHotkeys> windows;
  std::optional<CloudHotkeys> linux;

  bool operator==(const CloudHotkeysMap&) const = default;
};

// The body of PUT /v1/desktop-prefs.
struct DesktopPrefsPut {
  std::string platform;
  std::vector<SyncedProfile> profiles;
  std::string active_profile_id;
  bool copy_instead_of_paste = false;
  bool noise_removal = false;
  bool dictation_sounds = true;
  CloudHotkeys hotkeys;

  bool operator==(const DesktopPrefsPut&) const = default;
};

// The preferences as the backend stores them.
struct CloudPrefsPayload {
  std::uint32_t v = 0;
  std::vector<SyncedProfile> profiles;
  std::string active_profile_id;
  bool copy_instead_of_paste = false;
  bool noise_removal = false;
  bool dictation_sounds = true;
  CloudHotkeysMap hotkeys;

  bool operator==(const CloudPrefsPayload&) const = default;
};

// The reply of GET and PUT /v1/desktop-prefs.
struct DesktopPrefsResponse {
  std::optional<CloudPrefsPayload> payload;
  std::optional<std::string> updated_at;

  bool operator==(const DesktopPrefsResponse&) const = default;
};

namespace desktop_prefs {

// Limits, in characters (code points), on what is sent and taken in.
inline constexpr std::size_t NAME_LIMIT = 50;
inline constexpr std::size_t PROMPT_LIMIT = 10000;

// Values a SyncedProfile takes for absent keys, and for blank ones when
// profiles are built or taken in.
std::string synced_kind();
std::string synced_language();
std::string synced_tone();

// The profiles to send, in order; profiles with a blank id or name are left
// out.
std::vector<SyncedProfile> profiles_from_config(const std::vector<Profile>& profiles);

// The body to send, or nothing when no profile can be synced.
std::optional<DesktopPrefsPut> put_body_from_config(const ZenukConfig& config, std::string_view platform);

// A received profile as a local one; the fields that are not synced take the
// values of a new default profile. For profiles whose id and name are not
// blank.
Profile profile_from_synced(const SyncedProfile& synced);

// The body as a JSON object value (keys sorted at every level).
nlohmann::json to_json(const DesktopPrefsPut& body);

// Reads a reply body.
Result<DesktopPrefsResponse> read_response(std::string_view text);

// Sends the current preferences to the backend on a thread of its own;
// returns at once.
void schedule_push(host::App& app);

// Sends the current preferences once; the error's message on failure.
Status push_to_cloud(host::App& app);
// The same for the session of `generation` only: under another session
// nothing is sent.
Status push_to_cloud(host::App& app, std::uint64_t generation);

// Pulls the stored preferences after a sign-in or restore and merges them
// (the backend's copy wins), or seeds the backend when it has nothing.
void sync_after_auth(host::App& app);
// Runs that pull on a thread of its own (`quorvel-prefs-pull`); returns at
// once. Its result reaches the windows as "config:synced".
void schedule_sync_after_auth(host::App& app);

// Merges a received payload into the record; true when the payload held a
// shortcut set for the platform.
bool apply_cloud_payload(ZenukConfig& config, const CloudPrefsPayload& payload, std::string_view platform);

// The first `count` characters (code points) of a text, never cutting one.
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace desktop_prefs
}  // namespace quorvel
