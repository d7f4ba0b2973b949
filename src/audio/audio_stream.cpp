/*
 * Opens an input device and turns its buffers into 16-bit mono samples at the clip rate.
 * start_stream chooses the device, builds a callback for its sample format and waits until the
 * shared meters show frames and, in strict mode, sound. Each callback notes the meters, locks the
 * sink and pushes its buffer, which is mixed to mono, resampled if the rates differ, stored, and
 * passed on in chunks to a live sender if there is one. At the end flush_resampler must run before
 * send_final_chunk, because it can still add live samples.
 */
#include "audio/audio.hpp"

#include "support/log.hpp"
#include "support/text.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace quorvel::audio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr float I16_SCALE = 1.0f / 32768.0f;

// Puts a float on the 16-bit scale: 0.5 gives 16384 and 2.0 stops at 32767. NaN survives the min,
// so it is caught before the cast.
std::int32_t level_of(float sample) {
  float level = std::min(std::fabs(sample) * 32768.0f, 32767.0f);
  if (std::isnan(level)) return 0;
  return static_cast<std::int32_t>(level);
}

std::int32_t level_of(std::int16_t sample) {
  return sample == std::numeric_limits<std::int16_t>::min() ? 32767
                                                            : std::abs(static_cast<std::int32_t>(sample));
}

// Flipping the top bit moves the unsigned midpoint to zero: 0x8000 becomes 0, 0 becomes -32768 and
// 0xFFFF becomes 32767.
std::int16_t to_signed(std::uint16_t sample) {
  return static_cast<std::int16_t>(sample ^ 0x8000u);
}

// A maximum without a lock. A failed exchange reloads seen, so the loop ends once the stored peak
// is at least this level, whoever stored it.
void raise_peak(std::atomic<std::int32_t>& peak, std::int32_t level) {
  std::int32_t seen = peak.load();
  while (level > seen && !peak.compare_exchange_weak(seen, level)) {
  }
}

template <typename T>
std::int32_t buffer_level(std::span<const T> buffer) {
  std::int32_t top = 0;
  for (T s : buffer) top = std::max(top, level_of(s));
  return top;
}

// Averages each frame, so stereo 0.2 and 0.4 give 0.3. Samples that don't fill a frame are
// dropped: five stereo values make two frames.
std::vector<float> mix_to_mono(std::span<const float> input, std::uint16_t channels) {
  if (channels <= 1) return {input.begin(), input.end()};
  std::size_t frames = input.size() / channels;
  std::vector<float> out(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += input[f * channels + c];
    out[f] = sum / static_cast<float>(channels);
  }
  return out;
}

// What the audio callback shares with the starting thread.
struct Meters {
  // These are shared pointers because the callbacks capture Meters by value; each copy still
  // updates the same values that the starting thread reads.
  std::shared_ptr<std::atomic<bool>> frames_seen = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::int32_t>> peak = std::make_shared<std::atomic<std::int32_t>>(0);
  // Any sample other than exact zero: a muted or suspended source sends
  // only zeros, while a working microphone in a quiet room still has noise.
  std::shared_ptr<std::atomic<bool>> sound_seen = std::make_shared<std::atomic<bool>>(false);

  template <typename T>
  void note(std::span<const T> buffer) const {
    if (buffer.empty()) return;
    frames_seen->store(true);
    raise_peak(*peak, buffer_level(buffer));
    // Once sound has been seen the flag stays set, and later buffers skip this scan.
    if (!sound_seen->load() && std::any_of(buffer.begin(), buffer.end(), [](T s) { return s != T{}; }))
      sound_seen->store(true);
  }
};

// A missing or blank preference means the system default. A named device must match exactly after
// trimming; if the list can't be read or nothing matches, this is logged and the default is used.
// The result can succeed and still hold a null device, which start_stream checks.
Result<device::DevicePtr> choose_device(device::Host& host, const std::optional<std::string>& preferred) {
  std::string_view wanted = preferred ? text::trim(*preferred) : std::string_view();
  if (!wanted.empty()) {
    if (auto devices = host.input_devices()) {
      for (const auto& d : *devices) {
        auto name = d->name();
        if (!name || *name != wanted) continue;
        log::out("[zenuk] using input device {}", text::debug_quoted(wanted));
        return d;
      }
    }
    log::err("[zenuk] preferred input {} not found; falling back to OS default", text::debug_quoted(wanted));
  }
  return host.find_default_input_device();
}

// Prefers the clip rate when some supported range holds it, which spares the resampler. For a clip
// rate of 16000, a range of 8000 to 48000 qualifies, while 44100 to 48000 leaves the device's
// default rate.
std::uint32_t choose_rate(const device::Device& device, const device::StreamConfig& config) {
  if (auto ranges = device.supported_input_configs()) {
    for (const auto& r : *ranges)
      if (r.min_rate <= CLIP_RATE && r.max_rate >= CLIP_RATE) return CLIP_RATE;
  }
  return config.sample_rate;
}

}  // namespace

// Scaling by 32767 keeps both ends in range: 1.0 gives 32767 and -1.0 gives -32767. The cast cuts
// toward zero, so 0.5 gives 16383. NaN is handled first because clamp would let it through.
std::int16_t float_to_i16(float sample) {
  if (std::isnan(sample)) return 0;
  float clamped = std::clamp(sample, -1.0f, 1.0f);
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

// --- Resampler ------------------------------------------------------------------

struct Resampler::State {
  soxr_t soxr = nullptr;
  ~State() {
    if (soxr) soxr_delete(soxr);
  }
};

Resampler::Resampler(double ratio, float cutoff, std::unique_ptr<State> state)
    : ratio_(ratio), cutoff_(cutoff), state_(std::move(state)) {}

Resampler::~Resampler() = default;

Result<std::unique_ptr<Resampler>> Resampler::create(std::uint32_t input_rate) {
  if (input_rate == 0) return fail("input rate is 0");
  // Output samples per input sample: going from 48000 to 16000 Hz gives one third, and a cut-off
  // of about 0.317.
  double ratio = static_cast<double>(CLIP_RATE) / static_cast<double>(input_rate);
  // The cut-off is relative to the input's Nyquist frequency; soxr measures
  // its pass band against the lower of the two rates, so the same corner is
  // 0.95 there in both directions.
  float cutoff = ratio >= 1.0 ? 0.95f : 0.95f * static_cast<float>(ratio);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
  quality.passband_end = 0.95;
  quality.stopband_begin = 1.0;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  auto state = std::make_unique<State>();
  state->soxr = soxr_create(static_cast<double>(input_rate), static_cast<double>(CLIP_RATE), 1, &error, &io,
                            &quality, &runtime);
  // On failure the State is destroyed on the way out and frees a handle only if there is one.
  if (error || !state->soxr) return fail(error ? error : "soxr_create failed");
  return std::unique_ptr<Resampler>(new Resampler(ratio, cutoff, std::move(state)));
}

Result<std::vector<float>> Resampler::process(std::span<const float> chunk) {
  // Room for the expected output and a margin, since soxr may release samples it held back
  // earlier. For 480 samples at one third that is 160 + 64 = 224. The vector is then cut to what
  // was written, which can be nothing while the filter fills.
  std::vector<float> out(static_cast<std::size_t>(std::ceil(static_cast<double>(chunk.size()) * ratio_)) +
                         64);
  std::size_t done_in = 0, done_out = 0;
  soxr_error_t error =
      soxr_process(state_->soxr, chunk.data(), chunk.size(), &done_in, out.data(), out.size(), &done_out);
  if (error) return fail(error);
  out.resize(done_out);
  return out;
}

// Ends the stream inside soxr, so no chunk may follow this call.
Result<std::vector<float>> Resampler::process_last(std::span<const float> chunk) {
  auto out = process(chunk);
  if (!out) return out;
  // End of input: soxr hands out what its filter still holds.
  std::vector<float> tail(4096);
  for (;;) {
    std::size_t done_out = 0;
    // A null input tells soxr that the input has ended. The call repeats until nothing comes out,
    // because the rest may not fit one tail buffer.
    soxr_error_t error = soxr_process(state_->soxr, nullptr, 0, nullptr, tail.data(), tail.size(), &done_out);
    if (error) return fail(error);
    if (done_out == 0) break;
    out->insert(out->end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(done_out));
  }
  return out;
}

// --- Sink -------------------------------------------------------------------------

void SampleSink::route(std::span<const float> converted) {
  // No exact reserve here: growing to the exact size would copy the whole
  // clip on every callback. The vector's own growth is geometric.
  for (float f : converted) {
    std::int16_t s = float_to_i16(f);
    samples.push_back(s);
    if (!live) continue;
    live_buffer.push_back(s);
    if (live_buffer.size() >= LIVE_CHUNK_SAMPLES) {
      // The full chunk is moved out without a copy. The buffer is then set to a fresh vector,
      // since a moved-from one has no promised content, and gets its room back in one step.
      std::vector<std::int16_t> chunk = std::move(live_buffer);
      live_buffer = {};
      live_buffer.reserve(LIVE_CHUNK_SAMPLES);
      // A failed send drops the live sender for good. The recording itself goes on, because
      // samples is filled apart from the live path.
      if (!live->try_send(std::move(chunk))) live.reset();
    }
  }
  // With the sender gone, a partly filled chunk has nowhere to go.
  if (!live) live_buffer.clear();
}

// Without a resampler the input goes straight on. Otherwise it gathers in pending until a whole
// chunk is there: with chunks of 1024 and callbacks of 480, the third callback reaches 1440, one
// chunk is processed and 416 samples wait for the next call.
void SampleSink::push_mono_f32(std::span<const float> input) {
  if (!resampler) {
    route(input);
    return;
  }
  pending.insert(pending.end(), input.begin(), input.end());
  std::vector<float> out;
  std::size_t taken = 0;
  const std::size_t chunk = resampler->chunk_size();
  while (pending.size() - taken >= chunk) {
    auto piece = resampler->process(std::span<const float>(pending).subspan(taken, chunk));
    // Counted before the error check, so a failing chunk is thrown away and not tried again on the
    // next callback.
    taken += chunk;
    if (!piece) {
      if (!resample_error_logged) log::err("[zenuk] resample error: {}", piece.error());
      // Keeps a lasting fault from writing a log line on each callback.
      resample_error_logged = true;
      break;
    }
    out.insert(out.end(), piece->begin(), piece->end());
  }
  // Erased once after the loop, because the pieces above were views into pending and their offsets
  // count from its old start.
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
  route(out);
}

void SampleSink::push_i16(std::span<const std::int16_t> input) {
  // Treats a channel count of 0 as mono, so the divisions below stay valid.
  std::uint16_t n = std::max<std::uint16_t>(channels, 1);
  std::vector<float> mono(input.size() / n);
  for (std::size_t f = 0; f < mono.size(); ++f) {
    if (n == 1) {
      mono[f] = static_cast<float>(input[f]) * I16_SCALE;
      continue;
    }
    // 32 bits are enough even for 65535 channels at full level, and averaging comes after the sum:
    // 1000 and 3000 give 2000, or about 0.061 as a float.
    std::int32_t sum = 0;
    for (std::size_t c = 0; c < n; ++c) sum += input[f * n + c];
    mono[f] = static_cast<float>(sum) / static_cast<float>(n) * I16_SCALE;
  }
  push_mono_f32(mono);
}

// Sends the remainder that never filled a live chunk, so this last one may be shorter. It does
// nothing when the live sender is gone or the buffer is empty.
void SampleSink::send_final_chunk() {
  if (live && !live_buffer.empty()) {
    std::vector<std::int16_t> chunk = std::move(live_buffer);
    live_buffer = {};
    if (!live->try_send(std::move(chunk))) live.reset();
  }
}

// Call it once, when no more input will come, since it ends the resampler's stream.
void SampleSink::flush_resampler() {
  if (!resampler) return;
  // The filter also holds back the last few milliseconds of what it already
  // took, so it is drained even when no frames are pending.
  if (!pending.empty()) pending.resize(resampler->chunk_size(), 0.0f);
  auto out = resampler->process_last(pending);
  pending.clear();
  // If draining fails, the samples already stored are kept and only the tail is lost.
  if (out) route(*out);
}

// --- Stream -------------------------------------------------------------------------

std::string sound_server_name(const device::Host& host) {
  // An unknown name becomes an empty string, and CaptureError::text then shows the message without
  // a server in front.
  return host.server_name().value_or("");
}

// Returns only after the stream is playing and the waits below are over, so it blocks the calling
// thread. With strict set, a stream without frames or with nothing but zeros is an error;
// otherwise it is accepted and logged. On an error the stream and sink made so far are destroyed
// on return.
std::expected<StartedCapture, CaptureError> start_stream(const std::optional<std::string>& preferred,
                                                         bool strict, std::shared_ptr<LiveChunkSender> live,
                                                         CaptureInterrupted interrupted) {
  auto host = device_host();
  if (!host) return std::unexpected(CaptureError::no_input_device());
  auto found = choose_device(*host, preferred);
  // A failed lookup is reported as a sound server problem, while a lookup that works but yields a
  // null device means there is no input.
  if (!found) return std::unexpected(CaptureError::no_sound_server(sound_server_name(*host), found.error()));
  auto device = std::move(*found);
  if (!device) return std::unexpected(CaptureError::no_input_device());

  auto config = device->default_input_config();
  if (!config) return std::unexpected(CaptureError::msg("input config: " + config.error()));
  const std::uint32_t rate = choose_rate(*device, *config);
  const std::uint16_t channels = config->channels == 0 ? 1 : config->channels;

  std::unique_ptr<Resampler> resampler;
  if (rate != CLIP_RATE) {
    auto built = Resampler::create(rate);
    if (!built) return std::unexpected(CaptureError::msg("failed to build resampler: " + built.error()));
    resampler = std::move(*built);
  }

  // Filled in before any callback exists, so no lock is needed yet.
  auto shared = std::make_shared<SharedSink>();
  shared->sink.live = std::move(live);
  shared->sink.resampler = std::move(resampler);
  shared->sink.channels = channels;
  Meters meters;

  // Each callback below owns a share of the sink, so the sink lives as long as the stream holds
  // its callback. The meters are atomic and are noted before the mutex is taken.
  device::InputCallback callback;
  std::string kind;
  switch (config->format) {
    case device::SampleFormat::F32:
      kind = "f32";
      callback = device::InputF32([shared, meters, channels](std::span<const float> buffer) {
        meters.note(buffer);
        std::lock_guard lock(shared->mutex);
        auto mono = mix_to_mono(buffer, channels);
        shared->sink.push_mono_f32(mono);
      });
      break;
    case device::SampleFormat::I16:
      kind = "i16";
      callback = device::InputI16([shared, meters](std::span<const std::int16_t> buffer) {
        meters.note(buffer);
        std::lock_guard lock(shared->mutex);
        shared->sink.push_i16(buffer);
      });
      break;
    case device::SampleFormat::U16:
      kind = "u16";
      callback = device::InputU16([shared, meters](std::span<const std::uint16_t> buffer) {
        if (buffer.empty()) return;
        std::vector<std::int16_t> converted(buffer.size());
        std::transform(buffer.begin(), buffer.end(), converted.begin(), to_signed);
        // The meters get the converted samples, because silence in the unsigned format is 0x8000
        // and would look like sound.
        meters.note(std::span<const std::int16_t>(converted));
        std::lock_guard lock(shared->mutex);
        shared->sink.push_i16(converted);
      });
      break;
    default:
      return std::unexpected(CaptureError::msg(
          fmt::format("unsupported sample format: {}", device::format_name(config->format))));
  }

  auto error_label = host->label();
  // The host is asked on the layer's thread only for the name it already
  // holds, never the server.
  std::weak_ptr<device::Host> weak_host = host;
  // Shared so that copies of on_error use one flag, and the interruption is told once however many
  // errors follow.
  auto told = std::make_shared<std::atomic<bool>>(false);
  auto on_error = [error_label, weak_host, told,
                   interrupted = std::move(interrupted)](const std::string& error) {
    log::err("[zenuk] {} stream error: {}", error_label, error);
    // exchange returns the old value, so only the first error gets past this line; the later ones
    // are just logged.
    if (!interrupted || told->exchange(true)) return;
    CaptureInterruption why;
    why.detail = error;
    if (device::is_server_not_answering(error)) {
      why.kind = CaptureInterruption::Kind::ServerNotAnswering;
      if (auto h = weak_host.lock()) why.server = sound_server_name(*h);
    }
    interrupted(why);
  };
  // A server that took the stream but never made it ready (or started) is
  // not answering: the user should look at the server, not the microphone.
  auto server_fault = [&](const std::string& error) -> std::optional<CaptureError> {
    // Empty for other errors, so each caller below can wrap them with its own step's name.
    if (!device::is_server_not_answering(error)) return std::nullopt;
    return CaptureError::no_sound_server(sound_server_name(*host), error);
  };
  auto built = device->build_input_stream({channels, rate}, std::move(callback), on_error);
  if (!built) {
    if (auto fault = server_fault(built.error())) return std::unexpected(*fault);
    return std::unexpected(CaptureError::msg(fmt::format("build {} stream: {}", kind, built.error())));
  }
  device::StreamPtr stream = std::move(*built);
  if (auto started = stream->start(); !started) {
    if (auto fault = server_fault(started.error())) return std::unexpected(*fault);
    return std::unexpected(CaptureError::msg("play stream: " + started.error()));
  }

  const Timings t = timings();
  // Polls until a frame arrives or the limit passes; the sleep can stretch the wait by about one
  // poll.
  const auto opened = Clock::now();
  while (!meters.frames_seen->load() && Clock::now() - opened < t.frames_limit)
    std::this_thread::sleep_for(t.frames_poll);

  if (!meters.frames_seen->load()) {
    if (strict) return std::unexpected(CaptureError::no_sound());
    log::err("[zenuk] capture stream playing but no frames yet (continuing; mic may still prime)");
  } else if (strict) {
    // Only digital silence is refused: a level threshold would turn away a
    // quiet room whose user has not started speaking yet.
    const auto seen = Clock::now();
    while (!meters.sound_seen->load() && Clock::now() - seen < t.level_limit)
      std::this_thread::sleep_for(t.level_poll);
    if (!meters.sound_seen->load()) {
      log::err("[zenuk] mic stream silent at start (peak={}) — treating as unavailable (FR-D-10)",
               meters.peak->load());
      return std::unexpected(CaptureError::no_sound());
    }
  }

  log::out("[zenuk] capture started (device rate {} Hz → {} Hz mono i16, frames_seen={}, peak={})", rate,
           CLIP_RATE, meters.frames_seen->load(), meters.peak->load());
  // frames_seen is the same flag the callback sets, so whoever holds the capture reads its current
  // state. The callback still has its share of the sink, so the use count stays above one until
  // the stream is destroyed.
  return StartedCapture{std::move(stream), std::move(shared), meters.frames_seen, rate};
}

}  // namespace quorvel::audio
