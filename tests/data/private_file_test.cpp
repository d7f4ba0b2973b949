/*
 * These tests pin down how write_private_file replaces a file on disk: which modes the file and
 * its folder end up with, what happens when the path is a symbolic link, what a failure reports,
 * and what survives a killed writer. They call it directly or reach it through history::append and
 * config::persist_config, then read the disk back. Folder listings are compared whole, so a
 * leftover temporary file fails a test even when the content is right.
 */
#include "data_fixture.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

namespace quorvel {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// Sorted because directory_iterator gives no fixed order. Hidden files and subfolders are listed
// too.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PrivateFile, ModesOfFileAndFolder) {
  testing::TempDir dir;
  fs::path folder = dir.path() / "a" / "b";
  fs::path file = folder / "config.json";
  ASSERT_TRUE(user_data::write_private_file(file, "one"));
  EXPECT_EQ(read_file(file), "one");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);

  // An existing file keeps the mode it has, here 0644, while its folder is tightened again on the
  // next write. Only a newly created file gets 0600.
  fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
  fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
  ASSERT_TRUE(user_data::write_private_file(file, "two"));
  EXPECT_EQ(read_file(file), "two");
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(mode_of(folder), 0700u);

  fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
  // With FolderAccess::Unchanged the folder stays at 0755. The empty text must give an empty file,
  // not an error or the old "two".
  ASSERT_TRUE(user_data::write_private_file(file, "", user_data::FolderAccess::Unchanged));
  EXPECT_EQ(read_file(file), "");
  EXPECT_EQ(mode_of(folder), 0755u);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.json"});
}

TEST(PrivateFile, ALinkStaysALink) {
  testing::TempDir dir;
  fs::path real = dir.path() / "dotfiles" / "config.json";
  write_file(real, "old");
  fs::path link = dir.path() / "app" / "config.json";
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);
  // Both folders start at 0755 so that a change to either one would show.
  fs::permissions(real.parent_path(), fs::perms(0755), fs::perm_options::replace);
  fs::permissions(link.parent_path(), fs::perms(0755), fs::perm_options::replace);
  ASSERT_TRUE(user_data::write_private_file(link, "new"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "new");
  // Only the link's own folder is made owner-only.
  EXPECT_EQ(mode_of(link.parent_path()), 0700u);
  EXPECT_EQ(mode_of(real.parent_path()), 0755u);
}

TEST(PrivateFile, LinkedRecordsLeaveTheTargetFolderAlone) {
  struct Case {
    const char* file;
    std::function<void(testing::DataFixture&)> write;
  };
  const Case cases[] = {
      {"history.json",
       [](testing::DataFixture& f) {
         HistoryEntry e;
         e.id = "h1";
         history::append(f.host, e);
       }},
      {"config.json",
       [](testing::DataFixture& f) {
         // The save path is the link itself, so persisting has to go through it. A failed
         // ASSERT_TRUE returns from this lambda only, and the checks in the loop still run.
         f.register_config({}, f.signed_out() / "config.json");
         ASSERT_TRUE(config::persist_config(f.host, f.config_state()));
       }},
  };
  for (const auto& c : cases) {
    testing::DataFixture f;
    testing::TempDir elsewhere;
    fs::path real = elsewhere.path() / "kept" / c.file;
    // The std::string makes this a comparison of text; two const char* would compare addresses.
    // The history seed has no brace, so finding one later shows that the entry reached the real
    // file.
    write_file(real, c.file == std::string("history.json") ? "[]" : "{}");
    fs::permissions(real.parent_path(), fs::perms(0755), fs::perm_options::replace);
    fs::create_directories(f.signed_out());
    fs::create_symlink(real, f.signed_out() / c.file);
    c.write(f);
    EXPECT_TRUE(fs::is_symlink(f.signed_out() / c.file)) << c.file;
    EXPECT_NE(read_file(real).find("{"), std::string::npos) << c.file;
    EXPECT_EQ(mode_of(real.parent_path()), 0755u) << c.file;
    EXPECT_EQ(mode_of(f.signed_out()), 0700u) << c.file;
  }
}

TEST(PrivateFile, FailuresNameTheStepAndLeaveNoTemporaryFile) {
  testing::TempDir dir;
  write_file(dir.path() / "blocker", "x");
  // "blocker" is a regular file and cannot hold f.json, so the write stops at creating the folder,
  // and the error names that folder, not the file.
  auto no_folder = user_data::write_private_file(dir.path() / "blocker" / "f.json", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("create " + (dir.path() / "blocker").string() + ": "))
      << no_folder.error();

  // The rename cannot replace a folder: the write fails and the folder and
  // its neighbours are as they were.
  fs::path target = dir.path() / "history.json";
  fs::create_directories(target / "inside");
  write_file(dir.path() / "other.json", "keep");
  auto r = user_data::write_private_file(target, "[]");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("write " + target.string() + ": ")) << r.error();
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // A temporary file left by the failed rename would appear here as a fourth name.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocker", "history.json", "other.json"}));
}

// A writer killed at any moment leaves either the old file or a new one,
// never a mix or a stub.
TEST(PrivateFile, AWriterKilledMidSaveLeavesAWholeFile) {
  testing::TempDir dir;
  fs::path file = dir.path() / "users" / "u" / "history.json";
  // The three texts differ in both size (1, 4 and 3 MiB) and letter. A 4 MiB text cut off at 3 MiB
  // has the length of the other one but the wrong letters, so it is still caught.
  const std::string old_text(1 << 20, 'o');
  ASSERT_TRUE(user_data::write_private_file(file, old_text));

  for (int round = 0; round < 5; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // Both strings are built before the byte is sent, so the parent's delay is spent on writes
      // and not on filling memory.
      std::string a(4 << 20, 'a'), b(3 << 20, 'b');
      // Tell the parent once the first write has begun.
      (void)!::write(ready[1], "x", 1);
      // Round i = 0 writes b, i = 1 writes a, and so on. The loop has no exit, so the child never
      // returns into the test framework and only a signal ends it.
      for (unsigned i = 0;; ++i) (void)user_data::write_private_file(file, i % 2 ? a : b);
    }
    // Whatever fails below, the writer does not outlive the test.
    struct Reaper {
      // Once reaped is set, the destructor does nothing; the system may reuse a pid after waitpid,
      // and a second kill could hit another process.
      pid_t pid;
      int status = 0;
      bool reaped = false;
      void kill_now() {
        if (reaped) return;
        ::kill(pid, SIGKILL);
        reaped = ::waitpid(pid, &status, 0) == pid;
      }
      ~Reaper() { kill_now(); }
    } reaper{child};
    ::close(ready[1]);
    // The parent has closed its own write end, so a child that dies early makes read return 0
    // instead of blocking forever.
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // The delays are 3, 10, 17, 24 and 31 ms, so the kill lands at different points of the write
    // loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
    reaper.kill_now();
    ASSERT_TRUE(reaper.reaped);
    ASSERT_TRUE(WIFSIGNALED(reaper.status));

    std::string now = read_file(file);
    // The old text is still valid if no replacement finished. In later rounds the file may also
    // hold what an earlier round left.
    bool whole = now == old_text || now == std::string(4 << 20, 'a') || now == std::string(3 << 20, 'b');
    EXPECT_TRUE(whole) << "round " << round << ": " << now.size() << " bytes";
    EXPECT_EQ(mode_of(file), 0600u);
  }
  // The next save clears what the killed writers left behind.
  ASSERT_TRUE(user_data::write_private_file(file, "[]"));
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"history.json"});
}

}  // namespace
}  // namespace quorvel
