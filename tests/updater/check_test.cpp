/*
 * These tests run the update check against a local fake server and compare the dialog payloads,
 * pending update, preferences and log lines it leaves behind. The fixture points the updater at
 * that server and, unless told otherwise, registers a fake installer so that updates can be
 * offered. The running version is 0.1.22, so the version a test serves decides whether there is
 * anything to offer. Silent checks keep quiet where interactive ones report progress and errors.
 * The busy flag is shared by checks and downloads, and several tests confirm that it is released
 * at the end.
 */
#include "support/fake_update_server.hpp"
#include "transcript/preview.hpp"
#include "updater_fixture.hpp"

namespace quorvel {
namespace {

using host::Json;
using testing::FakeReply;
using testing::FakeUpdateServer;
using testing::UpdaterFixture;

// This is the fixture's endpoint after {{target}} has been replaced by linux; a reply set under
// another path would not be found.
const std::string PATH = "/v1/desktop/linux/latest.json";

// Builds the smallest manifest these tests offer as an update: a version, notes, and a URL with a
// signature under the linux-x86_64 key.
std::string release(const std::string& version, const std::string& notes = "## New\n- faster") {
  return Json{{"version", version},
              {"notes", notes},
              {"platforms", {{"linux-x86_64", {{"url", "https://h/p.tar.gz"}, {"signature", "sig"}}}}}}
      .dump();
}

struct CheckFixture : UpdaterFixture {
  FakeUpdateServer server;
  explicit CheckFixture(bool installable = true) {
    // The endpoint must be in the configuration before it is registered, so that the check asks
    // the fake server.
    config.endpoints = {server.url("/v1/desktop/{{target}}/latest.json")};
    register_config();
    // The desktop's own installer refuses the build folder the tests run from.
    if (installable) (void)fake_installer();
  }
  // The one registered, made on first use.
  std::shared_ptr<testing::FakeInstaller> fake_installer() {
    // The base class name is required: an unqualified call would find this function again and
    // recurse without end.
    if (!installer) installer = UpdaterFixture::fake_installer();
    return installer;
  }
  // Kept so that a test changes the same installer the constructor registered. It stays null when
  // the fixture is built as not installable, until a test asks for one.
  std::shared_ptr<testing::FakeInstaller> installer;
  bool pending() {
    std::lock_guard lock(state->pending_mutex);
    return state->pending.has_value();
  }
  // Pumping after the check delivers the dialog events it queued. This is enough for a check that
  // ends with an answer; tests that go on to a download or wait for a timer use settle_on instead.
  void check(bool silent) {
    updater::run_check(host, silent);
    host.pump();
  }
};

TEST(UpdateCheck, InteractiveUpToDate) {
  CheckFixture f;
  // The served version equals the running one, which counts as up to date.
  f.server.set(PATH, FakeReply::json(release("0.1.22")));
  f.check(false);
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], UpdateDialogPayload::make("checking", "Checking for updates",
                                               "Looking for a newer Quorvel release\u2026")
                         .to_json());
  EXPECT_EQ(sent[1]["phase"], "up_to_date");
  EXPECT_EQ(sent[1]["title"], "You're up to date!");
  EXPECT_EQ(sent[1]["detail"], "Quorvel 0.1.22 is currently the newest version available.");
  // The key is still sent, but empty; the version appears only in the detail text.
  EXPECT_EQ(sent[1]["currentVersion"], "");
  EXPECT_EQ(sent[1]["showOk"], true);
  EXPECT_FALSE(f.state->busy.load());
}

TEST(UpdateCheck, FoundUpdateShowsAvailable) {
  CheckFixture f;
  f.server.set(PATH, FakeReply::json(release("0.1.23")));
  f.check(true);
  auto sent = f.sent();
  // A silent check sends no "checking" payload, so the offer is the first and only one.
  ASSERT_EQ(sent.size(), 1u);
  auto expected = UpdateDialogPayload::make(
      "available", "A new version of Quorvel is available!",
      "Quorvel 0.1.23 is now available\u2014you have 0.1.22. Would you like to install it now?");
  expected.version = "0.1.23";
  expected.current_version = "0.1.22";
  expected.notes = "## New\n- faster";
  EXPECT_EQ(sent[0], expected.to_json());
  // The found update is kept in the shared state as well as shown, ready for a later install.
  EXPECT_TRUE(f.pending());
  auto w = f.host.fake_window("update-dialog");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), (host::LogicalSize{540, 468}));
}

// Each case runs once silently and once interactively. Skipped versions, reminders and an active
// preview hold back only the silent run; a user who asks gets the offer anyway.
TEST(UpdateCheck, SilentChecksRespectTheUsersChoices) {
  struct Case {
    const char* name;
    UpdatePrefs prefs;
    bool preview_active;
    bool silent_shows;
  };
  // Read as Unix seconds, this falls in 2096. It does not fit in a signed 32-bit integer, hence
  // the explicit 64-bit type.
  const std::int64_t far_future = 4'000'000'000;
  const std::vector<Case> cases = {
      {"skipped this version", {false, "0.1.23", 0}, false, false},
      {"skipped an older version", {false, "0.1.22", 0}, false, true},
      {"reminder pending", {false, "", far_future}, false, false},
      {"reminder passed", {false, "", 1000}, false, true},
      {"negative reminder", {false, "", -1}, false, true},
      {"preview on screen", {}, true, false},
  };
  for (const auto& c : cases) {
    for (bool silent : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (silent ? " (silent)" : " (interactive)"));
      // A new fixture for each run keeps preferences, pending updates and sent payloads from
      // leaking into the next one.
      CheckFixture f;
      f.server.set(PATH, FakeReply::json(release("0.1.23")));
      updater::save_prefs(f.host, c.prefs);
      if (c.preview_active) {
        f.host.manage(PreviewSession{});
        f.host.state<PreviewSession>()->phase = PreviewSession::Phase::Transcribing;
      }
      f.check(silent);
      // For "skipped this version" this gives false when silent and true when interactive; for
      // "skipped an older version" it is true both ways.
      bool shows = !silent || c.silent_shows;
      auto phases = f.phases();
      // The last phase is compared because interactive runs send "checking" first. The empty test
      // guards back(), since a suppressed silent run may send nothing.
      EXPECT_EQ(!phases.empty() && phases.back() == "available", shows);
      // An update that is held back must not stay pending either.
      EXPECT_EQ(f.pending(), shows);
      if (silent) {
        EXPECT_TRUE(std::ranges::find(phases, "checking") == phases.end());
      }
    }
  }
}

TEST(UpdateCheck, SilentFailureOnlyLogs) {
  CheckFixture f;
  f.server.set(PATH, FakeReply::json("", 500));
  testing::LogCapture logs;
  f.check(true);
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(logs.has(
      log::Stream::Err,
      "[zenuk] update check failed (silent=true): Could not fetch a valid release JSON from the remote"));
  EXPECT_FALSE(f.state->busy.load());
}

TEST(UpdateCheck, InteractiveFailureShowsFriendlyError) {
  CheckFixture f;
  // This is valid JSON without a download URL, so the check gets past the fetch and fails on the
  // content. The message matches no known service or network wording and is shown unchanged.
  f.server.set(PATH, FakeReply::json(R"({"version":"0.1.23"})"));
  testing::LogCapture logs;
  f.check(false);
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["phase"], "error");
  EXPECT_EQ(sent[1]["title"], "Couldn't check for updates");
  EXPECT_EQ(sent[1]["detail"], "the `url` field was not set on the updater response");
  EXPECT_EQ(sent[1]["showOk"], true);
  EXPECT_EQ(f.host.fake_window("update-dialog")->size(), (host::LogicalSize{460, 186}));
  EXPECT_TRUE(logs.has_prefix(log::Stream::Err, "[zenuk] update check failed (silent=false): "));
}

TEST(UpdateCheck, StalledServerEndsInErrorAndFreesTheFlag) {
  CheckFixture f;
  FakeReply stall = FakeReply::json(release("0.1.23"));
  // The server does not complete its answer, so the check can finish only by giving up on its own.
  stall.stall = true;
  f.server.set(PATH, stall);
  f.check(false);
  EXPECT_EQ(f.phases(), (std::vector<std::string>{"checking", "error"}));
  // The stall is worded as a service problem, not with the network text that "Operation timed out"
  // would get.
  EXPECT_EQ(f.sent().back()["detail"],
            "The update service isn't responding right now. Please try again in a few minutes.");
  EXPECT_FALSE(f.state->busy.load());
}

TEST(UpdateCheck, BusyFlagMakesAnotherCheckDoNothing) {
  CheckFixture f;
  f.server.set(PATH, FakeReply::json(release("0.1.23")));
  // Setting the flag by hand stands for work already in progress, without a second thread.
  f.state->busy = true;
  testing::LogCapture logs;
  f.check(false);
  updater::start_download(f.host);
  f.host.pump();
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(f.server.requests().size(), 0u);
  // Neither call took the flag, so neither may clear it; doing so would let another check start
  // beside the running one.
  EXPECT_TRUE(f.state->busy.load());
}

TEST(UpdateCheck, AutoInstallGoesStraightToTheDownload) {
  CheckFixture f;
  f.server.set(PATH, FakeReply::json(release("0.1.23")));
  auto installer = f.fake_installer();
  // The pieces have to be set before the check, because with automatic install the download
  // follows from it directly.
  installer->pieces = {{10, 20}, {10, 20}};
  // The leading true turns on automatic install, so the update is fetched without an offer.
  updater::save_prefs(f.host, {true, "", 0});
  updater::run_check(f.host, false);
  // The download goes on after the check has its answer, so the test waits for the final phase.
  ASSERT_TRUE(f.settle_on("ready"));
  auto phases = f.phases();
  EXPECT_TRUE(std::ranges::find(phases, "available") == phases.end());
  EXPECT_NE(std::ranges::find(phases, "checking"), phases.end());
  EXPECT_EQ(f.shown()->phase, "ready");
  EXPECT_EQ(installer->installs.load(), 1);
  // The install uses up the pending update, leaving nothing to offer again.
  EXPECT_FALSE(f.pending());
}

TEST(UpdateCheck, BackgroundChecksStartAfterTheFirstDelay) {
  CheckFixture f;
  f.server.set(PATH, FakeReply::json(release("0.1.23")));
  // A short first delay keeps the test quick, while the one-hour interval rules out a second check
  // before the hit count is read.
  updater::start_background_checks(f.host, {std::chrono::milliseconds(50), std::chrono::hours(1)});
  ASSERT_TRUE(f.settle_on("available"));
  EXPECT_EQ(f.server.hits(PATH), 1);
}

// Service wording is tested before network wording, so "404 and Connection refused" gives the
// service text. Matching ignores case, and texts that match neither pass through, shortened if too
// long.
TEST(UpdateCheck, FriendlyErrors) {
  const std::string service =
      "The update service isn't responding right now. Please try again in a few minutes.";
  const std::string network = "Couldn't reach the update server. Check your connection and try again.";
  std::string exactly160(160, 'x');
  // The limit is 160 characters: 160 pass unchanged, while 161 are cut to 157 plus an ellipsis.
  std::string long161(161, 'y');
  std::string wide150;
  // At 300 bytes but 150 characters this text must stay whole, which shows that the limit counts
  // characters and not bytes.
  for (int i = 0; i < 150; ++i) wide150 += "\u00e9";  // 300 bytes
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"error sending request for url (https://h/v1/desktop/latest.json)", service},
      {"Could not fetch a valid release JSON from the remote", service},
      {"`Download request failed with status: 404 Not Found`", service},
      {"page NOT FOUND", service},
      {"404 and Connection refused", service},
      {"DNS lookup failed", network},
      {"cOnNeCtIoN reset", network},
      {"Operation timed out", network},
      {"The signature verification failed", "The signature verification failed"},
      {exactly160, exactly160},
      {long161, std::string(157, 'y') + "\u2026"},
      {wide150, wide150},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::friendly_error(c.in), c.out) << c.in;
  // Here 200 two-byte characters are over the limit, and the cut must leave 157 complete ones
  // without splitting any.
  std::string wide200;
  for (int i = 0; i < 200; ++i) wide200 += "\u00e9";
  std::string cut;
  for (int i = 0; i < 157; ++i) cut += "\u00e9";
  EXPECT_EQ(updater::friendly_error(wide200), cut + "\u2026");
}

// A copy run from its build folder, as these tests run, cannot install an
// update: the server is not asked, nothing is offered, and a check the user
// asked for says why.
TEST(UpdateCheck, ACopyThatCannotInstallIsNeverOffered) {
  // Passing false leaves out the fake installer, so the desktop's own one judges this copy.
  CheckFixture f(false);
  f.server.set(PATH, FakeReply::json(release("0.2.0")));
  testing::LogCapture log;
  f.check(true);
  EXPECT_TRUE(f.sent().empty());
  EXPECT_FALSE(f.pending());
  f.check(false);
  auto sent = f.sent();
  // One payload and not two: the refusal comes before "checking" would be sent.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["phase"], "error");
  EXPECT_EQ(sent[0]["title"], "Quorvel can't update itself here");
  EXPECT_NE(sent[0]["detail"].get<std::string>().find("is not an installed copy"), std::string::npos)
      << sent[0]["detail"];
  EXPECT_EQ(sent[0]["showOk"], true);
  // The count covers both checks above, silent and interactive.
  EXPECT_EQ(f.server.hits(PATH), 0);
  EXPECT_FALSE(f.pending());
  EXPECT_FALSE(f.state->busy.load());
  EXPECT_TRUE(log.has_prefix(log::Stream::Out, "[quorvel] update check left out (silent=true): "));
}

}  // namespace
}  // namespace quorvel
