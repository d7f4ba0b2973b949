#pragma once

// Raw keyboard activity into dictation commands: the push-to-talk key, a
// bare toggle key and the cancel key, watched with key monitors (which need
// Accessibility trust), plus screen lock and display sleep. Every command,
// and those of the toggle and polish shortcuts, runs one at a time on the
// dictation worker thread.

#include "host/host.hpp"
#include "platform/platform.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::ptt {

enum class PttCmd : std::uint8_t { Pressed = 0, Released = 1, Toggle = 2, Polish = 3, Cancel = 4 };

// macOS key code of the cancel key (53, Escape, by default); written by
// whoever applies shortcuts, read by the key monitor without a lock.
extern std::atomic<std::uint16_t> CANCEL_KEY;
// Key code of the push-to-talk key, -1 when it has none; its modifier flag
// when it is a modifier key, else 0.
extern std::atomic<std::int64_t> TARGET_KEY;
extern std::atomic<std::uint64_t> TARGET_MODIFIER_MASK;
// The same for a bare toggle key; -1 when there is none.
extern std::atomic<std::int64_t> TOGGLE_KEY;
extern std::atomic<std::uint64_t> TOGGLE_MODIFIER_MASK;
// The key listener has been requested.
extern std::atomic<bool> STARTED;
// Key events are interpreted.
extern std::atomic<bool> ENABLED;
// Hold states of the push-to-talk key and of the bare toggle key.
extern std::atomic<bool> HELD;
extern std::atomic<bool> HOLD_CANCELLED;
extern std::atomic<bool> TOGGLE_HELD;
extern std::atomic<bool> TOGGLE_ARMED;

// The text trimmed of white space if that is not empty and holds no "+",
// else the default push-to-talk key.
std::string normalize_key_id(std::string_view text);
// One of the ten lone modifier identifiers (case-sensitive, trimmed).
bool is_bare_modifier_key(std::string_view text);

// Starts the worker thread and its channel, once per process.
void ensure_worker(host::App& app);
// Sends a command to the worker when it runs; never waits.
void send(PttCmd cmd);

// Sets the push-to-talk key and, when trusted for Accessibility, starts the
// worker and the key listener. Safe to apply again with the same key.
Status apply_with_permission_mode(host::App& app, bool force_enable, const std::string& key_id, bool prompt);
// Sets or clears the bare toggle key (a text without "+").
void set_toggle_key_with_permission_mode(host::App& app, const std::optional<std::string>& toggle,
                                         bool prompt);

// Tests only: retires the worker and its channel and returns every static
// of this module (and of its mac part) to its initial value.
void reset_for_tests();

namespace mac {

// Installs the screen-lock observers and the key monitors, once.
void ensure_listener(host::App& app);
// Main thread: the key monitors. Succeeds at once when already installed.
Status install_nsevent_monitors(host::App& app);
// The key state machine: updates the hold states and gives the command the
// event calls for, if any.
std::optional<PttCmd> key_event_command(const platform::KeyEvent& event);
// What both monitors call for each event.
void handle_nsevent(const platform::KeyEvent& event);
// Screen lock and display sleep.
void on_session_interrupted();
void open_accessibility_privacy_settings_debounced(host::App& app);

void reset_for_tests();

}  // namespace mac

}  // namespace quorvel::ptt
