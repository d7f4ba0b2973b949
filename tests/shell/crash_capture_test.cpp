// Crashes of a process that runs the desktop host as the application does:
// reporting first, then the host with its web engine, whose JavaScript
// library brings fault handlers of its own, then the page's first command.
// Each crash happens in a forked child under the X server the suite runs
// in; the test process is the next start, which sends the record to a fake
// ingest whose first answer is lost.

#include "host/host.hpp"
#include "manifest/manifest.hpp"
#include "shell/crash_reporting.hpp"
#include "shell/crash_test_util.hpp"
#include "shell/own_fatal_signals.hpp"
#include "support/fake_ingest.hpp"
#include "support/test_util.hpp"
#include "support/threads.hpp"

#include "build_settings.hpp"

#include <gtest/gtest.h>

#include <glib-unix.h>
#include <glib.h>
#include <pthread.h>
#include <pulse/thread-mainloop.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using namespace quorvel::testing;
namespace cr = crash_reporting;

enum class Crash {
  MainOverflow,
  WorkerOverflow,
  LibraryThreadOverflow,
  SoundLoopFault,
  MaskedThreadFault,
  NullWrite,
  UncaughtException,
  OutsideKill,
  Message
};

// A real fault, not the undefined-behaviour check's report and exit: the
// sanitizer build catches a null store before the processor does.
[[gnu::noinline]] __attribute__((no_sanitize("null"))) void write_through_null() {
  static volatile std::uintptr_t zero = 0;
  *reinterpret_cast<volatile int*>(zero) = 1;
}

volatile int DEPTH_LIMIT = 1 << 30;  // never reached

[[gnu::noinline]] int overflow(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth >= DEPTH_LIMIT) return pad[0];
  return overflow(depth + 1) + pad[0];
}

[[noreturn, gnu::noinline]] void throw_words() {
  throw std::runtime_error("words the user dictated");
}

// Sent by a process of its own, which writes its pid down first.
void kill_from_outside(const std::filesystem::path& sender_file) {
  std::string script =
      "echo $$ > \"" + sender_file.string() + "\"; exec kill -SEGV " + std::to_string(::getpid());
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) std::_Exit(5);
}

void crash_now(Crash crash, const std::filesystem::path& dir) {
  switch (crash) {
    case Crash::MainOverflow: (void)overflow(0); break;
    case Crash::WorkerOverflow: (void)spawn_named("quorvel-overflow", [] { (void)overflow(0); }); break;
    case Crash::LibraryThreadOverflow:
      // Started by the toolkit's own thread code, as GLib, D-Bus, the sound
      // library and the web engine start theirs.
      g_thread_unref(g_thread_new(
          "glib-overflow",
          [](gpointer) -> gpointer {
            (void)overflow(0);
            return nullptr;
          },
          nullptr));
      break;
    case Crash::SoundLoopFault: {
      // On the sound library's own loop thread, which blocks every signal,
      // through the library's deferred call.
      pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
      if (!loop || pa_threaded_mainloop_start(loop) < 0) std::_Exit(6);
      pa_threaded_mainloop_lock(loop);
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
      api->defer_new(
          api, [](pa_mainloop_api*, pa_defer_event*, void*) { write_through_null(); }, nullptr);
      pa_threaded_mainloop_unlock(loop);
      break;
    }
    case Crash::MaskedThreadFault: {
      // As GLib starts its worker: every signal blocked around the start,
      // so that the new thread inherits the full mask.
      sigset_t all, before;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &before);
      g_thread_unref(g_thread_new(
          "masked-worker",
          [](gpointer) -> gpointer {
            write_through_null();
            return nullptr;
          },
          nullptr));
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      break;
    }
    case Crash::NullWrite: write_through_null(); break;
    case Crash::UncaughtException: (void)spawn_named("quorvel-thrower", [] { throw_words(); }); break;
    case Crash::OutsideKill: kill_from_outside(dir / "sender"); break;
    case Crash::Message:
      cr::capture_message("reported from a page command");
      (void)cr::flush(5s);
      std::_Exit(0);
  }
}

// The child: starts as the application does and crashes in the handler of
// the page's first command, on the main thread, once the engine has served
// a page and carried a message from it.
[[noreturn]] void run_host_then_crash(const cr::Options& options, Crash crash,
                                      const std::filesystem::path& dir) {
  // A page that never sends a command fails the test instead of hanging it.
  std::thread([] {
    std::this_thread::sleep_for(90s);
    std::fprintf(stderr, "the page sent no command within 90 s\n");
    std::_Exit(7);
  }).detach();
  cr::init(options);
  auto builder = host::make_builder();
  builder->invoke_handler([crash, dir](host::App&, host::Invocation) {
    static std::atomic<bool> crashed{false};
    if (!crashed.exchange(true)) crash_now(crash, dir);
  });
  auto runner = builder->build(manifest::run_inner());
  if (!runner) {
    std::fprintf(stderr, "building the host failed: %s\n", runner.error().c_str());
    std::_Exit(2);
  }
  cr::reassert_crash_handlers();
  (*runner)->run(nullptr);
  std::_Exit(2);  // the loop never returns
}

struct Scenario {
  const char* name;
  Crash crash;
  int signal;
  const char* exception_type;
  const char* thread;     // the crashed thread's name, "" for any
  const char* innermost;  // how the innermost frame's function is named, "" for any
};

class HostCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) FAIL() << "no X server: run under xvfb-run, as scripts/test does";
    GTEST_FLAG_SET(death_test_style, "fast");
  }
  void TearDown() override { cr::reset_for_tests(); }

  FakeIngest ingest{std::string(build_settings::VERSION)};
};

constexpr const char* OVERFLOW = "quorvel::(anonymous namespace)::overflow(";

class CrashCapture : public HostCrash, public ::testing::WithParamInterface<Scenario> {};

TEST_P(CrashCapture, IsRecordedOnceAndSentAtTheNextStart) {
  const Scenario& s = GetParam();
  TempDir dir;
  auto crash_dir = dir.path() / "cache";
  cr::Options options{.dsn = ingest.dsn(), .crash_dir = crash_dir, .send_timeout = 500ms};
  EXPECT_EXIT(run_host_then_crash(options, s.crash, dir.path()), died_of(s.signal), "");
  auto record = crash_dir / "pending-crash-report";
  ASSERT_TRUE(std::filesystem::exists(record)) << "the crash left no record";
  std::string recorded_id = record_value(read_file(record), "event_id");
  ASSERT_EQ(recorded_id.size(), 32u);

  // The service takes the record, but its answer is lost on the way back.
  ingest.set_answers_lost(true);
  cr::init(options);
  ASSERT_TRUE(cr::flush(5s));
  cr::reset_for_tests();
  ingest.set_answers_lost(false);
  // The next start sends it again; the one after has nothing left.
  for (int start = 0; start < 2; ++start) {
    cr::init(options);
    ASSERT_TRUE(cr::flush(5s));
    cr::reset_for_tests();
  }
  EXPECT_EQ(files_in(crash_dir), std::vector<std::string>{});
  EXPECT_EQ(ingest.problems(), std::vector<std::string>{});
  auto events = ingest.items_of_type("event");
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.payload["event_id"], recorded_id);
    EXPECT_EQ(event.envelope_header["event_id"], recorded_id);
  }

  const auto& fatal = events.back().payload;
  EXPECT_EQ(fatal["level"], "fatal");
  const auto& exception = fatal["exception"]["values"][0];
  EXPECT_EQ(exception["type"], s.exception_type);
  EXPECT_EQ(exception["mechanism"]["handled"], false);
  EXPECT_EQ(fatal.dump().find("words the user dictated"), std::string::npos);
  expect_symbolicatable(exception["stacktrace"], fatal["debug_meta"]);
  if (*s.thread) {
    EXPECT_EQ(fatal["threads"]["values"][0]["name"], s.thread);
  }
  std::string first = innermost_function(exception["stacktrace"], fatal["debug_meta"]);
  EXPECT_TRUE(first.starts_with(s.innermost)) << first;
  if (s.crash == Crash::OutsideKill) {
    std::string sender = read_file(dir.path() / "sender");
    while (!sender.empty() && sender.back() == '\n') sender.pop_back();
    EXPECT_EQ(exception["value"], "Signal 11 (SIGSEGV) sent by process " + sender);
    EXPECT_EQ(exception["mechanism"]["data"]["fault"], false);
  } else if (s.signal == SIGSEGV) {
    EXPECT_EQ(exception["value"], "Fatal signal 11 (SIGSEGV)");
    EXPECT_EQ(exception["mechanism"]["data"]["fault"], true);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, CrashCapture,
    ::testing::Values(
        Scenario{"StackOverflowOnTheMainThread", Crash::MainOverflow, SIGSEGV, "SIGSEGV", "", OVERFLOW},
        Scenario{"StackOverflowOnAWorker", Crash::WorkerOverflow, SIGSEGV, "SIGSEGV", "quorvel-overflo",
                 OVERFLOW},
        Scenario{"StackOverflowOnALibraryThread", Crash::LibraryThreadOverflow, SIGSEGV, "SIGSEGV",
                 "glib-overflow", OVERFLOW},
        Scenario{"FaultOnTheSoundLibrarysLoop", Crash::SoundLoopFault, SIGSEGV, "SIGSEGV", "threaded-ml",
                 "quorvel::(anonymous namespace)::write_through_null("},
        Scenario{"FaultOnAThreadStartedWithEverySignalBlocked", Crash::MaskedThreadFault, SIGSEGV, "SIGSEGV",
                 "masked-worker", "quorvel::(anonymous namespace)::write_through_null("},
        Scenario{"NullWrite", Crash::NullWrite, SIGSEGV, "SIGSEGV", "",
                 "quorvel::(anonymous namespace)::write_through_null("},
        // The throw site, not the runtime's terminate machinery above it.
        Scenario{"UncaughtException", Crash::UncaughtException, SIGABRT, "std::runtime_error",
                 "quorvel-thrower", "quorvel::(anonymous namespace)::throw_words("},
        Scenario{"KillFromOutside", Crash::OutsideKill, SIGSEGV, "SIGSEGV", "", ""}),
    [](const auto& row) { return std::string(row.param.name); });

// A message reported from a page command starts at the reporting function.
TEST_F(HostCrash, AMessageStartsAtTheFunctionThatReportedIt) {
  TempDir dir;
  cr::Options options{.dsn = ingest.dsn(), .crash_dir = dir.path() / "cache"};
  EXPECT_EXIT(run_host_then_crash(options, Crash::Message, dir.path()), ::testing::ExitedWithCode(0), "");
  auto events = ingest.items_of_type("event");
  ASSERT_EQ(events.size(), 1u);
  const auto& thread = events[0].payload["threads"]["values"][0];
  expect_symbolicatable(thread["stacktrace"], events[0].payload["debug_meta"]);
  std::string first = innermost_function(thread["stacktrace"], events[0].payload["debug_meta"]);
  EXPECT_TRUE(first.starts_with("quorvel::crash_reporting::capture_message(")) << first;
}

// The threads of a running host, by name, that block a synchronous fatal
// signal (each thread's SigBlk in /proc).
std::vector<std::string> threads_blocking_faults() {
  std::vector<std::string> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line, name;
    unsigned long long blocked = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    for (int number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
      if (blocked & (1ULL << (number - 1))) {
        found.push_back(name);
        break;
      }
    }
  }
  return found;
}

// The sound library's loop and GLib's worker block every signal for
// themselves, yet no thread of the host has a fault blocked.
TEST_F(HostCrash, NoThreadOfTheHostBlocksAFault) {
  auto check = [] {
    std::thread([] {
      std::this_thread::sleep_for(90s);
      std::fprintf(stderr, "the page sent no command within 90 s\n");
      std::_Exit(7);
    }).detach();
    auto builder = host::make_builder();
    builder->invoke_handler([](host::App&, host::Invocation) {
      static std::atomic<bool> checked{false};
      if (checked.exchange(true)) return;
      pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
      if (!loop || pa_threaded_mainloop_start(loop) < 0) std::_Exit(6);
      // A signal source of GLib's starts its worker thread, "gmain".
      (void)g_unix_signal_add(
          SIGUSR2, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
      std::set<std::string> names;
      for (int tries = 0; tries < 500; ++tries) {
        names.clear();
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
          std::ifstream comm(task.path() / "comm");
          std::string name;
          std::getline(comm, name);
          names.insert(name);
        }
        if (names.contains("threaded-ml") && names.contains("gmain")) break;
        std::this_thread::sleep_for(10ms);
      }
      for (const char* wanted : {"threaded-ml", "gmain"})
        if (!names.contains(wanted)) {
          std::fprintf(stderr, "no thread %s started\n", wanted);
          std::_Exit(4);
        }
      auto blocking = threads_blocking_faults();
      for (const auto& name : blocking) std::fprintf(stderr, "thread %s blocks a fault\n", name.c_str());
      std::_Exit(blocking.empty() ? 0 : 3);
    });
    auto runner = builder->build(manifest::run_inner());
    if (!runner) std::_Exit(2);
    (*runner)->run(nullptr);
    std::_Exit(2);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel
