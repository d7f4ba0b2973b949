#pragma once

#include "support/result.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel {

// Starts a detached thread. Linux keeps only 15 bytes of a thread's OS name,
// so the OS name is cut there while `current_thread_name()` keeps the whole
// one for logs. Returns an error text when the thread cannot be created;
// callers that the design lets skip a missing thread just drop it.
Status spawn_named(std::string name, std::function<void()> body, std::size_t stack_size = 0);

// Starts an unnamed detached thread (short delayed steps).
Status spawn_detached(std::function<void()> body);

// Sees the name of every named thread started (the tests trace them).
void set_spawn_observer(std::function<void(const std::string& name)> observer);

// How many threads started by spawn_named with this name are still running
// (the tests wait for the work of an earlier test to end).
std::size_t running_threads_named(std::string_view name);

// Caps the heaps glibc's malloc keeps for threads at `arenas`. By default
// it gives a thread that finds the others' heaps busy a heap of its own, up
// to eight per core, and never hands their memory back; the short steps a
// dictation starts on threads of their own then spread its freed memory over
// dozens of half-empty heaps, and the process grows for hundreds of
// dictations before that count is reached. Call before the threads start.
void limit_malloc_arenas(int arenas);

// Full name given to spawn_named, or empty for other threads.
const std::string& current_thread_name();

// An alternate signal stack for the calling thread while it lives, so that
// a crash handler still runs when this thread has overflowed its own stack.
// Signal stacks are per thread: every thread spawn_named starts gets one.
class ScopedSignalStack {
 public:
  ScopedSignalStack();
  ~ScopedSignalStack();
  ScopedSignalStack(const ScopedSignalStack&) = delete;
  ScopedSignalStack& operator=(const ScopedSignalStack&) = delete;

  static constexpr std::size_t SIZE = 64 * 1024;

 private:
  void* stack_ = nullptr;
  std::size_t mapped_ = 0;
};

// The OS-visible name for a thread name: at most 15 bytes, never cutting a
// UTF-8 sequence in half.
std::string os_thread_name(std::string_view name);

}  // namespace quorvel
