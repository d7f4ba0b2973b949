#pragma once

#include "host/host.hpp"
#include "updater/updater.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace quorvel {

// The process: crash reporting, host assembly, context, event loop.
[[noreturn]] void run();

namespace lib {

struct SetupTimings {
  std::chrono::milliseconds ptt_retry_interval{1000};
  int ptt_retry_attempts = 90;
  updater::CheckTimings update_checks{};
};

// Registers the host services and handlers on the builder, in order.
void assemble(host::Builder& builder, SetupTimings timings = {});

// The set-up step, run once on the main thread when the loop is ready.
void setup(host::App& app, const SetupTimings& timings = {});

void on_window_event(host::App& app, host::WindowEvent& event);
void on_run_event(host::App& app, const host::RunEvent& event);
void on_second_launch(host::App& app, std::vector<std::string> args, std::string cwd);
void dispatch(host::App& app, host::Invocation invocation);

}  // namespace lib
}  // namespace quorvel
