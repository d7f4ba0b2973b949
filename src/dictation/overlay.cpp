// The recording state machine: begin, the begin thread, stop with its gates,
// cancel, toggle, push-to-talk, the time limit, and the start-up set-up of
// dictation control.

#include "dictation/overlay.hpp"

#include "account/auth.hpp"
#include "account/zenuk_api.hpp"
#include "audio/sounds.hpp"
#include "data/history.hpp"
#include "dictation/keycode_map.hpp"
#include "dictation/ptt.hpp"
#include "platform/platform.hpp"
#include "recognition/live_stt.hpp"
#include "support/hook.hpp"
#include "support/log.hpp"
#include "support/report.hpp"
#include "support/threads.hpp"
#include "transcript/preview.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

namespace quorvel::overlay {

std::atomic<std::uint64_t> RECORDING_SESSION{0};

namespace {

Hook<void(host::App&, bool)> RECORDING_INDICATOR;

using std::chrono::steady_clock;

constexpr std::uint64_t REOPEN_SUPPRESSION_MS = 8000;
// A clip shorter than this is a slip of the finger, not a dictation.
constexpr double MIN_CLIP_SECONDS = 1.0;
// Samples at or below this are the microphone's own noise floor.
constexpr int SILENCE_PEAK = 63;

constexpr std::string_view TOO_SHORT_TOAST = "Hold a little longer, then try again.";
constexpr std::string_view NO_VOICE_TOAST = "No voice found in recording";
constexpr std::string_view SIGN_IN_NOTICE = "Sign in to use Quorvel.";
constexpr std::string_view LIMIT_FIRST_TOAST =
    "Almost at 10 minutes. Stop soon so we can keep this dictation.";
constexpr std::string_view LIMIT_SECOND_TOAST = "30 seconds left. Stop now to keep what you said.";
constexpr std::string_view LIMIT_STOP_TOAST = "10-minute limit reached. Keeping this dictation.";
// A failed start would otherwise look like a shortcut that does nothing.
constexpr std::string_view NO_MICROPHONE_TOAST =
    "No microphone found. Connect one or pick another in Settings → Configuration.";
constexpr std::string_view NO_SOUND_TOAST = "Your microphone sends no sound. Check that it is not muted.";
constexpr std::string_view MICROPHONE_FAILED_TOAST =
    "Your microphone could not be started. Pick another in Settings → Configuration.";

// Not a microphone to look for: the server that hands out every one.
// Named by what it said it is; a server that never said is not guessed at.
constexpr std::string_view NO_SOUND_SERVER_TOAST =
    "The sound server{} is not answering, so recording could not start. Restart it, then try again.";
// A recording cut short keeps what was said before, and says so.
constexpr std::string_view MICROPHONE_LOST_TOAST =
    "Your microphone was disconnected — what you said before is kept.";
constexpr std::string_view SOUND_SERVER_LOST_TOAST =
    "The sound server{} stopped answering — what you said before is kept.";

std::string server_in_brackets(const std::string& server) {
  return server.empty() ? std::string() : " (" + server + ")";
}

std::string interruption_toast(const CaptureInterruption& why) {
  if (why.kind == CaptureInterruption::Kind::DeviceLost) return std::string(MICROPHONE_LOST_TOAST);
  return fmt::format(fmt::runtime(SOUND_SERVER_LOST_TOAST), server_in_brackets(why.server));
}

std::string capture_failure_toast(const CaptureError& error) {
  switch (error.kind) {
    case CaptureError::Kind::NoInputDevice: return std::string(NO_MICROPHONE_TOAST);
    case CaptureError::Kind::NoSound: return std::string(NO_SOUND_TOAST);
    case CaptureError::Kind::NoSoundServer:
      return fmt::format(fmt::runtime(NO_SOUND_SERVER_TOAST), server_in_brackets(error.server));
    case CaptureError::Kind::Message:
    case CaptureError::Kind::WorkerStopped: return std::string(MICROPHONE_FAILED_TOAST);
  }
  return std::string(MICROPHONE_FAILED_TOAST);
}

std::mutex TIMINGS_MUTEX;
Timings TIMINGS;

std::uint64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string make_request_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("cli_{:x}", ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
}

std::optional<std::string> device_name(std::string_view configured) {
  auto trimmed = keycode_map::trim_white_space(configured);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> configured_input_device(host::App& app) {
  auto config = app.state<ConfigState>();
  if (!config) return std::nullopt;
  std::string device;
  {
    std::lock_guard lock(config->config_mutex);
    device = config->config.input_device;
  }
  return device_name(device);
}

bool configured_noise_removal(host::App& app) {
  auto config = app.state<ConfigState>();
  if (!config) return false;
  std::lock_guard lock(config->config_mutex);
  return config->config.noise_removal;
}

bool mic_authorized(host::App& app) {
  return app.platform().mic_authorization() == platform::MicAuthorization::Authorized;
}

bool session_current(std::uint64_t session) {
  return RECORDING_SESSION.load() == session;
}

// Retires `session` if it is still the current one, so that any of its late
// steps gives up; a newer recording keeps its own number.
void retire_session(std::uint64_t session) {
  std::uint64_t expected = session;
  RECORDING_SESSION.compare_exchange_strong(expected, session + 1);
}

void request_teardown(host::App& app) {
  defer_shortcut_op(app, teardown_ui);
}

// Which begin thread handed its chunks to live recognition last. Starting and
// aborting go through this lock, so a retired begin thread never starts live
// recognition after a newer one, nor aborts the newer one's session.
std::mutex LIVE_MUTEX;
std::uint64_t LIVE_SESSION = 0;

bool start_live_if_current(host::App& app, std::uint64_t session,
                           std::shared_ptr<live_stt::LiveChunkReceiver> chunks) {
  std::lock_guard lock(LIVE_MUTEX);
  if (!session_current(session)) return false;
  live_stt::start_for_recording(app, std::move(chunks));
  LIVE_SESSION = session;
  return true;
}

void abort_own_live(host::App& app, std::uint64_t session) {
  std::lock_guard lock(LIVE_MUTEX);
  if (LIVE_SESSION != session) return;
  live_stt::abort(app);
  LIVE_SESSION = 0;
}

// The abort of a begin thread: the flags, the tray item and the capsule are
// shared with whatever recording began after this one, so they are reset
// only while no newer begin has taken them over. True when they were.
bool abort_unless_superseded(host::App& app, std::uint64_t session) {
  if (auto state = app.state<RecordingState>()) {
    std::lock_guard lock(state->mutex);
    if (state->begun_session != session) return false;
    state->recording = false;
    state->starting = false;
    RECORDING_INDICATOR(app, false);
  }
  show_idle_capsule(app);
  return true;
}

// A begin thread that gives up releases what it started itself. The live
// session goes first: releasing the capture ends its audio, which would
// otherwise have the provider finalise what nobody wants.
void give_up(host::App& app, std::uint64_t session, std::optional<CaptureHandle>& capture, bool live,
             bool teardown) {
  if (live) abort_own_live(app, session);
  if (capture) capture->cancel();
  capture.reset();
  if (abort_unless_superseded(app, session) && teardown) request_teardown(app);
}

void stop_recording_of(host::App& app, std::optional<std::uint64_t> only_session);

// A stream that can deliver no more ends its recording as a stop would:
// what was captured goes on to be transcribed, and the user is told why
// the recording ended before they stopped it.
void end_interrupted(host::App& app, std::uint64_t session, const CaptureInterruption& why) {
  if (!session_current(session)) return;
  log::err("[zenuk] recording ended early: {}", why.detail);
  emit_toast_for(app, interruption_toast(why), DEFAULT_TOAST_MS);
  stop_recording_of(app, session);
}

void run_begin_thread(host::App& app, std::uint64_t session) {
  std::optional<CaptureHandle> capture;
  if (!session_current(session)) return give_up(app, session, capture, false, false);
  if (!auth::is_locally_logged_in(app)) {
    give_up(app, session, capture, false, false);
    auth::open_settings_with_notice(app, SettingsNoticeKind::Auth, std::string(SIGN_IN_NOTICE));
    return;
  }
  zenuk_api::prefetch_stt_token(app);
  if (!audio::ensure_microphone_permission(app) || !session_current(session))
    return give_up(app, session, capture, false, false);
  auto device = configured_input_device(app);
  auto [chunks_out, chunks_in] = live_stt::make_chunk_channel();
  auto started = CaptureHandle::start_with_live(app, device, chunks_out, [&app, session](const auto& why) {
    // Off the audio layer's thread: the stop waits for that thread's streams.
    auto spawned =
        spawn_named("quorvel-capture-lost", [&app, session, why] { end_interrupted(app, session, why); });
    if (!spawned) log::err("[zenuk] recording lost its stream and could not be ended: {}", spawned.error());
  });
  if (!started) {
    log::err("[zenuk] FR-D-05 capture failed: {}", started.error().text());
    bool authorized = mic_authorized(app);
    give_up(app, session, capture, false, false);
    if (!authorized)
      audio::open_microphone_privacy_settings_debounced(app);
    else
      emit_toast_for(app, capture_failure_toast(started.error()), DEFAULT_TOAST_MS);
    return;
  }
  capture = std::move(*started);
  // A start that blocked until a newer recording began must not hand its
  // chunks over: that would end the newer recording's live session.
  if (!start_live_if_current(app, session, chunks_in)) return give_up(app, session, capture, false, false);
  if (auto shown = show_overlay_blocking(app, session); !shown) {
    log::err("[zenuk] failed to show recording indicator: {}", shown.error());
    // The presentation step may still run later: with the session moved it
    // no longer shows a recording capsule over the idle one.
    retire_session(session);
    return give_up(app, session, capture, true, false);
  }
  if (!session_current(session)) return give_up(app, session, capture, true, true);
  RECORDING_INDICATOR(app, true);
  sounds::play_if_enabled(app, sounds::Cue::Start);
  if (auto slot = app.state<CaptureSlot>()) {
    std::optional<CaptureHandle> previous;
    {
      std::lock_guard lock(slot->mutex);
      previous = std::move(slot->capture);
      slot->capture = std::move(*capture);
    }
    // A capture left over from an earlier recording is released here, outside the lock.
  }
  if (auto state = app.state<RecordingState>()) {
    std::lock_guard lock(state->mutex);
    if (state->begun_session == session) state->starting = false;
  }
  spawn_recording_limit_watchdog(app, session);
  if (session_current(session))
    defer_shortcut_op(app, [session](host::App& a) { register_cancel_shortcuts(a, session); });
}

std::uint64_t peak_of(const std::vector<std::int16_t>& samples) {
  int peak = 0;
  for (std::int16_t s : samples) {
    int magnitude = s == -32768 ? 32767 : std::abs(static_cast<int>(s));
    if (magnitude > peak) peak = magnitude;
  }
  return static_cast<std::uint64_t>(peak);
}

void clear_stopping(RecordingState& state) {
  std::lock_guard lock(state.mutex);
  state.stopping = false;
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

void init(host::App& app, const ZenukConfig& config) {
  app.manage(RecordingState{});
  app.manage(CaptureSlot{});
  app.manage(OverlayLogicalSize{});
  app.manage(RegisteredHotkey{});
  app.manage(RegisteredPolishHotkey{});
  app.manage(StoredIndicatorAnchor{});

  auto cancel_id = config::normalize_cancel_hotkey(config.cancel_hotkey);
  ptt::CANCEL_KEY = keycode_map::macos_keycode(cancel_id).value_or(keycode_map::ESCAPE_KEYCODE);
  app.manage(RegisteredCancelHotkey{});

  if (auto overlay = get_or_create_overlay_window(app); !overlay) {
    log::err("[zenuk] failed to pre-create overlay window: {}", overlay.error());
  } else if (app.window("overlay")) {
    prime_overlay_window(app);
  }
  if (auto toast = get_or_create_toast_window(app); !toast)
    log::err("[zenuk] failed to pre-create toast window: {}", toast.error());

  register_display_change_observer(app);
  start_display_layout_watcher(app);

  audio::warm_up_input(app, device_name(config.input_device));

  if (auto bound = apply_toggle_binding(app, config.hotkey, false); !bound) {
    log::err("[zenuk] failed to bind toggle hotkey at startup: {}", bound.error());
    (void)apply_toggle_binding(app, std::string(DEFAULT_TOGGLE_HOTKEY), false);
  }
  if (auto bound = register_polish_with_conflict_handling(app, config.polish_hotkey); !bound) {
    log::err("[zenuk] failed to bind polish hotkey at startup: {}", bound.error());
    (void)register_polish_with_conflict_handling(app, std::string(DEFAULT_POLISH_HOTKEY));
  }

  (void)ptt::apply_with_permission_mode(app, true, config.push_to_talk_hotkey, false);
  bind_desktop_shortcuts(app, config);
}

void begin_recording(host::App& app) {
  preview::SUPPRESS_REOPEN_UNTIL_MS = unix_ms_now() + REOPEN_SUPPRESSION_MS;
  preview::note_dictation_focus(app);

  std::string request_id = make_request_id();
  log::out("[quorvel] Request id: {} (hotkey press).", request_id);
  report::bind_request_id(request_id);

  std::uint64_t session = RECORDING_SESSION.fetch_add(1) + 1;
  if (auto state = app.state<RecordingState>()) {
    std::lock_guard lock(state->mutex);
    state->starting = true;
    state->request_id = std::move(request_id);
    state->begun_session = session;
  }
  auto started = spawn_named("zenuk-begin-recording", [&app, session] { run_begin_thread(app, session); });
  if (!started) {
    log::err("[zenuk] failed to start recording: {}", started.error());
    retire_session(session);
    abort_begin_recording(app);
  }
}

void abort_begin_recording(host::App& app) {
  if (auto state = app.state<RecordingState>()) {
    std::lock_guard lock(state->mutex);
    state->recording = false;
    state->starting = false;
    // Posts its change; never waits on the main thread.
    RECORDING_INDICATOR(app, false);
  }
  show_idle_capsule(app);
}

std::optional<CaptureHandle> take_capture(host::App& app) {
  auto slot = app.state<CaptureSlot>();
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mutex);
  std::optional<CaptureHandle> capture = std::move(slot->capture);
  slot->capture.reset();
  return capture;
}

void stop_recording(host::App& app) {
  stop_recording_of(app, std::nullopt);
}

namespace {

// `only_session`: a stop for that recording alone, which does nothing once
// it was stopped or cancelled or another one began.
void stop_recording_of(host::App& app, std::optional<std::uint64_t> only_session) {
  const auto stop_instant = steady_clock::now();
  auto state = app.state<RecordingState>();
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    if (only_session && (!session_current(*only_session) || state->begun_session != *only_session ||
                         state->stopping || !(state->recording || state->starting)))
      return;
    if (state->stopping) {
      log::err("[zenuk] stop_recording ignored — already stopping");
      return;
    }
    state->stopping = true;
    state->recording = false;
  }
  RECORDING_SESSION.fetch_add(1);
  RECORDING_INDICATOR(app, false);

  const auto t = timings();
  const auto deadline = steady_clock::now() + t.capture_wait;
  auto still_starting = [&] {
    std::lock_guard lock(state->mutex);
    return state->starting;
  };
  std::optional<CaptureHandle> capture = take_capture(app);
  while (!capture && still_starting() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(t.capture_poll);
    capture = take_capture(app);
  }

  if (!capture) {
    {
      std::lock_guard lock(state->mutex);
      state->starting = false;
      state->stopping = false;
    }
    request_teardown(app);
    show_idle_capsule(app);
    return;
  }

  CapturedClip clip = capture->stop();
  capture.reset();
  {
    std::lock_guard lock(state->mutex);
    state->starting = false;
  }
  request_teardown(app);

  bool too_short =
      clip.sample_rate == 0 ||
      static_cast<double>(clip.samples.size()) / static_cast<double>(clip.sample_rate) < MIN_CLIP_SECONDS;
  if (too_short) {
    history::append_no_voice_from_active_profile(app);
    live_stt::abort(app);
    emit_toast_for(app, std::string(TOO_SHORT_TOAST), DEFAULT_TOAST_MS);
    show_idle_capsule(app);
    clear_stopping(*state);
    return;
  }
  if (peak_of(clip.samples) <= SILENCE_PEAK) {
    history::append_no_voice_from_active_profile(app);
    live_stt::abort(app);
    // Silence from a microphone we may not use means the permission is missing.
    if (mic_authorized(app))
      emit_toast_for(app, std::string(NO_VOICE_TOAST), DEFAULT_TOAST_MS);
    else
      audio::open_microphone_privacy_settings_debounced(app);
    show_idle_capsule(app);
    clear_stopping(*state);
    return;
  }

  bool noise_removal = configured_noise_removal(app);
  std::string request_id;
  {
    std::lock_guard lock(state->mutex);
    request_id = state->request_id;
  }
  set_overlay_logical_size(app);
  set_capsule_phase(app, CapsulePhase::Processing);
  preview::begin_after_stop(app, std::move(clip), noise_removal, stop_instant, std::move(request_id));
  clear_stopping(*state);
}

}  // namespace

void cancel_recording(host::App& app) {
  auto state = app.state<RecordingState>();
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    bool was_running = state->recording || state->starting;
    state->recording = false;
    state->starting = false;
    if (!was_running && !state->stopping) return;
  }
  RECORDING_SESSION.fetch_add(1);
  // Before the capture goes: its end closes the live audio, and the live
  // session would then ask the provider for a final text of what the user
  // discarded.
  live_stt::abort(app);

  const auto t = timings();
  const auto deadline = steady_clock::now() + t.capture_wait;
  std::optional<CaptureHandle> capture = take_capture(app);
  while (!capture && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(t.capture_poll);
    capture = take_capture(app);
  }
  if (capture) capture->cancel();

  RECORDING_INDICATOR(app, false);
  request_teardown(app);
  show_idle_capsule(app);
}

void toggle_recording(host::App& app) {
  auto state = app.state<RecordingState>();
  if (!state) return;
  if (preview::is_active(app)) {
    preview::abort_and_close(app);
    {
      std::lock_guard lock(state->mutex);
      if (state->stopping) return;
      state->recording = true;
    }
    begin_recording(app);
    return;
  }
  bool was_recording;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping) {
      log::err("[zenuk] toggle ignored — stop already in progress");
      return;
    }
    was_recording = state->recording;
    state->recording = !was_recording;
  }
  if (was_recording)
    stop_recording(app);
  else
    begin_recording(app);
}

void ptt_pressed(host::App& app) {
  auto state = app.state<RecordingState>();
  if (!state) return;
  if (preview::is_active(app)) preview::abort_and_close(app);
  {
    std::lock_guard lock(state->mutex);
    if (state->recording || state->starting || state->stopping) return;
    state->recording = true;
  }
  begin_recording(app);
}

void ptt_released(host::App& app) {
  auto state = app.state<RecordingState>();
  if (!state) return;
  bool running;
  {
    std::lock_guard lock(state->mutex);
    running = state->recording || state->starting;
  }
  if (running) stop_recording(app);
}

bool is_recording(host::App& app) {
  auto state = app.state<RecordingState>();
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  return state->recording || state->starting || state->stopping;
}

void spawn_recording_limit_watchdog(host::App& app, std::uint64_t session) {
  const auto t = timings();
  // Counted from the recording's start, not from whenever a busy machine
  // first runs the watchdog.
  const auto started = t.limit_clock();
  (void)spawn_named("quorvel-recording-limit", [&app, session, t, started] {
    bool warned_first = false;
    bool warned_second = false;
    for (;;) {
      if (!session_current(session)) return;
      auto elapsed = static_cast<std::uint64_t>((t.limit_clock() - started) / t.limit_second);
      if (elapsed >= LIMIT_STOP_S) {
        log::err("[quorvel] recording reached {}s; stopping so this dictation can be kept", LIMIT_STOP_S);
        emit_toast_for(app, std::string(LIMIT_STOP_TOAST), LIMIT_TOAST_MS);
        // The clip goes through the gates and on to the pipeline like any other.
        stop_recording(app);
        return;
      }
      if (elapsed >= LIMIT_SECOND_WARNING_S && !warned_second) {
        warned_first = warned_second = true;
        emit_toast_for(app, std::string(LIMIT_SECOND_TOAST), LIMIT_TOAST_MS);
      } else if (elapsed >= LIMIT_FIRST_WARNING_S && !warned_first) {
        warned_first = true;
        emit_toast_for(app, std::string(LIMIT_FIRST_TOAST), LIMIT_TOAST_MS);
      }
      std::this_thread::sleep_for(t.limit_tick);
    }
  });
}

void connect_recording_indicator(std::function<void(host::App&, bool)> set_active) {
  RECORDING_INDICATOR.set(std::move(set_active));
}

void reset_for_tests() {
  // Retires the begin threads and watchdogs of earlier recordings.
  RECORDING_SESSION.fetch_add(1);
  {
    std::lock_guard lock(LIVE_MUTEX);
    LIVE_SESSION = 0;
  }
  detail::reset_anchor_for_tests();
  detail::reset_capsule_for_tests();
  detail::reset_deferred_for_tests();
  set_timings(Timings{});
}

}  // namespace quorvel::overlay
