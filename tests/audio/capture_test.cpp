/*
 * Runs captures against a scripted fake device and checks what comes out: the clip from stop, the
 * live chunks at a recorder, and the log lines. A typical test adds a device, opens a handle
 * through start, waits until the script is delivered, then stops, cancels or drops the handle. The
 * wait matters because start can return while later buffers are still on their way. The device
 * host and the timings are global, so table rows install a new fake each, and the fixture resets
 * both at the end.
 */
#include "audio/audio.hpp"

#include "audio_fixture.hpp"
#include "support/fake_host.hpp"
#include "support/threads.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

class Capture : public AudioFixture {
 protected:
  // By default it opens the system's default input with no live receiver. A test that wants to
  // inspect the chunks keeps its own reference to the recorder it passes.
  std::expected<CaptureHandle, CaptureError> start(std::optional<std::string> device = std::nullopt,
                                                   std::shared_ptr<LiveChunkSender> live = nullptr) {
    return CaptureHandle::start_with_live(host, std::move(device), std::move(live));
  }
  FakeHost host;
};

TEST_F(Capture, StopReturnsEverythingFromTheFirstBuffer) {
  auto recorder = std::make_shared<ChunkRecorder>();
  // Quiet buffers come first, while the level gate still waits.
  add_default({.name = "mic",
               .input_config = StreamConfig{1, 16000, SampleFormat::I16},
               .script = {i16(1000, 10), i16(1000, 10), i16(3000, 2000)}});
  auto handle = start(std::nullopt, recorder);
  ASSERT_TRUE(handle) << handle.error().text();
  ASSERT_TRUE(fake->wait_scripts_delivered());
  auto clip = handle->stop();
  EXPECT_EQ(clip.sample_rate, 16000u);
  // 1000 + 1000 + 3000: the quiet buffers that arrived before the level gate passed are part of
  // the clip.
  ASSERT_EQ(clip.samples.size(), 5000u);
  // Samples come back one step lower, 10 as 9 and 2000 as 1999, so the clip is not a bit-exact
  // copy of the input.
  EXPECT_EQ(clip.samples.front(), 9);
  EXPECT_EQ(clip.samples.back(), 1999);
  // Two whole chunks went out while recording; the rest at stop.
  EXPECT_EQ(sizes(recorder->chunks()), (std::vector<std::size_t>{1920, 1920, 1160}));
  // 5000 samples at 16000 Hz last 0.3125 s. That value is exact in binary, so the tie rounds to
  // the even digit and prints as 0.312.
  EXPECT_TRUE(logs.has(log::Stream::Out, "[zenuk] capture stopped (0.312s, 5000 samples, frames_seen=true)"));
  // stop returns with the device already closed, so no wait is needed here.
  EXPECT_EQ(fake->open_streams(), 0u);
  // A spent handle gives the empty clip.
  EXPECT_TRUE(handle->stop().samples.empty());
}

TEST_F(Capture, ClipAtStopWithAndWithoutResampler) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::size_t frames;
    // Frames padded up to whole chunks, times 16000 over the rate. For 44100 frames, 43 chunks
    // hold 44032 and the 68 left over are padded to 1024, which makes 45056 frames and about 16347
    // samples.
    double expected;  // clip samples
  };
  // With a resampler the pending frames are padded to a whole 1024-frame
  // chunk, so the clip holds the resampled padding too.
  const Case cases[] = {
      {"16 kHz: every frame, nothing added", 16000, 16100, 16100},
      {"48 kHz: 48100 frames are padded to 48128", 48000, 48100, 48128 / 3.0},
      {"44.1 kHz", 44100, 44100, 44032 * 16000.0 / 44100 + 1024 * 16000.0 / 44100},
      {"96 kHz on a whole chunk adds nothing", 96000, 96256, 96256 / 6.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's fake for this row, so its streams and default device start out empty.
    auto f = std::make_shared<FakeAudio>();
    audio::install_device_host(f);
    std::vector<FakeBuffer> script;
    // 4000 is no multiple of 1024, so resampled rows must carry leftover frames from one buffer to
    // the next. The last buffer is shorter: 48100 frames make twelve of 4000 and one of 100.
    for (std::size_t at = 0; at < c.frames; at += 4000)
      script.push_back(f32(std::min<std::size_t>(4000, c.frames - at), 0.3f));
    f->set_default_input(f->add_device(
        {.name = "mic", .input_config = StreamConfig{1, c.rate, SampleFormat::F32}, .script = script}));
    auto recorder = std::make_shared<ChunkRecorder>();
    auto handle = start(std::nullopt, recorder);
    ASSERT_TRUE(handle) << handle.error().text();
    ASSERT_TRUE(f->wait_scripts_delivered());
    auto clip = handle->stop();
    // The expected value can be a fraction, such as 16042.67 for 48128 / 3, and the resampler may
    // round either way, hence the margin.
    EXPECT_NEAR(static_cast<double>(clip.samples.size()), c.expected, 1.5);
    std::size_t live = 0;
    for (auto n : sizes(recorder->chunks())) live += n;
    EXPECT_EQ(live, clip.samples.size());  // the final chunk carries the flush too
  }
}

// The layer still holds the sink when the worker stops: the clip is taken
// out under the lock, the final chunk goes out, and the resampler is not
// flushed; the live queue closes only when the layer lets go.
TEST_F(Capture, StopWhileTheLayerStillHoldsTheSink) {
  // The flag lives in a shared pointer because the test reads it after the recorder, and with it
  // the recorder's own member, is gone.
  struct Closing : ChunkRecorder {
    ~Closing() override { *closed = true; }
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  };
  auto recorder = std::make_shared<Closing>();
  auto closed = recorder->closed;
  // Watches the recorder without keeping it alive; a strong reference here would stop its
  // destructor from running.
  std::weak_ptr<Closing> watch = recorder;
  add_default({.name = "mic",
               .input_config = StreamConfig{1, 48000, SampleFormat::F32},
               .script = {f32(48000 + 500, 0.3f)},
               .linger = true});
  // The test gives up its reference, so from here on the capture side alone decides how long the
  // recorder lives.
  auto handle = start(std::nullopt, std::move(recorder));
  ASSERT_TRUE(handle) << handle.error().text();
  ASSERT_TRUE(fake->wait_scripts_delivered());
  auto clip = handle->stop();
  // 46 whole chunks went through the resampler; the 896 pending frames did not.
  EXPECT_LE(clip.samples.size(), 46u * 1024 / 3 + 1);
  EXPECT_GT(clip.samples.size(), 46u * 1024 / 3 - 1300);
  // This succeeds just because the layer's sink still holds the sender after stop has returned.
  auto live = watch.lock();
  ASSERT_TRUE(live);
  std::size_t sent = 0;
  for (auto n : sizes(live->chunks())) sent += n;
  // Live audio and clip agree even though the sink could not be taken back: the final chunk holds
  // the samples not yet sent.
  EXPECT_EQ(sent, clip.samples.size());
  EXPECT_LT(live->chunks().back().size(), 1920u);
  // The strong reference from lock must go first. Otherwise the check below would pass for the
  // wrong reason, and the wait at the end would run out.
  live.reset();
  EXPECT_FALSE(*closed);
  fake->release_lingering();
  // The worker lets go of its reference as it ends, just after the reply.
  auto deadline = Clock::now() + WAIT_LIMIT;
  while (!*closed && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*closed);
}

// Covers the ways a start can fail or pass: the frames gate, the level gate, and errors from
// reading the config, building the stream and starting it.
TEST_F(Capture, StartGates) {
  struct Case {
    const char* name;
    FakeAudioDevice device;
    // The full error text the start must fail with; with no value the start must succeed.
    std::optional<std::string> error;
    std::optional<std::string> line;  // on standard error
  };
  // The level gate asks for any signal at all, not for loudness. A 16-bit -1 passes, and so does
  // 1e-6 in f32, about 0.03 of a 16-bit step, while 3200 zeros are refused. -32768 has no positive
  // 16-bit counterpart, so its magnitude is held at 32767.
  const Case cases[] = {
      {"no frames within the limit", {.name = "mic"}, "no input device", std::nullopt},
      {"only zeros in strict mode (muted or suspended)",
       {.name = "mic", .script = {i16(1600, 0), i16(1600, 0)}},
       "no input device",
       "[zenuk] mic stream silent at start (peak=0) — treating as unavailable (FR-D-10)"},
      {"a quiet room's noise passes",
       {.name = "mic", .script = {i16(1600, 0), i16(1600, 40)}},
       std::nullopt,
       std::nullopt},
      {"one step off zero passes", {.name = "mic", .script = {i16(1600, -1)}}, std::nullopt, std::nullopt},
      {"f32 noise below one 16-bit step passes",
       {.name = "mic",
        .input_config = StreamConfig{1, 16000, SampleFormat::F32},
        .script = {f32(10, 0.0f), f32(10, 1e-6f)}},
       std::nullopt,
       std::nullopt},
      {"f32 zeros are refused",
       {.name = "mic",
        .input_config = StreamConfig{1, 16000, SampleFormat::F32},
        .script = {f32(1600, 0.0f)}},
       "no input device",
       "[zenuk] mic stream silent at start (peak=0) — treating as unavailable (FR-D-10)"},
      {"-32768 counts as 32767", {.name = "mic", .script = {i16(10, -32768)}}, std::nullopt, std::nullopt},
      {"f32 level is scaled by 32768",
       {.name = "mic",
        .input_config = StreamConfig{1, 16000, SampleFormat::F32},
        .script = {f32(10, 64.0f / 32768.0f)}},
       std::nullopt,
       std::nullopt},
      {"input config unreadable",
       {.name = "mic", .input_config = fail("device busy")},
       "input config: device busy",
       std::nullopt},
      {"unsupported format",
       {.name = "mic", .input_config = StreamConfig{1, 16000, SampleFormat::I32}},
       "unsupported sample format: I32",
       std::nullopt},
      {"f64 too",
       {.name = "mic", .input_config = StreamConfig{1, 16000, SampleFormat::F64}},
       "unsupported sample format: F64",
       std::nullopt},
      {"build f32",
       {.name = "mic", .input_config = StreamConfig{1, 16000, SampleFormat::F32}, .build_error = "gone"},
       "build f32 stream: gone",
       std::nullopt},
      {"build i16", {.name = "mic", .build_error = "gone"}, "build i16 stream: gone", std::nullopt},
      {"build u16",
       {.name = "mic", .input_config = StreamConfig{1, 16000, SampleFormat::U16}, .build_error = "gone"},
       "build u16 stream: gone",
       std::nullopt},
      {"start fails", {.name = "mic", .start_error = "suspended"}, "play stream: suspended", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The gates refuse a device that sends nothing, or only zeros, once
    // their wait ends; the others pass as soon as the script arrives.
    auto t = audio::timings();
    // Marks the rows that must sit out a gate's whole limit. A row without an error compares
    // unequal, since an empty optional differs from any text.
    const bool refused_by_a_gate = c.error == "no input device";
    // Both limits are set anew in each row, because the timings read back above still carry the
    // values of the row before.
    t.frames_limit = refused_by_a_gate ? 150ms : WAIT_LIMIT;
    t.level_limit = refused_by_a_gate ? 100ms : WAIT_LIMIT;
    audio::set_timings(t);
    // A log capture per row keeps a line from an earlier row from satisfying this one.
    LogCapture case_logs;
    auto f = std::make_shared<FakeAudio>();
    audio::install_device_host(f);
    f->set_default_input(f->add_device(c.device));
    auto recorder = std::make_shared<ChunkRecorder>();
    auto handle = start(std::nullopt, recorder);
    if (c.error) {
      ASSERT_FALSE(handle);
      EXPECT_EQ(handle.error().text(), *c.error);
      // A failed start leaves no handle to clean up with, so the capture code itself has to
      // release whatever it opened.
      EXPECT_TRUE(f->wait_all_released());
    } else {
      ASSERT_TRUE(handle) << handle.error().text();
      handle->cancel();
    }
    if (c.line) {
      EXPECT_TRUE(case_logs.has(log::Stream::Err, *c.line));
    }
  }
}

// Takes the two gates one after the other: the first late buffer is silent and satisfies the
// frames gate alone, the second brings the level.
TEST_F(Capture, LateFramesWithinTheLimitStart) {
  add_default({.name = "mic"});  // delivers nothing by itself
  // start blocks until its gates pass, so the buffers have to come from another thread.
  std::thread late([&] {
    auto deadline = Clock::now() + WAIT_LIMIT;
    // The empty check comes first, so the first stream is not read before it exists. The deadline
    // ends the loop if no stream ever starts.
    while ((fake->streams().empty() || !fake->streams()[0].started) && Clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(60ms);
    fake->deliver(i16(160, 0));
    std::this_thread::sleep_for(40ms);
    fake->deliver(i16(160, 500));
  });
  auto handle = start();
  // Joined before the ASSERT, which may return early; destroying a thread that is still joinable
  // ends the whole program.
  late.join();
  ASSERT_TRUE(handle) << handle.error().text();
  // 160 + 160: the silent buffer counts as recorded audio too.
  EXPECT_EQ(handle->stop().samples.size(), 320u);
}

// The fake has no device at all, so the start fails without opening a stream.
TEST_F(Capture, NoDefaultDeviceOrHost) {
  auto handle = start();
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), CaptureError::no_input_device());
  EXPECT_EQ(handle.error().text(), "no input device");
  EXPECT_TRUE(fake->streams().empty());
}

TEST_F(Capture, ErrorTexts) {
  EXPECT_EQ(CaptureError::worker_stopped().text(), "capture worker stopped");
  // The text handed to msg comes back unchanged, with no prefix.
  EXPECT_EQ(CaptureError::msg("spawn capture worker: x").text(), "spawn capture worker: x");
}

TEST_F(Capture, PreferredDeviceChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> preferred;
    std::string opened;
    std::optional<std::string> out_line, err_line;
  };
  // The preferred name is trimmed and then compared exactly: "  USB Mic \t" finds "USB Mic", but
  // "usb mic" does not. A name of blanks trims to nothing and counts as no preference, so it
  // brings no fallback warning.
  const Case cases[] = {
      {"spaces around the name", "  USB Mic \t", "USB Mic", "[zenuk] using input device \"USB Mic\"",
       std::nullopt},
      {"missing falls back", "Headset", "Built-in", std::nullopt,
       "[zenuk] preferred input \"Headset\" not found; falling back to OS default"},
      {"byte for byte: case matters", "usb mic", "Built-in", std::nullopt,
       "[zenuk] preferred input \"usb mic\" not found; falling back to OS default"},
      {"blank is the default", "   ", "Built-in", std::nullopt, std::nullopt},
      {"none is the default", std::nullopt, "Built-in", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture case_logs;
    auto f = std::make_shared<FakeAudio>();
    audio::install_device_host(f);
    // Listed first and with a name that cannot be read, so the search has to step over it to reach
    // the devices behind it.
    f->add_device({.name = "unnamed", .name_error = "no name", .script = {i16(10, 900)}});
    f->set_default_input(f->add_device({.name = "Built-in", .script = {i16(10, 900)}}));
    f->add_device({.name = "USB Mic", .script = {i16(10, 900)}});
    auto handle = start(c.preferred);
    ASSERT_TRUE(handle) << handle.error().text();
    // Names the device of the first stream opened, which shows the choice itself and not just what
    // was logged.
    EXPECT_EQ(f->streams().at(0).device, c.opened);
    if (c.out_line) {
      EXPECT_TRUE(case_logs.has(log::Stream::Out, *c.out_line));
    }
    if (c.err_line) {
      EXPECT_TRUE(case_logs.has(log::Stream::Err, *c.err_line));
    }
    // Rows without an error line must also stay free of the fallback warning, so a needless one is
    // caught.
    if (!c.err_line) {
      EXPECT_FALSE(case_logs.has_prefix(log::Stream::Err, "[zenuk] preferred input"));
    }
    handle->cancel();
  }
}

TEST_F(Capture, UnreadableDeviceListFallsBack) {
  add_default({.name = "Built-in", .script = {i16(10, 900)}});
  // A failed listing is handled like a missing device: same log line, same fallback, and the start
  // still succeeds.
  fake->fail_listing("server busy");
  auto handle = start("USB Mic");
  ASSERT_TRUE(handle) << handle.error().text();
  EXPECT_TRUE(logs.has(log::Stream::Err,
                       "[zenuk] preferred input \"USB Mic\" not found; falling back to OS default"));
  handle->cancel();
}

// An error reported by the stream does not end the capture: the handle stays usable and stop
// returns all 1600 samples recorded before it.
TEST_F(Capture, StreamErrorMidRecordingIsLoggedAndTheClipKept) {
  add_default({.name = "mic", .script = {i16(1600, 900)}, .error_after_script = "device unplugged"});
  auto handle = start();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(fake->wait_scripts_delivered());
  auto clip = handle->stop();
  EXPECT_EQ(clip.samples.size(), 1600u);
  EXPECT_TRUE(logs.has(log::Stream::Err, "[zenuk] FakeAudio stream error: device unplugged"));
}

TEST_F(Capture, CancelDiscardsAndReleases) {
  auto recorder = std::make_shared<ChunkRecorder>();
  // 1000 samples are fewer than a live chunk of 1920, so none goes out while recording. A chunk at
  // the recorder could come just from a final send, which cancel must not make.
  add_default({.name = "mic", .script = {i16(1000, 900)}});
  auto handle = start(std::nullopt, recorder);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(fake->wait_scripts_delivered());
  // The worker lets the device go before it answers the cancel, so the
  // stream is closed by the time cancel returns (its time is measured in
  // bench/audio/capture_release_bench).
  handle->cancel();
  EXPECT_EQ(fake->open_streams(), 0u);
  EXPECT_TRUE(recorder->chunks().empty());  // unsent live audio is dropped
  // This line belongs to stop; neither cancel nor a dropped handle writes it.
  EXPECT_FALSE(logs.has_prefix(log::Stream::Out, "[zenuk] capture stopped"));
  // A spent handle neither waits nor fails.
  handle->cancel();
  EXPECT_TRUE(handle->stop().samples.empty());
}

TEST_F(Capture, DroppedHandleReleasesTheDevice) {
  add_default({.name = "mic", .script = {i16(1000, 900)}});
  {
    // The inner block ends the handle's life without stop or cancel, leaving the release to its
    // destructor.
    auto handle = start();
    ASSERT_TRUE(handle);
    EXPECT_EQ(fake->open_streams(), 1u);
  }
  // Waits for the release, as the stream may close a little after the handle is gone.
  EXPECT_TRUE(fake->wait_all_released());
  EXPECT_FALSE(logs.has_prefix(log::Stream::Out, "[zenuk] capture stopped"));
}

TEST_F(Capture, EachStartHasItsOwnWorker) {
  add_default({.name = "mic", .script = {i16(1000, 900)}});
  std::vector<std::string> threads;
  // Guards the list, since the observer may be called from more than one thread.
  std::mutex m;
  set_spawn_observer([&](const std::string& name) {
    std::lock_guard lock(m);
    threads.push_back(name);
  });
  auto first = start();
  auto second = start();
  // Removed before the ASSERT, which may return early: the observer refers to locals of this test
  // and must not outlive them.
  set_spawn_observer(nullptr);
  ASSERT_TRUE(first && second);
  // Both starts spawn a thread of the same name, so two entries mean two workers and not one
  // shared.
  EXPECT_EQ(threads, (std::vector<std::string>{"zenuk-capture", "zenuk-capture"}));
  EXPECT_EQ(fake->open_streams(), 2u);
  // Each handle returns its own 1000 samples, so two captures open on one device neither share nor
  // split the audio.
  EXPECT_EQ(first->stop().samples.size(), 1000u);
  EXPECT_EQ(second->stop().samples.size(), 1000u);
}

}  // namespace
}  // namespace quorvel
