/*
 * Tests drive the shell's command dispatcher from a command name and JSON arguments to the single
 * reply that comes back. A fixture fills a fake host with the state objects the handlers look up,
 * and its helpers push an invocation through the library and either return the pending reply or
 * wait for it. Tests that need the handled flag call the dispatcher directly with a reply of their
 * own. Several tests hold the host's task pool before sending, which separates work done during
 * the call from work queued for later. Timings for sign-in are set outside the fixture, so a test
 * that changes them has to put them back.
 */
#include "account/auth.hpp"
#include "data/config.hpp"
#include "data/history.hpp"
#include "shell/lib.hpp"
#include "support/fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel {
namespace {

using host::Json;
using testing::CapturedReply;
using testing::FakeHost;

// Handlers that leave the main thread keep a reference to the host, so it
// lives on.
struct Fixture {
  FakeHost& host = FakeHost::leaked();
  // Belongs to the fixture by value, so the directory object ends with the test while the host
  // goes on.
  testing::TempDir dir;

  // With `with_state` false only the data directory is set and no state is managed, which is how
  // the missing-state refusals are provoked. Otherwise the config holds two profiles, the default
  // one and `p_second`, so deleting `p_second` still leaves one.
  explicit Fixture(bool with_state = true) {
    host.set_data_dir(dir.path() / "com.quorvel.app");
    if (!with_state) return;
    ZenukConfig config;
    config.ensure_default_profile();
    Profile second = Profile::default_from("auto", "casual");
    second.id = "p_second";
    second.name = "Second";
    config.profiles.push_back(second);
    host.manage(ConfigState{config, dir.path() / "config.json"});
    host.manage(HistoryState{});
    host.manage(AuthState{});
    host.manage(UpdaterState{});
  }

  // Returns without waiting, so a test can look at `done()` while the handler is still queued. The
  // reply is shared between the caller and the invocation, so a handler answering later still has
  // somewhere to put its result.
  std::shared_ptr<CapturedReply> send(const std::string& command, Json args = Json::object(),
                                      std::string window = "main") {
    auto reply = std::make_shared<CapturedReply>();
    lib::handle_invocation(host, {command, std::move(args), std::move(window), reply});
    return reply;
  }

  // Sends and waits for the answer.
  Result<Json> call(const std::string& command, Json args = Json::object()) {
    // Two layers come back: whether an answer arrived, and whether that answer is a value or an
    // error. A missing answer is turned into the error "no reply", which the exact error checks
    // below cannot mistake for a command's own refusal.
    auto answer = send(command, std::move(args))->wait();
    if (!answer) return fail("no reply");
    return *answer;
  }

  // Needs a fixture built with state, since it reads the managed ConfigState. Tests take one
  // snapshot before a call and one after it to show that a refusal changed nothing.
  ZenukConfig config() { return host.state<ConfigState>()->snapshot(); }
};

// A complete, valid argument set for `save_settings`. Tests erase or overwrite single keys of it,
// so the key they touched is the only possible reason for a refusal.
Json full_settings_args() {
  return Json{{"hotkey", "CmdOrCtrl+Shift+K"},
              {"recordingMode", "both"},
              {"pushToTalkHotkey", "AltRight"},
              {"cancelHotkey", "Escape"},
              {"polishHotkey", "CmdOrCtrl+Shift+P"},
              {"copyInsteadOfPaste", true},
              {"noiseRemoval", false},
              {"dictationSounds", true},
              {"inputDevice", "USB mic"}};
}

// The order matters: one fixture runs the whole list, so each command sees the state left by those
// before it. `auth_start_google_loopback` has to stay ahead of `auth_wait_google_loopback`.
const char* const ALL_COMMANDS[] = {
    "get_settings",
    "save_settings",
    "get_profiles",
    "save_profile",
    "delete_profile",
    "set_active_profile",
    "get_api_keys",
    "save_api_keys",
    "get_input_device_label",
    "fetch_mode_catalog",
    "history_list",
    "history_delete",
    "history_clear",
    "list_audio_input_devices",
    "toast_take_pending",
    "toast_fit_content",
    "toast_painted",
    "preview_get_state",
    "preview_retry",
    "preview_cancel",
    "auth_get_config",
    "auth_get_session",
    "auth_session_status",
    "auth_take_links",
    "auth_take_notice",
    "auth_try_restore",
    "auth_set_session",
    "auth_sign_in_password",
    "auth_exchange_handoff",
    "auth_start_google_loopback",
    "auth_wait_google_loopback",
    "auth_cancel_google_loopback",
    "auth_logout",
    "update_dialog_state",
    "update_install",
    "update_remind_later",
    "update_skip_version",
    "update_set_auto_install",
    "app_menu_items",
    "app_menu_run",
    "update_dialog_close",
    "update_relaunch",
    "dev_tools_enabled",
    "cloud_mode_enabled",
    "desktop_shortcuts",
};

TEST(Dispatch, EveryCommandOfTheTableIsHandledAndRepliesOnce) {
  Fixture f;
  // Pins the length of the list, so adding or removing a name here also means changing this
  // number.
  ASSERT_EQ(std::size(ALL_COMMANDS), 45u);
  // The table starts a Google sign-in just before it waits for one; no
  // browser comes, so the wait is cut short.
  auth::Timings quick;
  quick.google_wait = std::chrono::milliseconds(100);
  // Has to be set before the loop reaches the Google wait; the setting is not tied to this
  // fixture's host.
  auth::set_timings(quick);
  for (const char* name : ALL_COMMANDS) {
    auto reply = std::make_shared<CapturedReply>();
    // Without arguments the commands that take some are refused, which is
    // still exactly one reply.
    EXPECT_TRUE(lib::dispatch(f.host, {name, Json::object(), "main", reply})) << name;
    // Some handlers answer from the task pool, so the count below is meaningful only once an
    // answer has arrived.
    EXPECT_TRUE(reply->wait()) << name;
    EXPECT_EQ(reply->replies(), 1) << name;
  }
  // The relaunch goes on after a delay; it ends here, not in a later test.
  EXPECT_TRUE(f.host.pump_until([&] { return f.host.trace().contains("restart"); }, std::chrono::seconds(5)));
  // Restores the default timings, or later tests in this process would run with the 100 ms Google
  // wait.
  auth::set_timings(auth::Timings{});
}

// Lookup is exact: other letter case, surrounding spaces and camel case all miss. The dispatcher
// then returns false and leaves the reply untouched, and it is `handle_invocation` that turns this
// into an error answer.
TEST(Dispatch, NamesOutsideTheTableAreNotHandled) {
  Fixture f;
  for (std::string name : {"Get_Settings", "GET_SETTINGS", "get_settings ", " get_settings", "",
                           "getSettings", "plugin:window|show"}) {
    auto reply = std::make_shared<CapturedReply>();
    EXPECT_FALSE(lib::dispatch(f.host, {name, Json::object(), "main", reply})) << "'" << name << "'";
    EXPECT_EQ(reply->replies(), 0) << "'" << name << "'";

    auto refused = f.call(name);
    ASSERT_FALSE(refused) << "'" << name << "'";
    // The name is echoed as received, without trimming: "get_settings " gives "command
    // get_settings  not found", with two spaces before "not".
    EXPECT_EQ(refused.error(), "command " + name + " not found");
  }
}

TEST(Dispatch, FirstMissingArgumentIsNamedInReadingOrder) {
  // This is the order in which the handler must read its arguments. Reordering those reads changes
  // which key an incomplete call is told about, and fails the loop below.
  const std::vector<std::string> order = {"hotkey",       "recordingMode",   "pushToTalkHotkey",
                                          "cancelHotkey", "polishHotkey",    "copyInsteadOfPaste",
                                          "noiseRemoval", "dictationSounds", "inputDevice"};
  Fixture f;
  ZenukConfig before = f.config();
  // Taking away every key from position i on leaves key i the first missing one.
  for (std::size_t i = 0; i < order.size(); ++i) {
    Json args = full_settings_args();
    // For i = 7 both `dictationSounds` and `inputDevice` are removed and the error must name
    // `dictationSounds`; for i = 0 nothing is left and `hotkey` is named.
    for (std::size_t j = i; j < order.size(); ++j) args.erase(order[j]);
    auto refused = f.call("save_settings", args);
    ASSERT_FALSE(refused) << order[i];
    EXPECT_EQ(refused.error(), "invalid args `" + order[i] +
                                   "` for command `save_settings`: missing required key " + order[i]);
  }
  // Both ends missing: the first in reading order is named.
  Json args = full_settings_args();
  args.erase("hotkey");
  args.erase("inputDevice");
  auto refused = f.call("save_settings", args);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("`hotkey`"), std::string::npos) << refused.error();
  // Compared after ten refused calls, so a handler that stored the arguments it had already read
  // before meeting the missing one would show up here.
  EXPECT_EQ(f.config(), before);

  auto tokens = f.call("auth_set_session", Json{{"refreshToken", "r"}});
  ASSERT_FALSE(tokens);
  EXPECT_NE(tokens.error().find("`accessToken` for command `auth_set_session`"), std::string::npos);
}

// Values are not converted: the string "true" and the number 1 are both refused for a flag, and a
// null counts as a wrong value even though the key is present. For a faulty field inside
// `profile`, such as a `max_tokens` of -1, the error names the outer key `profile`.
TEST(Dispatch, WrongTypesAndNullAreRefusedNamingTheKey) {
  struct Case {
    std::string command;
    std::string key;
    Json value;
  } cases[] = {
      {"save_settings", "copyInsteadOfPaste", "true"},
      {"save_settings", "copyInsteadOfPaste", nullptr},
      {"save_settings", "copyInsteadOfPaste", 1},
      {"save_settings", "hotkey", nullptr},
      {"save_settings", "hotkey", 5},
      {"save_settings", "inputDevice", Json::array()},
      {"delete_profile", "id", 5},
      {"set_active_profile", "id", nullptr},
      {"history_delete", "id", Json::object()},
      {"update_set_auto_install", "enabled", "yes"},
      {"auth_exchange_handoff", "code", 12345},
      {"save_profile", "profile", "Work"},
      {"save_profile", "profile", nullptr},
      {"save_profile", "profile", Json{{"name", 5}}},
      {"save_profile", "profile", Json{{"max_tokens", -1}}},
      {"save_profile", "profile", Json{{"temperature", "0.3"}}},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case keeps the before and after comparison independent of the
    // earlier cases.
    Fixture f;
    ZenukConfig before = f.config();
    // `save_settings` starts from the full set so that no missing key is reported ahead of the
    // wrong one; the other commands get just the key under test.
    Json args = c.command == "save_settings" ? full_settings_args() : Json::object();
    args[c.key] = c.value;
    auto refused = f.call(c.command, args);
    ASSERT_FALSE(refused) << c.command << " " << c.key << "=" << c.value.dump();
    EXPECT_TRUE(refused.error().starts_with("invalid args `" + c.key + "` for command `" + c.command + "`"))
        << refused.error();
    EXPECT_EQ(f.config(), before) << c.command;
  }
}

// The counterpart to the refusals above: the same full set, unaltered, is saved. Arguments arrive
// in camel case, while the returned settings use snake case.
TEST(Dispatch, ABooleanIsAcceptedWhereAFlagIsDeclared) {
  Fixture f;
  auto saved = f.call("save_settings", full_settings_args());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["copy_instead_of_paste"], true);
  EXPECT_EQ((*saved)["input_device"], "USB mic");
}

TEST(Dispatch, KeysThatACommandDoesNotDeclareAreIgnored) {
  Fixture plain, extra;
  auto one = plain.call("delete_profile", Json{{"id", "p_second"}});
  // `ID` differs from `id` only in case and is ignored like any other unknown key, so it does not
  // replace the profile to delete.
  auto two = extra.call("delete_profile", Json{{"id", "p_second"}, {"force", true}, {"ID", "x"}});
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(two) << two.error();
  // The fixtures' default profiles have different ids; everything else matches.
  ASSERT_EQ(plain.config().profiles.size(), 1u);
  // Two profiles less `p_second` leaves one, in both fixtures.
  ASSERT_EQ(extra.config().profiles.size(), 1u);
  EXPECT_EQ(plain.config().profiles[0].name, extra.config().profiles[0].name);
  EXPECT_EQ((*one)["profiles"].size(), (*two)["profiles"].size());

  for (const char* name : {"dev_tools_enabled", "get_settings"}) {
    auto reply = extra.call(name, Json{{"anything", 1}});
    EXPECT_TRUE(reply) << name;
  }
}

TEST(Dispatch, MissingStateIsRefusedBeforeArgumentsAreRead) {
  Fixture f(/*with_state=*/false);
  auto settings = f.call("get_settings");
  ASSERT_FALSE(settings);
  EXPECT_NE(settings.error().find("`get_settings`"), std::string::npos) << settings.error();
  EXPECT_NE(settings.error().find("ConfigState"), std::string::npos) << settings.error();

  auto save = f.call("save_settings");  // no arguments either: the state is named
  ASSERT_FALSE(save);
  EXPECT_NE(save.error().find("ConfigState"), std::string::npos) << save.error();

  // These commands depend on other state than the config; here only the command's name is required
  // in the error.
  for (const char* name :
       {"history_list", "auth_get_session", "update_dialog_state", "auth_wait_google_loopback"}) {
    auto refused = f.call(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_NE(refused.error().find(name), std::string::npos) << refused.error();
  }
}

TEST(Dispatch, AnswersItsOwnCommands) {
  Fixture f;
  for (Json args : {Json::object(), Json{{"x", 1}}}) {
    EXPECT_EQ(f.call("dev_tools_enabled", args), Json(false));
    EXPECT_EQ(f.call("cloud_mode_enabled", args), Json(true));
  }
  // All five keys are supplied, so the refusal comes from the command itself and not from a
  // missing argument.
  auto refused = f.call("save_api_keys", Json{{"anthropicApiKey", "sk-a"},
                                              {"openaiApiKey", "sk-o"},
                                              {"elevenlabsApiKey", "e"},
                                              {"groqApiKey", "g"},
                                              {"sonioxApiKey", "s"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Provider API keys are not used in this build.");
  auto keys = f.call("get_api_keys");
  ASSERT_TRUE(keys);
  // Comparing the dumped text fixes the order of the keys as well as their names and empty values.
  EXPECT_EQ(keys->dump(),
            R"({"anthropic_api_key":"","openai_api_key":"","elevenlabs_api_key":"","groq_api_key":"",)"
            R"("soniox_api_key":""})");
}

// A null answer is a success, distinct from an error. `preview_retry` is the contrast: with no
// failed preview to retry it is refused.
TEST(Dispatch, NothingToReportRepliesNull) {
  Fixture f;
  EXPECT_EQ(f.call("update_dialog_state"), Json(nullptr));
  EXPECT_EQ(f.call("toast_take_pending"), Json(nullptr));
  EXPECT_EQ(f.call("preview_cancel"), Json(nullptr));
  EXPECT_EQ(f.call("history_clear"), Json(nullptr));
  auto retry = f.call("preview_retry");
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error(), "preview is not in an error state");
}

TEST(Dispatch, WaitingHandlersLeaveTheMainThreadFree) {
  const std::pair<const char*, Json> waiting[] = {
      {"auth_try_restore", Json::object()},
      {"auth_set_session", Json{{"accessToken", "a"}, {"refreshToken", "r"}}},
      {"auth_exchange_handoff", Json{{"code", "0123456789abcdef"}}},
      {"fetch_mode_catalog", Json::object()},
      {"auth_wait_google_loopback", Json::object()},
  };
  for (const auto& [name, args] : waiting) {
    Fixture f;
    // Must come before the send; otherwise the pool could run the handler before the test looks at
    // it.
    f.host.hold_tasks();
    auto pending = f.send(name, args);
    EXPECT_FALSE(pending->done()) << name;
    // Exactly one task is queued per call, which shows that the work was handed over and not
    // merely left unanswered.
    EXPECT_EQ(f.host.held_tasks(), 1u) << name;

    // Another window is answered while the first call still waits.
    auto settings = f.send("get_settings", Json::object(), "update-dialog");
    // Checked with `done()` and no waiting first, so the settings must have been answered within
    // the send itself, while the pool is still held.
    ASSERT_TRUE(settings->done()) << name;
    EXPECT_EQ((*settings->wait())->at("hotkey"), "CmdOrCtrl+Shift+Space");

    f.host.release_tasks();
    ASSERT_TRUE(pending->wait()) << name;
    EXPECT_EQ(pending->replies(), 1) << name;
  }
}

// An error raised on the task pool reaches the caller with its text intact. For the catalog only
// the prefix is compared, as the rest depends on how the fetch failed.
TEST(Dispatch, WaitedRepliesCarryTheHandlersAnswer) {
  Fixture f;
  auto wait = f.call("auth_wait_google_loopback");
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error(), "Google sign-in was not started. Try again.");
  auto catalog = f.call("fetch_mode_catalog");
  ASSERT_FALSE(catalog);
  EXPECT_TRUE(catalog.error().starts_with("Failed to fetch mode catalog: ")) << catalog.error();
}

TEST(Dispatch, PasswordSignInRunsWhollyOnTheTaskPool) {
  Fixture f;
  f.host.hold_tasks();
  // Even its arguments are read there: a call without them is not refused
  // until the pool runs it.
  auto missing = f.send("auth_sign_in_password", Json{{"password", "x"}});
  EXPECT_FALSE(missing->done());
  f.host.release_tasks();
  auto refused = missing->wait();
  // First that a reply arrived at all, then that it is an error; only after both may the error
  // text be read.
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(),
            "invalid args `email` for command `auth_sign_in_password`: missing required key email");

  // With both arguments present the call gets past argument reading and fails on the missing
  // configuration instead.
  auto answered = f.call("auth_sign_in_password", Json{{"email", "a@b.c"}, {"password", "pw"}});
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), "Supabase is not configured.");
}

TEST(Dispatch, SignInWorkerEndingWithoutAResultIsReported) {
  Fixture f;
  f.host.hold_tasks();
  auto pending = f.send("auth_sign_in_password", Json{{"email", "a@b.c"}, {"password", "pw"}});
  EXPECT_FALSE(pending->done());
  // Discards the queued task without running it. The caller must still get an answer, and exactly
  // one, or the sign-in window would wait forever.
  f.host.drop_held_tasks();
  auto dropped = pending->wait();
  ASSERT_TRUE(dropped);
  ASSERT_FALSE(*dropped);
  EXPECT_EQ(dropped->error(), "Sign-in was interrupted. Try again.");
  EXPECT_EQ(pending->replies(), 1);
}

TEST(Dispatch, ArgumentsAreNeverLogged) {
  Fixture f;
  // Created before the calls so that the lines they log are captured.
  testing::LogCapture logs;
  const std::string secret = "correct-horse-battery-staple";
  (void)f.call("auth_sign_in_password", Json{{"email", "a@b.c"}, {"password", secret}});
  (void)f.call("auth_set_session", Json{{"accessToken", secret}, {"refreshToken", secret}});
  (void)f.call("auth_sign_in_password", Json{{"email", "a@b.c"}, {"password", 5}});
  // A substring search, so the secret is also found when it sits inside a longer line, such as a
  // dump of the whole argument object.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
}

}  // namespace
}  // namespace quorvel
