// One 10-minute recording through the capture's sink, fed the way the audio
// callback feeds it: 20 ms buffers of 48 kHz mono float, resampled to the
// 16 kHz clip. Each minute's mean and worst callback time is reported; they
// should stay flat from the first minute to the tenth (the clip's growth
// must not copy the whole clip per callback).

#include "audio/audio.hpp"
#include "audio/device.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace quorvel::audio::device {
// The sink touches no device; the core still names the layer's factory.
HostPtr make_default_host() {
  return nullptr;
}
}  // namespace quorvel::audio::device

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t DEVICE_RATE = 48000;
constexpr std::size_t CALLBACK_FRAMES = DEVICE_RATE / 50;  // 20 ms
constexpr int MINUTES = 10;
constexpr std::size_t CALLBACKS_PER_MINUTE = 60 * 50;

void BM_TenMinuteRecording(benchmark::State& state) {
  std::vector<float> buffer(CALLBACK_FRAMES);
  for (std::size_t i = 0; i < buffer.size(); ++i)
    buffer[i] = 0.2f * static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
  std::vector<double> mean_us(MINUTES), worst_us(MINUTES);
  for (auto _ : state) {
    audio::SampleSink sink;
    auto resampler = audio::Resampler::create(DEVICE_RATE);
    if (!resampler) {
      state.SkipWithError("no resampler");
      return;
    }
    sink.resampler = std::move(*resampler);
    for (int minute = 0; minute < MINUTES; ++minute) {
      double total = 0, worst = 0;
      for (std::size_t c = 0; c < CALLBACKS_PER_MINUTE; ++c) {
        auto start = Clock::now();
        sink.push_mono_f32(buffer);
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        total += us;
        worst = std::max(worst, us);
      }
      mean_us[static_cast<std::size_t>(minute)] = total / CALLBACKS_PER_MINUTE;
      worst_us[static_cast<std::size_t>(minute)] = worst;
    }
    benchmark::DoNotOptimize(sink.samples.data());
  }
  for (int minute = 0; minute < MINUTES; ++minute) {
    auto m = static_cast<std::size_t>(minute);
    state.counters["min" + std::to_string(minute + 1) + "_mean_us"] = mean_us[m];
    state.counters["min" + std::to_string(minute + 1) + "_worst_us"] = worst_us[m];
  }
  state.counters["last_over_first"] = mean_us.front() > 0 ? mean_us.back() / mean_us.front() : 0;
}

BENCHMARK(BM_TenMinuteRecording)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
