/*
 * Runs the commands behind the settings and profile pages against a fake host and a real file in a
 * temporary folder. A test builds a fixture, calls a command directly or through the dispatcher,
 * then compares four places that must agree: the command's reply, the configuration in memory, the
 * file on disk, and the process-wide cancel key code with the registered shortcuts. Refused input
 * should leave them untouched, whereas a failed write comes after the change in memory.
 */
#include "shell/config_commands.hpp"
#include "account/zenuk_api.hpp"
#include "audio/audio.hpp"
#include "data/config.hpp"
#include "dictation/ptt.hpp"
#include "shell/lib.hpp"
#include "support/fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;

// A file that cannot be opened reads as an empty string, not as an error. Parsing that as JSON
// throws, so asking for the disk contents before a save fails the test.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A configuration with two profiles, saved to a file in a fresh folder.
// Pushes to the backend may outlive a test, so the host lives on.
struct Fixture {
  FakeHost& host = FakeHost::leaked();
  testing::TempDir dir;
  testing::LogCapture logs;
  // Must be declared after dir, since members are initialised in order and this path is built from
  // it. The users/u1 folders are not created here, so a file found later was put there by the
  // command or by the test itself.
  fs::path file = dir.path() / "users" / "u1" / "config.json";

  // An empty path keeps the default file; another path replaces it before the state is built, so
  // the state and the fixture name the same file. The cancel key code is global to the process and
  // is set back to 53, Escape, so that a value left by an earlier test does not leak in.
  explicit Fixture(fs::path path = {}) {
    host.set_data_dir(dir.path() / "data" / "com.quorvel.app");
    if (!path.empty()) file = std::move(path);
    ZenukConfig config;
    config.profiles = {profile("p_a", "Default"), profile("p_b", "Email")};
    config.active_profile_id = "p_a";
    host.manage(ConfigState{config, file});
    ptt::CANCEL_KEY = 53;
  }

  static Profile profile(std::string id, std::string name) {
    Profile p = Profile::default_from("auto", "professional");
    p.id = std::move(id);
    p.name = std::move(name);
    return p;
  }

  // Dereferences without a check and relies on the constructor having handed the state to the
  // host. Commands sent through the dispatcher are checked against this same state.
  ConfigState& state() { return *host.state<ConfigState>(); }
  ZenukConfig config() { return state().snapshot(); }
  nlohmann::json on_disk() { return nlohmann::json::parse(read_file(file)); }
};

// The defaults form a set that passes the checks, so a case spells out only the keys it is about.
// The arguments run toggle, push-to-talk, cancel, polish.
config::SettingsInput settings(std::string hotkey = "CmdOrCtrl+Shift+Space", std::string ptt = "MetaRight",
                               std::string cancel = "Escape", std::string polish = "CmdOrCtrl+Shift+E") {
  config::SettingsInput in;
  in.hotkey = std::move(hotkey);
  in.recording_mode = "both";
  in.push_to_talk_hotkey = std::move(ptt);
  in.cancel_hotkey = std::move(cancel);
  in.polish_hotkey = std::move(polish);
  return in;
}

// The rows show that keys are cleaned up before they are compared. " F5 " equals "F5" after
// trimming; "Ctrl+Z" falls back to Escape and then clashes with a push-to-talk key of Escape; a
// blank push-to-talk key becomes AltRight and clashes with a cancel key of AltRight. The toggle
// and polish shortcuts are compared without regard to case.
TEST(SaveSettings, ChecksRunInOrderWithTheirTexts) {
  struct Case {
    config::SettingsInput in;
    std::string error;
  } cases[] = {
      {settings("   "), "Enter a hotkey before saving."},
      {settings("", "MetaRight", "MetaRight", ""), "Enter a hotkey before saving."},  // first check wins
      {settings("CmdOrCtrl+Shift+Space", "MetaRight", "Escape", ""), "Enter a hotkey before saving."},
      {settings("CmdOrCtrl+Shift+Space", "MetaRight", "Escape", " \t"), "Enter a hotkey before saving."},
      {settings("CmdOrCtrl+Shift+Space", "Escape", "Escape"),
       "Cancel recording key must be different from the Push to Talk key."},
      {settings("CmdOrCtrl+Shift+Space", "Escape", "Ctrl+Z"),  // a combination is not a cancel key
       "Cancel recording key must be different from the Push to Talk key."},
      {settings("CmdOrCtrl+Shift+Space", "  ", "AltRight"),  // a blank push-to-talk key is the default
       "Cancel recording key must be different from the Push to Talk key."},
      {settings("MetaRight", "MetaRight"),
       "Toggle recording key must be different from the Push to Talk key."},
      {settings(" F5 ", "F5"), "Toggle recording key must be different from the Push to Talk key."},
      {settings("F5", "MetaRight", "F5"),
       "Toggle recording key must be different from the cancel recording key."},
      {settings("CmdOrCtrl+Shift+Space", "MetaRight", "Escape", "E"),
       "Polish selected text must include a modifier key (for example Cmd+Shift+E)."},
      {settings("CmdOrCtrl+Shift+Space", "MetaRight", "Escape", "cmdorctrl+shift+space"),
       "Polish selected text must be different from Toggle recording."},
      {settings(" CmdOrCtrl+Shift+Space", "MetaRight", "Escape", "CMDORCTRL+SHIFT+SPACE "),
       "Polish selected text must be different from Toggle recording."},
  };
  for (const auto& c : cases) {
    Fixture f;
    ZenukConfig before = f.config();
    // The fixture has just set 53, which is also what a cancel key of Escape would store. A marker
    // of 99 makes a stray write by a refused save visible.
    ptt::CANCEL_KEY = 99;
    auto saved = config::save_settings(f.host, f.state(), c.in);
    ASSERT_FALSE(saved) << c.in.hotkey << " / " << c.in.polish_hotkey;
    EXPECT_EQ(saved.error(), c.error) << c.in.hotkey << " / " << c.in.polish_hotkey;
    EXPECT_EQ(f.config(), before);
    EXPECT_FALSE(fs::exists(f.file));
    EXPECT_EQ(ptt::CANCEL_KEY.load(), 99);
    EXPECT_TRUE(f.host.fake_shortcuts().registered().empty());
  }
}

// Several inputs are stored in another form than given: the mode "toggle" becomes "both", the
// combination "Ctrl+X" becomes "Escape", and the padded keys and device name are trimmed. The same
// cleaned values must show up in memory, on disk and in the reply.
TEST(SaveSettings, StoresTheSettingsWritesTheFileAndReplies) {
  Fixture f;
  auto in = settings("CmdOrCtrl+Shift+K", " AltRight ", "Ctrl+X", "  CmdOrCtrl+Shift+P ");
  in.recording_mode = "toggle";
  in.copy_instead_of_paste = true;
  in.noise_removal = true;
  in.dictation_sounds = false;
  in.input_device = "  USB mic  ";
  auto saved = config::save_settings(f.host, f.state(), in);
  ASSERT_TRUE(saved) << saved.error();

  ZenukConfig c = f.config();
  EXPECT_EQ(c.hotkey, "CmdOrCtrl+Shift+K");
  EXPECT_EQ(c.recording_mode, "both");
  EXPECT_EQ(c.push_to_talk_hotkey, "AltRight");
  EXPECT_EQ(c.cancel_hotkey, "Escape");
  EXPECT_EQ(c.polish_hotkey, "CmdOrCtrl+Shift+P");
  EXPECT_TRUE(c.copy_instead_of_paste);
  EXPECT_TRUE(c.noise_removal);
  EXPECT_FALSE(c.dictation_sounds);
  EXPECT_EQ(c.input_device, "USB mic");
  EXPECT_EQ(ptt::CANCEL_KEY.load(), 53);  // Escape
  // The new shortcuts are the ones registered now.
  EXPECT_EQ(f.host.fake_shortcuts().registered(),
            (std::vector<std::string>{"CmdOrCtrl+Shift+K", "CmdOrCtrl+Shift+P"}));

  auto disk = f.on_disk();
  EXPECT_EQ(disk["hotkey"], "CmdOrCtrl+Shift+K");
  EXPECT_EQ(disk["push_to_talk_hotkey"], "AltRight");
  EXPECT_EQ(disk["recording_mode"], "both");
  EXPECT_EQ(disk["input_device"], "USB mic");
  EXPECT_EQ(disk["dictation_sounds"], false);
  EXPECT_TRUE(f.logs.has(log::Stream::Out, "[zenuk] saved settings to " + f.file.string()));

  // Compared as text, so the order of the fields is part of the check. Language and tone appear in
  // the reply although the settings input above does not set them.
  EXPECT_EQ(
      config::to_json(*saved).dump(),
      R"({"language":"auto","tone":"professional","hotkey":"CmdOrCtrl+Shift+K","recording_mode":"both",)"
      R"("push_to_talk_hotkey":"AltRight","cancel_hotkey":"Escape","polish_hotkey":"CmdOrCtrl+Shift+P",)"
      R"("copy_instead_of_paste":true,"noise_removal":true,"dictation_sounds":false,"input_device":"USB mic"})");
  // Reading the settings afterwards must give the same answer as the save itself, so the page can
  // use either one.
  EXPECT_EQ(config::to_json(*config::get_settings(f.host, f.state())), config::to_json(*saved));
}

// A combination is replaced in storage as well, while an unknown key name is stored as given and
// only its code falls back to 53.
TEST(SaveSettings, SetsTheCancelKeyCode) {
  struct Case {
    std::string given, stored;
    std::uint16_t code;
  } cases[] = {
      {"Backspace", "Backspace", 51},
      {" F5 ", "F5", 96},
      {"Ctrl+X", "Escape", 53},
      {"NoSuchKey", "NoSuchKey", 53},  // a key without a code cancels with Escape
  };
  for (const auto& c : cases) {
    Fixture f;
    // Starting from 0 proves that the save wrote the code, even in the rows that end at 53, the
    // fixture's own value.
    ptt::CANCEL_KEY = 0;
    ASSERT_TRUE(
        config::save_settings(f.host, f.state(), settings("CmdOrCtrl+Shift+Space", "MetaRight", c.given)))
        << c.given;
    EXPECT_EQ(f.config().cancel_hotkey, c.stored) << c.given;
    EXPECT_EQ(ptt::CANCEL_KEY.load(), c.code) << c.given;
  }
}

// The input passes the earlier checks, so the failure comes from registering the polish shortcut.
// Backspace would have changed the code from 99 to 51, and the missing file shows that
// registration is settled before anything is stored.
TEST(SaveSettings, AShortcutTheSystemRefusesStoresNothing) {
  Fixture f;
  f.host.fake_shortcuts().hold_elsewhere("CmdOrCtrl+Shift+P");
  ZenukConfig before = f.config();
  ptt::CANCEL_KEY = 99;
  auto saved = config::save_settings(
      f.host, f.state(), settings("CmdOrCtrl+Shift+K", "MetaRight", "Backspace", "CmdOrCtrl+Shift+P"));
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_EQ(f.config(), before);
  EXPECT_EQ(ptt::CANCEL_KEY.load(), 99);
  EXPECT_FALSE(fs::exists(f.file));
}

// Arguments arrive with camelCase names, while the reply and the file use snake_case. A renamed
// argument would break here and not in the tests that call the command directly.
TEST(SaveSettings, ThroughTheDispatcher) {
  Fixture f;
  auto reply = std::make_shared<testing::CapturedReply>();
  lib::handle_invocation(f.host, {"save_settings",
                                  host::Json{{"hotkey", "CmdOrCtrl+Shift+Space"},
                                             {"recordingMode", "both"},
                                             {"pushToTalkHotkey", "MetaRight"},
                                             {"cancelHotkey", "Escape"},
                                             {"polishHotkey", "CmdOrCtrl+Shift+E"},
                                             {"copyInsteadOfPaste", true},
                                             {"noiseRemoval", false},
                                             {"dictationSounds", true},
                                             {"inputDevice", ""}},
                                  "main", reply});
  auto answer = reply->wait();
  // Two conditions in one: a reply arrived, and it is a result and not an error. Only then may the
  // next line dereference it twice.
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((**answer)["copy_instead_of_paste"], true);
  EXPECT_EQ(f.on_disk()["copy_instead_of_paste"], true);
}

// Unlike a refused shortcut, a failed write does not roll back: the caller gets an error, yet
// noise removal is already on in memory.
TEST(SaveSettings, AFailedWriteIsReportedAndTheChangeStaysInMemory) {
  testing::TempDir other;
  {
    // The inner block closes the stream, so the file is complete before the fixture uses it. A
    // regular file standing where a folder is needed makes the write fail whatever the user's
    // permissions are.
    std::ofstream blocker(other.path() / "blocker");
    blocker << "a file, not a folder";
  }
  Fixture f(other.path() / "blocker" / "config.json");
  auto in = settings();
  in.noise_removal = true;
  auto saved = config::save_settings(f.host, f.state(), in);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_TRUE(f.config().noise_removal);
  EXPECT_FALSE(f.logs.has_prefix(log::Stream::Out, "[zenuk] saved settings to "));
}

// The save has to look at the existing file before replacing it. Its broken contents must survive
// byte for byte, so that the user can still repair them.
TEST(SaveSettings, AnUnreadableExistingFileIsNotOverwritten) {
  Fixture f;
  fs::create_directories(f.file.parent_path());
  {
    std::ofstream out(f.file);
    out << "{ not json";
  }
  auto saved = config::save_settings(f.host, f.state(), settings());
  ASSERT_FALSE(saved);
  // Only the start is compared, because the text after the bracket describes the parse error in
  // detail.
  EXPECT_TRUE(saved.error().starts_with("Your settings could not be read from " + f.file.string() +
                                        ": it is not valid JSON ("))
      << saved.error();
  EXPECT_EQ(read_file(f.file), "{ not json");
}

TEST(SaveProfile, RefusesBlankAndDuplicateNames) {
  struct Case {
    std::string id, name, error;
  } cases[] = {
      {"", "   ", "Profile name cannot be empty."},
      {"", "\u3000\t", "Profile name cannot be empty."},
      {"", "default", "A profile with this name already exists."},
      {"", " DEFAULT ", "A profile with this name already exists."},
      {"p_new", "email", "A profile with this name already exists."},
      {"p_b", "Default", "A profile with this name already exists."},  // renaming onto another profile
      {" ", "Email", "A profile with this name already exists."},      // a blank id edits nothing
  };
  for (const auto& c : cases) {
    Fixture f;
    ZenukConfig before = f.config();
    Profile p;
    p.id = c.id;
    p.name = c.name;
    auto saved = config::save_profile(f.host, f.state(), p);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error(), c.error) << c.name;
    EXPECT_EQ(f.config(), before);
    EXPECT_FALSE(fs::exists(f.file));
  }
}

// The caller's language, tone and slug are kept, but output mode, provider, model, temperature and
// token limit are overwritten with fixed values: 1.5 becomes 0.3 and 5 becomes 1024. The name is
// trimmed; the kind keeps its leading space.
TEST(SaveProfile, EditsInPlaceAndResetsTheProductSettings) {
  Fixture f;
  Profile p;
  p.id = "p_a";
  p.name = "  Default ";  // its own name: not a duplicate
  p.kind = " system";
  p.catalog_slug = "email";
  p.language = "de";
  p.tone = "casual";
  p.output_mode = "english";
  p.stt_provider = "other";
  p.llm_model = "gpt-9";
  p.temperature = 1.5;
  p.max_tokens = 5;
  // The opening text is 16 characters long including its two spaces, so the template has 10017 in
  // total. The cut at 10000 characters leaves 9984 of the accented letters, and the leading spaces
  // stay.
  p.prompt_template = "  Keep it short." + repeat("\u00E9", 10001);
  auto saved = config::save_profile(f.host, f.state(), p);
  ASSERT_TRUE(saved) << saved.error();

  ZenukConfig c = f.config();
  ASSERT_EQ(c.profiles.size(), 2u);
  const Profile& stored = c.profiles[0];
  EXPECT_EQ(stored.name, "Default");
  EXPECT_EQ(stored.kind, " system");
  EXPECT_EQ(stored.catalog_slug, "email");
  EXPECT_EQ(stored.language, "de");
  EXPECT_EQ(stored.tone, "casual");
  EXPECT_EQ(stored.output_mode, "same_language");
  EXPECT_EQ(stored.stt_provider, "elevenlabs");
  EXPECT_EQ(stored.llm_model, "gpt-4.1");
  EXPECT_DOUBLE_EQ(stored.temperature, 0.3);
  EXPECT_EQ(stored.max_tokens, 1024u);
  EXPECT_EQ(stored.prompt_template, "  Keep it short." + repeat("\u00E9", 10000 - 16));
  EXPECT_EQ(c.profiles[1].name, "Email");

  // The page sees neither providers nor models.
  const auto& shown = saved->profiles[0];
  EXPECT_EQ(shown.stt_provider, "");
  EXPECT_EQ(shown.stt_model, "");
  EXPECT_EQ(shown.llm_provider, "");
  EXPECT_EQ(shown.llm_model, "");
  EXPECT_EQ(shown.temperature, 0);
  EXPECT_EQ(shown.max_tokens, 0u);
  auto json = config::to_json(*saved).dump();
  EXPECT_TRUE(json.starts_with(R"({"profiles":[{"id":"p_a","name":"Default","kind":" system",)")) << json;
  EXPECT_NE(json.find(R"("stt_provider":"","stt_model":"","language":"de","output_mode":"same_language",)"
                      R"("llm_provider":"","llm_model":"","temperature":0.0,"max_tokens":0,)"),
            std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with(R"("tone":"professional"}],"active_profile_id":"p_a"})")) << json;

  auto disk = f.on_disk();
  // The edited language reaches the file, but the model name is left out of it, although it is
  // present in memory.
  EXPECT_EQ(disk["profiles"][0]["language"], "de");
  EXPECT_FALSE(disk["profiles"][0].contains("llm_model"));
}

// A profile without an id gets a generated one that starts with "p_"; an id that is given but
// unknown is kept. Both are added at the end in the order saved, and the active profile does not
// change.
TEST(SaveProfile, AppendsNewProfilesAndCutsNamesInCharacters) {
  Fixture f;
  Profile fresh;
  fresh.name = repeat("\u00FC", 60);
  auto saved = config::save_profile(f.host, f.state(), fresh);
  ASSERT_TRUE(saved) << saved.error();
  Profile named;
  named.id = "p_custom";
  named.name = "Notes";
  ASSERT_TRUE(config::save_profile(f.host, f.state(), named));

  ZenukConfig c = f.config();
  ASSERT_EQ(c.profiles.size(), 4u);
  EXPECT_TRUE(c.profiles[2].id.starts_with("p_")) << c.profiles[2].id;
  EXPECT_NE(c.profiles[2].id, "p_");
  EXPECT_EQ(c.profiles[2].name, repeat("\u00FC", 50));
  EXPECT_EQ(c.profiles[3].id, "p_custom");
  EXPECT_EQ(c.active_profile_id, "p_a");
  EXPECT_EQ(f.on_disk()["profiles"].size(), 4u);
}

TEST(SaveProfile, ABlankActiveIdTakesTheSavedProfile) {
  Fixture f;
  {
    // The test changes the live configuration, so it takes the state's mutex. The inner block
    // releases it before save_profile works on the same state.
    std::lock_guard lock(f.state().config_mutex);
    f.state().config.active_profile_id = " ";
  }
  Profile p;
  p.name = "Notes";
  auto saved = config::save_profile(f.host, f.state(), p);
  ASSERT_TRUE(saved);
  // The new profile was appended, so it is the last one in the reply and its generated id must now
  // be the active one.
  EXPECT_EQ(saved->active_profile_id, saved->profiles.back().id);
}

// Fields left out of the argument take their defaults, here the kind "custom" and the tone
// "professional", and the extra stt_mode key does not make the command fail.
TEST(SaveProfile, TheProfileArgumentIsReadWithDefaults) {
  Fixture f;
  auto reply = std::make_shared<testing::CapturedReply>();
  lib::handle_invocation(
      f.host,
      {"save_profile", host::Json{{"profile", {{"name", "Notes"}, {"stt_mode", "x"}}}}, "main", reply});
  auto answer = reply->wait();
  ASSERT_TRUE(answer && *answer) << (answer && !*answer ? answer->error() : "");
  ZenukConfig c = f.config();
  ASSERT_EQ(c.profiles.size(), 3u);
  EXPECT_EQ(c.profiles[2].kind, "custom");
  EXPECT_EQ(c.profiles[2].tone, "professional");
}

// The steps build on each other. Deleting the active p_a hands the active role to p_b, which
// leaves p_b as the only profile and makes the final delete the one that is refused.
TEST(DeleteProfile, KeepsAnActiveProfileAndTheLastOne) {
  Fixture f;
  auto unknown = config::delete_profile(f.host, f.state(), "p_zzz");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(f.config().profiles.size(), 2u);
  EXPECT_TRUE(fs::exists(f.file));  // written even though nothing changed

  auto active = config::delete_profile(f.host, f.state(), "p_a");
  ASSERT_TRUE(active) << active.error();
  EXPECT_EQ(f.config().active_profile_id, "p_b");
  EXPECT_EQ(active->active_profile_id, "p_b");
  EXPECT_EQ(f.on_disk()["active_profile_id"], "p_b");

  auto last = config::delete_profile(f.host, f.state(), "p_b");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "Cannot delete the last profile.");
  EXPECT_EQ(f.config().profiles.size(), 1u);
}

// Ids are case-sensitive, unlike profile names. The refused call has to come first, because the
// successful one creates the file whose absence is checked.
TEST(SetActiveProfile, MatchesIdsExactly) {
  Fixture f;
  auto wrong_case = config::set_active_profile(f.host, f.state(), "P_B");
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error(), "Unknown profile.");
  EXPECT_FALSE(fs::exists(f.file));

  auto set = config::set_active_profile(f.host, f.state(), "p_b");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(f.config().active_profile_id, "p_b");
  EXPECT_EQ(f.on_disk()["active_profile_id"], "p_b");
}

TEST(ApiKeys, AreNeverAccepted) {
  Fixture f;
  auto saved = config::save_api_keys(f.host, f.state(), {"sk-a", "sk-o", "e", "g", "s"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Provider API keys are not used in this build.");
  EXPECT_EQ(f.config().openai_api_key, "");
  EXPECT_FALSE(fs::exists(f.file));
}

// The configured name is trimmed but matched with case, so "usb mic" counts as not found and falls
// back to the device marked as default. That device gets the suffix " (Default)", even when it was
// configured by name. With none marked, the label is "System default", and a default device that
// already has this name gets no suffix.
TEST(InputDeviceLabel, NamesTheConfiguredOrTheDefaultDevice) {
  std::vector<AudioInputDeviceInfo> devices = {
      {"Built-in Microphone", "Built-in Microphone", true},
      {"USB mic", "USB mic", false},
  };
  std::vector<AudioInputDeviceInfo> none_marked = {{"USB mic", "USB mic", false}};
  std::vector<AudioInputDeviceInfo> named_like_fallback = {{"System default", "System default", true}};
  struct Case {
    std::string configured;
    // Points to the lists declared above, which outlive the table, so several rows can share one
    // list.
    const std::vector<AudioInputDeviceInfo>* listed;
    std::string label;
  } cases[] = {
      {"", &devices, "Built-in Microphone (Default)"},
      {"USB mic", &devices, "USB mic"},
      {"  USB mic ", &devices, "USB mic"},
      {"Built-in Microphone", &devices, "Built-in Microphone (Default)"},
      {"Unplugged headset", &devices, "Built-in Microphone (Default)"},
      {"usb mic", &devices, "Built-in Microphone (Default)"},
      {"", &none_marked, "System default"},
      {"Unplugged headset", &none_marked, "System default"},
      {"", &named_like_fallback, "System default"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config::input_device_label(c.configured, *c.listed), c.label) << "'" << c.configured << "'";
  EXPECT_EQ(config::input_device_label("", {}), "System default");
}

// The fixture sets up no catalog to fetch, so the call is expected to fail. Only the prefix is
// fixed; the rest depends on how the request failed.
TEST(ModeCatalog, FailuresNameTheCatalog) {
  Fixture f;
  auto catalog = config::fetch_mode_catalog(f.host);
  ASSERT_FALSE(catalog);
  EXPECT_TRUE(catalog.error().starts_with("Failed to fetch mode catalog: ")) << catalog.error();
}

}  // namespace
}  // namespace quorvel
