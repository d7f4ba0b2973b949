/*
 * Checks the mode catalog and desktop preferences requests, then the sync that joins the
 * preferences to the local config. A sync pulls the account's copy, merges it in memory, writes
 * the config file, applies the shortcuts and emits config:synced. It also sends the config to the
 * account when the account lacks this platform's hotkeys or when the user saved something during
 * the pull. A failed pull or write stops the later steps, so the tests look at memory, disk,
 * events and PUT requests separately. SyncFixture starts from local values chosen so that kept,
 * pulled and default values can be told apart.
 */
#include "api_fixture.hpp"

#include "account/desktop_prefs.hpp"
#include "dictation/keycode_map.hpp"
#include "dictation/ptt.hpp"
#include "shell/config_commands.hpp"

#include <future>
#include <thread>

namespace quorvel {
namespace {

using namespace testing;
using zenuk_api::SERVER_ERROR;

constexpr const char* CATALOG = "/v1/mode-catalog";
constexpr const char* PREFS = "/v1/desktop-prefs";

// Compared as text with the dump of to_json, so the key order and the lack of spaces matter. It
// includes prompt_template, which the second entry in the test below leaves out.
const std::string ENTRY =
    R"({"id":3,"slug":"email","name":"Email","description":"Mail","default_tone":"warm","prompt_template":"P","sort_order":1})";

// Both id (3, then 1) and sort_order (1, then 0) run against the order of the list, so sorting by
// either would fail here.
TEST(ModeCatalogRequest, ListsEntriesInTheBackendsOrder) {
  ApiFixture f;
  f.backend.set_default(
      "GET", CATALOG,
      Scripted::json(
          200,
          R"({"modes":[)" + ENTRY +
              R"(,{"id":1,"slug":"note","name":"Note","description":"D","default_tone":"t","sort_order":0}]})"));
  auto catalog = config::fetch_mode_catalog(f.host);
  ASSERT_TRUE(catalog) << catalog.error();
  ASSERT_EQ(catalog->size(), 2u);
  EXPECT_EQ(zenuk_api::to_json((*catalog)[0]).dump(), ENTRY);
  EXPECT_EQ((*catalog)[1].slug, "note");

  // An empty list is a valid catalog and not an error.
  f.backend.set_default("GET", CATALOG, Scripted::json(200, R"({"modes":[]})"));
  catalog = config::fetch_mode_catalog(f.host);
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(catalog->empty());
  f.expect_no_problems();
}

// Unlike the polish request, this one is not sent again after a 503 or a lost connection; only the
// 401 row expects a second send.
TEST(ModeCatalogRequest, FailuresAndResends) {
  struct Case {
    const char* name;
    std::vector<Scripted> replies;
    // The config layer puts "Failed to fetch mode catalog: " before the client's own message.
    std::string error;
    std::size_t sends;
  };
  const std::vector<Case> cases{
      {"no sort order",
       {Scripted::json(200,
                       R"({"modes":[{"id":1,"slug":"s","name":"N","description":"D","default_tone":"t"}]})")},
       "Failed to fetch mode catalog: " + std::string(SERVER_ERROR),
       1},
      {"503 is not resent",
       {Scripted::json(503, "")},
       "Failed to fetch mode catalog: " + std::string(SERVER_ERROR),
       1},
      {"no reply",
       {Scripted::early_close()},
       "Failed to fetch mode catalog: No connection. Check your network and try again.",
       1},
      {"404 page",
       {Scripted::html_page(404)},
       "Failed to fetch mode catalog: No connection. Check your network and try again.",
       1},
      {"unauthorized twice",
       {Scripted::error(401, "UNAUTHORIZED", "x"), Scripted::error(401, "UNAUTHORIZED", "x")},
       "Failed to fetch mode catalog: Please sign in again.",
       2},
  };
  for (const auto& c : cases) {
    ApiFixture f;
    f.backend.script("GET", CATALOG, c.replies);
    auto catalog = config::fetch_mode_catalog(f.host);
    ASSERT_FALSE(catalog) << c.name;
    EXPECT_EQ(catalog.error(), c.error) << c.name;
    EXPECT_EQ(f.backend.count("GET", CATALOG), c.sends) << c.name;
    f.expect_no_problems();
  }
  ApiFixture f;
  // Valid JSON without the modes field. The log gives the length of the body, 2 bytes for {}, and
  // not its content.
  f.backend.script("GET", CATALOG, {Scripted::json(200, "{}")});
  ASSERT_FALSE(config::fetch_mode_catalog(f.host));
  EXPECT_TRUE(
      f.logged(log::Stream::Err, "[quorvel] mode-catalog parse failed: missing field `modes`; body_len=2"));
}

TEST(ModeCatalogRequest, SignedOutSendsNothing) {
  ApiFixture f(false);
  auto catalog = config::fetch_mode_catalog(f.host);
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error(), "Failed to fetch mode catalog: Sign in to use Quorvel.");
  EXPECT_TRUE(f.backend.requests().empty());
}

// Calls the client directly, so the message comes without the config layer's prefix. The reply is
// a default and would also answer a resend, so a count of 1 shows that there was none.
TEST(ModeCatalogRequest, RevokingErrorEndsTheSessionOnce) {
  ApiFixture f;
  f.backend.set_default("GET", CATALOG, Scripted::error(409, "SESSION_SUPERSEDED", ""));
  auto catalog = zenuk_api::fetch_mode_catalog(f.host);
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().message, zenuk_api::SIGNED_OUT_ELSEWHERE);
  EXPECT_TRUE(f.session_ended());
  EXPECT_EQ(f.backend.count("GET", CATALOG), 1u);
}

// A 404 is a successful read without a payload, whatever its body holds. The second sequence shows
// that this also applies to the reply after a sign-in resend.
TEST(DesktopPrefsRequests, ReadTreats404AsNothingStored) {
  for (auto replies : std::vector<std::vector<Scripted>>{
           {Scripted::json(404, "<html>")}, {Scripted::json(401, ""), Scripted::html_page(404)}}) {
    ApiFixture f;
    f.backend.script("GET", PREFS, replies);
    auto read = zenuk_api::fetch_desktop_prefs(f.host);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_FALSE(read->payload);
    EXPECT_EQ(f.backend.count("GET", PREFS), replies.size());
  }
  ApiFixture f;
  // An unreadable 200 must stay an error. If it counted as nothing stored, a sync would send the
  // local config over preferences that the account may well have.
  f.backend.script("GET", PREFS, {Scripted::garbage(200)});
  auto read = zenuk_api::fetch_desktop_prefs(f.host);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, SERVER_ERROR);
  EXPECT_TRUE(f.logs.has_prefix(log::Stream::Err, "[quorvel] /v1/desktop-prefs parse failed: "));
}

// An empty 200 is enough for a store to succeed, only without a payload. A 404 is an error here,
// although the read accepts it, because it means that nothing was stored.
TEST(DesktopPrefsRequests, StoreSendsTheBodyAndReadsTheReplyLeniently) {
  ApiFixture f;
  f.backend.set_default("PUT", PREFS, Scripted::json(200, ""));
  auto body = desktop_prefs::put_body_from_config(f.config_state().snapshot(), "macos");
  ASSERT_TRUE(body);
  auto stored = zenuk_api::put_desktop_prefs(f.host, *body);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_FALSE(stored->payload);
  // Compares the raw text, so the request must carry exactly what desktop_prefs::to_json produces.
  EXPECT_EQ(f.backend.requests("PUT", PREFS)[0].body, desktop_prefs::to_json(*body).dump());

  f.backend.set_default("PUT", PREFS, Scripted::json(404, "not here"));
  stored = zenuk_api::put_desktop_prefs(f.host, *body);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(),
            (SpeechError{"No connection. Check your network and try again.", std::nullopt, true}));

  // After the sign-in resend a confirm-email error still ends the session.
  f.backend.script(
      "PUT", PREFS,
      {Scripted::error(401, "UNAUTHORIZED", "x"), Scripted::error(403, "EMAIL_NOT_CONFIRMED", "")});
  stored = zenuk_api::put_desktop_prefs(f.host, *body);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message, zenuk_api::CONFIRM_EMAIL);
  EXPECT_TRUE(f.session_ended());
  f.expect_no_problems();
}

// --- sync

nlohmann::json payload_with(nlohmann::json fields) {
  // The shape of a backend reply: the preferences sit under payload, with updated_at beside them.
  return nlohmann::json{{"payload", std::move(fields)}, {"updated_at", "2000-01-01T00:00:00Z"}};
}

// The model name differs from the Profile default, so a test can see whether a pulled profile
// replaced this one whole or was merged into it. With an empty id it serves as a new mode to save.
Profile local_profile(const std::string& id, const std::string& name) {
  Profile p = Profile::default_from("en", "casual");
  p.id = id;
  p.name = name;
  p.llm_model = "local-model";
  return p;
}

// Starts with modes a and c, c being active, so a pull that drops c has to choose another active
// mode. The microphone and the API key are there to be local values that a pull does not bring.
struct SyncFixture : ApiFixture {
  SyncFixture() {
    ZenukConfig c;
    c.profiles = {local_profile("a", "Alpha"), local_profile("c", "Gamma")};
    c.active_profile_id = "c";
    c.input_device = "USB Mic";
    c.openai_api_key = "sk-local";
    c.polish_hotkey = "CmdOrCtrl+Shift+E";
    c.copy_instead_of_paste = true;
    // Changes only the config in memory. Several tests rely on the file not existing until a sync
    // or a save writes it.
    config_state().replace(c);
  }
  fs::path config_file() { return config_state().save_path(); }
  ZenukConfig config() { return config_state().snapshot(); }
  std::size_t synced_events() { return host.emitted("config:synced").size(); }
};

// A pull treats missing values in two ways: an omitted switch takes its default, while a blank
// hotkey leaves the local key in place.
TEST(DesktopPrefsSync, PullWinsAndIsWrittenAppliedAndAnnounced) {
  SyncFixture f;
  // The padded name and hotkey check trimming, the active id x matches no profile, and a polish
  // key of two spaces must count as blank.
  f.backend.set_default(
      "GET", PREFS,
      Scripted::json(200, payload_with({{"profiles",
                                         {{{"id", "a"}, {"name", "  Alpha cloud  "}},
                                          {{"id", "b"}, {"name", "Beta"}, {"language", "de"}}}},
                                        {"active_profile_id", "x"},
                                        {"noise_removal", true},
                                        {"hotkeys",
                                         {{"macos",
                                           {{"hotkey", " CmdOrCtrl+Shift+K "},
                                            {"push_to_talk_hotkey", ""},
                                            {"cancel_hotkey", "F5"},
                                            {"polish_hotkey", "  "}}}}}})
                              .dump()));
  // The cancel key is global and could hold a value from an earlier test, so it is cleared to show
  // that this sync sets it.
  ptt::CANCEL_KEY.store(0);
  // Returns after the merge, the write and the event are done, so everything can be checked
  // without waiting.
  desktop_prefs::sync_after_auth(f.host);

  auto c = f.config();
  ASSERT_EQ(c.profiles.size(), 2u);
  EXPECT_EQ(c.profiles[0].id, "a");
  EXPECT_EQ(c.profiles[0].name, "Alpha cloud");
  EXPECT_EQ(c.profiles[0].llm_model, Profile{}.llm_model);  // replaced whole
  EXPECT_EQ(c.profiles[1].language, "de");
  EXPECT_EQ(c.active_profile_id, "a");  // x is unknown and c is gone
  // The local value was true and the payload does not mention it, so false shows that the default
  // was taken and the local value was not kept.
  EXPECT_FALSE(c.copy_instead_of_paste);
  EXPECT_TRUE(c.noise_removal);
  EXPECT_TRUE(c.dictation_sounds);
  EXPECT_EQ(c.hotkey, "CmdOrCtrl+Shift+K");
  EXPECT_EQ(c.push_to_talk_hotkey, "AltRight");  // an empty pulled key keeps the default
  EXPECT_EQ(c.cancel_hotkey, "F5");
  EXPECT_EQ(c.polish_hotkey, "CmdOrCtrl+Shift+E");
  EXPECT_EQ(c.input_device, "USB Mic");

  // Reads the file back through the normal parser to show that the merge reached the disk as well
  // as memory.
  auto written = ZenukConfig::from_json_text(read_file(f.config_file()));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->profiles.size(), 2u);
  EXPECT_EQ(written->hotkey, "CmdOrCtrl+Shift+K");
  EXPECT_EQ(ptt::CANCEL_KEY.load(), keycode_map::macos_keycode("F5").value());
  EXPECT_TRUE(f.host.fake_shortcuts().is_registered("CmdOrCtrl+Shift+K"));
  ASSERT_EQ(f.synced_events(), 1u);
  // The event carries no data, so a listener has to fetch the new config itself.
  EXPECT_TRUE(f.host.emitted("config:synced")[0].payload.is_null());
  // The backend had a macOS set: nothing is sent back.
  EXPECT_EQ(f.backend.count("PUT", PREFS), 0u);
  f.expect_no_problems();
}

// The result of apply_cloud_payload tells whether the payload had hotkeys for the named platform.
// With only the linux set filled it is true for "linux" and false for "macos", and a false result
// is the case in which a sync sends the local keys up.
TEST(DesktopPrefsSync, MergeKeepsTheDeviceAndKeys) {
  ZenukConfig c;
  c.input_device = "USB Mic";
  c.openai_api_key = "sk-local";
  c.soniox_api_key = "so-local";
  CloudPrefsPayload payload;
  payload.profiles = {SyncedProfile{"p", "P"}};
  EXPECT_FALSE(desktop_prefs::apply_cloud_payload(c, payload, "macos"));
  EXPECT_EQ(c.input_device, "USB Mic");
  EXPECT_EQ(c.openai_api_key, "sk-local");
  EXPECT_EQ(c.soniox_api_key, "so-local");
  // The payload names no active profile, so the one it brings becomes active.
  EXPECT_EQ(c.active_profile_id, "p");
  payload.hotkeys.linux = CloudHotkeys{"A", "B", "C", "D"};
  EXPECT_TRUE(desktop_prefs::apply_cloud_payload(c, payload, "linux"));
  EXPECT_FALSE(desktop_prefs::apply_cloud_payload(c, payload, "macos"));
}

// The push-to-talk key wins and the cancel key gives way. The candidates for cancel are tried in
// order: the pulled key, the local key, Escape, and then a free key.
TEST(DesktopPrefsSync, CancelAndPushToTalkNeverShareAKey) {
  struct Case {
    const char* name;
    std::string local_cancel;
    // The four values are the toggle, push-to-talk, cancel and polish keys. Blank ones leave the
    // local key alone.
    CloudHotkeys pulled;
    std::string cancel;
  };
  // In the third row F5 is the pulled push-to-talk key, the pulled cancel key and the local cancel
  // key, so Escape is left. In the last row Escape is taken as well, and the result is F13.
  const Case cases[] = {
      {"pulled pair apart", "Escape", {"", "F5", "F6", ""}, "F6"},
      {"pulled cancel is the pulled push-to-talk key: local key stays", "F7", {"", "F5", "F5", ""}, "F7"},
      {"local cancel is the pulled push-to-talk key: the default", "F5", {"", "F5", "F5", ""}, "Escape"},
      {"the default is the push-to-talk key too: the next free key",
       "Escape",
       {"", "Escape", "Escape", ""},
       "F13"},
  };
  for (const auto& c : cases) {
    ZenukConfig config;
    config.cancel_hotkey = c.local_cancel;
    CloudPrefsPayload payload;
    payload.hotkeys.macos = c.pulled;
    ASSERT_TRUE(desktop_prefs::apply_cloud_payload(config, payload, "macos")) << c.name;
    EXPECT_EQ(config.cancel_hotkey, c.cancel) << c.name;
    // The rule itself, checked on top of the exact key: the two settings must differ whichever
    // candidate was chosen.
    EXPECT_NE(config.cancel_hotkey, config.push_to_talk_hotkey) << c.name;
  }
}

// A 404, an object without a payload and a null payload all mean an empty account. The local
// config is then sent up, and since nothing local changes, no file is written and no event is
// emitted.
TEST(DesktopPrefsSync, SeedsWhenTheBackendHasNothing) {
  for (auto reply :
       {Scripted::json(404, ""), Scripted::json(200, "{}"), Scripted::json(200, R"({"payload":null})")}) {
    SyncFixture f;
    f.backend.set_default("GET", PREFS, reply);
    // A snapshot taken before the sync, to compare the whole config with afterwards.
    auto before = f.config();
    desktop_prefs::sync_after_auth(f.host);
    auto puts = f.backend.requests("PUT", PREFS);
    ASSERT_EQ(puts.size(), 1u);
    auto sent = nlohmann::json::parse(puts[0].body);
    EXPECT_EQ(sent["platform"], "macos");
    EXPECT_EQ(sent["active_profile_id"], "c");
    EXPECT_EQ(sent["profiles"].size(), 2u);
    EXPECT_EQ(f.config(), before);
    EXPECT_FALSE(fs::exists(f.config_file()));
    EXPECT_EQ(f.synced_events(), 0u);
    f.expect_no_problems();
  }
}

// The account has preferences but only Windows hotkeys. The other fields are merged, the local
// macOS keys stay, and the result goes back so that the account gains a macOS set.
TEST(DesktopPrefsSync, SeedsThePlatformWhenItsSetIsMissing) {
  SyncFixture f;
  f.backend.set_default("GET", PREFS,
                        Scripted::json(200, payload_with({{"profiles", nlohmann::json::array()},
                                                          {"dictation_sounds", false},
                                                          {"hotkeys",
                                                           {{"windows",
                                                             {{"hotkey", "Ctrl+K"},
                                                              {"push_to_talk_hotkey", "ControlRight"},
                                                              {"cancel_hotkey", "Escape"},
                                                              {"polish_hotkey", "Ctrl+E"}}}}}})
                                                .dump()));
  desktop_prefs::sync_after_auth(f.host);
  auto c = f.config();
  EXPECT_EQ(c.profiles.size(), 2u);  // an empty list keeps the local profiles
  EXPECT_EQ(c.active_profile_id, "c");
  EXPECT_FALSE(c.dictation_sounds);
  EXPECT_EQ(c.hotkey, "CmdOrCtrl+Shift+Space");
  EXPECT_TRUE(fs::exists(f.config_file()));
  EXPECT_EQ(f.synced_events(), 1u);
  auto puts = f.backend.requests("PUT", PREFS);
  ASSERT_EQ(puts.size(), 1u);
  auto sent = nlohmann::json::parse(puts[0].body);
  // The false came from the pull, so the body was built from the merged config and not from the
  // one held before the sync.
  EXPECT_EQ(sent["dictation_sounds"], false);
  // A PUT carries one flat set of hotkeys next to its platform name, while a pulled payload nests
  // a set under each platform.
  EXPECT_EQ(sent["hotkeys"]["hotkey"], "CmdOrCtrl+Shift+Space");
  f.expect_no_problems();
}

// A failed or unreadable pull says nothing about what the account holds, so it must not be taken
// for an empty account and answered with a PUT.
TEST(DesktopPrefsSync, FailedPullLeavesEverythingAsItWas) {
  for (auto reply : {Scripted::json(500, ""), Scripted::garbage(200), Scripted::early_close()}) {
    SyncFixture f;
    f.backend.set_default("GET", PREFS, reply);
    auto before = f.config();
    desktop_prefs::sync_after_auth(f.host);
    EXPECT_EQ(f.config(), before);
    EXPECT_FALSE(fs::exists(f.config_file()));
    EXPECT_EQ(f.synced_events(), 0u);
    EXPECT_EQ(f.backend.count("PUT", PREFS), 0u);
    EXPECT_EQ(f.count_prefix("[quorvel] desktop prefs pull: "), 1);
  }
}

// The new values stay in use for this run, but neither the windows nor the account hear of them.
TEST(DesktopPrefsSync, AFailedWriteKeepsTheMergeInMemoryOnly) {
  SyncFixture f;
  // A plain file stands where the parent folder would have to be, so config.json cannot be created
  // under it, whatever the permissions are.
  write_file(f.dir.path() / "blocker", "a file, not a folder");
  {
    // The mutex guards the path and is released at the end of this block, before the sync needs
    // the path for its write.
    std::lock_guard lock(f.config_state().path_mutex);
    f.config_state().path = f.dir.path() / "blocker" / "config.json";
  }
  f.backend.set_default("GET", PREFS, Scripted::json(200, payload_with({{"noise_removal", true}}).dump()));
  desktop_prefs::sync_after_auth(f.host);
  EXPECT_TRUE(f.config().noise_removal);
  EXPECT_TRUE(f.logs.has_prefix(log::Stream::Err, "[quorvel] desktop prefs apply: "));
  EXPECT_EQ(f.synced_events(), 0u);
  // The payload has no macOS hotkeys, so a sync that got past the write would have sent a PUT.
  // Zero shows that the failure stopped it.
  EXPECT_EQ(f.backend.count("PUT", PREFS), 0u);
}

// Shortcuts that cannot be applied do not undo the merge: the pulled keys stay in the config, the
// failure is logged and the event still goes out.
TEST(DesktopPrefsSync, ShortcutFailuresAreLoggedAndTheWindowsStillHear) {
  SyncFixture f;
  // A cancel key equal to the pulled push-to-talk key keeps the local one,
  // and a toggle shortcut equal to the push-to-talk key cannot be applied.
  f.backend.set_default("GET", PREFS,
                        Scripted::json(200, payload_with({{"hotkeys",
                                                           {{"macos",
                                                             {{"hotkey", "F6"},
                                                              {"push_to_talk_hotkey", "F6"},
                                                              {"cancel_hotkey", "F6"},
                                                              {"polish_hotkey", "CmdOrCtrl+Shift+P"}}}}}})
                                                .dump()));
  desktop_prefs::sync_after_auth(f.host);
  auto c = f.config();
  EXPECT_EQ(c.push_to_talk_hotkey, "F6");
  EXPECT_EQ(c.cancel_hotkey, "Escape");
  EXPECT_EQ(c.hotkey, "F6");
  EXPECT_TRUE(f.logs.has_prefix(log::Stream::Err, "[quorvel] desktop prefs shortcuts: "));
  EXPECT_EQ(f.synced_events(), 1u);
  EXPECT_EQ(ptt::CANCEL_KEY.load(), keycode_map::ESCAPE_KEYCODE);
}

// A pull under way while the user saves brings a copy older than the save:
// what the user changed keeps the local value, the rest is the account's,
// and the account is sent the result.
TEST(DesktopPrefsSync, WhatTheUserSavesWhileThePullIsOutSurvivesIt) {
  // Settings and modes are tracked apart, so saving one of them does not hold back what the pull
  // brings for the other.
  enum class Edit { Settings, Mode };
  for (Edit edit : {Edit::Settings, Edit::Mode}) {
    SCOPED_TRACE(edit == Edit::Settings ? "settings saved" : "a mode saved");
    SyncFixture f;
    f.backend.set_default("PUT", PREFS, Scripted::json(200, "{}"));
    f.backend.set_default("GET", PREFS,
                          Scripted::json(200, payload_with({{"profiles", {{{"id", "b"}, {"name", "Beta"}}}},
                                                            {"active_profile_id", "b"},
                                                            {"noise_removal", true},
                                                            {"dictation_sounds", true},
                                                            {"hotkeys",
                                                             {{"macos",
                                                               {{"hotkey", "CmdOrCtrl+Shift+K"},
                                                                {"push_to_talk_hotkey", "AltRight"},
                                                                {"cancel_hotkey", "Escape"},
                                                                {"polish_hotkey", "CmdOrCtrl+Shift+E"}}}}}})
                                                  .dump()));
    // Holds back the reply to the GET, which puts the save below exactly between the sync's
    // question and its answer.
    std::promise<void> release;
    // A shared_future can be copied into the callback, which a plain future cannot.
    std::shared_future<void> released = release.get_future().share();
    f.backend.on_next("GET", PREFS, [released] { released.wait(); });
    // The sync blocks until its reply arrives, so it needs its own thread while this one plays the
    // user.
    std::thread pull([&] { desktop_prefs::sync_after_auth(f.host); });
    ASSERT_TRUE(f.backend.wait_for("GET", PREFS, 1));

    if (edit == Edit::Settings) {
      // The keys the user does not change are passed back from the current view. The three
      // booleans are copy_instead_of_paste, noise_removal and dictation_sounds.
      auto view = *config::get_settings(f.host, f.config_state());
      config::SettingsInput input{"CmdOrCtrl+Shift+J",
                                  "both",
                                  view.push_to_talk_hotkey,
                                  view.cancel_hotkey,
                                  view.polish_hotkey,
                                  true,
                                  false,
                                  false,
                                  view.input_device};
      ASSERT_TRUE(config::save_settings(f.host, f.config_state(), input));
    } else {
      // With an empty id the profile is added as a new mode beside a and c.
      ASSERT_TRUE(config::save_profile(f.host, f.config_state(), local_profile("", "Delta")));
    }
    // Waits for the push made by the save before the pull may go on, so the first PUT belongs to
    // the save and the second to the sync.
    ASSERT_TRUE(f.backend.wait_for("PUT", PREFS, 1));
    release.set_value();
    pull.join();

    auto c = f.config();
    auto on_disk = ZenukConfig::from_json_text(read_file(f.config_file()));
    ASSERT_TRUE(on_disk) << on_disk.error();
    if (edit == Edit::Settings) {
      EXPECT_EQ(c.hotkey, "CmdOrCtrl+Shift+J");
      EXPECT_FALSE(c.noise_removal);
      EXPECT_FALSE(c.dictation_sounds);
      // This value was already true before the save and the pull omits it, which would normally
      // reset it to false. It stays, so saved settings are kept together and not only where a
      // value changed.
      EXPECT_TRUE(c.copy_instead_of_paste);
      // The modes were not touched here: the account's are taken.
      ASSERT_EQ(c.profiles.size(), 1u);
      EXPECT_EQ(c.profiles[0].id, "b");
      EXPECT_TRUE(f.logged(log::Stream::Out,
                           "[quorvel] desktop prefs pull kept the settings changed while it was under way"));
    } else {
      // The local a and c plus Delta. The account's b is left out because the list of modes was
      // edited here, and c therefore stays active, while the hotkey and the switches come from the
      // account.
      ASSERT_EQ(c.profiles.size(), 3u);
      EXPECT_EQ(c.profiles[2].name, "Delta");
      EXPECT_EQ(c.active_profile_id, "c");
      EXPECT_EQ(c.hotkey, "CmdOrCtrl+Shift+K");
      EXPECT_TRUE(c.noise_removal);
    }
    // Memory, disk and the registered shortcut must agree after the merge, whichever side each
    // value came from.
    EXPECT_EQ(on_disk->hotkey, c.hotkey);
    EXPECT_EQ(on_disk->noise_removal, c.noise_removal);
    EXPECT_EQ(on_disk->profiles.size(), c.profiles.size());
    EXPECT_TRUE(f.host.fake_shortcuts().is_registered(c.hotkey));
    EXPECT_EQ(f.synced_events(), 1u);
    // The account ends with what the machine holds.
    ASSERT_TRUE(f.backend.wait_for("PUT", PREFS, 2));
    // The account already had a macOS set, but its copy is older than the save, so the sync sends
    // the merged result in a second PUT.
    auto last = nlohmann::json::parse(f.backend.requests("PUT", PREFS).back().body);
    EXPECT_EQ(last["hotkeys"]["hotkey"], c.hotkey);
    EXPECT_EQ(last["noise_removal"], c.noise_removal);
    EXPECT_EQ(last["profiles"].size(), c.profiles.size());
  }
}

// The defaults that stand in for a file that could not be read are never
// merged, written or sent, whatever the account holds.
TEST(DesktopPrefsSync, NothingIsMergedOrSentOverAFileThatCouldNotBeRead) {
  // The first reply would lead to a merge and the second to sending the local config, so both ways
  // out of a pull are covered.
  for (auto reply :
       {Scripted::json(200, payload_with({{"noise_removal", true}}).dump()), Scripted::json(404, "")}) {
    SyncFixture f;
    // Well-formed JSON, but noise_removal is text where a boolean is needed, so loading reports a
    // problem and supplies defaults.
    const std::string text = R"({"hotkey":"F5","noise_removal":"yes"})";
    write_file(f.config_file(), text);
    auto loaded = config::load_checked(f.host);
    ASSERT_TRUE(loaded.problem);
    // The problem is stored together with the config and its path, and this is what makes the sync
    // and the commands below refuse to work.
    f.config_state().replace_with_path(loaded.config, loaded.path, loaded.problem);
    f.backend.set_default("GET", PREFS, reply);
    desktop_prefs::sync_after_auth(f.host);
    EXPECT_EQ(read_file(f.config_file()), text);
    EXPECT_EQ(f.backend.count("PUT", PREFS), 0u);
    EXPECT_EQ(f.synced_events(), 0u);
    EXPECT_FALSE(f.config().noise_removal);
    // A direct push fails with an error, so its caller can tell that nothing was sent.
    auto pushed = desktop_prefs::push_to_cloud(f.host);
    EXPECT_FALSE(pushed);
    EXPECT_EQ(f.backend.count("PUT", PREFS), 0u);
    // Saving is refused with the text of the load problem, because writing would replace the
    // user's file with defaults plus this one mode.
    auto saved = config::save_profile(f.host, f.config_state(), local_profile("", "Delta"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), config::problem_text(*loaded.problem));
    // Reading is refused too, so the defaults are not presented as if they were the user's own
    // settings and modes.
    EXPECT_FALSE(config::get_settings(f.host, f.config_state()));
    EXPECT_FALSE(config::get_profiles(f.host, f.config_state()));
    EXPECT_EQ(read_file(f.config_file()), text);
  }
}

// The pushes run in the background, so each command is followed by a wait for one more PUT than
// before.
TEST(DesktopPrefsSync, EverySavingCommandPushes) {
  SyncFixture f;
  f.backend.set_default("PUT", PREFS, Scripted::json(200, "{}"));
  auto view = *config::get_settings(f.host, f.config_state());
  // Exactly the current values: saving settings without any change must push as well.
  config::SettingsInput settings{view.hotkey,        view.recording_mode,   view.push_to_talk_hotkey,
                                 view.cancel_hotkey, view.polish_hotkey,    view.copy_instead_of_paste,
                                 view.noise_removal, view.dictation_sounds, view.input_device};
  std::size_t pushes = 0;
  // The count is cumulative because the backend counts each PUT since the start. A failed
  // assertion in here leaves only the lambda, and the test itself goes on.
  auto expect_push = [&](const char* what) {
    ++pushes;
    ASSERT_TRUE(f.backend.wait_for("PUT", PREFS, pushes)) << what;
  };
  ASSERT_TRUE(config::save_settings(f.host, f.config_state(), settings));
  expect_push("save_settings");
  // No mode has the id d yet, so saving adds one under that id, which the next two commands then
  // use.
  auto saved = config::save_profile(f.host, f.config_state(), local_profile("d", "Delta"));
  ASSERT_TRUE(saved) << saved.error();
  expect_push("save_profile");
  ASSERT_TRUE(config::set_active_profile(f.host, f.config_state(), "d"));
  expect_push("set_active_profile");
  ASSERT_TRUE(config::delete_profile(f.host, f.config_state(), "d"));
  expect_push("delete_profile");
  auto last = nlohmann::json::parse(f.backend.requests("PUT", PREFS).back().body);
  // Delta was added and deleted again, which leaves the two modes of the fixture.
  EXPECT_EQ(last["profiles"].size(), 2u);
  f.expect_no_problems();

  // A push that fails says so on its own line.
  f.backend.set_default("PUT", PREFS, Scripted::json(503, ""));
  desktop_prefs::schedule_push(f.host);
  ASSERT_TRUE(f.backend.wait_for("PUT", PREFS, pushes + 1));
  // The backend sees the request before the client has dealt with the reply and logged the
  // failure. The loop gives it up to 500 pauses of 2 ms, about one second.
  for (int i = 0; i < 500 && f.count_prefix("[quorvel] desktop prefs push: ") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(f.logged(log::Stream::Err, "[quorvel] desktop prefs push: " + std::string(SERVER_ERROR)));
}

}  // namespace
}  // namespace quorvel
