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

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
};

}  // namespace quorvel::platform
