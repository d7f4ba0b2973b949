/*
 * Sends requests through the client functions to fake servers with scripted replies, then checks
 * what the caller gets and what went over the wire. The first tests are tables of cases, and each
 * row builds its own ApiFixture, so request counts, logs and tokens start afresh. Replies given to
 * script are used up in order, after which set_default answers, so an unwanted extra send shows up
 * in the count or the result. Later tests cover a missing or refused sign-in, peers that stall,
 * and the background keep-alive loop, whose outcome is visible only in the log and the request
 * count.
 */
#include "api_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;
using zenuk_api::CANT_REACH_SIGN_IN;
using zenuk_api::NO_CONNECTION;
using zenuk_api::SERVER_ERROR;
using zenuk_api::SIGN_IN_AGAIN;

constexpr const char* POLISH = "/v1/polish";
// The client turns this body into PolishResult{"Done.", "r-9"}, which the resend test compares as
// a whole.
const std::string POLISHED = R"({"polished_english":"Done.","request_id":"r-9"})";

Profile a_profile() {
  return Profile::default_from("en", "casual");
}

// One reply and the full outcome expected from it. The transmissions field counts the first send
// as well as any resend.
struct TranslationCase {
  const char* name;
  Scripted reply;
  std::string message;
  // No value and an empty string are different results: the "empty code" row expects "", while a
  // 403 without a body expects no code at all.
  std::optional<std::string> code;
  bool terminal;
  std::size_t transmissions;
  // When false, the loop also demands zero revocations and a refresh file that is still on disk.
  bool revokes;
};

// The server's own text gets through only for some codes. VALIDATION_ERROR passes it on even when
// empty, RATE_LIMITED and AUDIO_TOO_LONG have fixed texts, and an unknown code is kept while its
// message is replaced by SERVER_ERROR.
TEST(ApiErrorPolicy, RepliesTranslateToOneErrorEach) {
  // A status can supply the code when the body cannot: 401 gives UNAUTHORIZED and 429 gives
  // RATE_LIMITED, but 403 gives none. SESSION_SUPERSEDED ends the session when its message is
  // blank but not with "Session moved.", whereas both EMAIL_NOT_CONFIRMED rows end it.
  const std::vector<TranslationCase> cases{
      {"validation", Scripted::error(400, "VALIDATION_ERROR", "Language xx is not supported"),
       "Language xx is not supported", "VALIDATION_ERROR", true, 1, false},
      {"validation, empty", Scripted::error(400, "VALIDATION_ERROR", ""), "", "VALIDATION_ERROR", true, 1,
       false},
      {"rate limited", Scripted::error(429, "RATE_LIMITED", "slow down"),
       "Too many requests. Wait a few seconds.", "RATE_LIMITED", true, 1, false},
      {"too long", Scripted::error(413, "AUDIO_TOO_LONG", "x"),
       "Recording too long. The transcription service could not process this clip.", "AUDIO_TOO_LONG", true,
       1, false},
      {"superseded, blank", Scripted::error(409, "SESSION_SUPERSEDED", "   "),
       std::string(zenuk_api::SIGNED_OUT_ELSEWHERE), "SESSION_SUPERSEDED", true, 1, true},
      {"superseded, own text", Scripted::error(409, "SESSION_SUPERSEDED", "Session moved."), "Session moved.",
       "SESSION_SUPERSEDED", true, 1, false},
      {"email, blank", Scripted::error(403, "EMAIL_NOT_CONFIRMED", ""), std::string(zenuk_api::CONFIRM_EMAIL),
       "EMAIL_NOT_CONFIRMED", true, 1, true},
      {"email, own text", Scripted::error(403, "EMAIL_NOT_CONFIRMED", "Confirm your email address first."),
       "Confirm your email address first.", "EMAIL_NOT_CONFIRMED", true, 1, true},
      {"unknown code", Scripted::error(418, "TEAPOT", "internal detail"), std::string(SERVER_ERROR), "TEAPOT",
       false, 1, false},
      {"empty code", Scripted::error(400, "", "m"), std::string(SERVER_ERROR), "", false, 1, false},
      {"401 without body", Scripted::json(401, ""), std::string(SIGN_IN_AGAIN), "UNAUTHORIZED", true, 2,
       false},
      {"403 without body", Scripted::json(403, ""), std::string(SERVER_ERROR), std::nullopt, false, 1, false},
      {"403 portal page", Scripted::html_page(403), std::string(SERVER_ERROR), std::nullopt, false, 1, false},
      {"429 without body", Scripted::json(429, "busy"), "Too many requests. Wait a few seconds.",
       "RATE_LIMITED", true, 1, false},
      {"502 proxy page", Scripted::html_page(502), std::string(SERVER_ERROR), std::nullopt, false, 2, false},
      {"404 not JSON", Scripted::html_page(404), std::string(NO_CONNECTION), std::nullopt, true, 1, false},
      {"200 garbage", Scripted::garbage(200), std::string(SERVER_ERROR), std::nullopt, false, 1, false},
  };
  for (const auto& c : cases) {
    ApiFixture f;
    // Installed as the default because the 401 and 502 rows are sent twice and must meet the same
    // answer both times.
    f.backend.set_default("POST", POLISH, c.reply);
    auto result = zenuk_api::polish_written(f.host, a_profile(), "some text");
    // Leaves the test at once on an unexpected success, since the next lines read error().
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), (SpeechError{c.message, c.code, c.terminal})) << c.name;
    EXPECT_EQ(f.backend.count("POST", POLISH), c.transmissions) << c.name;
    EXPECT_EQ(f.session_ended(), c.revokes) << c.name;
    if (!c.revokes) {
      EXPECT_EQ(f.revocations(), 0u) << c.name;
      EXPECT_TRUE(fs::exists(f.refresh_file())) << c.name;
    }
    f.expect_no_problems();
  }
}

TEST(ApiErrorPolicy, ParsingAloneLeavesTheSessionAlone) {
  EXPECT_EQ(zenuk_api::parse_error_response(403, "").message, SERVER_ERROR);
  EXPECT_EQ(zenuk_api::parse_error_response(503, "").terminal, false);
  // Codes are matched with case: the lower-case form gets SERVER_ERROR, not the text about too
  // many requests.
  EXPECT_EQ(zenuk_api::map_api_error("rate_limited", "").message, SERVER_ERROR);
}

// A sequence of replies and where the client should stand once its resends are used up.
struct ResendCase {
  const char* name;
  // A default success waits behind these, so one resend too many would turn an expected failure
  // into a success.
  std::vector<Scripted> replies;
  std::optional<std::string> error;  // none: success
  std::size_t transmissions;
  // Index of the transmission that carries a refreshed token, if any.
  std::optional<std::size_t> fresh_from;
  // True in the rows that start with a 503 or 408. "401 then 503" expects no line, because that
  // 503 ends the call without another send.
  bool pause_line;
};

// There is one resend for a failing server or a lost connection and one for a 401, so 503, 401,
// 200 makes three sends. Order matters: once a 401 has been resent, a following 503 is final, and
// "401 then 503" stops at two.
TEST(ApiErrorPolicy, ResendsAtMostThreeTimes) {
  const std::vector<ResendCase> cases{
      {"503 then ok",
       {Scripted::json(503, ""), Scripted::json(200, POLISHED)},
       std::nullopt,
       2,
       std::nullopt,
       true},
      {"408 then ok",
       {Scripted::json(408, ""), Scripted::json(200, POLISHED)},
       std::nullopt,
       2,
       std::nullopt,
       true},
      {"503 twice",
       {Scripted::json(503, ""), Scripted::json(503, "")},
       std::string(SERVER_ERROR),
       2,
       std::nullopt,
       true},
      {"401 then ok", {Scripted::json(401, ""), Scripted::json(200, POLISHED)}, std::nullopt, 2, 1, false},
      {"401 twice",
       {Scripted::json(401, ""), Scripted::json(401, "")},
       std::string(SIGN_IN_AGAIN),
       2,
       1,
       false},
      {"401 then 503",
       {Scripted::json(401, ""), Scripted::json(503, "")},
       std::string(SERVER_ERROR),
       2,
       1,
       false},
      {"503, 401, ok",
       {Scripted::json(503, ""), Scripted::error(401, "UNAUTHORIZED", "expired"),
        Scripted::json(200, POLISHED)},
       std::nullopt,
       3,
       2,
       true},
      {"503, 401, 401",
       {Scripted::json(503, ""), Scripted::json(401, ""), Scripted::json(401, "")},
       std::string(SIGN_IN_AGAIN),
       3,
       2,
       true},
      {"early close, ok",
       {Scripted::early_close(), Scripted::json(200, POLISHED)},
       std::nullopt,
       2,
       std::nullopt,
       false},
      {"early close twice",
       {Scripted::early_close(), Scripted::early_close()},
       std::string(NO_CONNECTION),
       2,
       std::nullopt,
       false},
      {"404", {Scripted::html_page(404)}, std::string(NO_CONNECTION), 1, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ApiFixture f;
    f.backend.script("POST", POLISH, c.replies);
    f.backend.set_default("POST", POLISH, Scripted::json(200, POLISHED));
    auto result = zenuk_api::polish_written(f.host, a_profile(), "some text");
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, *c.error) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message;
      EXPECT_EQ(*result, (polish::PolishResult{"Done.", "r-9"})) << c.name;
    }
    // The backend records one bearer for each request, so the size of this list is also the number
    // of transmissions.
    auto bearers = f.backend.bearers("POST", POLISH);
    ASSERT_EQ(bearers.size(), c.transmissions) << c.name;
    for (std::size_t i = 0; i < bearers.size(); ++i) {
      // For "503, 401, ok" fresh_from is 2: transmissions 0 and 1 must carry the fixture's token
      // and transmission 2 a different one. Without a value, all of them must carry the fixture's
      // token.
      bool fresh = c.fresh_from && i >= *c.fresh_from;
      EXPECT_EQ(bearers[i] == f.token, !fresh) << c.name << " transmission " << i;
    }
    // A second 401 does not lead to a second refresh: "401 twice" still expects one.
    EXPECT_EQ(f.auth_service.refreshes(), c.fresh_from ? 1 : 0) << c.name;
    EXPECT_EQ(f.logs.has_prefix(log::Stream::Err, "[quorvel] /v1/polish "), c.pause_line) << c.name;
    f.expect_no_problems();
  }
}

TEST(ApiErrorPolicy, PauseAndTransportLinesNameStatusAndAddress) {
  ApiFixture f;
  f.backend.script("POST", POLISH, {Scripted::json(503, "")});
  f.backend.set_default("POST", POLISH, Scripted::json(200, POLISHED));
  // The first send uses up the scripted 503, and the resend gets the default 200.
  ASSERT_TRUE(zenuk_api::polish_written(f.host, a_profile(), "t"));
  EXPECT_TRUE(f.logged(log::Stream::Err, "[quorvel] /v1/polish 503 Service Unavailable — retrying once"));
  // Rarer codes carry their reason phrase too.
  f.backend.script("POST", POLISH, {Scripted::json(506, "")});
  ASSERT_TRUE(zenuk_api::polish_written(f.host, a_profile(), "t"));
  EXPECT_TRUE(f.logged(log::Stream::Err, "[quorvel] /v1/polish 506 Variant Also Negotiates — retrying once"));

  // Both attempts lose the connection, so the single resend is spent and the call fails. The log
  // line belongs to the resend, which is why it is expected once and not twice.
  f.backend.script("POST", "/v1/dictate/complete", {Scripted::early_close(), Scripted::early_close()});
  auto completed = zenuk_api::complete_dictate(f.host, a_profile(), "t", 10, 1.0, 5, "m", false);
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error(), (SpeechError{std::string(NO_CONNECTION), std::nullopt, true}));
  EXPECT_EQ(
      f.count_prefix("[quorvel] " + f.backend.base() + "/v1/dictate/complete transport error; retrying once"),
      1);
}

// For this upload a lost connection and a failing status share one resend. The 401 resend is
// separate, as the second half shows.
TEST(ApiErrorPolicy, DictationUploadWaitsAfterNoReplyAndThenTakesNoPause) {
  ApiFixture f;
  f.backend.script("POST", "/v1/dictate", {Scripted::early_close(), Scripted::json(503, "")});
  f.backend.set_default("POST", "/v1/dictate", Scripted::json(200, dictate_reply()));
  auto result = zenuk_api::dictate_proxy(f.host, wav_clip(1600), a_profile(), false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, SERVER_ERROR);
  // A third send would have met the default 200 and succeeded, so the count and the failure
  // together show that the 503 was final.
  EXPECT_EQ(f.backend.count("POST", "/v1/dictate"), 2u);
  EXPECT_TRUE(f.logged(log::Stream::Err, "[quorvel] dictate transport error — retrying once"));
  EXPECT_FALSE(f.logs.has_prefix(log::Stream::Err, "[quorvel] dictate 503"));

  f.backend.script("POST", "/v1/dictate", {Scripted::json(500, ""), Scripted::json(401, "")});
  result = zenuk_api::dictate_proxy(f.host, wav_clip(1600), a_profile(), false);
  ASSERT_TRUE(result) << result.error().message;
  // The count runs on from the first half: 2 sends there, then the 500, the 401 and the default
  // 200 make 5.
  EXPECT_EQ(f.backend.count("POST", "/v1/dictate"), 5u);
  EXPECT_TRUE(f.logged(log::Stream::Err, "[quorvel] dictate 500 Internal Server Error — retrying once"));
  f.expect_no_problems();
}

// These calls fail while obtaining the bearer token, before the API request itself can be made.
TEST(ApiBearer, SignInFailuresBecomeThreeTexts) {
  {
    ApiFixture f(false);
    auto result = zenuk_api::polish_written(f.host, a_profile(), "t");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (SpeechError{"Sign in to use Quorvel.", std::nullopt, true}));
    EXPECT_TRUE(f.logs.has_prefix(log::Stream::Err, "[quorvel] API auth: "));
    EXPECT_TRUE(f.backend.requests().empty());
  }
  {
    ApiFixture f;
    zenuk_api::set_endpoints({f.backend.base(), f.provider.endpoint(), "localhost"});
    // Without a usable access token the call has to refresh, and that refresh is what the auth
    // service rejects.
    auth::invalidate_access_token(f.host);
    f.auth_service.reject();
    auto result = zenuk_api::polish_written(f.host, a_profile(), "t");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, zenuk_api::SIGNED_OUT_ELSEWHERE);
    EXPECT_TRUE(f.backend.requests().empty());
  }
  {
    ApiFixture f;
    auth::invalidate_access_token(f.host);
    {
      auto state = f.host.state<AuthState>();
      // The inner scope gives the mutex back before the request below, whose refresh goes to this
      // URL.
      std::lock_guard lock(state->supabase_url_mutex);
      state->supabase_url = "http://127.0.0.1:1";  // nothing listens there
    }
    auto result = zenuk_api::polish_written(f.host, a_profile(), "t");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, CANT_REACH_SIGN_IN);
    EXPECT_EQ(result.error().message.size(), 79u);
  }
}

// A stalled peer has received the request but does not answer, so each call can end only through
// its own time limit. The counts of one show that running out of time does not lead to a resend.
TEST(ApiTimeLimits, StallingPeersEndInNoConnection) {
  ApiFixture f;
  f.backend.set_default("PUT", "/v1/desktop-prefs", Scripted::stall());
  DesktopPrefsPut body;
  body.platform = "macos";
  auto put = zenuk_api::put_desktop_prefs(f.host, body);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message, zenuk_api::NO_CONNECTION_PLAIN);
  EXPECT_EQ(f.backend.count("PUT", "/v1/desktop-prefs"), 1u);

  f.backend.set_default("GET", "/health", Scripted::stall());
  // The ping hands nothing back to its caller, so the log is the place to see that it failed.
  zenuk_api::ping_api_health();
  EXPECT_TRUE(f.logs.has_prefix(log::Stream::Err, "[quorvel] api keep-alive failed: "));

  f.provider.set_default("POST", FakeBatchProvider::PATH, Scripted::stall());
  auto scribed = zenuk_api::scribe_direct(wav_clip(1600), a_profile(), "tok", "scribe_v2");
  ASSERT_FALSE(scribed);
  EXPECT_EQ(scribed.error(), (SpeechError{std::string(NO_CONNECTION), std::nullopt, true}));
  EXPECT_EQ(f.provider.uploads().size(), 1u);
  // Lets go of the replies still being held before the fixture is destroyed.
  f.backend.release_stalls();
  f.provider.release_stalls();
}

TEST(ApiKeepAlive, PingsAtOnceAndThenEveryPeriodWithoutBearer) {
  ApiFixture f;
  f.backend.set_default("GET", "/health", Scripted::json(503, ""));
  zenuk_api::start_connection_keepalive();
  // One request would prove only the immediate ping; the third shows that the loop keeps its
  // period, even though each reply is a 503.
  ASSERT_TRUE(f.backend.wait_for("GET", "/health", 3));
  EXPECT_TRUE(f.logged(log::Stream::Err, "[quorvel] api keep-alive status=503"));
  f.expect_no_problems();
}

TEST(ApiKeepAlive, AnEndedLoopNeverReachesTheNextBackend) {
  ApiFixture f;
  zenuk_api::start_connection_keepalive();
  // Makes sure the loop is really running before it is reset; otherwise the test could pass
  // without having stopped anything.
  ASSERT_TRUE(f.backend.wait_for("GET", "/health", 1));
  zenuk_api::reset_for_tests();
  FakeBackend next;
  zenuk_api::set_endpoints({next.base(), f.provider.endpoint(), "localhost"});
  // Ten of the fixture's keep-alive periods.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Absence can be shown only by waiting. With periods of 50 ms, a loop that outlived the reset
  // would have had about ten chances to ping the new address.
  EXPECT_EQ(next.count("GET", "/health"), 0u);
}

}  // namespace
}  // namespace quorvel
