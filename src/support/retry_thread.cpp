/*
 * Runs the retry loop under the owner's mutex, which also guards the two flags.
 */
#include "support/retry_thread.hpp"

#include "support/threads.hpp"

#include <utility>

namespace quorvel {

Status RetryThread::start(std::string name, std::mutex& mutex, std::function<bool()> kept,
                          std::function<void(std::unique_lock<std::mutex>&)> retry) {
  if (running_ || stop_) return ok();
  running_ = true;
  auto loop = [this, &mutex, kept = std::move(kept), retry = std::move(retry)] {
    std::unique_lock lock(mutex);
    while (kept() && !stop_) {
      // A wake with something still kept goes back to waiting, so it never brings a retry forward.
      wake_.wait_for(lock, interval, [&] { return stop_ || !kept(); });
      if (stop_ || !kept()) break;
      retry(lock);
    }
    running_ = false;
    // Notified with the lock still held, so stop cannot return before this last use of wake_.
    wake_.notify_all();
  };
  auto started = spawn_named(std::move(name), std::move(loop));
  if (!started) running_ = false;
  return started;
}

void RetryThread::stop(std::unique_lock<std::mutex>& lock) {
  stop_ = true;
  wake_.notify_all();
  wake_.wait(lock, [this] { return !running_; });
}

}  // namespace quorvel
