// A second launch: the socket exchange alone, and the real executable from
// its start to its exit while a first instance of it runs.

#include "host/gtk/gtk_host.hpp"

#include "process_tree.hpp"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

// Times handing a launch over to an instance that is already running, once in-process and once
// with real processes. Both benchmarks first move the user folders to a scratch root, then bring
// up the receiving side outside the timed loop, so an iteration covers only the handover. The
// folders must move first, because the paths and the child processes depend on the environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quorvel::host::gtk;

// Every user folder of this run in a fresh scratch folder.
fs::path scratch_user_folders() {
  // A writable array, since mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/quorvel-bench-XXXXXX";
  fs::path root = mkdtemp(pattern);
  for (const char* v : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    fs::create_directory(root / v);
    fs::permissions(root / v, fs::perms::owner_all);
    setenv(v, (root / v).c_str(), 1);
  }
  return root;
}

void BM_ForwardToTheListener(benchmark::State& state) {
  auto root = scratch_user_folders();
  auto paths = single_instance::paths_for("com.quorvel.bench-" + std::to_string(getpid()));
  if (!paths) return state.SkipWithError(paths.error().c_str());
  auto claimed = single_instance::claim_or_forward(*paths, {}, "/");
  if (!claimed || *claimed != single_instance::Role::Primary) return state.SkipWithError("no instance lock");
  // Static, so the count outlives this call and adds up when the library calls the function again
  // to settle its iteration count.
  static std::atomic<long> taken{0};
  if (auto served = single_instance::serve(*paths, [](auto, auto) { ++taken; }); !served)
    return state.SkipWithError(served.error().c_str());
  for (auto _ : state) {
    auto sent = single_instance::forward(paths->socket,
                                         {"quorvel", "quorvel://auth/callback?code=0123456789abcdef"}, "/");
    if (!sent) return state.SkipWithError(sent.error().c_str());
  }
  state.counters["taken"] = static_cast<double>(taken.load());
}
// Wall time, because CPU time would leave out waiting for the other side.
BENCHMARK(BM_ForwardToTheListener)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SecondLaunchOfTheExecutable(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) return state.SkipWithError("needs an X display (run it under xvfb-run)");
  auto root = scratch_user_folders();
  pid_t first = quorvel::bench::spawn({QUORVEL_EXECUTABLE}, environ);
  if (first <= 0) return state.SkipWithError("cannot start the executable");
  fs::path socket = root / "XDG_RUNTIME_DIR" / "com.quorvel.app" / "instance.sock";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The socket file's appearance is the readiness signal, polled every 20 ms for up to 30 s.
  while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!fs::exists(socket)) {
    ::kill(first, SIGKILL);
    return state.SkipWithError("the first instance never listened");
  }
  for (auto _ : state) {
    pid_t second =
        quorvel::bench::spawn({QUORVEL_EXECUTABLE, "quorvel://auth/callback?code=0123456789abcdef"}, environ);
    int status = 0;
    // Blocks until the second process ends, so its whole life is timed; death by a signal counts
    // as failure too.
    if (second <= 0 || ::waitpid(second, &status, 0) != second || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      // Leaves by break, not return, so the first instance is still killed and reaped below.
      state.SkipWithError("the second launch failed");
      break;
    }
  }
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_SecondLaunchOfTheExecutable)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
