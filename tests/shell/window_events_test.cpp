/*
 * Feeds host events into the application's entry points and checks what reaches the windows and
 * the settings page: close requests, reopens, second launches, deep links and the reply about
 * desktop shortcuts. Reopens and second launches begin off the main thread and post their window
 * work, which runs when the fixture pumps the host. A reopen is weighed against the preview phase
 * and two process-wide deadlines. Sign-in links are emitted as events and also kept in a
 * process-wide list until taken, so state passes from test to test unless it is reset or drained.
 */
#include "shell/lib.hpp"
#include "shell/tray.hpp"
#include "support/fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"
#include "support/threads.hpp"
#include "support/time.hpp"
#include "transcript/preview.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel {
namespace {

using testing::FakeHost;
using testing::in_order;

// Reopen and retry threads keep a reference to the host, so it lives on.
struct Fixture {
  FakeHost& host = FakeHost::leaked();
  std::shared_ptr<testing::FakeWindow> main;

  explicit Fixture(bool with_main = true) {
    // Both deadlines outlive a test, and either one left in the future would suppress the next
    // test's reopen.
    preview::SUPPRESS_REOPEN_UNTIL_MS = 0;
    tray::SUPPRESS_SETTINGS_REOPEN_UNTIL_MS = 0;
    // Registered for every test, because set_preview_active uses the session without checking that
    // it exists.
    host.manage(PreviewSession{});
    if (with_main) {
      (void)host.create_window({.label = "main", .visible = false});
      main = host.fake_window("main");
    }
    (void)host.create_window({.label = "overlay", .visible = true});
    host.trace().clear();
  }

  void set_preview_active(bool active) {
    auto session = host.state<PreviewSession>();
    std::lock_guard lock(session->mutex);
    session->phase = active ? PreviewSession::Phase::Transcribing : PreviewSession::Phase::Idle;
  }

  // Sends a reopen and pumps until its task has run on the main thread.
  void reopen() {
    lib::on_run_event(host, {host::RunEventKind::Reopen, false});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      // Returns once the task has run, whatever it decided. A test that then finds the window
      // hidden knows the reopen was refused and not merely late.
      if (host.pump() > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the reopen task never ran";
  }

  // A second launch as the single-instance service delivers it: on another
  // thread, then the main thread runs what it posted.
  void second_launch(std::vector<std::string> args) {
    std::thread pool([&] { lib::on_second_launch(host, std::move(args), "/"); });
    pool.join();
    // Looks at the whole trace so far, so a test that launches more than once must clear the trace
    // between launches.
    EXPECT_FALSE(host.trace().contains("window:main:show")) << "window work must wait for the main thread";
    // The join guarantees that everything the launch posted is already queued, so one pump is
    // enough and no polling is needed.
    host.pump();
  }

  std::vector<std::string> auth_urls() const {
    std::vector<std::string> out;
    for (const auto& e : host.emitted("quorvel-auth-url")) {
      EXPECT_EQ(e.target, "*");
      out.push_back(e.payload.get<std::string>());
    }
    return out;
  }
};

TEST(WindowEvents, ClosingTheSettingsWindowHidesIt) {
  Fixture f;
  ASSERT_TRUE(f.main->show());
  bool prevented = false;
  // The event carries a pointer to the flag; the handler vetoes the close by setting it, and the
  // host would read it afterwards.
  host::WindowEvent close{host::WindowEventKind::CloseRequested, "main", false, &prevented};
  lib::on_window_event(f.host, close);
  EXPECT_TRUE(prevented);
  EXPECT_FALSE(f.main->visible());
  // Hidden and not closed, so the same window can be shown again later.
  EXPECT_FALSE(f.host.trace().contains("window:main:close"));
}

TEST(WindowEvents, OtherWindowsAndEventsAreNotIntercepted) {
  Fixture f;
  // "Main" differs from "main" only by its capital: labels are compared exactly.
  for (std::string label : {"overlay", "toast", "preview", "update-dialog", "Main"}) {
    bool prevented = false;
    host::WindowEvent close{host::WindowEventKind::CloseRequested, label, false, &prevented};
    lib::on_window_event(f.host, close);
    EXPECT_FALSE(prevented) << label;
  }
  ASSERT_TRUE(f.main->show());
  // Drops the line that show() left, so the empty trace below speaks for the four events alone.
  f.host.trace().clear();
  for (auto kind : {host::WindowEventKind::Focused, host::WindowEventKind::Unfocused,
                    host::WindowEventKind::Moved, host::WindowEventKind::Destroyed}) {
    bool prevented = false;
    host::WindowEvent event{kind, "main", false, &prevented};
    lib::on_window_event(f.host, event);
    EXPECT_FALSE(prevented);
  }
  EXPECT_TRUE(f.host.trace().lines().empty());
  EXPECT_TRUE(f.main->visible());
}

TEST(Reopen, ShowsSettingsFromItsOwnThread) {
  Fixture f;
  std::vector<std::string> threads;
  // The observer holds a reference to the local vector, so it must be removed before the test
  // returns.
  set_spawn_observer([&](const std::string& name) { threads.push_back(name); });
  f.reopen();
  set_spawn_observer(nullptr);
  ASSERT_FALSE(threads.empty());
  // Only the first name is checked, because showing the settings window may start its own retry
  // thread afterwards.
  EXPECT_EQ(threads.front(), "zenuk-dock-reopen");
  EXPECT_TRUE(f.main->visible());
  EXPECT_TRUE(in_order(f.host.trace().lines(), {"window:main:show", "window:main:set_focus"}));
}

TEST(Reopen, OtherRunEventsAreIgnored) {
  Fixture f;
  // Exit writes out history entries that are still waiting; this host has no history state, so
  // even that leaves no trace.
  for (auto kind : {host::RunEventKind::Ready, host::RunEventKind::ExitRequested, host::RunEventKind::Exit})
    lib::on_run_event(f.host, {kind, true});
  // A reopen works through a thread and a posted task, so a wrong reaction would show up late; the
  // short pump gives it time to appear.
  f.host.pump_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(f.host.trace().lines().empty());
}

TEST(Reopen, NothingWhileAPreviewIsActive) {
  Fixture f;
  f.set_preview_active(true);
  f.reopen();
  EXPECT_FALSE(f.main->visible());
}

TEST(Reopen, DeadlinesAheadSuppressAndPastOnesDoNot) {
  struct Case {
    const char* what;
    // Going by the case names, the deadline lies 8 s after a recording starts: 5 s ago leaves 3 s
    // ahead, 9 s ago is 1 s past.
    std::int64_t recording_offset_ms;  // relative to now; 0 for none
    std::int64_t settings_offset_ms;
    bool shows;
  } cases[] = {
      {"recording started 5 s ago (deadline 3 s ahead)", 3000, 0, false},
      {"recording started 9 s ago (deadline 1 s past)", -1000, 0, true},
      {"settings presented a moment ago", 0, 700, false},
      {"settings presented over a second ago", 0, -5, true},
      {"deadline equal to now", 0, 1, true},  // reached by the time the task reads the clock
  };
  for (const auto& c : cases) {
    Fixture f;
    std::uint64_t now = now_unix_ms();
    // The offset is signed and the clock value is not; unsigned wrap-around still gives the right
    // sum, so 10000 plus -1000 is 9000.
    if (c.recording_offset_ms) preview::SUPPRESS_REOPEN_UNTIL_MS = now + c.recording_offset_ms;
    if (c.settings_offset_ms) tray::SUPPRESS_SETTINGS_REOPEN_UNTIL_MS = now + c.settings_offset_ms;
    // Only the "equal to now" case has offset 1. Waiting until the clock reaches the deadline
    // shows that a deadline holds only while it is still ahead.
    if (c.settings_offset_ms == 1) {
      // Wait until the clock has reached the deadline.
      while (now_unix_ms() < now + 1) std::this_thread::yield();
    }
    f.reopen();
    EXPECT_EQ(f.main->visible(), c.shows) << c.what;
  }
}

TEST(Reopen, RightAfterAPresentationDoesNothing) {
  Fixture f;
  // Sets the settings deadline about a second ahead, and the reopen below must fall within that
  // second to be refused.
  tray::present_settings_window(f.host);
  (void)f.main->hide();
  std::size_t before = f.main->scripts().size();
  f.reopen();
  EXPECT_EQ(f.main->scripts().size(), before);
  EXPECT_FALSE(f.main->visible());
}

TEST(SecondLaunch, ForwardsTheFirstSignInLinkThenShowsSettings) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> sent;
  } cases[] = {
      {"no arguments", {}, {}},
      {"no link", {"/usr/bin/quorvel", "--minimized"}, {}},
      {"sign-in link",
       {"/usr/bin/quorvel", "quorvel://auth/callback?code=0123456789abcdef&state=x"},
       {"quorvel://auth/callback?code=0123456789abcdef&state=x"}},
      {"bare scheme of exactly 10 bytes", {"quorvel://"}, {"quorvel://"}},
      {"shorter than 10 bytes", {"quorvel:/", "quorvel:"}, {}},
      {"scheme in upper case", {"QUORVEL://auth?code=0123456789abcdef"}, {}},
      {"single slash", {"quorvel:/auth?code=0123456789abcdef"}, {}},
      {"another scheme", {"https://quorvel.app/auth?code=0123456789abcdef", "xquorvel://a"}, {}},
      {"two links: only the first", {"quorvel://first", "quorvel://second"}, {"quorvel://first"}},
      {"link after other arguments", {"--flag", "quorvel://late"}, {"quorvel://late"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Minimized as well as hidden, so the launch has to undo both, whether or not it brought a
    // link.
    f.main->set_minimized(true);
    f.second_launch(c.args);
    EXPECT_EQ(f.auth_urls(), c.sent) << c.what;
    EXPECT_TRUE(f.main->visible()) << c.what;
    EXPECT_FALSE(*f.main->is_minimized()) << c.what;
    EXPECT_TRUE(in_order(f.host.trace().lines(),
                         {"window:main:unminimize", "window:main:show", "window:main:set_focus"}))
        << c.what;
    // Unlike a presentation from the tray, a second launch moves no deadline.
    EXPECT_EQ(tray::SUPPRESS_SETTINGS_REOPEN_UNTIL_MS.load(), 0u) << c.what;
  }
}

TEST(SecondLaunch, AnActionWhileTheAppStartsIsIgnoredAndShowsNoWindow) {
  // Set-up has not run: the modules the actions need are not there yet.
  lib::reset_for_tests();
  for (const char* action : {"--toggle-recording", "--polish-selection", "--push-to-talk-press"}) {
    SCOPED_TRACE(action);
    testing::LogCapture logs;
    Fixture f;
    f.second_launch({"/usr/bin/quorvel", action});
    EXPECT_TRUE(logs.has(log::Stream::Out, std::string("[quorvel] second launch: ") + action +
                                               " ignored, Quorvel is still starting"));
    // second_launch already checked this before pumping; here it also covers the tasks that the
    // pump ran.
    EXPECT_FALSE(f.host.trace().contains("window:main:show"));
    EXPECT_FALSE(f.main->visible());
  }
}

TEST(DesktopShortcuts, TheSettingsPageLearnsWhetherAndWhatTheDesktopMustBind) {
  const std::string fallback =
      "This desktop's shortcut portal did not bind the shortcuts. Bind the commands below in your desktop's "
      "keyboard settings.";
  struct Case {
    const char* name;
    bool owns;
    std::optional<bool> portal_bound;
    bool desktop_binds;
    host::Json notice;
  } cases[] = {
      {"X11", false, std::nullopt, false, nullptr},
      {"Wayland, the portal has not answered", true, std::nullopt, true, nullptr},
      {"Wayland, the portal binds them", true, true, false, nullptr},
      {"Wayland, the portal fell back", true, false, true, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case, since a host keeps the first state registered and would ignore
    // the next one.
    FakeHost& host = FakeHost::leaked();
    overlay::DesktopShortcutsState state;
    state.desktop_owns = c.owns;
    state.portal_bound = c.portal_bound;
    host.manage(std::move(state));
    host.set_launcher_path("/opt/quorvel/bin/quorvel");
    auto reply = lib::desktop_shortcuts_json(host);
    // The desktop has to bind the shortcuts when it owns them and the portal has not confirmed
    // them. No answer yet therefore counts like a refusal, but only a real refusal brings the
    // notice.
    EXPECT_EQ(reply["desktop_binds"], c.desktop_binds);
    EXPECT_EQ(reply["notice"], c.notice);
    EXPECT_EQ(reply["commands"]["push_to_talk_release"], "/opt/quorvel/bin/quorvel --push-to-talk-release");
  }
  // A path is one word of the command line, whatever it holds.
  struct Path {
    const char* path;
    const char* toggle;
  } paths[] = {
      {"/home/ann/.local/bin/quorvel", "/home/ann/.local/bin/quorvel --toggle-recording"},
      {"/home/ann/My Apps/bin/quorvel", "'/home/ann/My Apps/bin/quorvel' --toggle-recording"},
      {"/home/o'neil/$(x)/quorvel", "'/home/o'\\''neil/$(x)/quorvel' --toggle-recording"},
  };
  for (const auto& p : paths) {
    FakeHost& host = FakeHost::leaked();
    host.set_launcher_path(p.path);
    EXPECT_EQ(lib::desktop_shortcuts_json(host)["commands"]["toggle"], p.toggle) << p.path;
  }
  // Without a launcher the command goes by its name.
  EXPECT_EQ(lib::desktop_shortcuts_json(FakeHost::leaked())["commands"]["cancel"],
            "quorvel --cancel-recording");
}

// The link is sent on even though there is no window to show, so a missing window must not end the
// launch early.
TEST(SecondLaunch, WithoutASettingsWindowOnlyForwardsTheLink) {
  Fixture f(/*with_main=*/false);
  f.second_launch({"quorvel://auth?code=0123456789abcdef"});
  EXPECT_EQ(f.auth_urls(), std::vector<std::string>{"quorvel://auth?code=0123456789abcdef"});
}

// The kept links are process-wide and other tests add to them, so the list is emptied before
// anything is sent.
TEST(SecondLaunch, KeepsTheLinksUntilThePageTakesThem) {
  Fixture f;
  (void)lib::take_links();
  // Sent while the settings page still loads, so heard by nobody there.
  f.second_launch({"/usr/bin/quorvel", "quorvel://auth?code=0123456789abcdef"});
  // Links from a second launch and from the deep-link service land in one list in order of
  // arrival, and those of another scheme are left out.
  lib::on_deep_link(f.host, {"https://elsewhere.example/", "quorvel://auth?code=fedcba9876543210"});
  EXPECT_EQ(lib::take_links(), (std::vector<std::string>{"quorvel://auth?code=0123456789abcdef",
                                                         "quorvel://auth?code=fedcba9876543210"}));
  // Taking the links also empties the list, so no sign-in link is handed out twice.
  EXPECT_EQ(lib::take_links(), std::vector<std::string>{});
  // Links the page never takes are not kept without end: the latest stay.
  for (int i = 0; i < 100; ++i) {
    // The previous launch left a "window:main:show" line, which the check inside second_launch
    // would take for window work done on the wrong thread.
    f.host.trace().clear();
    f.second_launch({"quorvel://auth?code=" + std::to_string(i) + "-0123456789"});
  }
  auto kept = lib::take_links();
  ASSERT_FALSE(kept.empty());
  // The exact limit is left open: the test asks only that some links were dropped and that number
  // 99, the last one sent, is still there.
  EXPECT_LT(kept.size(), 100u);
  EXPECT_EQ(kept.back(), "quorvel://auth?code=99-0123456789");
}

TEST(DeepLink, LinksOfOurSchemeReachThePage) {
  Fixture f;
  lib::on_deep_link(f.host, {"quorvel://auth?code=0123456789abcdef", "https://elsewhere.example/"});
  // With no link of the scheme in the list no event is sent at all, not even one with an empty
  // array, so a single event is expected.
  lib::on_deep_link(f.host, {"https://elsewhere.example/"});
  auto events = f.host.emitted("deep-link://new-url");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, host::Json::array({"quorvel://auth?code=0123456789abcdef"}));
}

}  // namespace
}  // namespace quorvel
