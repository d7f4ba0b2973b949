#include "data/config.hpp"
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

namespace quorvel {
namespace {

using testing::FakeHost;
using testing::in_order;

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
                "manage LiveSttSlot", "manage SttTokenSlot", "thread zenuk-ax-ptt-retry",
                "manage ConfigState", "tray:create", "manage TrayMenuState", "window:main:hide",
                "manage UpdaterState", "thread quorvel-update-check"}));
  // No saved session: nobody is signed in and the signed-out configuration
  // is the one in use.
  EXPECT_EQ(user_data::active_user_id(f.host), std::nullopt);
  ASSERT_NE(f.host.state<ConfigState>(), nullptr);
  EXPECT_EQ(f.host.state<ConfigState>()->snapshot().hotkey, "CmdOrCtrl+Shift+Space");
  EXPECT_EQ(f.host.fake_platform().live_activities(), 1u);
}

TEST(Setup, TrayFailureIsLoggedAndUpdatesStillStart) {
  Fixture f;
  testing::LogCapture logs;
  ASSERT_TRUE(f.host.create_window({.label = "main", .visible = true}));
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
  // The microphone warm-up reports on its own thread whenever it ends.
  auto retry_lines = [&] {
    std::size_t n = 0;
    for (const auto& l : logs.lines()) n += !l.text.starts_with("[zenuk] mic warm-up");
    return n;
  };
  auto before = retry_lines();
  // Four checks of trust, then the thread is gone.
  f.host.pump_for(std::chrono::milliseconds(100));
  std::size_t checks = 0;
  for (const auto& l : f.host.trace().lines()) checks += l == "platform:ax_is_trusted";
  // Set-up's own checks (the Accessibility prompt, then push-to-talk), then the retries.
  EXPECT_EQ(checks, 2u + 4u);
  EXPECT_EQ(retry_lines(), before);
  EXPECT_EQ(f.host.fake_platform().key_monitor_count(), 0u);
}

}  // namespace
}  // namespace quorvel
