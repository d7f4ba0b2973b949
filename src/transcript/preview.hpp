#pragma once

#include "host/host.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace quorvel {

// The transcript pipeline's session as the preview sees it.
struct PreviewSession {
  enum class Phase { Idle, Transcribing, Polishing, Pasting, Error };
  mutable std::mutex mutex;
  Phase phase = Phase::Idle;
  std::uint64_t epoch = 0;

  PreviewSession() = default;
  PreviewSession(PreviewSession&& other) noexcept : phase(other.phase), epoch(other.epoch) {}
};

namespace preview {

// Before this instant (ms since the Unix epoch) a reopen shows no settings.
extern std::atomic<std::uint64_t> SUPPRESS_REOPEN_UNTIL_MS;

void init(host::App& app);
bool is_active(host::App& app);

}  // namespace preview
}  // namespace quorvel
