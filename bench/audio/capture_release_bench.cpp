// How soon the audio layer lets a device go when nobody waits for what it
// would still deliver, on the tests' fake device layer (so the time is our
// own work and our own waits, not a sound server's):
//   BM_CancelWhileRecording: a recording's cancel, from the call until it
//     returns with the stream released and the clip dropped. The worker
//     answers at once; the cancel's own limit (2 s) is only for a worker
//     that hangs.
//   BM_StartCueOnASlowDevice: the start cue on a device that takes 10 ms of
//     audio every 50 ms, so the whole cue would take 2.4 s; playback gives up
//     at the cue's drain limit (counter `drain_limit_ms`) plus a short tail.
//     `played` is the share of the cue the device took before the cut-off.

#include "audio/audio.hpp"
#include "audio/sounds.hpp"
#include "support/fake_audio.hpp"
#include "support/fake_host.hpp"
#include "support/log.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace quorvel;
using quorvel::testing::FakeAudio;
using quorvel::testing::FakeAudioDevice;
using Clock = std::chrono::steady_clock;
namespace dev = quorvel::audio::device;

void BM_CancelWhileRecording(benchmark::State& state) {
  audio::set_timings({});
  // Each start logs a line; hundreds of them would bury the table.
  log::set_sink([](log::Stream, const std::string&) {});
  for (auto _ : state) {
    state.PauseTiming();
    auto fake = std::make_shared<FakeAudio>();
    audio::install_device_host(fake);
    fake->set_default_input(
        fake->add_device({.name = "mic", .script = {std::vector<std::int16_t>(16000, 1000)}}));
    quorvel::testing::FakeHost host;
    auto handle = CaptureHandle::start_with_live(host, std::nullopt, nullptr);
    if (!handle || !fake->wait_scripts_delivered()) {
      state.SkipWithError("the fake microphone did not start");
      break;
    }
    state.ResumeTiming();
    handle->cancel();
    state.PauseTiming();
    if (fake->open_streams() != 0) {
      state.SkipWithError("the cancel left the stream open");
      break;
    }
    audio::install_device_host(nullptr);
    state.ResumeTiming();
  }
  log::clear_sink();
}

void BM_StartCueOnASlowDevice(benchmark::State& state) {
  const auto cue_length = sounds::synthesize(sounds::DictationSound::Start, 48000).size();
  double played = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto fake = std::make_shared<FakeAudio>();
    audio::install_device_host(fake);
    FakeAudioDevice slow{.name = "Slow",
                         .input = false,
                         .output_config = dev::StreamConfig{1, 48000, dev::SampleFormat::F32},
                         .render_frames = 480,
                         .render_interval = 50ms};
    fake->set_default_output(fake->add_device(slow));
    state.ResumeTiming();
    if (!sounds::play_blocking(sounds::DictationSound::Start)) {
      state.SkipWithError("the cue did not play");
      break;
    }
    state.PauseTiming();
    auto streams = fake->streams();
    if (streams.empty()) {
      state.SkipWithError("no output stream was built");
      break;
    }
    const auto& rendered = std::get<std::vector<float>>(streams[0].rendered);
    played = static_cast<double>(rendered.size()) / static_cast<double>(cue_length);
    audio::install_device_host(nullptr);
    state.ResumeTiming();
  }
  state.counters["drain_limit_ms"] =
      static_cast<double>(sounds::drain_limit(sounds::DictationSound::Start).count());
  state.counters["played"] = played;
}

BENCHMARK(BM_CancelWhileRecording)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartCueOnASlowDevice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
