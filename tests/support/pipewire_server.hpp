/*
 * Brings up the stack in dependency order and gives tests a microphone they can write samples
 * into. Startup runs through one function that returns an empty string on success or the reason
 * for the first failure. The bus, the core and the PulseAudio service are each given ten seconds
 * for their socket to appear, since a spawned process is not yet a listening one. The resulting
 * host is installed process-wide, so the code under test records from this stack until the
 * destructor takes it out again.
 */
#pragma once

// A private PipeWire desktop sound stack for tests: the core, its session
// manager and its PulseAudio service, as three processes with a runtime
// folder and a session bus of their own, and a microphone fed through a
// pipe (made through the PulseAudio service, as a user's pactl would).

#include "audio/audio.hpp"
#include "audio/pulse/pulse_host.hpp"
#include "support/process.hpp"
#include "support/pulse_server.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

class PrivatePipeWire {
 public:
  static constexpr std::uint32_t MIC_RATE = 16000;

  // Fails the test with a clear message when the stack cannot be had.
  void start() {
    // A failed ASSERT_TRUE returns from this function only; the calling test carries on unless it
    // checks.
    auto why_not = try_start();
    ASSERT_TRUE(why_not.empty()) << why_not;
  }

  std::string try_start() {
    for (const char* tool : {"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pactl"})
      if (!find_program_on_path(tool))
        return std::string(tool) +
               " is not installed: the PipeWire tests need it (scripts/setup installs it)";
    namespace fs = std::filesystem;
    const auto runtime = dir_.path() / "run";
    for (const auto& d : {runtime, dir_.path() / "config", dir_.path() / "state"}) fs::create_directories(d);
    fs::permissions(runtime, fs::perms::owner_all);
    fifo_ = dir_.path() / "mic.fifo";
    const std::string bus = "unix:path=" + (dir_.path() / "bus").string();
    // ChildProcess lets these entries replace inherited ones of the same name, which keeps the
    // children off the user's own session. They are kept in a member because later pactl runs need
    // them too.
    env_ = {"XDG_RUNTIME_DIR=" + runtime.string(),
            "HOME=" + dir_.path().string(),
            "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
            "XDG_STATE_HOME=" + (dir_.path() / "state").string(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus,
            "PULSE_RUNTIME_PATH=" + (runtime / "pulse").string()};
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + bus}, env_);
    if (!eventually([&] { return fs::exists(dir_.path() / "bus"); }, std::chrono::seconds(10)))
      return "the private session bus did not come up";
    core_ = std::make_unique<ChildProcess>(std::vector<std::string>{"pipewire"}, env_);
    if (!eventually([&] { return fs::exists(runtime / "pipewire-0"); }, std::chrono::seconds(10)))
      return "pipewire did not come up";
    session_ = std::make_unique<ChildProcess>(std::vector<std::string>{"wireplumber"}, env_);
    pulse_ = std::make_unique<ChildProcess>(std::vector<std::string>{"pipewire-pulse"}, env_);
    socket_ = runtime / "pulse" / "native";
    if (!eventually([&] { return fs::exists(socket_); }, std::chrono::seconds(10)))
      return "pipewire-pulse did not come up";
    // A socket file can exist before anything answers on it, so a successful pactl round trip is
    // the real sign of readiness.
    if (!eventually([&] { return pactl({"info"}) == 0; }, std::chrono::seconds(10)))
      return "pipewire-pulse does not answer";
    // Format, rate and channel count must match what feed() writes: 16-bit mono at MIC_RATE.
    if (pactl({"load-module", "module-pipe-source", "source_name=mic", "file=" + fifo_.string(),
               "format=s16le", "rate=" + std::to_string(MIC_RATE), "channels=1",
               "source_properties=device.description=Test-Microphone"}) != 0)
      return "pipewire-pulse did not make the pipe-fed microphone";
    (void)pactl({"set-default-source", "mic"});
    host_ = audio::pulse::make_host({.server = address()});
    audio::install_device_host(host_);
    // The result of set-default-source is ignored because this poll decides: the host itself must
    // report the microphone, by its description, as the default input.
    if (!eventually(
            [&] {
              auto mic = host_->default_input_device();
              return mic && mic->name().value_or("") == "Test-Microphone";
            },
            std::chrono::seconds(10)))
      return "the pipe-fed microphone is not the default source";
    return {};
  }

  // The host is uninstalled and released while the servers still run, then the processes end in
  // the reverse of their start order. A process left hung still ends, as ChildProcess follows
  // SIGTERM with SIGCONT.
  ~PrivatePipeWire() {
    if (writer_fd_ >= 0) ::close(writer_fd_);
    audio::install_device_host(nullptr);
    host_.reset();
    pulse_.reset();
    session_.reset();
    core_.reset();
    bus_.reset();
  }

  std::string address() const { return "unix:" + socket_.string(); }
  const audio::device::HostPtr& host() const { return host_; }
  const std::filesystem::path& microphone_pipe() const { return fifo_; }

  // The first call opens the pipe and later calls reuse the descriptor, so the source sees one
  // continuous writer. At 16000 Hz a piece is 16000 / 50 * 2 = 640 bytes, 20 ms of sound.
  bool feed(const std::vector<std::int16_t>& samples,
            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return feed_microphone_pipe(writer_fd_, fifo_, MIC_RATE, samples, limit);
  }

  // The PulseAudio service hangs (what clients talk to).
  void hang_service() const { pulse_->signal(SIGSTOP); }
  // The core hangs while its PulseAudio service still answers its socket.
  void hang_core() const { core_->signal(SIGSTOP); }
  void resume() const {
    pulse_->signal(SIGCONT);
    core_->signal(SIGCONT);
  }

  // Puts the program and server in front of the arguments, so {"info"} runs as pactl
  // --server=unix:... info. Blocks until pactl ends and gives -1 if it could not start or was
  // killed by a signal.
  int pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"pactl", "--server=" + address()});
    ChildProcess child(std::move(args), env_);
    return child.wait();
  }

 private:
  // Declared first and so destroyed last, after the processes whose sockets and pipe live in it.
  TempDir dir_;
  std::vector<std::string> env_;
  std::filesystem::path socket_, fifo_;
  std::unique_ptr<ChildProcess> bus_, core_, session_, pulse_;
  audio::device::HostPtr host_;
  int writer_fd_ = -1;
};

}  // namespace quorvel::testing
