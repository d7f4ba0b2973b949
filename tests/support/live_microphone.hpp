#pragma once

// A microphone for the private sound server that runs at real time the whole
// while, as a plugged-in one does, and speech to say into it.

#include "support/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

// A microphone that never stops: like a real one it delivers a quiet room
// all the time, at real time, and the words when someone speaks. A stream
// that sees no frames at all is taken for a missing device.
class LiveMicrophone {
 public:
  // `pipe` is the sound server's microphone pipe, read as 16-bit mono at `rate`.
  LiveMicrophone(const std::filesystem::path& pipe, std::uint32_t rate) : rate_(rate), piece_(rate / 50) {
    // Not blocking: a server that stops reading must not hold the caller up.
    fd_ = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ >= 0) thread_ = std::thread([this] { stream(); });
  }
  LiveMicrophone(const LiveMicrophone&) = delete;
  LiveMicrophone& operator=(const LiveMicrophone&) = delete;
  ~LiveMicrophone() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    spoken_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }

  // The room's level, and how long the speaker waits before the words.
  void set_room(std::int16_t peak, std::chrono::milliseconds pause) {
    room_peak_ = peak;
    pause_ = pause;
  }

  // Says the words and returns once the microphone has delivered them.
  void say(const std::vector<std::int16_t>& words) {
    std::this_thread::sleep_for(pause_.load());
    std::unique_lock lock(mutex_);
    queued_.insert(queued_.end(), words.begin(), words.end());
    spoken_.wait(lock, [&] { return queued_.empty() || stop_; });
  }

 private:
  static constexpr auto LEAD = std::chrono::milliseconds(100);

  void stream() {
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t written = 0;
    std::vector<std::int16_t> piece(piece_);  // 20 ms
    while (!stop_) {
      // Keep just ahead of the clock, so words are heard when they are said
      // rather than after a full pipe.
      auto due = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                       started + LEAD)
                     .count() *
                 rate_ / 1'000'000;
      if (written >= static_cast<std::uint64_t>(due)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < piece_; ++i) {
          if (!queued_.empty()) {
            piece[i] = queued_.front();
            queued_.pop_front();
          } else {
            const std::int16_t room = room_peak_;
            piece[i] = static_cast<std::int16_t>((written + i) % 2 ? room : -room);
          }
        }
        if (queued_.empty()) spoken_.notify_all();
      }
      // A piece the full pipe cannot take is lost, as a real microphone
      // would lose it, and still counts: a feeder that fell behind its clock
      // would replay the whole backlog at once when a capture starts.
      ssize_t n = ::write(fd_, piece.data(), piece_ * 2);
      if (n < 0 && errno != EAGAIN) return;
      if (n >= 0 && n != static_cast<ssize_t>(piece_ * 2)) return;
      written += piece_;
    }
  }

  const std::uint32_t rate_;
  const std::size_t piece_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::int16_t> room_peak_{150};
  std::atomic<std::chrono::milliseconds> pause_{std::chrono::milliseconds(0)};
  std::mutex mutex_;
  std::condition_variable spoken_;
  std::deque<std::int16_t> queued_;
  std::thread thread_;
};

// `text` spoken by espeak-ng as 16-bit mono samples at `rate` (sox converts),
// made in `dir`; nothing when either tool fails.
inline std::optional<std::vector<std::int16_t>> synthesised_speech(const std::filesystem::path& dir,
                                                                   const std::string& text,
                                                                   std::uint32_t rate) {
  auto wav = dir / "speech.wav";
  auto raw = dir / "speech.raw";
  if (run({"espeak-ng", "-w", wav.string(), text}).first != 0 ||
      run({"sox", wav.string(), "-t", "raw", "-r", std::to_string(rate), "-e", "signed", "-b", "16", "-c",
           "1", raw.string()})
              .first != 0)
    return std::nullopt;
  std::ifstream in(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

}  // namespace quorvel::testing
