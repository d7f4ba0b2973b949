/*
 * Follows a saved session through its life: restored at start-up, refreshed on demand, replaced by
 * another account, and ended by a refusal or a logout. The tests compare the places that must
 * agree, namely the token file, the access token in memory, the bound user with its configuration,
 * and what the fake servers received. The rule behind most of them is that only a real refusal may
 * end a session, while an outage, a bad reply or a full disk must leave it usable. Where a test
 * calls init() before saving a session, start-up finds nothing to restore, so the first refresh
 * comes from the call under test.
 */
#include "account/auth_fixture.hpp"

#include "dictation/keycode_map.hpp"
#include "dictation/ptt.hpp"

#include "account/desktop_prefs.hpp"
#include "support/process.hpp"

#include <future>
#include <optional>
#include <thread>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

using testing::access_token_for;
using testing::AuthFixture;
using testing::make_jwt;
using testing::read_file;
using testing::write_file;

const std::string CANT_REACH(auth::CANT_REACH);

// Leaves init() to the tests, because what is on disk at that moment decides what start-up does.
struct Session : ::testing::Test, AuthFixture {};

TEST_F(Session, StartupWithoutSavedTokenSendsNothing) {
  init();
  EXPECT_EQ(service.requests(), 0u);
  EXPECT_EQ(active_user(), std::nullopt);
  EXPECT_EQ(auth::access_token(host), std::nullopt);
}

TEST_F(Session, StartupRestoresAndStoresTheRotatedToken) {
  std::string old_token = save_session("ada@example.com");
  init();
  // The restore is finished when init() returns, so the counts and the state can be checked
  // without waiting.
  ASSERT_EQ(service.requests(), 1u);
  auto sent = service.received()[0];
  EXPECT_EQ(sent.grant, "refresh_token");
  EXPECT_EQ(sent.apikey, service.anon_key());
  EXPECT_EQ(sent.content_type, "application/json");
  EXPECT_EQ(nlohmann::json::parse(sent.body), nlohmann::json({{"refresh_token", old_token}}));

  EXPECT_EQ(active_user(), "user-ada");
  ASSERT_TRUE(auth::access_token(host));
  EXPECT_EQ(auth::decode_user_id(*auth::access_token(host)), "user-ada");
  auto saved = saved_token();
  ASSERT_TRUE(saved);
  // The service replaces the refresh token with each use, so keeping the old one would lose the
  // session at the next start.
  EXPECT_NE(*saved, old_token);
  EXPECT_TRUE(service.is_live(*saved));
  // Only the owner may read or write the file, as it holds a credential.
  EXPECT_EQ(testing::mode_of(token_file()), 0600u);
  expect_no_secrets_logged();
}

TEST(SessionStartup, KeepsTheSessionWhenTheServiceCannotBeReached) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeAuthService&)> arrange;
    std::string detail;
  };
  // Each of these says nothing about whether the session is still valid, so the token must
  // survive. That includes a 200 without an access token, and silence, which ends at the fixture's
  // 1500 ms refresh limit.
  const Case cases[] = {
      {"503", [](auto& s) { s.script(503, R"({"msg":"down"})"); }, " (upstream 503 Service Unavailable)"},
      {"429", [](auto& s) { s.script(429, "{}"); }, " (upstream 429 Too Many Requests)"},
      {"408", [](auto& s) { s.script(408, ""); }, " (upstream 408 Request Timeout)"},
      {"bad body", [](auto& s) { s.script(200, R"({"token_type":"bearer"})"); }, " (bad body: "},
      {"no reply", [](auto& s) { s.stall(); }, " (transport: "},
  };
  for (const auto& c : cases) {
    // A new installation for each case, so that no token, user or log line of one case can satisfy
    // the checks of the next.
    AuthFixture f;
    std::string token = f.save_session("ada@example.com");
    c.arrange(f.service);
    f.init();
    f.service.release();
    EXPECT_EQ(f.saved_token(), token) << c.name;
    EXPECT_EQ(f.active_user(), std::nullopt) << c.name;
    EXPECT_EQ(auth::access_token(f.host), std::nullopt) << c.name;
    EXPECT_TRUE(f.logs.has_prefix(log::Stream::Err,
                                  "[quorvel] startup refresh could not reach auth (" + CANT_REACH + c.detail))
        << c.name;
    // Signed out in memory, yet the saved session still counts locally.
    EXPECT_FALSE(auth::auth_get_session(f.host, f.state()).logged_in) << c.name;
    EXPECT_TRUE(auth::is_locally_logged_in(f.host)) << c.name;
    f.expect_no_secrets_logged();
  }
}

TEST(SessionStartup, RefusalClearsTheSavedSession) {
  struct Case {
    int status;
    std::string error;
  };
  // Unlike the outages above, these replies end the session. 401 and 403 mean that another sign-in
  // took over; other refusals keep their status in the text, and 499, which has no standard
  // phrase, gets a placeholder for it.
  const Case cases[] = {
      {401, std::string(auth::SIGNED_IN_ELSEWHERE)},      {403, std::string(auth::SIGNED_IN_ELSEWHERE)},
      {400, "Refresh failed: 400 Bad Request"},           {418, "Refresh failed: 418 I'm a teapot"},
      {499, "Refresh failed: 499 <unknown status code>"},
  };
  for (const auto& c : cases) {
    AuthFixture f;
    f.save_session("ada@example.com");
    f.service.script(c.status, R"({"msg":"refused"})");
    f.init();
    EXPECT_FALSE(f.saved_token()) << c.status;
    EXPECT_EQ(f.active_user(), std::nullopt) << c.status;
    EXPECT_TRUE(f.logged(log::Stream::Err,
                         "[quorvel] startup refresh failed (" + c.error + "); clearing saved session"))
        << c.status;
  }
}

TEST_F(Session, StartupTokenWithoutAccountIdClearsTheSession) {
  save_session("ada@example.com");
  // The reply is a complete token pair, but its access token has no "sub". Without an account id
  // there is no user to bind the local data to, so even this successful refresh ends in a cleared
  // session.
  service.script(
      200, nlohmann::json{{"access_token", make_jwt({{"email", "x@y.z"}})}, {"refresh_token", "rt"}}.dump());
  init();
  EXPECT_FALSE(saved_token());
  EXPECT_EQ(auth::access_token(host), std::nullopt);
  EXPECT_EQ(active_user(), std::nullopt);
  EXPECT_TRUE(
      logs.has_prefix(log::Stream::Err, "[quorvel] restored session missing valid account id (JWT sub)"));
}

TEST_F(Session, ServiceAddressLosesItsTrailingSlashes) {
  save_session("ada@example.com");
  // The endpoint paths are appended to this address; with the slashes left on, the request would
  // go to a different path and the restore would fail.
  auth::init(host, service.url() + "//", service.anon_key());
  EXPECT_EQ(active_user(), "user-ada");
}

TEST_F(Session, ReplyWithoutANewRefreshTokenKeepsTheSavedOne) {
  std::string token = save_session("ada@example.com");
  // Without rotation the saved token remains the valid one, so the file must be neither emptied
  // nor removed.
  service.set_rotation(false);
  init();
  EXPECT_EQ(active_user(), "user-ada");
  EXPECT_EQ(saved_token(), token);
}

TEST_F(Session, BuildWithoutServiceAddressKeepsTheSavedToken) {
  std::string token = save_session("ada@example.com");
  auth::init(host, "", "");
  EXPECT_TRUE(logs.has_prefix(log::Stream::Err,
                              "[quorvel] cloud build has missing or placeholder QUORVEL_SUPABASE_*"));
  // The build's own settings, not an environment the program never reads.
  auto lines = logs.lines();
  // Searched inside the lines, because the advice need not stand at the start of one.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line.text.find(
               "Set the CMake cache variables QUORVEL_SUPABASE_URL and QUORVEL_SUPABASE_ANON_KEY") !=
           std::string::npos;
  }));
  // A missing configuration is not a refusal: both calls fail with the same text, send nothing and
  // leave the saved token for a build that has an address.
  auto bearer = auth::bearer_or_refresh(host);
  ASSERT_FALSE(bearer);
  EXPECT_EQ(bearer.error(), "Supabase is not configured.");
  auto restore = auth::auth_try_restore(host);
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error(), "Supabase is not configured.");
  EXPECT_EQ(saved_token(), token);
  EXPECT_EQ(revoked_events(), 0u);
  EXPECT_EQ(service.requests(), 0u);
}

TEST_F(Session, BearerUsesAFreshTokenWithoutARequest) {
  save_session("ada@example.com");
  init();
  ASSERT_EQ(service.requests(), 1u);
  // A configuration change the user made stays: the same account is not
  // loaded again.
  ZenukConfig changed = config_state().snapshot();
  // Changed in memory only, so loading the account's configuration again would lose this hotkey
  // and show that the user was bound twice.
  changed.hotkey = "CmdOrCtrl+Alt+J";
  config_state().replace(changed);
  auto bearer = auth::bearer_or_refresh(host);
  ASSERT_TRUE(bearer);
  EXPECT_EQ(*bearer, auth::access_token(host));
  EXPECT_EQ(service.requests(), 1u);
  EXPECT_EQ(config_state().snapshot().hotkey, "CmdOrCtrl+Alt+J");
}

TEST_F(Session, BearerRefreshesAMissingOrExpiringToken) {
  save_session("ada@example.com");
  // A token good for 20 s already counts as expired, so the first bearer call makes the second
  // request. The token it gets is just as short-lived, so the third request alone would not prove
  // that a missing token is noticed; the log line does.
  service.set_access_lifetime(20);  // inside the 30 s margin
  init();
  ASSERT_EQ(service.requests(), 1u);
  auto expiring = auth::bearer_or_refresh(host);
  ASSERT_TRUE(expiring);
  EXPECT_EQ(service.requests(), 2u);
  EXPECT_TRUE(logged(log::Stream::Err, "[quorvel] bearer_or_refresh: access token expired; refreshing"));

  auth::invalidate_access_token(host);
  ASSERT_TRUE(auth::bearer_or_refresh(host));
  EXPECT_EQ(service.requests(), 3u);
  EXPECT_TRUE(logged(log::Stream::Err, "[quorvel] bearer_or_refresh: no in-memory access token"));
}

TEST_F(Session, FirstBackendRequestAfterAnUnreachableStartBindsTheUser) {
  save_session("ada@example.com");
  write_file(users() / "user-ada" / "config.json", R"({"hotkey":"CmdOrCtrl+Alt+A"})");
  // Uses up the start-up refresh, so the user stays unbound. The next request for a bearer
  // succeeds and must then do what start-up could not: bind the user, load that user's
  // configuration and direct later saves to its file.
  service.script(503, "");
  init();
  EXPECT_EQ(active_user(), std::nullopt);
  ASSERT_TRUE(auth::bearer_or_refresh(host));
  EXPECT_EQ(active_user(), "user-ada");
  EXPECT_EQ(config_state().snapshot().hotkey, "CmdOrCtrl+Alt+A");
  EXPECT_EQ(config_state().save_path(), users() / "user-ada" / "config.json");
  EXPECT_TRUE(logged(log::Stream::Err, "[quorvel] bound local data to user user-ada"));
}

TEST_F(Session, BearerWithoutSavedSessionIsNotLoggedIn) {
  init();
  // The configuration is complete here, so the error names the missing session and not the missing
  // service.
  auto bearer = auth::bearer_or_refresh(host);
  ASSERT_FALSE(bearer);
  EXPECT_EQ(bearer.error(), "Not logged in.");
  EXPECT_TRUE(logged(log::Stream::Err, "[quorvel] bearer_or_refresh: no refresh token (app config file)"));
}

TEST_F(Session, BearerRefusalRevokesTheSessionOnce) {
  save_session("ada@example.com");
  init();
  auth::invalidate_access_token(host);
  service.script(401, R"({"msg":"revoked"})");
  auto bearer = auth::bearer_or_refresh(host);
  ASSERT_FALSE(bearer);
  EXPECT_EQ(bearer.error(), auth::SIGNED_IN_ELSEWHERE);
  // Comparing the error with its own constant would not notice an edit of the text; the length
  // does.
  EXPECT_EQ(bearer.error().size(), 76u);
  EXPECT_FALSE(saved_token());
  EXPECT_EQ(auth::access_token(host), std::nullopt);
  EXPECT_EQ(active_user(), std::nullopt);
  // Later changes to the settings must go to the signed-out file and no longer to the account's.
  EXPECT_EQ(config_state().save_path(), signed_out() / "config.json");
  ASSERT_EQ(revoked_events(), 1u);
  EXPECT_EQ(host.emitted("auth:session-revoked")[0].target, "*");
  EXPECT_TRUE(logged(log::Stream::Err, "[quorvel] bearer_or_refresh: refresh failed: " + bearer.error()));
}

TEST_F(Session, BearerKeepsTheSessionOnTransientErrors) {
  // Done before the session is saved, so that the scripted 503 answers the bearer call and is not
  // used up by start-up.
  init();
  std::string token = save_session("ada@example.com");
  service.script(503, "");
  auto bearer = auth::bearer_or_refresh(host);
  ASSERT_FALSE(bearer);
  // The caller gets the reason with the upstream status, but nothing is cleared and no window is
  // told.
  EXPECT_EQ(bearer.error(), CANT_REACH + " (upstream 503 Service Unavailable)");
  EXPECT_EQ(saved_token(), token);
  EXPECT_EQ(revoked_events(), 0u);
  // The next request tries again with the same token.
  ASSERT_TRUE(auth::bearer_or_refresh(host));
  EXPECT_EQ(active_user(), "user-ada");
}

TEST_F(Session, ConcurrentCallersShareOneRefresh) {
  init();
  save_session("ada@example.com");
  service.stall();
  constexpr int CALLERS = 10;
  // Filled with failures, so a caller that stored nothing cannot pass for a success.
  std::vector<Result<std::string>> results(CALLERS, fail("not run"));
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the results are read after the joins, so no lock
  // is needed.
  for (int i = 0; i < CALLERS; ++i)
    threads.emplace_back([this, &results, i] { results[i] = auth::bearer_or_refresh(host); });
  // The one refresh is now held inside the service. The polling below takes at most about a second
  // (500 times 2 ms), which stays within the 1500 ms refresh limit.
  ASSERT_TRUE(service.wait_for_requests(1));
  // Every caller has found the token missing before the service answers.
  for (int spins = 0; count_prefix("[quorvel] bearer_or_refresh: no in-memory") < CALLERS && spins < 500;
       ++spins)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The log line shows only that a caller found no token; this pause gives the last ones time to
  // join the refresh that is under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  service.release();
  for (auto& t : threads) t.join();

  // A second refresh would send a token that the first had already spent, and the refusal would
  // sign the user out.
  EXPECT_EQ(service.requests(), 1u);
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, results[0].value());
  }
  EXPECT_EQ(count_prefix("[quorvel] bound local data to user"), 1);
  auto saved = saved_token();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(service.is_live(*saved));
  EXPECT_EQ(revoked_events(), 0u);
}

TEST_F(Session, ConcurrentRefusalRevokesOnce) {
  init();
  save_session("ada@example.com");
  // The stall holds this scripted refusal back until all five callers are waiting for it.
  service.script(403, "");
  service.stall();
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) threads.emplace_back([this] { (void)auth::bearer_or_refresh(host); });
  ASSERT_TRUE(service.wait_for_requests(1));
  for (int spins = 0; count_prefix("[quorvel] bearer_or_refresh: no in-memory") < 5 && spins < 500; ++spins)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  service.release();
  for (auto& t : threads) t.join();
  // The callers share one refusal, so the windows must be told once and not five times.
  EXPECT_EQ(revoked_events(), 1u);
}

TEST_F(Session, RenewedTokenThatCannotBeSavedKeepsTheSession) {
  init();
  save_session("ada@example.com");
  // The file's place is taken while the service answers, so the renewed
  // token cannot be written.
  service.on_request([this] {
    // A directory with something in it takes the file's name: it can be neither opened for
    // writing, nor replaced by a rename, nor removed by a plain delete.
    fs::remove(token_file());
    fs::create_directories(token_file() / "blocked");
  });
  auto first = auth::bearer_or_refresh(host);
  ASSERT_TRUE(first);
  EXPECT_EQ(active_user(), "user-ada");
  EXPECT_TRUE(logs.has_prefix(log::Stream::Err, "[quorvel] could not save the renewed refresh token ("));
  // Left in place, the hook would block the path again at each later refresh.
  service.on_request({});

  // The next refresh uses the renewed token, not the spent one on disk.
  auth::invalidate_access_token(host);
  // Success here shows where the token came from, since the path on disk holds no readable token
  // at all.
  auto second = auth::bearer_or_refresh(host);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(revoked_events(), 0u);

  // Once the file can be written again, the newest token lands there.
  fs::remove_all(token_file());
  // A fresh access token would be returned without a request, so it is dropped to force another
  // refresh and with it another save.
  auth::invalidate_access_token(host);
  ASSERT_TRUE(auth::bearer_or_refresh(host));
  auto saved = saved_token();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(service.is_live(*saved));
  expect_no_secrets_logged();
}

// Space can come back with no refresh after it: the kept token is written
// by a timer, and at every end of the process (Quit, SIGTERM, a shutdown),
// so that the next start sends it rather than the spent one.
TEST_F(Session, ARenewedTokenKeptInMemoryIsWrittenWhenSpaceReturns) {
  // Both routes must save the same kept token; the rounds differ only in who does it.
  enum class Route { Timer, Ending };
  for (Route route : {Route::Timer, Route::Ending}) {
    SCOPED_TRACE(route == Route::Timer ? "by the timer" : "as the process ends");
    init();
    fs::remove_all(token_file());
    save_session("ada@example.com");
    // At 20 ms the timer saves the token during the test; at 3,600,000 ms, one hour, it cannot
    // fire, so in that round only the explicit call can have written the file.
    state().token_retry.interval =
        route == Route::Timer ? std::chrono::milliseconds(20) : std::chrono::milliseconds(3'600'000);
    service.on_request([this] {
      fs::remove(token_file());
      fs::create_directories(token_file() / "blocked");
    });
    // In the second round init() restores the session saved in the first and leaves a fresh access
    // token, with which no refresh would happen and nothing would be kept.
    auth::invalidate_access_token(host);
    ASSERT_TRUE(auth::bearer_or_refresh(host));
    service.on_request({});
    std::string kept;
    {
      // The retry timer works on the same field from another thread, hence the lock, and hence the
      // copy that is compared later.
      std::lock_guard lock(state().unsaved_refresh_token_mutex);
      ASSERT_TRUE(state().unsaved_refresh_token);
      kept = *state().unsaved_refresh_token;
    }
    // Saving the kept token must not cost another refresh, which would spend it; the count is
    // compared once the file is written.
    const std::size_t requests = service.requests();

    fs::remove_all(token_file());
    if (route == Route::Ending) {
      // Freeing the path alone writes nothing in this round, so the token found below comes from
      // the next call.
      EXPECT_FALSE(saved_token());
      auth::write_everything_kept(host);
    }
    // The 30 s only bound a failure; the wait ends as soon as the file holds the token.
    EXPECT_TRUE(testing::eventually([&] { return saved_token() == kept; }, std::chrono::seconds(30)))
        << "the kept token never reached the file";
    EXPECT_TRUE(service.is_live(kept));
    EXPECT_EQ(service.requests(), requests);
    EXPECT_TRUE(logged(log::Stream::Err, "[quorvel] the renewed refresh token kept in memory is saved now"));
    // Once saved, the token must leave memory, or a later end of the process could write it over a
    // newer one.
    std::lock_guard lock(state().unsaved_refresh_token_mutex);
    EXPECT_FALSE(state().unsaved_refresh_token);
  }
  // Nothing kept: an end of the process writes nothing.
  fs::remove_all(token_file());
  auth::write_everything_kept(host);
  EXPECT_FALSE(saved_token());
  expect_no_secrets_logged();
}

TEST_F(Session, SetSessionRefusesBadTokensBeforeStoringAnything) {
  init();
  struct Case {
    std::string access, refresh, error;
  };
  // Two cases have a blank token, the third an access token without an account id. The checks come
  // before any side effect, so after each case there is no file, no access token and, at the end,
  // no claim.
  const Case cases[] = {
      {access_token_for("user-ada", "ada@example.com"), "  ", "Session tokens were missing. Sign in again."},
      {" ", "rt", "Session tokens were missing. Sign in again."},
      {make_jwt({{"email", "ada@example.com"}}), "rt",
       "Session is missing a valid account id. Sign in again."},
  };
  for (const auto& c : cases) {
    auto set = auth::auth_set_session(host, state(), c.access, c.refresh);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), c.error);
    EXPECT_FALSE(saved_token());
    EXPECT_EQ(auth::access_token(host), std::nullopt);
  }
  EXPECT_TRUE(backend.received("/v1/session/claim").empty());
}

TEST_F(Session, SetSessionForAnotherAccountSwitchesUserAndConfiguration) {
  save_session("ada@example.com");
  init();
  ASSERT_EQ(active_user(), "user-ada");
  // Put in place before the switch, because binding the user is what loads it.
  write_file(users() / "user-bob" / "config.json", R"({"hotkey":"CmdOrCtrl+Alt+B","cancel_hotkey":"F5"})");
  std::string access = access_token_for("user-bob", "bob@example.com");
  std::string refresh = service.issue_refresh_token("bob@example.com");

  // The refresh token is trimmed before it is saved: the file must hold exactly the issued text,
  // without the spaces and the newline.
  auto set = auth::auth_set_session(host, state(), access, "  " + refresh + "\n");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(
      auth::to_json(*set).dump(),
      host::Json(
          {{"logged_in", true}, {"email", "bob@example.com"}, {"user_id", "user-bob"}, {"cloud_mode", true}})
          .dump());
  EXPECT_EQ(active_user(), "user-bob");
  EXPECT_EQ(config_state().snapshot().hotkey, "CmdOrCtrl+Alt+B");
  // The cancel key also lives in a global outside the configuration, so the switch has to update
  // both.
  EXPECT_EQ(ptt::CANCEL_KEY.load(), keycode_map::macos_keycode("F5"));
  EXPECT_EQ(saved_token(), refresh);
  EXPECT_EQ(auth::access_token(host), access);
  auto claims = backend.received("/v1/session/claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].authorization, "Bearer " + access);
  // The preferences are pulled once, with the new session.
  auto pulls = backend.received("/v1/desktop-prefs", "GET");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].authorization, "Bearer " + access);
  // The order matters: the local data belongs to the new user before the claim, and the session is
  // reported as saved only after the claim has succeeded.
  EXPECT_TRUE(
      in_order_logged({"[quorvel] bound local data to user user-bob", "[quorvel] session claimed as active",
                       "[quorvel] session saved (refresh token persisted)"}));
  expect_no_secrets_logged({access, refresh});
}

TEST_F(Session, TryRestoreRefreshesAndBindsWithoutAClaim) {
  init();
  auto none = auth::auth_try_restore(host);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No saved session.");

  save_session("ada@example.com");
  auto restored = auth::auth_try_restore(host);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(restored->logged_in);
  EXPECT_EQ(restored->email, "ada@example.com");
  EXPECT_EQ(active_user(), "user-ada");
  // Restoring takes up a session that exists already, so it makes no claim and logs no "session
  // saved" line, but it still pulls the preferences.
  EXPECT_TRUE(backend.received("/v1/session/claim").empty());
  EXPECT_EQ(backend.received("/v1/desktop-prefs", "GET").size(), 1u);
  EXPECT_FALSE(logged(log::Stream::Err, "[quorvel] session saved (refresh token persisted)"));
}

TEST_F(Session, TryRestoreShowsAFreshSessionWithoutRefreshingOrPullingAgain) {
  init();
  save_session("ada@example.com");
  auto first = auth::auth_try_restore(host);
  ASSERT_TRUE(first) << first.error();
  // Taken after the first restore, which refreshed and pulled once; from here on neither number
  // may grow while the access token is fresh.
  const std::size_t refreshes = service.requests();
  const std::string token = saved_token().value_or("");
  // The page asks again after every sign-in and at every opening of the
  // window; the session it finds is the one it has.
  for (int opening = 0; opening < 2; ++opening) {
    auto again = auth::auth_try_restore(host);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->logged_in);
    EXPECT_EQ(again->email, "ada@example.com");
  }
  EXPECT_EQ(service.requests(), refreshes);
  // An unchanged file confirms that no refresh rotated the token.
  EXPECT_EQ(saved_token(), token);
  EXPECT_EQ(backend.received("/v1/desktop-prefs", "GET").size(), 1u);

  // An expired token is refreshed as before.
  expire_access_token();
  const std::size_t before_expiry = service.requests();
  auto renewed = auth::auth_try_restore(host);
  ASSERT_TRUE(renewed) << renewed.error();
  // Exactly one more request: expiry brings back the refresh that the fresh token made
  // unnecessary.
  EXPECT_EQ(service.requests(), before_expiry + 1);
}

TEST_F(Session, ASessionRestoredAtStartUpPullsAtTheFirstQuestionOnly) {
  save_session("ada@example.com");
  init();
  const std::size_t after_start = service.requests();
  // Start-up refreshes the session but leaves the preferences alone. The first restore then pulls
  // them, and the two that follow find this done.
  EXPECT_TRUE(backend.received("/v1/desktop-prefs", "GET").empty());
  for (int opening = 0; opening < 3; ++opening) {
    auto shown = auth::auth_try_restore(host);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_TRUE(shown->logged_in);
  }
  EXPECT_EQ(service.requests(), after_start);
  EXPECT_EQ(backend.received("/v1/desktop-prefs", "GET").size(), 1u);
}

// Holds the next preference pull inside the backend until released.
struct HeldPull {
  std::promise<void> release;
  // Built from the promise above, so it must stay declared after it.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> arrived;
  // The hook keeps a pointer to this object, and the backend runs it for one request only; a
  // second set_value() on the same promise would throw.
  explicit HeldPull(testing::FakeSessionBackend& backend) {
    backend.on_next("GET", "/v1/desktop-prefs", [this] {
      arrived.set_value();
      released.wait();
    });
  }
  // Lets the backend answer, also when a failed assertion leaves the test early.
  ~HeldPull() { release.set_value(); }
};

// Runs a restore on a thread of its own, so one that waits on the held pull
// fails the test instead of hanging it. Declared before the hold, it outlives
// it: the restore ends (the hold released) before the host goes.
class BackgroundRestore {
 public:
  explicit BackgroundRestore(host::App& app)
      : thread_([this, &app] { done_.set_value(auth::auth_try_restore(app)); }) {}
  // Blocks until the restore has ended, so anything that holds the restore up has to be released
  // first.
  ~BackgroundRestore() { thread_.join(); }
  // Gives nullopt while the restore is still running, which is different from a restore that
  // finished with an error.
  std::optional<Result<AuthSessionView>> within(std::chrono::seconds limit) {
    if (future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }

 private:
  // The thread is declared last because it starts in the constructor and uses the promise at once.
  std::promise<Result<AuthSessionView>> done_;
  std::shared_future<Result<AuthSessionView>> future_ = done_.get_future().share();
  std::thread thread_;
};

TEST_F(Session, AHeldPreferencePullEndsAtItsOwnLimit) {
  auto timings = zenuk_api::timings();
  // Half a second against the 30 s allowed below: the pull runs within the restore here, so the
  // restore can return only when the pull gives up.
  timings.pull_timeout = std::chrono::milliseconds(500);
  zenuk_api::set_timings(timings);
  init();
  save_session("ada@example.com");
  // Left empty at first, because the hold must be registered before the restore starts but
  // destroyed before the restore is joined.
  std::optional<BackgroundRestore> restore;
  HeldPull held(backend);
  auto restored = restore.emplace(host).within(std::chrono::seconds(30));
  // The limits are process-wide, so they are put back before the first assertion that could leave
  // the test.
  zenuk_api::set_timings(zenuk_api::Timings{});
  ASSERT_TRUE(restored) << "the restore waited on the held preference pull";
  ASSERT_TRUE(*restored) << restored->error();
  // A pull that fails is logged and does not fail the sign-in it follows.
  EXPECT_TRUE((*restored)->logged_in);
  EXPECT_TRUE(logs.has_prefix(log::Stream::Err, "[quorvel] desktop prefs pull: "));
}

TEST_F(Session, WithThePullOnItsOwnThreadTheRestoreAnswersBeforeIt) {
  // Hands the pull to a function that runs it on its own thread; this setting too is process-wide
  // and is undone before the assertions below.
  auth::connect_preference_pull(desktop_prefs::schedule_sync_after_auth);
  init();
  save_session("ada@example.com");
  // Only copy_instead_of_paste is checked later, as the sign that this payload was applied.
  backend.script_pull(200,
                      R"({"payload":{"v":1,"profiles":[],"active_profile_id":"",)"
                      R"("copy_instead_of_paste":true,"noise_removal":false,"dictation_sounds":true,)"
                      R"("hotkeys":{"macos":{"hotkey":"CmdOrCtrl+Alt+K","push_to_talk_hotkey":"AltRight",)"
                      R"("cancel_hotkey":"Escape","polish_hotkey":"CmdOrCtrl+Shift+E"}}},)"
                      R"("updated_at":"2026-01-01T00:00:00Z"})");
  std::optional<Result<AuthSessionView>> restored;
  std::optional<BackgroundRestore> restore;
  {
    HeldPull held(backend);
    restored = restore.emplace(host).within(std::chrono::seconds(30));
    // The pull has reached the backend and is held there, so a restore that answered did so
    // without its result, and no window can have been told yet.
    ASSERT_EQ(held.arrived.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(host.emitted("config:synced").empty());
  }
  auth::connect_preference_pull(nullptr);
  ASSERT_TRUE(restored) << "the restore waited on the held preference pull";
  ASSERT_TRUE(*restored) << restored->error();
  EXPECT_TRUE((*restored)->logged_in);
  EXPECT_EQ(active_user(), "user-ada");
  // The pull's result reaches the windows afterwards, and the pull's thread
  // ends before this host does.
  ASSERT_TRUE(
      testing::eventually([&] { return !host.emitted("config:synced").empty(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(config_state().snapshot().copy_instead_of_paste);
  EXPECT_EQ(backend.received("/v1/desktop-prefs", "GET").size(), 1u);
}

TEST_F(Session, TryRestoreEndsTheSessionOnlyWhenRefused) {
  std::string token = save_session("ada@example.com");
  init();
  // A fresh session is shown without a refresh; an expired one is refreshed.
  expire_access_token();
  // An outage during a restore keeps the user and the file. The access token stays expired, so the
  // next restore tries the service again and meets the scripted 401.
  service.script(502, "");
  auto transient = auth::auth_try_restore(host);
  ASSERT_FALSE(transient);
  EXPECT_EQ(transient.error(), CANT_REACH + " (upstream 502 Bad Gateway)");
  EXPECT_EQ(active_user(), "user-ada");
  EXPECT_TRUE(saved_token());

  service.script(401, "");
  auto refused = auth::auth_try_restore(host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), auth::SIGNED_IN_ELSEWHERE);
  EXPECT_FALSE(saved_token());
  EXPECT_EQ(active_user(), std::nullopt);
  EXPECT_EQ(auth::access_token(host), std::nullopt);
  // The caller learns of the refusal from the returned error; the event sent when a bearer is
  // refused is not sent here.
  EXPECT_EQ(revoked_events(), 0u);
}

TEST_F(Session, StatusWithoutAccessToken) {
  init();
  auto status = auth::to_json(auth::auth_session_status(host, state()));
  // A missing access token is reported as expired as well. The comparison is made on the
  // serialised text.
  EXPECT_EQ(status.dump(), host::Json({{"cloud_mode", true},
                                       {"supabase_configured", true},
                                       {"has_access_token", false},
                                       {"has_refresh_token", false},
                                       {"access_token_expired", true}})
                               .dump());
}

TEST_F(Session, LogoutForgetsTheSessionLocally) {
  save_session("ada@example.com");
  init();
  std::size_t requests = service.requests();
  ASSERT_TRUE(auth::auth_logout(host, state()));
  EXPECT_FALSE(saved_token());
  EXPECT_EQ(auth::access_token(host), std::nullopt);
  EXPECT_EQ(active_user(), std::nullopt);
  // Logging out is a local act: the service is not asked, and no revocation is announced because
  // the user ended the session.
  EXPECT_EQ(service.requests(), requests);
  EXPECT_EQ(revoked_events(), 0u);
  EXPECT_FALSE(auth::auth_get_session(host, state()).logged_in);
}

TEST_F(Session, LogoutThatCannotDeleteTheFileKeepsTheSession) {
  save_session("ada@example.com");
  init();
  fs::remove(token_file());
  // The file is removed first so that a directory can take its name; with an entry inside it, the
  // deletion during logout fails.
  fs::create_directories(token_file() / "blocked");
  auto out = auth::auth_logout(host, state());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("remove refresh token file: ")) << out.error();
  // The file goes first and memory is cleared only after that has worked. Otherwise the program
  // would look signed out while the token on disk brought the session back at the next start.
  EXPECT_EQ(active_user(), "user-ada");
  EXPECT_TRUE(auth::access_token(host));
}

}  // namespace
}  // namespace quorvel
