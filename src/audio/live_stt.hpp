#pragma once

#include "account/speech.hpp"
#include "audio/audio.hpp"
#include "host/host.hpp"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

// Live recognition of the current recording.
struct LiveSttSlot {
  enum class Phase { Idle, Starting, Streaming, Finishing };
  mutable std::mutex mutex;
  Phase phase = Phase::Idle;

  LiveSttSlot() = default;
  LiveSttSlot(LiveSttSlot&& other) noexcept : phase(other.phase) {}
};

namespace live_stt {

// The receiving end of the live-chunk channel of one recording.
class LiveChunkReceiver;

// A channel for live chunks: the capture sends, live recognition receives.
std::pair<std::shared_ptr<LiveChunkSender>, std::shared_ptr<LiveChunkReceiver>> make_chunk_channel();

// Marks live recognition as starting for this recording and starts the
// attach thread; returns at once.
void start_for_recording(host::App& app, std::shared_ptr<LiveChunkReceiver> chunks);

// Ends the current live session, if any, and discards its text.
void abort(host::App& app);

// --- transcript: the live result of a stopped recording
// The live transcript of a stopped recording and the model that made it.
struct LiveTranscript {
  std::string transcript;
  std::string model;
};
// None when no live session ran for the recording.
using FinishResult = std::optional<std::expected<LiveTranscript, SpeechError>>;
FinishResult finish(host::App& app);

}  // namespace live_stt
}  // namespace quorvel
