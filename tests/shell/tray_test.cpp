/*
 * Runs the tray module on a fake host and judges it by what the host records: an ordered trace of
 * calls, the windows, the dialogs, the exit code and the captured log. The test thread plays the
 * main thread, so work posted from other threads runs only when a test pumps the host. Showing the
 * settings window presents it, and a delayed check may then present it once more; several tests
 * steer what that check finds. The reopen deadline and the presentation counter are process-wide,
 * so tests reset the first and compare the second with its earlier value.
 */
#include "shell/tray.hpp"
#include "build_settings.hpp"
#include "data/history.hpp"
#include "data/user_data.hpp"
#include "support/fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"
#include "support/threads.hpp"
#include "support/time.hpp"
#include "transcript/preview.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

namespace quorvel {
namespace {

using testing::FakeHost;
using testing::in_order;

// The delayed second presentation keeps a reference to the host, so it
// lives on.
struct Fixture {
  FakeHost& host = FakeHost::leaked();
  std::shared_ptr<testing::FakeWindow> main;

  Fixture() {
    // The deadline is shared by the whole process; a presentation in an earlier test could leave
    // it up to a second ahead.
    tray::SUPPRESS_SETTINGS_REOPEN_UNTIL_MS = 0;
    // The static cast relies on the fake host making its windows as FakeWindow objects; the tests
    // need that type for scripts() and the failure switches.
    main = std::static_pointer_cast<testing::FakeWindow>(
        *host.create_window({.label = "main", .visible = true}));
    // Some tests compare the whole trace, so nothing from creating the window may remain in it.
    host.trace().clear();
  }

  // How often the settings window was brought forward: each presentation
  // ends with the layout script.
  std::size_t presentations() const { return main->scripts().size(); }

  // Pumps until at least one posted task ran.
  bool pump_one(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // pump() does not wait for work and gives the number of tasks it ran, so the loop polls
      // about every millisecond until a delayed thread has posted something.
      if (host.pump() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Time ran out with nothing posted. Callers assert on the result, so a missing retry fails the
    // test instead of hanging it.
    return false;
  }

  // Registers the session on first use only, because a host keeps the first object of a type and
  // ignores later ones. The phase is written under the session's mutex.
  void set_preview_active(bool active) {
    if (!host.state<PreviewSession>()) host.manage(PreviewSession{});
    auto session = host.state<PreviewSession>();
    std::lock_guard lock(session->mutex);
    session->phase = active ? PreviewSession::Phase::Transcribing : PreviewSession::Phase::Idle;
  }
};

// The fixture's window starts visible, so finding it hidden at the end shows that init hid it.
TEST(Tray, BuildsFiveItemsHidesSettingsAndBeginsTheActivity) {
  Fixture f;
  ASSERT_TRUE(tray::init(f.host));
  auto fake = f.host.tray();
  ASSERT_NE(fake, nullptr);
  const auto& config = fake->config();
  EXPECT_EQ(config.id, "zenuk-tray");
  EXPECT_EQ(config.tooltip, "");
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& item : config.items) {
    EXPECT_TRUE(item.enabled) << item.id;
    EXPECT_FALSE(item.separator) << item.id;
    items.emplace_back(item.id, item.text);
  }
  // The ids matter as much as the labels, since a click picks its action by id. Comparing the
  // whole list also pins the order and rules out extra items.
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"toggle_recording", "Start Recording"},
                                                                     {"settings", "Settings"},
                                                                     {"check_updates", "Check for updates"},
                                                                     {"about", "About Quorvel"},
                                                                     {"quit", "Quit"}}));
  EXPECT_NE(f.host.state<TrayMenuState>(), nullptr);
  EXPECT_FALSE(f.main->visible());
  // The window is hidden only after the tray exists; hidden earlier, a tray that failed would
  // leave the user with neither.
  EXPECT_TRUE(in_order(f.host.trace().lines(), {"tray:create", "manage TrayMenuState", "window:main:hide",
                                                "platform:begin_activity Quorvel dictation"}));
  EXPECT_EQ(f.host.fake_platform().live_activities(), 1u);
}

TEST(Tray, AppNapActivityBeginsOncePerProcess) {
  Fixture f;
  tray::disable_app_nap(f.host);
  tray::disable_app_nap(f.host);
  FakeHost& other = FakeHost::leaked();
  tray::disable_app_nap(other);
  // Summed over two hosts, so a guard kept per host would fail here: each host would hold one
  // activity and the sum would be 2.
  EXPECT_EQ(f.host.fake_platform().live_activities() + other.fake_platform().live_activities(), 1u);
}

TEST(Tray, FailureLeavesSettingsAloneAndRecordLabelDoesNothing) {
  Fixture f;
  f.host.fail_tray("no status notifier");
  auto status = tray::init(f.host);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "no status notifier");
  // init returned its error before the step that hides the window.
  EXPECT_TRUE(f.main->visible());
  EXPECT_EQ(f.host.state<TrayMenuState>(), nullptr);
  // No tray: the record label has nowhere to go, and nothing else moves.
  f.host.trace().clear();
  tray::set_recording_active(f.host, true);
  tray::set_recording_active(f.host, false);
  EXPECT_EQ(f.host.tray(), nullptr);
  EXPECT_EQ(f.host.trace().lines(), std::vector<std::string>{});
  // An empty queue shows that the label change was dropped, not posted for later.
  EXPECT_EQ(f.host.pump(), 0u);
  EXPECT_TRUE(f.main->visible());
}

// The settings window stands in for a tray that could not be built, with
// the items that have no other way in, and runs them as the tray would.
TEST(Tray, WithoutATrayTheWindowOffersUpdatesAboutAndQuit) {
  Fixture f;
  f.host.fail_tray("no tray on this desktop");
  ASSERT_FALSE(tray::init(f.host));
  std::vector<std::pair<std::string, std::string>> offered;
  for (const auto& item : tray::window_menu_items(f.host)) offered.emplace_back(item.id, item.text);
  EXPECT_EQ(offered,
            (std::vector<std::pair<std::string, std::string>>{
                {"check_updates", "Check for updates"}, {"about", "About Quorvel"}, {"quit", "Quit"}}));
  f.host.trace().clear();
  // Ids are matched exactly, so a capital or a trailing space is refused. The first two are real
  // tray items, but the window does not offer them and must not run them either.
  for (const char* other : {"toggle_recording", "settings", "", "Quit", "quit "})
    EXPECT_FALSE(tray::run_window_menu_item(f.host, other)) << other;
  EXPECT_TRUE(f.host.trace().lines().empty());
  EXPECT_TRUE(tray::run_window_menu_item(f.host, "check_updates"));
  EXPECT_TRUE(f.host.trace().contains("spawn_task"));
  EXPECT_TRUE(tray::run_window_menu_item(f.host, "about"));
  ASSERT_EQ(f.host.dialogs().size(), 1u);
  EXPECT_EQ(f.host.dialogs()[0].title, "About Quorvel");
  EXPECT_TRUE(tray::run_window_menu_item(f.host, "quit"));
  // The fake host only records the exit code, so the test can go on after quitting.
  EXPECT_EQ(f.host.exit_code(), 0);

  // Behind a tray the window offers none, and runs none.
  Fixture behind;
  // A tray that was built is the only difference from the first half: the same id "quit" is now
  // refused and no exit code is set.
  ASSERT_TRUE(tray::init(behind.host));
  EXPECT_TRUE(tray::window_menu_items(behind.host).empty());
  EXPECT_FALSE(tray::run_window_menu_item(behind.host, "quit"));
  EXPECT_FALSE(behind.host.exit_code());
}

TEST(Tray, RecordItemFollowsTheRecordingFromAnyThreadWithoutWaiting) {
  Fixture f;
  ASSERT_TRUE(tray::init(f.host));
  // The main thread is not pumped: a label change must not wait for it.
  std::thread recording([&] { tray::set_recording_active(f.host, true); });
  // This thread is the main thread and is blocked in join(), so a label change that waited for a
  // main-thread task would hang here.
  recording.join();
  EXPECT_EQ(f.host.tray()->item_text("toggle_recording"), "Stop Recording");
  std::thread stopped([&] { tray::set_recording_active(f.host, false); });
  stopped.join();
  EXPECT_EQ(f.host.tray()->item_text("toggle_recording"), "Start Recording");
  // Nothing was queued, so both labels were set directly from the calling threads.
  EXPECT_EQ(f.host.pump(), 0u);
}

TEST(Tray, ItemsRunTheirActions) {
  Fixture f;
  ASSERT_TRUE(tray::init(f.host));
  auto fake = f.host.tray();

  f.host.trace().clear();
  // Ids the menu does not know are dropped without any call to the host.
  fake->click("unknown");
  fake->click("");
  EXPECT_TRUE(f.host.trace().lines().empty());

  fake->click("check_updates");
  EXPECT_TRUE(f.host.trace().contains("spawn_task"));

  fake->click("about");
  auto dialogs = f.host.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "About Quorvel");
  EXPECT_EQ(dialogs[0].message, "Version " + std::string(build_settings::VERSION) + "\nquorvel.app");
  EXPECT_EQ(dialogs[0].kind, host::DialogKind::Info);

  fake->click("settings");
  EXPECT_TRUE(f.main->visible());
  // init had hidden the window, and each presentation runs one script, so one script means the
  // click presented it exactly once.
  EXPECT_EQ(f.presentations(), 1u);

  // The exit code is empty until something asks to exit, which keeps "not asked" apart from exit
  // code 0.
  EXPECT_FALSE(f.host.exit_code());
  fake->click("quit");
  EXPECT_EQ(f.host.exit_code(), 0);
}

// An entry a full disk kept back is written before the process ends.
TEST(Tray, QuitWritesTheHistoryEntriesStillWaiting) {
  Fixture f;
  testing::TempDir dir;
  f.host.set_data_dir(dir.path() / "com.quorvel.app");
  f.host.manage(ActiveUserState{});
  f.host.manage(HistoryState{});
  auto path = user_data::resolve_history_path(f.host);
  ASSERT_TRUE(path);
  HistoryEntry kept = history::entry_from_profile(Profile{}, "success");
  kept.timestamp_ms = 1000;
  // The entry goes straight into the pending list, paired with the file it belongs to, as if an
  // earlier write had failed. The path has to be resolved first for that reason.
  f.host.state<HistoryState>()->pending.push_back({*path, kept});
  ASSERT_TRUE(tray::init(f.host));

  // The file is read right after the click with no pump in between, so the write must finish
  // within the click itself.
  f.host.tray()->click("quit");
  EXPECT_EQ(f.host.exit_code(), 0);
  std::ifstream in(*path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto written = history::parse_history(text);
  ASSERT_TRUE(written);
  // Whole entries are compared, so every compared field, the fixed timestamp included, must
  // survive being written and parsed.
  EXPECT_EQ(*written, std::vector<HistoryEntry>{kept});
}

TEST(Tray, PresentationBringsTheWindowForwardInOrder) {
  Fixture f;
  // Minimized and hidden at once, so that neither unminimize nor show alone would bring the window
  // back.
  f.main->set_minimized(true);
  ASSERT_TRUE(f.main->hide());
  f.host.trace().clear();
  std::uint64_t before = now_unix_ms();

  tray::present_settings_window(f.host);

  // The full trace is compared, so an added, missing or reordered step fails. The script comes
  // last, which is why counting scripts counts finished presentations.
  EXPECT_EQ(f.host.trace().lines(),
            (std::vector<std::string>{"window:main:unminimize", "window:main:show",
                                      "platform:activate_application", "platform:bring_window_forward main",
                                      "window:main:set_focus", "window:main:eval"}));
  EXPECT_EQ(f.main->scripts(), std::vector<std::string>{"document.body && document.body.offsetHeight"});
  EXPECT_TRUE(f.main->visible());
  EXPECT_FALSE(*f.main->is_minimized());
  std::uint64_t deadline = tray::SUPPRESS_SETTINGS_REOPEN_UNTIL_MS.load();
  // The clock is read before and after the call to bracket the deadline. With 5000 before, 5002
  // inside and 5003 after, the deadline is 6002, which lies between 6000 and 6003.
  EXPECT_GE(deadline, before + 1000);
  EXPECT_LE(deadline, now_unix_ms() + 1000);
}

TEST(Tray, PresentationFailuresAreLoggedAndTheRestGoesOn) {
  Fixture f;
  testing::LogCapture logs;
  f.host.fake_platform().set_bring_forward_result(fail("no native window handle"));
  tray::present_settings_window(f.host);
  EXPECT_TRUE(logs.has(log::Stream::Err, "[zenuk] settings ns_window failed: no native window handle"));
  // False is not an error but a window without a native handle, and it gets its own log line.
  // Neither outcome may stop the focus and script steps that follow.
  f.host.fake_platform().set_bring_forward_result(false);
  tray::present_settings_window(f.host);
  EXPECT_TRUE(logs.has(log::Stream::Err, "[zenuk] settings ns_window was null"));
  EXPECT_EQ(f.presentations(), 2u);
  EXPECT_TRUE(in_order(f.host.trace().lines(),
                       {"platform:bring_window_forward main", "window:main:set_focus", "window:main:eval",
                        "platform:bring_window_forward main", "window:main:set_focus", "window:main:eval"}));
}

// Uses no fixture, because the fixture would create the very window that must be missing here.
TEST(Tray, MissingSettingsWindowIsLoggedAfterTheDeadlineMoved) {
  FakeHost& host = FakeHost::leaked();
  testing::LogCapture logs;
  tray::SUPPRESS_SETTINGS_REOPEN_UNTIL_MS = 0;
  tray::present_settings_window(host);
  EXPECT_TRUE(logs.has(log::Stream::Err, "[zenuk] show_settings: main window missing"));
  EXPECT_GT(tray::SUPPRESS_SETTINGS_REOPEN_UNTIL_MS.load(), 0u);
  // The missing window ends the presentation before the application is activated, so no other
  // program loses the front for nothing.
  EXPECT_FALSE(host.trace().contains("platform:activate_application"));
}

TEST(Tray, ShowSettingsFromAnotherThreadIsPostedToTheMainThread) {
  Fixture f;
  ASSERT_TRUE(f.main->hide());
  std::thread worker([&] { tray::show_settings(f.host); });
  worker.join();
  // The worker has ended but its task still waits in the queue; touching the window from the
  // worker would already have counted as one.
  EXPECT_EQ(f.presentations(), 0u);
  ASSERT_TRUE(f.pump_one());
  EXPECT_EQ(f.presentations(), 1u);
  EXPECT_TRUE(f.main->visible());

  testing::LogCapture logs;
  // From here on the host refuses posted tasks. The call must report that in the log, because its
  // caller gets no other sign of it.
  f.host.close_main_thread();
  std::thread refused([&] { tray::show_settings(f.host); });
  refused.join();
  EXPECT_TRUE(logs.has(log::Stream::Err,
                       "[zenuk] show_settings: failed to dispatch to main thread: event loop is closed"));
}

TEST(Tray, RetryDoesNothingWhenTheWindowCameForward) {
  Fixture f;
  tray::show_settings(f.host);  // on the main thread: presented at once
  EXPECT_EQ(f.presentations(), 1u);
  // The check arrives from a delayed thread, so the test waits for it to run before it can claim
  // that nothing more was presented.
  ASSERT_TRUE(f.pump_one());  // the retry's check
  EXPECT_EQ(f.presentations(), 1u);
}

TEST(Tray, RetryPresentsAgainWhenTheWindowDidNotStayInFront) {
  struct Case {
    const char* what;
    // Runs between the first presentation and the delayed check, so it decides what the check will
    // find.
    std::function<void(Fixture&)> meanwhile;
  } cases[] = {
      {"hidden again", [](Fixture& f) { (void)f.main->hide(); }},
      {"visibility unknown", [](Fixture& f) { f.main->fail_visibility_query(true); }},
  };
  for (const auto& c : cases) {
    Fixture f;
    tray::show_settings(f.host);
    c.meanwhile(f);
    ASSERT_TRUE(f.pump_one()) << c.what;
    // A failed visibility query counts as not visible: presenting once too often is preferred to
    // leaving the window out of sight.
    EXPECT_EQ(f.presentations(), 2u) << c.what;
  }
}

TEST(Tray, RetryDoesNothingWhileAPreviewIsActive) {
  Fixture f;
  tray::show_settings(f.host);
  (void)f.main->hide();
  // Set after the first presentation, so only the retry meets the active preview. The window is
  // hidden, which would otherwise call for a second presentation.
  f.set_preview_active(true);
  ASSERT_TRUE(f.pump_one());
  EXPECT_EQ(f.presentations(), 1u);
}

TEST(Tray, OnlyTheNewestRetryActs) {
  Fixture f;
  // The counter is never reset between tests, so only its growth can be checked.
  std::uint64_t generation = tray::SETTINGS_PRESENT_GEN.load();
  tray::show_settings(f.host);
  tray::show_settings(f.host);
  EXPECT_EQ(tray::SETTINGS_PRESENT_GEN.load(), generation + 2);
  EXPECT_EQ(f.presentations(), 2u);
  (void)f.main->hide();
  ASSERT_TRUE(f.pump_one());
  // The older retry saw a newer generation and posted nothing.
  f.host.pump_for(std::chrono::milliseconds(200));
  // Two direct presentations and one retry make 3; if both retries had acted, it would be 4.
  EXPECT_EQ(f.presentations(), 3u);
}

}  // namespace
}  // namespace quorvel
