#pragma once

// The X desktop the real executable's suites run it on (dictation, the
// settings window, the user's kept data): the display and D-Bus session
// their ctest commands start, the loopback peers with one account, openbox
// managing the display, a private sound server, and the executable started
// signed in. Each step says why it failed instead of asserting, so that
// every case of a suite can report it.

#include "support/process.hpp"
#include "support/pulse_server.hpp"
#include "support/signed_in_app.hpp"
#include "support/test_util.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::testing {

struct XDesktop {
  // What a suite needs of the machine before anything starts.
  struct Needs {
    std::vector<const char*> tools;
    // The D-Bus session too, not only the display.
    bool session_bus = true;
    // A further check (the accessibility bus, say): empty when met.
    std::string (*also)() = nullptr;
  };

  // The peers with one account, the window manager (given `wm_limit` to
  // take the display) and the sound server, once the machine has what
  // `needs` asks for. Empty on success.
  std::string start(const Needs& needs, const std::string& email, const std::string& user_id,
                    std::chrono::milliseconds wm_limit) {
    for (const char* tool : needs.tools)
      if (!find_program_on_path(tool))
        return std::string(tool) + " is not installed: this test needs it (scripts/setup installs it)";
    if (!needs.session_bus && !std::getenv("DISPLAY"))
      return "no X display: run this under xvfb-run (its ctest command does)";
    if (needs.session_bus && (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")))
      return "no X display or D-Bus session: run this under xvfb-run and dbus-run-session (its ctest "
             "command does)";
    if (needs.also)
      if (auto why = needs.also(); !why.empty()) return why;
    if (auto why = peers.start(email, user_id); !why.empty()) return why;
    if (auto why = start_window_manager(wm, wm_limit); !why.empty()) return why;
    pulse = std::make_unique<PrivatePulseServer>();
    return pulse->try_start();
  }

  // The executable with `args` and `env`, the one before it ended first,
  // once it has restored its session and armed its shortcuts. Empty on
  // success.
  std::string start_program(const std::vector<std::string>& env, std::chrono::milliseconds limit,
                            std::vector<std::string> args = {}) {
    program.reset();
    const std::size_t refreshes = peers.auth->requests();
    args.insert(args.begin(), QUORVEL_EXECUTABLE);
    program = std::make_unique<Process>(args, env);
    return wait_until_armed(*program, *peers.auth, refreshes, limit);
  }

  // A second launch with `args`, which hands them over to the running one
  // (with none, it shows the settings window). Empty once it ended well.
  static std::string launch_again(const std::vector<std::string>& env, std::vector<std::string> args = {}) {
    args.insert(args.begin(), QUORVEL_EXECUTABLE);
    Process again(args, env);
    int status = again.wait_exit();
    if (status != 0) return "the second launch ended with " + std::to_string(status) + ":\n" + again.output();
    return {};
  }

  // Declared so that the program goes first.
  TempDir scratch;
  CompiledPeers peers;
  std::unique_ptr<Process> wm;
  std::unique_ptr<PrivatePulseServer> pulse;
  std::unique_ptr<Process> program;
};

}  // namespace quorvel::testing
