#include "shell/leftovers.hpp"

#include "audio/audio.hpp"
#include "data/user_data.hpp"
#include "support/fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// The id of a process that has ended.
pid_t dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A child that lives until the test ends it.
struct LiveChild {
  pid_t pid = ::fork();
  LiveChild() {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~LiveChild() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// What killed runs left: their recordings in the clip folder and their
// unfinished writes in the support folder and the user folders. A file a
// process still holds open, and a temporary file of a live process, stay.
TEST(Leftovers, StartUpRemovesWhatDeadRunsLeftAndNothingOfALiveOne) {
  testing::TempDir dir;
  testing::LogCapture logs;
  testing::FakeHost& host = testing::FakeHost::leaked();
  host.set_data_dir(dir.path() / "data" / "com.quorvel.app");
  const fs::path clips = dir.path() / "run";
  fs::create_directories(clips);
  audio::set_clip_temp_dir(clips);
  auto support = user_data::support_root(host);
  ASSERT_TRUE(support) << support.error();

  const pid_t dead = dead_pid();
  LiveChild live;
  ASSERT_GT(live.pid, 0);
  const std::string d = std::to_string(dead), l = std::to_string(live.pid), me = std::to_string(::getpid());
  const std::vector<fs::path> gone{clips / "zenuk-a1B2c3.wav",
                                   *support / (".supabase_refresh_token.tmp-" + d + "-0"),
                                   *support / "users" / "u1" / (".history.json.tmp-" + d + "-4"),
                                   *support / "users" / "_logged_out" / (".config.json.tmp-" + d + "-0")};
  const std::vector<fs::path> kept{clips / "zenuk-held00.wav",
                                   clips / "zenuk-notes.txt",
                                   clips / "other.wav",
                                   *support / "users" / "u1" / (".history.json.tmp-" + l + "-0"),
                                   *support / "users" / "u1" / (".config.json.tmp-" + me + "-0"),
                                   *support / "users" / "u1" / "config.json",
                                   *support / "users" / "u1" / (".config.json.tmp-" + d)};
  for (const auto& p : gone) touch(p);
  for (const auto& p : kept) touch(p);
  fs::create_directories(clips / "zenuk-folder.wav");
  // A recording under way holds its clip open.
  int held = ::open((clips / "zenuk-held00.wav").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);

  EXPECT_EQ(leftovers::sweep(host), gone.size());
  ::close(held);
  audio::set_clip_temp_dir(std::nullopt);
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(clips / "zenuk-folder.wav"));
  EXPECT_TRUE(
      logs.has(log::Stream::Out, "[quorvel] removed 1 recording an earlier run left in " + clips.string()));
  EXPECT_TRUE(logs.has(log::Stream::Out,
                       "[quorvel] removed 3 unfinished writes an earlier run left in " + support->string()));
  // Nothing left: a second start removes nothing and says nothing.
  EXPECT_EQ(leftovers::sweep(host), 0u);
}

}  // namespace
}  // namespace quorvel
