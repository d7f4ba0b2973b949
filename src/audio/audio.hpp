#pragma once

#include "host/host.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// One microphone, as the settings page lists it.
struct AudioInputDeviceInfo {
  std::string id;
  std::string name;
  bool is_default = false;
};

// A finished recording: mono 16-bit samples.
struct CapturedClip {
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate = 16000;
};

// Why a capture failed to start.
struct CaptureError {
  std::string message;  // "no input device", "capture worker stopped", or the device layer's text
  const std::string& text() const { return message; }
};

// Blocks of live samples sent while a capture runs.
class LiveChunkSender {
 public:
  virtual ~LiveChunkSender() = default;
  virtual void send(std::vector<std::int16_t> block) = 0;
};

// Control of a running capture; dropping it releases the worker.
class CaptureHandle {
 public:
  static std::expected<CaptureHandle, CaptureError> start_with_live(host::App& app,
                                                                    std::optional<std::string> device,
                                                                    std::shared_ptr<LiveChunkSender> live);

  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&&) noexcept = default;
  ~CaptureHandle();

  // Ends the capture and returns the clip (empty at 16000 Hz when the
  // worker is already gone).
  CapturedClip stop();
  // Ends the capture and discards the audio.
  void cancel();

  struct Worker;

 private:
  explicit CaptureHandle(std::shared_ptr<Worker> worker) : worker_(std::move(worker)) {}
  std::shared_ptr<Worker> worker_;
};

namespace audio {

// How long start-up and a recording start wait for the user's answer to
// the microphone prompt.
inline constexpr std::chrono::seconds MIC_PROMPT_LIMIT{120};

bool ensure_microphone_permission(host::App& app);
void open_microphone_privacy_settings_debounced(host::App& app);

// Opens and closes the microphone once so the first recording starts faster.
void warm_up_input(host::App& app, std::optional<std::string> device);

// Every input-capable device with a name; empty when none can be listed.
std::vector<AudioInputDeviceInfo> list_input_devices();

host::Json to_json(const AudioInputDeviceInfo& device);

// --- dictation: test seam for the callers of the capture
// Stands in for the audio device layer in tests of code that records: while
// a source is set, CaptureHandle::start_with_live asks it whether the
// capture starts, and stop and cancel hand over to it. Never set outside
// tests.
struct CaptureTestSource {
  // An error makes the start fail with it.
  std::function<std::optional<CaptureError>(const std::optional<std::string>& device)> start;
  std::function<CapturedClip()> stop;
  std::function<void()> cancel;
};
void testing_set_capture_source(std::shared_ptr<CaptureTestSource> source);

<<<<<<< HEAD
// --- account: raw samples for the batch provider
// The samples of a mono 16 kHz 16-bit integer PCM WAV as little-endian
// bytes without a header; none for any other WAV.
std::optional<std::vector<std::uint8_t>> wav_to_pcm_s16le_16(const std::vector<std::uint8_t>& wav);
=======
// Forgets when the privacy pane was last opened, so each test starts as a
// fresh process would.
void reset_for_tests();
>>>>>>> hard-data

}  // namespace audio
}  // namespace quorvel
