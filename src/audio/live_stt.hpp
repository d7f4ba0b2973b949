#pragma once

#include <mutex>

namespace quorvel {

// Live recognition of the current recording.
struct LiveSttSlot {
  enum class Phase { Idle, Starting, Streaming, Finishing };
  mutable std::mutex mutex;
  Phase phase = Phase::Idle;

  LiveSttSlot() = default;
  LiveSttSlot(LiveSttSlot&& other) noexcept : phase(other.phase) {}
};

}  // namespace quorvel
