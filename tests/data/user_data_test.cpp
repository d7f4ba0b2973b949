/*
 * These tests cover where local data lives and who owns it. support_root settles the support
 * folder, the active user id then selects the folder for config.json and history.json,
 * migrate_legacy_if_needed hands older files to the first user who is bound, and unbind_user goes
 * back to the signed-out state. The host object carries the active user and the configuration from
 * one call to the next, so the order of calls within a test matters. ptt::CANCEL_KEY lives outside
 * the host and is set by the test that checks it.
 */
#include "data_fixture.hpp"

#include "dictation/ptt.hpp"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <latch>
#include <thread>

namespace quorvel {
namespace {

using testing::DataFixture;
using testing::FakeHost;
using testing::mode_of;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;
constexpr auto Err = log::Stream::Err;

TEST(SupportFolder, FirstStartCreatesItOwnerOnlyAndDropsAnEmptyHostFolder) {
  DataFixture f;
  fs::create_directories(f.data_root() / "com.quorvel.app");
  // With the support folder in place, an empty host data folder just goes.
  fs::create_directories(f.support());
  // Starting from 0755 shows that support_root tightens a folder that already exists, not just one
  // it creates.
  fs::permissions(f.support(), fs::perms(0755), fs::perm_options::replace);
  auto root = user_data::support_root(f.host);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, f.support());
  EXPECT_EQ(mode_of(f.support()), 0700u);
  EXPECT_FALSE(fs::exists(f.data_root() / "com.quorvel.app"));
  // Removing an empty folder moves no data, so no such line is logged.
  EXPECT_EQ(f.count_prefix("[quorvel] moved local data"), 0);
}

TEST(SupportFolder, NeitherFolderExists) {
  DataFixture f;
  ASSERT_TRUE(user_data::support_root(f.host));
  EXPECT_TRUE(fs::is_directory(f.support()));
  EXPECT_EQ(mode_of(f.support()), 0700u);
}

TEST(SupportFolder, OlderFoldersMoveIntoPlace) {
  struct Case {
    const char* label;
    std::vector<std::string> present;
    const char* moved;  // nullptr: nothing moves
    bool support_exists;
  };
  // At most one folder moves, and the bundle-id folder wins over the legacy one. With both
  // present, com.quorvel.app becomes the support folder and com.kavro.zenuk stays where it is. An
  // existing support folder stops any move, even when it is empty.
  const Case cases[] = {
      {"only the bundle-id folder", {"com.quorvel.app"}, "com.quorvel.app", false},
      {"only the legacy folder", {"com.kavro.zenuk"}, "com.kavro.zenuk", false},
      {"both", {"com.quorvel.app", "com.kavro.zenuk"}, "com.quorvel.app", false},
      {"support folder already there", {"com.quorvel.app", "com.kavro.zenuk"}, nullptr, true},
  };
  for (const auto& c : cases) {
    DataFixture f;
    // Each marker holds the name of its own folder, so reading it after the move tells which
    // folder was taken.
    for (const auto& name : c.present) write_file(f.data_root() / name / "marker", name);
    if (c.support_exists) fs::create_directories(f.support());
    ASSERT_TRUE(user_data::support_root(f.host)) << c.label;
    for (const auto& name : c.present) {
      // The null check has to come first, because comparing a std::string with a null pointer is
      // undefined.
      bool was_moved = c.moved && name == c.moved;
      EXPECT_EQ(fs::exists(f.data_root() / name), !was_moved) << c.label << " " << name;
    }
    if (c.moved) {
      EXPECT_EQ(read_file(f.support() / "marker"), c.moved) << c.label;
      EXPECT_EQ(f.count_prefix("[quorvel] moved local data"), 1) << c.label;
      EXPECT_TRUE(f.logged(Err, std::string("[quorvel] moved local data ") + c.moved + " → Quorvel"))
          << c.label;
    } else {
      EXPECT_FALSE(fs::exists(f.support() / "marker")) << c.label;
      EXPECT_EQ(f.count_prefix("[quorvel] moved local data"), 0) << c.label;
    }
    // Once in place nothing moves again.
    ASSERT_TRUE(user_data::support_root(f.host));
    // The count covers both calls, so it stays at 1 after a move and at 0 otherwise.
    EXPECT_EQ(f.count_prefix("[quorvel] moved local data"), c.moved ? 1 : 0) << c.label;
  }
}

TEST(SupportFolder, Errors) {
  FakeHost host;
  auto none = user_data::support_root(host);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "app data dir: no data folder");

  // The parent_path of "/" is "/" itself and not empty, so a plain test for an empty parent would
  // not detect this case.
  host.set_data_dir("/");
  auto root = user_data::support_root(host);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "app data dir has no parent");

  // The parent of the data folder is a regular file here, so nothing can be created beside it.
  // resolve_config_path must pass that failure on instead of returning a path.
  testing::TempDir dir;
  write_file(dir.path() / "file", "x");
  host.set_data_dir(dir.path() / "file" / "com.quorvel.app");
  auto blocked = user_data::support_root(host);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("create app support dir: ")) << blocked.error();
  EXPECT_FALSE(user_data::resolve_config_path(host));
}

TEST(UserIds, Sanitize) {
  // This is the longest id accepted: 128 characters pass and 129 are refused.
  const std::string max(128, 'a');
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  // White space is trimmed from the ends only, including the non-ASCII spaces U+00A0 and U+3000; a
  // space inside refuses the id. The id becomes a folder name below users, so dots and slashes are
  // refused as well: ".." would otherwise point out of that folder. A refused id gives nullopt and
  // is not repaired.
  const Case cases[] = {
      {"  user-1_A \t\n", "user-1_A"},
      {"\u00a0abc\u3000", "abc"},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {max, max},
      {max + "a", std::nullopt},
      {"a.b", std::nullopt},
      {"a/b", std::nullopt},
      {"..", std::nullopt},
      {"us\u00e9r", std::nullopt},
      {"a b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(user_data::sanitize_user_id(c.raw), c.want) << c.raw;
}

TEST(UserFolders, PathsFollowTheActiveUser) {
  DataFixture f;
  EXPECT_EQ(user_data::active_user_id(f.host), std::nullopt);
  EXPECT_EQ(*user_data::resolve_config_path(f.host), f.signed_out() / "config.json");
  EXPECT_EQ(*user_data::resolve_history_path(f.host), f.signed_out() / "history.json");
  // Asking for the signed-out paths must not create their folder.
  EXPECT_FALSE(fs::exists(f.signed_out()));

  f.sign_in("u1");
  EXPECT_EQ(user_data::active_user_id(f.host), "u1");
  EXPECT_EQ(*user_data::resolve_config_path(f.host), f.users() / "u1" / "config.json");
  EXPECT_TRUE(fs::is_directory(f.users() / "u1"));
  EXPECT_EQ(*user_data::resolve_history_path(f.host), f.users() / "u1" / "history.json");

  user_data::set_active_user_id(f.host, std::nullopt);
  EXPECT_EQ(*user_data::resolve_config_path(f.host), f.signed_out() / "config.json");

  // Without the state object everything reads as signed out.
  FakeHost bare;
  bare.set_data_dir(f.data_root() / "com.quorvel.app");
  user_data::set_active_user_id(bare, "u9");
  EXPECT_EQ(user_data::active_user_id(bare), std::nullopt);
}

TEST(LegacyMove, FirstBindingTakesTheOldFiles) {
  DataFixture f;
  ASSERT_TRUE(user_data::support_root(f.host));
  // Only config.json exists, so history=false is expected in the log and no empty history.json may
  // appear for the user.
  write_file(f.support() / "config.json", "{\"hotkey\":\"F5\"}");
  ASSERT_TRUE(user_data::migrate_legacy_if_needed(f.host, "u1"));
  EXPECT_EQ(read_file(f.users() / "u1" / "config.json"), "{\"hotkey\":\"F5\"}");
  EXPECT_FALSE(fs::exists(f.support() / "config.json"));
  EXPECT_FALSE(fs::exists(f.users() / "u1" / "history.json"));
  // The marker holds the id of the user who took the files.
  EXPECT_EQ(read_file(f.users() / ".legacy_migrated"), "u1");
  EXPECT_TRUE(
      f.logged(Err, "[quorvel] migrated legacy local data to users/u1/ (config=true, history=false)"));

  // A later user gets nothing, and nothing is printed.
  write_file(f.support() / "history.json", "[]");
  // The marker from u1 makes this call succeed without doing anything: the new history.json stays
  // put and no folder is made for u2. The count of 1 is the line logged for u1.
  ASSERT_TRUE(user_data::migrate_legacy_if_needed(f.host, "u2"));
  EXPECT_TRUE(fs::exists(f.support() / "history.json"));
  EXPECT_FALSE(fs::exists(f.users() / "u2"));
  EXPECT_EQ(f.count_prefix("[quorvel] migrated legacy"), 1);
}

TEST(LegacyMove, ExistingUserFileIsNeverOverwritten) {
  DataFixture f;
  ASSERT_TRUE(user_data::support_root(f.host));
  // Each file is decided on its own. The config is blocked by the user's own copy and stays in the
  // support folder, while the history moves, and the marker is written all the same. The texts are
  // not valid JSON, so the move has to carry them over without parsing.
  write_file(f.support() / "config.json", "old");
  write_file(f.support() / "history.json", "[old]");
  write_file(f.users() / "u1" / "config.json", "mine");
  ASSERT_TRUE(user_data::migrate_legacy_if_needed(f.host, "u1"));
  EXPECT_EQ(read_file(f.users() / "u1" / "config.json"), "mine");
  EXPECT_EQ(read_file(f.support() / "config.json"), "old");
  EXPECT_EQ(read_file(f.users() / "u1" / "history.json"), "[old]");
  EXPECT_EQ(read_file(f.users() / ".legacy_migrated"), "u1");
  EXPECT_TRUE(
      f.logged(Err, "[quorvel] migrated legacy local data to users/u1/ (config=false, history=true)"));
}

TEST(LegacyMove, NothingToMoveStillWritesTheMarker) {
  DataFixture f;
  ASSERT_TRUE(user_data::migrate_legacy_if_needed(f.host, "u1"));
  // Having the marker even now means that old files turning up later are not given to another
  // user.
  EXPECT_EQ(read_file(f.users() / ".legacy_migrated"), "u1");
  EXPECT_EQ(f.count_prefix("[quorvel] migrated legacy"), 0);
}

TEST(LegacyMove, AFailureLeavesNoMarker) {
  DataFixture f;
  ASSERT_TRUE(user_data::support_root(f.host));
  // A file in place of the users folder stops the first step. Further down, the users folder can
  // exist but u1 is a file, which stops the next step.
  write_file(f.users(), "a file where the users folder belongs");
  auto r = user_data::migrate_legacy_if_needed(f.host, "u1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("create users dir: ")) << r.error();

  fs::remove(f.users());
  write_file(f.support() / "config.json", "old");
  write_file(f.users() / "u1", "a file where the user's folder belongs");
  auto blocked = user_data::migrate_legacy_if_needed(f.host, "u1");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("create user data dir: ")) << blocked.error();
  // Without the marker a later call can try again, and the old config is still there to be moved.
  EXPECT_FALSE(fs::exists(f.users() / ".legacy_migrated"));
  EXPECT_TRUE(fs::exists(f.support() / "config.json"));
}

TEST(MoveFile, Rules) {
  testing::TempDir dir;
  fs::path from = dir.path() / "a.json", to = dir.path() / "deep" / "b.json";
  // A missing source is not an error: the result is false, the same as for a target that already
  // exists. Only a real move gives true.
  EXPECT_EQ(user_data::move_file_if_present(from, to), false);

  write_file(from, "A");
  write_file(to, "B");
  EXPECT_EQ(user_data::move_file_if_present(from, to), false);
  EXPECT_EQ(read_file(from), "A");
  EXPECT_EQ(read_file(to), "B");

  // The parent goes too, so the next move has to create "deep" by itself.
  fs::remove(to);
  fs::remove(to.parent_path());
  EXPECT_EQ(user_data::move_file_if_present(from, to), true);
  EXPECT_EQ(read_file(to), "A");
  EXPECT_FALSE(fs::exists(from));

  write_file(dir.path() / "blocker", "x");
  write_file(from, "A");
  auto r = user_data::move_file_if_present(from, dir.path() / "blocker" / "c.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("create parent: ")) << r.error();
}

TEST(MoveFile, AcrossVolumesCopiesAndRemovesTheSource) {
  testing::TempDir dir;
  const fs::path other_volume = "/dev/shm";
  struct statvfs a {
  }, b{};
  // A rename cannot cross file systems, so the two places must differ for the copy path to run.
  // The fields of a and b are compared only after both statvfs calls have succeeded.
  if (!fs::is_directory(other_volume) || ::statvfs(dir.path().c_str(), &a) != 0 ||
      ::statvfs(other_volume.c_str(), &b) != 0 || a.f_fsid == b.f_fsid)
    GTEST_SKIP() << "no second file system to move across";
  // The temporary folder's own name is reused on the other volume, and the move has to create that
  // folder.
  fs::path to = other_volume / dir.path().filename() / "moved.json";
  fs::path from = dir.path() / "history.json";
  write_file(from, "[1]");
  EXPECT_EQ(user_data::move_file_if_present(from, to), true);
  EXPECT_EQ(read_file(to), "[1]");
  EXPECT_FALSE(fs::exists(from));
  // This folder lies outside dir, so it has to be removed here.
  fs::remove_all(to.parent_path());
}

TEST(Unbind, PutsTheSignedOutDefaultsInMemoryOnly) {
  DataFixture f;
  f.sign_in("u1");
  // The file says F5, the user's settings say F9, and the built-in default is neither. Afterwards
  // memory must hold the default, which shows that the signed-out file was not loaded, and the
  // file must still say F5, which shows that it was not written.
  write_file(f.signed_out() / "config.json", R"({"hotkey":"F5"})");
  ZenukConfig mine;
  mine.hotkey = "F9";
  mine.cancel_hotkey = "F2";
  mine.profiles = {Profile{.id = "x", .name = "Mine"}};
  f.register_config(mine, f.users() / "u1" / "config.json");
  // The 7 only has to differ from the 53 expected below, so that the change can be seen.
  ptt::CANCEL_KEY.store(7);

  user_data::unbind_user(f.host);
  EXPECT_EQ(user_data::active_user_id(f.host), std::nullopt);
  auto now = f.config_state().snapshot();
  EXPECT_EQ(now.hotkey, "CmdOrCtrl+Shift+Space");
  ASSERT_EQ(now.profiles.size(), 1u);
  EXPECT_EQ(now.profiles[0].name, "Default");
  EXPECT_EQ(now.active_profile_id, now.profiles[0].id);
  EXPECT_EQ(f.config_state().save_path(), f.signed_out() / "config.json");
  EXPECT_EQ(ptt::CANCEL_KEY.load(), 53);
  EXPECT_EQ(read_file(f.signed_out() / "config.json"), R"({"hotkey":"F5"})");
  EXPECT_TRUE(f.logged(Err, "[quorvel] unbound local user data"));
}

// A save racing a sign-out writes the record to the file it belongs to, and
// afterwards the state keeps pointing at the signed-out file.
TEST(Unbind, ASaveRacingItKeepsEachRecordInItsOwnFile) {
  for (int round = 0; round < 40; ++round) {
    DataFixture f;
    f.sign_in("u1");
    const fs::path mine = f.users() / "u1" / "config.json";
    ZenukConfig config;
    config.hotkey = "F9";
    config.ensure_default_profile();
    write_file(mine, R"({"hotkey":"F9"})");
    f.register_config(config, mine);

    // The latch releases both threads together, and the 40 rounds give different interleavings a
    // chance.
    std::latch start(2);
    std::thread save([&] {
      start.arrive_and_wait();
      (void)config::persist_config(f.host, f.config_state());
    });
    start.arrive_and_wait();
    user_data::unbind_user(f.host);
    // Joining comes before the checks because a failed ASSERT returns at once, and destroying a
    // thread that is still joinable ends the program.
    save.join();

    // Both orders must leave F9 in this file. If the save runs first, it writes F9 here; if the
    // sign-out runs first, the save belongs to the signed-out file. Defaults written here would
    // show another hotkey, and a torn file would not parse.
    auto kept = ZenukConfig::from_json_text(read_file(mine));
    ASSERT_TRUE(kept) << "round " << round;
    ASSERT_EQ(kept->hotkey, "F9") << "round " << round;
    ASSERT_EQ(f.config_state().save_path(), f.signed_out() / "config.json") << "round " << round;
  }
}

TEST(Unbind, WithoutConfigurationOnlySignsOut) {
  DataFixture f;
  f.sign_in("u1");
  user_data::unbind_user(f.host);
  EXPECT_EQ(user_data::active_user_id(f.host), std::nullopt);
  // Signing out must not register a configuration where there was none.
  EXPECT_EQ(f.host.state<ConfigState>(), nullptr);
  EXPECT_TRUE(f.logged(Err, "[quorvel] unbound local user data"));
}

}  // namespace
}  // namespace quorvel
