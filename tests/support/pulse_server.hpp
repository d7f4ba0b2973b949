#pragma once

// A private PulseAudio server for tests that record for real: a microphone
// fed through a pipe and a null sink as the speaker. Parallel servers keep
// to their own folders and never meet on the session bus.

#include "audio/audio.hpp"
#include "audio/pulse/pulse_host.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::testing {

inline std::optional<std::string> find_program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// A child process with extra environment entries, ended with SIGTERM when
// this goes.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    env_ = std::move(extra_env);
    auto overridden = [&](std::string_view entry) {
      auto key = entry.substr(0, entry.find('=') + 1);
      return std::any_of(env_.begin(), env_.end(), [&](const std::string& e) { return e.starts_with(key); });
    };
    std::vector<std::string> inherited;
    for (char** e = environ; *e; ++e)
      if (!overridden(*e)) inherited.emplace_back(*e);
    env_.insert(env_.end(), inherited.begin(), inherited.end());
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }
  bool running() const { return pid_ > 0; }
  // Waits for the process to end; its exit status, or -1.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a stopped process takes its SIGTERM only once it runs
    wait();
  }
  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }

 private:
  pid_t pid_ = -1;
  std::vector<std::string> env_;
};

// Writes `samples` into a pipe-fed microphone at twice real time, in 20 ms
// pieces; false when the microphone stopped taking them. The source reads
// its pipe only while a stream records from it and the pipe holds about two
// seconds of sound, so a writer that outlives the recording (or starts
// long before it) would block for ever: after `limit` without room it gives
// up instead. The pipe stays open in `fd`: the source ends its stream when
// the writer goes.
inline bool feed_microphone_pipe(int& fd, const std::filesystem::path& fifo, std::uint32_t rate,
                                 const std::vector<std::int16_t>& samples, std::chrono::milliseconds limit) {
  if (fd < 0) fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return false;
  const auto* bytes = reinterpret_cast<const char*>(samples.data());
  const std::size_t total = samples.size() * 2;
  // Below the pipe's atomic size, so a piece goes in whole or not at all.
  const std::size_t piece = rate / 50 * 2;
  for (std::size_t at = 0; at < total;) {
    ssize_t wrote = ::write(fd, bytes + at, std::min(piece, total - at));
    if (wrote > 0) {
      at += static_cast<std::size_t>(wrote);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (wrote < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd room{fd, POLLOUT, 0};
    if (::poll(&room, 1, static_cast<int>(limit.count())) <= 0) return false;
  }
  return true;
}

class PrivatePulseServer {
 public:
  static constexpr std::uint32_t MIC_RATE = 16000;

  // A microphone at another rate makes the capture resample.
  explicit PrivatePulseServer(std::uint32_t mic_rate = MIC_RATE) : mic_rate_(mic_rate) {}

  // Fails the test with a clear message when the server cannot be had.
  void start() {
    auto why_not = try_start();
    ASSERT_TRUE(why_not.empty()) << why_not;
  }

  // The same for a caller outside a test: empty once the server is up, else
  // why not.
  std::string try_start() {
    if (!find_program_on_path("pulseaudio"))
      return "pulseaudio is not installed: a private sound server is needed (scripts/setup installs it)";
    if (server_) return "the sound server is started once";
    std::filesystem::create_directories(dir_.path() / "run");
    socket_ = dir_.path() / "native";
    fifo_ = dir_.path() / "mic.fifo";
    auto script = dir_.path() / "server.pa";
    std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                          << socket_.string() << "\n"
                          << "load-module module-null-sink sink_name=speaker rate=48000 "
                             "sink_properties='device.description=\"Test Speaker\"'\n"
                          << "load-module module-pipe-source source_name=mic file=" << fifo_.string()
                          << " format=s16le rate=" << mic_rate_
                          << " channels=1 source_properties='device.description=\"Test Microphone\"'\n"
                          << "set-default-source mic\nset-default-sink speaker\n";
    launch();
    if (!server_->running()) return "pulseaudio did not start";
    host_ = audio::pulse::make_host({.server = "unix:" + socket_.string()});
    audio::install_device_host(host_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline &&
           (!std::filesystem::exists(fifo_) || !host_->default_input_device()))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!host_->default_input_device()) return "the private sound server did not come up";
    return {};
  }

  // The address another process passes its sound library (PULSE_SERVER).
  std::string address() const { return "unix:" + socket_.string(); }
  // The pipe the microphone reads, for a test that feeds it its own way.
  const std::filesystem::path& microphone_pipe() const { return fifo_; }
  // The host this process's capture and cues use.
  const audio::device::HostPtr& host() const { return host_; }
  std::uint32_t mic_rate() const { return mic_rate_; }
  // Stops and continues the server's process: a hung sound server.
  void hang() const { server_->signal(SIGSTOP); }
  void resume() const {
    if (server_) server_->signal(SIGCONT);
  }
  // Ends the server's process at once, leaving its socket behind: a sound
  // server that crashed.
  void kill() const {
    server_->signal(SIGKILL);
    server_->wait();
  }
  // Ends the server and starts it afresh at the same address, as a desktop's
  // sound server restarts; waits until the new one answers (through a host
  // of its own, so the installed host has not yet seen the new server).
  void restart() {
    ASSERT_TRUE(server_) << "the sound server was never started";
    server_.reset();
    launch();
    ASSERT_TRUE(server_->running()) << "pulseaudio did not start again";
    auto probe =
        audio::pulse::make_host({.server = address(), .request_limit = std::chrono::milliseconds(500)});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && !probe->default_input_device())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(probe->default_input_device()) << "the private sound server did not come back";
  }

  // Runs pactl against this server (unloading the microphone's module
  // unplugs it); pactl's exit status.
  int pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"pactl", "--server=" + address()});
    ChildProcess child(std::move(args));
    return child.wait();
  }

  ~PrivatePulseServer() {
    if (writer_fd_ >= 0) ::close(writer_fd_);
    audio::install_device_host(nullptr);
    host_.reset();
    server_.reset();
  }

  // Writes `samples` into the microphone at twice real time; see
  // feed_microphone_pipe.
  bool feed(const std::vector<std::int16_t>& samples,
            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return feed_microphone_pipe(writer_fd_, fifo_, mic_rate_, samples, limit);
  }

 private:
  void launch() {
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"pulseaudio", "-n", "-F", (dir_.path() / "server.pa").string(),
                                 "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                 "--disable-shm=yes", "--log-target=stderr", "--log-level=error"},
        std::vector<std::string>{"HOME=" + dir_.path().string(),
                                 "PULSE_RUNTIME_PATH=" + (dir_.path() / "run").string(),
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_.path() / "no-bus").string()});
  }

  std::uint32_t mic_rate_;
  TempDir dir_;
  std::filesystem::path socket_, fifo_;
  std::unique_ptr<ChildProcess> server_;
  audio::device::HostPtr host_;
  int writer_fd_ = -1;
};

}  // namespace quorvel::testing
