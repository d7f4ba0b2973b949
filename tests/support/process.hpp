#pragma once

// Child processes whose output is read line by line, for the programs that
// drive the real executable and the desktop tools around it (the end-to-end
// test, the rest benchmark). Nothing here asserts: callers decide what a
// failure means.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace quorvel::testing {

// Polls `done` every 100 ms until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A child process whose standard output and error are read into lines, with
// its standard input as a pipe. It is ended with SIGTERM when this goes.
class Process {
 public:
  // `env` replaces the environment when given; otherwise the child inherits
  // this process's.
  Process(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment = env;
    if (environment.empty())
      for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    in_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::lock_guard lock(mutex_);
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
        cv_.notify_all();
      }
      // Tools like xclip print their last line without an end of line.
      if (!pending.empty()) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(pending));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // A program that ignores the request is not left behind.
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }
  // The child's process id while it has not been reaped, else -1.
  pid_t pid() const { return pid_; }
  // Waits for the end and reaps it; its exit status.
  int wait_exit() {
    if (pid_ <= 0) {
      if (reader_.joinable()) reader_.join();
      return 127;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && !exited(); }

  // Writes one line to the child's standard input; false if it did not all go.
  [[nodiscard]] bool send(const std::string& line) {
    std::string text = line + "\n";
    return in_ >= 0 && ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Waits for a line from `from` on that matches; returns its index.
  std::optional<std::size_t> wait_line(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds limit, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (match(lines_[i])) return (found = i).has_value();
      return false;
    });
    return found;
  }
  bool wait_exact(const std::string& line, std::chrono::milliseconds limit, std::size_t from = 0) {
    return wait_line([&](const std::string& l) { return l == line; }, limit, from).has_value();
  }
  // Waits for a line from `from` on that holds `part`.
  bool wait_containing(const std::string& part, std::chrono::milliseconds limit, std::size_t from = 0) {
    return wait_line([&](const std::string& l) { return l.find(part) != std::string::npos; }, limit, from)
        .has_value();
  }
  std::size_t line_count() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::string output(std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (std::size_t i = from; i < lines_.size(); ++i) all += lines_[i] + "\n";
    return all;
  }

 private:
  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Runs a tool to its end; its exit status (127 when it could not start) and
// what it printed.
inline std::pair<int, std::string> run(const std::vector<std::string>& args) {
  Process p(args);
  if (!p.started()) return {127, ""};
  int status = p.wait_exit();
  return {status, p.output()};
}

}  // namespace quorvel::testing
