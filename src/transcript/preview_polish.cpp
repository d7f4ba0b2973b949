// Polish of the text the user selected in another application.

#include "account/auth.hpp"
#include "data/user_data.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/threads.hpp"
#include "support/time.hpp"
#include "transcript/preview.hpp"
#include "transcript/preview_focus.hpp"
#include "transcript/preview_internal.hpp"
#include "transcript/selection.hpp"

#include <thread>

namespace quorvel::preview {

using detail::active_profile;
using detail::session_of;

namespace {

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The selection copied with the copy keystroke, the clipboard given back whole.
std::optional<std::string> copy_probe(host::App& app) {
  auto t = timings();
  // No copy keystroke where none lands (it would only find the sentinel),
  // and none before the desktop lets us type.
  std::optional<std::string> token;
  {
    auto session = session_of(app);
    std::lock_guard lock(session->mutex);
    token = session->focus_token;
  }
  if (token && app.platform().paste_road(*token) != platform::PasteRoad::Keystroke) return std::nullopt;
  if (auto ready = detail::prepare_keystroke(app); !ready) {
    log::err("[zenuk] FR-D-15 no copy keystroke into this window: {}", ready.error());
    return std::nullopt;
  }
  auto saved = selection::save_clipboard(app);
  auto give_back = [&] {
    if (saved && !saved->empty()) {
      (void)selection::restore_clipboard(app, *saved);
    } else {
      (void)selection::set_clipboard(app, "");
    }
  };
  if (!selection::set_clipboard(app, std::string(SELECTION_SENTINEL))) return std::nullopt;
  std::this_thread::sleep_for(t.before_copy_keystroke);
  if (!selection::inject_copy_shortcut_on_main(app)) {
    give_back();
    return std::nullopt;
  }
  std::this_thread::sleep_for(t.after_copy_keystroke);
  auto copied = selection::get_clipboard_text(app);
  give_back();
  if (!copied || copied->empty() || *copied == SELECTION_SENTINEL) return std::nullopt;
  return copied;
}

struct PolishItem {
  host::App* app;
  std::optional<std::string> owner;
  Profile profile;
  std::string text;
  CancelFlag cancel;
  std::uint64_t epoch;
};

void polish_thread(PolishItem item) {
  host::App& app = *item.app;
  if (item.cancel->load()) return;
  auto warmup = spawn_paste_warmup(app);
  auto outcome = zenuk_api::polish_written(app, item.profile, item.text);
  if (item.cancel->load()) return;
  if (!outcome) {
    // A polish has no recording to lose: a request that got no reply says
    // to try again, and Retry sends the same selection.
    SpeechError error = outcome.error();
    if (error.message == zenuk_api::NO_CONNECTION) {
      error.message = std::string(zenuk_api::NO_CONNECTION_PLAIN);
      error.terminal = false;
    }
    enter_polish_error(app, item.cancel, error);
    return;
  }
  {
    auto session = session_of(app);
    std::lock_guard lock(session->mutex);
    if (item.cancel->load() || session->phase != Phase::Polishing) return;
  }
  log_history(app, item.owner, item.profile, item.text, outcome->polished, "selection");
  finish_confirm_paste(app, outcome->polished, warmup, std::nullopt);
}

}  // namespace

void begin_selection_polish(host::App& app) {
  if (dictation::is_recording(app)) return;
  Phase phase;
  bool replace;
  {
    auto session = session_of(app);
    std::lock_guard lock(session->mutex);
    phase = session->phase;
    replace = session->replace_selection;
  }
  if (phase != Phase::Idle && !replace) return;  // a dictation owns the preview
  SUPPRESS_REOPEN_UNTIL_MS.exchange(now_unix_ms() + 8000);
  if (!auth::is_locally_logged_in(app)) {
    constexpr const char* SIGN_IN = "Sign in to use Quorvel.";
    auth::open_settings_with_notice(app, *auth::settings_notice_kind_for_message(SIGN_IN), SIGN_IN);
    return;
  }
  if (phase == Phase::Idle && !replace) {
    note_dictation_focus(app);
  } else {
    std::optional<std::string> token;
    {
      auto session = session_of(app);
      std::lock_guard lock(session->mutex);
      token = session->focus_token;
    }
    if (token && !token->empty()) {
      (void)focus::restore(app, *token);
      focus::settle_after_restore(app, *token);
    }
  }
  std::optional<std::string> selected = selection::macos_ax_copy_selected_text(app);
  if (!selected || text::is_blank(*selected)) {
    // In a terminal Control+C interrupts the running job: the selected text
    // is read from PRIMARY, and only a terminal's own copy chord is sent.
    // PRIMARY is whoever selected last: text selected in another window (a
    // password, a private message) is not this terminal's to polish.
    // A terminal whose tree answered has said what is selected in it; one
    // process may serve many terminal windows, and PRIMARY may be another's.
    auto traits = app.platform().frontmost_keystroke_traits();
    if (traits.terminal && !selected && app.platform().primary_belongs_to_frontmost()) {
      auto primary = app.platform().primary_text();
      if (primary && *primary && text::is_valid_utf8(**primary)) selected = **primary;
    }
    if ((!selected || text::is_blank(*selected)) && (!traits.terminal || traits.copy_chord))
      selected = copy_probe(app);
  }
  auto trimmed = selected ? text::trim(*selected) : std::string_view();
  if (trimmed.empty()) {
    dictation::emit_toast_for(app, "Select the text you want to polish.", TOAST_MS);
    return;
  }
  if (code_points(trimmed) > MAX_POLISH_CHARS) {
    dictation::emit_toast_for(app, "That's too long to polish — select a shorter passage.", TOAST_MS);
    return;
  }
  std::optional<std::string> token;
  {
    auto session = session_of(app);
    std::lock_guard lock(session->mutex);
    token = session->focus_token;
  }
  start_written_polish(app, *selected, token, active_profile(app));
}

void start_written_polish(host::App& app, const std::string& text, std::optional<std::string> focus_token,
                          Profile profile) {
  CancelFlag cancel;
  std::uint64_t epoch;
  {
    auto session = session_of(app);
    std::lock_guard lock(session->mutex);
    session->cancel->exchange(true);
    session->cancel = std::make_shared<std::atomic<bool>>(false);
    session->epoch += 1;
    session->phase = Phase::Polishing;
    session->transcript = text;
    session->replace_selection = true;
    session->pending_wav.reset();
    session->pending_paste.reset();
    session->error.reset();
    session->error_stage.reset();
    session->error_actions.reset();
    session->profile = profile;
    if (focus_token) session->focus_token = std::move(focus_token);
    cancel = session->cancel;
    epoch = session->epoch;
  }
  dictation::defer_shortcut_op(app, unregister_preview_shortcuts);
  hide_preview_window(app);
  dictation::show_processing_capsule(app);
  dictation::defer_shortcut_op(app, register_polish_escape);
  emit_state(app);
  PolishItem item{&app, user_data::active_user_id(app), std::move(profile), text, std::move(cancel), epoch};
  auto started = spawn_named("zenuk-written-polish",
                             [item = std::move(item)]() mutable { polish_thread(std::move(item)); });
  if (!started) {
    log::err("[zenuk] spawn written-polish thread: {}", started.error());
    std::abort();
  }
}

}  // namespace quorvel::preview
