/*
 * Runs password sign-in from the typed input to the claimed session, against a fake auth service
 * and a fake backend. A sign-in asks the service for tokens, saves the refresh token, binds the
 * local user and claims the session at the backend; a failure at any of the tested points must
 * leave no saved token behind. The tests also compare the exact texts returned to the caller and
 * search the log for secrets. The auth state is initialised with no saved session, so the request
 * counts start at zero and contain only what the sign-in sent.
 */
#include "account/auth_fixture.hpp"

namespace quorvel {
namespace {

using testing::AuthFixture;

// Held as a std::string so that the expected texts can be built with +.
const std::string CANT_REACH(auth::CANT_REACH);

// Base classes are built before this constructor runs, so the servers and the registered auth
// state exist when init() needs them.
struct PasswordSignIn : ::testing::Test, AuthFixture {
  PasswordSignIn() { init(); }
  Result<AuthSessionView> sign_in(const std::string& email, const std::string& password) {
    return auth::auth_sign_in_password(host, email, password);
  }
};

TEST_F(PasswordSignIn, SuccessSavesAndClaimsTheSession) {
  // The spaces and the newline around the address are trimmed before sending: both the request
  // body and the view hold the bare address.
  auto view = sign_in("  ada@example.com\n", "s3cret pass");
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->logged_in);
  EXPECT_EQ(view->email, "ada@example.com");
  EXPECT_EQ(view->user_id, "user-ada");

  ASSERT_EQ(service.requests(), 1u);
  auto sent = service.received()[0];
  EXPECT_EQ(sent.grant, "password");
  EXPECT_EQ(sent.apikey, service.anon_key());
  EXPECT_EQ(sent.content_type, "application/json");
  EXPECT_EQ(sent.body, R"({"email":"ada@example.com","password":"s3cret pass"})");

  auto saved = saved_token();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(service.is_live(*saved));
  EXPECT_EQ(active_user(), "user-ada");
  auto claims = backend.received("/v1/session/claim");
  ASSERT_EQ(claims.size(), 1u);
  // The claim must carry the access token that this sign-in obtained, which is also the one held
  // in memory.
  EXPECT_EQ(claims[0].authorization, "Bearer " + *auth::access_token(host));
  expect_no_secrets_logged({"s3cret pass"});
}

TEST_F(PasswordSignIn, ServiceRefusalsBecomeThePagesTexts) {
  auto wrong = sign_in("ada@example.com", "not it");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Invalid login credentials");
  auto unconfirmed = sign_in("new@example.com", "new pass");
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error(), "Email not confirmed");
  EXPECT_FALSE(saved_token());
  EXPECT_EQ(active_user(), std::nullopt);
  // A refused password ends the sign-in before the backend hears of it.
  EXPECT_TRUE(backend.received("/v1/session/claim").empty());
  // Only the status and the size of the body are logged.
  EXPECT_TRUE(logs.has_prefix(log::Stream::Err, "[quorvel] password grant failed: 400 Bad Request (body: "));
  for (const auto& line : logs.lines())
    EXPECT_EQ(line.text.find("Invalid login"), std::string::npos) << line.text;
  expect_no_secrets_logged({"not it", "new pass"});
}

TEST_F(PasswordSignIn, ErrorRepliesAreReadInTheirOrder) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // Known phrases come first, in the whole body and whatever the status or letter case: a 503 that
  // mentions invalid_grant is a wrong password, not an outage. An unconfirmed address wins over
  // wrong credentials. Next, 429 and 500 count as unreachable. Other refusals show the body's own
  // text untrimmed, but a blank error_description hides a usable msg and leads to the status text.
  // A 200 whose refresh token is missing, null or blank is no session.
  const Case cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"Something else"})", "Invalid login credentials"},
      {503, R"({"msg":"upstream said invalid_grant"})", "Invalid login credentials"},
      {400, R"({"error_code":"email_not_confirmed","msg":"Invalid login credentials"})",
       "Email not confirmed"},
      {422, R"({"msg":"  Password is too weak  "})", "  Password is too weak  "},
      {422, R"({"error_description":"  ","msg":"Password is too weak"})",
       "Sign-in failed (422 Unprocessable Entity)."},
      {400, "plain words", "Sign-in failed (400 Bad Request)."},
      {400, "<html>INVALID LOGIN CREDENTIALS</html>", "Invalid login credentials"},
      {429, R"({"msg":"slow down"})", CANT_REACH + " (upstream 429 Too Many Requests)"},
      {500, "", CANT_REACH + " (upstream 500 Internal Server Error)"},
      {400, R"({"msg":5})", "Sign-in failed (400 Bad Request)."},
      {200, R"({"access_token":"a","refresh_token":null})", "Sign-in did not return a session. Try again."},
      {200, R"({"access_token":"a"})", "Sign-in did not return a session. Try again."},
      {200, R"({"access_token":"a","refresh_token":"   "})", "Sign-in did not return a session. Try again."},
  };
  for (const auto& c : cases) {
    // The password is correct, so a resend after one of these replies would sign in and fail the
    // test: a reply, unlike silence, is final.
    service.script(c.status, c.body);
    auto out = sign_in("ada@example.com", "s3cret pass");
    ASSERT_FALSE(out) << c.body;
    EXPECT_EQ(out.error(), c.error) << c.status << " " << c.body;
  }
  // Error bodies can echo what the user typed; none reaches the log.
  for (const auto& line : logs.lines())
    for (const auto& c : cases)
      if (c.body.size() > 8) {
        // The length test above skips the empty body, which find() would report in every line.
        EXPECT_EQ(line.text.find(c.body), std::string::npos) << line.text;
      }
  // A missing access token makes the reply unreadable, which is reported differently from the
  // missing refresh token above.
  service.script(200, R"({"refresh_token":"r"})");
  auto bad_body = sign_in("ada@example.com", "s3cret pass");
  ASSERT_FALSE(bad_body);
  EXPECT_TRUE(bad_body.error().starts_with(CANT_REACH + " (bad body: ")) << bad_body.error();
  EXPECT_FALSE(saved_token());
}

TEST_F(PasswordSignIn, EmptyInputsSendNothingButSpacesInAPasswordAreSent) {
  // The email is trimmed before the check for emptiness, the password is not: three spaces are no
  // address but a valid password to send.
  for (auto [email, password] : {std::pair{"   ", "pw"}, std::pair{"ada@example.com", ""}}) {
    auto out = sign_in(email, password);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Enter your email and password.");
  }
  EXPECT_EQ(service.requests(), 0u);
  (void)sign_in("ada@example.com", "   ");
  ASSERT_EQ(service.requests(), 1u);
  EXPECT_EQ(nlohmann::json::parse(service.received()[0].body)["password"], "   ");
}

TEST_F(PasswordSignIn, NoReplyIsSentOnceMoreThenReported) {
  auth::Timings quick = auth::timings();
  // With 200 ms for each of two attempts and the fixture's 50 ms pause between them, the call ends
  // after about 450 ms.
  quick.password_timeout = std::chrono::milliseconds(200);
  auth::set_timings(quick);
  service.stall();
  auto out = sign_in("ada@example.com", "s3cret pass");
  service.release();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with(CANT_REACH + " (transport: ")) << out.error();
  EXPECT_EQ(service.requests(), 2u);
  EXPECT_EQ(count_prefix("[quorvel] password grant transport error (attempt 1): "), 1);
  EXPECT_EQ(count_prefix("[quorvel] password grant transport error (attempt 2): "), 1);
  expect_no_secrets_logged({"s3cret pass"});
}

TEST_F(PasswordSignIn, AFailedClaimRollsTheSignInBack) {
  // The service has already issued tokens when the backend refuses the claim, so the sign-in has
  // something to undo: file, access token and user must all be gone. The text follows from the
  // code in the reply, not from its message "confirm first".
  backend.script_claim(403, R"({"code":"EMAIL_NOT_CONFIRMED","message":"confirm first"})");
  auto out = sign_in("ada@example.com", "s3cret pass");
  ASSERT_FALSE(out);
  EXPECT_EQ(
      out.error(),
      "Confirm your email address before using Quorvel. Open the link we sent you, then sign in again.");
  EXPECT_FALSE(saved_token());
  EXPECT_EQ(auth::access_token(host), std::nullopt);
  EXPECT_EQ(active_user(), std::nullopt);
}

TEST(PasswordSignInUnconfigured, AnswersNotConfiguredWithoutARequest) {
  AuthFixture f;
  // A well-formed address that still holds the template's YOUR_PROJECT counts as not configured,
  // just like an empty one.
  auth::init(f.host, "https://YOUR_PROJECT.example.co", f.service.anon_key());
  auto out = auth::auth_sign_in_password(f.host, "ada@example.com", "s3cret pass");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Supabase is not configured.");
  EXPECT_EQ(f.service.requests(), 0u);
}

}  // namespace
}  // namespace quorvel
