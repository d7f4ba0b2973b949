/*
 * Synthesizes short dictation cues as mono float samples and plays them on the default output
 * device. A cue passes the settings check, gets a thread of its own, and is rendered at the rate,
 * channel count and format the device reports. The render callback and the waiting thread share
 * one playback record: the callback advances the position and raises the done flag, the thread
 * polls the flag and then releases the stream. Failures on that thread are logged and do not reach
 * whoever asked for the cue.
 */
#include "audio/sounds.hpp"

#include "audio/audio.hpp"
#include "data/config.hpp"
#include "support/log.hpp"
#include "support/threads.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace quorvel::sounds {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto DRAIN_POLL = std::chrono::milliseconds(4);
// The done flag rises while a buffer is being filled, so that buffer has yet to be heard;
// releasing the stream at once could cut it off.
constexpr auto DRAIN_TAIL = std::chrono::milliseconds(40);

constexpr float PI = 3.14159265358979323846f;

// Half a cosine wave from 0 to 1, which avoids the click of an abrupt start: 0 at t = 0, 0.5 at
// half the length, 1 from the length on.
float attack_gain(float t, float length) {
  if (t >= length) return 1.0f;
  return 0.5f - 0.5f * std::cos(std::min(t / length, 1.0f) * PI);
}

// Stays at 1 until `after`, then falls by a factor of e per time constant: with 0.022 and 0.22 the
// gain at 0.242 s is about 0.37.
float decay_gain(float t, float after, float time_constant) {
  return std::exp(-std::max(t - after, 0.0f) / time_constant);
}

std::size_t cue_length(double seconds, std::uint32_t rate) {
  auto n = static_cast<std::size_t>(std::ceil(seconds * static_cast<double>(rate)));
  return std::max<std::size_t>(n, 1);
}

// The flag rises on the first request past the end, not with the last sample. A buffer that ends
// exactly on the last sample therefore leaves it to the next callback; from then on the cue yields
// silence.
float next_sample(CuePlayback& cue) {
  if (cue.position < cue.samples.size()) return cue.samples[cue.position++];
  cue.done->store(true);
  return 0.0f;
}

template <typename T, typename Convert>
void render(CuePlayback& cue, std::span<T> out, std::uint16_t channels, Convert convert) {
  // A step of 0 would never end the loop, so 0 channels count as 1.
  std::size_t n = std::max<std::uint16_t>(channels, 1);
  for (std::size_t frame = 0; frame + n <= out.size(); frame += n) {
    T value = convert(next_sample(cue));
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(frame), n, value);
  }
}

}  // namespace

std::vector<float> synthesize(DictationSound cue, std::uint32_t rate) {
  const float r = static_cast<float>(rate);
  std::vector<float> out;
  if (cue == DictationSound::Start) {
    out.resize(cue_length(0.48, rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
      float t = static_cast<float>(i) / r;
      // The factors are radians per second: 2249.38 / 2π is 358 Hz, with quieter tones at 1.5
      // times and half of that. The amplitudes add up to 0.069 at most, below the clamp.
      float tone = 0.055f * std::sin(2249.3804f * t) + 0.008f * std::sin(3374.0706f * t) +
                   0.006f * std::sin(1124.6902f * t);
      float v = tone * attack_gain(t, 0.022f) * decay_gain(t, 0.022f, 0.22f);
      out[i] = std::clamp(v, -0.12f, 0.12f);
    }
  } else {
    out.resize(cue_length(0.12, rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
      float t = static_cast<float>(i) / r;
      float gain = attack_gain(t, 0.016f) * decay_gain(t, 0.016f, 0.07f);
      // The same 1 to 1.5 ratio at 340 and 510 Hz.
      float v = 0.04f * std::sin(2136.283f * t) * gain + 0.006f * std::sin(3204.4246f * t) * gain;
      out[i] = std::clamp(v, -0.08f, 0.08f);
    }
  }
  return out;
}

std::chrono::milliseconds drain_limit(DictationSound cue) {
  // Both limits outlast their cue, 480 and 120 ms long, by 120 and 100 ms for the device to start
  // asking for samples.
  return cue == DictationSound::Start ? std::chrono::milliseconds(600) : std::chrono::milliseconds(220);
}

void run_f32(CuePlayback& cue, std::span<float> out, std::uint16_t channels) {
  render(cue, out, channels, [](float v) { return v; });
}

void run_i16(CuePlayback& cue, std::span<std::int16_t> out, std::uint16_t channels) {
  render(cue, out, channels, [](float v) { return audio::float_to_i16(v); });
}

void run_u16(CuePlayback& cue, std::span<std::uint16_t> out, std::uint16_t channels) {
  render(cue, out, channels, [](float v) {
    float x = std::clamp(v, -1.0f, 1.0f);
    // Unsigned samples have silence in the middle of the range: -1 becomes 0, 0 becomes 32767 and
    // 1 becomes 65535.
    float u = std::clamp((x * 0.5f + 0.5f) * 65535.0f, 0.0f, 65535.0f);
    return static_cast<std::uint16_t>(u);
  });
}

Status drain_stream(audio::device::StreamPtr stream, const std::shared_ptr<std::atomic<bool>>& done,
                    std::chrono::milliseconds limit) {
  if (auto started = stream->start(); !started) return fail("play output stream: " + started.error());
  // Only the render callback sets the flag, so a device that stops asking for samples would hold
  // this thread forever without the limit. Running into the limit still counts as success.
  const auto began = Clock::now();
  while (!done->load() && Clock::now() - began < limit) std::this_thread::sleep_for(DRAIN_POLL);
  std::this_thread::sleep_for(DRAIN_TAIL);
  stream.reset();
  return ok();
}

Status play_blocking(DictationSound cue) {
  auto host = audio::device_host();
  if (!host) return fail("no output device");
  // A server that does not answer is named as the capture names it, not
  // taken for a missing speaker.
  auto named = [&](const std::string& error) {
    std::string server = audio::sound_server_name(*host);
    return server.empty() ? error : server + " " + error;
  };
  auto found = host->find_default_output_device();
  if (!found) return fail(named(found.error()));
  auto device = std::move(*found);
  if (!device) return fail("no output device");
  auto config = device->default_output_config();
  if (!config) return fail("output config: " + config.error());

  // The callback holds its own share, so the samples live as long as it does. Only the callback
  // touches the position; the atomic flag is all this thread reads once the stream runs.
  auto playback = std::make_shared<CuePlayback>();
  playback->samples = synthesize(cue, config->sample_rate);
  auto done = playback->done;
  const std::uint16_t channels = config->channels == 0 ? 1 : config->channels;

  audio::device::RenderCallback callback;
  switch (config->format) {
    case audio::device::SampleFormat::F32:
      callback = audio::device::RenderF32(
          [playback, channels](std::span<float> out) { run_f32(*playback, out, channels); });
      break;
    case audio::device::SampleFormat::I16:
      callback = audio::device::RenderI16(
          [playback, channels](std::span<std::int16_t> out) { run_i16(*playback, out, channels); });
      break;
    case audio::device::SampleFormat::U16:
      callback = audio::device::RenderU16(
          [playback, channels](std::span<std::uint16_t> out) { run_u16(*playback, out, channels); });
      break;
    default:
      return fail(fmt::format("unsupported output format: {}", audio::device::format_name(config->format)));
  }
  auto on_error = [](const std::string& error) { log::err("[zenuk] dictation sound stream: {}", error); };
  auto stream = device->build_output_stream({channels, config->sample_rate}, std::move(callback), on_error);
  if (!stream) {
    if (audio::device::is_server_not_answering(stream.error())) return fail(named(stream.error()));
    return fail("build output stream: " + stream.error());
  }
  return drain_stream(std::move(*stream), done, drain_limit(cue));
}

void play(DictationSound cue) {
  (void)spawn_named("zenuk-dictation-sound", [cue] {
    if (auto played = play_blocking(cue); !played)
      log::err("[zenuk] dictation sound skipped: {}", played.error());
  });
}

void play_if_enabled(host::App& app, DictationSound cue) {
  // Without a ConfigState the cue plays. The mutex is held just long enough to copy the setting.
  if (auto config = app.state<ConfigState>()) {
    bool enabled = true;
    {
      std::lock_guard lock(config->config_mutex);
      enabled = config->config.dictation_sounds;
    }
    if (!enabled) return;
  }
  play(cue);
}

}  // namespace quorvel::sounds
