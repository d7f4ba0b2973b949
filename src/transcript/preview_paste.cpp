// The last step of every run: the text goes into the application that had
// the focus, the user's clipboard comes back afterwards, and the latency
// report closes the dictation.

#include "audio/sounds.hpp"
#include "support/log.hpp"
#include "support/report.hpp"
#include "support/threads.hpp"
#include "transcript/polish.hpp"
#include "transcript/preview.hpp"
#include "transcript/preview_focus.hpp"
#include "transcript/preview_internal.hpp"
#include "transcript/selection.hpp"

#include <thread>

namespace quorvel::preview {

using detail::session_of;

namespace {

constexpr const char* GENERIC_ERROR = "Something went wrong on our side. Try again.";
constexpr const char* WINDOW_CLOSED = "Copied to clipboard — original window was closed.";
constexpr const char* NOT_EDITABLE = "Copied to clipboard — click a text field and paste.";
constexpr const char* NOT_INJECTED = "Couldn't paste into the window — copied to clipboard.";
constexpr const char* SEVERAL_LINES =
    "Copied to clipboard — the text has several lines; paste it yourself in the terminal.";
constexpr const char* PASTED_LATE = "Pasted after all ✓ — the window took the text late.";
// Shown while the desktop's own dialog asks whether we may type.
constexpr const char* ASKING_TO_TYPE =
    "Your desktop asks whether Quorvel may type the text into your window.";
constexpr std::uint64_t ASKING_TOAST_MS = 30000;

// Posts the hide of the preview window and gives the signal of its end.
std::future<void> post_hide(host::App& app) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  (void)app.run_on_main_thread([&app, done] {
    if (auto window = app.window("preview")) (void)window->hide();
    done->set_value();
  });
  return future;
}

bool arrived(std::future<void>& f, std::chrono::milliseconds limit) {
  if (!f.valid() || f.wait_for(limit) != std::future_status::ready) return false;
  try {
    f.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

// Where the paste with restore failed.
enum class PasteFailure { None, Clipboard, Keystroke, NotRead, Restore };

struct PasteOutcome {
  PasteFailure failure = PasteFailure::None;
  std::string error;
};

enum class ReadOutcome {
  Read,     // the target asked for what we put there
  NotRead,  // nobody asked by the deadline
  Taken,    // another copy, or a newer paste, replaced ours unread
};

ReadOutcome wait_for_read(platform::Platform& desktop, platform::Selection which,
                          const platform::SelectionOwnership& set,
                          std::chrono::steady_clock::time_point deadline) {
  auto seen = set;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadOutcome::NotRead;
    auto now = desktop.wait_selection_change(which, seen, left);
    if (now.served > set.served && now.generation == set.generation) return ReadOutcome::Read;
    if (!now.owned || now.generation != set.generation) return ReadOutcome::Taken;
    seen = now;
  }
}

// What a paste put on the selections, and what they held before.
struct PastedSelections {
  platform::Selection read_from = platform::Selection::Clipboard;
  platform::SelectionOwnership read_set;  // the selection the target reads, as we set it
  platform::SelectionOwnership clipboard_set, primary_set;
  std::chrono::steady_clock::time_point keystroke;
  std::optional<platform::ClipboardContents> clipboard, primary;
};

bool still_ours(platform::Platform& desktop, platform::Selection which,
                const platform::SelectionOwnership& set) {
  auto now = desktop.selection_ownership(which);
  return now.owned && now.generation == set.generation;
}

// Gives back what the selections held once the target has read the pasted
// text. A target that has not read it yet keeps it on offer: giving the old
// contents back then would paste those instead when it reads at last (a
// busy window reads late). A late read still brings the user's clipboard
// back; until then the user can paste ours by hand.
void restore_after_read(host::App& app, PastedSelections pasted, ReadOutcome first) {
  auto& desktop = app.platform();
  auto t = timings();
  auto restore_at = pasted.keystroke + t.clipboard_restore;
  if (first == ReadOutcome::NotRead) {
    log::err("[zenuk] FR-D-15 the target did not read the pasted text within {}ms; it stays on the clipboard",
             t.paste_read_limit.count());
    first = wait_for_read(desktop, pasted.read_from, pasted.read_set, pasted.keystroke + t.late_read_watch);
    if (first == ReadOutcome::NotRead) return;
    if (first == ReadOutcome::Read) {
      // The user was told it did not land: now it has.
      log::out("[zenuk] FR-D-15 the target read the pasted text late; the clipboard is given back");
      dictation::emit_toast_for(app, PASTED_LATE, TOAST_MS);
      sounds::play_if_enabled(app, sounds::Cue::Done);
      restore_at = std::chrono::steady_clock::now() + t.clipboard_restore;
    }
  }
  if (first == ReadOutcome::Taken) {
    log::out("[zenuk] FR-D-17 clipboard changed since the paste; left as it is");
    return;
  }
  std::this_thread::sleep_until(restore_at);
  // Never clobber a newer copy: only what is still ours is replaced.
  if (pasted.clipboard) {
    if (!still_ours(desktop, platform::Selection::Clipboard, pasted.clipboard_set)) {
      log::out("[zenuk] FR-D-17 clipboard changed since the paste; left as it is");
    } else if (!pasted.clipboard->empty()) {  // nothing was there to give back
      if (auto restored = selection::restore_clipboard(app, *pasted.clipboard); !restored)
        log::err("[zenuk] FR-D-15 clipboard restore failed: {}", restored.error());
    }
  }
  if (pasted.primary && still_ours(desktop, platform::Selection::Primary, pasted.primary_set)) {
    if (auto restored = desktop.set_primary_contents(*pasted.primary); !restored)
      log::err("[zenuk] FR-D-15 selection restore failed: {}", restored.error());
  }
}

PasteOutcome paste_with_restore_detail(host::App& app, const std::string& text) {
  auto& desktop = app.platform();
  // Terminals like xterm paste PRIMARY: the text goes there too, and what
  // the user had selected comes back like the clipboard.
  auto traits = desktop.frontmost_keystroke_traits();
  auto saved = selection::save_clipboard(app);
  std::optional<platform::ClipboardContents> saved_primary;
  if (traits.pastes_primary) {
    auto primary = desktop.primary_contents();
    saved_primary = primary ? *primary : platform::ClipboardContents{};
  }
  if (auto set = desktop.set_clipboard_contents(selection::transient_text(text)); !set)
    return {PasteFailure::Clipboard, fmt::format("clipboard set: {}", set.error())};
  if (saved_primary) {
    if (auto set = desktop.set_primary_contents(selection::transient_text(text)); !set)
      return {PasteFailure::Clipboard, fmt::format("selection set: {}", set.error())};
  }
  std::this_thread::sleep_for(timings().before_paste_keystroke);
  PastedSelections pasted;
  pasted.read_from = saved_primary ? platform::Selection::Primary : platform::Selection::Clipboard;
  pasted.clipboard_set = desktop.selection_ownership(platform::Selection::Clipboard);
  pasted.primary_set = desktop.selection_ownership(platform::Selection::Primary);
  pasted.read_set = saved_primary ? pasted.primary_set : pasted.clipboard_set;
  pasted.clipboard = saved ? *saved : platform::ClipboardContents{};
  pasted.primary = saved_primary;
  pasted.keystroke = std::chrono::steady_clock::now();
  if (auto injected = inject_paste_shortcut_on_main(app); !injected)
    return {PasteFailure::Keystroke, injected.error()};
  // A keystroke the window took is not yet a paste: only its read of the
  // text says that it landed.
  auto read = wait_for_read(desktop, pasted.read_from, pasted.read_set,
                            pasted.keystroke + timings().paste_read_limit);
  auto started =
      spawn_named("zenuk-clipboard-restore", [&app, pasted, read] { restore_after_read(app, pasted, read); });
  if (!started) return {PasteFailure::Restore, fmt::format("clipboard restore spawn: {}", started.error())};
  if (read == ReadOutcome::NotRead) return {PasteFailure::NotRead, "the window never read the pasted text"};
  return {};
}

// How the text reached the user: in the window, or on the clipboard only.
enum class Delivery : std::uint8_t { Pasted, Copied };

// The paste step is over: toast, report, reset.
void finish(host::App& app, std::optional<std::string> toast, Delivery delivery) {
  if (toast) dictation::emit_toast_for(app, *toast, TOAST_MS);
  emit_latency_paste(app, delivery == Delivery::Copied);
  abort_and_close(app);
}

// The text could not go on the clipboard: say so, and let Retry try the
// clipboard again without sending the recording again.
void clipboard_failed(host::App& app, const std::string& text, const std::string& error) {
  log::err("[zenuk] FR-D-17 clipboard set failed: {}", error);
  {
    auto session = session_of(app);
    std::lock_guard lock(session->mutex);
    session->pending_paste = text;
  }
  detail::enter_error_after_paste_step(app, GENERIC_ERROR);
}

void done_cue(host::App& app) {
  sounds::play_if_enabled(app, sounds::Cue::Done);
}

}  // namespace

Status detail::prepare_keystroke(host::App& app) {
  bool asked = false;
  auto ready = app.platform().prepare_keystroke([&app, &asked] {
    asked = true;
    dictation::emit_toast_for(app, std::string(ASKING_TO_TYPE), ASKING_TOAST_MS);
  });
  // The desktop has answered (at once where it asks no one): a toast that
  // still says it asks would stand over the text that already went in.
  if (asked) dictation::withdraw_toast(app, std::string(ASKING_TO_TYPE));
  return ready;
}

WarmupReceiver spawn_paste_warmup(host::App& app) {
  std::optional<std::string> token;
  {
    auto session = session_of(app);
    std::lock_guard lock(session->mutex);
    token = session->focus_token;
  }
  auto ready = std::make_shared<std::promise<void>>();
  WarmupReceiver receiver = ready->get_future().share();
  auto t = timings();
  auto started = spawn_named("quorvel-paste-warmup", [&app, token, ready, t] {
    auto hidden = post_hide(app);
    (void)arrived(hidden, t.warmup_hide_limit);
    if (token && !token->empty()) {
      (void)focus::restore(app, *token);
      focus::settle_after_restore(app, *token);
    }
    ready->set_value();
  });
  if (!started) {
    // The channel never delivers: keep its sender alive so the wait times out.
    static std::mutex kept_mutex;
    static std::vector<std::shared_ptr<std::promise<void>>> kept;
    std::lock_guard lock(kept_mutex);
    kept.push_back(ready);
  }
  return receiver;
}

void finish_confirm_paste(host::App& app, const std::string& text, std::optional<WarmupReceiver> warmup,
                          std::optional<std::string> instructions) {
  std::optional<std::string> replacement;
  if (instructions) replacement = polish::unknown_language_toast_message(*instructions);
  std::optional<std::string> token;
  bool replace = false;
  {
    auto session = session_of(app);
    std::lock_guard lock(session->mutex);
    if (session->phase != Phase::Polishing) return;
    session->phase = Phase::Idle;
    session->error.reset();
    session->error_stage.reset();
    session->error_actions.reset();
    session->epoch += 1;
    token = std::move(session->focus_token);
    session->focus_token.reset();
    session->pending_paste.reset();
    replace = session->replace_selection;
  }
  auto t = timings();
  bool warmed = false;
  if (warmup && warmup->valid() && warmup->wait_for(t.warmup_wait) == std::future_status::ready) {
    try {
      warmup->get();
      warmed = true;
    } catch (const std::future_error&) {
    }
  }
  bool copy_mode = false;
  if (auto config = app.state<ConfigState>()) {
    std::lock_guard lock(config->config_mutex);
    copy_mode = config->config.copy_instead_of_paste;
  }
  if (copy_mode) {
    if (auto set = selection::set_clipboard(app, text); !set) {
      clipboard_failed(app, text, set.error());
      return;
    }
    done_cue(app);
    finish(app, replacement ? *replacement : std::string("Copied to clipboard."), Delivery::Copied);
    return;
  }
  if (!warmed) {
    auto window = app.window("preview");
    auto visible = window ? window->is_visible() : Result<bool>(false);
    if (visible && *visible) {
      auto hidden = post_hide(app);
      (void)arrived(hidden, t.hide_limit);
      std::this_thread::sleep_for(t.after_hide);
    }
  }
  // Copies the text for the user to paste; a failed write is not claimed as a copy.
  auto copy_with_toast = [&](const char* toast) {
    if (auto set = selection::set_clipboard(app, text); !set) {
      clipboard_failed(app, text, set.error());
      return;
    }
    done_cue(app);
    finish(app, std::string(toast), Delivery::Copied);
  };
  if (!token || token->empty()) {
    log::err("[zenuk] FR-D-16 no previous focus token");
    copy_with_toast(WINDOW_CLOSED);
    return;
  }
  if (!focus::restore(app, *token)) {
    log::err("[zenuk] FR-D-16 previous window no longer exists");
    copy_with_toast(WINDOW_CLOSED);
    return;
  }
  focus::settle_after_restore(app, *token);
  if (focus::focused_field_is_editable(app) == focus::Editability::NotEditable) {
    copy_with_toast(NOT_EDITABLE);
    return;
  }
  // A window that takes no synthetic keystroke (a native window of a
  // Wayland desktop) is reached some other way or not at all; a keystroke
  // sent blindly there would claim a paste that never landed.
  auto road = app.platform().paste_road(*token);
  if (road == platform::PasteRoad::CopyOnly) {
    log::out("[zenuk] FR-D-15 nothing but the clipboard reaches this window; the text is left there");
    copy_with_toast(NOT_EDITABLE);
    return;
  }
  // A line break typed into a terminal is Enter: every line but the last
  // would run as a command the user never confirmed. A shell's bracketed
  // paste would hold them, but whether the program in the terminal asked
  // for it is not told outside the terminal, so the user pastes it there.
  if (text.find_first_of("\r\n") != std::string::npos &&
      app.platform().frontmost_keystroke_traits().terminal) {
    log::out("[zenuk] FR-D-15 several lines for a terminal: copied, not typed");
    copy_with_toast(SEVERAL_LINES);
    return;
  }
  if (replace && selection::try_replace_selected_text(app, text)) {
    log::out("[zenuk] toast:show \"Pasted ✓\"");
    done_cue(app);
    finish(app, std::nullopt, Delivery::Pasted);
    return;
  }
  if (road == platform::PasteRoad::InsertText) {
    // Inserted at the caret: the field holds the text, no clipboard read to wait for.
    if (auto inserted = app.platform().insert_focused_text(text); !inserted) {
      log::err("[zenuk] FR-D-15 text insertion failed: {}", inserted.error());
      copy_with_toast(NOT_EDITABLE);
      return;
    }
    log::out("[zenuk] toast:show \"Pasted ✓\"");
    done_cue(app);
    finish(app, replacement, Delivery::Pasted);
    return;
  }
  if (auto ready = detail::prepare_keystroke(app); !ready) {
    log::err("[zenuk] FR-D-15 no keystroke into this window: {}", ready.error());
    // The desktop refused its keyboard, or it is gone: a field that takes
    // text at its caret still gets it there, once its window has the
    // keyboard back from the desktop's dialog (the caret is the focused
    // window's).
    focus::settle_after_restore(app, *token);
    if (!app.platform().paste_target_is_frontmost(*token)) {
      log::err("[zenuk] FR-D-15 {} is not in front; nothing is inserted", *token);
    } else if (auto inserted = app.platform().insert_focused_text(text); inserted) {
      log::out("[zenuk] toast:show \"Pasted ✓\"");
      done_cue(app);
      finish(app, replacement, Delivery::Pasted);
      return;
    } else {
      log::err("[zenuk] FR-D-15 text insertion failed: {}", inserted.error());
    }
    copy_with_toast(NOT_EDITABLE);
    return;
  }
  auto outcome = report::with_paste_span([&] { return paste_with_restore_detail(app, text); });
  if (outcome.failure == PasteFailure::None) {
    log::out("[zenuk] toast:show \"Pasted ✓\"");
    done_cue(app);
    finish(app, replacement, Delivery::Pasted);
    return;
  }
  log::err("[zenuk] FR-D-15 paste failed: {}", outcome.error);
  // A window that did not take the paste is no fault of ours to report.
  if (outcome.failure != PasteFailure::NotRead) report::capture_paste_error(outcome.error);
  if (outcome.failure == PasteFailure::Clipboard) {
    clipboard_failed(app, text, outcome.error);
    return;
  }
  // The window took the keystroke and never read the text: it is still on
  // the clipboard, on offer for the late read the restore still waits for
  // (writing it again would end that wait). Nothing landed, so no done cue.
  if (outcome.failure == PasteFailure::NotRead) {
    app.platform().keystroke_went_unread();
    finish(app, std::string(NOT_INJECTED), Delivery::Copied);
    return;
  }
  // The text is on the clipboard already; a keystroke that never landed is
  // not a closed window.
  if (outcome.failure == PasteFailure::Keystroke) {
    copy_with_toast(NOT_INJECTED);
    return;
  }
  copy_with_toast(WINDOW_CLOSED);
}

Status paste_with_restore(host::App& app, const std::string& text) {
  auto outcome = paste_with_restore_detail(app, text);
  if (outcome.failure == PasteFailure::None) return ok();
  return fail(outcome.error);
}

Status inject_paste_shortcut(host::App& app) {
  return selection::inject_shortcut(app, selection::KEY_V, "v click: {}");
}

Status inject_paste_shortcut_on_main(host::App& app) {
  return selection::run_keystroke_on_main(app, inject_paste_shortcut, true);
}

void retry_pending_paste(host::App& app, const std::string& text) {
  {
    auto session = session_of(app);
    std::lock_guard lock(session->mutex);
    if (session->phase != Phase::Error) return;
    session->phase = Phase::Polishing;
    session->error.reset();
    session->error_stage.reset();
    session->error_actions.reset();
  }
  emit_state(app);
  finish_confirm_paste(app, text, std::nullopt, std::nullopt);
}

// --- Focus --------------------------------------------------------------------

void note_dictation_focus(host::App& app) {
  auto token = focus::capture_target(app);
  if (token) focus::prepare_target_accessibility(app, *token);
  auto session = session_of(app);
  std::lock_guard lock(session->mutex);
  session->focus_token = token;
}

}  // namespace quorvel::preview
