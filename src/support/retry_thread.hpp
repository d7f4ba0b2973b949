#pragma once

#include "support/result.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace quorvel {

// A thread that tries again, every interval, what a failed write kept in
// memory, until nothing is kept or its owner goes: space can come back with
// nothing else happening (files removed, a quota raised). The owner's mutex
// guards it and what it retries.
class RetryThread {
 public:
  RetryThread() = default;
  explicit RetryThread(std::chrono::milliseconds every) : interval(every) {}
  RetryThread(const RetryThread&) = delete;
  RetryThread& operator=(const RetryThread&) = delete;

  // Callers hold `mutex`. Starts the thread unless it runs or its owner is
  // going. While `kept()` holds, `retry` is called every interval with the
  // lock held; it may let go of it meanwhile, and holds it again when it
  // returns. An error says the thread could not be started.
  Status start(std::string name, std::mutex& mutex, std::function<bool()> kept,
               std::function<void(std::unique_lock<std::mutex>&)> retry);

  // Callers hold the mutex: what is kept changed, the thread looks again.
  void wake() { wake_.notify_all(); }

  // Called by the owner before it goes, with `lock` held on the mutex: the
  // thread holds a reference to the owner, so it is stopped and waited for.
  void stop(std::unique_lock<std::mutex>& lock);

  // Tests shrink it before the first failed write.
  std::chrono::milliseconds interval{30'000};

 private:
  std::condition_variable wake_;
  bool running_ = false;
  bool stop_ = false;
};

}  // namespace quorvel
