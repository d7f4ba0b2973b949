/*
 * Follows a sign-in code from the browser until it is a stored session, against a scripted
 * backend. The code is trimmed and checked, exchanged for an access and a refresh token, and the
 * session is claimed with the access token; only after that are the desktop preferences fetched. A
 * failed exchange leaves an earlier session alone, and a claim refused for an unconfirmed email
 * undoes the sign-in. Several tests also read the log, because codes, tokens and reply bodies must
 * not appear there. The last test walks the same path through the page's commands.
 */
#include "account/auth_fixture.hpp"
#include "shell/lib.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel {
namespace {

using testing::access_token_for;
using testing::AuthFixture;

const std::string NOT_FINISHED = "Sign-in from the browser did not finish. Try Continue with Google again.";
const std::string EXCHANGE_FAILED = "Could not finish Google sign-in. Try again from the app.";
const std::string CONFIRM_EMAIL =
    "Confirm your email address before using Quorvel. Open the link we sent you, then sign in again.";

// Starts the host in its constructor, so a test begins signed out. One that needs an earlier
// session saves it and calls init() again to load it.
struct Exchange : ::testing::Test, AuthFixture {
  Exchange() { init(); }
  Result<AuthSessionView> exchange(const std::string& code) {
    return auth::auth_exchange_handoff(host, state(), code);
  }
  std::string tokens_body(const std::string& access, const std::string& refresh) {
    return nlohmann::json{{"access_token", access}, {"refresh_token", refresh}, {"expires_in", 3600}}.dump();
  }
};

TEST_F(Exchange, ShortCodesSendNothing) {
  // The last code is 20 characters long but only 15 after trimming, so the length is measured on
  // the trimmed text. The next test shows that 16 are enough.
  for (const std::string& code :
       {std::string(15, 'a'), std::string("      "), std::string(" \t 123456789012345 \n")}) {
    auto out = exchange(code);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), NOT_FINISHED);
  }
  EXPECT_TRUE(backend.received("/v1/session/handoff/exchange").empty());
}

TEST_F(Exchange, CodeBecomesAClaimedSession) {
  std::string access = access_token_for("user-bob", "bob@example.com");
  std::string refresh = service.issue_refresh_token("bob@example.com");
  backend.script_exchange(200, tokens_body(access, refresh));
  auto view = exchange("  0123456789abcdef \n");
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->logged_in);
  EXPECT_EQ(view->user_id, "user-bob");

  auto sent = backend.received("/v1/session/handoff/exchange");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"code":"0123456789abcdef"})");
  EXPECT_EQ(sent[0].content_type, "application/json");
  // There is no session yet, so the exchange carries no authorization; the claim that follows uses
  // the access token just received.
  EXPECT_EQ(sent[0].authorization, "");
  auto claims = backend.received("/v1/session/claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].authorization, "Bearer " + access);
  EXPECT_EQ(backend.received("/v1/desktop-prefs", "GET").size(), 1u);
  // What is saved for the next start is the refresh token, not the access token.
  EXPECT_EQ(saved_token(), refresh);
  EXPECT_EQ(active_user(), "user-bob");
  expect_no_secrets_logged({access, refresh, "0123456789abcdef"});
}

TEST_F(Exchange, RefusedOrUnreadableRepliesKeepThePreviousSession) {
  save_session("ada@example.com");
  // The first init() ran before the session was saved, so this one is needed to make ada the
  // active user.
  init();
  ASSERT_EQ(active_user(), "user-ada");
  const std::string secret_code = "0123456789abcdef-secret";
  struct Case {
    int status;
    std::string body;
    bool logged;
  };
  // The first body repeats the code, as a server might in an error, so logging that body would
  // leak it. The three replies with another status each write a failure line; the three unreadable
  // 200 replies are refused without one. The user gets the same message for all six.
  const Case cases[] = {
      {400, R"({"error":"bad code )" + secret_code + R"("})", true},
      {500, "oops", true},
      {410, "", true},
      {200, R"({"access_token":"a"})", false},
      {200, R"({"access_token":"a","refresh_token":5})", false},
      {200, "not json", false},
  };
  for (const auto& c : cases) {
    backend.script_exchange(c.status, c.body);
    auto out = exchange(secret_code);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), EXCHANGE_FAILED) << c.status << " " << c.body;
  }
  EXPECT_EQ(count_prefix("[quorvel] handoff exchange failed: "), 3);
  EXPECT_TRUE(
      logs.has_prefix(log::Stream::Err, "[quorvel] handoff exchange failed: 410 Gone (body: 0 bytes)"));
  // The old session is still active and still saved, so a failed attempt does not sign ada out.
  EXPECT_EQ(active_user(), "user-ada");
  EXPECT_TRUE(saved_token());
  expect_no_secrets_logged({secret_code, "oops"});
}

TEST_F(Exchange, EmptyTokensAreRefusedBySessionSetUp) {
  // Both tokens are present as strings, so the reply reads well. Session set-up refuses them
  // afterwards, which is why the message is not the exchange one.
  backend.script_exchange(200, tokens_body("", ""));
  auto out = exchange("0123456789abcdef");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Session tokens were missing. Sign in again.");
}

TEST_F(Exchange, NoReplyIsReported) {
  // With no connection there is no status to report, so the message carries the cause after a
  // colon in place of the fixed sentence.
  point_backend_at("http://127.0.0.1:1");  // nothing listens there
  auto out = exchange("0123456789abcdef");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("Could not finish Google sign-in: ")) << out.error();
  EXPECT_NE(out.error(), EXCHANGE_FAILED);
}

TEST_F(Exchange, ClaimFailsTheSignInOnlyForAnUnconfirmedEmail) {
  struct Case {
    int status;
    std::string body;
    bool fails;
  };
  // Both conditions must hold: status 403 and the upper-case marker somewhere in the body, which
  // need not be JSON. A 401 with the same marker, or the marker in lower case, is logged and the
  // sign-in goes on.
  const Case cases[] = {
      {403, R"({"code":"EMAIL_NOT_CONFIRMED"})", true},
      {403, R"(prefix EMAIL_NOT_CONFIRMED suffix)", true},
      {403, R"({"code":"email_not_confirmed"})", false},
      {401, R"({"code":"EMAIL_NOT_CONFIRMED"})", false},
      {404, "", false},
      {500, "", false},
      {204, "", false},
  };
  for (const auto& c : cases) {
    std::string access = access_token_for("user-bob", "bob@example.com");
    backend.script_claim(c.status, c.body);
    auto status = auth::claim_session_best_effort(access);
    EXPECT_EQ(!status, c.fails) << c.status << " " << c.body;
    if (!status) {
      EXPECT_EQ(status.error(), CONFIRM_EMAIL);
    }
  }
  // Six of the seven rows are failures for the log, though only two of them stop the sign-in; the
  // 204 gives the single success line.
  EXPECT_EQ(count_prefix("[quorvel] session claim failed: "), 6);
  EXPECT_TRUE(logs.has_prefix(log::Stream::Err, "[quorvel] session claim failed: 403 Forbidden (body: "));
  EXPECT_EQ(count_prefix("[quorvel] session claimed as active"), 1);
  for (const auto& line : logs.lines())
    EXPECT_EQ(line.text.find("EMAIL_NOT_CONFIRMED"), std::string::npos) << line.text;

  point_backend_at("http://127.0.0.1:1");  // nothing listens there
  // An unreachable backend counts as success for the caller, so a sign-in does not depend on the
  // claim getting through.
  EXPECT_TRUE(auth::claim_session_best_effort(access_token_for("user-bob", "bob@example.com")));
  EXPECT_TRUE(logs.has_prefix(log::Stream::Err, "[quorvel] session claim network error: "));
}

TEST_F(Exchange, UnconfirmedEmailAtClaimRollsTheWholeSignInBack) {
  std::string access = access_token_for("user-bob", "bob@example.com");
  backend.script_exchange(200, tokens_body(access, service.issue_refresh_token("bob@example.com")));
  backend.script_claim(403, R"({"code":"EMAIL_NOT_CONFIRMED"})");
  auto out = exchange("0123456789abcdef");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), CONFIRM_EMAIL);
  // The exchange itself succeeded, so everything it set up has to go again: the saved token, the
  // access token in memory, the active user and the user's own configuration path.
  EXPECT_FALSE(saved_token());
  EXPECT_EQ(auth::access_token(host), std::nullopt);
  EXPECT_EQ(active_user(), std::nullopt);
  EXPECT_EQ(config_state().save_path(), signed_out() / "config.json");
  // Preferences are fetched only after the claim has passed, so none were asked for.
  EXPECT_TRUE(backend.received("/v1/desktop-prefs", "GET").empty());
}

// The page's whole Google road through the command surface: start the
// listener, the browser comes back with a code, the wait hands it over and
// the exchange turns it into a session.
TEST_F(Exchange, GoogleSignInThroughTheCommands) {
  // Commands answer through a reply object, so this waits for the answer. If none arrives, it
  // becomes an error result and the assertions below can print it.
  auto call = [this](const std::string& command, host::Json args = host::Json::object()) {
    auto reply = std::make_shared<testing::CapturedReply>();
    lib::handle_invocation(host, {command, std::move(args), "main", reply});
    auto answer = reply->wait();
    return answer ? *answer : Result<host::Json>(fail("no reply"));
  };
  auto started = call("auth_start_google_loopback");
  ASSERT_TRUE(started) << started.error();
  auto port = started->at("port").get<std::uint16_t>();

  // The browser needs its own thread because the wait command blocks until a code comes in. It may
  // connect before that command starts, as the listener is already open on the returned port.
  std::thread browser([port] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string request = "GET /?code=fedcba9876543210 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buffer[512];
      // Reads until the listener closes the connection, so the page sent back is fully received
      // before this side closes.
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
    ::close(fd);
  });
  auto code = call("auth_wait_google_loopback");
  // Joined before the assertion on purpose: a failed ASSERT returns at once, and destroying a
  // thread that was not joined ends the whole test program.
  browser.join();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, host::Json("fedcba9876543210"));

  std::string access = access_token_for("user-bob", "bob@example.com");
  backend.script_exchange(200, tokens_body(access, service.issue_refresh_token("bob@example.com")));
  auto session = call("auth_exchange_handoff", {{"code", code->get<std::string>()}});
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(
      session->dump(),
      host::Json(
          {{"logged_in", true}, {"email", "bob@example.com"}, {"user_id", "user-bob"}, {"cloud_mode", true}})
          .dump());
  // The session command must give the same JSON as the exchange did, so the page can use either
  // one.
  EXPECT_EQ(call("auth_get_session")->dump(), session->dump());
  EXPECT_EQ(call("auth_logout"), host::Json(nullptr));
  EXPECT_FALSE(call("auth_get_session")->at("logged_in").get<bool>());
  expect_no_secrets_logged({access, "fedcba9876543210"});
}

}  // namespace
}  // namespace quorvel
