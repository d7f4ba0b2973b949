/*
 * Runs recordings from start to end through overlay::toggle_recording, the push-to-talk key and
 * the ways to cancel, on a DictationFixture whose capture, platform, shortcuts and host can be
 * scripted and then inspected. A start is split between a begin thread and steps queued for the
 * main thread, so the tests pump until a state is reached before they look at it. They then
 * compare the phases sent, the tray text, the capture's start, stop and cancel counts, the logs
 * and the history. The last two tests call overlay::init on a fixture that was not set up, to
 * check what it creates, in what order, and how it falls back.
 */
#include "dictation/overlay.hpp"

#include "dictation/ptt.hpp"
#include "support/time.hpp"

#include "dictation_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace quorvel {
namespace {

using platform::KeyEvent;
using platform::KeyEventKind;
using testing::clip_of;
using testing::DictationFixture;
using testing::in_order;
using namespace std::chrono_literals;

// The flag bit that says Command is down in an injected key event. An event for the same key with
// flags 0 is its release.
constexpr std::uint64_t CMD = 0x100000;
// Compared with the whole list of opened panes, so a second pane, or the same one opened twice,
// fails the check as well.
const std::string MIC_PANE =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Microphone";

// Compares whole strings, unlike the prefix checks on the logs. An empty list gives false, so a
// negative check also holds when nothing was sent at all.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The same call starts and stops: the first toggle finds nothing running, the second finds a
// recording. A clip of 2 s with a level of 4000 lies well above both limits in
// LengthAndVoiceGates, so it has to reach processing without a toast.
TEST(Recording, ToggleStartsAndStopsAndHandsTheClipOver) {
  DictationFixture f;
  f.capture->set_clip(clip_of(2.0, 4000));
  // Read before the start, so the lower bound checked further down holds however long the start
  // takes.
  auto before = now_unix_ms();

  overlay::toggle_recording(f.host);  // as the tray item does, on the main thread
  // Already true when the toggle returns, before the begin thread has finished its part; the wait
  // that follows covers the rest.
  EXPECT_TRUE(overlay::is_recording(f.host));
  ASSERT_TRUE(f.wait_until_recording());

  // The start moves this time to at least 8 s after itself: if before is 1,000,000, the stored
  // value must be 1,008,000 or more.
  EXPECT_GE(preview::SUPPRESS_REOPEN_UNTIL_MS.load(), before + 8000);
  EXPECT_TRUE(f.logs.has_prefix(log::Stream::Out, "[quorvel] Request id: cli_"));
  EXPECT_EQ(f.tray_text(), "Stop Recording");
  EXPECT_EQ(f.capture->starts(), 1);
  EXPECT_TRUE(f.shortcuts().is_registered("Super+Escape"));  // push-to-talk is the right Command key
  EXPECT_TRUE(in_order(f.phases(), {"recording"}));
  auto capsule = f.host.fake_window("overlay");
  ASSERT_NE(capsule, nullptr);
  EXPECT_TRUE(capsule->visible());
  EXPECT_TRUE(f.logs.has(log::Stream::Out, "[zenuk] overlay shown (existed=true, visible=Ok(true))"));

  overlay::toggle_recording(f.host);
  // The capture and the tray are up to date as soon as the toggle returns. The cancel shortcut is
  // looked at only after the wait, because its removal is deferred.
  EXPECT_EQ(f.capture->stops(), 1);
  EXPECT_EQ(f.tray_text(), "Start Recording");
  ASSERT_TRUE(f.wait_until_idle());
  EXPECT_FALSE(f.shortcuts().is_registered("Super+Escape"));
  EXPECT_TRUE(in_order(f.phases(), {"recording", "processing"}));
  EXPECT_TRUE(f.toasts().empty());
  // Stops and cancels are counted apart, so zero here shows that the clip was handed over and not
  // thrown away.
  EXPECT_EQ(f.capture->cancels(), 0);
  // The history entry of this recording is the transcript pipeline's to write.
}

// One clip and what the stop has to make of it. The toast field also picks the branch of checks:
// with a text the clip must be refused, without one it must go on.
struct GateCase {
  const char* name;
  CapturedClip clip;
  std::optional<std::string> toast;  // nullopt: the clip goes on to processing
};

// Pins both gates at their edges. One second passes and one sample less is refused; a peak of 63
// or -63 is refused and 64 passes, so the sign plays no part. Each case gets its own fixture,
// which keeps the history and logs of one clip out of the next.
TEST(Recording, LengthAndVoiceGates) {
  CapturedClip few_samples = clip_of(0.01, 5000);
  CapturedClip only_min = clip_of(1.0, 0);
  // The lowest 16-bit value: its magnitude, 32768, does not fit into a signed 16-bit number, so
  // taking the absolute value in that type would go wrong. The other samples are 0, so this one
  // alone has to carry the clip past the voice gate.
  only_min.samples[100] = -32768;
  CapturedClip short_clip = clip_of(1.0, 5000);
  // The clip stays loud, so only its length can get it refused.
  short_clip.samples.pop_back();
  const std::string too_short = "Hold a little longer, then try again.";
  const std::string no_voice = "No voice found in recording";
  std::vector<GateCase> cases = {
      {"exactly one second passes", clip_of(1.0, 5000), std::nullopt},
      {"one sample short", short_clip, too_short},
      {"a few samples", few_samples, too_short},
      {"peak 63", clip_of(2.0, 63), no_voice},
      {"peak -63", clip_of(2.0, -63), no_voice},
      {"peak 64 passes", clip_of(2.0, 64), std::nullopt},
      {"-32768 counts as loud", only_min, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationFixture f;
    f.capture->set_clip(c.clip);
    overlay::toggle_recording(f.host);
    ASSERT_TRUE(f.wait_until_recording());
    overlay::toggle_recording(f.host);
    ASSERT_TRUE(f.wait_until_idle());
    auto phases = f.phases();
    auto history = f.history();
    if (c.toast) {
      // A refused clip leaves exactly one entry, and its status is no_voice even when the clip was
      // too short. The toast text is what tells the two reasons apart.
      ASSERT_EQ(history.size(), 1u);
      EXPECT_EQ(history[0].status, "no_voice");
      EXPECT_EQ(history[0].profile_name, "Default");
      EXPECT_TRUE(f.toast_logged(*c.toast));
      // The toast may reach its window in a later step on the main thread than its log line, hence
      // the pumping.
      EXPECT_TRUE(f.pump_until([&] { return contains(f.toasts(), *c.toast); }));
      EXPECT_FALSE(contains(phases, "processing"));
      EXPECT_EQ(phases.back(), "idle");
    } else {
      EXPECT_TRUE(in_order(phases, {"recording", "processing"}));
      EXPECT_FALSE(f.logs.has_prefix(log::Stream::Out, "[zenuk] toast:show"));
      // The gate wrote nothing; the pipeline's own voice check may add its entry later.
      EXPECT_TRUE(history.empty() || f.logs.has_prefix(log::Stream::Out, "[zenuk] discarded clip"));
    }
  }
}

// A level of 10 is below the voice gate, which would normally mean the "No voice found" toast.
// With access denied the silence has a better explanation, so the settings pane opens instead,
// while the history entry is written all the same.
TEST(Recording, SilenceWithoutMicrophoneAccessOpensThePaneInsteadOfAToast) {
  DictationFixture f;
  f.capture->set_clip(clip_of(2.0, 10));
  overlay::toggle_recording(f.host);
  ASSERT_TRUE(f.wait_until_recording());
  // Withdrawn only once the recording runs: a start with access already denied ends before the
  // capture is opened, as MicrophoneRefusalAbortsSilently shows.
  f.platform().set_mic_authorization(platform::MicAuthorization::Denied);
  overlay::toggle_recording(f.host);
  // Nothing is pumped between the toggle and these checks, so the pane, the history entry and the
  // idle phase must all be done before the call returns.
  EXPECT_EQ(f.platform().opened_panes(), std::vector<std::string>{MIC_PANE});
  EXPECT_FALSE(f.logs.has_prefix(log::Stream::Out, "[zenuk] toast:show"));
  ASSERT_EQ(f.history().size(), 1u);
  EXPECT_EQ(f.history()[0].status, "no_voice");
  EXPECT_EQ(f.last_phase(), "idle");
}

// Key 54 is the right Command key, the fixture's push-to-talk key, and 53 is Escape. Escape
// arrives while the hold goes on, so the release that follows meets a hold that is already
// cancelled and must not stop the capture or hand over a clip.
TEST(Recording, CancelKeyDuringPushToTalkDiscardsWithoutTrace) {
  DictationFixture f;
  f.platform().inject_key({KeyEventKind::FlagsChanged, 54, CMD});
  ASSERT_TRUE(f.wait_until_recording());
  f.platform().inject_key({KeyEventKind::KeyDown, 53, CMD});
  ASSERT_TRUE(f.pump_until([&] { return f.capture->cancels() == 1; }));
  f.platform().inject_key({KeyEventKind::FlagsChanged, 54, 0});  // the release sends nothing
  ASSERT_TRUE(f.wait_until_idle());
  // Gives a stop wrongly set off by the release time to show up before the counts are read.
  f.host.pump_for(30ms);

  EXPECT_EQ(f.capture->stops(), 0);
  EXPECT_EQ(f.tray_text(), "Start Recording");
  EXPECT_FALSE(contains(f.phases(), "processing"));
  EXPECT_EQ(f.last_phase(), "idle");
  EXPECT_FALSE(f.logs.has_prefix(log::Stream::Out, "[zenuk] toast:show"));
  EXPECT_TRUE(f.history().empty());
}

TEST(Recording, CancelShortcutDiscardsOnTheMainThread) {
  DictationFixture f;
  overlay::toggle_recording(f.host);
  ASSERT_TRUE(f.wait_until_recording());
  ASSERT_TRUE(f.shortcuts().release("Escape"));  // releases do nothing
  EXPECT_TRUE(overlay::is_recording(f.host));
  ASSERT_TRUE(f.shortcuts().press("Escape"));
  // Checked straight after the press, without pumping: the handler has to finish the cancel within
  // the call.
  EXPECT_EQ(f.capture->cancels(), 1);
  EXPECT_FALSE(overlay::is_recording(f.host));
  // Set even though this recording was started by a toggle and not by a held key.
  EXPECT_TRUE(ptt::HOLD_CANCELLED);
  ASSERT_TRUE(f.wait_until_idle());
  EXPECT_FALSE(f.logs.has_prefix(log::Stream::Out, "[zenuk] toast:show"));
  EXPECT_TRUE(f.history().empty());
}

// Both system events have to discard the recording just as the cancel key does: one cancel, no
// stop, no toast and no history entry.
TEST(Recording, ScreenLockAndDisplaySleepCancel) {
  for (bool lock : {true, false}) {
    SCOPED_TRACE(lock ? "screen lock" : "display sleep");
    DictationFixture f;
    overlay::toggle_recording(f.host);
    ASSERT_TRUE(f.wait_until_recording());
    if (lock)
      f.platform().fire_screen_locked();
    else
      f.platform().fire_displays_slept();
    // The cancel need not happen inside the fire call, so it is waited for.
    ASSERT_TRUE(f.pump_until([&] { return f.capture->cancels() == 1; }));
    ASSERT_TRUE(f.wait_until_idle());
    EXPECT_EQ(f.capture->stops(), 0);
    EXPECT_FALSE(contains(f.phases(), "processing"));
    EXPECT_FALSE(f.logs.has_prefix(log::Stream::Out, "[zenuk] toast:show"));
    EXPECT_TRUE(f.history().empty());
  }
}

TEST(Recording, CancelWithNothingInProgressDoesNothing) {
  DictationFixture f;
  // Comparing the number of emitted events catches an event of any kind, not only those a test
  // would think to look for.
  auto events = f.host.emitted().size();
  overlay::cancel_recording(f.host);
  f.host.pump_for(20ms);
  EXPECT_EQ(f.host.emitted().size(), events);
  EXPECT_EQ(f.capture->cancels(), 0);
}

// The start ends by itself here, so there is no second toggle, and the capture must not have been
// opened.
TEST(Recording, SignedOutStartGoesBackToIdle) {
  DictationFixture f({.signed_in = false});
  overlay::toggle_recording(f.host);
  // The idle capsule is posted after the state is cleared, so wait for both.
  ASSERT_TRUE(f.pump_until([&] { return !overlay::is_recording(f.host) && f.last_phase() == "idle"; }));
  EXPECT_EQ(f.capture->starts(), 0);
  EXPECT_EQ(f.tray_text(), "Start Recording");
  // The sign-in notice presents the settings window through short delayed
  // steps; let them finish before the process ends.
  f.host.pump_for(400ms);
}

// A failed start tells the user what to check; otherwise the shortcut
// would seem to do nothing.
TEST(Recording, CaptureFailureIsLoggedToastedAndEndsIdle) {
  // Both cases fail in the same call and log the same capture error. What differs is the advice in
  // the toast, which depends on whether there is a default input at all.
  struct Case {
    const char* name;
    bool device;  // false: no microphone at all
    std::string_view toast;
  };
  const Case cases[] = {
      {"the microphone sends nothing", true,
       "[zenuk] toast:show \"Your microphone sends no sound. Check that it is not muted.\""},
      {"no microphone", false,
       "[zenuk] toast:show \"No microphone found. Connect one or pick another in Settings → "
       "Configuration.\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationFixture f;
    // A microphone that sends nothing is only found out once the start
    // gate gives up waiting for it.
    auto gate = audio::timings();
    // Only this limit changes, on a copy of the timings in force, so that the silent microphone is
    // given up on after 100 ms.
    gate.frames_limit = 100ms;
    audio::set_timings(gate);
    f.capture->fail_start();
    // A failing start alone stands for a microphone that is there but silent; without a default
    // input as well, it becomes the case with no microphone.
    if (!c.device) f.capture->audio().set_default_input(std::nullopt);
    {
      // The lock is held for this block only, since the start that follows has to read the same
      // setting.
      auto state = f.host.state<ConfigState>();
      std::lock_guard lock(state->config_mutex);
      // The spaces and the tab are there on purpose: the log line expected below quotes the name
      // as "USB Mic", so it has to be trimmed on the way.
      state->config.input_device = "  USB Mic \t";
    }
    overlay::toggle_recording(f.host);
    // The flags are cleared before the idle capsule and the tray text are
    // shown: wait for the begin thread to end, then run what it left queued.
    ASSERT_TRUE(f.pump_until([&] { return !testing::recording_work_running(); }));
    f.host.pump();
    EXPECT_FALSE(overlay::is_recording(f.host));
    EXPECT_TRUE(f.logs.has(log::Stream::Err, "[zenuk] FR-D-05 capture failed: no input device"));
    EXPECT_TRUE(f.logs.has(log::Stream::Err,
                           "[zenuk] preferred input \"USB Mic\" not found; falling back to OS default"));
    EXPECT_TRUE(f.logs.has(log::Stream::Out, std::string(c.toast)));
    EXPECT_TRUE(f.platform().opened_panes().empty());  // access is granted: not a permission problem
    EXPECT_EQ(f.tray_text(), "Start Recording");
    EXPECT_EQ(f.last_phase(), "idle");
    f.host.pump_for(100ms);  // the toast's delayed steps
  }
}

// Access is denied before the start, unlike in the silence test, so the begin thread gives up
// without opening the capture and starts() stays 0.
TEST(Recording, MicrophoneRefusalAbortsSilently) {
  DictationFixture f;
  f.platform().set_mic_authorization(platform::MicAuthorization::Denied);
  overlay::toggle_recording(f.host);
  ASSERT_TRUE(f.pump_until([&] { return !testing::recording_work_running(); }));
  f.host.pump();
  EXPECT_FALSE(overlay::is_recording(f.host));
  EXPECT_EQ(f.capture->starts(), 0);
  EXPECT_EQ(f.last_phase(), "idle");
}

// The second toggle comes before the begin thread got the capsule on screen:
// the stop finds no capture, and the late steps of the first start show no
// recording capsule and register no cancel key.
TEST(Recording, QuickSecondToggleAbandonsTheStart) {
  DictationFixture f;
  overlay::toggle_recording(f.host);
  // The stop waits for a capture that cannot come while the main thread is
  // blocked here, and gives up.
  overlay::toggle_recording(f.host);
  // The second toggle must count as the stop of a start in progress and not run into the guard
  // against overlapping stops.
  EXPECT_FALSE(f.logs.has_prefix(log::Stream::Err, "[zenuk] toggle ignored"));
  ASSERT_TRUE(f.wait_until_idle());
  f.host.pump_for(50ms);
  // How far the start got depends on timing, so the two counts are compared with each other: 0 and
  // 0 passes, and so does 1 and 1.
  EXPECT_EQ(f.capture->cancels(), f.capture->starts());  // whatever was opened was released
  EXPECT_EQ(f.capture->stops(), 0);
  EXPECT_FALSE(contains(f.phases(), "recording"));
  EXPECT_FALSE(f.shortcuts().is_registered("Escape"));
  EXPECT_FALSE(f.logs.has_prefix(log::Stream::Out, "[zenuk] toast:show"));
  EXPECT_EQ(f.tray_text(), "Start Recording");
}

// A start that stays blocked past the stop's wait is retired; when it
// finally returns it releases its own capture and leaves the newer
// recording's flags, tray item, capsule and cancel shortcut alone.
TEST(Recording, ARetiredStartLeavesTheNewerRecordingRunning) {
  DictationFixture f;
  // Holds back one start only: A hangs inside the capture while B's start can go through.
  f.capture->hold_next_start();
  overlay::toggle_recording(f.host);  // A
  ASSERT_TRUE(f.capture->wait_until_start_held());
  overlay::toggle_recording(f.host);  // the stop gives up waiting for A's capture
  // Idle is reached while A's start is still blocked, which is what lets B begin.
  ASSERT_TRUE(f.wait_until_idle());

  overlay::toggle_recording(f.host);  // B
  ASSERT_TRUE(f.wait_until_recording());
  f.capture->release_held_start();
  // This cancel is A letting go of the capture it got too late. The checks after the pause show
  // that B was not touched by it.
  ASSERT_TRUE(f.pump_until([&] { return f.capture->cancels() == 1; }));
  f.host.pump_for(50ms);  // room for any late step of A

  // A counts as a start too, although it never became a recording.
  EXPECT_EQ(f.capture->starts(), 2);
  EXPECT_TRUE(overlay::is_recording(f.host));
  EXPECT_TRUE(f.shortcuts().is_registered("Escape"));
  EXPECT_EQ(f.tray_text(), "Stop Recording");
  EXPECT_EQ(f.last_phase(), "recording");

  overlay::toggle_recording(f.host);  // B stops and is handed over
  EXPECT_EQ(f.capture->stops(), 1);
  ASSERT_TRUE(f.wait_until_idle());
  EXPECT_TRUE(contains(f.phases(), "processing"));
  EXPECT_EQ(f.tray_text(), "Start Recording");
  EXPECT_EQ(f.capture->starts(), 2);  // the stop did not start a third capture
}

TEST(Recording, CapsuleTimeoutAbortsAndTheLateStepShowsNothing) {
  auto timings = testing::fast_timings();
  // Short enough that the begin thread soon gives up on the capsule while the test keeps the main
  // thread from running its queue.
  timings.show_capsule_limit = 30ms;
  DictationFixture f({.timings = timings});
  overlay::toggle_recording(f.host);
  // The main thread stays busy for longer than the begin thread waits.
  auto deadline = std::chrono::steady_clock::now() + testing::WAIT_LIMIT;
  // Sleeps and does not pump, because pumping would run the queued capsule step and the limit
  // would not be hit. The deadline ends the loop if the message never comes, and the check after
  // it then fails.
  while (!f.logs.has_prefix(log::Stream::Err, "[zenuk] failed to show recording indicator") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(f.logs.has(
      log::Stream::Err, "[zenuk] failed to show recording indicator: timed out showing recording indicator"));
  // Pumping now runs the capsule step that is too late. It must notice that its recording was
  // given up and show nothing.
  ASSERT_TRUE(f.pump_until([&] { return !overlay::is_recording(f.host); }));
  f.host.pump_for(30ms);
  // The capture was already open when the capsule timed out, so the abort has to release it.
  EXPECT_EQ(f.capture->cancels(), 1);
  EXPECT_FALSE(contains(f.phases(), "recording"));
  EXPECT_EQ(f.last_phase(), "idle");
  EXPECT_FALSE(f.shortcuts().is_registered("Escape"));
  EXPECT_EQ(f.tray_text(), "Start Recording");
}

// Sets the stopping flag by hand to imitate a stop in progress, then tries a toggle, a stop, and a
// push-to-talk release and press. None of them may start a capture or change either flag.
TEST(Recording, GuardsAgainstOverlappingStops) {
  DictationFixture f;
  auto state = f.host.state<RecordingState>();
  {
    // The lock covers just this write; holding it across the calls below could block them, as they
    // work on the same state.
    std::lock_guard lock(state->mutex);
    state->stopping = true;
  }
  overlay::toggle_recording(f.host);
  EXPECT_TRUE(f.logs.has(log::Stream::Err, "[zenuk] toggle ignored — stop already in progress"));
  overlay::stop_recording(f.host);
  EXPECT_TRUE(f.logs.has(log::Stream::Err, "[zenuk] stop_recording ignored — already stopping"));
  overlay::ptt_released(f.host);
  overlay::ptt_pressed(f.host);
  EXPECT_EQ(f.capture->starts(), 0);
  {
    std::lock_guard lock(state->mutex);
    EXPECT_FALSE(state->recording);
    EXPECT_TRUE(state->stopping);
  }
}

// Setting the session's phase is enough to make a preview count as open. Both ways to start must
// close it and then give a recording that stops as usual.
TEST(Recording, StartOverAnOpenPreviewClosesItFirst) {
  for (bool push_to_talk : {true, false}) {
    SCOPED_TRACE(push_to_talk ? "push-to-talk" : "toggle");
    DictationFixture f;
    auto session = f.host.state<PreviewSession>();
    {
      std::lock_guard lock(session->mutex);
      session->phase = PreviewSession::Phase::Error;
    }
    if (push_to_talk)
      overlay::ptt_pressed(f.host);
    else
      overlay::toggle_recording(f.host);
    // Nothing has been pumped yet, so the preview must be closed within the press or toggle itself
    // and not by a later step.
    EXPECT_FALSE(preview::is_active(f.host));
    ASSERT_TRUE(f.wait_until_recording());
    if (push_to_talk)
      overlay::ptt_released(f.host);
    else
      overlay::toggle_recording(f.host);
    ASSERT_TRUE(f.wait_until_idle());
    EXPECT_EQ(f.capture->stops(), 1);
  }
}

// By 540 s the first warning is out, by 570 s the second, and at 590 s the recording is stopped
// and kept. A jump to 575 s passes both warnings but shows only the second, and a jump to 900 s
// shows only the toast of the stop.
TEST(Recording, TimeLimitWarnsTwiceThenStopsAndKeeps) {
  const std::string first =
      "[zenuk] toast:show \"Almost at 10 minutes. Stop soon so we can keep this dictation.\"";
  const std::string second = "[zenuk] toast:show \"30 seconds left. Stop now to keep what you said.\"";
  const std::string stop = "[zenuk] toast:show \"10-minute limit reached. Keeping this dictation.\"";
  struct Step {
    int seconds;                      // where the recording's clock is moved to
    std::vector<std::string> toasts;  // every limit toast shown once it has been seen there
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A clock that jumps (a machine that slept) shows only the newest warning.
  const Case cases[] = {
      {"each warning in turn", {{540, {first}}, {570, {first, second}}, {590, {first, second, stop}}}},
      {"a jump past the first warning", {{575, {second}}, {590, {second, stop}}}},
      {"a jump past the limit", {{900, {stop}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit's clock moves only when the test moves it, so no stall of a
    // busy machine can jump over a warning.
    auto seconds = std::make_shared<std::atomic<int>>(0);
    const auto origin = std::chrono::steady_clock::now();
    auto timings = testing::fast_timings();
    // One limit second is one real second, so the numbers the test stores count one for one. The
    // short tick makes a moved clock noticed soon.
    timings.limit_second = 1s;
    timings.limit_tick = 1ms;
    // The clock holds its own share of the counter, so it stays valid wherever the timings are
    // copied. Storing 540 makes it read origin plus 540 s.
    timings.limit_clock = [seconds, origin] { return origin + std::chrono::seconds(seconds->load()); };
    DictationFixture f({.timings = timings});
    // Gathers each toast line in the order logged. The steps compare the whole list, so a missing,
    // extra or repeated toast keeps them from matching.
    auto toasts = [&] {
      std::vector<std::string> out;
      for (const auto& line : f.logs.lines())
        if (line.text.starts_with("[zenuk] toast:show")) out.push_back(line.text);
      return out;
    };
    overlay::toggle_recording(f.host);
    ASSERT_TRUE(f.wait_until_recording());
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.seconds);
      seconds->store(step.seconds);
      EXPECT_TRUE(f.pump_until([&] { return toasts() == step.toasts; }))
          << ::testing::PrintToString(toasts());
    }
    // There is no second toggle in this test: the limit itself has to stop the capture.
    ASSERT_TRUE(f.pump_until([&] { return f.capture->stops() == 1; }));
    ASSERT_TRUE(f.wait_until_idle());
    EXPECT_EQ(toasts(), c.steps.back().toasts);
    // The same text is expected after the jump to 900 s: the message names the limit and not the
    // clock's reading.
    EXPECT_TRUE(f.logs.has(log::Stream::Err,
                           "[quorvel] recording reached 590s; stopping so this dictation can be kept"));
    EXPECT_TRUE(in_order(f.phases(), {"recording", "processing"}));
  }
}

TEST(Recording, StoppedBeforeTheLimitSeesNoLimitToast) {
  auto timings = testing::fast_timings();
  // A limit second lasts 1 ms here, so the stop at 590 s would strike after about 590 ms, which
  // the sleep of 700 ms outlasts.
  timings.limit_second = 1ms;
  timings.limit_tick = 1ms;
  DictationFixture f({.timings = timings});
  overlay::toggle_recording(f.host);
  ASSERT_TRUE(f.wait_until_recording());
  overlay::toggle_recording(f.host);
  ASSERT_TRUE(f.wait_until_idle());
  std::this_thread::sleep_for(700ms);  // past where the limit would have struck
  EXPECT_FALSE(f.logs.has_prefix(log::Stream::Out, "[zenuk] toast:show"));
  EXPECT_EQ(f.capture->stops(), 1);
}

TEST(Recording, InitRegistersStateAndBindsKeysInOrder) {
  DictationFixture f({.init = false});
  f.host.trace().clear();
  ZenukConfig config;
  // A single key for cancelling. Init has to turn its name into the macOS key code, which is 122
  // for F1.
  config.cancel_hotkey = "F1";
  overlay::init(f.host, config);
  // Init also warms up the capture; the wait confirms this before the fixture goes away.
  EXPECT_TRUE(f.capture->wait_warm_up());
  EXPECT_EQ(ptt::CANCEL_KEY, 122);
  // The states come before the windows and the windows before the shortcuts, so a key pressed as
  // soon as it is bound finds what its handler needs.
  EXPECT_TRUE(
      in_order(f.host.trace().lines(),
               {"manage RecordingState", "manage CaptureSlot", "manage OverlayLogicalSize",
                "manage RegisteredHotkey", "manage RegisteredPolishHotkey", "manage StoredIndicatorAnchor",
                "manage RegisteredCancelHotkey", "window:create overlay", "window:create toast",
                "platform:on_screen_parameters_changed", "shortcut:register CmdOrCtrl+Shift+Space",
                "shortcut:register CmdOrCtrl+Shift+E", "platform:ax_is_trusted"}));
  auto overlay_config = f.host.fake_window("overlay")->config();
  EXPECT_EQ(overlay_config.width, 60);
  EXPECT_EQ(overlay_config.height, 16);
  EXPECT_FALSE(overlay_config.visible);
  EXPECT_FALSE(overlay_config.focused);
  EXPECT_TRUE(overlay_config.transparent);
  EXPECT_TRUE(overlay_config.visible_on_all_workspaces);
  // The capsule's colour is set outright to fully clear, whereas the toast window leaves its
  // colour unset.
  EXPECT_EQ(overlay_config.background_color, (host::Rgba{0, 0, 0, 0}));
  EXPECT_TRUE(overlay_config.overlay_layer);
  auto toast_config = f.host.fake_window("toast")->config();
  EXPECT_EQ(toast_config.width, 360);
  EXPECT_EQ(toast_config.height, 80);
  EXPECT_FALSE(toast_config.visible_on_all_workspaces);
  EXPECT_FALSE(toast_config.overlay_layer);
  EXPECT_EQ(toast_config.background_color, std::nullopt);
}

// Lets four things go wrong in one init. Each is logged and none ends it, so both default
// shortcuts are bound in the end.
TEST(Recording, InitFallsBackToDefaultShortcutsAndSurvivesWindowFailures) {
  DictationFixture f({.init = false});
  f.host.fail_window_creation("overlay");
  f.host.fail_window_creation("toast");
  // Alt+K is well formed but taken, while "Cmd+" further down has no key after its modifier. The
  // two shortcuts thus fall back for different reasons and log different messages.
  f.shortcuts().hold_elsewhere("Alt+K");
  ZenukConfig config;
  config.hotkey = "Alt+K";
  config.polish_hotkey = "Cmd+";
  overlay::init(f.host, config);
  EXPECT_TRUE(f.capture->wait_warm_up());
  EXPECT_TRUE(f.logs.has(log::Stream::Err,
                         "[zenuk] failed to pre-create overlay window: failed to create window overlay"));
  EXPECT_TRUE(f.logs.has(log::Stream::Err,
                         "[zenuk] failed to pre-create toast window: failed to create window toast"));
  EXPECT_TRUE(
      f.logs.has(log::Stream::Err,
                 "[zenuk] failed to bind toggle hotkey at startup: Hotkey already in use by another app. "
                 "Choose a different one in Settings."));
  EXPECT_TRUE(f.logs.has(log::Stream::Err,
                         "[zenuk] failed to bind polish hotkey at startup: Enter a valid hotkey, e.g. "
                         "Cmd/Ctrl+Shift+Space or Shift+z."));
  EXPECT_TRUE(f.shortcuts().is_registered("CmdOrCtrl+Shift+Space"));
  EXPECT_TRUE(f.shortcuts().is_registered("CmdOrCtrl+Shift+E"));
}

}  // namespace
}  // namespace quorvel
