/*
 * Checks how a sign-in problem reaches the settings window. An error is first classified as a
 * notice or not; a notice is then queued for the main thread, which shows the window and emits the
 * event, and the newest one is also kept for a page that asks later. The fake host runs queued
 * work only when a test pumps it, which lets the tests look at the moment before. The kept notice
 * belongs to the process, not to a host, so it can carry over from one test to the next.
 */
#include "account/auth.hpp"
#include "support/fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using testing::FakeHost;

TEST(SettingsNotice, SignInProblemsAreRecognised) {
  struct Case {
    std::optional<std::string> code;
    std::string message;
    bool notice;
  };
  // A known code decides alone, even with an empty message, but only in its exact case. Otherwise
  // the message decides, also case-sensitively: "Sign in to use Quorvel." does not count after
  // other words, while "signed in on another device" counts in the middle of a text.
  const Case cases[] = {
      {"UNAUTHORIZED", "anything at all", true},
      {"SESSION_SUPERSEDED", "", true},
      {"EMAIL_NOT_CONFIRMED", "x", true},
      {"unauthorized", "anything at all", false},
      {"unauthorized", "Please sign in again.", true},
      {std::nullopt, "Please sign in again.", true},
      {std::nullopt, "please sign in again.", false},
      {std::nullopt, "Sign in to use Quorvel.", true},
      {std::nullopt, "Oops. Sign in to use Quorvel.", false},
      {std::nullopt, "You've been signed out because this account was signed in on another device.", true},
      {std::nullopt, "prefix signed in on another device suffix", true},
      {std::nullopt,
       "Confirm your email address before using Quorvel. Open the link we sent you, then sign in again.",
       true},
      {std::nullopt, "No connection. Your recording was discarded.", false},
  };
  for (const auto& c : cases) {
    auto kind = auth::settings_notice_kind_for_error(SpeechError{c.message, c.code, false});
    EXPECT_EQ(kind.has_value(), c.notice) << c.code.value_or("-") << " / " << c.message;
    if (kind) {
      EXPECT_EQ(*kind, SettingsNoticeKind::Auth);
    }
  }
}

// The settings window is presented on the main thread, then the notice
// follows; the caller does not wait for either.
TEST(SettingsNotice, PresentsSettingsThenEmitsTheNotice) {
  FakeHost& host = FakeHost::leaked();
  // Created hidden, so that its being visible after the first notice shows that the notice
  // presented it.
  ASSERT_TRUE(host.create_window({.label = "main", .visible = false}));
  host.pump();
  host.trace().clear();
  std::size_t sent = 0;
  // An empty message is still sent; the page decides to show nothing.
  for (const std::string message : {"Sign in to use Quorvel.", ""}) {
    auth::open_settings_with_notice(host, SettingsNoticeKind::Auth, message);
    // The call has only queued its work: the count stays at the old value until the pump, then
    // grows by one.
    EXPECT_EQ(host.emitted("settings:show-notice").size(), sent);
    host.pump();
    auto notices = host.emitted("settings:show-notice");
    ASSERT_EQ(notices.size(), ++sent);
    EXPECT_EQ(notices.back().target, "*");
    EXPECT_EQ(notices.back().payload.dump(), host::Json({{"kind", "auth"}, {"message", message}}).dump());
    EXPECT_TRUE(*host.fake_window("main")->is_visible());
    // Gives delayed work time to run; a second copy of the notice would make the next round's
    // first count fail.
    host.pump_for(std::chrono::milliseconds(200));
  }
}

// A page that still loads when the notice is sent takes it from the core.
TEST(SettingsNotice, TheNewestNoticeIsKeptUntilThePageTakesIt) {
  FakeHost& host = FakeHost::leaked();
  (void)auth::take_settings_notice();
  auth::open_settings_with_notice(host, SettingsNoticeKind::Auth, "Please sign in again.");
  auth::open_settings_with_notice(host, SettingsNoticeKind::Auth, "Sign in to use Quorvel.");
  // Taken before any pump, so the notice is kept by the call itself and not by the queued work.
  auto kept = auth::take_settings_notice();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->message, "Sign in to use Quorvel.");
  EXPECT_FALSE(auth::take_settings_notice()) << "a notice taken twice";
  host.pump();
}

TEST(SettingsNotice, AMainThreadThatIsGoneIsLogged) {
  FakeHost& host = FakeHost::leaked();
  testing::LogCapture logs;
  // From here on nothing can be queued, so the call must return normally and leave only the log
  // line.
  host.close_main_thread();
  auth::open_settings_with_notice(host, SettingsNoticeKind::Auth, "Please sign in again.");
  EXPECT_TRUE(logs.has_prefix(log::Stream::Err,
                              "[zenuk] open_settings_with_notice: failed to dispatch to main thread: "));
}

}  // namespace
}  // namespace quorvel
