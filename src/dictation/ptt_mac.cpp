// The key monitors, the screen-lock observers and the Accessibility pane:
// the part of push-to-talk that talks to the desktop.

#include "dictation/keycode_map.hpp"
#include "dictation/overlay.hpp"
#include "dictation/ptt.hpp"
#include "support/log.hpp"

#include <chrono>
#include <memory>
#include <mutex>

namespace quorvel::ptt::mac {
namespace {

using platform::KeyEventKind;

// The installed monitors (and the session observers), kept for the life of
// the process: monitors are never removed.
struct MonitorState {
  platform::SubscriptionPtr key_monitor;
};
std::mutex MONITORS_MUTEX;
std::unique_ptr<MonitorState> MONITORS;

struct SessionObservers {
  platform::SubscriptionPtr screen_locked;
  platform::SubscriptionPtr displays_slept;
};
std::mutex OBSERVERS_MUTEX;
std::unique_ptr<SessionObservers> OBSERVERS;

constexpr std::string_view ACCESSIBILITY_PANE =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Accessibility";
constexpr std::string_view ACCESSIBILITY_PANE_LEGACY =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

std::mutex PANE_MUTEX;
std::optional<std::chrono::steady_clock::time_point> LAST_PANE_OPEN;

void install_session_observers(host::App& app) {
  std::lock_guard lock(OBSERVERS_MUTEX);
  // A retry after a failed monitor install comes through here again; keeping the first set avoids
  // a second subscription to the same events.
  if (OBSERVERS) return;
  auto observers = std::make_unique<SessionObservers>();
  // The two subscriptions are independent: one that fails leaves its pointer null and the other is
  // still tried.
  if (auto sub = app.platform().on_screen_locked(on_session_interrupted))
    observers->screen_locked = std::move(*sub);
  if (auto sub = app.platform().on_displays_slept(on_session_interrupted))
    observers->displays_slept = std::move(*sub);
  OBSERVERS = std::move(observers);
}

bool open_pane(host::App& app, std::string_view address) {
  auto opened = app.platform().open_settings_pane(std::string(address));
  if (opened) {
    log::out("[zenuk] opened Accessibility settings via {}", address);
    return true;
  }
  log::err("[zenuk] failed to open Accessibility settings ({}): {}", address, opened.error());
  return false;
}

}  // namespace

void ensure_listener(host::App& app) {
  // The exchange lets one caller through when several race. It happens before posting, so calls
  // made while the task is pending return too.
  if (STARTED.exchange(true)) return;
  auto posted = app.run_on_main_thread([&app] {
    install_session_observers(app);
    auto installed = install_nsevent_monitors(app);
    if (installed) {
      log::out("[zenuk] Push to Talk key monitor installed");
      return;
    }
    log::err("[zenuk] Push to Talk listener failed to start: {}", installed.error());
    open_accessibility_privacy_settings_debounced(app);
    // The next key set-up tries again.
    STARTED = false;
  });
  if (!posted) {
    log::err("[zenuk] failed to dispatch PTT monitor install: {}", posted.error());
    // The task was not accepted, so the claim on STARTED is given back here instead of inside it.
    STARTED = false;
  }
}

Status install_nsevent_monitors(host::App& app) {
  std::lock_guard lock(MONITORS_MUTEX);
  if (MONITORS) return ok();
  // One monitor of the port sees keys typed into other applications and
  // into our own windows alike; our windows still receive every key.
  auto monitor =
      app.platform().add_key_monitor([](const platform::KeyEvent& event) { handle_nsevent(event); });
  // MONITORS stays null on failure, which lets a later call try again.
  if (!monitor) return fail(monitor.error());
  MONITORS = std::make_unique<MonitorState>(MonitorState{std::move(*monitor)});
  return ok();
}

// The order of the checks decides who gets a key: cancel, then toggle, then push-to-talk. Each
// branch returns, so a code set for both toggle and push-to-talk acts only as the toggle.
std::optional<PttCmd> key_event_command(const platform::KeyEvent& event) {
  if (!ENABLED) {
    HELD = false;
    HOLD_CANCELLED = false;
    TOGGLE_HELD = false;
    TOGGLE_ARMED = false;
    return std::nullopt;
  }
  const auto kind = event.kind;
  const std::int64_t code = event.keycode;
  const std::uint64_t flags = event.modifier_flags;

  const std::int64_t toggle_key = TOGGLE_KEY;
  const std::uint64_t toggle_mask = TOGGLE_MODIFIER_MASK;
  // The toggle's own bit is taken out so that it does not count as company. With both bits in
  // OTHER_MODIFIERS_MASK, a toggle mask of 0x100 and flags of 0x300 leave 0x200.
  const std::uint64_t others_held = flags & keycode_map::OTHER_MODIFIERS_MASK & ~toggle_mask;

  // A lone modifier toggle only fires when nothing else joined it while it
  // was down; a key up of another key does not count.
  if (toggle_key >= 0 && toggle_mask != 0 && TOGGLE_HELD) {
    bool other_key =
        code != toggle_key && (kind == KeyEventKind::KeyDown || kind == KeyEventKind::FlagsChanged);
    // This runs before the cancel key returns below, so pressing that key during a modifier toggle
    // disarms it as well.
    if (others_held != 0 || other_key) TOGGLE_ARMED = false;
  }

  if (code == CANCEL_KEY.load()) {
    if (kind == KeyEventKind::KeyDown && HELD) {
      // HELD stays true, so auto-repeat of the held key starts no new recording. Key down gives
      // Pressed, the cancel key gives Cancel, and the key up then uses up HOLD_CANCELLED and gives
      // nothing.
      HOLD_CANCELLED = true;
      return PttCmd::Cancel;
    }
    return std::nullopt;
  }

  if (toggle_key >= 0 && code == toggle_key) {
    if (toggle_mask == 0) {
      if (kind == KeyEventKind::KeyDown) {
        if (!TOGGLE_HELD.exchange(true)) return PttCmd::Toggle;  // auto-repeat sends nothing
      } else if (kind == KeyEventKind::KeyUp) {
        TOGGLE_HELD = false;
      }
      return std::nullopt;
    }
    if (kind != KeyEventKind::FlagsChanged) return std::nullopt;
    // A modifier reports both press and release as FlagsChanged, so its bit in the flags tells
    // them apart. It is armed at press only if no other modifier is already down.
    if ((flags & toggle_mask) != 0) {
      if (!TOGGLE_HELD.exchange(true)) TOGGLE_ARMED = others_held == 0;
      return std::nullopt;
    }
    TOGGLE_HELD = false;
    // Fires on release, since only then is it known that no other key joined.
    if (TOGGLE_ARMED.exchange(false)) return PttCmd::Toggle;
    return std::nullopt;
  }

  const std::int64_t target = TARGET_KEY;
  if (target >= 0 && code == target) {
    const std::uint64_t mask = TARGET_MODIFIER_MASK;
    // Stays empty for events that are neither a press nor a release of this key, such as a KeyDown
    // when the key is a modifier.
    std::optional<bool> down;
    if (mask == 0) {
      if (kind == KeyEventKind::KeyDown) down = true;
      if (kind == KeyEventKind::KeyUp) down = false;
    } else if (kind == KeyEventKind::FlagsChanged) {
      down = (flags & mask) != 0;
    }
    if (!down) return std::nullopt;
    if (*down) {
      // Auto-repeat finds HELD already true, so one hold gives one Pressed.
      if (HELD.exchange(true)) return std::nullopt;
      HOLD_CANCELLED = false;
      return PttCmd::Pressed;
    }
    // A key up whose hold was already dropped, for instance by a screen lock, gives nothing.
    if (!HELD.exchange(false)) return std::nullopt;
    if (HOLD_CANCELLED.exchange(false)) return std::nullopt;
    return PttCmd::Released;
  }
  return std::nullopt;
}

void handle_nsevent(const platform::KeyEvent& event) {
  if (auto cmd = key_event_command(event)) send(*cmd);
}

void on_session_interrupted() {
  // The key up may not reach us once the screen is locked, so the hold ends here and the next key
  // down starts afresh. Cancel is sent even when HELD was false, because a recording started by
  // the toggle has no hold.
  HELD = false;
  TOGGLE_HELD = false;
  TOGGLE_ARMED = false;
  HOLD_CANCELLED = true;
  send(PttCmd::Cancel);
  log::out("[zenuk] session interrupted (screen lock/sleep) — discarded active recording");
}

void open_accessibility_privacy_settings_debounced(host::App& app) {
  {
    std::lock_guard lock(PANE_MUTEX);
    auto now = std::chrono::steady_clock::now();
    if (LAST_PANE_OPEN && now - *LAST_PANE_OPEN < overlay::timings().accessibility_pane_debounce) return;
    // Stored before the pane is opened, so a failed attempt also counts towards the debounce, and
    // the lock is free during the platform call.
    LAST_PANE_OPEN = now;
  }
  if (open_pane(app, ACCESSIBILITY_PANE)) return;
  (void)open_pane(app, ACCESSIBILITY_PANE_LEGACY);
}

void reset_for_tests() {
  // The subscriptions may belong to a host that is gone: let them go
  // without touching it.
  {
    std::lock_guard lock(MONITORS_MUTEX);
    // release gives up the pointer without destroying the subscription, which resetting MONITORS
    // alone would do.
    if (MONITORS) (void)MONITORS->key_monitor.release();
    MONITORS.reset();
  }
  {
    std::lock_guard lock(OBSERVERS_MUTEX);
    if (OBSERVERS) {
      (void)OBSERVERS->screen_locked.release();
      (void)OBSERVERS->displays_slept.release();
    }
    OBSERVERS.reset();
  }
  std::lock_guard lock(PANE_MUTEX);
  LAST_PANE_OPEN.reset();
}

}  // namespace quorvel::ptt::mac
