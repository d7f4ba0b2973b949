#pragma once

// FakeAudio installed as the device layer, short start gates, captured logs.

#include "audio/audio.hpp"
#include "support/fake_audio.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvel::testing {

using namespace std::chrono_literals;
using audio::device::ConfigRange;
using audio::device::SampleFormat;
using audio::device::StreamConfig;

// The receiving end of live chunks as a test sees it.
class ChunkRecorder : public LiveChunkSender {
 public:
  void send(std::vector<std::int16_t> block) override { (void)try_send(std::move(block)); }
  bool try_send(std::vector<std::int16_t> block) override {
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (closed_) return false;
    chunks_.push_back(std::move(block));
    return true;
  }
  // The receiver goes away: later sends fail.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  std::vector<std::vector<std::int16_t>> chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  int attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::int16_t>> chunks_;
  bool closed_ = false;
  int attempts_ = 0;
};

inline std::vector<std::size_t> sizes(const std::vector<std::vector<std::int16_t>>& chunks) {
  std::vector<std::size_t> out;
  for (const auto& c : chunks) out.push_back(c.size());
  return out;
}

// A 16-bit buffer of `n` samples of `value`.
inline FakeBuffer i16(std::size_t n, std::int16_t value) {
  return std::vector<std::int16_t>(n, value);
}
inline FakeBuffer f32(std::size_t n, float value) {
  return std::vector<float>(n, value);
}

class AudioFixture : public ::testing::Test {
 protected:
  AudioFixture() {
    // The fake's devices deliver as soon as a stream starts: the start gates
    // and the cancel wait for that, however late a busy machine runs it.
    // Tests of a gate that gives up shorten it themselves.
    audio::Timings t;
    t.frames_limit = WAIT_LIMIT;
    t.level_limit = WAIT_LIMIT;
    t.cancel_limit = WAIT_LIMIT;
    t.warm_up_hold = 5ms;
    audio::set_timings(t);
    audio::install_device_host(fake);
  }
  ~AudioFixture() override {
    audio::install_device_host(nullptr);
    audio::set_timings({});
  }

  // Adds a device and makes it the default input.
  std::size_t add_default(FakeAudioDevice d) {
    auto i = fake->add_device(std::move(d));
    fake->set_default_input(i);
    return i;
  }

  LogCapture logs;
  std::shared_ptr<FakeAudio> fake = std::make_shared<FakeAudio>();
};

}  // namespace quorvel::testing
