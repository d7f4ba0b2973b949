#pragma once

#include "data/config.hpp"
#include "host/host.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace quorvel::overlay {

// Every recording start, stop and cancel moves it.
extern std::atomic<std::uint64_t> RECORDING_SESSION;

// Dictation control set-up: state objects, capsule and toast windows, the
// display watcher, microphone warm-up, shortcuts and push-to-talk.
void init(host::App& app, const ZenukConfig& config);

// Starts a recording when none runs, stops the running one otherwise.
void toggle_recording(host::App& app);
// True while recording, starting or stopping.
bool is_recording(host::App& app);

// The shortcut texts as applied (normalised).
struct AppliedHotkeys {
  std::string hotkey;
  std::string push_to_talk_hotkey;
  std::string polish_hotkey;
};

// Checks and applies the toggle, push-to-talk and polish keys; an error
// text is meant for the user.
Result<AppliedHotkeys> apply_hotkey_config(host::App& app, const std::string& recording_mode,
                                           const std::string& hotkey, const std::string& push_to_talk_hotkey,
                                           const std::string& polish_hotkey);

// Shows a toast for `duration_ms`; never fails towards the caller.
inline constexpr std::uint64_t DEFAULT_TOAST_MS = 3200;
void emit_toast_for(host::App& app, const std::string& message, std::uint64_t duration_ms);

// The last toast's text, taken (the toast page asks when it loads).
std::optional<std::string> toast_take_pending(host::App& app);

void show_idle_capsule(host::App& app);
void show_processing_capsule(host::App& app);
void conceal_capsule(host::App& app);

}  // namespace quorvel::overlay
