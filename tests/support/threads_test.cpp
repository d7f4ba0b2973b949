#include "support/threads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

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
  auto seen_at_release = witness->seen.get_future();
  ASSERT_TRUE(spawn_named("quorvel-count-probe", [released, witness] { released.wait(); }));
  witness.reset();
  EXPECT_EQ(running_threads_named("quorvel-count-probe"), 1u);
  EXPECT_EQ(running_threads_named("quorvel-count"), 0u);
  release.set_value();
  EXPECT_EQ(seen_at_release.get(), 1u);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (running_threads_named("quorvel-count-probe") != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(running_threads_named("quorvel-count-probe"), 0u);
}

}  // namespace
}  // namespace quorvel
