// The preview session, what the preview page sees, the preview window with
// its error chip and automatic chip, and the chip's Enter and Escape.

#include "transcript/preview.hpp"
#include "transcript/preview_internal.hpp"

#include "account/auth.hpp"
#include "support/hook.hpp"
#include "support/log.hpp"
#include "support/report.hpp"
#include "support/text.hpp"
#include "support/threads.hpp"
#include "support/time.hpp"
#include "transcript/preview_focus.hpp"

#include <thread>

namespace quorvel {

// Moves the one shared session between idle, working and error phases and makes the window,
// capsule, shortcuts and page follow. A phase change is written under the session's mutex; the
// functions that show it run after the lock is released, because several of them take it again.
// Failures pass through staleness checks and the account module's settings check before they
// become an error chip, and abort_and_close is the way back to idle. Window presenting is posted
// to the main thread, while delayed steps run on detached threads that check again whether they
// still apply. The move constructor leaves out the mutex, which cannot be moved, so the new
// session starts with its own unlocked one.
PreviewSession::PreviewSession(PreviewSession&& other) noexcept
    : phase(other.phase),
      epoch(other.epoch),
      cancel(std::move(other.cancel)),
      stage_clock(std::move(other.stage_clock)),
      transcript(std::move(other.transcript)),
      pending_wav(std::move(other.pending_wav)),
      error(std::move(other.error)),
      error_stage(other.error_stage),
      error_actions(other.error_actions),
      focus_token(std::move(other.focus_token)),
      profile(std::move(other.profile)),
      replace_selection(other.replace_selection),
      pending_paste(std::move(other.pending_paste)) {}

void PreviewSession::reset() {
  phase = preview::Phase::Idle;
  epoch = 0;
  // A new flag is made instead of clearing the old one: work that still holds the old pointer
  // keeps seeing its cancellation, while the next run starts with false.
  cancel = std::make_shared<std::atomic<bool>>(false);
  stage_clock.reset();
  transcript.clear();
  pending_wav.reset();
  error.reset();
  error_stage.reset();
  error_actions.reset();
  focus_token.reset();
  profile.reset();
  replace_selection = false;
  pending_paste.reset();
}

host::Json to_json(const PreviewStatePayload& p) {
  // An absent value is written as null rather than left out, so the page finds the same set of
  // keys in each payload.
  auto opt = [](const std::optional<std::string>& v) { return v ? host::Json(*v) : host::Json(nullptr); };
  host::Json out = host::Json::object();
  out["state"] = p.state;
  out["transcript"] = opt(p.transcript);
  out["error"] = opt(p.error);
  out["error_stage"] = opt(p.error_stage);
  out["error_actions"] = opt(p.error_actions);
  out["profile_name"] = opt(p.profile_name);
  out["stt_model"] = nullptr;
  out["llm_model"] = nullptr;
  return out;
}

namespace preview {

std::atomic<std::uint64_t> SUPPRESS_REOPEN_UNTIL_MS{0};
// Goes up on each show and each hide. A delayed repeat compares it with the number it was started
// under and gives up when they differ.
std::atomic<std::uint64_t> PREVIEW_POSITION_GEN{0};

using detail::session_of;

namespace {

// Guards TIMINGS. Readers get a copy, so a thread can sleep on its delays without holding this
// lock, and a later set_timings does not change a wait already begun.
std::mutex TIMINGS_MUTEX;
Timings TIMINGS;

// Moves only when a test retires the delayed steps of an earlier host.
std::atomic<std::uint64_t> DELAYED_EPOCH{0};

// Holds the callbacks given to connect. The functions in the dictation namespace are thin wrappers
// over these, so the rest of the code never touches LINK directly.
struct LinkHooks {
  Hook<void(host::App&)> show_idle_capsule;
  Hook<void(host::App&)> show_processing_capsule;
  Hook<void(host::App&)> conceal_capsule;
  Hook<void(host::App&, const std::string&, std::uint64_t)> emit_toast_for;
  Hook<void(host::App&, const std::string&)> withdraw_toast;
  Hook<void(host::App&, std::function<void(host::App&)>)> defer_shortcut_op;
  Hook<bool(host::App&)> is_recording;
  Hook<bool(host::App&, host::Window&, double, double)> place_at_capsule_monitor;
  Hook<void(host::App&, host::Window&, const std::string&)> configure_floating_window;
  Hook<void(host::App&)> open_accessibility_settings;
};
LinkHooks LINK;

// Replaces the deadline even when the new one is earlier. A show at time 0 sets it to 8000; an
// abort at 1000 then sets it to 1800, so closing the preview shortens the suppression.
void move_deadline(std::uint64_t ahead_ms) {
  SUPPRESS_REOPEN_UNTIL_MS.exchange(now_unix_ms() + ahead_ms);
}

// These two sizes are also written out in reposition_if_visible; change both places together, or a
// chip is placed for the wrong size after a move.
std::pair<double, double> size_for(WindowMode mode) {
  if (mode == WindowMode::ToastChip) return {320, 52};
  return {560, 72};
}

// Presenting steps 4, 6 and 8: at the stored anchor, else the cursor's monitor.
void place(host::App& app, host::Window& window, double width, double height) {
  // A window that cannot be placed is still shown: the miss is logged and not passed on as a
  // failure.
  if (dictation::place_at_capsule_monitor(app, window, width, height)) return;
  log::err("[zenuk] no stored or cursor monitor for preview; leaving at default position");
}

}  // namespace

Timings timings() {
  std::lock_guard lock(TIMINGS_MUTEX);
  return TIMINGS;
}

void set_timings(const Timings& t) {
  std::lock_guard lock(TIMINGS_MUTEX);
  TIMINGS = t;
}

void reset_for_tests() {
  // The waiting thread of an automatic chip remembers the value it started with, so this step
  // makes it return without closing the session of the next test.
  DELAYED_EPOCH.fetch_add(1);
  SUPPRESS_REOPEN_UNTIL_MS = 0;
}

host::WindowShape chip_shape(double width, double height) {
  return {0, 0, width, height, CHIP_CORNER_RADIUS};
}

// A new field in DictationLink needs a hook in LinkHooks, a line here and a wrapper in the
// dictation namespace.
void connect(DictationLink link) {
  LINK.show_idle_capsule.set(std::move(link.show_idle_capsule));
  LINK.show_processing_capsule.set(std::move(link.show_processing_capsule));
  LINK.conceal_capsule.set(std::move(link.conceal_capsule));
  LINK.emit_toast_for.set(std::move(link.emit_toast_for));
  LINK.withdraw_toast.set(std::move(link.withdraw_toast));
  LINK.defer_shortcut_op.set(std::move(link.defer_shortcut_op));
  LINK.is_recording.set(std::move(link.is_recording));
  LINK.place_at_capsule_monitor.set(std::move(link.place_at_capsule_monitor));
  LINK.configure_floating_window.set(std::move(link.configure_floating_window));
  LINK.open_accessibility_settings.set(std::move(link.open_accessibility_settings));
}

namespace dictation {

void show_idle_capsule(host::App& app) {
  LINK.show_idle_capsule(app);
}
void show_processing_capsule(host::App& app) {
  LINK.show_processing_capsule(app);
}
void conceal_capsule(host::App& app) {
  LINK.conceal_capsule(app);
}
void emit_toast_for(host::App& app, const std::string& message, std::uint64_t duration_ms) {
  LINK.emit_toast_for(app, message, duration_ms);
}
void withdraw_toast(host::App& app, const std::string& message) {
  LINK.withdraw_toast(app, message);
}
void defer_shortcut_op(host::App& app, std::function<void(host::App&)> op) {
  LINK.defer_shortcut_op(app, std::move(op));
}
bool is_recording(host::App& app) {
  return LINK.is_recording(app);
}
bool place_at_capsule_monitor(host::App& app, host::Window& window, double width, double height) {
  return LINK.place_at_capsule_monitor(app, window, width, height);
}
void configure_floating_window(host::App& app, host::Window& window, const std::string& label) {
  LINK.configure_floating_window(app, window, label);
}
void open_accessibility_settings(host::App& app) {
  LINK.open_accessibility_settings(app);
}

}  // namespace dictation

std::string_view debug_name(Phase phase) {
  switch (phase) {
    case Phase::Idle: return "Idle";
    case Phase::Transcribing: return "Transcribing";
    case Phase::Polishing: return "Polishing";
    case Phase::Error: return "Error";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new phase is not handled.
  return "Idle";
}

// These words go to the page in the state payload, unlike the debug names, so renaming one means
// changing the page as well.
std::string_view payload_name(Phase phase) {
  switch (phase) {
    case Phase::Idle: return "idle";
    case Phase::Transcribing: return "transcribing";
    case Phase::Polishing: return "polishing";
    case Phase::Error: return "error";
  }
  return "idle";
}

std::string_view payload_name(ErrorStage stage) {
  return stage == ErrorStage::Polish ? "polish" : "transcription";
}

std::string_view payload_name(ErrorActions actions) {
  switch (actions) {
    case ErrorActions::RetryCancel: return "retry_cancel";
    case ErrorActions::Ok: return "ok";
    case ErrorActions::Auto: return "auto";
  }
  return "retry_cancel";
}

std::string_view debug_name(WindowMode mode) {
  switch (mode) {
    case WindowMode::Compact: return "Compact";
    case WindowMode::ErrorChip: return "ErrorChip";
    case WindowMode::ToastChip: return "ToastChip";
  }
  return "Compact";
}

// --- Session and state ------------------------------------------------------

void init(host::App& app) {
  // The session is stored before the window is created, so a page that asks for its state while
  // loading already finds it.
  app.manage(PreviewSession{});
  // Two failures can come back: the outer result tells whether the main thread delivered an
  // answer, the inner one whether the window was created. Neither stops the start-up, since
  // show_preview_window asks for the window again.
  auto created = host::run_on_main_and_wait<Result<std::shared_ptr<host::Window>>>(
      app, [&app] { return get_or_create_preview_window(app); }, std::nullopt);
  if (!created) {
    log::err("[zenuk] failed to pre-create preview window: {}", created.error());
  } else if (!*created) {
    log::err("[zenuk] failed to pre-create preview window: {}", created->error());
  }
}

// Error counts as active, because the chip still waits for an answer. Before init has stored a
// session the answer is false.
bool is_active(host::App& app) {
  auto session = app.state<PreviewSession>();
  if (!session) return false;
  std::lock_guard lock(session->mutex);
  return session->phase != Phase::Idle;
}

// Takes no lock itself: the caller holds the session's mutex, or passes a temporary that no other
// thread can see. An empty transcript is left absent and so reaches the page as null, not as an
// empty string.
PreviewStatePayload snapshot_state(const PreviewSession& s) {
  PreviewStatePayload p;
  p.state = payload_name(s.phase);
  if (!s.transcript.empty()) p.transcript = s.transcript;
  p.error = s.error;
  if (s.error_stage) p.error_stage = std::string(payload_name(*s.error_stage));
  if (s.error_actions) p.error_actions = std::string(payload_name(*s.error_actions));
  if (s.profile) p.profile_name = s.profile->name;
  return p;
}

host::Json preview_get_state(host::App& app) {
  auto session = app.state<PreviewSession>();
  // Without a session the page gets the state of a freshly built one, which is idle with no error.
  if (!session) return to_json(snapshot_state(PreviewSession{}));
  std::lock_guard lock(session->mutex);
  return to_json(snapshot_state(*session));
}

// Locks the session to take its snapshot, so it must not be called with the lock held; the mutex
// is not recursive. The sends happen after the lock is released.
void emit_state(host::App& app) {
  host::Json payload = to_json(snapshot_state(PreviewSession{}));
  auto session = app.state<PreviewSession>();
  if (session) {
    std::lock_guard lock(session->mutex);
    payload = to_json(snapshot_state(*session));
  }
  (void)app.emit_to("preview", "preview:state", payload);
  (void)app.emit_all("preview:state", payload);
  // The repeat reaches a page that was still loading at the first send. It
  // goes only while the application that holds the session is still there.
  if (!session) return;
  // A weak pointer lets the waiting thread notice that the session is gone without keeping it
  // alive itself.
  std::weak_ptr<PreviewSession> alive = session;
  auto delay = timings().emit_repeat;
  (void)spawn_detached([&app, alive, payload, delay] {
    std::this_thread::sleep_for(delay);
    if (!alive.lock()) return;
    (void)app.emit_to("preview", "preview:state", payload);
    (void)app.emit_all("preview:state", payload);
  });
}

// Ends whatever is in progress, from any phase. The session is reset first and the page told last,
// so the state it receives is already idle. It takes the session lock, which the caller must not
// hold.
void abort_and_close(host::App& app) {
  move_deadline(800);
  if (auto session = app.state<PreviewSession>()) {
    std::lock_guard lock(session->mutex);
    // Must come before reset, which swaps in a new flag; raised afterwards, it would cancel the
    // next run and leave the current one going.
    session->cancel->exchange(true);
    session->reset();
  }
  report::finish_dictation();
  dictation::defer_shortcut_op(app, unregister_preview_shortcuts);
  hide_preview_window(app);
  dictation::show_idle_capsule(app);
  emit_state(app);
}

// --- Window -----------------------------------------------------------------

host::WindowConfig preview_window_config() {
  host::WindowConfig c;
  c.label = "preview";
  c.title = "Quorvel Preview";
  c.url = "index.html";
  c.width = 240;
  c.height = 56;
  c.resizable = false;
  c.minimizable = false;
  c.maximizable = false;
  c.closable = true;
  // Created hidden at start-up; present_preview_window sets the real size, shape and position
  // before showing it.
  c.visible = false;
  c.transparent = true;
  c.decorations = false;
  c.always_on_top = true;
  c.visible_on_all_workspaces = true;
  c.shadow = false;
  // Creating the window must not take the focus from the application the user is working in. The
  // error chip asks for the focus explicitly when it is presented.
  c.focused = false;
  c.skip_taskbar = true;
  c.background_color = host::Rgba{0, 0, 0, 0};
  return c;
}

// The label is the only link to the window: no pointer is kept, and a window that is missing is
// created anew at the next show.
Result<std::shared_ptr<host::Window>> get_or_create_preview_window(host::App& app) {
  if (auto existing = app.window("preview")) return existing;
  auto created = app.create_window(preview_window_config());
  if (!created) log::err("[zenuk] preview window creation failed: {}", created.error());
  return created;
}

// Runs on the main thread and is repeated for one chip, so its steps must bear being applied
// again. Only a failed show makes it fail; the results of the other window calls are dropped or
// logged.
Status present_preview_window(host::App& app, host::Window& window, WindowMode mode, double width,
                              double height) {
  // The error chip takes the focus, so the window manager must manage it;
  // the message chip floats above everything, full-screen windows included.
  (void)window.set_popup(mode != WindowMode::ErrorChip);
  (void)window.set_size({width, height});
  (void)window.set_visible_shape(chip_shape(width, height));
  (void)window.set_always_on_top(true);
  (void)window.set_visible_on_all_workspaces(true);
  place(app, window, width, height);
  if (auto shown = window.show(); !shown) return shown;
  // Placed again after showing, and once more after the floating-window setup, so that the
  // position left at the end is the one chosen by place.
  place(app, window, width, height);
  dictation::configure_floating_window(app, window, "preview");
  place(app, window, width, height);
  (void)window.eval(
      "(() => { document.documentElement.style.visibility='visible'; document.body && "
      "document.body.offsetHeight; return true; })()");
  if (mode == WindowMode::ErrorChip) {
    if (auto focused = window.set_focus(); !focused)
      log::err("[zenuk] error chip set_focus failed: {}", focused.error());
  }
  return ok();
}

// Posts the presentation to the main thread and waits for its result, then schedules repeats that
// report nothing back. It takes the session lock, so callers release theirs first.
Status show_preview_window(host::App& app, WindowMode mode) {
  move_deadline(8000);
  // fetch_add returns the old value, hence the + 1: with the counter at 4 this call owns
  // generation 5. A hide then moves it to 6 and the repeats of 5 stop.
  std::uint64_t generation = PREVIEW_POSITION_GEN.fetch_add(1) + 1;
  {
    auto session = session_of(app);
    bool empty;
    {
      std::lock_guard lock(session->mutex);
      // The target must be known before an error chip takes the focus, since afterwards the
      // focused window would be the chip. A token already stored for this session is kept.
      empty = !session->focus_token || session->focus_token->empty();
    }
    // The capture talks to the desktop, so it runs without the lock.
    if (empty) {
      auto token = focus::capture_target(app);
      std::lock_guard lock(session->mutex);
      // Checked a second time because another thread may have stored a token while the lock was
      // free; the first one stored wins.
      if (!session->focus_token || session->focus_token->empty()) session->focus_token = token;
    }
  }
  auto [width, height] = size_for(mode);
  // Shared with the posted step, because that step may still run after this function has timed out
  // and returned, and it needs a promise to write to.
  auto outcome = std::make_shared<std::promise<Status>>();
  auto future = outcome->get_future();
  auto posted = app.run_on_main_thread([&app, outcome, mode, width, height] {
    auto window = get_or_create_preview_window(app);
    if (!window) {
      outcome->set_value(fail(window.error()));
      return;
    }
    auto presented = present_preview_window(app, **window, mode, width, height);
    if (presented) {
      auto visible = (*window)->is_visible();
      log::out("[zenuk] processing window shown (visible={}, mode={})", visible && *visible,
               debug_name(mode));
    }
    outcome->set_value(presented);
  });
  if (!posted) return fail(fmt::format("dispatch show preview: {}", posted.error()));
  auto t = timings();
  // After a time-out neither the repeats nor the activation below are started, though the posted
  // step may still show the window later.
  if (future.wait_for(t.show_limit) != std::future_status::ready) return fail("timed out showing preview");
  Status result;
  try {
    result = future.get();
  } catch (const std::future_error&) {
    return fail("timed out showing preview");
  }
  (void)spawn_detached([&app, generation, mode, width, height, t] {
    // The delays add up because the thread sleeps them one after another: with 30, 120 and 280 ms
    // the repeats come about 30, 150 and 430 ms after it starts.
    for (auto delay : t.represent) {
      std::this_thread::sleep_for(delay);
      if (PREVIEW_POSITION_GEN.load() != generation) return;
      (void)app.run_on_main_thread([&app, generation, mode, width, height] {
        // Checked again on the main thread, since a hide or a newer show may come between posting
        // and running. Without this a chip just closed could reappear.
        if (PREVIEW_POSITION_GEN.load() != generation) return;
        if (auto window = app.window("preview"))
          (void)present_preview_window(app, *window, mode, width, height);
      });
    }
  });
  // Only the error chip takes the focus, so only it asks for the application to be activated; the
  // other modes leave the user's application in front.
  if (mode == WindowMode::ErrorChip) {
    (void)spawn_detached(
        [&app] { (void)app.run_on_main_thread([&app] { app.platform().activate_application(); }); });
  }
  return result;
}

void hide_preview_window(host::App& app) {
  // Raised before the hide is posted, so a repeat that reaches the main thread after the hide
  // finds a newer number and does not show the window again.
  PREVIEW_POSITION_GEN.fetch_add(1);
  (void)app.run_on_main_thread([&app] {
    if (auto window = app.window("preview")) (void)window->hide();
  });
}

// Keeps a visible preview at the capsule's place. A hidden window is left alone because presenting
// places it anyway. Call it on the main thread, as the placing step requires.
void reposition_if_visible(host::App& app) {
  auto window = app.window("preview");
  if (!window) return;
  auto visible = window->is_visible();
  if (!visible || !*visible) return;
  double width = 240, height = 56;
  {
    auto session = session_of(app);
    std::lock_guard lock(session->mutex);
    if (session->phase == Phase::Error) {
      // An absent action compares unequal to Auto, so an error without one gets the larger size.
      if (session->error_actions == ErrorActions::Auto) {
        width = 320;
        height = 52;
      } else {
        width = 560;
        height = 72;
      }
    }
  }
  place(app, *window, width, height);
}

// --- Error chip -------------------------------------------------------------

namespace {

// The account module's notice kinds have one member so far.
std::string kind_debug_name(SettingsNoticeKind) {
  return "Auth";
}

// A message the account module recognises opens Settings, and this function then leaves the
// session untouched and shows no chip. Otherwise the error is stored under the lock, and the
// capsule, window, shortcuts and page follow once it is released.
void enter_error_unchecked(host::App& app, ErrorStage stage, const std::string& message, ErrorActions actions,
                           bool allow_idle) {
  if (auto kind = auth::settings_notice_kind_for_message(message)) {
    log::err("[zenuk] routing error to Settings ({}): {}", kind_debug_name(*kind), message);
    auth::open_settings_with_notice(app, *kind, message);
    return;
  }
  auto session = session_of(app);
  {
    std::lock_guard lock(session->mutex);
    // An idle session means the run was closed in the meantime, so a late error must not bring the
    // preview back. allow_idle lifts this for the paste step.
    if (session->phase == Phase::Idle && !allow_idle) {
      log::err("[zenuk] enter_error ignored — session already idle ({})", message);
      return;
    }
    session->phase = Phase::Error;
    session->error_stage = stage;
    session->error = message;
    session->error_actions = actions;
    // The recording is dropped here only when both the action and this exact text match. Whoever
    // rewords the message at its source must change it here too, or the recording stays in the
    // session.
    if (actions == ErrorActions::Ok && message == "No connection. Your recording was discarded.")
      session->pending_wav.reset();
  }
  report::finish_dictation();
  dictation::conceal_capsule(app);
  (void)show_preview_window(app, WindowMode::ErrorChip);
  dictation::defer_shortcut_op(app, register_error_shortcuts);
  emit_state(app);
}

}  // namespace

void enter_error(host::App& app, ErrorStage stage, const std::string& message, ErrorActions actions) {
  enter_error_unchecked(app, stage, message, actions, false);
}

namespace detail {
// The session may already be idle when a paste step fails, so this passes true for allow_idle;
// through enter_error such a failure would be ignored.
void enter_error_after_paste_step(host::App& app, const std::string& message) {
  enter_error_unchecked(app, ErrorStage::Polish, message, ErrorActions::RetryCancel, true);
}
}  // namespace detail

namespace {

// Drops failures of runs that are no longer current, then chooses between Settings and the chip.
// epoch must hold a value for the transcription stage, where it is read unchecked; the polish
// stage passes none.
void enter_failure(host::App& app, const CancelFlag& cancel, const SpeechError& error, ErrorStage stage,
                   std::optional<std::uint64_t> epoch) {
  if (cancel->load()) return;
  {
    auto session = session_of(app);
    std::lock_guard lock(session->mutex);
    // abort_and_close raises the flag under this same lock, so this second look settles it; the
    // one above merely spares the lock for a run already cancelled.
    if (cancel->load()) return;
    if (stage == ErrorStage::Transcription) {
      // A failure from epoch 3 is dropped once the session has moved to epoch 4, even though the
      // phase may again be Transcribing.
      if (session->epoch != *epoch || session->phase != Phase::Transcribing) return;
    } else if (session->phase != Phase::Polishing) {
      return;
    }
  }
  // Looks at the whole error, code included, before enter_error repeats the check with the message
  // alone.
  if (auto kind = auth::settings_notice_kind_for_error(error)) {
    log::err("[zenuk] routing error to Settings ({}, code {}): {}", kind_debug_name(*kind),
             error.code ? fmt::format("Some({})", text::debug_quoted(*error.code)) : std::string("None"),
             error.message);
    auth::open_settings_with_notice(app, *kind, error.message);
    return;
  }
  // A terminal error offers only Ok, since trying again would not help; others offer a retry. The
  // lock is free by now, so enter_error checks for an idle session once more.
  enter_error(app, stage, error.message, error.terminal ? ErrorActions::Ok : ErrorActions::RetryCancel);
}

}  // namespace

void enter_speech_error(host::App& app, const CancelFlag& cancel, std::uint64_t epoch,
                        const SpeechError& error) {
  enter_failure(app, cancel, error, ErrorStage::Transcription, epoch);
}

void enter_polish_error(host::App& app, const CancelFlag& cancel, const SpeechError& error) {
  enter_failure(app, cancel, error, ErrorStage::Polish, std::nullopt);
}

// Shows a message that goes away by itself. With no run in progress it becomes a toast; otherwise
// it takes over the session as an Auto error and closes it after the auto_chip delay.
void enter_ephemeral_chip(host::App& app, const std::string& message) {
  auto session = session_of(app);
  {
    std::lock_guard lock(session->mutex);
    if (session->phase == Phase::Idle) {
      // Called with the session lock held, so the connected toast callback must not lock the
      // session on this thread.
      dictation::emit_toast_for(app, message, TOAST_MS);
      return;
    }
    session->phase = Phase::Error;
    session->error_stage = ErrorStage::Transcription;
    session->error = message;
    session->error_actions = ErrorActions::Auto;
    // An Auto chip offers no retry: Enter closes it, so the recording is no longer needed.
    session->pending_wav.reset();
  }
  dictation::conceal_capsule(app);
  (void)show_preview_window(app, WindowMode::ToastChip);
  dictation::defer_shortcut_op(app, register_error_shortcuts);
  emit_state(app);
  auto delay = timings().auto_chip;
  const std::uint64_t epoch = DELAYED_EPOCH.load();
  (void)spawn_detached([&app, message, delay, epoch] {
    std::this_thread::sleep_for(delay);
    if (DELAYED_EPOCH.load() != epoch) return;
    auto s = session_of(app);
    {
      std::lock_guard lock(s->mutex);
      // Closes only the chip it was started for. If the user has closed it, or another error or
      // message has taken its place, the thread leaves the session alone.
      if (s->phase != Phase::Error || s->error_actions != ErrorActions::Auto || s->error != message) return;
    }
    // Called after the inner scope has released the lock, because abort_and_close takes it itself.
    abort_and_close(app);
  });
}

// --- Shortcuts ----------------------------------------------------------------

namespace {
void on_enter_key(host::App& app, const std::string&, host::ShortcutState state) {
  // A shortcut also reports its release; acting on the press alone gives one action per keystroke.
  if (state == host::ShortcutState::Pressed) on_preview_enter(app);
}
void on_escape_key(host::App& app, const std::string&, host::ShortcutState state) {
  if (state == host::ShortcutState::Pressed) on_preview_escape(app);
}
}  // namespace

// Old registrations are removed first, as Escape may still be held from polishing or both keys
// from an earlier chip. The keys are registered separately, so a failure with Enter still leaves
// Escape to close the chip.
void register_error_shortcuts(host::App& app) {
  auto& shortcuts = app.shortcuts();
  (void)shortcuts.unregister("Enter");
  (void)shortcuts.unregister("Escape");
  if (auto r = shortcuts.register_shortcut(
          "Enter", [&app](const std::string& a, host::ShortcutState s) { on_enter_key(app, a, s); });
      !r)
    log::err("[zenuk] failed to register preview Enter: {}", r.error());
  if (auto r = shortcuts.register_shortcut(
          "Escape", [&app](const std::string& a, host::ShortcutState s) { on_escape_key(app, a, s); });
      !r)
    log::err("[zenuk] failed to register preview Esc: {}", r.error());
}

// Takes Escape alone and does not touch Enter, which has no action in the preview before an error
// is shown.
void register_polish_escape(host::App& app) {
  auto& shortcuts = app.shortcuts();
  (void)shortcuts.unregister("Escape");
  if (auto r = shortcuts.register_shortcut(
          "Escape", [&app](const std::string& a, host::ShortcutState s) { on_escape_key(app, a, s); });
      !r)
    log::err("[zenuk] failed to register polish Esc: {}", r.error());
}

void unregister_preview_shortcuts(host::App& app) {
  (void)app.shortcuts().unregister("Enter");
  (void)app.shortcuts().unregister("Escape");
}

// Copies what it needs under the lock and acts on a separate thread, so the shortcut callback
// returns at once and the actions can take the lock themselves.
void on_preview_enter(host::App& app) {
  Phase phase;
  std::optional<ErrorActions> actions;
  {
    auto session = session_of(app);
    std::lock_guard lock(session->mutex);
    phase = session->phase;
    actions = session->error_actions;
  }
  if (phase != Phase::Error) return;
  // Ok and Auto chips have nothing to retry, so Enter dismisses them. RetryCancel, or an error
  // without actions, goes to the retry.
  bool close = actions == ErrorActions::Ok || actions == ErrorActions::Auto;
  (void)spawn_detached([&app, close] {
    if (close) {
      abort_and_close(app);
    } else {
      retry_from_error(app);
    }
  });
}

void on_preview_escape(host::App& app) {
  Phase phase;
  bool replace;
  {
    auto session = session_of(app);
    std::lock_guard lock(session->mutex);
    phase = session->phase;
    replace = session->replace_selection;
  }
  // An error closes on Escape in any case. A run in progress closes only when it replaces selected
  // text: Polishing with replace set is aborted, while Transcribing without it carries on. An idle
  // session ignores the key.
  if (phase == Phase::Error || (phase != Phase::Idle && replace)) {
    (void)spawn_detached([&app] { abort_and_close(app); });
  }
}

}  // namespace preview
}  // namespace quorvel
