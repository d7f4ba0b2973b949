// An installed copy updates itself: `cmake --install` into a prefix that
// another program shares, the installed launcher started, an update found
// at its check and installed, and only Quorvel's files changed. Runs in a
// network namespace of its own, where the tests' build's closed update port
// is served by the fake update server.

#include "host/host.hpp"
#include "support/fake_update_server.hpp"
#include "support/test_util.hpp"
#include "updater/minisign.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

void sh(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The launcher of an installed tree, run with a home of the test's own.
class Launch {
 public:
  Launch(const fs::path& program, const fs::path& home, const fs::path& log) {
    std::map<std::string, std::string> vars{{"HOME", home.string()},
                                            {"XDG_RUNTIME_DIR", (home / "run").string()},
                                            {"XDG_DATA_HOME", (home / "data").string()},
                                            {"XDG_CACHE_HOME", (home / "cache").string()},
                                            {"XDG_CONFIG_HOME", (home / "config").string()}};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string key = entry.substr(0, entry.find('='));
      if (key.starts_with("XDG_") || vars.contains(key)) continue;
      env.push_back(entry);
    }
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = program.string();
    char* argv[] = {arg0.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Launch() { stop(); }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }
  // The exit status once it ended by itself within the limit.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    if (running() || !status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  void stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(50ms);
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Whether a running instance holds the single-instance lock of this home.
bool instance_running(const fs::path& home) {
  fs::path lock = home / "run" / "com.quorvel.app" / "instance.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

TEST(InstalledCopy, UpdatesItselfAndLeavesOtherSoftwareAlone) {
  ASSERT_FALSE(std::string(QUORVEL_TEST_KEY_DIR).empty())
      << "this build has no test signing key: configure it with "
         "-DQUORVEL_UPDATE_TEST_ORIGIN=http://127.0.0.1:9 "
         "and the update endpoints on that origin, as scripts/test does";
  testing::TempDir dir;
  const fs::path prefix = dir.path() / "prefix";
  const fs::path home = dir.path() / "home";
  const fs::path log = dir.path() / "quorvel.log";
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);

  // Another program's files in the prefix, and the prefix's own mode.
  write_file(prefix / "bin" / "othertool", "#!/bin/sh\necho other\n", fs::perms(0755));
  write_file(prefix / "share" / "othertool" / "data.txt", "other data\n", fs::perms(0640));
  write_file(prefix / "share" / "applications" / "othertool.desktop", "[Desktop Entry]\n");
  ::chmod(prefix.c_str(), 02775);
  sh("cmake --install " + quoted(QUORVEL_BUILD_DIR) + " --prefix " + quoted(prefix) + " >/dev/null");
  ASSERT_TRUE(fs::exists(prefix / "share" / "quorvel" / "install-manifest"));
  auto installed_list = lines(read_file(prefix / "share" / "quorvel" / "install-manifest"));
  for (const auto& rel :
       {"bin/quorvel", "libexec/quorvel/quorvel-app", "libexec/quorvel/quorvel-update-helper",
        "share/quorvel/VERSION", "share/quorvel/install-manifest"})
    EXPECT_NE(std::ranges::find(installed_list, rel), installed_list.end()) << rel;
  EXPECT_EQ(std::ranges::find(installed_list, "bin/othertool"), installed_list.end());

  // The next release, made the way a release is made: installed into its
  // own folder, packed as that one folder, signed with minisign. It drops
  // one icon and adds a file.
  const fs::path stage = dir.path() / "stage";
  const fs::path next = stage / "quorvel-0.1.23";
  sh("cmake --install " + quoted(QUORVEL_BUILD_DIR) + " --prefix " + quoted(next) + " >/dev/null");
  const std::string dropped = "share/icons/hicolor/32x32/apps/quorvel.png";
  ASSERT_TRUE(fs::exists(prefix / dropped));
  fs::remove(next / dropped);
  write_file(next / "share" / "quorvel" / "VERSION", "0.1.23\n");
  write_file(next / "share" / "quorvel" / "release-notes.txt", "new in 0.1.23\n");
  std::string list;
  for (const auto& rel : lines(read_file(next / "share" / "quorvel" / "install-manifest")))
    if (rel != dropped) list += rel + "\n";
  list += "share/quorvel/release-notes.txt\n";
  write_file(next / "share" / "quorvel" / "install-manifest", list);
  const fs::path package = dir.path() / "quorvel-0.1.23.tar.gz";
  sh("tar -czf " + quoted(package) + " -C " + quoted(stage) + " quorvel-0.1.23");
  sh(std::string(QUORVEL_MINISIGN_TOOL) + " -S -s " +
     quoted(fs::path(QUORVEL_TEST_KEY_DIR) / "minisign.key") + " -m " + quoted(package) + " -x " +
     quoted(dir.path() / "p.minisig") + " -t 'quorvel 0.1.23' >/dev/null");
  const std::string signature = updater::minisign::base64_encode(read_file(dir.path() / "p.minisig"));

  testing::FakeUpdateServer server(9);
  ASSERT_EQ(server.port(), 9)
      << "port 9 is taken: this test needs the network namespace its ctest command makes";
  server.set("/v1/desktop/linux/latest.json",
             testing::FakeReply::json(host::Json{
                 {"version", "0.1.23"},
                 {"notes", "Fixes."},
                 {"url", "http://127.0.0.1:9/download/quorvel-0.1.23.tar.gz"},
                 {"signature", signature}}.dump()));
  server.set("/download/quorvel-0.1.23.tar.gz", testing::FakeReply::package(read_file(package)));
  // Automatic installs on, so the first background check installs at once.
  write_file(home / "data" / "Quorvel" / "update-prefs.json",
             "{\n  \"auto_install\": true,\n  \"skipped_version\": \"\",\n  \"remind_after\": 0\n}",
             fs::perms(0600));

  std::map<std::string, std::string> other_before;
  for (const auto& rel :
       {"bin/othertool", "share/othertool/data.txt", "share/applications/othertool.desktop"})
    other_before[rel] = std::to_string(mode_of(prefix / rel)) + " " + read_file(prefix / rel);
  {
    Launch app(prefix / "bin" / "quorvel", home, log);
    // The first check runs 20 s after the start.
    bool updated = wait_until(
        [&] {
          return read_file(prefix / "share" / "quorvel" / "VERSION") == "0.1.23\n" &&
                 !fs::exists(prefix / "share" / "quorvel" / ".update-journal") && app.running();
        },
        120s);
    ASSERT_TRUE(updated) << "no update was installed; the program's log:\n" << read_file(log);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(read_file(log).find("update download/install failed"), std::string::npos) << read_file(log);
  }

  // Quorvel's files are the new release's, byte for byte; the dropped icon is gone.
  for (const auto& rel : lines(list)) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(read_file(prefix / rel), read_file(next / rel));
    EXPECT_EQ(mode_of(prefix / rel), mode_of(next / rel));
  }
  EXPECT_FALSE(fs::exists(prefix / dropped));
  // The other program's files, their contents and modes, and the prefix's mode are unchanged.
  for (const auto& [rel, before] : other_before)
    EXPECT_EQ(std::to_string(mode_of(prefix / rel)) + " " + read_file(prefix / rel), before) << rel;
  EXPECT_EQ(mode_of(prefix), 02775u);
  for (auto it = fs::recursive_directory_iterator(prefix); it != fs::recursive_directory_iterator(); ++it)
    EXPECT_FALSE(it->path().filename().string().starts_with(".quorvel-")) << it->path();
  EXPECT_EQ(fs::directory_iterator(home / "cache" / "com.quorvel.app" / "updates"), fs::directory_iterator());

  // The new tree runs: it starts, takes the single-instance lock, and a
  // second launch hands over to it.
  Launch again(prefix / "bin" / "quorvel", home, log);
  ASSERT_TRUE(wait_until([&] { return instance_running(home) || !again.running(); }, 60s));
  ASSERT_TRUE(again.running()) << read_file(log);
  Launch second(prefix / "bin" / "quorvel", home, log);
  EXPECT_EQ(second.wait_for_exit(30s), std::optional<int>(0)) << read_file(log);
}

}  // namespace
}  // namespace quorvel
