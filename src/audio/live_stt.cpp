/*
 * Live recognition that keeps nothing: sent chunks are discarded, no session starts, and finish
 * accordingly returns nullopt.
 */
#include "audio/live_stt.hpp"

namespace quorvel::live_stt {

class LiveChunkReceiver {};

namespace {
class DroppingSender : public LiveChunkSender {
 public:
  void send(std::vector<std::int16_t>) override {}
};
}  // namespace

std::pair<std::shared_ptr<LiveChunkSender>, std::shared_ptr<LiveChunkReceiver>> make_chunk_channel() {
  // Both ends are non-null but share no state, so chunks never queue up, however long the
  // recording.
  return {std::make_shared<DroppingSender>(), std::make_shared<LiveChunkReceiver>()};
}

void start_for_recording(host::App&, std::shared_ptr<LiveChunkReceiver>) {}

void abort(host::App&) {}

// --- least body until live_stt lands
FinishResult finish(host::App&) {
  return std::nullopt;
}

}  // namespace quorvel::live_stt
