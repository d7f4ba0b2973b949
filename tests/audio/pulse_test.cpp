// The PulseAudio adapter against a private sound server: a pipe-fed
// microphone carrying speech made here by espeak-ng, and a null sink as the
// speaker, whose monitor tells whether the cues reached it.

#include "audio/audio.hpp"
#include "audio/pulse/pulse_host.hpp"
#include "audio/sounds.hpp"

#include "support/fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_server.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FakeHost;
using testing::find_program_on_path;
using testing::LogCapture;
using testing::PrivatePulseServer;
using testing::TempDir;

int run(std::vector<std::string> args) {
  ChildProcess child(std::move(args));
  return child.wait();
}

std::vector<std::int16_t> read_raw(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

int peak_of(const std::vector<std::int16_t>& s) {
  int p = 0;
  for (auto v : s) p = std::max(p, std::abs(static_cast<int>(v)));
  return p;
}

constexpr std::uint32_t MIC_RATE = 22050;

class ChunkCounter : public LiveChunkSender {
 public:
  void send(std::vector<std::int16_t> block) override { samples_ += block.size(); }
  std::size_t samples() const { return samples_; }

 private:
  std::atomic<std::size_t> samples_{0};
};

class PulseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"espeak-ng", "sox", "parec"}) {
      ASSERT_TRUE(find_program_on_path(tool))
          << tool << " is not installed: the real-capture test needs synthesised speech and the sound "
          << "tools (scripts/setup installs them)";
    }
    server.start();
    host = server.host();
  }
  void TearDown() override { audio::set_timings({}); }

  PrivatePulseServer server{MIC_RATE};
  TempDir dir;
  audio::device::HostPtr host;
  LogCapture logs;
};

TEST_F(PulseServer, ListsSourcesByDescriptionWithoutMonitors) {
  auto devices = audio::list_input_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Test Microphone");
  EXPECT_EQ(devices[0].id, "Test Microphone");
  EXPECT_TRUE(devices[0].is_default);
  auto mic = host->default_input_device();
  ASSERT_TRUE(mic);
  auto config = mic->default_input_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (audio::device::StreamConfig{1, MIC_RATE, audio::device::SampleFormat::I16}));
  auto speaker = host->default_output_device();
  ASSERT_TRUE(speaker);
  EXPECT_EQ(*speaker->name(), "Test Speaker");
  EXPECT_FALSE(speaker->supports_input());
  EXPECT_EQ(speaker->default_output_config()->sample_rate, 48000u);
}

TEST_F(PulseServer, RecordsSpeechThroughTheResampler) {
  auto wav = dir.path() / "speech.wav";
  auto raw = dir.path() / "speech.raw";
  ASSERT_EQ(
      run({"espeak-ng", "-w", wav.string(), "Testing the microphone of this dictation app, one two three."}),
      0);
  ASSERT_EQ(run({"sox", wav.string(), "-t", "raw", "-r", std::to_string(MIC_RATE), "-e", "signed", "-b", "16",
                 "-c", "1", raw.string()}),
            0);
  auto speech = read_raw(raw);
  ASSERT_GT(speech.size(), MIC_RATE);  // more than a second of speech
  const double speech_seconds = static_cast<double>(speech.size()) / MIC_RATE;

  // A quiet lead-in (heard by the start gate, below the trim level), the
  // speech, and a little silence.
  std::vector<std::int16_t> signal;
  for (std::size_t i = 0; i < MIC_RATE; ++i) signal.push_back(i % 2 ? 150 : -150);
  signal.insert(signal.end(), speech.begin(), speech.end());
  signal.resize(signal.size() + MIC_RATE / 2, 0);

  auto recorder = std::make_shared<ChunkCounter>();
  std::thread writer([&] { server.feed(signal); });
  FakeHost app;
  auto handle = CaptureHandle::start_with_live(app, "  Test Microphone ", recorder);
  writer.join();
  ASSERT_TRUE(handle) << handle.error().text();
  std::this_thread::sleep_for(300ms);
  auto clip = handle->stop();

  EXPECT_TRUE(logs.has(log::Stream::Out, "[zenuk] using input device \"Test Microphone\""));
  EXPECT_TRUE(
      logs.has_prefix(log::Stream::Out, "[zenuk] capture started (device rate 22050 Hz → 16000 Hz mono i16"));
  EXPECT_EQ(clip.sample_rate, 16000u);
  const double clip_seconds = static_cast<double>(clip.samples.size()) / 16000.0;
  EXPECT_GT(clip_seconds, speech_seconds);
  EXPECT_LT(clip_seconds, speech_seconds + 2.0);
  EXPECT_GT(peak_of(clip.samples), 3000);
  EXPECT_EQ(recorder->samples(), clip.samples.size());

  // Trimmed to the speech: the lead-in and the silence go.
  auto trimmed = audio::preprocess_for_stt(clip, true);
  const double trimmed_seconds = static_cast<double>(trimmed.samples.size()) / 16000.0;
  EXPECT_GT(trimmed_seconds, speech_seconds * 0.6);
  EXPECT_LT(trimmed_seconds, speech_seconds + 0.3);
  auto bytes = audio::finalize_stop(trimmed);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 44 + 2 * trimmed.samples.size());
}

TEST_F(PulseServer, MicrophoneThatDeliversNothingFailsTheStart) {
  audio::Timings t;
  t.frames_limit = 300ms;
  audio::set_timings(t);
  FakeHost app;
  auto handle = CaptureHandle::start_with_live(app, std::nullopt, nullptr);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().text(), "no input device");
}

TEST_F(PulseServer, CuesReachTheSpeaker) {
  auto recorded = dir.path() / "speaker.raw";
  ChildProcess parec({"parec", "--server=" + server.address(), "-d", "speaker.monitor", "--raw",
                      "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=20",
                      recorded.string()});
  ASSERT_TRUE(parec.running());
  // The recorder is listening once the speaker's silence reaches the file.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline &&
         (!std::filesystem::exists(recorded) || std::filesystem::file_size(recorded) == 0))
    std::this_thread::sleep_for(20ms);
  auto start = sounds::play_blocking(sounds::DictationSound::Start);
  EXPECT_TRUE(start) << start.error();
  auto done = sounds::play_blocking(sounds::DictationSound::Done);
  EXPECT_TRUE(done) << done.error();
  std::this_thread::sleep_for(300ms);
  parec.stop();
  auto heard = read_raw(recorded);
  // The start cue peaks near 0.06 of full scale.
  EXPECT_GT(peak_of(heard), 1000) << heard.size() << " samples recorded from the speaker";
}

TEST(PulseUnreachable, ReportsNoDevicesWithoutHanging) {
  TempDir dir;
  auto host = audio::pulse::make_host({.server = "unix:" + (dir.path() / "nothing").string()});
  audio::install_device_host(host);
  EXPECT_TRUE(audio::list_input_devices().empty());
  EXPECT_EQ(host->default_input_device(), nullptr);
  EXPECT_EQ(host->default_output_device(), nullptr);
  auto started = audio::start_stream(std::nullopt, true, nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "no input device");
  auto played = sounds::play_blocking(sounds::DictationSound::Done);
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error(), "no output device");
  auto devices = host->devices();
  ASSERT_FALSE(devices);
  EXPECT_TRUE(devices.error().starts_with("sound server: ")) << devices.error();
  audio::install_device_host(nullptr);
}

}  // namespace
}  // namespace quorvel
