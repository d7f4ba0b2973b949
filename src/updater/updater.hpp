#pragma once

#include "host/host.hpp"

#include <chrono>
#include <mutex>
#include <optional>

namespace quorvel {

// The pending update, the dialog's state and the busy flag shared by
// checks and downloads.
struct UpdaterState {
  mutable std::mutex mutex;
  bool busy = false;
  std::optional<host::Json> dialog;  // the shown UpdateDialogPayload

  UpdaterState() = default;
  UpdaterState(UpdaterState&& other) noexcept : busy(other.busy), dialog(std::move(other.dialog)) {}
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

// Commands.
std::optional<host::Json> update_dialog_state(UpdaterState& state);
void start_download(host::App& app);
void update_remind_later(host::App& app, UpdaterState& state);
void update_skip_version(host::App& app, UpdaterState& state);
void update_set_auto_install(host::App& app, UpdaterState& state, bool enabled);
void update_dialog_close(host::App& app);
void update_relaunch(host::App& app);

}  // namespace updater
}  // namespace quorvel
