// Many dictations in one process: the executable signed in on the
// end-to-end test's fakes, dictating into a field window over and over as a
// user would (the toggle shortcut, speech, the shortcut again, the text
// pasted), with the private dirty memory of the app's processes and of the
// web processes read every `--every` dictations. Memory that a dictation
// leaves behind shows as a slope that does not level off.
//
//   soak_bench [--dictations N] [--every K] [--settle-seconds S] [--keep-log PATH]
//
// Needs the backend and the auth service on the closed loopback port the
// build compiled in, so it runs only inside a private network namespace
// (see bench/README.md).

#include "support/live_microphone.hpp"
#include "support/process.hpp"
#include "support/pulse_server.hpp"
#include "support/signed_in_app.hpp"
#include "support/test_util.hpp"

#include "process_tree.hpp"
#include "signed_in_run.hpp"

#include "build_settings.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorvel::bench;
using quorvel::testing::Process;

const std::string EMAIL = "soak@example.com";
const std::string USER_ID = "5b0e9c2a-1f47-4d3e-8a26-7c9d1e0f4b58";
constexpr auto WAIT = std::chrono::seconds(60);

// Private dirty memory (MB) of the tree's processes, split as the app's own
// (the launcher and the app) and WebKit's web processes; the network
// process is counted apart.
struct Dirty {
  double app_mb = 0, web_mb = 0, other_mb = 0;
  int web_processes = 0;
};

Dirty dirty(pid_t root) {
  Dirty d;
  for (pid_t p : tree(root)) {
    std::istringstream in(slurp("/proc/" + std::to_string(p) + "/smaps_rollup"));
    double mb = 0;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string key;
      double kb = 0;
      if (fields >> key >> kb && key == "Private_Dirty:") mb += kb / 1024;
    }
    const std::string name = comm(p);
    if (name.rfind("WebKitWebProces", 0) == 0) {
      d.web_mb += mb;
      ++d.web_processes;
    } else if (name.rfind("WebKit", 0) == 0) {
      d.other_mb += mb;
    } else {
      d.app_mb += mb;
    }
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  int dictations = 300;
  int every = 25;
  // After each batch, the wait before memory is read: the page's engine
  // collects its garbage a few seconds after the last event.
  double settle_s = 5;
  // Where the program's own output (and its web process's) goes at the end,
  // for a look at what the engine says about its heap (JSC_logGC=1).
  std::string keep_log;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--dictations")) dictations = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--every")) every = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--settle-seconds")) settle_s = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--keep-log")) keep_log = argv[i + 1];
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs an X display: run it under xvfb-run and dbus-run-session\n");
    return 1;
  }
  if (!quorvel::testing::in_private_network()) {
    std::fprintf(stderr,
                 "not inside a private network namespace; run it through tests/e2e/in_private_network.sh "
                 "(bench/README.md)\n");
    return 1;
  }
  if (!quorvel::testing::loopback_port_of(quorvel::build_settings::BACKEND_URL)) {
    std::fprintf(stderr,
                 "this build's backend is not on a loopback port (build with scripts/test-settings.cmake)\n");
    return 1;
  }
  for (const char* tool : {"openbox", "pulseaudio", "espeak-ng", "sox", "xdotool"}) {
    if (!quorvel::testing::find_program_on_path(tool)) {
      std::fprintf(stderr, "%s is not installed: the soak needs it (scripts/setup installs it)\n", tool);
      return 1;
    }
  }

  quorvel::testing::CompiledPeers peers;
  if (auto why = peers.start(EMAIL, USER_ID); !why.empty()) {
    std::fprintf(stderr, "the fakes cannot start: %s\n", why.c_str());
    return 1;
  }
  peers.backend.set_default("POST", "/v1/stt-token",
                            quorvel::testing::Scripted::json(200, R"({"mode":"proxy","token":""})"));
  peers.backend.set_default(
      "POST", "/v1/dictate",
      quorvel::testing::Scripted::json(
          200, R"({"transcript_native":"a soak","polished_english":"A soak. ","request_id":"req-soak"})"));
  quorvel::testing::PrivatePulseServer pulse;
  if (auto why = pulse.try_start(); !why.empty()) {
    std::fprintf(stderr, "the sound server cannot start: %s\n", why.c_str());
    return 1;
  }
  quorvel::testing::TempDir scratch;
  auto speech = quorvel::testing::synthesised_speech(scratch.path(), "A short dictation.",
                                                     quorvel::testing::PrivatePulseServer::MIC_RATE);
  if (!speech) {
    std::fprintf(stderr, "espeak-ng and sox did not make the speech\n");
    return 1;
  }
  quorvel::testing::LiveMicrophone mic(pulse.microphone_pipe(),
                                       quorvel::testing::PrivatePulseServer::MIC_RATE);
  if (!mic.open()) {
    std::fprintf(stderr, "the microphone pipe of the sound server cannot be opened\n");
    return 1;
  }
  std::unique_ptr<Process> wm;
  if (auto why = quorvel::testing::start_window_manager(wm, std::chrono::seconds(15)); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  Process field({QUORVEL_FIELD_WINDOW});
  if (!field.wait_exact("ready", WAIT)) {
    std::fprintf(stderr, "the field window did not start: %s\n", field.output().c_str());
    return 1;
  }
  auto focus_field = [&] {
    auto found = quorvel::testing::run({"xdotool", "search", "--onlyvisible", "--class", "QuorvelFieldTest"});
    if (found.first != 0) return false;
    std::string window = found.second.substr(0, found.second.find('\n'));
    return quorvel::testing::eventually(
        [&] {
          (void)quorvel::testing::run({"xdotool", "windowactivate", window});
          auto active = quorvel::testing::run({"xdotool", "getactivewindow"});
          return active.first == 0 && active.second.substr(0, active.second.find('\n')) == window;
        },
        std::chrono::seconds(15));
  };

  quorvel::testing::SignedInHome home(scratch.path() / "home", peers.auth->issue_refresh_token(EMAIL),
                                      pulse.address());
  SignedInRun signed_in(QUORVEL_EXECUTABLE, home.env, *peers.auth);
  signed_in.keep_log = keep_log;
  Process& program = signed_in.program;
  if (auto why = signed_in.settle(WAIT); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  if (!focus_field()) {
    std::fprintf(stderr, "the field window did not take the focus\n");
    return 1;
  }

  auto report = [&](int done, double started_s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(settle_s));
    (void)until_quiet(program.pid(), Clock::now(), 30);
    auto d = dirty(program.pid());
    std::printf("%4d dictations  app %7.1f MB  web %7.1f MB (%d web processes)  network %6.1f MB  %6.0f s\n",
                done, d.app_mb, d.web_mb, d.web_processes, d.other_mb, started_s);
    std::fflush(stdout);
    return d;
  };
  std::printf("private dirty memory every %d dictations, %.0f s after the batch; %ld processors online\n",
              every, settle_s, sysconf(_SC_NPROCESSORS_ONLN));
  const auto soak_start = Clock::now();
  const Dirty first = report(0, 0);
  Dirty last = first;
  const auto toggle = std::vector<std::string>{"xdotool", "key", "ctrl+shift+space"};
  for (int i = 1; i <= dictations; ++i) {
    const std::size_t mark = program.line_count();
    if (quorvel::testing::run(toggle).first != 0 || !program.wait_containing("capture started", WAIT, mark)) {
      std::fprintf(stderr, "dictation %d did not start:\n%s\n", i, program.output(mark).c_str());
      return 1;
    }
    mic.say(*speech);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a breath after the last word
    if (quorvel::testing::run(toggle).first != 0 ||
        !program.wait_containing("After you released the hotkey, the text was", WAIT, mark)) {
      std::fprintf(stderr, "dictation %d did not end in a paste:\n%s\n", i, program.output(mark).c_str());
      return 1;
    }
    if (i % every == 0) {
      // The field's own text is not what is measured; keep it short.
      const std::size_t field_mark = field.line_count();
      if (field.send("clear")) (void)field.wait_exact("cleared", WAIT, field_mark);
      last = report(i, seconds_since(soak_start));
    }
  }
  const int n = dictations - dictations % every;
  if (n > 0)
    std::printf("per dictation: app %+.1f kB  web %+.1f kB\n", (last.app_mb - first.app_mb) * 1024 / n,
                (last.web_mb - first.web_mb) * 1024 / n);
  return 0;
}
