#pragma once

#include "audio/device.hpp"
#include "host/host.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quorvel::sounds {

enum class DictationSound : std::uint8_t { Start = 0, Done = 1 };
using Cue = DictationSound;

// Plays the cue on its own thread unless dictation sounds are off.
void play_if_enabled(host::App& app, DictationSound cue);
// Starts the playing thread and returns.
void play(DictationSound cue);
// Plays the cue on the default output device and waits until it drained.
Status play_blocking(DictationSound cue);

// The cue's mono samples at `rate`.
std::vector<float> synthesize(DictationSound cue, std::uint32_t rate);
// How long a cue may take to drain once its stream started.
std::chrono::milliseconds drain_limit(DictationSound cue);

// What the render callback plays: the cue, a read position, and the flag set
// once it was asked for a sample past the end.
struct CuePlayback {
  std::vector<float> samples;
  std::size_t position = 0;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// Render callbacks: every channel of a frame gets the same value.
void run_f32(CuePlayback& cue, std::span<float> out, std::uint16_t channels);
void run_i16(CuePlayback& cue, std::span<std::int16_t> out, std::uint16_t channels);
void run_u16(CuePlayback& cue, std::span<std::uint16_t> out, std::uint16_t channels);

// Starts the stream, waits for the done flag up to `limit`, lets the last
// buffer reach the device, and releases the stream.
Status drain_stream(audio::device::StreamPtr stream, const std::shared_ptr<std::atomic<bool>>& done,
                    std::chrono::milliseconds limit);

}  // namespace quorvel::sounds
