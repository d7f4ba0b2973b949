#include "support/threads.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

namespace quorvel {
namespace {

thread_local std::string THREAD_NAME;

std::mutex& observer_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&)>& observer_slot() {
  static std::function<void(const std::string&)> f;
  return f;
}

// Named threads still running, counted from before they are created so a
// thread on its way to its body is counted too.
std::mutex& running_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::size_t, std::less<>>& running() {
  static auto* counts = new std::map<std::string, std::size_t, std::less<>>();
  return *counts;
}
void count_running(const std::string& name, bool started) {
  if (name.empty()) return;
  std::lock_guard lock(running_mutex());
  auto& n = running()[name];
  n = started ? n + 1 : n - 1;
}

struct Start {
  std::string name;
  std::function<void()> body;
};

void* trampoline(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  ScopedSignalStack signal_stack;
  if (!start->name.empty()) {
    THREAD_NAME = start->name;
    pthread_setname_np(pthread_self(), os_thread_name(start->name).c_str());
  }
  start->body();
  // The body's captures go first: what it held is released once it counts as ended.
  start->body = nullptr;
  count_running(start->name, false);
  return nullptr;
}

Status spawn(std::string name, std::function<void()> body, std::size_t stack_size) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("pthread_attr_init failed");
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size != 0 && pthread_attr_setstacksize(&attr, stack_size) != 0) {
    pthread_attr_destroy(&attr);
    return fail("invalid thread stack size");
  }
  count_running(name, true);
  auto* start = new Start{std::move(name), std::move(body)};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    count_running(start->name, false);
    delete start;
    return fail("failed to spawn thread");
  }
  return ok();
}

}  // namespace

ScopedSignalStack::ScopedSignalStack() {
  // A thread that already has one (set by whoever started it) keeps it.
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  // Mapped, not allocated: pages are only committed once a handler runs.
  // The lowest page stays inaccessible, so a handler that outgrows the
  // stack faults instead of writing over whatever lies below.
  const std::size_t guard = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* memory =
      mmap(nullptr, guard + SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + guard;
  stack.ss_size = SIZE;
  if (mprotect(memory, guard, PROT_NONE) != 0 || sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, guard + SIZE);
    return;
  }
  stack_ = memory;
  mapped_ = guard + SIZE;
}

ScopedSignalStack::~ScopedSignalStack() {
  if (!stack_) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(stack_, mapped_);
}

void set_spawn_observer(std::function<void(const std::string& name)> observer) {
  std::lock_guard lock(observer_mutex());
  observer_slot() = std::move(observer);
}

Status spawn_named(std::string name, std::function<void()> body, std::size_t stack_size) {
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lock(observer_mutex());
    observer = observer_slot();
  }
  if (observer) observer(name);
  return spawn(std::move(name), std::move(body), stack_size);
}

Status spawn_detached(std::function<void()> body) {
  return spawn({}, std::move(body), 0);
}

std::size_t running_threads_named(std::string_view name) {
  std::lock_guard lock(running_mutex());
  auto found = running().find(name);
  return found == running().end() ? 0 : found->second;
}

const std::string& current_thread_name() {
  return THREAD_NAME;
}

std::string os_thread_name(std::string_view name) {
  constexpr std::size_t LIMIT = 15;
  if (name.size() <= LIMIT) return std::string(name);
  std::size_t cut = LIMIT;
  // Step back over continuation bytes so a multi-byte character is not split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void limit_malloc_arenas(int arenas) {
  (void)::mallopt(M_ARENA_MAX, arenas);
}

}  // namespace quorvel
