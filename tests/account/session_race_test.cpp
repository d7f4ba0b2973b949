// Sign-outs and sign-ins that land while a request of the session before is
// out: a refresh, a restore, a preference pull or push. Each interruption
// runs inside the fake peer while it holds the request, so the reply always
// comes after it. Afterwards everything is as the later action left it.

#include "account/auth_fixture.hpp"
#include "account/desktop_prefs.hpp"

#include <atomic>
#include <functional>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

using testing::access_token_for;
using testing::AuthFixture;
using testing::read_file;

// What A's pull brings: text that must never reach another user's files.
constexpr const char* ADA_PROFILE = "Ada private profile";
// The tests search for this text separately from the profile name, so a leak of either one alone
// is caught.
constexpr const char* ADA_PROMPT = "ada's private instructions";

// A complete settings document, so a pull applied to the wrong session would leave both marker
// texts behind. The extra brace level around the profile makes it an array holding one object.
std::string ada_prefs_reply() {
  return nlohmann::json{
      {"payload",
       {{"v", 1},
        {"profiles", {{{"id", "p-ada"}, {"name", ADA_PROFILE}, {"prompt_template", ADA_PROMPT}}}},
        {"active_profile_id", "p-ada"},
        {"copy_instead_of_paste", true},
        {"noise_removal", false},
        {"dictation_sounds", true},
        {"hotkeys", {{"macos", nullptr}}}}},
      {"updated_at", "2026-01-01T00:00:00Z"}}
      .dump();
}

// Sent with status 401 to pulls and pushes alike. For the current session this code means
// revocation; for a session already left it must change nothing.
std::string superseded_reply() {
  return nlohmann::json{{"error", {{"code", "SESSION_SUPERSEDED"}, {"message", ""}}}}.dump();
}

// Built as a local in each test and each table row, so every scene starts from a new fixture.
// Bob's tokens are made at construction, ready for a sign-in that runs inside a hook.
struct Race : AuthFixture {
  std::string bob_access = access_token_for("user-bob", "bob@example.com");
  std::string bob_refresh = service.issue_refresh_token("bob@example.com");

  // Ada signed in at start-up, her configuration on disk.
  void ada_signed_in() {
    // The token has to be saved before init, because start-up is what picks it up and makes Ada
    // the active user.
    save_session("ada@example.com");
    init();
    // A failed ASSERT leaves just this helper, not the test that called it. The same holds for
    // sign_out and sign_in_bob.
    ASSERT_EQ(active_user(), "user-ada");
    {
      // The inner block ends the lock before persist_config is called with the same state.
      std::lock_guard lock(config_state().config_mutex);
      Profile own = Profile::default_from("auto", "professional");
      own.id = "p-local";
      own.name = "Ada local";
      // Gives Ada's config.json content of its own, so a later overwrite or loss shows up when the
      // file is compared.
      config_state().config.profiles.push_back(own);
    }
    ASSERT_TRUE(config::persist_config(host, config_state()));
  }
  void sign_out() { ASSERT_TRUE(auth::auth_logout(host, state())); }
  void sign_in_bob() { ASSERT_TRUE(auth::auth_set_session(host, state(), bob_access, bob_refresh)); }

  // Runs `action` inside the auth service while it holds the next request.
  void during_next_refresh(std::function<void()> action) {
    // The flag is shared because std::function may be copied, and all copies must agree on whether
    // the action has run.
    auto once = std::make_shared<std::atomic<bool>>(false);
    service.on_request([once, action = std::move(action)] {
      // The flag flips before the action starts, so a request that the action itself causes passes
      // straight through and does not run it again.
      if (!once->exchange(true)) action();
    });
  }

  fs::path config_of(const std::string& user) const { return users() / user / "config.json"; }
  // A missing file reads as empty text, so it can be compared and searched without a special case.
  std::string file_or_empty(const fs::path& path) const { return fs::exists(path) ? read_file(path) : ""; }
};

enum class Later { SignOut, SignInOther };

// arrange prepares the scene and run sends the request that gets interrupted. Between the two, the
// test records the state it will compare with.
struct Earlier {
  const char* name;
  // Sets the scene and the hook that runs `later` while the request is out.
  std::function<void(Race&, std::function<void()> later)> arrange;
  std::function<void(Race&)> run;
};

// Six requests times two later actions make twelve scenes, all held to the same checks on files,
// memory, tokens and events.
TEST(SessionRace, ALateReplyChangesNothingOfTheLaterSession) {
  const Earlier earlier[] = {
      {"refresh",
       [](Race& r, std::function<void()> later) {
         r.service.set_access_lifetime(5);  // inside the expiry margin: the bearer refreshes
         r.ada_signed_in();
         // Hooked after start-up, since a request made during start-up would use up the single run
         // of the action.
         r.during_next_refresh(std::move(later));
       },
       [](Race& r) { (void)auth::bearer_or_refresh(r.host); }},
      {"restore",
       [](Race& r, std::function<void()> later) {
         // The reverse of ada_signed_in: start-up comes before the token is saved, which leaves
         // the restore to auth_try_restore in run.
         r.init();
         r.save_session("ada@example.com");
         r.during_next_refresh(std::move(later));
       },
       [](Race& r) { (void)auth::auth_try_restore(r.host); }},
      {"pull",
       [](Race& r, std::function<void()> later) {
         r.ada_signed_in();
         r.backend.script_pull(200, ada_prefs_reply());
         r.backend.on_next("GET", "/v1/desktop-prefs", std::move(later));
       },
       [](Race& r) { desktop_prefs::sync_after_auth(r.host); }},
      {"push",
       [](Race& r, std::function<void()> later) {
         r.ada_signed_in();
         r.backend.on_next("PUT", "/v1/desktop-prefs", std::move(later));
       },
       [](Race& r) { (void)desktop_prefs::push_to_cloud(r.host); }},
      {"pull answered \"session superseded\"",
       [](Race& r, std::function<void()> later) {
         r.ada_signed_in();
         // The refusal belongs to Ada's session, but by the time it arrives that session is over,
         // so no revocation may follow.
         r.backend.script_pull(401, superseded_reply());
         r.backend.on_next("GET", "/v1/desktop-prefs", std::move(later));
       },
       [](Race& r) { desktop_prefs::sync_after_auth(r.host); }},
      {"push answered \"session superseded\"",
       [](Race& r, std::function<void()> later) {
         r.ada_signed_in();
         r.backend.script_push(401, superseded_reply());
         r.backend.on_next("PUT", "/v1/desktop-prefs", std::move(later));
       },
       [](Race& r) { (void)desktop_prefs::push_to_cloud(r.host); }},
  };
  for (const auto& e : earlier) {
    for (Later later : {Later::SignOut, Later::SignInOther}) {
      const std::string row =
          std::string(e.name) + (later == Later::SignOut ? " / sign-out" : " / sign-in of another account");
      Race r;
      e.arrange(r, [&r, later] {
        if (later == Later::SignOut) {
          r.sign_out();
        } else {
          r.sign_in_bob();
        }
      });
      // Read after arrange and before run, so it holds Ada's file as it was before the request and
      // the interruption.
      std::string ada_config = r.file_or_empty(r.config_of("user-ada"));
      // Start-up may already have emitted this event, so the check below compares counts and does
      // not expect zero.
      std::size_t synced_before = r.host.emitted("config:synced").size();
      e.run(r);

      if (later == Later::SignOut) {
        EXPECT_EQ(r.saved_token(), std::nullopt) << row;
        EXPECT_EQ(r.active_user(), std::nullopt) << row;
        EXPECT_EQ(auth::access_token(r.host), std::nullopt) << row;
        EXPECT_EQ(r.config_state().save_path(), r.signed_out() / "config.json") << row;
      } else {
        EXPECT_EQ(r.saved_token(), r.bob_refresh) << row;
        EXPECT_EQ(r.active_user(), "user-bob") << row;
        // A late refresh reply that was stored after all would put a token of Ada's here in place
        // of Bob's.
        EXPECT_EQ(auth::access_token(r.host), r.bob_access) << row;
        EXPECT_EQ(r.config_state().save_path(), r.config_of("user-bob")) << row;
      }
      // Ada's data stays hers and stays where it was.
      EXPECT_EQ(r.file_or_empty(r.config_of("user-ada")), ada_config) << row;
      for (const fs::path& file :
           std::vector<fs::path>{r.signed_out() / "config.json", r.config_of("user-bob")}) {
        EXPECT_EQ(r.file_or_empty(file).find(ADA_PROFILE), std::string::npos) << row << ": " << file;
        EXPECT_EQ(r.file_or_empty(file).find(ADA_PROMPT), std::string::npos) << row << ": " << file;
      }
      // The settings in memory are checked too, as a wrongly applied pull could sit there without
      // having reached a file.
      for (const auto& p : r.config_state().snapshot().profiles) EXPECT_NE(p.name, ADA_PROFILE) << row;
      EXPECT_EQ(r.revoked_events(), 0u) << row;
      EXPECT_EQ(r.host.emitted("config:synced").size(), synced_before) << row;
      // A fresh start restores the later session, not Ada's.
      auto saved = auth::load_refresh_token(r.host);
      ASSERT_TRUE(saved) << row;
      // The outer result says whether the read worked, the inner optional whether a token is
      // stored. The explicit optional gives both branches of the conditional a common type.
      EXPECT_EQ(*saved, later == Later::SignOut ? std::nullopt : std::optional<std::string>(r.bob_refresh))
          << row;
      r.expect_no_secrets_logged({r.bob_access, r.bob_refresh});
    }
  }
}

// The counterpart to the table: with no interruption the same 401 does end the session, so
// dropping every such reply would fail here.
TEST(SessionRace, TheCurrentSessionIsStillRevokedBySessionSuperseded) {
  Race r;
  r.ada_signed_in();
  r.backend.script_pull(401, superseded_reply());
  desktop_prefs::sync_after_auth(r.host);
  EXPECT_EQ(r.saved_token(), std::nullopt);
  EXPECT_EQ(r.active_user(), std::nullopt);
  EXPECT_EQ(r.revoked_events(), 1u);
}

TEST(SessionRace, APushStartedForOneUserNeverSendsAnothersSettings) {
  Race r;
  r.ada_signed_in();
  // Taken while Ada is active. The sign-in that follows moves the session on, which makes this
  // value stale for the push.
  std::uint64_t ada = user_data::session_generation(r.host);
  r.sign_in_bob();
  // Counted after Bob's sign-in, so a push made by the sign-in itself does not disturb the
  // comparison.
  auto bob_pushes = r.backend.received("/v1/desktop-prefs", "PUT").size();
  // A push dropped for a stale generation still reports success; the log line and the unchanged
  // PUT count show that nothing was sent.
  EXPECT_TRUE(desktop_prefs::push_to_cloud(r.host, ada));
  EXPECT_EQ(r.backend.received("/v1/desktop-prefs", "PUT").size(), bob_pushes);
  EXPECT_TRUE(r.logged(log::Stream::Err,
                       "[quorvel] desktop prefs push dropped: the session changed before it was sent"));
}

TEST(SessionRace, ADroppedReplyIsLoggedOnce) {
  Race r;
  r.service.set_access_lifetime(5);
  r.ada_signed_in();
  r.during_next_refresh([&r] { r.sign_out(); });
  auto bearer = auth::bearer_or_refresh(r.host);
  // The caller gets no bearer, although the service did answer the refresh: the sign-out came
  // first.
  EXPECT_FALSE(bearer);
  EXPECT_EQ(r.count_prefix("[quorvel] refresh reply dropped: the session changed while it was under way"), 1);
}

}  // namespace
}  // namespace quorvel
