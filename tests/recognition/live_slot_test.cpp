/*
 * Drives live recognition through its slot, from a recording's first chunk to the result of
 * finish, against a fake provider on a local endpoint. A test puts a grant into the token slot,
 * starts a recording and sends chunks by hand; enough loud windows in a row make an onset, which
 * takes the grant and opens a session. Dropping the sender stands for the end of the recording,
 * and finish then returns nothing, a transcript or an error. Recognition runs beside the test, so
 * the slots are read under their locks and progress is awaited by polling with a deadline.
 */
#include "account/zenuk_api.hpp"
#include "data/config.hpp"
#include "recognition/live_stt.hpp"
#include "support/fake_host.hpp"
#include "support/fake_live_provider.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::live_stt {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::FakeLiveProvider;
using testing::le_bytes;
using testing::LogCapture;
using Frame = FakeLiveProvider::Frame;
using Kind = FakeLiveProvider::Frame::Kind;
using Grant = SttTokenSlot::Kind;

// The text is fixed: it says 4s even under the shortened timings that SetUp installs.
constexpr std::string_view PENDING_LINE =
    "[quorvel] Live speech-to-text token still pending after 4s; this clip will transcribe after you stop.";
constexpr std::string_view FINALIZE = R"({"type":"finalize"})";

// A chunk of 320-sample windows with these peaks; the sign alternates so
// the samples are not all equal.
soniox_rt::PcmChunk windows(std::initializer_list<int> peaks, std::size_t window = 320) {
  soniox_rt::PcmChunk out;
  for (int peak : peaks)
    for (std::size_t i = 0; i < window; ++i) {
      // One sample in the middle carries the peak and the others half of it. A window of peak 200
      // is otherwise at 100, so it counts as loud only if the detector looks at the largest sample
      // and not at an average.
      int v = (i == window / 2) ? peak : peak / 2;
      out.push_back(static_cast<std::int16_t>(i % 2 ? -v : v));
    }
  return out;
}

soniox_rt::PcmChunk loud(int seed = 0) {
  auto c = windows({1000, 1000, 1000, 1000, 1000, 1000});
  // Every seventh sample depends on the seed, so chunks differ and a swapped or repeated one shows
  // up in the payload comparison. The new values are at least 300 and keep the windows loud.
  for (std::size_t i = 0; i < c.size(); i += 7) c[i] = static_cast<std::int16_t>(300 + seed * 10 + i % 100);
  return c;
}
soniox_rt::PcmChunk quiet(int seed = 0) {
  // Six windows of one constant value below 150, which stays under the loudness limit of 200
  // whatever the seed.
  soniox_rt::PcmChunk c(1920, static_cast<std::int16_t>(seed % 150));
  return c;
}

// In the first case the run begins at the third window: 4 loud windows, then 6 and 6 make 16, and
// the first two of the last chunk reach 18, so onset falls in chunk 3. In the second case the run
// gets to 17, the 199 clears it, and the 6 windows that follow are too few.
TEST(LiveOnset, EighteenConsecutiveLoudWindowsAcrossChunks) {
  struct Case {
    const char* name;
    std::vector<soniox_rt::PcmChunk> chunks;
    std::optional<std::size_t> onset_chunk;
  };
  const Case cases[] = {
      {"run spread over four chunks",
       {windows({0, 0, 200, 300, 400, 500}), windows({900, 900, 900, 900, 900, 900}),
        windows({900, 900, 900, 900, 900, 900}), windows({250, 32767, 0, 0, 0, 0})},
       3},
      {"one quiet window at 199 starts the count again",
       {windows({900, 900, 900, 900, 900, 900}), windows({900, 900, 900, 900, 900, 900}),
        windows({900, 900, 900, 900, 900, 199}), windows({900, 900, 900, 900, 900, 900})},
       std::nullopt},
      {"exactly 200 is loud",
       {windows({200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200})},
       0},
      {"silence never starts", {quiet(), quiet(), quiet(), quiet()}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter carries the run from one chunk to the next, so it must live outside the chunk
    // loop and start at zero for each case.
    unsigned counter = 0;
    std::optional<std::size_t> onset;
    for (std::size_t i = 0; i < c.chunks.size() && !onset; ++i)
      if (onset_in_chunk(c.chunks[i], counter)) onset = i;
    EXPECT_EQ(onset, c.onset_chunk);
  }
}

// -32768 has no positive counterpart in 16 bits, so a detector that takes the absolute value in
// that type would misjudge the loudest sample there is.
TEST(LiveOnset, MinimumSampleIsLoudAndAShortLastWindowCounts) {
  // Seventeen full windows of -32768, then a last window of ten samples.
  soniox_rt::PcmChunk chunk(17 * 320 + 10, -32768);
  unsigned counter = 0;
  EXPECT_TRUE(onset_in_chunk(chunk, counter));
  // Without the ten-sample tail the run stops at 17. The count is left in place for the next chunk
  // to continue.
  chunk.resize(17 * 320);
  counter = 0;
  EXPECT_FALSE(onset_in_chunk(chunk, counter));
  EXPECT_EQ(counter, 17u);
}

// Holds what a recording needs: a host with its managed slots, a provider to connect to and a log
// capture. Timings and endpoint are process-wide settings, so SetUp and TearDown must stay a pair.
class LiveSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.manage(LiveSttSlot{});
    host.manage(SttTokenSlot{});
    // The active profile's language, de, is what the start message later carries as its language
    // hint.
    ZenukConfig config;
    Profile profile;
    profile.id = "p1";
    profile.language = "de";
    config.profiles = {profile};
    config.active_profile_id = "p1";
    host.manage(ConfigState{config, {}});

    // Short waits let the failure paths run out within a test. The starting wait stays far longer
    // than the others, so that a slow start is not mistaken for a failed one.
    Timings t;
    t.grant_wait = 300ms;
    t.grant_poll = 5ms;
    t.chunk_wait = 20ms;
    t.starting_wait = 2000ms;
    set_timings(t);
    soniox_rt::Timings s;
    s.settle_limit = 300ms;
    s.close_wait = 300ms;
    soniox_rt::set_timings(s);
    soniox_rt::testing_set_endpoint(fake.endpoint());
  }
  void TearDown() override {
    // These settings outlive the fixture; left in place, they would send later tests to a provider
    // that no longer exists.
    set_timings({});
    soniox_rt::set_timings({});
    soniox_rt::testing_set_endpoint(std::nullopt);
  }

  void grant(Grant kind, std::string token = "tok-live", std::string model = "m-live") {
    auto slot = host.state<SttTokenSlot>();
    // The recognition thread may read the slot at the same moment, so kind, token and model change
    // together under the lock.
    std::lock_guard lock(slot->mutex);
    slot->kind = kind;
    slot->token = std::move(token);
    slot->model = std::move(model);
  }
  Grant grant_kind() {
    auto slot = host.state<SttTokenSlot>();
    std::lock_guard lock(slot->mutex);
    return slot->kind;
  }
  template <typename State>
  bool slot_is() {
    auto slot = host.state<LiveSttSlot>();
    std::lock_guard lock(slot->mutex);
    return std::holds_alternative<State>(slot->state.value);
  }
  template <typename State>
  bool wait_for_slot(std::chrono::milliseconds limit = 3s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The lock is taken anew for each look and is free during the sleep, so recognition can move
    // the slot on. A state that comes and goes between two looks can be missed; wait for one that
    // lasts.
    while (!slot_is<State>()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Starts a recording's live recognition; the returned sender is the capture.
  std::shared_ptr<LiveChunkSender> start() {
    auto [out, in] = make_chunk_channel();
    start_for_recording(host, in);
    // The local pair ends here and the caller keeps the sender. Resetting it is how a test stops
    // the recording.
    return out;
  }

  // Members are destroyed in reverse order, so the host goes before the provider that its sessions
  // talk to.
  FakeLiveProvider fake;
  FakeHost host;
  LogCapture logs;
};

TEST_F(LiveSlotTest, OnsetOpensTheSessionWithThePreRollThenForwardsTheRest) {
  // The reply claims 99999 ms of processed audio, far more than was sent: eight chunks of 1920
  // samples are 960 ms at 16 kHz. The session can therefore settle at once.
  fake.set_script([](FakeLiveProvider::Peer& peer, const Frame* frame) {
    if (frame && frame->kind == Kind::Text && frame->payload == FINALIZE)
      peer.send_text(R"({"tokens":[{"text":"Guten Tag","is_final":true}],"final_audio_proc_ms":99999})");
  });
  grant(Grant::Live);
  auto capture = start();
  EXPECT_TRUE(slot_is<LiveState::Starting>());

  // Three loud chunks of six windows give the 18 that make an onset, so loud(3) triggers it. The
  // three quiet chunks before them must still reach the provider.
  std::vector<soniox_rt::PcmChunk> sent{quiet(1), quiet(2), quiet(3), loud(1),
                                        loud(2),  loud(3),  loud(4),  quiet(5)};
  for (const auto& c : sent) capture->send(c);
  ASSERT_TRUE(wait_for_slot<LiveState::Active>());
  EXPECT_EQ(grant_kind(), Grant::Empty) << "a grant serves one session";
  capture.reset();  // the recording stops

  auto result = finish(host);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().message;
  EXPECT_EQ((*result)->transcript, "Guten Tag");
  EXPECT_EQ((*result)->model, "m-live");
  EXPECT_TRUE(slot_is<LiveState::Idle>());

  // Onset falls in the sixth chunk; everything heard since the recording
  // began goes first, chunk by chunk, then the rest as it comes.
  auto frames = fake.connections().at(0);
  // Ten frames at least: the start message, eight chunks and the closing silence. Audio frame i
  // therefore sits at index i + 1.
  ASSERT_GE(frames.size(), sent.size() + 2);
  auto start_message = nlohmann::json::parse(frames[0].payload);
  EXPECT_EQ(start_message["api_key"], "tok-live");
  EXPECT_EQ(start_message["model"], "m-live");
  EXPECT_EQ(start_message["language_hints"], nlohmann::json::array({"de"}));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(frames[i + 1].kind, Kind::Binary) << i;
    EXPECT_EQ(frames[i + 1].payload, le_bytes(sent[i])) << i;
  }
  // 6400 zero bytes are 3200 samples, or 200 ms of silence at 16 kHz, sent after the last real
  // chunk.
  EXPECT_EQ(frames[sent.size() + 1].payload, std::string(6400, '\0'));
  EXPECT_TRUE(logs.has(log::Stream::Out, "[quorvel] speech detected; opening Soniox live WS (m-live)"));
}

TEST_F(LiveSlotTest, NoSessionWithoutALiveGrantOrWithoutSpeech) {
  struct Case {
    const char* name;
    std::optional<Grant> grant;  // nullopt: the grant goes Pending just before onset
    bool loud_audio;
    bool pending_line;
  };
  const Case cases[] = {
      {"direct grant", Grant::Direct, true, false},
      {"no grant", Grant::Empty, true, false},
      {"grant failed", Grant::Unavailable, true, false},
      {"grant still pending", Grant::Pending, true, true},
      {"live grant but only silence until the stop", Grant::Live, false, false},
      {"grant pending again at onset", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture case_logs;
    grant(c.grant.value_or(Grant::Live));
    auto capture = start();
    if (!c.grant) {
      capture->send(quiet());
      // Gives recognition time to see the live grant and begin listening. Only then does the grant
      // turn Pending, so that the onset is what meets it.
      std::this_thread::sleep_for(50ms);
      grant(Grant::Pending);
    }
    for (int i = 0; i < 4; ++i) capture->send(c.loud_audio ? loud(i) : quiet(i));
    if (c.grant == Grant::Live) std::this_thread::sleep_for(50ms);
    // A live grant with silence keeps listening until the stop, so waiting for Idle there would
    // just run into the limit. In the other cases the slot must fall back to Idle while the sender
    // is still open.
    ASSERT_TRUE(c.grant == Grant::Live || wait_for_slot<LiveState::Idle>());
    capture.reset();
    EXPECT_FALSE(finish(host).has_value());
    EXPECT_TRUE(slot_is<LiveState::Idle>());
    EXPECT_EQ(fake.accepted(), 0u);
    // The log line may come later than the Idle state, so cases that expect it poll for up to two
    // seconds.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (c.pending_line && !case_logs.has(log::Stream::Err, std::string(PENDING_LINE)) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(case_logs.has(log::Stream::Err, std::string(PENDING_LINE)), c.pending_line);
    if (c.grant == Grant::Live) {
      EXPECT_EQ(grant_kind(), Grant::Live) << "an unused grant stays";
    }
  }
}

// Abort sets the slot to Idle at once, but the listener is still running and hears the speech that
// follows. It uses up the grant and opens a connection, then closes it instead of making the slot
// Active.
TEST_F(LiveSlotTest, AbortWhileStartingStillTakesTheGrantAndClosesTheNewSession) {
  grant(Grant::Live);
  auto capture = start();
  abort(host);
  EXPECT_TRUE(slot_is<LiveState::Idle>());
  for (int i = 0; i < 4; ++i) capture->send(loud(i));
  // A Close as the last frame shows that the late session was ended and not left open.
  ASSERT_TRUE(fake.wait_until([](const auto& conns) {
    return !conns.empty() && !conns[0].empty() && conns[0].back().kind == Kind::Close;
  }));
  EXPECT_EQ(grant_kind(), Grant::Empty);
  EXPECT_TRUE(slot_is<LiveState::Idle>());
  capture.reset();
  EXPECT_FALSE(finish(host).has_value());
}

TEST_F(LiveSlotTest, FinishOutcomes) {
  struct Case {
    const char* name;
    FakeLiveProvider::Script script;
    std::optional<std::string> transcript;  // nullopt: an error
    std::string_view error;
    bool terminal;
  };
  const auto settle_on_finalize = [](std::string tokens) {
    // The tokens are captured by value because the script runs long after this helper has
    // returned.
    return [tokens](FakeLiveProvider::Peer& peer, const Frame* frame) {
      if (frame && frame->kind == Kind::Text && frame->payload == FINALIZE)
        peer.send_text(R"({"tokens":)" + tokens + R"(,"final_audio_proc_ms":99999})");
    };
  };
  const Case cases[] = {
      {"a later error wins over the live text",
       [](FakeLiveProvider::Peer& peer, const Frame* frame) {
         // Counting binary frames makes the reply go out once, on the first chunk, and not again
         // for each later one.
         if (frame && frame->kind == Kind::Binary && peer.binary_frames() == 1)
           peer.send_text(R"({"tokens":[{"text":"so far","is_final":false}]})");
         if (frame && frame->kind == Kind::Text && frame->payload == FINALIZE)
           peer.send_text(R"({"error_code":500,"error_message":"late"})");
       },
       std::nullopt, soniox_rt::GENERIC_ERROR, false},
      {"settled text", settle_on_finalize(R"([{"text":"all of it","is_final":true}])"), "all of it", "",
       false},
      {"settled on an empty transcript", settle_on_finalize("[]"), "", "", false},
      {"the provider lags: live text but no settle",
       [](FakeLiveProvider::Peer& peer, const Frame* frame) {
         // 10 ms of processed audio stays far behind the 480 ms that four chunks hold. The session
         // never settles, and text received so far is not passed off as a full transcript.
         if (frame && frame->kind == Kind::Binary && peer.binary_frames() == 1)
           peer.send_text(R"({"tokens":[{"text":"so far","is_final":true}],"final_audio_proc_ms":10})");
       },
       std::nullopt, soniox_rt::GENERIC_ERROR, false},
      {"the provider closes after a few chunks",
       [](FakeLiveProvider::Peer& peer, const Frame* frame) {
         if (frame && frame->kind == Kind::Binary && peer.binary_frames() == 2) {
           peer.send_text(R"({"tokens":[{"text":"so far","is_final":true}]})");
           peer.close();
         }
       },
       // A send into the closed connection may see it first.
       std::nullopt, "", false},
      {"error without live text",
       [](FakeLiveProvider::Peer& peer, const Frame* frame) {
         if (frame && frame->kind == Kind::Binary) peer.send_text(R"({"error_code":429})");
       },
       std::nullopt, soniox_rt::RATE_ERROR, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set_script(c.script);
    grant(Grant::Live);
    auto capture = start();
    for (int i = 0; i < 4; ++i) capture->send(loud(i));
    ASSERT_TRUE(wait_for_slot<LiveState::Active>());
    // Three frames are the start message and two chunks, enough to trigger the scripts that answer
    // the first or second piece of audio.
    ASSERT_TRUE(
        fake.wait_until([](const auto& conns) { return !conns.empty() && conns.back().size() >= 3; }));
    // Leaves the provider's early replies time to arrive before the recording stops.
    std::this_thread::sleep_for(50ms);
    capture.reset();
    auto result = finish(host);
    ASSERT_TRUE(result.has_value());
    // An empty string is a valid transcript and differs from nullopt, which stands for an error.
    if (c.transcript) {
      ASSERT_TRUE(result->has_value()) << result->error().message;
      EXPECT_EQ((*result)->transcript, *c.transcript);
      EXPECT_EQ((*result)->model, "m-live");
    } else {
      ASSERT_FALSE(result->has_value()) << (*result)->transcript;
      if (!c.error.empty()) {
        EXPECT_EQ(result->error().message, c.error);
        EXPECT_EQ(result->error().terminal, c.terminal);
      }
    }
  }
}

// The provider accepts the connection but doesn't answer the handshake, so finish has to give up
// by itself.
TEST_F(LiveSlotTest, SessionThatNeverAnswersGivesTheGenericError) {
  FakeLiveProvider::Options stalled;
  stalled.never_handshake = true;
  FakeLiveProvider silent(stalled);
  soniox_rt::testing_set_endpoint(silent.endpoint());
  auto t = timings();
  // Both waits are shorter than the 300 ms handshake limits below, so finish returns while the
  // session is still stuck in its handshake.
  t.done_wait = 100ms;
  t.result_wait = 100ms;
  set_timings(t);
  auto st = soniox_rt::timings();
  st.handshake_read = 300ms;
  st.handshake_resume = 300ms;
  soniox_rt::set_timings(st);

  grant(Grant::Live);
  auto capture = start();
  for (int i = 0; i < 4; ++i) capture->send(loud(i));
  // The slot turns Active although the handshake hasn't completed, so Active alone doesn't mean
  // that the provider has answered.
  ASSERT_TRUE(wait_for_slot<LiveState::Active>());
  capture.reset();
  auto result = finish(host);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message, soniox_rt::GENERIC_ERROR);
  EXPECT_FALSE(result->error().terminal);
  // The abandoned session gives up its handshake soon; let its thread end
  // before the process does.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!logs.has(log::Stream::Err, "[zenuk] Soniox live handshake timed out") &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  // The log line is written before the thread ends, so a little more time is left for the thread
  // to finish.
  std::this_thread::sleep_for(100ms);
}

TEST_F(LiveSlotTest, ListeningLongRefetchesTheGrant) {
  auto t = timings();
  t.reprefetch_every = 100ms;
  set_timings(t);
  grant(Grant::Live, "tok-old");
  auto capture = start();
  // Only a new prefetch drops the grant that the attach step left in place.
  const auto until = std::chrono::steady_clock::now() + 3s;
  bool refetched = false;
  while (!refetched && std::chrono::steady_clock::now() < until) {
    // Quiet chunks keep the listener busy without an onset, which would also take the grant and
    // make the check below pass for the wrong reason.
    capture->send(quiet());
    std::this_thread::sleep_for(10ms);
    auto slot = host.state<SttTokenSlot>();
    std::lock_guard lock(slot->mutex);
    // A change of kind or of token counts, since the slot may be seen before or after the new
    // fetch has ended.
    refetched = !(slot->kind == Grant::Live && slot->token == "tok-old");
  }
  EXPECT_TRUE(refetched);
  capture.reset();
  EXPECT_FALSE(finish(host).has_value());
}

TEST_F(LiveSlotTest, WithoutConfigurationTheLanguageIsAutomatic) {
  // A separate host without a ConfigState; the fixture's own host would supply the language de.
  FakeHost bare;
  bare.manage(LiveSttSlot{});
  bare.manage(SttTokenSlot{});
  {
    auto slot = bare.state<SttTokenSlot>();
    // The model is left unset, so the start message has to fall back to the default checked below.
    // No lock is needed, as recognition hasn't started yet.
    slot->kind = Grant::Live;
    slot->token = "tok";
  }
  auto [capture, in] = make_chunk_channel();
  start_for_recording(bare, in);
  in.reset();
  for (int i = 0; i < 4; ++i) capture->send(loud(i));
  ASSERT_TRUE(fake.wait_until([](const auto& conns) { return !conns.empty() && !conns[0].empty(); }));
  auto start_message = nlohmann::json::parse(fake.connections()[0][0].payload);
  EXPECT_TRUE(start_message.contains("context"));
  EXPECT_FALSE(start_message.contains("language_hints"));
  EXPECT_EQ(start_message["model"], "stt-rt-v5");
  abort(bare);
  capture.reset();
  // The bare host is destroyed when the test returns, so the session must be seen to close first.
  ASSERT_TRUE(fake.wait_until(
      [](const auto& conns) { return !conns[0].empty() && conns[0].back().kind == Kind::Close; }));
}

}  // namespace
}  // namespace quorvel::live_stt
