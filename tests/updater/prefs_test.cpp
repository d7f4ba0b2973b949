/*
 * Covers how update preferences are written to and read from the file in the host's data folder,
 * and the JSON form of the update dialog's payload. The file tests go through a fixture that
 * supplies the host and the file's path; reading falls back to defaults rather than reporting an
 * error.
 */
#include "updater_fixture.hpp"

namespace quorvel {
namespace {

using testing::UpdaterFixture;

TEST(UpdatePrefs, DefaultsWrittenAsFiveLinesWithoutFinalBreak) {
  EXPECT_EQ(updater::format_prefs({}),
            "{\n  \"auto_install\": false,\n  \"skipped_version\": \"\",\n  \"remind_after\": 0\n}");
}

TEST(UpdatePrefs, FileRoundTrip) {
  UpdaterFixture f;
  // The quotes need escaping, the accented letter is outside ASCII and the number is negative, so
  // each must survive both writing and reading.
  UpdatePrefs prefs{true, "0.1.23-\"beta\"\u00e9", -5};
  updater::save_prefs(f.host, prefs);
  EXPECT_EQ(updater::load_prefs(f.host), prefs);
  EXPECT_EQ(std::filesystem::status(f.prefs_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A missing or unknown key is tolerated, but one fault in form discards the whole file. That is
// why the faulty cases also carry "auto_install": true: getting defaults back shows that the good
// value was not kept.
TEST(UpdatePrefs, ReadLenientAsToPresenceStrictAsToForm) {
  struct Case {
    const char* name;
    std::string text;
    UpdatePrefs expected;
  };
  const UpdatePrefs defaults;
  const std::vector<Case> cases = {
      {"only auto_install", R"({"auto_install": true})", {true, "", 0}},
      {"unknown key skipped", R"({"note": 1, "skipped_version": "0.1.23"})", {false, "0.1.23", 0}},
      {"negative reminder", R"({"remind_after": -100})", {false, "", -100}},
      {"remind_after as text", R"({"remind_after": "5", "auto_install": true})", defaults},
      {"remind_after as fraction", R"({"remind_after": 1.5, "auto_install": true})", defaults},
      {"repeated key", R"({"auto_install": true, "skipped_version": "1.0.0", "auto_install": true})",
       defaults},
      {"text after the object", R"({"auto_install": true} x)", defaults},
      {"white space after the object", "{\"auto_install\": true}\n\n", {true, "", 0}},
      {"not JSON", "auto_install = true", defaults},
      {"empty", "", defaults},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps one case's file from reaching the next.
    UpdaterFixture f;
    f.write_prefs(c.text);
    EXPECT_EQ(updater::load_prefs(f.host), c.expected) << c.name;
  }
}

TEST(UpdatePrefs, MissingFileGivesDefaultsQuietly) {
  UpdaterFixture f;
  testing::LogCapture logs;
  EXPECT_EQ(updater::load_prefs(f.host), UpdatePrefs{});
  EXPECT_TRUE(logs.lines().empty());
}

TEST(UpdatePrefs, NoSupportFolderWritesNothingAndLogsNothing) {
  auto& host = testing::FakeHost::leaked();  // no data folder at all
  testing::LogCapture logs;
  updater::save_prefs(host, {true, "1.0.0", 1});
  EXPECT_TRUE(logs.lines().empty());
  // The earlier save left nothing behind, in memory either, so loading gives defaults.
  EXPECT_EQ(updater::load_prefs(host), UpdatePrefs{});
}

TEST(UpdatePrefs, FailedWriteIsLogged) {
  UpdaterFixture f;
  std::filesystem::create_directories(f.prefs_path());  // a folder where the file belongs
  testing::LogCapture logs;
  updater::save_prefs(f.host, {true, "", 0});
  // Just the start of the message is compared, which leaves the text after it free to vary.
  EXPECT_TRUE(logs.has_prefix(log::Stream::Err, "[zenuk] failed to save update prefs: "));
}

TEST(UpdateDialogPayload, NewPayloadHasAllNineKeysInOrder) {
  // The untouched fields show the starting values: progress is -1, not 0. The comparison is of the
  // whole text, so reordering keys fails too.
  auto p = UpdateDialogPayload::make("checking", "Checking for updates", "Looking");
  EXPECT_EQ(p.to_json().dump(),
            R"({"phase":"checking","title":"Checking for updates","detail":"Looking","version":"",)"
            R"("currentVersion":"","notes":"","progress":-1,"autoInstall":false,"showOk":false})");
}

}  // namespace
}  // namespace quorvel
