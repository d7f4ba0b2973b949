#pragma once

#include "audio/device.hpp"
#include "host/host.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
  // NoSound: a device opened but delivered nothing, or only zeros (muted or
  // suspended). Its text is the one of NoInputDevice, which the log keeps;
  // the kind lets the user be told what to check.
  // NoSoundServer: the sound server could not be asked for a device at all
  // (not running, or not answering); `message` says which.
  enum class Kind { NoInputDevice, NoSound, NoSoundServer, Message, WorkerStopped };
  Kind kind = Kind::Message;
  std::string message;  // for Message and NoSoundServer
  std::string server;   // for NoSoundServer: the layer's name ("PulseAudio")

  static CaptureError no_input_device() { return {Kind::NoInputDevice, {}, {}}; }
  static CaptureError no_sound() { return {Kind::NoSound, {}, {}}; }
  static CaptureError no_sound_server(std::string server, std::string why) {
    return {Kind::NoSoundServer, std::move(why), std::move(server)};
  }
  static CaptureError worker_stopped() { return {Kind::WorkerStopped, {}, {}}; }
  static CaptureError msg(std::string text) { return {Kind::Message, std::move(text), {}}; }

  std::string text() const;
  bool operator==(const CaptureError&) const = default;
};

// Why a running capture can deliver no more before it was stopped: its
// device went away, or the sound server stopped answering (`server`: its
// name as CaptureError's, empty when unknown). What it captured is kept.
struct CaptureInterruption {
  enum class Kind { DeviceLost, ServerNotAnswering };
  Kind kind = Kind::DeviceLost;
  std::string server;
  std::string detail;  // the layer's words, for the log
};
// Called at most once per capture, on the audio layer's thread: it must
// only hand the news on.
using CaptureInterrupted = std::function<void(const CaptureInterruption&)>;

// Chunks of live samples sent while a capture runs.
class LiveChunkSender {
 public:
  virtual ~LiveChunkSender() = default;
  virtual void send(std::vector<std::int16_t> block) = 0;
  // Sends and says whether the receiving end still takes chunks; the
  // capture stops making chunks once it does not.
  virtual bool try_send(std::vector<std::int16_t> block) {
    send(std::move(block));
    return true;
  }
};

// Control of a running capture. Each handle serves one stop or one cancel;
// dropping it without either releases the microphone and discards the audio.
class CaptureHandle {
 public:
  static std::expected<CaptureHandle, CaptureError> start_with_live(host::App& app,
                                                                    std::optional<std::string> device,
                                                                    std::shared_ptr<LiveChunkSender> live,
                                                                    CaptureInterrupted interrupted = {});

  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&&) noexcept = default;
  ~CaptureHandle();

  // Ends the capture and returns the clip (empty at 16000 Hz when the
  // worker is already gone). The handle is spent afterwards.
  CapturedClip stop();
  // Ends the capture and discards the audio; waits at most the cancel
  // limit for the worker's acknowledgement. The handle is spent afterwards.
  void cancel();

  struct Channel;

 private:
  explicit CaptureHandle(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<Channel> channel_;
};

namespace audio {

// --- Device layer -----------------------------------------------------------

// The device layer every audio function uses: the one installed, else the
// desktop's default, made on first use.
device::HostPtr device_host();
// Tests install FakeAudio here; nullptr goes back to the default.
void install_device_host(device::HostPtr host);

// --- Timings ------------------------------------------------------------------

// Waits of the capture and permission paths; tests shrink them.
struct Timings {
  std::chrono::milliseconds frames_limit{1200};
  std::chrono::milliseconds frames_poll{10};
  std::chrono::milliseconds level_limit{400};
  std::chrono::milliseconds level_poll{20};
  std::chrono::milliseconds cancel_limit{2000};
  std::chrono::milliseconds warm_up_hold{150};
  std::chrono::milliseconds mic_prompt_limit{120000};
  std::chrono::milliseconds pane_debounce{3000};
};
Timings timings();
void set_timings(const Timings& timings);

// How long start-up and a recording start wait for the user's answer to
// the microphone prompt.
inline constexpr std::chrono::seconds MIC_PROMPT_LIMIT{120};

// --- Input stream and sample conversion ---------------------------------------

inline constexpr std::uint32_t CLIP_RATE = 16000;
inline constexpr std::size_t LIVE_CHUNK_SAMPLES = 1920;  // 120 ms at 16 kHz
inline constexpr std::size_t RESAMPLER_CHUNK = 1024;

// Clamps to [-1, 1], scales by 32767 and truncates; NaN gives 0.
std::int16_t float_to_i16(float sample);

// A streaming converter from one rate to 16 kHz, fed whole 1024-frame chunks.
class Resampler {
 public:
  static Result<std::unique_ptr<Resampler>> create(std::uint32_t input_rate);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  double ratio() const { return ratio_; }
  float cutoff() const { return cutoff_; }
  std::size_t chunk_size() const { return RESAMPLER_CHUNK; }
  // One chunk of chunk_size() mono frames in; what the filter has ready out.
  Result<std::vector<float>> process(std::span<const float> chunk);
  // The last chunk: processed, then everything still inside the filter.
  Result<std::vector<float>> process_last(std::span<const float> chunk);

  struct State;

 private:
  Resampler(double ratio, float cutoff, std::unique_ptr<State> state);
  double ratio_;
  float cutoff_;
  std::unique_ptr<State> state_;
};

// Where captured audio goes: the clip at 16 kHz and, while a live sender is
// open, 1920-sample live chunks.
struct SampleSink {
  std::shared_ptr<LiveChunkSender> live;
  std::vector<std::int16_t> samples;
  std::vector<float> pending;
  std::vector<std::int16_t> live_buffer;
  std::unique_ptr<Resampler> resampler;
  std::uint16_t channels = 1;
  // A resampler error is written once per recording; later ones stay quiet.
  bool resample_error_logged = false;

  // Mono float samples at the stream rate.
  void push_mono_f32(std::span<const float> input);
  // Interleaved signed 16-bit samples of `channels` channels.
  void push_i16(std::span<const std::int16_t> input);
  // Converted samples into the clip and the live buffer.
  void route(std::span<const float> converted);
  // Sends a non-empty live buffer as the final, shorter chunk.
  void send_final_chunk();
  // Pads pending input to one chunk and resamples it together with what the
  // filter still holds; a failure drops the flush output.
  void flush_resampler();
};

struct SharedSink {
  std::mutex mutex;
  SampleSink sink;
};

// An open capture: audio flows while `stream` lives.
struct StartedCapture {
  device::StreamPtr stream;
  std::shared_ptr<SharedSink> sink;
  std::shared_ptr<std::atomic<bool>> frames_seen;
  std::uint32_t stream_rate = CLIP_RATE;
};

// Opens the preferred device (or the default), waits for frames and, when
// strict, for a sample other than zero, which shows the microphone is live.
// A stream error after the start goes to `interrupted` (at most once).
std::expected<StartedCapture, CaptureError> start_stream(const std::optional<std::string>& device,
                                                         bool strict, std::shared_ptr<LiveChunkSender> live,
                                                         CaptureInterrupted interrupted = {});

// The sound server's name for CaptureError and CaptureInterruption: what it
// said it is, else empty.
std::string sound_server_name(const device::Host& host);

// --- Clip finishing and preprocessing --------------------------------------------

// Optional noise removal, then trimming of silence beyond 120 ms at the ends.
CapturedClip preprocess_for_stt(CapturedClip clip, bool noise_removal);

// The clip as 16-bit mono WAV bytes, encoded in memory; nullopt below 1.0 s;
// empty bytes only for a clip too long for the format.
std::optional<std::vector<std::uint8_t>> finalize_stop(const CapturedClip& clip);

// The samples of a 16 kHz mono 16-bit PCM WAV as little-endian bytes.
std::optional<std::vector<std::uint8_t>> wav_to_pcm_s16le_16(std::span<const std::uint8_t> wav);

// True for a transcript made only of bracketed tags such as "[music]".
bool is_non_speech_transcript(std::string_view text);

// The user's own folder for short-lived audio files; tests point it
// elsewhere (nullopt: the user's runtime folder, else the cache folder).
// A dictation never depends on it: the clip is encoded in memory.
void set_clip_temp_dir(std::optional<std::filesystem::path> dir);
// That folder (made when missing).
Result<std::filesystem::path> clip_temp_folder();

// --- Devices, permission and warm-up --------------------------------------------

bool ensure_microphone_permission(host::App& app);
// True when it tried to open the pane, false when the debounce held it back.
bool open_microphone_privacy_settings_debounced(host::App& app);

// Opens and closes the microphone once so the first recording starts faster.
void warm_up_input(host::App& app, std::optional<std::string> device);

// Every input-capable device with a name; empty when none can be listed.
// While the layer's device generation stays where it was at the last
// successful listing, that listing answers without asking the layer again.
std::vector<AudioInputDeviceInfo> list_input_devices();

// Answers with list_input_devices(). When the kept listing still holds, the
// answer runs at once on the caller's thread. Otherwise it runs on the app's
// task pool, at most one listing at a time: a caller while one runs joins it
// and adds no work. The answer then runs on the pool's thread; when the pool
// drops the work unrun, the answer is destroyed without being called.
using DeviceListAnswer = std::function<void(const std::vector<AudioInputDeviceInfo>&)>;
void list_input_devices_shared(host::App& app, DeviceListAnswer answer);

host::Json to_json(const AudioInputDeviceInfo& device);

// Forgets when the privacy pane was last opened and the kept listing, and
// lets the next listing start afresh, so each test starts as a fresh process would.
void reset_for_tests();

}  // namespace audio
}  // namespace quorvel
