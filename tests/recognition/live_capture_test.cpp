// Live recognition beside a real capture: a private sound server's
// microphone, the capture worker's live chunks, and a live session that
// fails. The recording must come back whole for the batch road.

#include "account/zenuk_api.hpp"
#include "audio/audio.hpp"
#include "data/config.hpp"
#include "recognition/live_stt.hpp"
#include "support/fake_host.hpp"
#include "support/fake_live_provider.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::FakeLiveProvider;
using testing::LogCapture;
using testing::PrivatePulseServer;
using Frame = FakeLiveProvider::Frame;

// 1.3 seconds of a loud square wave: speech as far as onset and the
// recording's checks go.
std::vector<std::int16_t> tone() {
  std::vector<std::int16_t> out(13 * PrivatePulseServer::MIC_RATE / 10);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (i / 20) % 2 ? 3000 : -3000;
  return out;
}

template <typename State>
bool wait_for_slot(FakeHost& host, std::chrono::milliseconds limit = 5s) {
  auto slot = host.state<LiveSttSlot>();
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (std::holds_alternative<State>(slot->state.value)) return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
}

void manage_live_states(FakeHost& host) {
  host.manage(LiveSttSlot{});
  host.manage(SttTokenSlot{});
  host.manage(ConfigState{ZenukConfig{}, {}});
  auto grant = host.state<SttTokenSlot>();
  grant->kind = SttTokenSlot::Kind::Live;
  grant->token = "tok";
  grant->model = "m";
}

TEST(LiveWithCapture, FailedLiveSessionLeavesTheWholeClipForTheBatchRoad) {
  PrivatePulseServer pulse;
  ASSERT_NO_FATAL_FAILURE(pulse.start());
  soniox_rt::Timings st;
  st.settle_limit = 300ms;
  soniox_rt::set_timings(st);

  struct Case {
    const char* name;
    bool provider_listens;
    FakeLiveProvider::Script script;
    std::string_view error;
    bool terminal;
  };
  const Case cases[] = {
      {"provider answers the first audio with too many requests", true,
       [](FakeLiveProvider::Peer& peer, const Frame* frame) {
         if (frame && frame->kind == Frame::Kind::Binary && peer.binary_frames() == 1)
           peer.send_text(R"({"error_code":429,"error_message":"slow down"})");
       },
       soniox_rt::RATE_ERROR, true},
      {"provider closes after a few chunks", true,
       [](FakeLiveProvider::Peer& peer, const Frame* frame) {
         if (frame && frame->kind == Frame::Kind::Binary && peer.binary_frames() == 3) {
           peer.send_text(R"({"tokens":[{"text":"The first","is_final":true}]})");
           peer.close();
         }
       },
       // Either error: a send into the closed connection may see it first.
       "", false},
      {"provider lags and never settles", true,
       [](FakeLiveProvider::Peer& peer, const Frame* frame) {
         if (frame && frame->kind == Frame::Kind::Binary && peer.binary_frames() == 1)
           peer.send_text(R"({"tokens":[{"text":"The first","is_final":true}],"final_audio_proc_ms":120})");
       },
       soniox_rt::GENERIC_ERROR, false},
      {"nothing listens where the provider should be", false, nullptr, soniox_rt::CONNECTION_ERROR, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeLiveProvider fake;
    fake.set_script(c.script);
    auto where = fake.endpoint();
    if (!c.provider_listens) {
      // A port that was free a moment ago: the connection is refused at once.
      boost::asio::io_context ioc;
      boost::asio::ip::tcp::acceptor unused(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
      where.port = unused.local_endpoint().port();
    }
    soniox_rt::testing_set_endpoint(where);

    FakeHost host;
    manage_live_states(host);

    const auto signal = tone();
    std::thread writer([&] { pulse.feed(signal); });
    auto [out, in] = live_stt::make_chunk_channel();
    auto capture = CaptureHandle::start_with_live(host, std::nullopt, out);
    out.reset();  // the capture holds the only sender now
    ASSERT_TRUE(capture) << capture.error().text();
    live_stt::start_for_recording(host, in);
    in.reset();
    writer.join();
    EXPECT_TRUE(wait_for_slot<LiveState::Active>(host)) << "speech onset opened no session";
    // Let the capture read what is still in the pipe.
    std::this_thread::sleep_for(800ms);
    auto clip = capture->stop();

    auto live = live_stt::finish(host);
    ASSERT_TRUE(live.has_value()) << "the live road was tried";
    ASSERT_FALSE(live->has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(live->error().message, c.error);
      EXPECT_EQ(live->error().terminal, c.terminal);
    }

    EXPECT_EQ(clip.sample_rate, 16000u);
    EXPECT_GE(clip.samples.size(), signal.size() * 9 / 10)
        << "the capture kept recording after the session ended";
    auto wav = audio::finalize_stop(audio::preprocess_for_stt(clip, false));
    ASSERT_TRUE(wav.has_value());
    EXPECT_GT(wav->size(), 44u + 2u * 16000u);

    if (c.provider_listens) {
      auto frames = fake.connections().at(0);
      ASSERT_GE(frames.size(), 2u);
      EXPECT_EQ(frames[1].kind, Frame::Kind::Binary);
      EXPECT_LE(frames[1].payload.size(), 3840u) << "audio goes out as live chunks";
    }
  }
  soniox_rt::set_timings({});
  soniox_rt::testing_set_endpoint(std::nullopt);
}

// Short words between pauses ("Yes. Book it.") in a quiet room: bursts
// shorter than the onset run, then speech long enough to make one.
std::vector<std::int16_t> late_onset_speech() {
  constexpr std::size_t RATE = PrivatePulseServer::MIC_RATE;
  std::vector<std::int16_t> out;
  auto quiet = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::int16_t>(i * 7919 % 81) - 40);
  };
  auto loud = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out.push_back((i / 20) % 2 ? 3000 : -3000);
  };
  quiet(RATE * 3 / 10);
  for (int word = 0; word < 3; ++word) {
    loud(RATE / 4);
    quiet(RATE * 3 / 10);
  }
  loud(RATE * 13 / 10);
  quiet(RATE / 2);
  return out;
}

std::string pcm_bytes(std::span<const std::int16_t> samples) {
  std::string bytes;
  for (auto s : samples) {
    auto v = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>(v >> 8));
  }
  return bytes;
}

std::string binary_payloads(const std::vector<Frame>& frames) {
  std::string all;
  for (const auto& f : frames)
    if (f.kind == Frame::Kind::Binary) all += f.payload;
  return all;
}

// Onset comes only with the last, long burst: everything recorded since the
// recording began must reach the provider before it, or the short words
// said first are lost from the live text.
TEST(LiveWithCapture, LateOnsetSendsEverythingRecordedSinceTheStart) {
  PrivatePulseServer pulse;
  ASSERT_NO_FATAL_FAILURE(pulse.start());
  struct EndpointReset {
    ~EndpointReset() { soniox_rt::testing_set_endpoint(std::nullopt); }
  } endpoint_reset;
  LogCapture logs;
  FakeLiveProvider fake;
  fake.set_script([](FakeLiveProvider::Peer& peer, const Frame* frame) {
    if (frame && frame->kind == Frame::Kind::Text && frame->payload == R"({"type":"finalize"})")
      peer.send_text(R"({"tokens":[{"text":"Yes. Book it. For two.","is_final":true}],"finished":true})");
  });
  soniox_rt::testing_set_endpoint(fake.endpoint());
  FakeHost host;
  manage_live_states(host);

  const auto signal = late_onset_speech();
  const std::size_t before_onset = signal.size() - 18 * PrivatePulseServer::MIC_RATE / 10;
  unsigned onsets = 0;
  ASSERT_FALSE(live_stt::onset_in_chunk(std::span(signal).first(before_onset), onsets))
      << "the short words alone make no onset";

  std::atomic<bool> fed{false};
  std::jthread writer([&] { fed = pulse.feed(signal); });
  auto [out, in] = live_stt::make_chunk_channel();
  auto capture = CaptureHandle::start_with_live(host, std::nullopt, out);
  out.reset();
  ASSERT_TRUE(capture) << capture.error().text();
  live_stt::start_for_recording(host, in);
  in.reset();
  writer.join();
  ASSERT_TRUE(fed) << "the microphone stopped taking sound before the speech was in";
  EXPECT_TRUE(wait_for_slot<LiveState::Active>(host)) << "the long burst opened no session";
  // Everything up to the quiet end is recorded and streamed before the stop.
  const std::size_t spoken = signal.size() - PrivatePulseServer::MIC_RATE / 2;
  fake.wait_until([&](const auto& connections) {
    return !connections.empty() && binary_payloads(connections[0]).size() >= spoken * 2;
  });
  auto clip = capture->stop();

  auto live = live_stt::finish(host);
  ASSERT_TRUE(live.has_value()) << "the live road was tried";
  ASSERT_TRUE(live->has_value()) << live->error().message;
  EXPECT_EQ((*live)->transcript, "Yes. Book it. For two.");

  ASSERT_GE(clip.samples.size(), spoken);
  ASSERT_EQ(fake.connections().size(), 1u);
  const auto sent = binary_payloads(fake.connections()[0]);
  const auto recorded = pcm_bytes(clip.samples);
  // The whole clip, from its first sample, then the trailing silence.
  ASSERT_GE(sent.size(), recorded.size())
      << "the provider got " << sent.size() << " bytes of a " << recorded.size() << "-byte clip";
  EXPECT_TRUE(sent.starts_with(recorded.substr(0, 2 * before_onset))) << "the short words never reached it";
  EXPECT_EQ(sent.substr(0, recorded.size()), recorded);
  EXPECT_EQ(sent.substr(recorded.size()), std::string(6400, '\0'));
}

}  // namespace
}  // namespace quorvel
