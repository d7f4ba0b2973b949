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
