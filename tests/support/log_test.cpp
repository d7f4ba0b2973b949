#include "support/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// A test's capture goes away right after it clears the sink: a line another
// thread is still writing into it must be finished first.
TEST(Log, ClearingTheSinkWaitsForALineStillBeingWritten) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> in_sink = false;
  log::set_sink([&, released](log::Stream, const std::string&) {
    in_sink = true;
    entered.set_value();
    released.wait();
    in_sink = false;
  });
  std::thread writer([] { log::out("[quorvel] a line from another thread"); });
  entered.get_future().wait();

  std::atomic<bool> sink_ran_past_clear = false;
  std::thread clearer([&] {
    log::clear_sink();
    sink_ran_past_clear = in_sink.load();
  });
  // Room for a clear that does not wait to return while the sink still runs.
  std::this_thread::sleep_for(100ms);
  release.set_value();
  clearer.join();
  writer.join();
  EXPECT_FALSE(sink_ran_past_clear);
}

}  // namespace
}  // namespace quorvel
