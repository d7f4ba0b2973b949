// The real executable under the suite's X server: its first line, then its
// loop, which a second launch of the same program hands its link to.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto LIMIT = 30s;

struct Scratch {
  fs::path root;
  Scratch() {
    char tmpl[] = "/tmp/quorvel-exe-test-XXXXXX";
    root = mkdtemp(tmpl);
    for (const char* v : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      fs::create_directory(root / v);
      fs::permissions(root / v, fs::perms::owner_all);
    }
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The test's own environment, with every user folder in the scratch folder.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.starts_with("XDG_")) continue;
      env.push_back(kv);
    }
    for (const char* v : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      env.push_back(std::string(v) + "=" + (root / v).string());
    }
    return env;
  }
};

struct Child {
  pid_t pid = -1;
  int out = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  bool running() {
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
  }
  // Reads the output up to the first line feed.
  std::optional<std::string> first_line(std::chrono::milliseconds limit) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c;
      ssize_t n = ::read(out, &c, 1);
      if (n <= 0) return std::nullopt;
      if (c == '\n') return data;
      data.push_back(c);
    }
    return std::nullopt;
  }
};

Child start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams into one pipe: the crash-reporting line goes to standard
  // error and must still come before anything else the program prints.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Child child;
  EXPECT_EQ(posix_spawn(&child.pid, QUORVEL_EXECUTABLE, &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  child.out = pipefd[0];
  return child;
}

TEST(Executable, StartsRunsSetUpAndTakesASecondLaunch) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test provides one)";
  Scratch scratch;
  auto env = scratch.environment();

  Child first = start({QUORVEL_EXECUTABLE}, env);
  auto line = first.first_line(LIMIT);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "[quorvel] Sentry disabled (QUORVEL_SENTRY_DSN is empty)");

  // The first process listens for later launches once the host is built.
  fs::path socket = scratch.root / "XDG_RUNTIME_DIR" / "com.quorvel.app" / "instance.sock";
  auto deadline = std::chrono::steady_clock::now() + LIMIT;
  while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(socket));

  Child second = start({QUORVEL_EXECUTABLE, "quorvel://auth/callback?code=abc123"}, env);
  auto status = second.wait(LIMIT);
  ASSERT_TRUE(status) << "the second launch did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(first.running());
}

}  // namespace
