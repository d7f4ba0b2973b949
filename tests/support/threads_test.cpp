#include "support/threads.hpp"

#include <gtest/gtest.h>

#include <future>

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

}  // namespace
}  // namespace quorvel
