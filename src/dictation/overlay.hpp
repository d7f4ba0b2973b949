#pragma once

// Dictation control: the life of one recording (begin, stop with its gates,
// cancel, toggle, push-to-talk, time limit), the global shortcuts, and the
// capsule and toast windows with their placement on screen.

#include "audio/audio.hpp"
#include "data/config.hpp"
#include "host/host.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The current (or last) recording. A recording is in progress while any of
// the three flags is set.
struct RecordingState {
  mutable std::mutex mutex;
  std::string request_id;
  bool recording = false;
  bool starting = false;
  bool stopping = false;
  // The session of the newest begin: only its begin thread may clear the
  // flags, the tray item and the capsule when it gives up.
  std::uint64_t begun_session = 0;

  RecordingState() = default;
  RecordingState(RecordingState&& other) noexcept
      : request_id(std::move(other.request_id)),
        recording(other.recording),
        starting(other.starting),
        stopping(other.stopping),
        begun_session(other.begun_session) {}
};

// The running capture of the current recording, if any.
struct CaptureSlot {
  std::mutex mutex;
  std::optional<CaptureHandle> capture;

  CaptureSlot() = default;
  CaptureSlot(CaptureSlot&&) noexcept {}
};

// The capsule window's size in logical pixels.
struct OverlayLogicalSize {
  mutable std::mutex mutex;
  double width = 60;
  double height = 16;

  OverlayLogicalSize() = default;
  OverlayLogicalSize(OverlayLogicalSize&& other) noexcept : width(other.width), height(other.height) {}
};

// Shortcut texts registered with the host's global-shortcut service.
struct RegisteredHotkey {
  std::mutex mutex;
  std::optional<std::string> shortcut;

  RegisteredHotkey() = default;
  RegisteredHotkey(RegisteredHotkey&& other) noexcept : shortcut(std::move(other.shortcut)) {}
};

struct RegisteredPolishHotkey {
  std::mutex mutex;
  std::optional<std::string> shortcut;

  RegisteredPolishHotkey() = default;
  RegisteredPolishHotkey(RegisteredPolishHotkey&& other) noexcept : shortcut(std::move(other.shortcut)) {}
};

// The cancel shortcuts of the running recording; empty otherwise.
struct RegisteredCancelHotkey {
  std::mutex mutex;
  std::vector<std::string> accelerators;

  RegisteredCancelHotkey() = default;
  RegisteredCancelHotkey(RegisteredCancelHotkey&& other) noexcept
      : accelerators(std::move(other.accelerators)) {}
};

// The monitor the capsule was last presented on.
struct IndicatorAnchor {
  double scale_factor = 1.0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The monitor's work area, where the windows are placed; the rectangle
  // above only names the monitor. None: the whole monitor.
  std::optional<host::PhysicalRect> area;
  bool operator==(const IndicatorAnchor&) const = default;
};

struct StoredIndicatorAnchor {
  std::mutex mutex;
  std::optional<IndicatorAnchor> anchor;

  StoredIndicatorAnchor() = default;
  StoredIndicatorAnchor(StoredIndicatorAnchor&& other) noexcept : anchor(other.anchor) {}
};

namespace overlay {

// --- Timings ----------------------------------------------------------------
// Every delay and limit of dictation control. The defaults are the product's;
// tests shrink them.
struct Timings {
  // Recording time limit: warnings at 540 and 570, stop at 590 of these.
  std::chrono::milliseconds limit_second{1000};
  std::chrono::milliseconds limit_tick{250};
  // Where the time limit reads the time; tests move it by hand.
  std::function<std::chrono::steady_clock::time_point()> limit_clock = std::chrono::steady_clock::now;
  // How long stop and cancel wait for the begin thread to store the capture.
  std::chrono::milliseconds capture_wait{1500};
  std::chrono::milliseconds capture_poll{20};
  // How long the begin thread waits for the recording capsule.
  std::chrono::milliseconds show_capsule_limit{3000};
  // Re-presentations of the recording capsule and of the idle capsule.
  std::array<std::chrono::milliseconds, 3> recording_represent{
      std::chrono::milliseconds(30), std::chrono::milliseconds(120), std::chrono::milliseconds(280)};
  std::array<std::chrono::milliseconds, 3> idle_retries{
      std::chrono::milliseconds(40), std::chrono::milliseconds(140), std::chrono::milliseconds(320)};
  std::chrono::milliseconds prime_delay{400};
  // The capsule's phase again, this often and at most this many times, to
  // a page that does not listen yet.
  std::chrono::milliseconds phase_resend{100};
  int phase_resend_attempts{300};
  // "toast:show" after the window shows: first time, and when it existed.
  std::chrono::milliseconds toast_emit_after_create{150};
  std::chrono::milliseconds toast_emit_existing{30};
  // How long a toast waits for its page before the log says it waits.
  std::chrono::milliseconds toast_report_notice{10000};
  std::chrono::milliseconds shortcut_defer{20};
  std::chrono::milliseconds display_tick{250};
  std::chrono::milliseconds accessibility_pane_debounce{3000};
};

Timings timings();
void set_timings(const Timings& timings);

// --- Recording state machine ------------------------------------------------

// Every recording start, stop and cancel moves it.
extern std::atomic<std::uint64_t> RECORDING_SESSION;

inline constexpr std::uint64_t LIMIT_FIRST_WARNING_S = 540;
inline constexpr std::uint64_t LIMIT_SECOND_WARNING_S = 570;
inline constexpr std::uint64_t LIMIT_STOP_S = 590;
inline constexpr std::uint64_t LIMIT_TOAST_MS = 7000;

// Dictation control set-up: state objects, capsule and toast windows, the
// display watcher, microphone warm-up, shortcuts and push-to-talk.
void init(host::App& app, const ZenukConfig& config);

// Starts a recording when none runs, stops the running one otherwise.
void toggle_recording(host::App& app);
void ptt_pressed(host::App& app);
void ptt_released(host::App& app);
// Discards the recording in progress: no toast, no history entry.
void cancel_recording(host::App& app);
// Callers set the recording flag first.
void begin_recording(host::App& app);
// Stops the recording and decides whether its audio goes on.
void stop_recording(host::App& app);
void abort_begin_recording(host::App& app);
// True while recording, starting or stopping.
bool is_recording(host::App& app);
std::optional<CaptureHandle> take_capture(host::App& app);
void spawn_recording_limit_watchdog(host::App& app, std::uint64_t session);
// The tray's recording item follows the recording; the start-up connects it.
void connect_recording_indicator(std::function<void(host::App&, bool)> set_active);

// --- Global shortcuts -------------------------------------------------------

inline constexpr std::string_view INVALID_HOTKEY =
    "Enter a valid hotkey, e.g. Cmd/Ctrl+Shift+Space or Shift+z.";
inline constexpr std::string_view TOGGLE_EQUALS_PTT =
    "Toggle recording key must be different from the Push to Talk key.";
inline constexpr std::string_view POLISH_EQUALS_TOGGLE =
    "Polish selected text must be different from Toggle recording.";
inline constexpr std::string_view HOTKEY_IN_USE =
    "Hotkey already in use by another app. Choose a different one in Settings.";
// The keyboard as it is now has no key for the shortcut (a layout without it).
inline constexpr std::string_view HOTKEY_KEY_MISSING =
    "The key of this hotkey is not on the current keyboard layout. Choose a different one in Settings.";

inline constexpr std::string_view DEFAULT_TOGGLE_HOTKEY = "CmdOrCtrl+Shift+Space";
inline constexpr std::string_view DEFAULT_POLISH_HOTKEY = "CmdOrCtrl+Shift+E";

// What a shortcut the desktop binds asks for, on a desktop that keeps global
// shortcuts to itself: a command it runs (a second launch) or its shortcut
// portal. The same effect as the shortcuts and the push-to-talk key:
// toggle, cancel and polish act on the press, push-to-talk records from its
// press to its release. [any thread]
enum class DesktopAction { Toggle, PushToTalk, Cancel, Polish };
void desktop_action(host::App& app, DesktopAction action, host::ShortcutState state);

// How the shortcuts reach other applications' windows: on a desktop that
// keeps global shortcuts to itself, through its shortcut portal when that
// binds them, else only through commands bound in its keyboard settings.
struct DesktopShortcutsState {
  std::mutex mutex;
  bool desktop_owns = false;
  // Unset until the portal has answered.
  std::optional<bool> portal_bound;

  DesktopShortcutsState() = default;
  DesktopShortcutsState(DesktopShortcutsState&& other) noexcept
      : desktop_owns(other.desktop_owns), portal_bound(other.portal_bound) {}
};
inline constexpr std::string_view PORTAL_FALLBACK_NOTICE =
    "This desktop's shortcut portal did not bind the shortcuts. Bind the commands below in your desktop's "
    "keyboard settings.";
// Start-up: on such a desktop, asks its portal for the shortcuts of `config`.
void bind_desktop_shortcuts(host::App& app, const ZenukConfig& config);
// "CmdOrCtrl+Shift+Space" as the portal's triggers are written
// ("CTRL+SHIFT+space"); empty for a text it cannot carry over.
std::string portal_trigger(std::string_view shortcut);

// A shortcut as the service accepted it: its normalised text.
using Shortcut = std::string;

std::string normalize_hotkey_string(std::string_view text);
// The shortcut, or the user-facing error text. The grammar is the host's
// global-shortcut service's.
Result<Shortcut> parse_strict(host::App& app, const std::string& text);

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
// The shortcuts and the cancel key of a configuration as a whole (after a
// user switch or pulled preferences); the error of the three keys, if any.
Status apply_config_shortcuts(host::App& app, const ZenukConfig& config);
Status apply_toggle_binding(host::App& app, const std::string& hotkey, bool prompt);
Status register_polish_with_conflict_handling(host::App& app, const std::string& polish_hotkey);
bool register_toggle_hotkey(host::App& app, const Shortcut& shortcut);
bool register_polish_hotkey(host::App& app, const Shortcut& shortcut);

// The cancel accelerators of a recording for these keys.
std::vector<std::string> cancel_shortcuts_for_keys(const std::string& cancel_accelerator,
                                                   const std::string& push_to_talk_id);

// Runs `op` on the main thread about 20 ms later; returns at once. Operations
// run in the order they were requested.
void defer_shortcut_op(host::App& app, std::function<void(host::App&)> op);
// Main thread: registers the cancel shortcuts, unless the recording of
// `session` is no longer the one running.
void register_cancel_shortcuts(host::App& app, std::uint64_t session);
// Main thread: removes the cancel shortcuts.
void teardown_ui(host::App& app);

// --- Capsule and toast ------------------------------------------------------

enum class CapsulePhase : std::uint8_t { Idle = 0, Recording = 1, Processing = 2 };
std::string_view to_string(CapsulePhase phase);

extern std::atomic<bool> CAPSULE_CONCEALED;
extern std::atomic<std::uint64_t> CAPSULE_LAYOUT_GEN;
extern std::atomic<std::uint64_t> TOAST_GENERATION;

struct PendingToast {
  std::string message;
  std::chrono::steady_clock::time_point posted_at;
  std::uint64_t generation = 0;
  std::uint64_t duration_ms = 0;
};

host::WindowConfig overlay_window_config();
host::WindowConfig toast_window_config();

// Main thread.
Result<std::shared_ptr<host::Window>> get_or_create_overlay_window(host::App& app);
Result<std::shared_ptr<host::Window>> get_or_create_toast_window(host::App& app);

void set_capsule_phase(host::App& app, CapsulePhase phase);

// What the page draws of the floating windows (web/src/styles.css,
// ToastWindow.css, Preview.css), in each window's logical pixels: a window
// is cut to it where the desktop shows no translucency. The capsule's pill
// sits at the bottom centre of its window and is round at both ends; the
// toast and the preview's chips fill their windows, with small corners
// (preview::chip_shape).
inline constexpr double CAPSULE_IDLE_PILL_WIDTH = 40;
inline constexpr double CAPSULE_IDLE_PILL_HEIGHT = 6;
host::WindowShape capsule_pill(CapsulePhase phase);
// Shows the recording capsule and waits for it (begin thread).
Status show_overlay_blocking(host::App& app, std::uint64_t session);
void show_idle_capsule(host::App& app);
void show_processing_capsule(host::App& app);
void conceal_capsule(host::App& app);
void prime_overlay_window(host::App& app);
// Main thread.
Status present_overlay_window(host::App& app, host::Window& window);
void dispatch_overlay_window(host::App& app, std::uint64_t generation);
// Main thread.
void macos_configure_floating_window(host::App& app, host::Window& window, const std::string& label);
std::pair<double, double> overlay_logical_size(host::App& app);
void set_overlay_logical_size(host::App& app);

// Shows a toast for `duration_ms`; never fails towards the caller.
inline constexpr std::uint64_t DEFAULT_TOAST_MS = 3200;
void emit_toast_for(host::App& app, const std::string& message, std::uint64_t duration_ms);
// Takes the toast of `message` away before its time when it is still the
// newest (what it said no longer holds); a newer toast stays.
void withdraw_toast(host::App& app, const std::string& message);
// Main thread: maps the window off screen and hands its page the text with
// the toast's generation; the toast comes on screen when its page reports it
// painted.
void show_toast_window(host::App& app, const std::string& message);
// Main thread: the toast page painted `message` for the toast of `generation`
// (none: the toast it took with toast_take_pending). The newest toast comes
// on screen and its time there starts now; a report of another is dropped.
void toast_painted(host::App& app, const std::string& message,
                   std::optional<std::uint64_t> generation = std::nullopt);
// Main thread: the toast of `generation` comes on screen, once.
void put_toast_on_screen(host::App& app, std::uint64_t generation);
// Whether the toast window waits off screen for its page.
bool toast_staged();
void schedule_toast_hide(host::App& app, std::uint64_t generation, std::uint64_t duration_ms);

// The last toast's text, taken (the toast page asks when it loads).
std::optional<std::string> toast_take_pending(host::App& app);

// The toast window's height in logical pixels: at least its 80, more when
// its text needs it.
double toast_logical_height();
// The height the toast window takes for a page whose text needs
// `content_height` CSS pixels at a viewport `page_width` CSS pixels wide, on
// a work area `area_height` logical pixels tall; none for a report that
// makes no sense.
std::optional<double> fitted_toast_height(double content_height, double page_width, double area_height);
// Main thread: the toast page reports what its text needs; the window takes
// that height, keeping its width and its bottom edge.
Status fit_toast_to_content(host::App& app, double content_height, double page_width);

// --- Anchoring and display layout -------------------------------------------

// Rounds halves away from zero and saturates to 32 bits (NaN gives 0).
std::int32_t nearest(double value);

using DisplayLayoutFingerprint = std::vector<std::array<std::int32_t, 9>>;

extern std::atomic<std::uint64_t> DISPLAY_RELAYOUT_REMAINING;
extern std::atomic<bool> DISPLAYS_DIRTY;

// Main thread.
std::optional<IndicatorAnchor> capture_indicator_anchor_from_cursor(host::App& app);
void store_indicator_anchor(host::App& app, const IndicatorAnchor& anchor);
void clear_indicator_anchor(host::App& app);
void position_window_at_indicator_anchor(host::Window& window, const IndicatorAnchor& anchor, double width,
                                         double height);
bool position_window_at_stored_indicator_anchor(host::App& app, host::Window& window, double width,
                                                double height);
void position_toast_over_cursor_monitor(host::App& app, host::Window& window);
DisplayLayoutFingerprint display_layout_fingerprint(host::App& app);
void start_display_layout_watcher(host::App& app);
void register_display_change_observer(host::App& app);
// Main thread: one check of the watcher.
void check_display_layout(host::App& app, bool notified);

// Tests only: returns the process-wide state of this module to its start
// (timings included) and retires the display watcher of an earlier host.
void reset_for_tests();
// Tests only, main thread: whether the display watcher has taken in the
// current layout and has no passes left to make, so only a new change or
// notification makes it place the windows again.
bool display_watcher_settled_for_tests(host::App& app);

namespace detail {
void reset_anchor_for_tests();
void reset_deferred_for_tests();
void reset_capsule_for_tests();
}  // namespace detail

}  // namespace overlay
}  // namespace quorvel
