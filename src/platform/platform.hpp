#pragma once

// Desktop services outside the web-view host: the ones the original macOS
// build took from AppKit, Accessibility, AVFoundation and distributed
// notifications. The Linux adapter maps each to its nearest X11/desktop
// counterpart, or to "granted"/no-op where Linux has no such gate; the core
// keeps every code path that depends on them, and the fake drives them.
//
// Key codes and modifier flags are the macOS virtual key codes and NSEvent
// flags throughout the core, so adapters translate at their edge.

#include "support/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::platform {

enum class KeyEventKind { KeyDown, KeyUp, FlagsChanged };

struct KeyEvent {
  KeyEventKind kind = KeyEventKind::KeyDown;
  std::uint16_t keycode = 0;         // macOS virtual key code
  std::uint64_t modifier_flags = 0;  // NSEvent modifier flags
  bool is_repeat = false;
};

// Keeps an observer or monitor installed while it lives.
class Subscription {
 public:
  virtual ~Subscription() = default;
};
using SubscriptionPtr = std::unique_ptr<Subscription>;

enum class MicAuthorization { NotDetermined, Restricted, Denied, Authorized };

// Settings of a floating, non-activating window (capsule, toast, preview).
struct FloatingWindowSettings {
  bool opaque = false;
  bool clear_background = true;
  int level = 25;  // above normal windows
  bool join_all_spaces = true;
  bool full_screen_auxiliary = true;
  bool stationary = true;
  bool ignores_cycle = true;
  bool hides_on_deactivate = false;
  double alpha = 1.0;
  bool order_front_regardless = true;

  // --- dictation: capsule presentation
  // Moves with the workspace instead of being managed as its own window.
  bool transient = false;
};

// --- transcript: focus, accessibility, keystrokes and clipboard

// The application that owns the active window.
struct FrontmostApplication {
  std::string token;     // application identity (bundle identifier; WM_CLASS on X11)
  std::int64_t pid = 0;  // 0 when unknown
};

// What the focused accessibility element offers. Roles are the macOS
// accessibility role names ("AXTextField"); adapters map their own roles.
struct FocusProbe {
  std::string role;
  bool text_interface = false;
  bool value_settable = false;
  bool selected_text_settable = false;
};

// Synthetic key events, macOS virtual key codes. Dropping the injector
// releases every key it still holds down. [main thread]
class KeyInjector {
 public:
  virtual ~KeyInjector() = default;
  virtual Status key_down(std::uint16_t keycode) = 0;
  virtual Status key_up(std::uint16_t keycode) = 0;
};

// One format of the clipboard's contents.
struct ClipboardItem {
  std::string format;  // MIME type or the system's format name
  std::string data;    // raw bytes
  bool operator==(const ClipboardItem&) const = default;
};
using ClipboardContents = std::vector<ClipboardItem>;

// --- transcript: terminals, PRIMARY and read-tracked selections

// The two selections of an X11-style desktop: the clipboard, and the text
// the user last selected (PRIMARY), which some terminals paste.
enum class Selection { Clipboard, Primary };

// How the application of the active window takes the copy and paste
// keystrokes (Command+C and Command+V in the core's terms).
struct KeystrokeTraits {
  // A terminal: its Control+C interrupts the running job, so the copy
  // keystroke is only sent where `copy_chord` says it copies.
  bool terminal = false;
  // Its paste keystroke inserts PRIMARY rather than the clipboard.
  bool pastes_primary = false;
  // Its copy keystroke copies (a terminal's Control+Shift+C).
  bool copy_chord = true;
  // Its paste keystroke pastes at all: in a vim-like editor it starts a
  // block selection or inserts a literal character instead.
  bool paste_chord = true;
};

// What became of the contents this process last put on a selection.
struct SelectionOwnership {
  bool owned = false;        // still ours: nobody has taken the selection since
  std::uint64_t served = 0;  // times another program was handed their data
  // Moves on with every set: what a newer paste put there is not ours to
  // give back for an older one.
  std::uint64_t generation = 0;
};

enum class PasteRoad { Keystroke, InsertText, CopyOnly };

class Platform {
 public:
  virtual ~Platform() = default;

  // Accessibility trust. [any thread]
  virtual bool ax_is_trusted() = 0;
  // Asks the system to show its trust prompt; returns trust afterwards.
  virtual Result<bool> ax_is_trusted_with_prompt() = 0;

  // Global and local key monitors for key down, key up and modifier
  // changes; the handler runs on the main thread. [main thread]
  virtual Result<SubscriptionPtr> add_key_monitor(std::function<void(const KeyEvent&)> handler) = 0;

  // Screen lock, display sleep and display-layout changes; handlers run on
  // the main thread. [main thread]
  virtual Result<SubscriptionPtr> on_screen_locked(std::function<void()> handler) = 0;
  virtual Result<SubscriptionPtr> on_displays_slept(std::function<void()> handler) = 0;
  virtual Result<SubscriptionPtr> on_screen_parameters_changed(std::function<void()> handler) = 0;
  // The machine is about to shut down or the desktop session is ending: the
  // process may be ended at any moment after. [main thread]
  virtual Result<SubscriptionPtr> on_session_ending(std::function<void()> handler) = 0;

  // Floating-window settings for a window by label. [main thread]
  virtual Status configure_floating_window(const std::string& label,
                                           const FloatingWindowSettings& settings) = 0;

  // Brings the application to the front. [main thread]
  virtual void activate_application() = 0;

  // An activity that keeps the process from being throttled while idle
  // (kept while the returned object lives). [any thread]
  virtual Result<SubscriptionPtr> begin_activity(const std::string& reason) = 0;

  // Microphone authorisation. [any thread]
  virtual MicAuthorization mic_authorization() = 0;
  // Asks the user; `done` runs once on any thread with the answer.
  virtual void request_mic_access(std::function<void(bool granted)> done) = 0;

  // Opens a system settings pane by its address. [any thread]
  virtual Status open_settings_pane(const std::string& url) = 0;

  // --- shell: settings-window presentation
  // Brings a window of ours in front of every other application's windows on
  // the workspace the user is on: restores it when minimised, moves it to the
  // current workspace and makes it the key window. An error when the native
  // window cannot be reached; false when the view has no native window yet.
  // Desktops that need nothing beyond the host's show and focus keep the
  // default. [main thread]
  virtual Result<bool> bring_window_forward(const std::string& label) {
    (void)label;
    return true;
  }

  // --- transcript: focus, accessibility, keystrokes and clipboard
  // Focus and accessibility methods run on the calling thread; clipboard
  // methods may be called from any thread (adapters move the work where the
  // desktop needs it) but never from inside a main-thread wait.

  // The application of the active window; none when there is none or it has
  // no identity. [any thread]
  virtual std::optional<FrontmostApplication> frontmost_application() = 0;
  // This process's id. [any thread]
  virtual std::int64_t own_pid() = 0;
  // Readies the accessibility tree of the first running application with
  // this token; false when none runs. [any thread]
  virtual bool prepare_accessibility(const std::string& token) = 0;
  // Asks the first running application with this token (its last known
  // window) to come to the front; false when none runs or the request
  // failed. Adapters that know windows bring back only the window noted
  // for the token (`note_paste_target`). [any thread]
  virtual bool activate_application_by_token(const std::string& token) = 0;
  // The application of the active window, remembered (with the window
  // itself where the desktop has windows) as the place a run started from;
  // nothing is remembered when it is this process. [any thread]
  virtual std::optional<FrontmostApplication> note_paste_target() { return frontmost_application(); }
  // Whether what is in front now is where a paste for this token goes: on
  // desktops with windows, the noted window itself. [any thread]
  virtual bool paste_target_is_frontmost(const std::string& token) {
    auto front = frontmost_application();
    return front && front->token == token;
  }
  // The focused accessibility element; none without one. [any thread]
  virtual std::optional<FocusProbe> focused_element_probe() = 0;
  // The focused element's selected text: empty for an empty selection, none
  // without a readable one. [any thread]
  virtual std::optional<std::string> focused_selected_text() = 0;
  // Replaces the focused element's selection; an error when there is no
  // element or its selection cannot be set. [any thread]
  virtual Status replace_focused_selected_text(const std::string& text) = 0;
  // A fresh key injector. [main thread]
  virtual Result<std::unique_ptr<KeyInjector>> create_key_injector() = 0;
  // The clipboard's plain text; none when it holds no text. An error when
  // the clipboard cannot be reached. [any thread]
  virtual Result<std::optional<std::string>> clipboard_text() = 0;
  // Replaces the clipboard's contents by the text. [any thread]
  virtual Status set_clipboard_text(const std::string& text) = 0;
  // Every format the clipboard offers, with its bytes. [any thread]
  virtual Result<ClipboardContents> clipboard_contents() = 0;
  // Replaces the clipboard's contents by these formats. [any thread]
  virtual Status set_clipboard_contents(const ClipboardContents& contents) = 0;

  // --- transcript: terminals, PRIMARY and read-tracked selections
  // How the active window's application takes keystrokes. [any thread]
  virtual KeystrokeTraits frontmost_keystroke_traits() { return {}; }
  // The PRIMARY selection's text; none when nothing is selected. [any thread]
  virtual Result<std::optional<std::string>> primary_text() { return std::optional<std::string>(); }
  // The formats of PRIMARY worth giving back, and their replacement. [any thread]
  virtual Result<ClipboardContents> primary_contents() { return ClipboardContents{}; }
  virtual Status set_primary_contents(const ClipboardContents& contents) {
    (void)contents;
    return ok();
  }
  // Whether what we last put on the selection is still ours, and how often
  // it was read. [any thread]
  virtual SelectionOwnership selection_ownership(Selection which) {
    (void)which;
    return {};
  }
  // Waits until the selection's ownership differs from `seen` (a read, a
  // newer set, another owner) or `limit` passes; returns it as it is then.
  // Adapters that hear of reads wake at once; this one looks every 10 ms.
  // [any thread, never the main thread]
  virtual SelectionOwnership wait_selection_change(Selection which, const SelectionOwnership& seen,
                                                   std::chrono::milliseconds limit);
  // Whether PRIMARY is held by the application of the active window (its
  // window, its X client or its process), so that it is that window's own
  // selection and not one made elsewhere. False when that cannot be told.
  // [any thread]
  virtual bool primary_belongs_to_frontmost() { return false; }

  // --- transcript: roads into windows that take no synthetic keystroke
  // How a paste reaches the window a run for this token goes to now: the
  // paste keystroke (the window then reads the clipboard), the text put in
  // at the caret of its focused field, or nothing that would land (the text
  // is only left on the clipboard). [any thread]
  virtual PasteRoad paste_road(const std::string& token) {
    (void)token;
    return PasteRoad::Keystroke;
  }
  // Readies the keystroke road for the next keystroke into the window in
  // front; `asking` runs just before the desktop may ask the user for it
  // (a dialog). An error when it was refused, the dialog was closed or no
  // answer came in time. [any thread but the main thread]
  virtual Status prepare_keystroke(const std::function<void()>& asking) {
    (void)asking;
    return ok();
  }
  // The paste keystroke went in and the window never read the text: a
  // keyboard that may have stopped reaching any window is readied anew at
  // the next prepare_keystroke. [any thread but the main thread]
  virtual void keystroke_went_unread() {}
  // Puts the text in at the caret of the focused field, without keystrokes
  // or the clipboard. [any thread]
  virtual Status insert_focused_text(const std::string& text) {
    (void)text;
    return fail("this desktop cannot insert text into the focused field");
  }
};

inline bool operator==(const SelectionOwnership& a, const SelectionOwnership& b) {
  return a.owned == b.owned && a.served == b.served && a.generation == b.generation;
}

inline SelectionOwnership Platform::wait_selection_change(Selection which, const SelectionOwnership& seen,
                                                          std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto now = selection_ownership(which);
    if (!(now == seen) || std::chrono::steady_clock::now() >= until) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quorvel::platform
