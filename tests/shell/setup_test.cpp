#include "account/zenuk_api.hpp"
#include "data/config.hpp"
#include "data/history.hpp"
#include "data/user_data.hpp"
#include "dictation/overlay.hpp"
#include "dictation/ptt.hpp"
#include "shell/lib.hpp"
#include "support/fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"
#include "support/threads.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

namespace quorvel {
namespace {

using testing::FakeHost;
using testing::in_order;
namespace fs = std::filesystem;

// Threads started by set-up may outlive a test, so the host lives on.
struct Fixture {
  FakeHost& host = FakeHost::leaked();
  testing::TempDir dir;
  Fixture() {
    // Push-to-talk and the capsule keep process-wide state; each set-up
    // starts from nothing, as a new process would.
    ptt::reset_for_tests();
    overlay::reset_for_tests();
    host.set_data_dir(dir.path() / "com.quorvel.app");
    // The keep-alive starts pinging at once: nothing may leave the machine.
    zenuk_api::set_endpoints({"http://127.0.0.1:9", "http://127.0.0.1:9/v1/speech-to-text", "127.0.0.1"});
    set_spawn_observer([&trace = host.trace()](const std::string& name) { trace.add("thread " + name); });
  }
  ~Fixture() { set_spawn_observer(nullptr); }
};

lib::SetupTimings quiet_timings() {
  lib::SetupTimings t;
  t.ptt_retry_interval = std::chrono::hours(1);
  t.update_checks.first_delay = std::chrono::hours(1);
  return t;
}

TEST(Setup, AssemblesHostServicesInOrder) {
  testing::Trace trace;
  testing::FakeBuilder builder(trace);
  lib::assemble(builder);
  EXPECT_TRUE(
      in_order(trace.lines(), {"plugin:single-instance", "plugin:opener", "plugin:global-shortcut",
                               "plugin:updater", "plugin:process", "plugin:dialog", "plugin:deep-link",
                               "builder:setup", "builder:on_window_event", "builder:invoke_handler"}));
}

TEST(Setup, RegistersStateAndRunsStepsInOrder) {
  Fixture f;
  f.host.fake_platform().set_mic_authorization(platform::MicAuthorization::NotDetermined);
  f.host.fake_platform().set_mic_answer(true);
  ASSERT_TRUE(f.host.create_window({.label = "main", .visible = true}));
  f.host.trace().clear();

  lib::setup(f.host, quiet_timings());

  EXPECT_TRUE(
      in_order(f.host.trace().lines(),
               {"manage ActiveUserState", "manage AuthState", "manage HistoryState", "manage PreviewSession",
                "platform:ax_is_trusted", "platform:mic_authorization", "platform:request_mic_access",
                "manage LiveSttSlot", "manage SttTokenSlot", "thread quorvel-api-keepalive",
                "thread zenuk-ax-ptt-retry", "manage ConfigState", "tray:create", "manage TrayMenuState",
                "window:main:hide", "manage UpdaterState", "thread quorvel-update-check"}));
  // No saved session: nobody is signed in and the signed-out configuration
  // is the one in use.
  EXPECT_EQ(user_data::active_user_id(f.host), std::nullopt);
  ASSERT_NE(f.host.state<ConfigState>(), nullptr);
  EXPECT_EQ(f.host.state<ConfigState>()->snapshot().hotkey, "CmdOrCtrl+Shift+Space");
  EXPECT_EQ(f.host.fake_platform().live_activities(), 1u);
}

// A user who starts the application again right after the first start must
// see the settings window, however the launch and set-up interleave.
TEST(Setup, ASecondLaunchDuringSetUpStillShowsTheSettingsWindow) {
  struct Case {
    const char* what;
    bool window_before_launch;  // the host made its windows before the launch came
    bool launch_ran_first;      // the launch's main-thread step ran before set-up
  } cases[] = {
      {"the launch came before the host made its windows", false, true},
      {"the launch was shown, then set-up hid the window behind the tray", true, true},
      {"set-up hid the window, then the launch showed it", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    lib::reset_for_tests();
    if (c.window_before_launch) {
      ASSERT_TRUE(f.host.create_window({.label = "main", .visible = false}));
    }
    std::thread pool([&] { lib::on_second_launch(f.host, {"quorvel"}, "/"); });
    pool.join();
    if (c.launch_ran_first) f.host.pump();
    if (!c.window_before_launch) {
      ASSERT_TRUE(f.host.create_window({.label = "main", .visible = false}));
    }
    lib::setup(f.host, quiet_timings());
    f.host.pump();
    EXPECT_TRUE(f.host.fake_window("main")->visible());
  }
  // Without a launch, set-up leaves the settings window hidden.
  Fixture f;
  lib::reset_for_tests();
  ASSERT_TRUE(f.host.create_window({.label = "main", .visible = true}));
  lib::setup(f.host, quiet_timings());
  f.host.pump();
  EXPECT_FALSE(f.host.fake_window("main")->visible());
}

// Without a tray the settings window, made hidden, is the way in: it shows.
TEST(Setup, TrayFailureIsLoggedShowsSettingsAndUpdatesStillStart) {
  Fixture f;
  testing::LogCapture logs;
  ASSERT_TRUE(f.host.create_window({.label = "main", .visible = false}));
  f.host.fail_tray("no status notifier host");

  lib::setup(f.host, quiet_timings());

  EXPECT_TRUE(logs.has(log::Stream::Err, "[zenuk] tray init failed: no status notifier host"));
  EXPECT_NE(f.host.state<UpdaterState>(), nullptr);
  EXPECT_TRUE(f.host.trace().contains("thread quorvel-update-check"));
  EXPECT_TRUE(f.host.fake_window("main")->visible());
  EXPECT_EQ(f.host.fake_platform().live_activities(), 0u);
}

TEST(Setup, RepeatedRegistrationKeepsTheFirstObject) {
  Fixture f;
  lib::setup(f.host, quiet_timings());
  auto first = f.host.state<ActiveUserState>();
  ActiveUserState other;
  other.user_id = "intruder";
  EXPECT_FALSE(f.host.manage(std::move(other)));
  EXPECT_EQ(f.host.state<ActiveUserState>(), first);
  EXPECT_EQ(user_data::active_user_id(f.host), std::nullopt);
  EXPECT_TRUE(f.host.trace().contains("manage-ignored ActiveUserState"));
}

// An entry a full disk kept reaches the file when the session or the
// machine ends, and when the process is asked to end, with no dictation and
// no timer round after space came back.
TEST(Setup, KeptHistoryIsWrittenWhenTheSessionOrTheProcessEnds) {
  struct Case {
    const char* what;
    std::function<void(FakeHost&)> end;
  } cases[] = {
      {"session ending", [](FakeHost& host) { host.fake_platform().fire_session_ending(); }},
      {"asked to end",
       [](FakeHost& host) {
         lib::on_run_event(host, {host::RunEventKind::Exit, false});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    lib::setup(f.host, quiet_timings());
    auto state = f.host.state<HistoryState>();
    ASSERT_NE(state, nullptr);
    {
      std::lock_guard lock(state->file_mutex);
      state->retry.interval = std::chrono::hours(1);
    }
    auto entry = history::entry_from_profile(Profile{}, "success");
    {
      testing::FullDisk full;
      history::append(f.host, entry);
    }
    auto path = history::history_path(f.host);
    ASSERT_TRUE(path);
    EXPECT_FALSE(fs::exists(*path));
    c.end(f.host);
    std::ifstream in(*path);
    auto on_disk = history::parse_history(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(on_disk) << on_disk.error();
    ASSERT_EQ(on_disk->size(), 1u);
    EXPECT_EQ(on_disk->front().id, entry.id);
  }
}

TEST(Setup, RetryAppliesPushToTalkOnceTrustArrives) {
  Fixture f;
  f.host.fake_platform().set_trusted(false);
  auto timings = quiet_timings();
  timings.ptt_retry_interval = std::chrono::milliseconds(10);
  lib::setup(f.host, timings);
  EXPECT_EQ(f.host.fake_platform().key_monitor_count(), 0u);

  f.host.fake_platform().set_trusted(true);
  // The key monitor is installed on the main thread shortly after the grant.
  EXPECT_TRUE(f.host.pump_until([&] { return f.host.fake_platform().key_monitor_count() == 1; },
                                std::chrono::seconds(2)));
}

TEST(Setup, RetryEndsSilentlyWhenTrustNeverArrives) {
  Fixture f;
  testing::LogCapture logs;
  f.host.fake_platform().set_trusted(false);
  auto timings = quiet_timings();
  timings.ptt_retry_interval = std::chrono::milliseconds(5);
  timings.ptt_retry_attempts = 4;
  lib::setup(f.host, timings);
  // The keep-alive's own failure lines (no backend here) and the microphone
  // warm-up, which reports on its own thread whenever it ends, are not the retry's.
  auto own_lines = [&] {
    std::size_t n = 0;
    for (const auto& l : logs.lines())
      n += !l.text.starts_with("[quorvel] api keep-alive") && !l.text.starts_with("[zenuk] mic warm-up");
    return n;
  };
  auto before = own_lines();
  // Four checks of trust, then the thread is gone.
  f.host.pump_for(std::chrono::milliseconds(100));
  std::size_t checks = 0;
  for (const auto& l : f.host.trace().lines()) checks += l == "platform:ax_is_trusted";
  // Set-up's own checks (the Accessibility prompt, then push-to-talk), then the retries.
  EXPECT_EQ(checks, 2u + 4u);
  EXPECT_EQ(own_lines(), before) << [&] {
    std::string all;
    for (const auto& l : logs.lines()) all += l.text + "\n";
    return all;
  }();
  EXPECT_EQ(f.host.fake_platform().key_monitor_count(), 0u);
}

}  // namespace
}  // namespace quorvel
