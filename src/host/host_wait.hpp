#pragma once

// One way to reach the main thread and wait for the answer.

#include <future>
#include <memory>

namespace quorvel::host {

template <typename T>
Result<T> run_on_main_and_wait(App& app, std::function<T()> work,
                               std::optional<std::chrono::milliseconds> limit) {
  if (app.is_main_thread()) return work();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto posted =
      app.run_on_main_thread([promise, work = std::move(work)]() mutable { promise->set_value(work()); });
  if (!posted) return fail(posted.error());
  if (limit) {
    if (future.wait_for(*limit) != std::future_status::ready)
      return fail("timed out waiting for the main thread");
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The loop dropped the work without running it (it is shutting down).
    return fail("main thread dropped the work");
  }
}

inline Status run_on_main_and_wait(App& app, std::function<void()> work,
                                   std::optional<std::chrono::milliseconds> limit) {
  auto r = run_on_main_and_wait<bool>(
      app,
      [work = std::move(work)]() {
        work();
        return true;
      },
      limit);
  if (!r) return fail(r.error());
  return ok();
}

}  // namespace quorvel::host
