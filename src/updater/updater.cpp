#include "updater/updater.hpp"

#include "support/threads.hpp"

#include <thread>

namespace quorvel::updater {

void start_background_checks(host::App& app, CheckTimings timings) {
  (void)spawn_named("quorvel-update-check", [&app, timings] {
    std::this_thread::sleep_for(timings.first_delay);
    for (;;) {
      app.spawn_task([&app] { run_check(app, true); });
      std::this_thread::sleep_for(timings.interval);
    }
  });
}

void run_check(host::App&, bool) {}

}  // namespace quorvel::updater

namespace quorvel::updater {

std::optional<host::Json> update_dialog_state(UpdaterState& state) {
  std::lock_guard lock(state.mutex);
  return state.dialog;
}

void start_download(host::App& app) {
  run_check(app, false);
}

void update_remind_later(host::App&, UpdaterState& state) {
  std::lock_guard lock(state.mutex);
  state.dialog.reset();
}

void update_skip_version(host::App&, UpdaterState& state) {
  std::lock_guard lock(state.mutex);
  state.dialog.reset();
}

void update_set_auto_install(host::App&, UpdaterState&, bool) {}

void update_dialog_close(host::App& app) {
  if (auto w = app.window("update-dialog")) (void)app.run_on_main_thread([w] { (void)w->hide(); });
}

void update_relaunch(host::App& app) {
  (void)spawn_detached([&app] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    app.restart();
  });
}

}  // namespace quorvel::updater
