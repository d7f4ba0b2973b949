/*
 * Checks the dictation cues from samples to speaker. The first tests compare synthesised samples,
 * and their conversion to three output formats, with exact numbers and need no device. The Cues
 * tests register an output with a fake audio host, play a cue and read back the streams the fake
 * recorded. Where the sound runs on its own thread, the test polls with a deadline, because the
 * call may return before the cue has ended.
 */
#include "audio/sounds.hpp"

#include "audio_fixture.hpp"
#include "data/config.hpp"
#include "support/fake_host.hpp"
#include "support/threads.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace quorvel {
namespace {

using namespace testing;
using sounds::DictationSound;
using Clock = std::chrono::steady_clock;

TEST(CueSynthesis, LengthsAndLimits) {
  struct Case {
    DictationSound cue;
    std::uint32_t rate;
    std::size_t length;
    float limit;
  };
  // Lengths follow the rate: the start cue lasts 0.48 s (48000 * 0.48 = 23040) and the done cue
  // 0.12 s (44100 * 0.12 = 5292). At a rate of 1 the product is below one sample, yet one sample
  // is still expected.
  const Case cases[] = {
      {DictationSound::Start, 48000, 23040, 0.12f}, {DictationSound::Done, 48000, 5760, 0.08f},
      {DictationSound::Start, 44100, 21168, 0.12f}, {DictationSound::Done, 44100, 5292, 0.08f},
      {DictationSound::Start, 1, 1, 0.12f},         {DictationSound::Done, 16000, 1920, 0.08f},
  };
  for (const auto& c : cases) {
    auto samples = sounds::synthesize(c.cue, c.rate);
    ASSERT_EQ(samples.size(), c.length) << c.rate;
    EXPECT_EQ(samples[0], 0.0f);  // the attack starts from silence
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::fabs(s));
    EXPECT_LE(peak, c.limit);
    // The one-sample cue holds just the silent first sample, so a lower bound on its peak would
    // fail.
    if (c.length > 1000) {
      EXPECT_GT(peak, c.limit / 4);
    }
  }
  EXPECT_EQ(static_cast<int>(DictationSound::Start), 0);
  EXPECT_EQ(static_cast<int>(DictationSound::Done), 1);
  EXPECT_EQ(sounds::drain_limit(DictationSound::Start), 600ms);
  EXPECT_EQ(sounds::drain_limit(DictationSound::Done), 220ms);
}

TEST(CueSynthesis, FollowsTheToneFormula) {
  auto start = sounds::synthesize(DictationSound::Start, 48000);
  // Past the attack: the three partials under the decay.
  const std::size_t i = 4800;
  // Sample 4800 at 48 kHz is t = 0.1 s, so the decay factor is exp(-0.078 / 0.22), about 0.70.
  float t = static_cast<float>(i) / 48000.0f;
  float tone = 0.055f * std::sin(2249.3804f * t) + 0.008f * std::sin(3374.0706f * t) +
               0.006f * std::sin(1124.6902f * t);
  EXPECT_FLOAT_EQ(start[i], tone * std::exp(-(t - 0.022f) / 0.22f));
}

TEST(CueRender, FormatsAndChannels) {
  sounds::CuePlayback cue;
  cue.samples = {0.5f, -0.25f};
  std::vector<std::int16_t> stereo(8);
  sounds::run_i16(cue, stereo, 2);
  // 0.5 * 32767 = 16383.5 is cut to 16383 and -0.25 gives -8191, both towards zero. Each mono
  // sample fills both channels, and the two frames past the cue are silence, which is also what
  // sets done.
  EXPECT_EQ(stereo, (std::vector<std::int16_t>{16383, 16383, -8191, -8191, 0, 0, 0, 0}));
  EXPECT_TRUE(cue.done->load());

  sounds::CuePlayback u;
  u.samples = {1.0f, -1.0f, 2.0f};
  std::vector<std::uint16_t> out(5);
  sounds::run_u16(u, out, 1);
  // The range -1 to 1 maps onto 0 to 65535. The 2.0 is clamped to the top, and silence is the
  // midpoint 32767, not 0.
  EXPECT_EQ(out, (std::vector<std::uint16_t>{65535, 0, 65535, 32767, 32767}));

  sounds::CuePlayback f;
  f.samples = {0.1f};
  std::vector<float> fout(6, 9.0f);
  sounds::run_f32(f, fout, 3);
  EXPECT_EQ(fout, (std::vector<float>{0.1f, 0.1f, 0.1f, 0, 0, 0}));

  sounds::CuePlayback exact;
  exact.samples = {0.1f, 0.2f};
  std::vector<float> two(2);
  sounds::run_f32(exact, two, 1);
  EXPECT_FALSE(exact.done->load());  // done only once asked past the end
}

class Cues : public AudioFixture {
 protected:
  // Forces the device to be an output and makes it the default, so a cue played afterwards goes to
  // the device added last.
  std::size_t add_output(FakeAudioDevice d) {
    d.input = false;
    auto i = fake->add_device(std::move(d));
    fake->set_default_output(i);
    return i;
  }
};

TEST_F(Cues, PlaysOnTheDefaultOutputAtItsRate) {
  add_output({.name = "Speakers",
              .output_config = StreamConfig{2, 44100, SampleFormat::I16},
              .render_frames = 4410});
  ASSERT_TRUE(sounds::play_blocking(DictationSound::Done));
  auto streams = fake->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0].output);
  EXPECT_TRUE(streams[0].released);
  EXPECT_EQ(streams[0].settings, (audio::device::StreamSettings{2, 44100}));
  auto& rendered = std::get<std::vector<std::int16_t>>(streams[0].rendered);
  auto cue = sounds::synthesize(DictationSound::Done, 44100);
  // The cue has 5292 frames and the device asks for 4410 at a time, so it ends inside the second
  // request; the rest of that buffer is the silence checked at the end.
  ASSERT_GE(rendered.size(), cue.size() * 2);
  for (std::size_t i = 0; i < cue.size(); ++i) {
    ASSERT_EQ(rendered[2 * i], audio::float_to_i16(cue[i])) << i;
    ASSERT_EQ(rendered[2 * i + 1], rendered[2 * i]) << i;
  }
  EXPECT_EQ(rendered.back(), 0);
}

TEST_F(Cues, SlowDeviceIsCutOff) {
  // 10 ms of audio every 50 ms: the start cue would take 2.4 s.
  add_output({.name = "Slow",
              .output_config = StreamConfig{1, 48000, SampleFormat::F32},
              .render_frames = 480,
              .render_interval = 50ms});
  // Returning with part of the cue unplayed and the stream released is the
  // cut-off; how soon it comes is measured in bench/audio/capture_release_bench.
  ASSERT_TRUE(sounds::play_blocking(DictationSound::Start));
  auto streams = fake->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0].released);
  auto& rendered = std::get<std::vector<float>>(streams[0].rendered);
  // The full cue needs 23040 / 480 = 48 requests. At 50 ms each, only about a dozen fit into this
  // cue's 600 ms drain limit.
  EXPECT_LT(rendered.size(), sounds::synthesize(DictationSound::Start, 48000).size());
}

TEST_F(Cues, Failures) {
  struct Case {
    const char* name;
    std::optional<FakeAudioDevice> device;
    std::string error;
  };
  const Case cases[] = {
      {"no output device", std::nullopt, "no output device"},
      {"config", FakeAudioDevice{.name = "out", .output_config = fail("busy")}, "output config: busy"},
      {"format", FakeAudioDevice{.name = "out", .output_config = StreamConfig{2, 48000, SampleFormat::I32}},
       "unsupported output format: I32"},
      {"build", FakeAudioDevice{.name = "out", .build_error = "refused"}, "build output stream: refused"},
      {"start", FakeAudioDevice{.name = "out", .start_error = "suspended"}, "play output stream: suspended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case keeps an earlier case's device from becoming the default output
    // of the next.
    auto f = std::make_shared<FakeAudio>();
    audio::install_device_host(f);
    if (c.device) {
      auto d = *c.device;
      d.input = false;
      f->set_default_output(f->add_device(d));
    }
    auto played = sounds::play_blocking(DictationSound::Start);
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error(), c.error);
  }
}

TEST_F(Cues, SwitchDecidesWhetherAThreadStarts) {
  add_output({.name = "Speakers", .render_frames = 48000});
  struct Case {
    const char* name;
    std::optional<bool> sounds;  // none: no configuration state
    bool plays;
  };
  const Case cases[] = {{"off", false, false}, {"on", true, true}, {"no configuration", std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    if (c.sounds) {
      ZenukConfig config;
      config.dictation_sounds = *c.sounds;
      host.manage(ConfigState{config, "config.json"});
    }
    std::vector<std::string> threads;
    std::mutex m;
    set_spawn_observer([&](const std::string& n) {
      std::lock_guard lock(m);
      threads.push_back(n);
    });
    auto before = fake->streams().size();
    sounds::play_if_enabled(host, DictationSound::Done);
    // The observer holds references to this iteration's list and mutex, so it has to be removed
    // before they go out of scope.
    set_spawn_observer(nullptr);
    EXPECT_EQ(threads,
              c.plays ? std::vector<std::string>{"zenuk-dictation-sound"} : std::vector<std::string>{});
    if (c.plays) {
      auto deadline = Clock::now() + WAIT_LIMIT;
      // The size is tested first, so back() is not called on an empty list while the new thread
      // has yet to open its stream.
      while ((fake->streams().size() == before || !fake->streams().back().released) &&
             Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(fake->streams().back().released);
    }
    EXPECT_EQ(fake->streams().size(), before + (c.plays ? 1 : 0));
  }
}

TEST_F(Cues, ThreadLogsWhatWentWrong) {
  sounds::play(DictationSound::Start);
  auto deadline = Clock::now() + WAIT_LIMIT;
  // Waits for the prefix alone, so a message with another reason ends the wait at once and fails
  // the exact comparison below.
  while (!logs.has_prefix(log::Stream::Err, "[zenuk] dictation sound skipped") && Clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(logs.has(log::Stream::Err, "[zenuk] dictation sound skipped: no output device"));
}

}  // namespace
}  // namespace quorvel
