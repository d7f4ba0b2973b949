#pragma once

#include "account/speech.hpp"
#include "audio/audio.hpp"
#include "host/host.hpp"
#include "recognition/soniox_rt.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvel {

// Live recognition of the current recording.
struct LiveState {
  // No live recognition belongs to the current recording.
  struct Idle {};
  // The attach thread waits for a grant or for speech; no session yet.
  struct Starting {};
  struct Active {
    soniox_rt::Session session;
    std::string model;
  };
  std::variant<Idle, Starting, Active> value;
};

struct LiveSttSlot {
  mutable std::mutex mutex;
  LiveState state;

  LiveSttSlot() = default;
  LiveSttSlot(LiveSttSlot&& other) noexcept : state(std::move(other.state)) {}
};

namespace live_stt {

// The receiving end of the live-chunk channel of one recording.
class LiveChunkReceiver {
 public:
  explicit LiveChunkReceiver(soniox_rt::PcmReceiver chunks) : chunks(std::move(chunks)) {}
  soniox_rt::PcmReceiver chunks;
};

// A channel for live chunks: the capture sends, live recognition receives.
// It closes for the receiver when the capture drops its sender.
std::pair<std::shared_ptr<LiveChunkSender>, std::shared_ptr<LiveChunkReceiver>> make_chunk_channel();

// The live transcript of a stopped recording and the model that made it.
struct LiveTranscript {
  std::string transcript;
  std::string model;
};
// None when no live session ran for the recording.
using FinishResult = std::optional<std::expected<LiveTranscript, SpeechError>>;

// The defaults are the product's; tests shrink them.
struct Timings {
  std::chrono::milliseconds grant_wait{4000};
  std::chrono::milliseconds grant_poll{40};
  std::chrono::milliseconds chunk_wait{250};
  std::chrono::milliseconds reprefetch_every{90000};
  std::chrono::milliseconds starting_wait{4000};
  std::chrono::milliseconds starting_poll{20};
  std::chrono::milliseconds done_wait{1500};
  std::chrono::milliseconds done_poll{10};
  std::chrono::milliseconds result_wait{3000};
};
Timings timings();
void set_timings(const Timings& timings);

// Marks live recognition as starting for this recording and starts the
// attach thread; returns at once.
void start_for_recording(host::App& app, std::shared_ptr<LiveChunkReceiver> chunks);

// Ends the current live session, if any, and discards its text.
void abort(host::App& app);

// The outcome of the stopped recording's live session; blocks for at most
// the starting, done and result waits.
FinishResult finish(host::App& app);

// Speech onset: 18 consecutive 320-sample windows with a peak of at least
// 200. The counter carries over from chunk to chunk; returns true at onset.
bool onset_in_chunk(std::span<const std::int16_t> chunk, unsigned& loud_windows);

}  // namespace live_stt
}  // namespace quorvel
