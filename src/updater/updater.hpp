#pragma once

#include "host/host.hpp"

#include <chrono>
#include <mutex>

namespace quorvel {

// The pending update, the dialog's state and the busy flag shared by
// checks and downloads.
struct UpdaterState {
  mutable std::mutex mutex;
  bool busy = false;

  UpdaterState() = default;
  UpdaterState(UpdaterState&& other) noexcept : busy(other.busy) {}
};

namespace updater {

struct CheckTimings {
  std::chrono::milliseconds first_delay{20'000};
  std::chrono::milliseconds interval{21'600'000};
};

// Starts the background update-check thread and returns.
void start_background_checks(host::App& app, CheckTimings timings = {});

// One update check on the task pool.
void run_check(host::App& app, bool silent);

}  // namespace updater
}  // namespace quorvel
