/*
 * Runs live sessions against a fake provider and compares the frames it received, the text
 * published while the session ran, the final result and the log lines. A test scripts the fake's
 * replies, points the endpoint at it, starts a session on a second thread, queues samples and
 * drops the sender to mark the end of the recording. Endpoint and timings are shared settings that
 * a session picks up by itself, so they must be set before it starts, and the fixture puts them
 * back afterwards. The last tests call connect_live_socket and Session::spawn directly.
 */
#include "recognition/soniox_rt.hpp"
#include "support/fake_live_provider.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::soniox_rt {
namespace {

using namespace std::chrono_literals;
using testing::FakeLiveProvider;
using testing::le_bytes;
using testing::LogCapture;
using Frame = FakeLiveProvider::Frame;
using Kind = FakeLiveProvider::Frame::Kind;

// Samples whose little-endian bytes differ from their big-endian ones, and
// negative ones, so byte order and sign show in the frames.
PcmChunk samples(std::size_t count, int seed) {
  PcmChunk out(count);
  // Seed 1 starts at -29000 and climbs by 37 per sample, seed 2 starts at -28000, so swapped
  // chunks show up as different bytes. The modulo keeps values between -30000 and 29999, which
  // fits 16 bits.
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<std::int16_t>(((static_cast<int>(i) * 37 + seed * 1000) % 60000) - 30000);
  return out;
}

// Checks the kind as well as the payload, because a close frame or an empty binary frame can have
// the same empty payload as the text frame that ends the audio.
bool is_text(const Frame& f, std::string_view payload) {
  return f.kind == Kind::Text && f.payload == payload;
}

constexpr std::string_view FINALIZE = R"({"type":"finalize"})";

// Runs one session on its own thread, as the live slot does, with a flag the
// test may set.
struct RunningSession {
  // Resetting the sender closes the queue, which the session takes as the end of the recording.
  PcmSender audio;
  std::atomic<bool> abort_flag{false};
  LiveText live;
  std::future<SessionResult> result;

  // The thread works on abort_flag and live through this object, so the object has to stay in
  // place until the session has ended. The sender is stored before the thread starts.
  RunningSession(std::string language = "de", std::string model = "m-1") {
    auto [out, in] = make_queue<PcmChunk>();
    audio = std::move(out);
    result = std::async(std::launch::async, [this, in = std::move(in), language, model]() mutable {
      return run_live_session("tok-1", model, language, in, abort_flag, live);
    });
  }
  // A failed ASSERT can leave a test with the session still running. Closing the queue and raising
  // the flag make it end, and the wait keeps the members alive until it has. After get() the
  // future is no longer valid and there is nothing to wait for.
  ~RunningSession() {
    audio.reset();
    abort_flag = true;
    if (result.valid()) result.wait();
  }
  // Can be called once, since it takes the result out of the future. A session that hangs is
  // recorded as a failure after 10 seconds and then aborted, so that the final wait can return.
  SessionResult get() {
    if (result.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "session did not end";
      abort_flag = true;
    }
    return result.get();
  }
};

class SonioxSession : public ::testing::Test {
 protected:
  void SetUp() override {
    Timings t;
    t.tcp_connect = 2000ms;
    t.handshake_read = 2000ms;
    t.handshake_resume = 2000ms;
    // A session whose provider never catches up waits this long before it gives up, so a short
    // limit keeps the capped cases quick.
    t.settle_limit = 300ms;
    t.close_wait = 300ms;
    set_timings(t);
  }
  void TearDown() override {
    set_timings({});
    testing_set_endpoint(std::nullopt);
  }
  void use(const FakeLiveProvider& fake) { testing_set_endpoint(fake.endpoint()); }

  // Also proves that the session did not reconnect. It returns an empty list when there was no
  // connection, because an EXPECT does not stop the function and front() needs an element.
  static std::vector<Frame> only_connection(const FakeLiveProvider& fake) {
    auto connections = fake.connections();
    EXPECT_EQ(connections.size(), 1u);
    return connections.empty() ? std::vector<Frame>{} : connections.front();
  }
  // Counts over all connections and gives up when the fake's own wait does, so the caller must
  // check the result.
  static bool wait_for_binary(const FakeLiveProvider& fake, std::size_t n) {
    return fake.wait_until([n](const auto& connections) {
      std::size_t seen = 0;
      for (const auto& c : connections)
        for (const auto& f : c) seen += f.kind == Kind::Binary;
      return seen >= n;
    });
  }

  // Serves the tests that run one session. The table tests open a capture for each case, so that a
  // line logged by one case cannot satisfy the next.
  LogCapture logs;
};

TEST_F(SonioxSession, StreamsAudioInOrderEndsItAndSettlesOnProcessedAudio) {
  FakeLiveProvider fake;
  fake.set_script([](FakeLiveProvider::Peer& peer, const Frame* frame) {
    if (!frame) return;
    // Gives a pending "Hel" during streaming, which the final "Hello" must later replace and not
    // follow.
    if (frame->kind == Kind::Binary && peer.binary_frames() == 1)
      peer.send_text(R"({"tokens":[{"text":"Hel","is_final":false}],"final_audio_proc_ms":0})");
    // Neither finished nor a fin marker is sent, so the session can settle only because the
    // processed 1000 ms reach the 1000 ms that were recorded.
    if (is_text(*frame, FINALIZE))
      peer.send_text(R"({"tokens":[{"text":"Hello","is_final":true},{"text":" world","is_final":true}],)"
                     R"("final_audio_proc_ms":1000,"total_audio_proc_ms":1200})");
  });
  use(fake);

  // One second: a half-second pre-roll, four live chunks and a short last one.
  std::vector<PcmChunk> chunks{samples(8000, 1)};
  // With the pre-roll this makes 8000 + 4 * 1920 + 320 = 16000 samples, which is 32000 bytes or
  // one second at 16 kHz.
  for (int i = 0; i < 4; ++i) chunks.push_back(samples(1920, 2 + i));
  chunks.push_back(samples(320, 9));
  chunks.push_back({});  // an empty chunk sends nothing

  SessionResult result;
  {
    RunningSession session("de", "m-1");
    for (const auto& c : chunks) session.audio.send(c);
    session.audio.reset();
    result = session.get();
    std::lock_guard lock(session.live.mutex);
    EXPECT_EQ(session.live.text, "Hello world");
  }
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, "Hello world");

  auto frames = only_connection(fake);
  // One start message, six chunks with sound, then silence, finalize and the empty text frame. The
  // empty chunk must leave no frame of its own, since an extra one would shift everything after
  // it.
  ASSERT_EQ(frames.size(), 1 + 6 + 3);
  EXPECT_TRUE(is_text(frames[0], start_config("tok-1", "m-1", "de").dump()));
  // The literal pins the exact bytes sent; the comparison with start_config above would still pass
  // if both sides changed together.
  EXPECT_EQ(
      frames[0].payload,
      R"({"api_key":"tok-1","audio_format":"pcm_s16le","language_hints":["de"],"language_hints_strict":true,)"
      R"("model":"m-1","num_channels":1,"sample_rate":16000})");
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[1 + i].kind, Kind::Binary);
    EXPECT_EQ(frames[1 + i].payload, le_bytes(chunks[i]));
  }
  EXPECT_EQ(frames[1].payload.size(), 16000u);
  EXPECT_EQ(frames[2].payload.size(), 3840u);
  EXPECT_EQ(frames[7].kind, Kind::Binary);
  // 6400 zero bytes are 3200 samples, or 200 ms of silence, sent after the last chunk and before
  // finalize.
  EXPECT_EQ(frames[7].payload, std::string(6400, '\0'));
  EXPECT_TRUE(is_text(frames[8], FINALIZE));
  EXPECT_TRUE(is_text(frames[9], ""));

  EXPECT_TRUE(logs.has(log::Stream::Out, "[quorvel] Soniox live WS connecting model=m-1"));
  EXPECT_TRUE(logs.has_prefix(log::Stream::Out, "[quorvel] Soniox live WS connected in "));
  // The byte count includes the silence, 32000 + 6400 = 38400, but the milliseconds cover only the
  // recording. Settling compares against that 1000, so the silence need not be processed first.
  EXPECT_TRUE(logs.has(log::Stream::Out, "[quorvel] Soniox live sent 38400 bytes (1000ms), finalizing"));
  EXPECT_TRUE(
      logs.has(log::Stream::Out,
               "[quorvel] Soniox live settled (11 chars, final 1000/1000ms, heard 1200ms, fin=false)"));
}

// A capped settle wait means the provider had not caught up: the text so
// far stays published, but the session fails so the whole clip is sent again.
TEST_F(SonioxSession, SettlesOnFinOrFailsAfterTheFallbackWait) {
  struct Case {
    const char* name;
    const char* reply;                      // to the finalize frame; empty: silence
    std::optional<std::string> transcript;  // nullopt: the generic error
    std::string live;                       // the text published all the same
    std::string settled_line;               // empty: the session ends without one
    bool close_after_reply = false;
  };
  // Each case sends 1920 samples, which are 120 ms, and no reply reports more than 100 ms as
  // processed. So the audio never catches up, and only the fin marker can make a session succeed.
  const Case cases[] = {
      {"fin before the processed audio catches up",
       R"({"tokens":[{"text":"Hi","is_final":true},{"text":"<fin>","is_final":true}],"final_audio_proc_ms":100})",
       "Hi", "Hi", "[quorvel] Soniox live settled (2 chars, final 100/120ms, heard 0ms, fin=true)"},
      {"no settle condition: final and pending tokens so far",
       R"({"tokens":[{"text":"Hi","is_final":true},{"text":" the","is_final":false}],"final_audio_proc_ms":100})",
       std::nullopt, "Hi the",
       "[quorvel] Soniox live settled (6 chars, final 100/120ms, heard 0ms, fin=false, CAPPED)"},
      {"provider silent", "", std::nullopt, "",
       "[quorvel] Soniox live settled (0 chars, final 0/120ms, heard 0ms, fin=false, CAPPED)"},
      {"closed after the end of audio before it caught up",
       R"({"tokens":[{"text":"Hi","is_final":true}],"final_audio_proc_ms":100})", std::nullopt, "Hi", "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture case_logs;
    FakeLiveProvider fake;
    std::string reply = c.reply;
    bool close = c.close_after_reply;
    // The script takes copies because reply and close are declared after the fake and are
    // destroyed before it.
    fake.set_script([reply, close](FakeLiveProvider::Peer& peer, const Frame* frame) {
      if (frame && is_text(*frame, FINALIZE) && !reply.empty()) {
        peer.send_text(reply);
        if (close) peer.close();
      }
    });
    use(fake);
    RunningSession session("auto");
    session.audio.send(samples(1920, 1));
    session.audio.reset();
    auto result = session.get();
    if (c.transcript) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, *c.transcript);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().message, GENERIC_ERROR);
      EXPECT_FALSE(result.error().terminal);
    }
    {
      // The published text is checked for failed sessions too: it keeps what was heard, while the
      // result carries only the error.
      std::lock_guard lock(session.live.mutex);
      EXPECT_EQ(session.live.text, c.live);
    }
    if (!c.settled_line.empty()) {
      EXPECT_TRUE(case_logs.has(log::Stream::Out, c.settled_line));
    } else {
      EXPECT_TRUE(
          case_logs.has(log::Stream::Err, "[zenuk] Soniox live closed before it settled (final 100/120ms)"));
    }
  }
}

// Ending before the recording did leaves a transcript of part of what was
// said: the session fails (the text so far stays published).
TEST_F(SonioxSession, ProviderEndingTheSessionEarlyIsAnError) {
  struct Case {
    const char* name;
    std::function<void(FakeLiveProvider::Peer&)> on_first_audio;
    std::string live;
  };
  const Case cases[] = {
      {"finished while the user still speaks",
       [](auto& peer) { peer.send_text(R"({"tokens":[{"text":"early","is_final":true}],"finished":true})"); },
       "early"},
      {"close frame while the user still speaks",
       [](auto& peer) {
         peer.send_text(R"({"tokens":[{"text":"part","is_final":true},{"text":"ial","is_final":false}]})");
         peer.close();
       },
       "partial"},
      {"close frame before any token", [](auto& peer) { peer.close(); }, ""},
      // Binary frames are text too, with bytes that are not UTF-8 replaced.
      {"finished in a binary frame",
       [](auto& peer) {
         // The literal is split after \xff because a hex escape takes in every hex digit that
         // follows, and b is one. The expected text is split for the same reason; its three bytes
         // are U+FFFD, the replacement character, in UTF-8.
         peer.send_binary(
             "{\"tokens\":[{\"text\":\"a\xff"
             "b\",\"is_final\":true}],\"finished\":true}");
       },
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture case_logs;
    FakeLiveProvider fake;
    auto act = c.on_first_audio;
    fake.set_script([act](FakeLiveProvider::Peer& peer, const Frame* frame) {
      // Acts on the first binary frame alone, so a later one could not trigger the reply again.
      if (frame && frame->kind == Kind::Binary && peer.binary_frames() == 1) act(peer);
    });
    use(fake);
    RunningSession session;
    session.audio.send(samples(1920, 1));
    // The sender is still open here, so the session has to end because of what the provider did,
    // not because the audio ran out.
    auto result = session.get();
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error().message, GENERIC_ERROR);
    EXPECT_FALSE(result.error().terminal);
    {
      std::lock_guard lock(session.live.mutex);
      EXPECT_EQ(session.live.text, c.live);
    }
    EXPECT_TRUE(case_logs.has(log::Stream::Err,
                              "[zenuk] Soniox live ended before the recording did (3840 bytes sent)"));
    // The rest of the recording is not sent, and no end of audio either.
    session.audio.send(samples(1920, 2));
    // A frame that should not come cannot be waited for, so the pause gives a wrongly sent one
    // time to reach the fake before the frames are read.
    std::this_thread::sleep_for(50ms);
    auto frames = only_connection(fake);
    for (const auto& f : frames) EXPECT_FALSE(is_text(f, FINALIZE));
    std::size_t binary = 0;
    for (const auto& f : frames) binary += f.kind == Kind::Binary;
    // Just the chunk sent before the provider ended the session: neither the later chunk nor the
    // closing silence may follow.
    EXPECT_EQ(binary, 1u);
  }
}

// The recording is still open in each case, so the failure must break into a session that is
// waiting for more audio. Codes 413 and 429 are terminal; another code or a lost connection is
// not. A drop without a close frame counts as a failed read, unlike the orderly close in the test
// above.
TEST_F(SonioxSession, FailuresMidSessionAreErrorsWithTheirFlags) {
  struct Case {
    const char* name;
    std::function<void(FakeLiveProvider::Peer&)> on_first_audio;
    std::string_view message;
    bool terminal;
    std::string log_prefix;
  };
  const Case cases[] = {
      {"too long", [](auto& p) { p.send_text(R"({"error_code":413,"error_message":"audio too long"})"); },
       TOO_LONG_ERROR, true, "[zenuk] Soniox realtime error: audio too long"},
      {"rate limited in a binary frame",
       [](auto& p) { p.send_binary(R"({"error_code":429,"error_message":"slow"})"); }, RATE_ERROR, true,
       "[zenuk] Soniox realtime error: slow"},
      {"other provider error", [](auto& p) { p.send_text(R"({"error_code":503})"); }, GENERIC_ERROR, false,
       "[zenuk] Soniox realtime error: unknown"},
      {"connection dropped without a close frame", [](auto& p) { p.drop(); }, GENERIC_ERROR, false,
       "[zenuk] Soniox live read failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture case_logs;
    FakeLiveProvider fake;
    auto act = c.on_first_audio;
    fake.set_script([act](FakeLiveProvider::Peer& peer, const Frame* frame) {
      if (frame && frame->kind == Kind::Binary && peer.binary_frames() == 1) act(peer);
    });
    use(fake);
    RunningSession session;
    session.audio.send(samples(1920, 1));
    auto result = session.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().terminal, c.terminal);
    EXPECT_FALSE(result.error().code.has_value());
    EXPECT_TRUE(case_logs.has_prefix(log::Stream::Err, c.log_prefix));
  }
}

TEST_F(SonioxSession, AbortAndTheSessionLimitSendACloseFrame) {
  struct Case {
    const char* name;
    bool abort_before_start;
    // 600 seconds stands for no limit within the test and is compared against below to tell the
    // abort cases from the limit case.
    std::chrono::milliseconds session_limit;
    std::string_view message;
    bool terminal;
  };
  const Case cases[] = {
      {"abort while streaming", false, 600s, GENERIC_ERROR, false},
      {"abort set before the connection opened", true, 600s, GENERIC_ERROR, false},
      {"session limit", false, 300ms, TOO_LONG_ERROR, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the fixture's timings and sets both fields for each case, so the 300 ms limit
    // cannot leak into another one.
    auto t = timings();
    t.session_limit = c.session_limit;
    // Must be shorter than the 300 ms session limit, or the session would end before it logged the
    // progress line checked below.
    t.progress_interval = 50ms;
    set_timings(t);
    LogCapture case_logs;
    FakeLiveProvider fake;
    use(fake);
    RunningSession session;
    if (c.abort_before_start) session.abort_flag = true;
    session.audio.send(samples(1920, 1));
    // Waits until the fake has the chunk, so that the flag interrupts a connection that is really
    // streaming. The limit case raises no flag and runs into its limit by itself.
    if (!c.abort_before_start && c.session_limit == 600s) {
      ASSERT_TRUE(wait_for_binary(fake, 1));
      session.abort_flag = true;
    }
    auto result = session.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().terminal, c.terminal);

    // The session may return before the fake has read the close frame, so the frames are looked at
    // only once it is the last one received.
    ASSERT_TRUE(fake.wait_until([](const auto& conns) {
      return !conns.empty() && !conns[0].empty() && conns[0].back().kind == Kind::Close;
    }));
    auto frames = only_connection(fake);
    EXPECT_EQ(frames.front().kind, Kind::Text) << "the start message goes first";
    EXPECT_EQ(frames.back().payload, "") << "the close frame carries no status code";
    // Aborted audio must not be finalized, as that would ask the provider for the rest of a
    // transcript nobody wants.
    for (const auto& f : frames) EXPECT_FALSE(is_text(f, FINALIZE));
    if (c.session_limit != 600s) {
      EXPECT_TRUE(case_logs.has_prefix(log::Stream::Out, "[quorvel] Soniox live streaming (3840 bytes in "));
    }
  }
}

// Binding to port 0 lets the system pick a free port. The acceptor closes on return, which leaves
// the port without a listener, so a connection to it is refused.
std::uint16_t unused_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Used as the message of a failed check, to show what was logged instead.
std::string all_lines(const LogCapture& logs) {
  std::string out;
  for (const auto& l : logs.lines()) out += "\n  " + l.text;
  return out;
}

// Calls connect_live_socket directly, so no audio or session thread is involved. The certificate
// must be trusted and must also match the host as it was given, by name or by address.
TEST_F(SonioxSession, ConnectionStagesFailWithTheConnectionError) {
  struct Case {
    const char* name;
    FakeLiveProvider::Options options;
    bool trusted;
    std::string host;
    std::string log_prefix;  // empty: the connection opens
    std::chrono::milliseconds handshake_read = 2000ms;
    std::chrono::milliseconds handshake_resume = 2000ms;
  };
  FakeLiveProvider::Options ip_only;
  ip_only.names = "IP:127.0.0.1";
  FakeLiveProvider::Options other_name;
  other_name.names = "DNS:elsewhere.invalid";
  // The 300 ms delay outlasts the 100 ms first read but not the 3000 ms resume limit, so this
  // connection opens late. The stalled one uses up both its 100 ms and its 300 ms and has its own
  // log line.
  FakeLiveProvider::Options slow;
  slow.handshake_delay = 300ms;
  FakeLiveProvider::Options stalled;
  stalled.never_handshake = true;
  const std::string refused = "[zenuk] Soniox live TLS/WS handshake failed: ";
  const Case cases[] = {
      {"trusted certificate for the name", {}, true, "localhost", ""},
      {"address literal checked against the address", ip_only, true, "127.0.0.1", ""},
      {"name and address certificate for an address", {}, true, "127.0.0.1", ""},
      // The first read times out and the handshake resumes.
      {"slow handshake within the resume limit", slow, true, "localhost", "", 100ms, 3000ms},
      {"certificate nobody trusts", {}, false, "localhost", refused},
      {"certificate for another name", other_name, true, "localhost", refused},
      {"address certificate for a name", ip_only, true, "localhost", refused},
      {"handshake never completes", stalled, true, "localhost", "[zenuk] Soniox live handshake timed out",
       100ms, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = timings();
    t.handshake_read = c.handshake_read;
    t.handshake_resume = c.handshake_resume;
    set_timings(t);
    LogCapture case_logs;
    FakeLiveProvider fake(c.options);
    testing_set_endpoint(fake.endpoint(c.trusted, c.host));
    auto socket = connect_live_socket();
    if (c.log_prefix.empty()) {
      EXPECT_TRUE(socket.has_value()) << all_lines(case_logs);
      EXPECT_TRUE(case_logs.has_prefix(log::Stream::Out, "[quorvel] Soniox live WS connected in "));
      continue;
    }
    ASSERT_FALSE(socket.has_value());
    EXPECT_EQ(socket.error().message, CONNECTION_ERROR);
    EXPECT_TRUE(socket.error().terminal);
    EXPECT_TRUE(case_logs.has_prefix(log::Stream::Err, c.log_prefix)) << all_lines(case_logs);
    // A failed handshake is not tried again on a new connection.
    EXPECT_EQ(fake.accepted(), 1u);
  }
}

// Nothing is sent and the sender stays open, so the error can come only from connecting. It is
// terminal, whereas a connection lost in mid-session is not.
TEST_F(SonioxSession, RefusedConnectionIsTheSessionResult) {
  testing_set_endpoint(Endpoint{"127.0.0.1", unused_port(), {}});
  RunningSession session;
  auto result = session.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, CONNECTION_ERROR);
  EXPECT_TRUE(result.error().terminal);
  EXPECT_TRUE(logs.has_prefix(log::Stream::Err, "[zenuk] Soniox live TCP connect failed: "));
}

TEST_F(SonioxSession, SpawnedSessionSetsDoneBeforeItsOneResult) {
  FakeLiveProvider fake;
  fake.set_script([](FakeLiveProvider::Peer& peer, const Frame* frame) {
    // No processed time is reported here; finished alone ends the session, and it counts as
    // success because the end of the audio was sent first.
    if (frame && is_text(*frame, FINALIZE))
      peer.send_text(R"({"tokens":[{"text":"ok","is_final":true}],"finished":true})");
  });
  use(fake);
  auto [audio, pcm] = make_queue<PcmChunk>();
  // The empty model name makes the session use its default, which shows in the connecting line
  // checked at the end.
  Session session = Session::spawn("tok-1", "", "en", std::move(pcm));
  audio.send(samples(1920, 1));
  audio.reset();
  auto got = session.results.recv_for(10s);
  ASSERT_TRUE(got.value.has_value());
  // Read straight after the result arrives, without waiting: whoever receives the result may rely
  // on done being set already.
  EXPECT_TRUE(session.done->load());
  ASSERT_TRUE(got.value->has_value());
  EXPECT_EQ(**got.value, "ok");
  // A second result would arrive here as a value; closed means that the sending side is gone and
  // nothing was left in the queue.
  EXPECT_TRUE(session.results.recv_for(100ms).closed) << "exactly one result";
  EXPECT_TRUE(logs.has(log::Stream::Out, "[quorvel] Soniox live WS connecting model=stt-rt-v5"));
}

}  // namespace
}  // namespace quorvel::soniox_rt
