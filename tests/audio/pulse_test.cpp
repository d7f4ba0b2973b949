// The PulseAudio adapter against a private sound server: a pipe-fed
// microphone carrying speech made here by espeak-ng, and a null sink as the
// speaker, whose monitor tells whether the cues reached it.

#include "audio/audio.hpp"
#include "audio/pulse/pulse_host.hpp"
#include "audio/sounds.hpp"
#include "data/config.hpp"
#include "shell/lib.hpp"

#include "dictation/dictation_fixture.hpp"
#include "support/fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/pipewire_server.hpp"
#include "support/pulse_server.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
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

void write_raw(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

// A room's noise floor: uniform noise within ±peak, the same every run.
std::vector<std::int16_t> noise(std::size_t n, int peak, std::uint32_t seed = 1) {
  std::vector<std::int16_t> out(n);
  for (auto& v : out) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<std::int16_t>(static_cast<int>(seed >> 16) % (2 * peak + 1) - peak);
  }
  return out;
}

// The microphone fed `piece` over and over from a thread of its own until
// this stops. A hung server is resumed first, so that its last write ends.
class SteadyMicrophone {
 public:
  SteadyMicrophone(PrivatePulseServer& server, std::vector<std::int16_t> piece)
      : server_(server), piece_(std::move(piece)), writer_([this] {
          while (feeding_ && server_.feed(piece_, 3s)) {
          }
        }) {}
  ~SteadyMicrophone() { stop(); }
  SteadyMicrophone(const SteadyMicrophone&) = delete;
  SteadyMicrophone& operator=(const SteadyMicrophone&) = delete;

  void stop() {
    if (!writer_.joinable()) return;
    feeding_ = false;
    server_.resume();
    writer_.join();
  }

 private:
  PrivatePulseServer& server_;
  const std::vector<std::int16_t> piece_;
  std::atomic<bool> feeding_{true};
  std::thread writer_;
};

constexpr std::uint32_t MIC_RATE = 22050;
constexpr std::uint32_t SPEAKER_RATE = 48000;
// What the speakers play while a test runs: far louder than any microphone
// signal the tests feed, so a recording of the speakers shows at once.
constexpr int SPEAKER_PEAK = 8000;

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

  // Plays a loud square wave on the speaker for about ten seconds.
  std::unique_ptr<ChildProcess> play_on_speaker() {
    std::vector<std::int16_t> wave(10 * SPEAKER_RATE);
    for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = (i / 24) % 2 ? SPEAKER_PEAK : -SPEAKER_PEAK;
    auto file = dir.path() / "speaker-wave.raw";
    write_raw(file, wave);
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        "pacat", "--server=" + server.address(), "-d", "speaker", "--raw", "--format=s16le",
        "--rate=" + std::to_string(SPEAKER_RATE), "--channels=1", file.string()});
  }

  // Waits until the host has heard of a change since `seen`.
  bool wait_for_news(const audio::device::Host& on, std::optional<std::uint64_t> seen) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (on.device_generation() == seen && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    return on.device_generation() != seen;
  }

  // The listing's names, the default's marked with a star.
  static std::vector<std::string> listed_names() {
    std::vector<std::string> out;
    for (const auto& d : audio::list_input_devices()) out.push_back(d.name + (d.is_default ? "*" : ""));
    return out;
  }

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

// The settings page lists the microphones every second all day: while the
// server reports no change, a listing is answered without a request, on the
// caller's thread.
TEST_F(PulseServer, AListingWithNoChangeAsksTheServerNothing) {
  ASSERT_EQ(listed_names(), std::vector<std::string>{"Test Microphone*"});
  ASSERT_EQ(listed_names(), std::vector<std::string>{"Test Microphone*"});
  const auto before = audio::pulse::requests_sent(*host);
  ASSERT_GT(before, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(listed_names(), std::vector<std::string>{"Test Microphone*"});
  FakeHost app;
  auto reply = std::make_shared<testing::CapturedReply>();
  EXPECT_TRUE(lib::dispatch(app, {"list_audio_input_devices", host::Json::object(), "main", reply}));
  EXPECT_TRUE(reply->done()) << "the poll waited for a task";
  auto got = reply->wait();
  ASSERT_TRUE(got && *got);
  ASSERT_EQ((*got)->size(), 1u);
  EXPECT_EQ((**got)[0]["name"], "Test Microphone");
  const auto lines = app.trace().lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "spawn_task"), 0);
  EXPECT_EQ(audio::pulse::requests_sent(*host), before) << "the server was asked again with nothing changed";
}

// Each change the server reports reaches the very next listing after the
// host has heard of it.
TEST_F(PulseServer, ChangesReachTheNextListing) {
  struct Step {
    const char* name;
    std::vector<std::string> pactl;
    std::vector<std::string> names;
  };
  const Step steps[] = {
      {"a source comes",
       {"load-module", "module-null-source", "source_name=headset", "description=Headset"},
       {"Test Microphone*", "Headset"}},
      {"the default moves", {"set-default-source", "headset"}, {"Test Microphone", "Headset*"}},
      {"the default source goes", {"unload-module", "module-null-source"}, {"Test Microphone*"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    listed_names();  // kept from here on
    const auto seen = host->device_generation();
    ASSERT_TRUE(seen) << "the host does not watch the server";
    ASSERT_EQ(server.pactl(step.pactl), 0);
    ASSERT_TRUE(wait_for_news(*host, seen)) << "the server's change never reached the host";
    EXPECT_EQ(listed_names(), step.names);
  }
}

// A server that goes away and comes back has forgotten what was loaded into
// it: the next listing asks the new one.
TEST_F(PulseServer, AServerThatComesBackIsListedAfresh) {
  auto seen = host->device_generation();
  ASSERT_EQ(server.pactl({"load-module", "module-null-source", "source_name=headset", "description=Headset"}),
            0);
  ASSERT_TRUE(wait_for_news(*host, seen));
  ASSERT_EQ(listed_names(), (std::vector<std::string>{"Test Microphone*", "Headset"}));
  seen = host->device_generation();
  ASSERT_TRUE(seen);
  server.restart();
  ASSERT_TRUE(wait_for_news(*host, seen)) << "the host never saw its server go";
  EXPECT_EQ(listed_names(), std::vector<std::string>{"Test Microphone*"});
  // Watching the new server, the host keeps its listings again.
  EXPECT_EQ(listed_names(), std::vector<std::string>{"Test Microphone*"});
  const auto before = audio::pulse::requests_sent(*host);
  EXPECT_EQ(listed_names(), std::vector<std::string>{"Test Microphone*"});
  EXPECT_EQ(audio::pulse::requests_sent(*host), before);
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
  EXPECT_EQ(handle.error(), CaptureError::no_sound());
  EXPECT_EQ(handle.error().text(), "no input device");
}

TEST_F(PulseServer, TheSpeakersMonitorIsNeverTheMicrophone) {
  auto speaker = play_on_speaker();
  // The only microphone goes; the server falls back to the speaker's monitor.
  ASSERT_EQ(server.pactl({"unload-module", "module-pipe-source"}), 0);
  EXPECT_EQ(host->default_input_device(), nullptr);
  EXPECT_TRUE(audio::list_input_devices().empty());
  FakeHost app;
  for (std::optional<std::string> stored :
       {std::optional<std::string>(), std::optional<std::string>("Monitor of Test Speaker")}) {
    SCOPED_TRACE(stored.value_or("no stored device"));
    auto handle = CaptureHandle::start_with_live(app, stored, nullptr);
    ASSERT_FALSE(handle) << "recorded " << handle->stop().samples.size() << " samples of the speakers";
    EXPECT_EQ(handle.error(), CaptureError::no_input_device());
  }
}

// What a capture's interruption callback was told, for a test to wait on.
struct Interruptions {
  std::mutex mutex;
  std::condition_variable told;
  std::vector<CaptureInterruption> seen;
  CaptureInterrupted callback() {
    return [this](const CaptureInterruption& why) {
      std::lock_guard lock(mutex);
      seen.push_back(why);
      told.notify_all();
    };
  }
  std::optional<CaptureInterruption> wait(std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mutex);
    if (!told.wait_for(lock, limit, [&] { return !seen.empty(); })) return std::nullopt;
    return seen.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

TEST_F(PulseServer, UnpluggingTheMicrophoneEndsTheStreamAndKeepsTheClip) {
  auto speaker = play_on_speaker();
  const auto heard = noise(3 * MIC_RATE / 2, 150);
  std::thread writer([&] { server.feed(heard); });
  FakeHost app;
  Interruptions interruptions;
  auto handle = CaptureHandle::start_with_live(app, std::nullopt, nullptr, interruptions.callback());
  writer.join();
  ASSERT_TRUE(handle) << handle.error().text();
  std::this_thread::sleep_for(300ms);  // the capture reads what is still in the pipe
  ASSERT_EQ(server.pactl({"unload-module", "module-pipe-source"}), 0);
  // The capture is told, as the device's loss and not the server's.
  auto why = interruptions.wait();
  ASSERT_TRUE(why) << "the capture was never told its microphone went";
  EXPECT_EQ(why->kind, CaptureInterruption::Kind::DeviceLost) << why->detail;
  EXPECT_TRUE(logs.has_prefix(log::Stream::Err, "[zenuk] PulseAudio stream error: "));
  auto clip = handle->stop();
  EXPECT_EQ(interruptions.count(), 1u);
  EXPECT_LT(peak_of(clip.samples), 1000) << "the speakers were recorded after the unplug";
  const std::size_t expected = heard.size() * 16000 / MIC_RATE;
  EXPECT_GE(clip.samples.size(), expected * 9 / 10) << "the clip so far is kept";
  EXPECT_LE(clip.samples.size(), expected + 16000 / 5);
}

// A server that hangs sends neither audio nor an error: the capture learns
// of it from the audio that stops coming, keeps what came before, and the
// server is named by what it said it is.
TEST_F(PulseServer, AServerThatHangsMidRecordingEndsTheCaptureAndKeepsTheClip) {
  EXPECT_EQ(host->server_name(), "PulseAudio");
  SteadyMicrophone mic(server, noise(MIC_RATE / 10, 300));
  FakeHost app;
  Interruptions interruptions;
  auto handle = CaptureHandle::start_with_live(app, std::nullopt, nullptr, interruptions.callback());
  // Before the capture goes: a case that fails while the server hangs
  // resumes it first.
  struct Stop {
    SteadyMicrophone& mic;
    ~Stop() { mic.stop(); }
  } stop{mic};
  ASSERT_TRUE(handle) << handle.error().text();
  // Some audio reached the clip before the server stops.
  std::this_thread::sleep_for(800ms);
  server.hang();
  auto why = interruptions.wait();
  ASSERT_TRUE(why) << "the capture never noticed the server stopped answering";
  EXPECT_EQ(why->kind, CaptureInterruption::Kind::ServerNotAnswering) << why->detail;
  EXPECT_EQ(why->server, "PulseAudio");
  EXPECT_TRUE(why->detail.starts_with("sound server not answering: no audio for ")) << why->detail;
  auto clip = handle->stop();
  EXPECT_GE(clip.samples.size(), 16000u / 2) << "what came before the hang is kept";
  EXPECT_EQ(interruptions.count(), 1u);
}

TEST_F(PulseServer, AQuietRoomStartsAndOnlyZerosAreRefused) {
  auto wav = dir.path() / "speech.wav";
  auto raw = dir.path() / "speech.raw";
  ASSERT_EQ(run({"espeak-ng", "-w", wav.string(), "Book it."}), 0);
  ASSERT_EQ(run({"sox", wav.string(), "-t", "raw", "-r", std::to_string(MIC_RATE), "-e", "signed", "-b", "16",
                 "-c", "1", raw.string()}),
            0);
  auto speech = read_raw(raw);
  ASSERT_FALSE(speech.empty());
  FakeHost app;
  {
    SCOPED_TRACE("room noise of peak 40 for a second, then speech");
    auto signal = noise(MIC_RATE, 40);
    signal.insert(signal.end(), speech.begin(), speech.end());
    std::thread writer([&] { server.feed(signal); });
    auto handle = CaptureHandle::start_with_live(app, std::nullopt, nullptr);
    writer.join();
    ASSERT_TRUE(handle) << handle.error().text();
    std::this_thread::sleep_for(300ms);
    auto clip = handle->stop();
    EXPECT_GE(clip.samples.size(), signal.size() * 16000 / MIC_RATE * 9 / 10);
    EXPECT_GT(peak_of(clip.samples), 3000) << "the speech after the quiet start is recorded";
  }
  {
    SCOPED_TRACE("a muted source: exact zeros");
    std::vector<std::int16_t> zeros(MIC_RATE, 0);
    std::thread writer([&] { server.feed(zeros); });
    auto handle = CaptureHandle::start_with_live(app, std::nullopt, nullptr);
    writer.join();
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), CaptureError::no_sound());
    EXPECT_EQ(handle.error().text(), "no input device");
    EXPECT_TRUE(logs.has(log::Stream::Err,
                         "[zenuk] mic stream silent at start (peak=0) — treating as unavailable (FR-D-10)"));
  }
}

// Run under ThreadSanitizer (scripts/sanitize thread): a stream released
// between two deliveries must not free its callback while the server's
// thread may still call it.
TEST_F(PulseServer, StreamsReleasedWhileTheyDeliver) {
  auto mic = host->default_input_device();
  auto speaker = host->default_output_device();
  ASSERT_TRUE(mic);
  ASSERT_TRUE(speaker);
  std::atomic<bool> feeding{true};
  std::thread writer([&] {
    const auto steady = noise(MIC_RATE / 5, 300);
    while (feeding) server.feed(steady);
  });
  // The source reads its pipe only while a stream records from it: one
  // records until the writer has seen that it is to stop.
  struct Join {
    std::atomic<bool>& feeding;
    std::thread& writer;
    audio::device::Device& mic;
    ~Join() {
      feeding = false;
      auto drain = mic.build_input_stream({1, MIC_RATE}, audio::device::InputI16([](auto) {}), nullptr);
      if (drain) (void)(*drain)->start();
      writer.join();
    }
  } join{feeding, writer, *mic};
  auto wait_for = [](const std::atomic<int>& calls, int n) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (calls.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return calls.load() >= n;
  };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The callbacks own heap state, as the capture's and the cue's do.
    std::vector<std::int32_t> seen(64, 0);
    auto input = mic->build_input_stream(
        {1, MIC_RATE}, audio::device::InputI16([calls, seen](std::span<const std::int16_t> b) mutable {
          for (auto v : b) seen[static_cast<std::size_t>(v) & 63] += 1;
          ++*calls;
        }),
        nullptr);
    ASSERT_TRUE(input) << input.error();
    ASSERT_TRUE((*input)->start());
    ASSERT_TRUE(wait_for(*calls, 2));
    // Past a period, so deliveries came after the last one looked at here.
    std::this_thread::sleep_for(std::chrono::milliseconds(25 + 7 * (round % 3)));
    input->reset();

    auto rendered = std::make_shared<std::atomic<int>>(0);
    std::vector<std::int16_t> wave(480, 1000);
    auto output = speaker->build_output_stream(
        {1, 48000}, audio::device::RenderI16([rendered, wave](std::span<std::int16_t> out) {
          for (std::size_t i = 0; i < out.size(); ++i) out[i] = wave[i % wave.size()];
          ++*rendered;
        }),
        nullptr);
    ASSERT_TRUE(output) << output.error();
    ASSERT_TRUE((*output)->start());
    ASSERT_TRUE(wait_for(*rendered, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(25 + 7 * (round % 3)));
    output->reset();
  }
}

// The settings page asks for the microphones every second; a hung sound
// server must not hold the main thread, which also runs every window.
TEST_F(PulseServer, AHungServerNeverHoldsTheMainThread) {
  auto listed = audio::list_input_devices();
  ASSERT_EQ(listed.size(), 1u);
  host.reset();
  audio::install_device_host(nullptr);
  // A host of its own with a short limit, already connected when the server hangs.
  auto quick = audio::pulse::make_host({.server = server.address(), .request_limit = 300ms});
  audio::install_device_host(quick);
  ASSERT_EQ(audio::list_input_devices().size(), 1u);
  // A change the host has heard of but not listed: the poll must ask.
  const auto seen = quick->device_generation();
  ASSERT_EQ(server.pactl({"load-module", "module-null-source", "source_name=headset"}), 0);
  ASSERT_TRUE(wait_for_news(*quick, seen));
  server.hang();
  FakeHost app;
  auto first = std::make_shared<testing::CapturedReply>();
  EXPECT_TRUE(lib::dispatch(app, {"list_audio_input_devices", host::Json::object(), "main", first}));
  EXPECT_FALSE(first->done()) << "the main thread waited on the stopped server";
  auto late = first->wait();
  ASSERT_TRUE(late && *late);
  EXPECT_EQ(**late, host::Json::array()) << "no answer from a hung server is an empty list";
  server.resume();
  audio::install_device_host(server.host());
}

// While the server hangs, a listing holds a pool thread for its whole limit
// and the page keeps polling: the polls (and the microphone label) share the
// listing already waiting instead of stacking more on the pool, and each gets
// its answer when the server answers.
TEST_F(PulseServer, PollsWhileTheServerHangsShareOneListing) {
  host.reset();
  audio::install_device_host(nullptr);
  // A limit far past the test, so the first listing still waits when the
  // later polls come.
  auto patient = audio::pulse::make_host({.server = server.address(), .request_limit = 60s});
  audio::install_device_host(patient);
  ASSERT_EQ(audio::list_input_devices().size(), 1u);
  FakeHost app;
  app.manage(ConfigState{ZenukConfig{}, {}});
  server.hang();
  struct Poll {
    const char* command;
    std::shared_ptr<testing::CapturedReply> reply = std::make_shared<testing::CapturedReply>();
  };
  std::vector<Poll> polls{{"list_audio_input_devices"},
                          {"list_audio_input_devices"},
                          {"get_input_device_label"},
                          {"list_audio_input_devices"}};
  for (auto& poll : polls) {
    EXPECT_TRUE(lib::dispatch(app, {poll.command, host::Json::object(), "main", poll.reply}));
    EXPECT_FALSE(poll.reply->done()) << poll.command << " answered before the stopped server did";
  }
  const auto lines = app.trace().lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "spawn_task"), 1) << "each poll queued its own listing";
  server.resume();
  for (auto& poll : polls) {
    SCOPED_TRACE(poll.command);
    auto got = poll.reply->wait(20s);
    ASSERT_TRUE(got && *got);
    if (std::string_view(poll.command) == "get_input_device_label") {
      EXPECT_EQ(**got, "Test Microphone (Default)");
    } else {
      ASSERT_EQ((*got)->size(), 1u);
      EXPECT_EQ((**got)[0]["name"], "Test Microphone");
    }
    EXPECT_EQ(poll.reply->replies(), 1);
  }
  // The listing is over: after a change the next poll starts one of its own.
  const auto seen = patient->device_generation();
  ASSERT_EQ(server.pactl({"load-module", "module-null-source", "source_name=headset", "description=Headset"}),
            0);
  ASSERT_TRUE(wait_for_news(*patient, seen));
  auto next = std::make_shared<testing::CapturedReply>();
  EXPECT_TRUE(lib::dispatch(app, {"list_audio_input_devices", host::Json::object(), "main", next}));
  auto got = next->wait();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size(), 2u);
  const auto after = app.trace().lines();
  EXPECT_EQ(std::count(after.begin(), after.end(), "spawn_task"), 2);
  audio::install_device_host(server.host());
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

// A recording that cannot reach the sound server tells the user to look at
// the server, not for a microphone; the log says what the server did.
TEST(PulseUnreachable, ARecordingStartNamesTheSoundServer) {
  const std::string named =
      "The sound server (PulseAudio) is not answering, so recording could not start. Restart it, then try "
      "again.";
  // A server never reached has not said what it is.
  const std::string neutral =
      "The sound server is not answering, so recording could not start. Restart it, then try again.";
  struct Case {
    const char* name;
    void (*act)(PrivatePulseServer&);  // none: no server was ever started
    bool dies;                         // the host notices on its own
    const char* logged;                // the capture failure's line
    const std::string& toast;
    const char* cue;  // the done cue's skip line
  };
  const Case cases[] = {
      {"stopped", [](PrivatePulseServer& s) { s.hang(); }, false,
       "[zenuk] FR-D-05 capture failed: PulseAudio sound server: timed out", named,
       "PulseAudio sound server: timed out"},
      {"killed", [](PrivatePulseServer& s) { s.kill(); }, true,
       "[zenuk] FR-D-05 capture failed: PulseAudio sound server: Connection refused", named,
       "PulseAudio sound server: Connection refused"},
      {"never started", nullptr, false, "[zenuk] FR-D-05 capture failed: sound server: Connection refused",
       neutral, "sound server: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DictationFixture f;
    PrivatePulseServer server;
    TempDir elsewhere;
    if (c.act) {
      server.start();
      // The installed host is connected and has listed the microphone.
      ASSERT_TRUE(server.host()->default_input_device());
      const auto seen = server.host()->device_generation();
      c.act(server);
      // A server that died is noticed by the host on its own; wait for that,
      // so the start meets a lost connection rather than racing its loss.
      if (c.dies) {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (server.host()->device_generation() == seen && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(2ms);
        ASSERT_NE(server.host()->device_generation(), seen) << "the host never saw the server go";
      }
    } else {
      audio::install_device_host(
          audio::pulse::make_host({.server = "unix:" + (elsewhere.path() / "native").string()}));
    }
    overlay::toggle_recording(f.host);
    ASSERT_TRUE(f.pump_until([&] { return !testing::recording_work_running(); }, 30s));
    f.host.pump();
    EXPECT_FALSE(overlay::is_recording(f.host));
    EXPECT_TRUE(f.logs.has(log::Stream::Err, c.logged));
    EXPECT_TRUE(f.toast_logged(c.toast));
    EXPECT_FALSE(
        f.toast_logged("No microphone found. Connect one or pick another in Settings → Configuration."));
    EXPECT_EQ(f.last_phase(), "idle");
    // The done cue gives the same cause, not a missing speaker.
    auto played = sounds::play_blocking(sounds::DictationSound::Done);
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error(), c.cue);
    server.resume();
  }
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
  // No server is no microphone either, but it is the server to look for.
  EXPECT_EQ(started.error().kind, CaptureError::Kind::NoSoundServer) << started.error().text();
  EXPECT_TRUE(started.error().text().starts_with("sound server: ")) << started.error().text();
  auto played = sounds::play_blocking(sounds::DictationSound::Done);
  ASSERT_FALSE(played);
  EXPECT_TRUE(played.error().starts_with("sound server: ")) << played.error();
  auto devices = host->devices();
  ASSERT_FALSE(devices);
  EXPECT_TRUE(devices.error().starts_with("sound server: ")) << devices.error();
  audio::install_device_host(nullptr);
}

std::string all_lines(const LogCapture& logs) {
  std::string out;
  for (const auto& l : logs.lines()) out += l.text + "\n";
  return out;
}

// The length the capture logged for its clip, in seconds; -1 when none.
double logged_clip_seconds(const LogCapture& logs) {
  const std::regex line(R"(\[zenuk\] capture stopped \(([0-9.]+)s, .*)");
  for (const auto& l : logs.lines()) {
    std::smatch m;
    if (std::regex_match(l.text, m, line)) return std::stod(m[1]);
  }
  return -1;
}

// A recording whose stream can deliver no more ends by itself: the user is
// told why, and what was said until then goes on to be transcribed.
TEST(PulseDictation, ARecordingEndsWhenItsStreamCanDeliverNoMore) {
  struct Case {
    const char* name;
    void (*act)(PrivatePulseServer&);
    const char* toast;
    const char* other;  // the other cause's toast, which must not show
  };
  const Case cases[] = {
      {"microphone unplugged",
       [](PrivatePulseServer& s) {
         EXPECT_EQ(s.pactl({"unload-module", "module-pipe-source"}), 0);
       },
       "Your microphone was disconnected — what you said before is kept.",
       "The sound server (PulseAudio) stopped answering — what you said before is kept."},
      {"server stopped", [](PrivatePulseServer& s) { s.hang(); },
       "The sound server (PulseAudio) stopped answering — what you said before is kept.",
       "Your microphone was disconnected — what you said before is kept."},
  };
  // The writer of an unplugged microphone's pipe gets EPIPE, not the signal.
  std::signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DictationFixture f;
    PrivatePulseServer server;
    server.start();
    SteadyMicrophone mic(server, noise(PrivatePulseServer::MIC_RATE / 10, 3000));
    overlay::toggle_recording(f.host);
    ASSERT_TRUE(
        f.pump_until([&] { return f.logs.has_prefix(log::Stream::Out, "[zenuk] capture started"); }, 30s));
    // A second and a half of it is recorded before the stream goes.
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    f.pump_until([&] { return std::chrono::steady_clock::now() >= until; }, 5s);
    c.act(server);
    EXPECT_TRUE(f.pump_until([&] { return f.toast_logged(c.toast); }, 30s));
    EXPECT_TRUE(f.pump_until([&] { return !overlay::is_recording(f.host); }, 30s));
    // The clip is kept and handed on, not dropped.
    EXPECT_GE(logged_clip_seconds(f.logs), 1.0);
    auto phases = f.phases();
    EXPECT_NE(std::find(phases.begin(), phases.end(), "processing"), phases.end());
    EXPECT_FALSE(f.toast_logged(c.other)) << c.other;
  }
}

// PipeWire's PulseAudio service introduces itself as "PulseAudio (on
// PipeWire x)": the user is sent to PipeWire. With the core stopped the
// service still takes requests, yet no stream becomes ready: that is the
// server not answering, not the microphone.
TEST(PipeWireServer, AServerThatDoesNotAnswerIsNamedNotTheMicrophone) {
  const std::string toast =
      "The sound server (PipeWire) is not answering, so recording could not start. Restart it, then try "
      "again.";
  struct Case {
    const char* name;
    void (*act)(testing::PrivatePipeWire&);
  };
  const Case cases[] = {
      {"its PulseAudio service stopped", [](testing::PrivatePipeWire& p) { p.hang_service(); }},
      {"its core stopped, the service still up", [](testing::PrivatePipeWire& p) { p.hang_core(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DictationFixture f;
    testing::PrivatePipeWire pipewire;
    pipewire.start();
    EXPECT_EQ(pipewire.host()->server_name(), "PipeWire");
    c.act(pipewire);
    overlay::toggle_recording(f.host);
    ASSERT_TRUE(f.pump_until([&] { return !testing::recording_work_running(); }, 60s));
    f.host.pump();
    EXPECT_FALSE(overlay::is_recording(f.host));
    EXPECT_TRUE(f.toast_logged(toast)) << all_lines(f.logs);
    for (const char* other :
         {"Your microphone could not be started. Pick another in Settings → Configuration.",
          "No microphone found. Connect one or pick another in Settings → Configuration.",
          "Your microphone sends no sound. Check that it is not muted."})
      EXPECT_FALSE(f.toast_logged(other)) << other;
    auto played = sounds::play_blocking(sounds::DictationSound::Done);
    ASSERT_FALSE(played);
    EXPECT_TRUE(played.error().starts_with("PipeWire sound server")) << played.error();
    pipewire.resume();
  }
}

}  // namespace
}  // namespace quorvel
