/*
 * Checks push-to-talk at three levels. The KeyMachine tests hand key events straight to the state
 * machine and compare the commands it returns. The listener tests look at what key set-up installs
 * on the fake platform, and the worker tests inject keys through the installed monitor and watch
 * recordings start and stop. The key state lives in globals of the ptt namespace, so every test
 * starts from the resets, either its own or those of a fixture. Keys must be set up before events
 * are fed, since the machine compares each event with them.
 */
#include "dictation/ptt.hpp"

#include "dictation/overlay.hpp"
#include "support/fake_host.hpp"
#include "support/log_capture.hpp"

#include "dictation_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel {
namespace {

using platform::KeyEvent;
using platform::KeyEventKind;
using ptt::PttCmd;
using testing::FakeHost;

// The masks and codes below repeat the values of the key table, so events built from them match
// keys that were set up by identifier.
constexpr std::uint64_t CMD = 0x100000;
constexpr std::uint64_t SHIFT = 0x20000;
// KEY_A is 0, a real key code, which is why an unset key is stored as -1 and not as 0.
constexpr std::uint16_t META_RIGHT = 54, META_LEFT = 55, SHIFT_LEFT = 56, ESCAPE = 53, F5 = 96, KEY_A = 0;

// A modifier event does not say whether the key went down or up; that shows only in the flags left
// after the change. So flags(META_RIGHT, CMD) is a press and flags(META_RIGHT, 0) a release.
KeyEvent flags(std::uint16_t code, std::uint64_t modifier_flags) {
  return {KeyEventKind::FlagsChanged, code, modifier_flags};
}
// Auto-repeat is written as several of these in a row without an up between them.
KeyEvent down(std::uint16_t code, std::uint64_t modifier_flags = 0) {
  return {KeyEventKind::KeyDown, code, modifier_flags};
}
KeyEvent up(std::uint16_t code, std::uint64_t modifier_flags = 0) {
  return {KeyEventKind::KeyUp, code, modifier_flags};
}

// The key state machine on its own: keys are set up as the settings would,
// without trust, so no listener or worker starts.
class KeyMachine : public ::testing::Test {
 protected:
  // Both resets are needed because the key state is global and a hold left by one test would
  // swallow the first press of the next.
  void SetUp() override {
    overlay::reset_for_tests();
    ptt::reset_for_tests();
    host.fake_platform().set_trusted(false);
  }
  // The true forces the machine on although the platform is untrusted, and the final false in both
  // calls leaves out the permission prompt. Without a toggle argument any earlier toggle key is
  // cleared. A failed ASSERT leaves only this helper, so the calling test would go on.
  void keys(const std::string& push_to_talk, std::optional<std::string> toggle = std::nullopt) {
    ptt::set_toggle_key_with_permission_mode(host, toggle, false);
    ASSERT_TRUE(ptt::apply_with_permission_mode(host, true, push_to_talk, false));
  }
  // Returns just the commands that came out, in order; an event without a command leaves no entry.
  // State carries over from one call to the next, so a hold may begin in one feed and end in
  // another.
  std::vector<PttCmd> feed(std::initializer_list<KeyEvent> events) {
    std::vector<PttCmd> sent;
    for (const auto& e : events)
      if (auto cmd = ptt::mac::key_event_command(e)) sent.push_back(*cmd);
    return sent;
  }

  FakeHost& host = FakeHost::leaked();
  testing::LogCapture logs;
};

using Cmds = std::vector<PttCmd>;

// Each event comes twice: the machine must compare it with the hold it remembers, or repeated
// flags would start or stop a recording again.
TEST_F(KeyMachine, ModifierPushToTalkPressesAndReleasesOnce) {
  keys("MetaRight");
  EXPECT_EQ(feed({flags(META_RIGHT, CMD), flags(META_RIGHT, CMD)}), (Cmds{PttCmd::Pressed}));
  EXPECT_EQ(feed({flags(META_RIGHT, 0), flags(META_RIGHT, 0)}), (Cmds{PttCmd::Released}));
  // Left Command, and key downs of the right one, do nothing.
  EXPECT_EQ(feed({flags(META_LEFT, CMD), flags(META_LEFT, 0), down(META_RIGHT, CMD), up(META_RIGHT)}),
            Cmds{});
}

TEST_F(KeyMachine, ApplyingTheKeyAgainDuringAHoldKeepsItOnlyForTheSameKey) {
  struct Case {
    const char* again;
    Cmds on_release;
  } cases[] = {
      {"MetaRight", Cmds{PttCmd::Released}},  // start-up's second arming: the release still stops
      {"F5", Cmds{}},                         // another key: the old hold is forgotten
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.again);
    keys("MetaRight");
    EXPECT_EQ(feed({flags(META_RIGHT, CMD)}), (Cmds{PttCmd::Pressed}));
    // Applied between press and release, while the hold is still open.
    ASSERT_TRUE(ptt::apply_with_permission_mode(host, true, c.again, false));
    EXPECT_EQ(feed({flags(META_RIGHT, 0)}), c.on_release);
    // False on both paths by now, so no stale hold can block the next press.
    EXPECT_FALSE(ptt::HELD);
  }
}

TEST_F(KeyMachine, CancelKeyDuringHoldCancelsAndSilencesTheRelease) {
  keys("MetaRight");
  EXPECT_EQ(feed({down(ESCAPE)}), Cmds{});  // no hold: Escape belongs to other applications
  // Escape carries the Command flag because the key is still held. The four events give two
  // commands: the release must stay silent, as the recording it would stop has already been
  // cancelled.
  EXPECT_EQ(feed({flags(META_RIGHT, CMD), down(ESCAPE, CMD), up(ESCAPE, CMD), flags(META_RIGHT, 0)}),
            (Cmds{PttCmd::Pressed, PttCmd::Cancel}));
  // The next hold is a fresh one.
  EXPECT_EQ(feed({flags(META_RIGHT, CMD), flags(META_RIGHT, 0)}), (Cmds{PttCmd::Pressed, PttCmd::Released}));
}

TEST_F(KeyMachine, OrdinaryPushToTalkKeyIgnoresAutoRepeat) {
  keys("F5");
  // Three downs make one press. The flags event in the middle is ignored, since an ordinary key is
  // released by its key up, and the second up finds no hold to end.
  EXPECT_EQ(feed({down(F5), down(F5), down(F5), flags(F5, 0), up(F5), up(F5)}),
            (Cmds{PttCmd::Pressed, PttCmd::Released}));
}

// The press cannot tell yet whether a chord will follow, so the decision waits for the release.
TEST_F(KeyMachine, BareModifierToggleFiresOnReleaseOnlyWhenAlone) {
  keys("MetaRight", "MetaLeft");
  EXPECT_EQ(feed({flags(META_LEFT, CMD)}), Cmds{});
  EXPECT_EQ(feed({flags(META_LEFT, 0)}), (Cmds{PttCmd::Toggle}));

  // Shift held first, or joining while Command is down: a chord, no toggle.
  EXPECT_EQ(feed({flags(SHIFT_LEFT, SHIFT), flags(META_LEFT, SHIFT | CMD), flags(META_LEFT, SHIFT),
                  flags(SHIFT_LEFT, 0)}),
            Cmds{});
  // Shift is up again before Command is released, so the flags at the end look like a lone key.
  // The machine has to remember that another modifier joined in.
  EXPECT_EQ(feed({flags(META_LEFT, CMD), flags(SHIFT_LEFT, SHIFT | CMD), flags(SHIFT_LEFT, CMD),
                  flags(META_LEFT, 0)}),
            Cmds{});
  // Typing a letter while it is down (Command+A) is a shortcut, not a toggle.
  EXPECT_EQ(feed({flags(META_LEFT, CMD), down(KEY_A, CMD), up(KEY_A, CMD), flags(META_LEFT, 0)}), Cmds{});
  // A key up of another key alone does not disarm.
  EXPECT_EQ(feed({flags(META_LEFT, CMD), up(KEY_A, CMD), flags(META_LEFT, 0)}), (Cmds{PttCmd::Toggle}));
}

TEST_F(KeyMachine, OrdinaryToggleKeyFiresOnEveryFreshKeyDown) {
  keys("MetaRight", "F5");
  // The second down is auto-repeat; the up makes the third one fresh, hence two toggles out of
  // five events.
  EXPECT_EQ(feed({down(F5), down(F5), up(F5), down(F5), up(F5)}), (Cmds{PttCmd::Toggle, PttCmd::Toggle}));
}

TEST_F(KeyMachine, ScreenLockDuringHoldCancelsAndSilencesTheRelease) {
  keys("MetaRight");
  EXPECT_EQ(feed({flags(META_RIGHT, CMD)}), (Cmds{PttCmd::Pressed}));
  // Called directly, as no observer is installed without trust.
  ptt::mac::on_session_interrupted();
  // This mark has to outlast the interruption, because the physical release arrives later and must
  // send nothing.
  EXPECT_TRUE(ptt::HOLD_CANCELLED);
  EXPECT_EQ(feed({flags(META_RIGHT, 0)}), Cmds{});
  EXPECT_TRUE(logs.has(log::Stream::Out,
                       "[zenuk] session interrupted (screen lock/sleep) — discarded active recording"));
}

TEST_F(KeyMachine, DisabledMachineForgetsHoldsAndSendsNothing) {
  keys("MetaRight");
  EXPECT_EQ(feed({flags(META_RIGHT, CMD)}), (Cmds{PttCmd::Pressed}));
  // Setting the flag does not end the hold by itself; the next event does, while returning no
  // command.
  ptt::ENABLED = false;
  EXPECT_EQ(feed({flags(META_RIGHT, 0)}), Cmds{});
  EXPECT_FALSE(ptt::HELD);
}

TEST_F(KeyMachine, KeySetUpWritesTheStatics) {
  keys("F5", "MetaLeft");
  EXPECT_EQ(ptt::TARGET_KEY, 96);
  // A zero mask marks an ordinary key, followed by key down and up; a nonzero mask marks a
  // modifier, followed by its flags.
  EXPECT_EQ(ptt::TARGET_MODIFIER_MASK, 0u);
  EXPECT_EQ(ptt::TOGGLE_KEY, 55);
  EXPECT_EQ(ptt::TOGGLE_MODIFIER_MASK, CMD);
  EXPECT_TRUE(ptt::ENABLED);

  // A key without a code never matches, and says so.
  keys("Numpad1", " ");
  EXPECT_EQ(ptt::TARGET_KEY, -1);
  // Blank text counts as having no toggle key.
  EXPECT_EQ(ptt::TOGGLE_KEY, -1);
  EXPECT_TRUE(
      logs.has(log::Stream::Err, "[zenuk] Push to Talk key \"Numpad1\" has no macOS keycode mapping"));
  EXPECT_TRUE(ptt::ENABLED);  // forced on by the push-to-talk set-up

  ptt::set_toggle_key_with_permission_mode(host, "Numpad2", false);
  EXPECT_TRUE(logs.has(log::Stream::Err, "[zenuk] toggle key \"Numpad2\" has no macOS keycode mapping"));

  // Without force and without a bare toggle key, nothing is interpreted.
  ptt::set_toggle_key_with_permission_mode(host, std::nullopt, false);
  // Returns true although the listener is put off: missing permission is not an error of the key
  // set-up.
  ASSERT_TRUE(ptt::apply_with_permission_mode(host, false, "MetaRight", false));
  EXPECT_FALSE(ptt::ENABLED);
  EXPECT_TRUE(
      logs.has(log::Stream::Out, "[zenuk] Accessibility not granted — Push to Talk deferred until trusted"));
}

TEST(PttListener, UntrustedWithPromptShowsThePromptAndOpensThePane) {
  overlay::reset_for_tests();
  ptt::reset_for_tests();
  auto& host = FakeHost::leaked();
  host.fake_platform().set_trusted(false);
  host.fake_platform().set_prompt_result(false);
  ASSERT_TRUE(ptt::apply_with_permission_mode(host, true, "MetaRight", true));
  EXPECT_EQ(host.fake_platform().prompts_shown(), 1);
  EXPECT_FALSE(host.fake_platform().opened_panes().empty());
  // Monitors are installed while the host is pumped, so the zero count below means something only
  // after this.
  host.pump();
  EXPECT_EQ(host.fake_platform().key_monitor_count(), 0u);
  // Has to stay false, or a later set-up would take the listener for installed and skip it.
  EXPECT_FALSE(ptt::STARTED);
}

TEST(PttListener, InstallsOnceAndRetriesAfterAFailure) {
  overlay::reset_for_tests();
  ptt::reset_for_tests();
  auto& host = FakeHost::leaked();
  testing::LogCapture logs;
  host.fake_platform().fail_key_monitors("monitors refused");
  ASSERT_TRUE(ptt::apply_with_permission_mode(host, true, "MetaRight", false));
  host.pump();
  EXPECT_TRUE(logs.has(log::Stream::Err, "[zenuk] Push to Talk listener failed to start: monitors refused"));
  EXPECT_FALSE(ptt::STARTED);

  // The next key set-up tries again; a second one finds it installed.
  host.fake_platform().allow_key_monitors();
  ASSERT_TRUE(ptt::apply_with_permission_mode(host, true, "MetaRight", false));
  host.pump();
  // The key changes but the monitor stays: it passes events on, and the current key is read from
  // the globals.
  ASSERT_TRUE(ptt::apply_with_permission_mode(host, true, "F5", false));
  host.pump();
  EXPECT_EQ(host.fake_platform().key_monitor_count(), 1u);
  EXPECT_TRUE(logs.has(log::Stream::Out, "[zenuk] Push to Talk key monitor installed"));
  // Counted over all three set-ups, the failed one included, so a retry must not register the
  // screen observers twice.
  EXPECT_EQ(testing::DictationFixture::count(host.trace().lines(), "platform:on_screen_locked"), 1u);
  EXPECT_EQ(testing::DictationFixture::count(host.trace().lines(), "platform:on_displays_slept"), 1u);
}

TEST(PttListener, AccessibilityPaneOpensAtMostOncePerDebounce) {
  overlay::reset_for_tests();
  ptt::reset_for_tests();
  auto t = overlay::timings();
  // Long enough that the second call comes within it on a busy machine.
  t.accessibility_pane_debounce = std::chrono::milliseconds(1000);
  overlay::set_timings(t);
  auto& host = FakeHost::leaked();
  testing::LogCapture logs;
  ptt::mac::open_accessibility_privacy_settings_debounced(host);
  ptt::mac::open_accessibility_privacy_settings_debounced(host);
  EXPECT_EQ(host.fake_platform().opened_panes().size(), 1u);
  // Outlasts the 1000 ms window by 100 ms, so the third call opens the pane again and the total is
  // two.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ptt::mac::open_accessibility_privacy_settings_debounced(host);
  EXPECT_EQ(
      host.fake_platform().opened_panes(),
      (std::vector<std::string>(
          2,
          "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Accessibility")));
  EXPECT_TRUE(logs.has(
      log::Stream::Out,
      "[zenuk] opened Accessibility settings via "
      "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Accessibility"));
}

// Key events through the installed monitor reach the worker, which drives
// the recording.
TEST(PttWorker, PushToTalkHoldRecordsAndReleaseStops) {
  testing::DictationFixture f;
  ASSERT_EQ(f.platform().key_monitor_count(), 1u);
  f.platform().inject_key(flags(META_RIGHT, CMD));
  // Recording starts on another thread, so the test waits for the cancel shortcut and the
  // delivered audio. An earlier release could stop a capture that holds no clip yet.
  ASSERT_TRUE(f.wait_until_recording());
  EXPECT_EQ(f.capture->starts(), 1);
  EXPECT_EQ(f.tray_text(), "Stop Recording");

  f.platform().inject_key(flags(META_RIGHT, 0));
  ASSERT_TRUE(f.wait_until_idle());
  EXPECT_EQ(f.capture->stops(), 1);
  EXPECT_EQ(f.tray_text(), "Start Recording");
  // The clip had voice: the capsule went on to processing.
  auto phases = f.phases();
  // The fixture's clip has 32000 samples, almost all at 3 with a single one at 5000, and that peak
  // is what counts as voice.
  EXPECT_TRUE(testing::in_order(phases, {"recording", "processing"}));
}

TEST(PttWorker, ChordWithBareModifierToggleDoesNotRecord) {
  ZenukConfig config = testing::scenario_config();
  config.hotkey = "MetaLeft";
  testing::DictationFixture f({.config = config});
  // Guards the rest of the test: without a toggle key the chord below would start nothing for the
  // wrong reason.
  ASSERT_EQ(ptt::TOGGLE_KEY, 55);
  // Command+Shift used as a chord...
  f.platform().inject_key(flags(META_LEFT, CMD));
  f.platform().inject_key(flags(SHIFT_LEFT, CMD | SHIFT));
  f.platform().inject_key(flags(SHIFT_LEFT, CMD));
  f.platform().inject_key(flags(META_LEFT, 0));
  // There is no event to wait for when nothing should happen, so a wrongly started recording gets
  // 50 ms to show itself.
  f.host.pump_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.capture->starts(), 0);
  EXPECT_FALSE(overlay::is_recording(f.host));

  // ...and alone, which toggles on release.
  f.platform().inject_key(flags(META_LEFT, CMD));
  f.platform().inject_key(flags(META_LEFT, 0));
  ASSERT_TRUE(f.wait_until_recording());
  // The same lone press and release now ends the recording, since toggling depends on whether one
  // is running.
  f.platform().inject_key(flags(META_LEFT, CMD));
  f.platform().inject_key(flags(META_LEFT, 0));
  ASSERT_TRUE(f.wait_until_idle());
  EXPECT_EQ(f.capture->stops(), 1);
}

}  // namespace
}  // namespace quorvel
