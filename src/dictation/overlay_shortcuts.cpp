// Global shortcuts: the toggle and polish shortcuts, the cancel shortcuts of
// a running recording, and the ordered queue of deferred shortcut work.

#include "dictation/keycode_map.hpp"
#include "dictation/overlay.hpp"
#include "dictation/ptt.hpp"
#include "support/log.hpp"
#include "support/threads.hpp"

#include <fmt/format.h>

#include <array>
#include <deque>
#include <thread>

namespace quorvel::overlay {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_single_key(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.find('+') == std::string_view::npos;
}

void show_conflict_toast(host::App& app) {
  emit_toast_for(app, std::string(HOTKEY_IN_USE), DEFAULT_TOAST_MS);
}

// Why a registration the service refused failed, as the user is told it.
std::string_view refusal_text(host::App& app, const Shortcut& shortcut) {
  return app.shortcuts().key_available(shortcut) ? HOTKEY_IN_USE : HOTKEY_KEY_MISSING;
}

// Replaces the shortcut held in `slot` by `shortcut`; the old one stays
// registered whenever the new one cannot be.
template <typename Slot>
Status bind_combination(host::App& app, Slot* slot, const Shortcut& shortcut,
                        bool (*register_one)(host::App&, const Shortcut&),
                        std::string_view unregister_failure) {
  std::optional<std::string> previous;
  if (slot) {
    std::lock_guard lock(slot->mutex);
    previous = slot->shortcut;
  }
  if (previous && *previous == shortcut) return ok();
  auto& service = app.shortcuts();
  if (previous) {
    if (auto removed = service.unregister(*previous); !removed)
      log::err("{}{}", unregister_failure, removed.error());
  }
  if (service.is_registered(shortcut)) {
    if (previous) (void)register_one(app, *previous);
    show_conflict_toast(app);
    return fail(std::string(HOTKEY_IN_USE));
  }
  if (register_one(app, shortcut)) return ok();
  if (previous) (void)register_one(app, *previous);
  return fail(std::string(refusal_text(app, shortcut)));
}

template <typename Slot>
bool register_with_handler(host::App& app, const Shortcut& shortcut, ptt::PttCmd cmd, std::string_view what) {
  const std::string& canonical = shortcut;
  // The handler only sends; the worker has to be there to receive.
  ptt::ensure_worker(app);
  auto registered =
      app.shortcuts().register_shortcut(shortcut, [cmd](const std::string&, host::ShortcutState s) {
        if (s == host::ShortcutState::Pressed) ptt::send(cmd);
      });
  if (!registered) {
    auto why = refusal_text(app, shortcut);
    log::err("[zenuk] {} ({})", why, registered.error());
    emit_toast_for(app, std::string(why), DEFAULT_TOAST_MS);
    return false;
  }
  log::out("[zenuk] registered global hotkey \"{}\" ({})", canonical, what);
  if (auto slot = app.state<Slot>()) {
    std::lock_guard lock(slot->mutex);
    slot->shortcut = shortcut;
  }
  return true;
}

// Deferred shortcut work, in the order it was asked for. Each request starts
// a thread that sleeps and then posts the oldest waiting operation, so the
// main thread runs them in request order even when the sleeping threads wake
// out of order: a removal is never overtaken by an earlier registration.
struct DeferredOp {
  host::App* app;
  std::function<void(host::App&)> op;
};
std::mutex DEFERRED_MUTEX;
std::deque<DeferredOp> DEFERRED;

void post_oldest_deferred() {
  // Held while posting, which never waits, so posts leave in queue order.
  std::lock_guard lock(DEFERRED_MUTEX);
  if (DEFERRED.empty()) return;
  DeferredOp item = std::move(DEFERRED.front());
  DEFERRED.pop_front();
  host::App* app = item.app;
  auto posted = app->run_on_main_thread([app, op = std::move(item.op)] { op(*app); });
  if (!posted) log::err("[zenuk] defer_shortcut_op: failed to dispatch to main thread: {}", posted.error());
}

void cancel_handler(host::App& app, host::ShortcutState state) {
  if (state != host::ShortcutState::Pressed) return;
  // The release of a push-to-talk hold must not stop what was cancelled.
  ptt::HOLD_CANCELLED = true;
  cancel_recording(app);
}

}  // namespace

void desktop_action(host::App& app, DesktopAction action, host::ShortcutState state) {
  const bool pressed = state == host::ShortcutState::Pressed;
  ptt::ensure_worker(app);
  switch (action) {
    case DesktopAction::Toggle:
      if (pressed) ptt::send(ptt::PttCmd::Toggle);
      return;
    case DesktopAction::Polish:
      if (pressed) ptt::send(ptt::PttCmd::Polish);
      return;
    case DesktopAction::Cancel:
      // The cancel shortcut exists only while a recording runs.
      if (!pressed || !is_recording(app)) return;
      (void)app.run_on_main_thread([&app] {
        cancel_handler(app, host::ShortcutState::Pressed);
        log::out("[quorvel] recording cancelled by a shortcut of the desktop");
      });
      return;
    case DesktopAction::PushToTalk:
      // The hold state the key monitor keeps: a release after a cancel
      // stops nothing, and a release without a press is not one.
      if (pressed) {
        ptt::HELD = true;
        ptt::HOLD_CANCELLED = false;
        ptt::send(ptt::PttCmd::Pressed);
        return;
      }
      if (!ptt::HELD.exchange(false)) return;
      if (ptt::HOLD_CANCELLED.exchange(false)) return;
      ptt::send(ptt::PttCmd::Released);
      return;
  }
}

std::string portal_trigger(std::string_view shortcut) {
  std::string out;
  std::string_view rest = keycode_map::trim_white_space(shortcut);
  for (;;) {
    auto plus = rest.find('+');
    auto piece = keycode_map::trim_white_space(rest.substr(0, plus));
    bool last = plus == std::string_view::npos;
    std::string name;
    if (!last) {
      if (ascii_iequals(piece, "CmdOrCtrl") || ascii_iequals(piece, "Ctrl") ||
          ascii_iequals(piece, "Control") || ascii_iequals(piece, "CommandOrControl"))
        name = "CTRL";
      else if (ascii_iequals(piece, "Shift"))
        name = "SHIFT";
      else if (ascii_iequals(piece, "Alt") || ascii_iequals(piece, "Option") || ascii_iequals(piece, "Opt"))
        name = "ALT";
      else if (ascii_iequals(piece, "Super") || ascii_iequals(piece, "Cmd") || ascii_iequals(piece, "Meta") ||
               ascii_iequals(piece, "Command"))
        name = "LOGO";
      else
        return {};
    } else if (piece.size() == 1) {
      char c = piece[0];
      name = std::string(1, c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (ascii_iequals(piece, "Space")) {
      name = "space";
    } else if (ascii_iequals(piece, "Escape") || ascii_iequals(piece, "Esc")) {
      name = "Escape";
    } else if (piece.size() >= 2 && (piece[0] == 'F' || piece[0] == 'f') &&
               piece.find_first_not_of("0123456789", 1) == std::string_view::npos) {
      name = "F" + std::string(piece.substr(1));
    } else {
      return {};
    }
    if (!out.empty()) out += '+';
    out += name;
    if (last) return out;
    rest.remove_prefix(plus + 1);
  }
}

void bind_desktop_shortcuts(host::App& app, const ZenukConfig& config) {
  app.manage(DesktopShortcutsState{});
  auto state = app.state<DesktopShortcutsState>();
  auto& service = app.shortcuts();
  if (!service.desktop_owns_shortcuts()) return;
  if (state) {
    std::lock_guard lock(state->mutex);
    state->desktop_owns = true;
  }
  // The cancel key is a single key (Escape by default). A desktop that bound it globally would take it from
  // every application all the time, while it means something only during a recording; so the portal is
  // offered the action without a key, and the user may give it one (a combination) in the desktop's settings.
  std::vector<host::DesktopShortcut> shortcuts{
      {"toggle-recording", "Start and stop a recording", portal_trigger(config.hotkey)},
      {"push-to-talk", "Record while held", ""},
      {"cancel-recording", "Discard the recording in progress", ""},
      {"polish-selection", "Polish the selected text", portal_trigger(config.polish_hotkey)},
  };
  service.bind_desktop_shortcuts(
      std::move(shortcuts),
      [&app](const std::string& id, host::ShortcutState pressed) {
        static constexpr std::array<std::pair<std::string_view, DesktopAction>, 4> ACTIONS{{
            {"toggle-recording", DesktopAction::Toggle},
            {"push-to-talk", DesktopAction::PushToTalk},
            {"cancel-recording", DesktopAction::Cancel},
            {"polish-selection", DesktopAction::Polish},
        }};
        for (const auto& [name, action] : ACTIONS)
          if (name == id) desktop_action(app, action, pressed);
      },
      [&app](Status bound) {
        if (auto slot = app.state<DesktopShortcutsState>()) {
          std::lock_guard lock(slot->mutex);
          slot->portal_bound = bound.has_value();
        }
        if (bound) {
          log::out("[quorvel] global shortcuts bound through the desktop's shortcut portal");
          return;
        }
        log::out(
            "[quorvel] the desktop's shortcut portal is of no use here ({}); the shortcuts reach other "
            "windows only through commands bound in the desktop's keyboard settings",
            bound.error());
      });
}

Status apply_config_shortcuts(host::App& app, const ZenukConfig& config) {
  auto applied = apply_hotkey_config(app, config.recording_mode, config.hotkey, config.push_to_talk_hotkey,
                                     config.polish_hotkey);
  // A cancel key without a key code falls back to Escape.
  std::string cancel = config::normalize_cancel_hotkey(config.cancel_hotkey);
  ptt::CANCEL_KEY.store(keycode_map::macos_keycode(cancel).value_or(keycode_map::ESCAPE_KEYCODE));
  if (!applied) return fail(applied.error());
  return ok();
}

std::string normalize_hotkey_string(std::string_view text) {
  auto whole = keycode_map::trim_white_space(text);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto plus = whole.find('+', start);
    auto piece = keycode_map::trim_white_space(
        whole.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (ascii_iequals(piece, "opt") || ascii_iequals(piece, "option"))
      out += "Alt";
    else
      out += piece;
    if (plus == std::string_view::npos) break;
    out += '+';
    start = plus + 1;
  }
  return out;
}

Result<Shortcut> parse_strict(host::App& app, const std::string& text) {
  auto normalized = normalize_hotkey_string(text);
  if (auto parsed = app.shortcuts().parse(normalized); !parsed) {
    log::err("[zenuk] invalid hotkey \"{}\": {}", text, parsed.error());
    return fail(std::string(INVALID_HOTKEY));
  }
  return normalized;
}

Result<AppliedHotkeys> apply_hotkey_config(host::App& app, const std::string&, const std::string& hotkey,
                                           const std::string& push_to_talk_hotkey,
                                           const std::string& polish_hotkey) {
  AppliedHotkeys applied;
  auto toggle_trimmed = keycode_map::trim_white_space(hotkey);
  if (is_single_key(toggle_trimmed)) {
    applied.hotkey = std::string(toggle_trimmed);
  } else {
    auto parsed = parse_strict(app, hotkey);
    if (!parsed) return fail(parsed.error());
    applied.hotkey = *parsed;
  }
  applied.push_to_talk_hotkey = ptt::normalize_key_id(push_to_talk_hotkey);
  auto polish = parse_strict(app, polish_hotkey);
  if (!polish) return fail(polish.error());
  applied.polish_hotkey = *polish;

  if (applied.hotkey == applied.push_to_talk_hotkey) return fail(std::string(TOGGLE_EQUALS_PTT));
  if (ascii_iequals(applied.polish_hotkey, applied.hotkey)) return fail(std::string(POLISH_EQUALS_TOGGLE));

  if (auto bound = apply_toggle_binding(app, applied.hotkey, true); !bound) return fail(bound.error());
  if (auto bound = register_polish_with_conflict_handling(app, applied.polish_hotkey); !bound)
    return fail(bound.error());
  (void)ptt::apply_with_permission_mode(app, true, applied.push_to_talk_hotkey, true);
  return applied;
}

Status apply_toggle_binding(host::App& app, const std::string& hotkey, bool prompt) {
  auto trimmed = keycode_map::trim_white_space(hotkey);
  if (is_single_key(trimmed)) {
    std::optional<std::string> previous;
    if (auto slot = app.state<RegisteredHotkey>()) {
      std::lock_guard lock(slot->mutex);
      previous = std::move(slot->shortcut);
      slot->shortcut.reset();
    }
    if (previous) {
      if (auto removed = app.shortcuts().unregister(*previous); !removed)
        log::err("[zenuk] failed to unregister previous hotkey: {}", removed.error());
    }
    ptt::set_toggle_key_with_permission_mode(app, std::string(trimmed), prompt);
    return ok();
  }

  // A combination goes through the shortcut service; the bare toggle key
  // stops being watched.
  ptt::TOGGLE_HELD = false;
  ptt::TOGGLE_ARMED = false;
  ptt::TOGGLE_KEY = -1;
  ptt::TOGGLE_MODIFIER_MASK = 0;
  ptt::ENABLED = ptt::TARGET_KEY.load() >= 0;

  auto shortcut = parse_strict(app, hotkey);
  if (!shortcut) return fail(shortcut.error());
  return bind_combination(app, app.state<RegisteredHotkey>().get(), *shortcut, register_toggle_hotkey,
                          "[zenuk] failed to unregister previous hotkey: ");
}

Status register_polish_with_conflict_handling(host::App& app, const std::string& polish_hotkey) {
  auto shortcut = parse_strict(app, polish_hotkey);
  if (!shortcut) return fail(shortcut.error());
  return bind_combination(app, app.state<RegisteredPolishHotkey>().get(), *shortcut, register_polish_hotkey,
                          "[zenuk] failed to unregister previous polish hotkey: ");
}

bool register_toggle_hotkey(host::App& app, const Shortcut& shortcut) {
  return register_with_handler<RegisteredHotkey>(app, shortcut, ptt::PttCmd::Toggle, "toggle");
}

bool register_polish_hotkey(host::App& app, const Shortcut& shortcut) {
  return register_with_handler<RegisteredPolishHotkey>(app, shortcut, ptt::PttCmd::Polish,
                                                       "polish selection");
}

std::vector<std::string> cancel_shortcuts_for_keys(const std::string& cancel_accelerator,
                                                   const std::string& push_to_talk_id) {
  std::vector<std::string> list{cancel_accelerator};
  // While a lone modifier is held for push-to-talk, Escape arrives with that
  // modifier down: register the combination as well.
  if (ptt::is_bare_modifier_key(push_to_talk_id)) {
    auto combined = keycode_map::id_to_accelerator(push_to_talk_id) + "+" + cancel_accelerator;
    if (combined != list.front()) list.push_back(std::move(combined));
  }
  return list;
}

void defer_shortcut_op(host::App& app, std::function<void(host::App&)> op) {
  {
    std::lock_guard lock(DEFERRED_MUTEX);
    DEFERRED.push_back({&app, std::move(op)});
  }
  auto delay = timings().shortcut_defer;
  auto started = spawn_detached([delay] {
    std::this_thread::sleep_for(delay);
    post_oldest_deferred();
  });
  // Without a thread for the delay the operation still runs, only sooner.
  if (!started) post_oldest_deferred();
}

void register_cancel_shortcuts(host::App& app, std::uint64_t session) {
  // A registration that arrives after its recording ended would leave the
  // cancel key grabbed from every other application.
  if (RECORDING_SESSION.load() != session) return;
  std::string cancel_id = "Escape";
  std::string ptt_id = std::string(DEFAULT_PUSH_TO_TALK_KEY);
  if (auto config = app.state<ConfigState>()) {
    std::string cancel_raw, ptt_raw;
    {
      std::lock_guard lock(config->config_mutex);
      cancel_raw = config->config.cancel_hotkey;
      ptt_raw = config->config.push_to_talk_hotkey;
    }
    cancel_id = config::normalize_cancel_hotkey(cancel_raw);
    ptt_id = ptt::normalize_key_id(ptt_raw);
  }
  std::vector<std::string> registered;
  for (const auto& accelerator :
       cancel_shortcuts_for_keys(keycode_map::id_to_accelerator(cancel_id), ptt_id)) {
    auto done = app.shortcuts().register_shortcut(
        accelerator, [&app](const std::string&, host::ShortcutState state) { cancel_handler(app, state); });
    if (done)
      registered.push_back(accelerator);
    else
      log::err("[zenuk] failed to register cancel shortcut ({}): {}", accelerator, done.error());
  }
  if (auto slot = app.state<RegisteredCancelHotkey>()) {
    std::lock_guard lock(slot->mutex);
    slot->accelerators = std::move(registered);
  }
}

void teardown_ui(host::App& app) {
  std::vector<std::string> accelerators;
  if (auto slot = app.state<RegisteredCancelHotkey>()) {
    std::lock_guard lock(slot->mutex);
    accelerators = std::move(slot->accelerators);
    slot->accelerators.clear();
  }
  for (const auto& accelerator : accelerators) {
    if (auto removed = app.shortcuts().unregister(accelerator); !removed)
      log::err("[zenuk] failed to unregister cancel shortcut ({}): {}", accelerator, removed.error());
  }
}

namespace detail {
void reset_deferred_for_tests() {
  std::lock_guard lock(DEFERRED_MUTEX);
  DEFERRED.clear();
}
}  // namespace detail

}  // namespace quorvel::overlay
