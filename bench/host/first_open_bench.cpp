// The settings window's first opening as its user meets it: the executable
// started signed in (fresh folders holding a previous session's refresh
// token), left until it has gone quiet, then a second launch, which hands
// over to it and shows the settings window. Measured from the second launch's
// exec until it is *interactive*: the accessibility tree shows the first
// page's own controls (the Modes page's "Add mode" button, there once its
// profiles have loaded) as a screen reader or a pointer would meet them. The tree's memory
// at rest is read before the launch. Rounds alternate which build goes first,
// so a busy machine weighs on both alike.
//
//   first_open_bench [--rounds N] [--settle-seconds S] [--baseline PATH]
//
// The backend and the auth service answer on the closed loopback port the
// build compiled in, so it runs only inside a private network namespace,
// with a window manager's display and the accessibility bus (see
// bench/README.md).

#include "support/process.hpp"
#include "support/pulse_server.hpp"
#include "support/signed_in_app.hpp"
#include "support/test_util.hpp"

#include "process_tree.hpp"
#include "signed_in_run.hpp"

#include <atspi/atspi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorvel::bench;
using quorvel::testing::Process;

const std::string EMAIL = "bench@example.com";
const std::string USER_ID = "3b9e6c1a-5d2f-4e7a-8c0b-1f4d6a2e9c57";
constexpr auto WAIT = std::chrono::seconds(60);
constexpr double GIVE_UP_S = 60;

// Whether `a` (an application on the bus) or anything below it is a showing
// element of that name. The tree is read afresh each time: it is built
// while the page loads.
bool shows_named(AtspiAccessible* a, const char* name, int depth = 0) {
  if (depth > 60) return false;
  bool found = false;
  if (depth > 0) {
    gchar* n = atspi_accessible_get_name(a, nullptr);
    if (n && std::strcmp(n, name) == 0) {
      AtspiStateSet* states = atspi_accessible_get_state_set(a);
      found = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
      if (states) g_object_unref(states);
    }
    g_free(n);
  }
  gint count = found ? 0 : atspi_accessible_get_child_count(a, nullptr);
  for (gint i = 0; i < count && !found; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
    if (!child) continue;
    found = shows_named(child, name, depth + 1);
    g_object_unref(child);
  }
  return found;
}

// The program's own applications on the bus (its process and its web
// process), read afresh: the web process registers as its page loads.
bool program_shows(const std::vector<pid_t>& pids, const char* name) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return false;
  bool found = false;
  gint apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < apps && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    guint pid = atspi_accessible_get_process_id(app, nullptr);
    if (std::find(pids.begin(), pids.end(), static_cast<pid_t>(pid)) != pids.end())
      found = shows_named(app, name);
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

struct Round {
  double interactive_s = -1;
  Memory rest;
};

std::optional<Round> first_open(const std::string& path, quorvel::testing::CompiledPeers& peers,
                                const std::string& pulse, double settle_s, std::string& why) {
  quorvel::testing::TempDir dir;
  quorvel::testing::SignedInHome home(dir.path() / "home", peers.auth->issue_refresh_token(EMAIL), pulse);
  SignedInRun signed_in(path, home.env, *peers.auth);
  Process& program = signed_in.program;
  why = signed_in.settle(WAIT);
  if (!why.empty()) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::duration<double>(settle_s));
  Round r;
  r.rest = memory(program.pid());

  auto launched = Clock::now();
  pid_t second = spawn({path}, home.env);
  if (second <= 0) {
    why = "the second launch did not start";
    return std::nullopt;
  }
  bool reaped = false;
  while (seconds_since(launched) < GIVE_UP_S) {
    if (!reaped && ::waitpid(second, nullptr, WNOHANG) == second) reaped = true;
    if (program_shows(tree(program.pid()), "Add mode")) {
      r.interactive_s = seconds_since(launched);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!reaped) ::waitpid(second, nullptr, 0);
  if (r.interactive_s < 0) {
    why = "the settings window showed no page within 60 s:\n" + program.output();
    return std::nullopt;
  }
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Column {
  std::string name;
  std::string path;
  std::vector<Round> rounds;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  double settle_s = 5;
  std::string baseline;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    else if (a == "--settle-seconds")
      settle_s = std::atof(argv[i + 1]);
    else if (a == "--baseline")
      baseline = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--settle-seconds S] [--baseline PATH]\n", argv[0]);
      return 2;
    }
  }
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "needs an X display and a D-Bus session (xvfb-run, dbus-run-session)\n");
    return 1;
  }
  for (const char* tool : {"openbox", "pulseaudio", "xprop"}) {
    if (!quorvel::testing::find_program_on_path(tool)) {
      std::fprintf(stderr, "%s is not installed (scripts/setup installs it)\n", tool);
      return 1;
    }
  }
  if (!quorvel::testing::in_private_network()) {
    std::fprintf(stderr, "run this inside a private network namespace (tests/e2e/in_private_network.sh)\n");
    return 1;
  }
  if (atspi_init() < 0) {
    std::fprintf(stderr, "the accessibility bus cannot be reached (at-spi2-core)\n");
    return 1;
  }
  quorvel::testing::CompiledPeers peers;
  if (auto why = peers.start(EMAIL, USER_ID); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::unique_ptr<Process> wm;
  if (auto why = quorvel::testing::start_window_manager(wm, std::chrono::seconds(15)); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  quorvel::testing::PrivatePulseServer pulse;
  if (auto why = pulse.try_start(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }

  std::vector<Column> columns{{"app", QUORVEL_EXECUTABLE, {}}};
  if (!baseline.empty()) columns.push_back({"before", baseline, {}});
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < columns.size(); ++k) {
      auto& c = columns[(k + static_cast<size_t>(round)) % columns.size()];
      std::string why;
      auto r = first_open(c.path, peers, pulse.address(), settle_s, why);
      if (!r) {
        std::fprintf(stderr, "round %d, %s: %s\n", round + 1, c.name.c_str(), why.c_str());
        continue;
      }
      std::printf("round %d %-7s interactive %.3f s  rest dirty %.2f MB  rest web USS %.2f MB\n", round + 1,
                  c.name.c_str(), r->interactive_s, r->rest.dirty_mb, r->rest.web_uss_mb);
      std::fflush(stdout);
      c.rounds.push_back(*r);
    }
  }

  std::printf("\nmedians over the rounds   ");
  for (const auto& c : columns) std::printf("%12s", c.name.c_str());
  if (columns.size() == 2) std::printf("  app/before");
  std::printf("\n");
  auto row = [&](const char* label, auto field) {
    std::printf("%-26s", label);
    std::vector<double> m;
    for (const auto& c : columns) {
      std::vector<double> v;
      for (const auto& r : c.rounds) v.push_back(field(r));
      m.push_back(median(v));
      std::printf("%12.3f", m.back());
    }
    if (m.size() == 2 && m[1] > 0) std::printf("%11.2fx", m[0] / m[1]);
    std::printf("\n");
  };
  row("interactive (s)", [](const Round& r) { return r.interactive_s; });
  row("rest dirty (MB)", [](const Round& r) { return r.rest.dirty_mb; });
  row("rest USS (MB)", [](const Round& r) { return r.rest.uss_mb; });
  row("rest web USS (MB)", [](const Round& r) { return r.rest.web_uss_mb; });
  for (const auto& c : columns)
    std::printf("%s: %zu of %d rounds\n", c.name.c_str(), c.rounds.size(), rounds);
  return 0;
}
