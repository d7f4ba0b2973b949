/*
 * Checks how device audio becomes a 16 kHz mono clip of 16-bit samples. The first test covers the
 * conversion of a single value, the fixture tests run whole streams against a scripted fake
 * device, and the SampleSink tests push frames directly. In a sink, mono frames go through the
 * resampler if there is one, are added to samples, and are also cut into live chunks while a
 * receiver is attached. Input that does not fill a resampler block or a live chunk waits in
 * pending or live_buffer until flush_resampler or send_final_chunk is called.
 */
#include "audio/audio.hpp"

#include "audio_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvel {
namespace {

using namespace testing;

TEST(FloatToI16, EdgeValues) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // The value is limited to -1..1, multiplied by 32767 and cut towards zero, so 0.5 gives 16383.5
  // and then 16383. The scale is the same on both sides, which is why -32768 never comes out. NaN
  // becomes silence. The last row is the integer 2000 divided by 32768: scaled back it is 1999.94,
  // so 1999.
  const Case cases[] = {
      {0.0f, 0},
      {1.0f, 32767},
      {-1.0f, -32767},
      {1.5f, 32767},
      {-1.5f, -32767},
      {0.5f, 16383},
      {-0.5f, -16383},
      {1e-5f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
      {2000.0f / 32768.0f, 1999},
  };
  for (const auto& c : cases) EXPECT_EQ(audio::float_to_i16(c.in), c.out) << c.in;
}

// What a device delivers, and the clip samples it becomes.
struct StreamCase {
  const char* name;
  StreamConfig config;
  // Samples are interleaved: one value per channel, frame after frame.
  FakeBuffer delivered;
  std::vector<std::int16_t> clip;
};

class StreamConversion : public AudioFixture {};

TEST_F(StreamConversion, FormatsAndChannelsBecomeMono16k) {
  // Integers are divided by 32768 but multiplied by 32767 on the way back, and the fraction is
  // cut, so 1000 returns as 999. Channels are averaged first: 100 to 600 average 350 and give 349,
  // while six times -6 gives -5 because the cut goes towards zero. Unsigned samples have their
  // middle at 32768, so 33768 means 1000 and also ends as 999.
  const StreamCase cases[] = {
      {"f32 mono",
       {1, 16000, SampleFormat::F32},
       std::vector<float>{0.5f, -1.0f, 1.5f, 0.0f},
       {16383, -32767, 32767, 0}},
      {"f32 stereo frame (0.5, -0.5) is 0; a partial frame is dropped",
       {2, 16000, SampleFormat::F32},
       std::vector<float>{0.5f, -0.5f, 1.0f, 0.0f, 0.25f},
       {0, 16383}},
      {"i16 mono is not bit for bit",
       {1, 16000, SampleFormat::I16},
       std::vector<std::int16_t>{32767, -32768, 1000, 0},
       {32766, -32767, 999, 0}},
      {"i16 stereo (1000, 3000) is 1999",
       {2, 16000, SampleFormat::I16},
       std::vector<std::int16_t>{1000, 3000},
       {1999}},
      {"i16 six channels",
       {6, 16000, SampleFormat::I16},
       std::vector<std::int16_t>{100, 200, 300, 400, 500, 600, -6, -6, -6, -6, -6, -6},
       {349, -5}},
      {"u16 mono flips the top bit",
       {1, 16000, SampleFormat::U16},
       std::vector<std::uint16_t>{33768, 32768, 0, 65535},
       {999, 0, -32767, 32766}},
      {"u16 stereo", {2, 16000, SampleFormat::U16}, std::vector<std::uint16_t>{33768, 35768}, {1999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake host for each row means that streams().at(0) below is the stream this row opened.
    auto fake_host = std::make_shared<FakeAudio>();
    audio::install_device_host(fake_host);
    fake_host->set_default_input(
        fake_host->add_device({.name = "mic", .input_config = c.config, .script = {c.delivered}}));
    auto started = audio::start_stream(std::nullopt, false, nullptr);
    ASSERT_TRUE(started) << started.error().text();
    // The scripted buffer has to arrive in full first; then the stream is released, so nothing can
    // add to the samples while they are compared. The sink stays valid after its stream is gone.
    ASSERT_TRUE(fake_host->wait_scripts_delivered());
    started->stream.reset();
    EXPECT_EQ(started->sink->sink.samples, c.clip);
    EXPECT_EQ(started->stream_rate, 16000u);
    EXPECT_EQ(fake_host->streams().at(0).settings, (audio::device::StreamSettings{c.config.channels, 16000}));
  }
}

TEST_F(StreamConversion, RateChoiceAndResampler) {
  struct RateCase {
    const char* name;
    StreamConfig config;
    // No value leaves the fake's ranges unset, while a failed Result makes reading them fail; the
    // two are different situations for the code that picks the rate.
    std::optional<Result<std::vector<ConfigRange>>> ranges;
    std::uint32_t stream_rate;
    bool resampler;
  };
  // The first range ends at 12000 and does not hold 16 kHz; the second does. The search therefore
  // has to go on past a range that does not fit.
  const std::vector<ConfigRange> with_16k = {{1, 8000, 12000, SampleFormat::I16},
                                             {2, 8000, 96000, SampleFormat::F32}};
  // 16 kHz is used when it is the default or lies in a supported range. Otherwise the device keeps
  // its default rate and a resampler is attached, as it is when the ranges cannot be read and the
  // default is not 16 kHz.
  const RateCase cases[] = {
      {"16 kHz default", {1, 16000, SampleFormat::I16}, std::nullopt, 16000, false},
      {"a 48 kHz device with a range holding 16 kHz opens at 16 kHz",
       {2, 48000, SampleFormat::F32},
       with_16k,
       16000,
       false},
      {"48 kHz only", {1, 48000, SampleFormat::F32}, std::nullopt, 48000, true},
      {"44.1 kHz only", {1, 44100, SampleFormat::I16}, std::nullopt, 44100, true},
      {"96 kHz only", {2, 96000, SampleFormat::F32}, std::nullopt, 96000, true},
      {"unreadable ranges keep the default rate",
       {1, 48000, SampleFormat::F32},
       Result<std::vector<ConfigRange>>(fail("busy")),
       48000,
       true},
      {"unreadable ranges at 16 kHz need no resampler",
       {1, 16000, SampleFormat::F32},
       Result<std::vector<ConfigRange>>(fail("busy")),
       16000,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake_host = std::make_shared<FakeAudio>();
    audio::install_device_host(fake_host);
    fake_host->set_default_input(fake_host->add_device({.name = "mic",
                                                        .input_config = c.config,
                                                        .ranges = c.ranges,
                                                        .script = {f32(c.config.channels * 10, 0.1f)}}));
    auto started = audio::start_stream(std::nullopt, false, nullptr);
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(started->stream_rate, c.stream_rate);
    EXPECT_EQ(fake_host->streams().at(0).settings.sample_rate, c.stream_rate);
    EXPECT_EQ(started->sink->sink.resampler != nullptr, c.resampler);
    // For 48 kHz the ratio is 1/3 and the cutoff 0.95 / 3, about 0.317. Keeping the cutoff just
    // below the ratio removes what the lower output rate cannot represent and would otherwise fold
    // back as false tones.
    if (c.resampler) {
      EXPECT_DOUBLE_EQ(started->sink->sink.resampler->ratio(), 16000.0 / c.stream_rate);
      EXPECT_FLOAT_EQ(started->sink->sink.resampler->cutoff(),
                      0.95f * static_cast<float>(16000.0 / c.stream_rate));
    }
    // The peak is 0.1 * 32767 = 3276.7, cut to 3276. Ten frames do not fill a resampler block of
    // 1024, so in the resampled rows this peak cannot come from resampled output.
    EXPECT_TRUE(logs.has(log::Stream::Out,
                         fmt::format("[zenuk] capture started (device rate {} Hz → 16000 Hz mono i16, "
                                     "frames_seen=true, peak=3276)",
                                     c.stream_rate)));
  }
}

TEST(SampleSink, ResamplesIn1024FrameChunks) {
  auto resampler = audio::Resampler::create(48000);
  ASSERT_TRUE(resampler);
  audio::SampleSink sink;
  sink.resampler = std::move(*resampler);
  // One frame short of a block, so everything must wait in pending and no sample may appear.
  std::vector<float> tone(1023);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
  sink.push_mono_f32(tone);
  EXPECT_TRUE(sink.samples.empty());
  EXPECT_EQ(sink.pending.size(), 1023u);
  // The 1024th frame completes a chunk; the filter hands out its share of it.
  std::size_t bursts = 0;
  // With 1023 frames waiting, each push of 1024 completes exactly one block and leaves 1023 behind
  // again. That makes it possible to count the pushes that produced output.
  for (int k = 0; k < 30; ++k) {
    std::size_t before = sink.samples.size();
    sink.push_mono_f32(std::vector<float>(1024, 0.25f));
    bursts += sink.samples.size() > before;
  }
  EXPECT_EQ(sink.pending.size(), 1023u);
  EXPECT_GE(bursts, 25u);  // the filter fills up first
  // 30 chunks at ratio 1/3 are about 10240 samples, less what the filter
  // still holds (under 80 ms).
  EXPECT_LE(sink.samples.size(), 10240u);
  EXPECT_GE(sink.samples.size(), 10240u - 1280u);
  // The flush fills the 1023 waiting frames up to 1024 with a single zero and also draws out what
  // the filter holds. That makes 31 blocks, so 31 * 1024 / 3, about 10581 samples, are expected in
  // the end.
  sink.flush_resampler();
  EXPECT_TRUE(sink.pending.empty());
  // Everything that went in comes out, with the zero padding of the last chunk.
  EXPECT_NEAR(static_cast<double>(sink.samples.size()), 31 * 1024 / 3.0, 2.0);
}

TEST(SampleSink, LiveChunking) {
  struct Case {
    const char* name;
    std::size_t routed;
    std::vector<std::size_t> chunks;  // sent while routing
    std::size_t left;                 // in the live buffer
    std::vector<std::size_t> after_final;
  };
  // A live chunk is 1920 samples, 120 ms at 16 kHz. The final call sends a shorter remainder but
  // no empty chunk, so 0 and 1920 samples add nothing at that point.
  const Case cases[] = {
      {"none when empty", 0, {}, 0, {}},
      {"1919 make none", 1919, {}, 1919, {1919}},
      {"exactly 1920 make one and leave nothing", 1920, {1920}, 0, {1920}},
      {"3841 make two and a final one-sample chunk", 3841, {1920, 1920}, 1, {1920, 1920, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<ChunkRecorder>();
    audio::SampleSink sink;
    sink.live = recorder;
    std::vector<float> input(c.routed);
    // The values change from sample to sample, so a swapped, lost or repeated piece would show
    // when the chunks are joined.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 100) / 100.0f;
    // Delivered in uneven buffers, as a device does.
    for (std::size_t at = 0; at < input.size(); at += 700)
      sink.push_mono_f32(
          std::span<const float>(input).subspan(at, std::min<std::size_t>(700, input.size() - at)));
    // Checked before the final call, because the number of chunks sent and what is left over can
    // no longer be told apart after it.
    EXPECT_EQ(sizes(recorder->chunks()), c.chunks);
    EXPECT_EQ(sink.live_buffer.size(), c.left);
    sink.send_final_chunk();
    auto chunks = recorder->chunks();
    EXPECT_EQ(sizes(chunks), c.after_final);
    // The chunks are the clip, in order.
    std::vector<std::int16_t> joined;
    for (const auto& ch : chunks) joined.insert(joined.end(), ch.begin(), ch.end());
    // Live sending copies the samples and does not take them from the clip.
    EXPECT_EQ(joined, sink.samples);
  }
}

TEST(SampleSink, GoneReceiverStopsChunksButNotTheClip) {
  auto recorder = std::make_shared<ChunkRecorder>();
  audio::SampleSink sink;
  sink.live = recorder;
  sink.push_mono_f32(std::vector<float>(1920, 0.1f));
  recorder->close();
  // Enough for two chunks: the first attempt fails and detaches the receiver, so the second chunk
  // must not be tried. The clip still gets all 3840 samples, 5760 in total.
  sink.push_mono_f32(std::vector<float>(1920 * 2, 0.1f));
  EXPECT_EQ(sink.live, nullptr);
  EXPECT_EQ(recorder->attempts(), 2);  // the failed send, then no more
  EXPECT_EQ(sink.samples.size(), 1920u * 3);
  // With no receiver attached, the final call has nobody to send to and must do nothing.
  sink.send_final_chunk();
  EXPECT_EQ(recorder->attempts(), 2);
}

}  // namespace
}  // namespace quorvel
