// The executable beside a bare web view, at rest: how often all their
// processes wake, how much CPU they burn, how much memory they hold and how
// long each takes from exec until it first goes quiet; and the executable
// again, signed in, during a recording, beside two windows that show the
// recording look and nothing else: the capsule page alone in a capsule-sized
// web view, and the same look drawn natively. Rounds alternate which one goes
// first, so a busy machine weighs on all alike.
//
//   rest_bench [--rounds N] [--rest-seconds S] [--settle-seconds S]
//              [--recording-seconds S] [--baseline PATH]
//
// The recording needs the backend and the auth service on the closed
// loopback port the build compiled in, so it runs only inside a private
// network namespace (see bench/README.md).

#include "support/live_microphone.hpp"
#include "support/process.hpp"
#include "support/pulse_server.hpp"
#include "support/signed_in_app.hpp"
#include "support/test_util.hpp"

#include "process_tree.hpp"
#include "signed_in_run.hpp"

#include "build_settings.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quorvel::bench;

// A fresh set of user folders per launch, so no run inherits another's state.
struct Scratch {
  fs::path root;
  std::vector<std::string> env;
  Scratch() {
    char pattern[] = "/tmp/quorvel-rest-bench-XXXXXX";
    root = mkdtemp(pattern);
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      bool ours = false;
      for (const char* v : {"XDG_RUNTIME_DIR=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "XDG_CONFIG_HOME="})
        ours = ours || kv.rfind(v, 0) == 0;
      if (!ours) env.push_back(kv);
    }
    for (const char* v : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      fs::create_directory(root / v);
      fs::permissions(root / v, fs::perms::owner_all);
      env.push_back(std::string(v) + "=" + (root / v).string());
    }
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// What one thread has done so far: its context switches (voluntary and
// involuntary) and its time on a CPU in nanoseconds (the first field of its
// schedstat, exact where utime and stime count whole clock ticks).
struct ThreadCount {
  pid_t process = 0;
  long long switches = 0;
  double run_ns = 0;
  std::string name;  // the process's and the thread's names, "process/thread"
};

// Every live thread in the tree, keyed by thread id.
std::map<pid_t, ThreadCount> thread_counts(pid_t root) {
  std::map<pid_t, ThreadCount> m;
  for (pid_t p : tree(root)) {
    std::error_code ec;
    const std::string process = comm(p);
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::string thread = slurp(t.path() / "comm");
      if (!thread.empty() && thread.back() == '\n') thread.pop_back();
      ThreadCount c{p, 0, 0, process + "/" + thread};
      std::istringstream status(slurp(t.path() / "status"));
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
          c.switches += std::stoll(line.substr(line.find(':') + 1));
      }
      std::istringstream sched(slurp(t.path() / "schedstat"));
      sched >> c.run_ns;
      m[std::stoi(t.path().filename())] = c;
    }
  }
  return m;
}

// What each process's threads did over a stretch.
struct Activity {
  long long switches = 0;
  double run_ns = 0;
};

struct Activities {
  std::map<pid_t, Activity> per_process;
  // Summed over the threads of one name in one kind of process (a pool's
  // workers share a name).
  std::map<std::string, Activity> per_thread;
};

// Context switches and CPU time over a stretch, per process and per thread
// name. Threads come and go (WebKit's pools retire idle workers), and an
// ended thread's counts leave /proc with it, so the threads are read every
// 250 ms: a thread born in the stretch counts whole, one that ends loses at
// most its last quarter second.
Activities activity_over(pid_t root, double seconds) {
  auto last = thread_counts(root);
  Activities all;
  auto& per_process = all.per_process;
  auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto now = thread_counts(root);
    for (const auto& [tid, c] : now) {
      auto it = last.find(tid);
      const ThreadCount before = it == last.end() ? ThreadCount{} : it->second;
      const long long switches = std::max(0LL, c.switches - before.switches);
      const double run_ns = std::max(0.0, c.run_ns - before.run_ns);
      for (Activity* a : {&per_process[c.process], &all.per_thread[c.name]}) {
        a->switches += switches;
        a->run_ns += run_ns;
      }
    }
    last = std::move(now);
  }
  return all;
}

// What the processes present at both ends spent between the two samples.
Counters delta(const std::map<pid_t, Counters>& a, const std::map<pid_t, Counters>& b) {
  Counters d;
  for (const auto& [pid, end] : b) {
    auto it = a.find(pid);
    if (it == a.end()) continue;
    d.cpu_s += end.cpu_s - it->second.cpu_s;
  }
  return d;
}

// The capsule's window on the display: the viewable window whose role is the
// capsule's ("overlay"; the yardstick windows take the same role), searched
// below the root a few levels deep (a managed window sits in its frame), or
// 0. Only one measured program runs at a time.
Window capsule_window(Display* display) {
  // A window that goes away between the listing and a look at it answers
  // with an error; Xlib's default handler would end the bench.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Atom role = XInternAtom(display, "WM_WINDOW_ROLE", False);
  std::vector<std::pair<Window, int>> todo{{DefaultRootWindow(display), 0}};
  while (!todo.empty()) {
    auto [w, depth] = todo.back();
    todo.pop_back();
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    bool ours = false;
    if (XGetWindowProperty(display, w, role, 0, 64, False, XA_STRING, &type, &format, &items, &after,
                           &value) == Success &&
        value) {
      ours = format == 8 && std::string(reinterpret_cast<char*>(value), items) == "overlay";
      XFree(value);
    }
    if (ours) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, w, &attributes) && attributes.map_state == IsViewable) return w;
    }
    if (depth >= 3) continue;
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(display, w, &root_return, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n; ++i) todo.emplace_back(children[i], depth + 1);
      if (children) XFree(children);
    }
  }
  return 0;
}

// Frames drawn into the capsule's window, as the X server reports them: one
// damage event each time the window's contents change, the damage then
// cleared so the next change reports again. GTK draws a frame into a back
// buffer and copies it to the window in one piece, so an event is a frame.
class DrawnFrames {
 public:
  // Empty once counting; else why not. Waits up to `limit` for the window.
  std::string start(std::chrono::milliseconds limit) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return "cannot open the X display";
    int error_base = 0;
    if (!XDamageQueryExtension(display_, &event_base_, &error_base))
      return "the X server has no damage extension";
    Window w = 0;
    if (!quorvel::testing::eventually([&] { return (w = capsule_window(display_)) != 0; }, limit))
      return "no capsule window on screen";
    damage_ = XDamageCreate(display_, w, XDamageReportNonEmpty);
    XSync(display_, False);
    started_ = Clock::now();
    thread_ = std::thread([this] { count(); });
    return {};
  }
  // Frames a second since start; NaN if it never started.
  double stop() {
    if (!thread_.joinable()) return std::nan("");
    done_ = true;
    thread_.join();
    return static_cast<double>(frames_) / seconds_since(started_);
  }
  ~DrawnFrames() {
    if (thread_.joinable()) stop();
    if (display_) {
      if (damage_) XDamageDestroy(display_, damage_);
      XCloseDisplay(display_);
    }
  }

 private:
  void count() {
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    while (!done_) {
      while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == event_base_ + XDamageNotify) {
          ++frames_;
          XDamageSubtract(display_, damage_, None, None);
        }
      }
      XFlush(display_);
      ::poll(&fd, 1, 50);
    }
  }

  Display* display_ = nullptr;
  int event_base_ = 0;
  Damage damage_ = 0;
  std::thread thread_;
  std::atomic<bool> done_{false};
  long long frames_ = 0;
  Clock::time_point started_;
};

// What a tree did over a stretch: wake-ups a second and CPU as two figures,
// the processes' utime + stime (whole clock ticks, so a quiet tree's figure
// moves in steps) and its threads' time on a CPU from schedstat (to the
// nanosecond); during a recording also the capsule's drawn frames.
struct Stretch {
  double wakeups = 0, cpu_pct = 0, cpu_sched_pct = 0;
  double frames_per_s = std::nan("");
  int processes = 0;
  std::string by_process;  // wake-ups a second and schedstat CPU, per process
  // Wake-ups a second and schedstat CPU (% of a core) per thread name.
  std::map<std::string, std::pair<double, double>> threads;
};

// The threads that woke most, busiest first.
std::string busiest_threads(const Stretch& s, size_t most = 10) {
  std::vector<std::pair<std::string, std::pair<double, double>>> v(s.threads.begin(), s.threads.end());
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  std::string out;
  char figure[64];
  for (size_t i = 0; i < v.size() && i < most; ++i) {
    std::snprintf(figure, sizeof figure, "=%ld (%.2f %%)", std::lround(v[i].second.first),
                  v[i].second.second);
    out += " " + v[i].first + figure;
  }
  return out;
}

// `frames`, when given, is the capsule's window on screen; its count covers
// the same stretch.
Stretch measure(pid_t pid, double seconds, DrawnFrames* frames = nullptr, std::string* frames_why = nullptr) {
  Stretch s;
  if (frames) {
    auto why = frames->start(std::chrono::seconds(10));
    if (!why.empty() && frames_why) *frames_why = why;
  }
  auto a = sample(pid);
  auto t = Clock::now();
  auto activities = activity_over(pid, seconds);
  auto b = sample(pid);
  double span = seconds_since(t);
  if (frames) s.frames_per_s = frames->stop();
  auto d = delta(a, b);
  long long total = 0;
  double run_ns = 0;
  char figure[64];
  for (const auto& [name, n] : activities.per_thread)
    s.threads[name] = {static_cast<double>(n.switches) / span, 100 * n.run_ns / 1e9 / span};
  for (const auto& [p, n] : activities.per_process) {
    total += n.switches;
    run_ns += n.run_ns;
    std::snprintf(figure, sizeof figure, "=%ld (%.2f %%)",
                  std::lround(static_cast<double>(n.switches) / span), 100 * n.run_ns / 1e9 / span);
    s.by_process += " " + comm(p) + figure;
  }
  s.wakeups = static_cast<double>(total) / span;
  s.cpu_pct = 100 * d.cpu_s / span;
  s.cpu_sched_pct = 100 * run_ns / 1e9 / span;
  s.processes = static_cast<int>(b.size());
  return s;
}

struct Round {
  double startup_s = 0;
  Stretch rest;
  Memory rest_memory, settings;
  // Signed in, at rest and then during a recording: measured once the run
  // has a recording kit. A signed-in program polls the microphone list, which
  // a signed-out one does not.
  std::optional<Stretch> signed_in_rest, recording;
};

std::optional<Round> run(const std::string& path, bool open_settings, double settle_s, double rest_s) {
  Scratch scratch;
  Round r;
  auto start = Clock::now();
  pid_t pid = spawn(std::vector<std::string>{path}, scratch.env);
  if (pid <= 0) return std::nullopt;
  auto quiet = until_quiet(pid, start);
  if (!quiet) {
    std::fprintf(stderr, "%s never went quiet within 60 s\n", path.c_str());
    stop(pid);
    return std::nullopt;
  }
  r.startup_s = *quiet;
  std::this_thread::sleep_for(std::chrono::duration<double>(settle_s));
  r.rest = measure(pid, rest_s);
  r.rest_memory = memory(pid);
  if (open_settings) {
    // A second launch hands over to the running one, which shows settings.
    pid_t second = spawn(std::vector<std::string>{path}, scratch.env);
    if (second > 0) ::waitpid(second, nullptr, 0);
    if (!until_quiet(pid, Clock::now(), 30)) std::fprintf(stderr, "settings never went quiet\n");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    r.settings = memory(pid);
  }
  stop(pid);
  return r;
}

// --- during a recording ------------------------------------------------------

const std::string EMAIL = "bench@example.com";
const std::string USER_ID = "7d2f4a10-3c5e-4b8a-9f61-0e2d8c4b5a73";
constexpr auto WAIT = std::chrono::seconds(60);
// The recording's first time-limit warning comes 540 s after its start; the
// window stays clear of it and of what the warning changes on screen.
constexpr double MOST_RECORDING_S = 500;

// What every recording round shares: the backend and the auth service on the
// compiled port, a private sound server whose microphone runs at real time,
// and the words a user says into it.
struct RecordingKit {
  quorvel::testing::CompiledPeers peers;
  quorvel::testing::PrivatePulseServer pulse;
  std::unique_ptr<quorvel::testing::LiveMicrophone> mic;
  std::vector<std::int16_t> speech;
  quorvel::testing::TempDir scratch;

  // Empty when ready; else why not.
  std::string start() {
    auto why = peers.start(EMAIL, USER_ID);
    if (!why.empty()) return why;
    // A dictation's upload gets an answer, so its end is like a user's.
    peers.backend.set_default("POST", "/v1/stt-token",
                              quorvel::testing::Scripted::json(200, R"({"mode":"proxy","token":""})"));
    peers.backend.set_default(
        "POST", "/v1/dictate",
        quorvel::testing::Scripted::json(
            200,
            R"({"transcript_native":"a bench","polished_english":"A bench.","request_id":"req-bench"})"));
    why = pulse.try_start();
    if (!why.empty()) return why;
    auto words = quorvel::testing::synthesised_speech(
        scratch.path(), "This is a recording of some length, spoken at an even pace, with pauses between.",
        quorvel::testing::PrivatePulseServer::MIC_RATE);
    if (!words) return "espeak-ng and sox did not make the speech";
    speech = std::move(*words);
    mic = std::make_unique<quorvel::testing::LiveMicrophone>(pulse.microphone_pipe(),
                                                             quorvel::testing::PrivatePulseServer::MIC_RATE);
    if (!mic->open()) return "the microphone pipe of the sound server cannot be opened";
    return {};
  }
};

// The executable signed in (a previous session's refresh token in fresh
// folders) on a desktop with a window manager: once it has settled like the
// rest run, the toggle shortcut starts a recording as a user would, the user
// speaks on and off throughout, the tree is measured over `seconds`, and a
// second press stops it; the stretch counts only if the recording ran all
// through it and its clip reached the backend. Before the press, the tree is
// measured at rest for `rest_s` too, signed in.
std::optional<Stretch> record(const std::string& path, RecordingKit& kit, double settle_s, double rest_s,
                              double seconds, std::optional<Stretch>& signed_in_rest, std::string& why) {
  using quorvel::testing::Process;
  quorvel::testing::TempDir dir;
  std::unique_ptr<Process> wm;
  why = quorvel::testing::start_window_manager(wm, std::chrono::seconds(15));
  if (!why.empty()) return std::nullopt;
  quorvel::testing::SignedInHome home(dir.path() / "home", kit.peers.auth->issue_refresh_token(EMAIL),
                                      kit.pulse.address());
  SignedInRun signed_in(path, home.env, *kit.peers.auth);
  Process& program = signed_in.program;
  why = signed_in.settle(WAIT);
  if (!why.empty()) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::duration<double>(settle_s));
  signed_in_rest = measure(program.pid(), rest_s);

  const auto toggle = std::vector<std::string>{"xdotool", "key", "ctrl+shift+space"};
  const std::size_t mark = program.line_count();
  const std::size_t uploads = kit.peers.backend.count("POST", "/v1/dictate");
  if (quorvel::testing::run(toggle).first != 0 || !program.wait_containing("capture started", WAIT, mark)) {
    why = "the toggle shortcut did not start a recording:\n" + program.output(mark);
    return std::nullopt;
  }
  std::atomic<bool> done{false};
  std::thread speaker([&] {
    while (!done) {
      kit.mic->say(kit.speech);
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  DrawnFrames frames;
  std::string frames_why;
  auto s = measure(program.pid(), seconds, &frames, &frames_why);
  if (!frames_why.empty()) std::fprintf(stderr, "no drawn frames counted: %s\n", frames_why.c_str());
  const bool stopped_early = program.wait_containing("capture stopped", std::chrono::milliseconds(0), mark);
  const bool pressed = quorvel::testing::run(toggle).first == 0;
  const bool uploaded = pressed && kit.peers.backend.wait_for("POST", "/v1/dictate", uploads + 1, WAIT);
  done = true;
  speaker.join();
  if (stopped_early) why = "the recording ended before the window did:\n" + program.output(mark);
  if (!stopped_early && !uploaded)
    why = "the second press did not end the recording with an upload:\n" + program.output(mark);
  if (!why.empty()) return std::nullopt;
  return s;
}

// A yardstick for the recording: `args` started on the same desktop (fresh
// folders, a window manager), measured once its capsule window is on screen
// and `settle_s` has passed, over `seconds`, its drawn frames included.
std::optional<Stretch> yardstick(const std::vector<std::string>& args, double settle_s, double seconds,
                                 std::string& why) {
  std::unique_ptr<quorvel::testing::Process> wm;
  why = quorvel::testing::start_window_manager(wm, std::chrono::seconds(15));
  if (!why.empty()) return std::nullopt;
  Scratch scratch;
  pid_t pid = spawn(args, scratch.env);
  if (pid <= 0) {
    why = "cannot start " + args[0];
    return std::nullopt;
  }
  struct Stopped {
    pid_t pid;
    ~Stopped() { stop(pid); }
  } stopped{pid};
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    why = "cannot open the X display";
    return std::nullopt;
  }
  const bool shown = quorvel::testing::eventually([&] { return capsule_window(display) != 0; }, WAIT);
  XCloseDisplay(display);
  if (!shown) {
    why = args[0] + " showed no capsule window within 60 s";
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(settle_s));
  DrawnFrames frames;
  std::string frames_why;
  auto s = measure(pid, seconds, &frames, &frames_why);
  if (!frames_why.empty()) std::fprintf(stderr, "no drawn frames counted: %s\n", frames_why.c_str());
  return s;
}

// Why a recording cannot be measured here, or empty: the compiled port is
// served only inside a private network namespace, so nothing else on the
// machine that expects it closed meets the fakes.
std::string recording_unavailable() {
  if (!quorvel::testing::in_private_network())
    return "not inside a private network namespace; run the bench through tests/e2e/in_private_network.sh "
           "(bench/README.md)";
  if (!quorvel::testing::loopback_port_of(quorvel::build_settings::BACKEND_URL))
    return "this build's backend is not on a loopback port (build with scripts/test-settings.cmake)";
  return {};
}

double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_recording(const char* what, const Stretch& s);

void print(const char* who, int round, const Round& r, bool settings) {
  std::printf(
      "%-6s round %d: start-up %6.0f ms | rest %7.1f wake-ups/s  %6.2f %% CPU (schedstat %6.3f %%) | "
      "rest USS %6.1f MB PSS %6.1f MB dirty %6.1f MB web USS %6.1f MB (%d processes)",
      who, round, r.startup_s * 1000, r.rest.wakeups, r.rest.cpu_pct, r.rest.cpu_sched_pct,
      r.rest_memory.uss_mb, r.rest_memory.pss_mb, r.rest_memory.dirty_mb, r.rest_memory.web_uss_mb,
      r.rest.processes);
  if (settings) std::printf(" | settings USS %6.1f MB PSS %6.1f MB", r.settings.uss_mb, r.settings.pss_mb);
  std::printf("\n        wake-ups/s (schedstat CPU) by process at rest:%s\n", r.rest.by_process.c_str());
  if (r.signed_in_rest)
    std::printf(
        "        signed in at rest %7.1f wake-ups/s  %6.2f %% CPU (schedstat %6.3f %%), by process:%s\n",
        r.signed_in_rest->wakeups, r.signed_in_rest->cpu_pct, r.signed_in_rest->cpu_sched_pct,
        r.signed_in_rest->by_process.c_str());
  if (r.recording) print_recording("recording", *r.recording);
  std::fflush(stdout);
}

void print_recording(const char* what, const Stretch& s) {
  std::printf(
      "        %s %7.1f wake-ups/s  %6.2f %% CPU (schedstat %6.3f %%)  %5.1f frames/s drawn, by process:%s\n"
      "        busiest threads:%s\n",
      what, s.wakeups, s.cpu_pct, s.cpu_sched_pct, s.frames_per_s, s.by_process.c_str(),
      busiest_threads(s).c_str());
}

// A yardstick's round: only its recording-look figures.
void print_yardstick(const char* who, int round, const Stretch& s) {
  std::printf("%-6s round %d: the recording look alone (%d processes)\n", who, round, s.processes);
  print_recording("shown", s);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  double rest_s = 30;
  // From the first quiet moment to the rest window: the pages' engine
  // still collects and sweeps its start-up garbage for a while after it.
  double settle_s = 2;
  // The window during a recording; the rest window's length unless given.
  double recording_s = -1;
  // An earlier build of the executable, run in every round beside the
  // current one, so a change is measured against the same load.
  std::string baseline;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rest-seconds")) rest_s = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--settle-seconds")) settle_s = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--recording-seconds")) recording_s = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--baseline")) baseline = argv[i + 1];
  }
  if (recording_s < 0) recording_s = rest_s;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs an X display: run it under xvfb-run and dbus-run-session\n");
    return 1;
  }
  if (!baseline.empty() && !fs::exists(baseline)) {
    std::fprintf(stderr, "no executable at %s\n", baseline.c_str());
    return 1;
  }
  if (recording_s > MOST_RECORDING_S) {
    std::fprintf(stderr,
                 "--recording-seconds %.0f is too long: a recording warns of its time limit at 540 s, so "
                 "the window stays under %.0f s\n",
                 recording_s, MOST_RECORDING_S);
    return 1;
  }
  std::printf(
      "%d rounds, %.0f s at rest each from %.0f s after the first quiet moment; %ld processors online\n",
      rounds, rest_s, settle_s, sysconf(_SC_NPROCESSORS_ONLN));
  std::unique_ptr<RecordingKit> kit;
  if (auto why = recording_unavailable(); !why.empty()) {
    std::printf("recording: not measured: %s\n", why.c_str());
  } else {
    for (const char* tool : {"openbox", "pulseaudio", "espeak-ng", "sox", "xdotool", "xprop"}) {
      if (!quorvel::testing::find_program_on_path(tool)) {
        std::fprintf(stderr, "%s is not installed: the recording needs it (scripts/setup installs it)\n",
                     tool);
        return 1;
      }
    }
    kit = std::make_unique<RecordingKit>();
    if (auto failed = kit->start(); !failed.empty()) {
      std::fprintf(stderr, "the recording cannot be set up: %s\n", failed.c_str());
      return 1;
    }
    std::printf("recording: %.0f s from its start, signed in, after the same wait\n", recording_s);
  }
  // The executable and the bare window at rest; with a recording kit, the
  // two yardsticks of the recording look too.
  enum class Kind { App, Bare, Yardstick };
  struct Program {
    const char* name;
    std::vector<std::string> args;
    Kind kind;
    std::vector<Round> rounds;
  };
  std::vector<Program> programs{{"app", {QUORVEL_EXECUTABLE}, Kind::App, {}},
                                {"bare", {BARE_WEBVIEW}, Kind::Bare, {}}};
  if (!baseline.empty()) programs.push_back({"before", {baseline}, Kind::App, {}});
  if (kit) {
    programs.push_back({"page", {BARE_CAPSULE, QUORVEL_PAGE_DIST}, Kind::Yardstick, {}});
    programs.push_back({"cairo", {NATIVE_CAPSULE}, Kind::Yardstick, {}});
  }
  const size_t n = programs.size();
  for (int i = 0; i < rounds; ++i) {
    // Each program takes each place in the order as the rounds go by.
    for (size_t k = 0; k < n; ++k) {
      auto& p = programs[(static_cast<size_t>(i) + k) % n];
      if (p.kind == Kind::Yardstick) {
        std::string why;
        Round r;
        r.recording = yardstick(p.args, settle_s, recording_s, why);
        if (!r.recording) {
          std::fprintf(stderr, "%s round %d: %s\n", p.name, i + 1, why.c_str());
          return 1;
        }
        print_yardstick(p.name, i + 1, *r.recording);
        p.rounds.push_back(r);
        continue;
      }
      const bool app = p.kind == Kind::App;
      auto r = run(p.args[0], app, settle_s, rest_s);
      if (!r) return 1;
      if (kit && app) {
        std::string why;
        r->recording = record(p.args[0], *kit, settle_s, rest_s, recording_s, r->signed_in_rest, why);
        if (!r->recording)
          std::fprintf(stderr, "%s round %d: no recording figures: %s\n", p.name, i + 1, why.c_str());
      }
      print(p.name, i + 1, *r, app);
      p.rounds.push_back(*r);
    }
  }
  auto med = [](const std::vector<Round>& v, auto field) {
    std::vector<double> x;
    for (const auto& r : v) x.push_back(field(r));
    return median(x);
  };
  using Field = double (*)(const Round&);
  struct Row {
    const char* name;
    Field field;
    // The bare window's figure it stands against, if not the same one.
    Field bare_field = nullptr;
  };
  static const auto rec = [](const Round& r, double Stretch::*f) {
    return r.recording ? (*r.recording).*f : std::nan("");
  };
  static const auto signed_in = [](const Round& r, double Stretch::*f) {
    return r.signed_in_rest ? (*r.signed_in_rest).*f : std::nan("");
  };
  const Row rows[] = {
      {"start-up (ms)", [](const Round& r) { return r.startup_s * 1000; }},
      {"rest wake-ups/s", [](const Round& r) { return r.rest.wakeups; }},
      {"rest CPU (% core)", [](const Round& r) { return r.rest.cpu_pct; }},
      {"rest CPU sched (%)", [](const Round& r) { return r.rest.cpu_sched_pct; }},
      {"rest USS (MB)", [](const Round& r) { return r.rest_memory.uss_mb; }},
      {"rest PSS (MB)", [](const Round& r) { return r.rest_memory.pss_mb; }},
      {"rest dirty (MB)", [](const Round& r) { return r.rest_memory.dirty_mb; }},
      {"rest web USS (MB)", [](const Round& r) { return r.rest_memory.web_uss_mb; }},
      // The settings and signed-in figures stand against the bare window at rest.
      {"settings USS (MB)", [](const Round& r) { return r.settings.uss_mb; },
       [](const Round& r) { return r.rest_memory.uss_mb; }},
      {"settings PSS (MB)", [](const Round& r) { return r.settings.pss_mb; },
       [](const Round& r) { return r.rest_memory.pss_mb; }},
      {"signed-in wake-ups/s", [](const Round& r) { return signed_in(r, &Stretch::wakeups); },
       [](const Round& r) { return r.rest.wakeups; }},
      {"signed-in CPU sched (%)", [](const Round& r) { return signed_in(r, &Stretch::cpu_sched_pct); },
       [](const Round& r) { return r.rest.cpu_sched_pct; }},
  };
  const auto& app = programs[0].rounds;
  const auto& bare = programs[1].rounds;
  const Program* before = nullptr;
  for (const auto& p : programs)
    if (!std::strcmp(p.name, "before")) before = &p;
  // A ratio over nothing (no figure, or a tick count of 0) prints as "-".
  auto ratio = [](double a, double b) {
    char text[32] = "-";
    if (b > 0 && !std::isnan(a)) std::snprintf(text, sizeof text, "%.2fx", a / b);
    return std::string(text);
  };
  std::printf("\nmedians over %d rounds          app       bare    app/bare", rounds);
  if (before) std::printf("     before  before/bare  app/before");
  std::printf("\n");
  for (const auto& row : rows) {
    if (!kit && std::strncmp(row.name, "signed-in", 9) == 0) continue;
    double a = med(app, row.field);
    double b = med(bare, row.bare_field ? row.bare_field : row.field);
    std::printf("%-24s %10.2f %10.2f %11s", row.name, a, b, ratio(a, b).c_str());
    if (before) {
      double c = med(before->rounds, row.field);
      std::printf(" %10.2f %12s %11s", c, ratio(c, b).c_str(), ratio(a, c).c_str());
    }
    std::printf("\n");
  }
  if (!kit) return 0;

  // The recording against its two floors: the capsule page alone in a web
  // view of the capsule's size ("page") and the same look drawn natively
  // ("cairo"), never against a window at rest.
  const auto& page = programs[before ? 3 : 2].rounds;
  const auto& cairo = programs[before ? 4 : 3].rounds;
  const Row recording_rows[] = {
      {"wake-ups/s", [](const Round& r) { return rec(r, &Stretch::wakeups); }},
      {"CPU (% core)", [](const Round& r) { return rec(r, &Stretch::cpu_pct); }},
      {"CPU sched (%)", [](const Round& r) { return rec(r, &Stretch::cpu_sched_pct); }},
      {"frames drawn/s", [](const Round& r) { return rec(r, &Stretch::frames_per_s); }},
  };
  std::printf("\nduring a recording, medians        app       page      cairo   app/page  app/cairo");
  if (before) std::printf("     before  before/page  before/cairo  app/before");
  std::printf("\n");
  for (const auto& row : recording_rows) {
    double a = med(app, row.field), p = med(page, row.field), c = med(cairo, row.field);
    std::printf("%-30s %10.2f %10.2f %10.2f %10s %10s", row.name, a, p, c, ratio(a, p).c_str(),
                ratio(a, c).c_str());
    if (before) {
      double b = med(before->rounds, row.field);
      std::printf(" %10.2f %12s %13s %11s", b, ratio(b, p).c_str(), ratio(b, c).c_str(), ratio(a, b).c_str());
    }
    std::printf("\n");
  }
  // Each thread name's median over the rounds, the ten that woke most.
  std::printf("\nduring a recording, busiest threads (median wake-ups/s, schedstat CPU)\n");
  for (const auto& p : programs) {
    if (p.kind == Kind::Bare) continue;
    std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> by_name;
    size_t measured = 0;
    for (const auto& r : p.rounds) {
      if (!r.recording) continue;
      ++measured;
      for (const auto& [name, figures] : r.recording->threads) {
        by_name[name].first.push_back(figures.first);
        by_name[name].second.push_back(figures.second);
      }
    }
    Stretch medians;
    for (auto& [name, figures] : by_name) {
      // A thread missing from a round counts as quiet there.
      figures.first.resize(measured, 0);
      figures.second.resize(measured, 0);
      medians.threads[name] = {median(figures.first), median(figures.second)};
    }
    std::printf("%-6s%s\n", p.name, busiest_threads(medians).c_str());
  }
  return 0;
}
