/*
 * Checks how the global shortcuts are bound, replaced and released, mostly through
 * overlay::apply_hotkey_config, which takes the toggle, push-to-talk and polish keys together and
 * returns their normalised names or an error. Key combinations go to the shortcut registry, while
 * single keys are watched by the key monitor through the key codes kept in ptt. The cancel
 * shortcuts belong to a running recording; their registration and removal are queued with
 * defer_shortcut_op and tied to RECORDING_SESSION, so a late request cannot bind Escape for a
 * recording that has ended. Results are read from the registry, the stored slots, the logs and the
 * toasts.
 */
#include "dictation/overlay.hpp"

#include "dictation/ptt.hpp"

#include "dictation_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace quorvel {
namespace {

using testing::DictationFixture;
using testing::in_order;
using namespace std::chrono_literals;

// The returned error, the log line and the toast must all carry this same text.
const std::string IN_USE = "Hotkey already in use by another app. Choose a different one in Settings.";

// Returns a copy made under the lock, so the caller can compare it freely. An empty result means
// that no combination is bound for the toggle, which is also so when a single key toggles through
// the key monitor.
std::optional<std::string> registered_toggle(testing::FakeHost& host) {
  auto slot = host.state<RegisteredHotkey>();
  std::lock_guard lock(slot->mutex);
  return slot->shortcut;
}

// Spaces around and inside a name are dropped and "opt" becomes "Alt", so " opt + Shift + K " is
// bound, stored and logged as "Alt+Shift+K".
TEST(Shortcuts, ApplyNormalisesAndBindsAllThreeKeys) {
  DictationFixture f;
  auto applied =
      overlay::apply_hotkey_config(f.host, "both", " opt + Shift + K ", "  F5 ", "CmdOrCtrl+Shift+P");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->hotkey, "Alt+Shift+K");
  EXPECT_EQ(applied->push_to_talk_hotkey, "F5");
  EXPECT_EQ(applied->polish_hotkey, "CmdOrCtrl+Shift+P");
  // Compared as a whole list, which also shows that the default shortcuts are gone. F5 is not in
  // it: push-to-talk is watched by the key monitor, under the macOS key code 96.
  EXPECT_EQ(f.shortcuts().registered(), (std::vector<std::string>{"Alt+Shift+K", "CmdOrCtrl+Shift+P"}));
  EXPECT_EQ(registered_toggle(f.host), "Alt+Shift+K");
  EXPECT_EQ(ptt::TARGET_KEY, 96);
  EXPECT_TRUE(f.logs.has(log::Stream::Out, "[zenuk] registered global hotkey \"Alt+Shift+K\" (toggle)"));
  EXPECT_TRUE(f.logs.has(log::Stream::Out,
                         "[zenuk] registered global hotkey \"CmdOrCtrl+Shift+P\" (polish selection)"));
}

// Names are compared after trimming and without regard to case, so " MetaRight" clashes with
// "MetaRight" and "cmdorctrl+shift+k" with "CmdOrCtrl+Shift+K". In the last case the toggle is
// fine by itself, yet it must not be bound, because the polish shortcut is refused.
TEST(Shortcuts, RefusedCombinationsLeaveTheBindingsAsTheyWere) {
  struct Case {
    const char* name;
    const char* toggle;
    const char* ptt;
    const char* polish;
    std::string error;
  } cases[] = {
      {"toggle equals push-to-talk", "MetaRight", " MetaRight", "CmdOrCtrl+Shift+E",
       "Toggle recording key must be different from the Push to Talk key."},
      {"polish equals toggle but for case", "CmdOrCtrl+Shift+K", "MetaRight", "cmdorctrl+shift+k",
       "Polish selected text must be different from Toggle recording."},
      {"empty toggle", "  ", "MetaRight", "CmdOrCtrl+Shift+E",
       "Enter a valid hotkey, e.g. Cmd/Ctrl+Shift+Space or Shift+z."},
      {"invalid polish", "CmdOrCtrl+Shift+K", "MetaRight", "Shift+",
       "Enter a valid hotkey, e.g. Cmd/Ctrl+Shift+Space or Shift+z."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationFixture f;
    auto before = f.shortcuts().registered();
    auto applied = overlay::apply_hotkey_config(f.host, "both", c.toggle, c.ptt, c.polish);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), c.error);
    EXPECT_EQ(f.shortcuts().registered(), before);
  }
}

// The combination passes the checks and fails only when it is registered. The registry and the
// stored toggle must then still name the old combination, and the press at the end shows that its
// handler works.
TEST(Shortcuts, ShortcutHeldByAnotherAppKeepsTheOldBinding) {
  DictationFixture f;
  f.shortcuts().hold_elsewhere("Alt+K");
  auto applied = overlay::apply_hotkey_config(f.host, "both", "Alt+K", "MetaRight", "CmdOrCtrl+Shift+E");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), IN_USE);
  EXPECT_TRUE(f.shortcuts().is_registered("CmdOrCtrl+Shift+Space"));
  EXPECT_FALSE(f.shortcuts().is_registered("Alt+K"));
  EXPECT_EQ(registered_toggle(f.host), "CmdOrCtrl+Shift+Space");
  EXPECT_TRUE(f.logs.has(log::Stream::Err,
                         "[zenuk] " + IN_USE + " (Alt+K is already registered by another application)"));
  EXPECT_TRUE(f.toast_logged(IN_USE));
  EXPECT_TRUE(f.pump_until([&] { return f.toasts() == std::vector<std::string>{IN_USE}; }));

  // The old binding still works.
  ASSERT_TRUE(f.shortcuts().press("CmdOrCtrl+Shift+Space"));
  EXPECT_TRUE(f.wait_until_recording());
}

TEST(Shortcuts, AKeyMissingFromTheKeyboardIsNotCalledAConflict) {
  const std::string missing =
      "The key of this hotkey is not on the current keyboard layout. Choose a different one in Settings.";
  // The lacking field names the shortcut whose key is missing, the toggle in one case and polish
  // in the other, so both have to report the true reason.
  struct Case {
    const char* name;
    const char* toggle;
    const char* polish;
    const char* lacking;
  } cases[] = {
      {"toggle", "Alt+K", "CmdOrCtrl+Shift+E", "Alt+K"},
      {"polish", "CmdOrCtrl+Shift+Space", "Alt+Shift+Q", "Alt+Shift+Q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationFixture f;
    auto before = f.shortcuts().registered();
    f.shortcuts().lack_key_of(c.lacking);
    auto applied = overlay::apply_hotkey_config(f.host, "both", c.toggle, "MetaRight", c.polish);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), missing);
    EXPECT_EQ(f.shortcuts().registered(), before);
    EXPECT_TRUE(f.toast_logged(missing));
    EXPECT_FALSE(f.toast_logged(IN_USE));
  }
}

TEST(Shortcuts, TheDesktopsPortalIsUsedOnlyWhereItBindsTheShortcuts) {
  // The owns field says whether the desktop hands out the shortcuts, and answer is what its portal
  // replies. The bound field stays empty when the portal was not asked; otherwise it is true or
  // false according to the reply.
  struct Case {
    const char* name;
    bool owns;
    Status answer;
    bool asked;
    std::optional<bool> bound;
    std::string line;
  } cases[] = {
      {"an X11 desktop", false, ok(), false, std::nullopt, ""},
      {"a portal that binds them", true, ok(), true, true,
       "[quorvel] global shortcuts bound through the desktop's shortcut portal"},
      {"a portal that binds none", true, fail("the desktop's shortcut portal bound none of the shortcuts"),
       true, false,
       "[quorvel] the desktop's shortcut portal is of no use here (the desktop's shortcut portal bound none "
       "of "
       "the shortcuts); the shortcuts reach other windows only through commands bound in the desktop's "
       "keyboard settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationFixture f({.init = false});
    // Must be in place before init, which sets off the request to the portal.
    if (c.owns) f.shortcuts().own_desktop_shortcuts(c.answer);
    overlay::init(f.host, testing::scenario_config());
    f.host.pump();
    EXPECT_TRUE(f.capture->wait_warm_up());
    auto asked = f.shortcuts().desktop_asked();
    if (!c.asked) {
      EXPECT_TRUE(asked.empty());
    } else {
      // Asserted, not just expected, because the checks below index up to 3.
      ASSERT_EQ(asked.size(), 4u);
      EXPECT_EQ(asked[0].id, "toggle-recording");
      EXPECT_EQ(asked[0].preferred_trigger, "CTRL+SHIFT+space");
      // Escape bound by the desktop would be taken from every application.
      EXPECT_EQ(asked[2].id, "cancel-recording");
      EXPECT_EQ(asked[2].preferred_trigger, "");
      EXPECT_EQ(asked[3].preferred_trigger, "CTRL+SHIFT+e");
    }
    auto state = f.host.state<overlay::DesktopShortcutsState>();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->desktop_owns, c.owns);
    EXPECT_EQ(state->portal_bound, c.bound);
    if (!c.line.empty()) {
      EXPECT_TRUE(f.logs.has(log::Stream::Out, c.line));
    }
    // An empty optional is not equal to true, so this runs only for the portal that bound the
    // shortcuts.
    if (c.bound == true) {
      // The portal's press and release are the push-to-talk hold.
      f.shortcuts().desktop_event("push-to-talk", host::ShortcutState::Pressed);
      EXPECT_TRUE(f.wait_until_recording());
      f.shortcuts().desktop_event("push-to-talk", host::ShortcutState::Released);
      EXPECT_TRUE(f.wait_until_idle());
    }
  }
}

// Modifiers become the portal's upper-case names and a letter becomes lower case: " alt + Super +
// K " gives "ALT+LOGO+k". If one part cannot be carried over, the whole trigger is empty:
// Ctrl+Hyper+K must not shrink to "CTRL+k", which is a different shortcut.
TEST(Shortcuts, PortalTriggersCarryOverWhatTheyCan) {
  struct Case {
    const char* shortcut;
    const char* trigger;
  } cases[] = {
      {"CmdOrCtrl+Shift+Space", "CTRL+SHIFT+space"},
      {" alt + Super + K ", "ALT+LOGO+k"},
      {"Ctrl+F12", "CTRL+F12"},
      {"Escape", "Escape"},
      {"Ctrl+Hyper+K", ""},
      {"Ctrl+PageUp", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay::portal_trigger(c.shortcut), c.trigger) << c.shortcut;
}

// CmdOrCtrl+Shift+E is still bound to polish when the toggle asks for it, and it is refused
// although the same call would move polish to CmdOrCtrl+Shift+P. The refusal ends the whole
// request, so that new polish shortcut is not bound either.
TEST(Shortcuts, TakingThePolishShortcutAsToggleFails) {
  DictationFixture f;
  auto applied =
      overlay::apply_hotkey_config(f.host, "both", "CmdOrCtrl+Shift+E", "MetaRight", "CmdOrCtrl+Shift+P");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), IN_USE);
  EXPECT_TRUE(f.toast_logged(IN_USE));
  EXPECT_EQ(registered_toggle(f.host), "CmdOrCtrl+Shift+Space");
  EXPECT_TRUE(f.shortcuts().is_registered("CmdOrCtrl+Shift+Space"));
  EXPECT_TRUE(f.shortcuts().is_registered("CmdOrCtrl+Shift+E"));  // still the polish shortcut
  EXPECT_FALSE(f.shortcuts().is_registered("CmdOrCtrl+Shift+P"));
}

TEST(Shortcuts, ApplyingTheSameToggleTwiceLeavesItAlone) {
  DictationFixture f;
  // Unbinding a shortcut and binding it again would leave the registry looking the same, so the
  // trace is needed to see the difference. Clearing it leaves only what this call does.
  f.host.trace().clear();
  ASSERT_TRUE(overlay::apply_hotkey_config(f.host, "both", "CmdOrCtrl+Shift+Space", "MetaRight",
                                           "CmdOrCtrl+Shift+E"));
  EXPECT_FALSE(f.host.trace().contains("shortcut:unregister CmdOrCtrl+Shift+Space"));
  EXPECT_FALSE(f.host.trace().contains("shortcut:unregister CmdOrCtrl+Shift+E"));
  EXPECT_TRUE(f.shortcuts().is_registered("CmdOrCtrl+Shift+Space"));
}

// F5 has no modifier, so the toggle leaves the registry, its stored slot becomes empty and the key
// monitor watches for key code 96 instead.
TEST(Shortcuts, SingleKeyToggleMovesToTheKeyMonitor) {
  DictationFixture f;
  ASSERT_TRUE(overlay::apply_hotkey_config(f.host, "both", "F5", "MetaRight", "CmdOrCtrl+Shift+E"));
  EXPECT_FALSE(f.shortcuts().is_registered("CmdOrCtrl+Shift+Space"));
  EXPECT_EQ(registered_toggle(f.host), std::nullopt);
  EXPECT_EQ(ptt::TOGGLE_KEY, 96);

  f.platform().inject_key({platform::KeyEventKind::KeyDown, 96, 0});
  EXPECT_TRUE(f.wait_until_recording());

  // Back to a combination: the bare key stops toggling.
  ASSERT_TRUE(overlay::apply_hotkey_config(f.host, "both", "CmdOrCtrl+Shift+Space", "MetaRight",
                                           "CmdOrCtrl+Shift+E"));
  // The value -1 means that no single key toggles, so F5 and the combination are not active side
  // by side.
  EXPECT_EQ(ptt::TOGGLE_KEY, -1);
  EXPECT_TRUE(f.shortcuts().is_registered("CmdOrCtrl+Shift+Space"));
}

TEST(Shortcuts, PressTogglesAndReleaseDoesNothing) {
  DictationFixture f;
  ASSERT_TRUE(f.shortcuts().press("CmdOrCtrl+Shift+Space"));
  ASSERT_TRUE(f.wait_until_recording());
  ASSERT_TRUE(f.shortcuts().release("CmdOrCtrl+Shift+Space"));
  // Gives a stop wrongly set off by the release time to appear before it is ruled out.
  f.host.pump_for(30ms);
  EXPECT_EQ(f.capture->stops(), 0);
  ASSERT_TRUE(f.shortcuts().press("CmdOrCtrl+Shift+Space"));
  ASSERT_TRUE(f.wait_until_idle());
  EXPECT_EQ(f.capture->stops(), 1);
}

// With the right Command key as push-to-talk, Escape pressed during a hold arrives as
// Super+Escape, so that form is registered too. F5 adds no modifier, and plain Escape is enough.
TEST(Shortcuts, CancelShortcutsFollowThePushToTalkKey) {
  ZenukConfig config;
  config.push_to_talk_hotkey = "F5";
  DictationFixture f({.config = config});
  overlay::toggle_recording(f.host);
  ASSERT_TRUE(f.wait_until_recording());
  EXPECT_FALSE(f.shortcuts().is_registered("Super+Escape"));
  auto slot = f.host.state<RegisteredCancelHotkey>();
  {
    std::lock_guard lock(slot->mutex);
    EXPECT_EQ(slot->accelerators, std::vector<std::string>{"Escape"});
  }
  overlay::toggle_recording(f.host);
  ASSERT_TRUE(f.wait_until_idle());
  // Declared last, so the lock is released before slot and the fixture are destroyed.
  std::lock_guard lock(slot->mutex);
  EXPECT_TRUE(slot->accelerators.empty());
}

// One cancel shortcut that is taken is logged and passed over; the recording goes on, and Escape
// alone still cancels it.
TEST(Shortcuts, CancelShortcutThatCannotBeRegisteredIsSkipped) {
  DictationFixture f;
  f.shortcuts().hold_elsewhere("Super+Escape");
  overlay::toggle_recording(f.host);
  ASSERT_TRUE(f.wait_until_recording());
  EXPECT_TRUE(f.logs.has(log::Stream::Err,
                         "[zenuk] failed to register cancel shortcut (Super+Escape): Super+Escape is already "
                         "registered by another application"));
  ASSERT_TRUE(f.shortcuts().press("Escape"));
  ASSERT_TRUE(f.wait_until_idle());
}

// Escape is only ours while a recording runs, whatever order the deferred
// registration and removal arrive in.
TEST(Shortcuts, EscapeIsNeverLeftRegisteredAfterARecording) {
  DictationFixture f;
  auto grab = [&](std::uint64_t session) {
    // The session number is copied when the request is made. When the operation runs later, it
    // still names the recording that asked, and can be told from the current one.
    overlay::defer_shortcut_op(
        f.host, [session](host::App& app) { overlay::register_cancel_shortcuts(app, session); });
  };
  auto remove = [&] { overlay::defer_shortcut_op(f.host, overlay::teardown_ui); };
  // Deferred operations run in the order asked for, so once one asked for
  // last has run, all before it have.
  auto settle = [&] {
    // Shared with the queued operation, which may still run after this function has given up
    // waiting.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    overlay::defer_shortcut_op(f.host, [ran](host::App&) { *ran = true; });
    ASSERT_TRUE(f.pump_until([&] { return ran->load(); }));
  };

  // Registration requested, then the recording stops before it ran.
  std::uint64_t session = overlay::RECORDING_SESSION.load();
  grab(session);
  // Raising the counter stands for the end of the recording. If the registration was asked for in
  // session 5, it runs when the counter is at 6 and must bind nothing.
  overlay::RECORDING_SESSION.fetch_add(1);
  remove();
  settle();
  EXPECT_FALSE(f.shortcuts().is_registered("Escape"));

  // The stop's removal overtakes a registration its recording asked for
  // just before it ended.
  session = overlay::RECORDING_SESSION.load();
  // Here the removal runs first, so nothing would take Escape away again if the late registration
  // went through. Only its outdated session number keeps it out.
  overlay::RECORDING_SESSION.fetch_add(1);
  remove();
  grab(session);
  settle();
  EXPECT_FALSE(f.shortcuts().is_registered("Escape"));

  // A live recording's registration, then its removal.
  session = overlay::RECORDING_SESSION.load();
  grab(session);
  settle();
  EXPECT_TRUE(f.shortcuts().is_registered("Escape"));
  overlay::RECORDING_SESSION.fetch_add(1);
  remove();
  settle();
  EXPECT_FALSE(f.shortcuts().is_registered("Escape"));
  EXPECT_FALSE(f.shortcuts().is_registered("Super+Escape"));

  // The removal of one recording never takes the cancel key of the next.
  remove();
  session = overlay::RECORDING_SESSION.load();
  // The removal is ahead in the queue and the session is current, so this registration runs last
  // and has to stay.
  grab(session);
  settle();
  EXPECT_TRUE(f.shortcuts().is_registered("Escape"));
}

TEST(Shortcuts, DeferredOperationsRunInRequestOrder) {
  auto timings = testing::fast_timings();
  // With a real delay many requests wait at the same time, so their order must not depend on which
  // delay happens to end first.
  timings.shortcut_defer = 2ms;
  DictationFixture f({.timings = timings});
  // Needs no lock: the operations run on the main thread, which is the thread that pumps here.
  std::vector<int> ran;
  for (int i = 0; i < 40; ++i)
    overlay::defer_shortcut_op(f.host, [&ran, i](host::App&) { ran.push_back(i); });
  ASSERT_TRUE(f.pump_until([&] { return ran.size() == 40; }));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
}

TEST(Shortcuts, DeferredOperationIsDroppedWhenTheLoopIsGone) {
  DictationFixture f;
  // Closed before the request, so handing the operation to the main thread has to fail, be logged
  // and leave the operation undone.
  f.host.close_main_thread();
  overlay::defer_shortcut_op(f.host, overlay::teardown_ui);
  auto deadline = std::chrono::steady_clock::now() + testing::WAIT_LIMIT;
  // A closed loop cannot be pumped, so the log is polled; the deadline keeps a missing message
  // from hanging the test.
  while (!f.logs.has_prefix(log::Stream::Err, "[zenuk] defer_shortcut_op:") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(
      f.logs.has(log::Stream::Err,
                 "[zenuk] defer_shortcut_op: failed to dispatch to main thread: event loop is closed"));
}

TEST(Shortcuts, ApplySetsUpPushToTalkWithThePrompt) {
  DictationFixture f;
  // Trust is withdrawn only after the fixture's set-up. The key monitor therefore exists already,
  // and the last check shows that applying the keys adds no second one.
  f.platform().set_trusted(false);
  f.platform().set_prompt_result(false);
  ASSERT_TRUE(
      overlay::apply_hotkey_config(f.host, "both", "CmdOrCtrl+Shift+Space", "AltRight", "CmdOrCtrl+Shift+E"));
  // The macOS key code of the right Option key, followed by the flag bit that is set while Option
  // is down.
  EXPECT_EQ(ptt::TARGET_KEY, 61);
  EXPECT_EQ(ptt::TARGET_MODIFIER_MASK, 0x80000u);
  // The trust prompt shows once per process; without trust the pane opens.
  EXPECT_LE(f.platform().prompts_shown(), 1);
  EXPECT_FALSE(f.platform().opened_panes().empty());
  EXPECT_EQ(f.platform().key_monitor_count(), 1u);  // installed at set-up, while trusted
}

}  // namespace
}  // namespace quorvel
