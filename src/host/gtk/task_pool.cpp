/*
 * Runs queued closures on background threads: spawn appends a job under the mutex and wakes one
 * worker, and workers take jobs from the front, so they are picked up in order but may finish in
 * any.
 */
#include "host/gtk/gtk_host.hpp"
#include "support/log.hpp"
#include "support/threads.hpp"

namespace quorvel::host::gtk {

TaskPool::TaskPool(std::size_t workers) {
  for (std::size_t i = 0; i < workers; ++i) {
    if (auto started = spawn_named("quorvel-task-" + std::to_string(i), [this] { work_loop(); }); !started) {
      log::err("[quorvel] task pool worker could not start: {}", started.error());
    }
  }
}

void TaskPool::spawn(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  cv_.notify_one();
}

// The pool lives as long as the process; its workers never end.
void TaskPool::work_loop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !queue_.empty(); });
      // Moved out so that the job runs with the mutex released; a job may then call spawn itself.
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      work();
    } catch (const std::exception& e) {
      log::err("[quorvel] background task failed: {}", e.what());
    } catch (...) {
      log::err("[quorvel] background task failed");
    }
  }
}

}  // namespace quorvel::host::gtk
