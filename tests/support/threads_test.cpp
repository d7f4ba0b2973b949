/*
 * Exercises thread naming, the count of running threads per name, and the cap on glibc's malloc
 * arenas. Promises, futures and latches hold the spawned threads at known points, so the counts
 * are taken while those threads are certainly alive. The arena limit is set for the whole process
 * and is not put back afterwards.
 */
#include "support/threads.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

TEST(Threads, OsNameKeepsFifteenBytesWithoutSplittingCharacters) {
  EXPECT_EQ(os_thread_name("zenuk-ptt-worker"), "zenuk-ptt-worke");
  EXPECT_EQ(os_thread_name("short"), "short");
  // "é" is two bytes; byte 15 would fall inside it.
  EXPECT_EQ(os_thread_name("abcdefghijklmn\xC3\xA9xyz"), "abcdefghijklmn");
}

TEST(Threads, SpawnedThreadKnowsItsFullName) {
  std::promise<std::string> name;
  ASSERT_TRUE(spawn_named("quorvel-update-check", [&] { name.set_value(current_thread_name()); }));
  EXPECT_EQ(name.get_future().get(), "quorvel-update-check");
}

TEST(Threads, RunningNamedThreadsAreCountedUntilTheirBodyAndCapturesAreGone) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // The capture's destructor runs after the body; it must still see the thread counted.
  struct Witness {
    std::promise<std::size_t> seen;
    ~Witness() { seen.set_value(running_threads_named("quorvel-count-probe")); }
  };
  auto witness = std::make_shared<Witness>();
  // Taken before the reset below, after which witness is null.
  auto seen_at_release = witness->seen.get_future();
  ASSERT_TRUE(spawn_named("quorvel-count-probe", [released, witness] { released.wait(); }));
  // Leaves the last reference to the thread's captures. If the test kept its own, the destructor
  // would wait for the end of this scope and the get() below would block forever.
  witness.reset();
  EXPECT_EQ(running_threads_named("quorvel-count-probe"), 1u);
  // A mere prefix of a running thread's name must not match.
  EXPECT_EQ(running_threads_named("quorvel-count"), 0u);
  release.set_value();
  EXPECT_EQ(seen_at_release.get(), 1u);
  // The witness reports while the thread is still counted, so the drop to zero comes slightly
  // later and has to be polled for.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (running_threads_named("quorvel-count-probe") != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(running_threads_named("quorvel-count-probe"), 0u);
}

// glibc's malloc reports one <heap> element per arena.
std::size_t malloc_heaps() {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  if (!out) return 0;
  (void)::malloc_info(0, out);
  // Closing flushes the stream and settles text and size; the buffer is then ours to free.
  std::fclose(out);
  std::string xml(text, size);
  std::free(text);
  std::size_t heaps = 0;
  for (auto at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) ++heaps;
  return heaps;
}

TEST(Threads, ManyLiveThreadsShareTheCappedMallocHeaps) {
  const std::size_t before = malloc_heaps();
  ASSERT_GT(before, 0u) << "malloc_info reported no heap";
  limit_malloc_arenas(2);
  // Each thread allocates while all the others are alive, so none can take
  // over the heap of one that has ended.
  constexpr int THREADS = 12;
  std::latch allocated(THREADS), release(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i)
    threads.emplace_back([&] {
      std::unique_ptr<char[]> block(new char[4096]);
      block[0] = 1;
      allocated.count_down();
      release.wait();
    });
  allocated.wait();
  const std::size_t during = malloc_heaps();
  release.count_down();
  for (auto& t : threads) t.join();
  // Arenas that exist already outlast the cap: with 1 before, up to 2 may show; with 3 before, up
  // to 3.
  EXPECT_LE(during, std::max<std::size_t>(before, 2));
}

}  // namespace
}  // namespace quorvel
