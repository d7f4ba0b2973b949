/*
 * Runs the update dialog's window and command logic against a fake host, so no display is needed.
 * Tests put a payload in place with show_dialog or emit_state, call host.pump() to run the queued
 * work, and then read back the fake window, the phases sent to the page and the stored
 * preferences. Commands go through lib::dispatch as the page's own calls do, and their replies are
 * captured and waited for. The dialog's state, the pending update and the recording flags are
 * shared with the code under test, so the last two are touched here under their mutexes.
 */
#include "dictation/overlay.hpp"
#include "shell/lib.hpp"
#include "updater_fixture.hpp"

namespace quorvel {
namespace {

using host::Json;
using testing::CapturedReply;
using testing::UpdaterFixture;

struct DialogFixture : UpdaterFixture {
  // The configuration is registered before a test can show or install anything. The right monitor
  // starts at x 1920, where the left one ends, and has scale 2.0, so mixing up logical and
  // physical sizes shows in the expected positions. The trailing 0 makes the left monitor the
  // primary one.
  DialogFixture() {
    register_config();
    host.set_monitors({{"left", {0, 0}, {1920, 1080}, 1.0}, {"right", {1920, 0}, {2560, 1440}, 2.0}}, 0);
  }
  // The pump comes between dispatch and wait because a command may answer from work queued on the
  // host; waiting first could stall. A reply that never comes turns into an error result. An error
  // reply from the command comes back the same way, so tests can check the result as a bool.
  Result<Json> command(const std::string& name, Json args = Json::object()) {
    auto reply = std::make_shared<CapturedReply>();
    EXPECT_TRUE(lib::dispatch(host, {name, std::move(args), "update-dialog", reply}));
    host.pump();
    auto got = reply->wait();
    if (!got) return fail("no reply");
    return *got;
  }
  // Puts an update in place as a finished check would leave it, so that an install can start
  // without asking a server.
  void put_pending(const std::string& version) {
    std::lock_guard lock(state->pending_mutex);
    state->pending = testing::update_for(version);
  }
  bool pending() {
    std::lock_guard lock(state->pending_mutex);
    return state->pending.has_value();
  }
};

// The last row uses a phase no code sends: an unknown name falls back to 460x158, the size that
// up_to_date and ready also have.
TEST(UpdateDialogWindow, SizeFollowsThePhase) {
  struct Case {
    const char* phase;
    host::LogicalSize size;
  };
  for (const auto& c : std::vector<Case>{{"checking", {460, 118}},
                                         {"downloading", {460, 118}},
                                         {"extracting", {460, 118}},
                                         {"error", {460, 186}},
                                         {"available", {540, 468}},
                                         {"up_to_date", {460, 158}},
                                         {"ready", {460, 158}},
                                         {"anything", {460, 158}}})
    EXPECT_EQ(updater::dialog_size(c.phase), c.size) << c.phase;
}

// The logical size is scaled to physical pixels and half the free space is added to the monitor's
// origin. For "hi-dpi", 460x158 becomes 920x316, so x is 1920 + (2560 - 920) / 2 = 2740 and y is
// (1440 - 316) / 2 = 562. For "odd", 541 / 2 is cut to 270. A window wider than its monitor starts
// left of it: 100 + (400 - 460) / 2 = 70.
TEST(UpdateDialogWindow, CentredOnTheMonitor) {
  struct Case {
    host::Monitor monitor;
    host::LogicalSize size;
    host::PhysicalPosition at;
  };
  const std::vector<Case> cases = {
      {{"hi-dpi", {1920, 0}, {2560, 1440}, 2.0}, {460, 158}, {2740, 562}},
      {{"odd", {0, 0}, {1001, 1000}, 1.0}, {460, 118}, {270, 441}},
      {{"narrow", {100, 50}, {400, 300}, 1.0}, {460, 158}, {70, 121}},
      {{"fractional", {0, 0}, {1000, 1000}, 1.25}, {460, 158}, {212, 401}},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::centred_on(c.monitor, c.size), c.at) << c.monitor.name;
}

TEST(UpdateDialogWindow, OneWindowResizedAndCentredUnderThePointer) {
  DialogFixture f;
  // x 2000 lies beyond 1920, so the pointer is on the right monitor although the left one is
  // primary.
  f.host.set_cursor({2000, 100});
  updater::show_dialog(f.host, UpdateDialogPayload::make("checking", "t", "d"));
  f.host.pump();
  auto w = f.host.fake_window("update-dialog");
  ASSERT_TRUE(w);
  const auto& c = w->config();
  EXPECT_EQ(c.title, "Quorvel");
  EXPECT_EQ(c.url, "index.html");
  // The window is configured hidden, yet it is visible further down: it is shown in a separate
  // step after creation.
  EXPECT_FALSE(c.resizable || c.minimizable || c.maximizable || c.visible || c.decorations);
  EXPECT_TRUE(c.transparent && c.always_on_top && c.focused && c.shadow);
  EXPECT_EQ(w->size(), (host::LogicalSize{460, 118}));
  EXPECT_EQ(w->position(), (host::PhysicalPosition{1920 + (2560 - 920) / 2, (1440 - 236) / 2}));
  EXPECT_TRUE(w->visible());

  updater::show_dialog(f.host, UpdateDialogPayload::make("available", "t", "d"));
  f.host.pump();
  // Comparing the window handles proves that the second show reused the window; a new one of the
  // right size would pass the checks on size and position.
  EXPECT_EQ(f.host.fake_window("update-dialog"), w);
  EXPECT_EQ(w->size(), (host::LogicalSize{540, 468}));
  EXPECT_EQ(w->position(), (host::PhysicalPosition{1920 + (2560 - 1080) / 2, (1440 - 936) / 2}));
  EXPECT_EQ(f.phases(), (std::vector<std::string>{"checking", "available"}));
}

TEST(UpdateDialogWindow, PrimaryMonitorWhenThePointerIsOffScreen) {
  DialogFixture f;
  f.host.set_cursor({-5000, -5000});
  updater::show_dialog(f.host, UpdateDialogPayload::make("ready", "t", "d"));
  f.host.pump();
  // With the pointer on neither monitor, the left one is used at scale 1.0: (1920 - 460) / 2 = 730
  // and (1080 - 158) / 2 = 461.
  EXPECT_EQ(f.host.fake_window("update-dialog")->position(), (host::PhysicalPosition{730, 461}));
}

TEST(UpdateDialogWindow, CreationFailureIsLoggedAndTheStateKept) {
  DialogFixture f;
  f.host.fail_window_creation("update-dialog");
  testing::LogCapture logs;
  updater::show_dialog(f.host, UpdateDialogPayload::make("checking", "t", "d"));
  f.host.pump();
  EXPECT_TRUE(logs.has_prefix(log::Stream::Err, "[zenuk] update dialog creation failed: "));
  EXPECT_TRUE(logs.has_prefix(log::Stream::Err, "[zenuk] update dialog failed: "));
  // The state is stored even though no window could be made, so a later question for it still gets
  // the phase that was to be shown.
  EXPECT_EQ(f.command("update_dialog_state")->at("phase"), "checking");
}

TEST(UpdateDialogCommands, StateReplyFollowsShowsEmitsAndClose) {
  DialogFixture f;
  // Before the first show or emit the state is JSON null, not an empty object. Closing the dialog
  // brings it back to null, which is checked again below.
  EXPECT_EQ(*f.command("update_dialog_state"), Json(nullptr));
  auto p = UpdateDialogPayload::make("downloading", "Downloading update", "d");
  p.progress = 37;
  updater::emit_state(f.host, p);
  EXPECT_EQ(*f.command("update_dialog_state"), p.to_json());
  EXPECT_FALSE(f.host.fake_window("update-dialog"));  // an emit never makes the window
  updater::show_dialog(f.host, p);
  f.host.pump();
  EXPECT_EQ(*f.command("update_dialog_close"), Json(nullptr));
  EXPECT_EQ(*f.command("update_dialog_state"), Json(nullptr));
  EXPECT_TRUE(f.host.trace().contains("window:update-dialog:close"));
}

TEST(UpdateDialogCommands, SkipVersion) {
  {
    DialogFixture f;  // nothing shown: the file stays untouched
    f.put_pending("0.1.23");
    EXPECT_EQ(*f.command("update_skip_version"), Json(nullptr));
    EXPECT_FALSE(f.prefs_text());
    EXPECT_FALSE(f.pending());
  }
  {
    DialogFixture f;  // shown without a version
    updater::emit_state(f.host, UpdateDialogPayload::make("error", "t", "d"));
    f.command("update_skip_version");
    EXPECT_FALSE(f.prefs_text());
  }
  {
    DialogFixture f;
    f.put_pending("0.1.23");
    // The preferences start with values other than the defaults, so the comparison below shows
    // that skipping writes the version and carries the other two fields over.
    updater::save_prefs(f.host, {true, "", 7});
    auto p = UpdateDialogPayload::make("available", "t", "d");
    p.version = "0.1.23";
    updater::show_dialog(f.host, p);
    f.host.pump();
    f.command("update_skip_version");
    EXPECT_EQ(updater::load_prefs(f.host), (UpdatePrefs{true, "0.1.23", 7}));
    EXPECT_FALSE(f.pending());
    EXPECT_EQ(*f.command("update_dialog_state"), Json(nullptr));
  }
}

TEST(UpdateDialogCommands, RemindLaterWithNothingPending) {
  DialogFixture f;
  // The clock is read before the command, so the lower bound of one day (86400 seconds) holds
  // exactly. The upper bound leaves two seconds for the command itself and a turn of the second.
  auto before = static_cast<std::int64_t>(std::time(nullptr));
  f.command("update_remind_later");
  auto prefs = updater::load_prefs(f.host);
  EXPECT_GE(prefs.remind_after, before + 86400);
  EXPECT_LE(prefs.remind_after, before + 86402);
  EXPECT_FALSE(prefs.auto_install);
}

TEST(UpdateDialogCommands, SetAutoInstall) {
  DialogFixture f;
  f.command("update_set_auto_install", {{"enabled", true}});
  EXPECT_TRUE(updater::load_prefs(f.host).auto_install);
  EXPECT_EQ(*f.command("update_dialog_state"), Json(nullptr));
  updater::emit_state(f.host, UpdateDialogPayload::make("available", "t", "d"));
  f.command("update_set_auto_install", {{"enabled", true}});
  EXPECT_EQ(f.command("update_dialog_state")->at("autoInstall"), true);
  // The one payload counted is the emit above. The command updates the stored state, as the reply
  // shows, without sending it to the page again.
  EXPECT_EQ(f.sent().size(), 1u);  // the page changes its own box
  // A string instead of a boolean gives an error reply. The dispatch itself still succeeds,
  // because the command name is known.
  EXPECT_FALSE(f.command("update_set_auto_install", {{"enabled", "yes"}}));
}

TEST(UpdateDialogCommands, CloseKeepsThePendingUpdateForTheNextInstall) {
  DialogFixture f;
  auto installer = f.fake_installer();
  f.put_pending("0.1.23");
  f.command("update_dialog_close");
  EXPECT_TRUE(f.pending());
  f.command("update_install");
  ASSERT_TRUE(f.settle_on("ready"));
  EXPECT_EQ(installer->downloads.load(), 1);
  auto phases = f.phases();
  EXPECT_NE(std::ranges::find(phases, "downloading"), phases.end());
  // No "checking" phase may appear: the update kept through the close is installed directly,
  // without a new question to the server.
  EXPECT_EQ(std::ranges::find(phases, "checking"), phases.end());
}

TEST(UpdateDialogCommands, RelaunchRepliesFirstThenRestarts) {
  DialogFixture f;
  auto installer = f.fake_installer();
  EXPECT_EQ(*f.command("update_relaunch"), Json(nullptr));
  // The reply has arrived while the restart count is still 0, so the page gets its answer before
  // the program goes away.
  EXPECT_EQ(f.host.restarts(), 0);
  f.command("update_dialog_close");
  ASSERT_TRUE(f.host.pump_until([&] { return f.host.restarts() == 1; }));
  EXPECT_EQ(installer->relaunches.load(), 1);
}

TEST(UpdateDialogCommands, RelaunchWaitsForTheDictationAndWritesWhatAQuitWrites) {
  // A recording, then its processing: the relaunch waits through both,
  // says so in the dialog, and writes what a quit writes before it goes.
  DialogFixture f;
  auto installer = f.fake_installer();
  f.host.manage(RecordingState{});
  auto recording = f.host.state<RecordingState>();
  {
    std::lock_guard lock(recording->mutex);
    recording->recording = true;
  }
  // The value -1 means the hook never ran. The hook stores how many relaunches had happened when
  // it was called, so the 0 expected at the end proves both that it ran and that it ran before the
  // relaunch.
  std::atomic<int> written_at_relaunches{-1};
  updater::connect_before_relaunch(
      [&](host::App&) { written_at_relaunches.store(installer->relaunches.load()); });
  auto ready = UpdateDialogPayload::make("ready", "Ready to Install",
                                         "Quorvel 0.1.23 will be used the next time the app starts.");
  ready.version = "0.1.23";
  ready.progress = 100;
  updater::show_dialog(f.host, ready);
  EXPECT_EQ(*f.command("update_relaunch"), Json(nullptr));
  ASSERT_TRUE(f.host.pump_until([&] {
    auto shown = f.shown();
    return shown && shown->detail == "Quorvel restarts as soon as the dictation in progress is finished.";
  }));
  EXPECT_EQ(f.shown()->phase, "ready");
  EXPECT_EQ(f.shown()->version, "0.1.23");
  // A second press while it waits starts nothing more.
  f.command("update_relaunch");
  EXPECT_EQ(f.host.restarts(), 0);
  EXPECT_EQ(installer->relaunches.load(), 0);
  {
    // Stopped and handed on in one step, as the stop does under its lock.
    std::lock_guard lock(recording->mutex);
    // Both flags change under one lock. With a gap between them the waiting relaunch could see
    // neither recording nor stopping and go ahead before the processing is done.
    recording->recording = false;
    recording->stopping = true;
  }
  EXPECT_EQ(f.host.restarts(), 0);
  {
    std::lock_guard lock(recording->mutex);
    recording->stopping = false;
  }
  ASSERT_TRUE(f.host.pump_until([&] { return f.host.restarts() == 1; }));
  EXPECT_EQ(installer->relaunches.load(), 1);
  EXPECT_EQ(written_at_relaunches.load(), 0) << "what a quit writes was not written before the relaunch";
  // The hook refers to local variables of this test, so it is disconnected before they go out of
  // scope.
  updater::connect_before_relaunch(nullptr);
}

}  // namespace
}  // namespace quorvel
