// The live road from the toggle shortcut to the paste: dictation control
// records, live recognition streams to the fake provider, the backend
// completes the live transcript, and the text lands in the focused editor.

#include "audio/audio.hpp"
#include "pipeline_fixture.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::testing {
namespace {

using preview::Phase;
using Frame = FakeLiveProvider::Frame;

constexpr const char* KEPT = "No connection. Check your network and try again.";

TEST(LiveRoad, TheLiveTranscriptIsCompletedByTheBackendAndPasted) {
  LiveRoadFixture f;
  f.backend.set_default("POST", "/v1/dictate/complete",
                        Scripted::json(200, reply({{"transcript_native", "hallo welt"}})));
  const auto clip = speech(1.5);
  ASSERT_TRUE(f.start_recording(clip)) << "no live session opened";
  f.stop_recording();
  ASSERT_TRUE(f.wait_idle_after_paste());

  EXPECT_EQ(f.platform().pasted(), std::vector<std::string>{"Hello, world."});
  EXPECT_EQ(f.backend.count("POST", "/v1/dictate"), 0u) << "the live road uploads no audio";
  ASSERT_EQ(f.backend.count("POST", "/v1/dictate/complete"), 1u);
  auto body = f.completion_body();
  EXPECT_EQ(body["transcript_native"], "hallo welt");
  EXPECT_EQ(body["sample_count"], clip.samples.size());
  EXPECT_EQ(body["skip_polish"], false);

  auto connections = f.provider.connections();
  ASSERT_EQ(connections.size(), 1u);
  ASSERT_FALSE(connections[0].empty());
  EXPECT_EQ(connections[0][0].kind, Frame::Kind::Text) << "the start message comes first";

  auto history = f.history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].status, "success");
  EXPECT_EQ(history[0].kind, "dictation");
  EXPECT_EQ(history[0].transcript_native, "hallo welt");
  EXPECT_EQ(history[0].polished_text, "Hello, world.");

  // The report names the live road and has no WAV stage.
  ASSERT_TRUE(f.pump_until([&] { return f.logs.has(log::Stream::Out, "[quorvel] ---"); }));
  EXPECT_TRUE(f.logs.has_prefix(log::Stream::Out, "[quorvel] Waiting for Soniox to finalize took "));
  EXPECT_TRUE(f.logs.has(log::Stream::Out,
                         "[quorvel] Speech-to-text: soniox/stt-rt-v5. Polish: openai/gpt-4.1. Audio streamed "
                         "to Soniox while you spoke."));
  EXPECT_FALSE(f.logs.has_prefix(log::Stream::Out, "[quorvel] Encoding the recording to WAV took "));
  EXPECT_TRUE(f.pump_until([&] { return f.clipboard_text() == "former text"; }))
      << "the clipboard came back after the paste";
  EXPECT_TRUE(f.backend.problems().empty()) << ::testing::PrintToString(f.backend.problems());
}

// A cancelled recording is discarded at the provider too: its session is
// ended before the capture's end closes the audio, so the provider is never
// asked for a final text of what the user threw away.
TEST(LiveRoad, ACancelledRecordingIsNeverFinalisedAtTheProvider) {
  for (bool by_key : {false, true}) {
    SCOPED_TRACE(by_key ? "the cancel key" : "cancel from dictation control");
    LiveRoadFixture f;
    ASSERT_TRUE(f.start_recording(speech(1.5))) << "no live session opened";
    if (by_key)
      ASSERT_TRUE(f.shortcuts().press("Escape"));
    else
      overlay::cancel_recording(f.host);
    ASSERT_TRUE(f.wait_until_idle());
    // The session ends: the provider sees its connection close.
    ASSERT_TRUE(f.provider.wait_until(
        [](const auto& connections) {
          if (connections.empty()) return false;
          for (const auto& frame : connections.back())
            if (frame.kind == Frame::Kind::Close) return true;
          return false;
        },
        WAIT_LIMIT))
        << "the live session was never ended";
    const auto connections = f.provider.connections();
    for (const auto& frame : connections.back()) {
      EXPECT_FALSE(frame.kind == Frame::Kind::Text && frame.payload == R"({"type":"finalize"})")
          << "the discarded recording was finalised";
      EXPECT_FALSE(frame.kind == Frame::Kind::Binary && frame.payload.empty()) << "its audio was ended";
    }
    EXPECT_EQ(f.backend.count("POST", "/v1/dictate/complete"), 0u);
    EXPECT_TRUE(f.platform().pasted().empty());
  }
}

TEST(LiveRoad, AnUnusableLiveOutcomeFallsBackToTheBatchRoad) {
  struct Case {
    const char* name;
    LiveScript script;
    const char* log_line;
    bool unreachable = false;
    // A second line that means the same outcome, where the session can meet
    // the failure by either of two roads.
    const char* or_line = nullptr;
  };
  const Case cases[] = {
      {"provider error",
       {LiveScript::Kind::ErrorOnFirstAudio, ""},
       "[quorvel] live STT failed; falling back to batch: Too many requests. Wait a few seconds."},
      // The live session's own words say the recording was discarded; the
      // batch road still has it.
      {"provider unreachable",
       {},
       "[quorvel] live STT failed; falling back to batch: No connection. Your recording was discarded.",
       true},
      // Partial text is not passed off as the whole recording. The provider
      // closes at once after its close frame: the session reads the close
      // (ended before the recording did), or its next audio frame finds the
      // connection gone first, which is a failed send.
      {"provider closes mid-recording",
       {LiveScript::Kind::CloseOnSecondAudio, "Hello"},
       "[quorvel] live STT failed; falling back to batch: Something went wrong on our side. Try again.",
       false,
       "[quorvel] live STT failed; falling back to batch: No connection. Your recording was discarded."},
      {"provider lags past the settle wait",
       {LiveScript::Kind::Transcript, "Hello", 1500ms},
       "[quorvel] live STT failed; falling back to batch: Something went wrong on our side. Try again."},
      {"blank live transcript",
       {LiveScript::Kind::Transcript, ""},
       "[quorvel] live STT returned no speech; using fallback STT if the clip has speech"},
      {"only bracketed tags",
       {LiveScript::Kind::Transcript, "[music]"},
       "[quorvel] live STT returned no speech; using fallback STT if the clip has speech"},
      {"Urdu letters in Automatic",
       {LiveScript::Kind::Transcript, "یہ ایک ٹیسٹ ہے"},
       "[quorvel] live STT used Urdu letters in Automatic (Hindi often lands here); using fallback STT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRoadFixture f;
    f.set_live_scripts({c.script});
    if (c.script.answer_after > 0ms) {
      // A settle wait well short of the provider's lag, so it gives up first.
      auto st = soniox_rt::timings();
      st.settle_limit = 300ms;
      soniox_rt::set_timings(st);
    }
    std::optional<boost::asio::io_context> ioc;
    std::optional<boost::asio::ip::tcp::acceptor> unused;
    if (c.unreachable) {
      // A port that was free a moment ago: the connection is refused at once.
      ioc.emplace();
      unused.emplace(*ioc, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0});
      auto where = f.provider.endpoint();
      where.port = unused->local_endpoint().port();
      unused.reset();
      soniox_rt::testing_set_endpoint(where);
    }
    f.backend.set_default("POST", "/v1/dictate", Scripted::json(200, reply()));
    ASSERT_TRUE(f.start_recording(speech(1.5), !c.unreachable));
    f.stop_recording();
    ASSERT_TRUE(f.wait_idle_after_paste());
    const bool logged = f.logs.has(log::Stream::Err, c.log_line) ||
                        (c.or_line != nullptr && f.logs.has(log::Stream::Err, c.or_line));
    EXPECT_TRUE(logged) << [&] {
      std::string live;
      for (const auto& line : f.logs.lines())
        if (line.text.find("live") != std::string::npos || line.text.find("Soniox") != std::string::npos)
          live += line.text + "\n";
      return live;
    }();
    EXPECT_EQ(f.platform().pasted(), std::vector<std::string>{"Hello, world."});
    EXPECT_EQ(f.backend.count("POST", "/v1/dictate/complete"), 0u);
    auto uploads = f.backend.requests("POST", "/v1/dictate");
    ASSERT_EQ(uploads.size(), 1u);
    const auto* fallback = uploads[0].part("prefer_fallback");
    ASSERT_NE(fallback, nullptr) << "after a live attempt the backend is asked for its fallback recognizer";
    EXPECT_EQ(fallback->content, "true");
    ASSERT_EQ(f.history().size(), 1u);
    EXPECT_EQ(f.history()[0].status, "success");
    EXPECT_TRUE(f.backend.problems().empty()) << ::testing::PrintToString(f.backend.problems());
  }
}

// A completion that gets no reply keeps the recording: Retry goes by the
// batch road with the recorded audio, as often as it takes.
TEST(LiveRoad, NoConnectionForTheCompletionKeepsTheRecordingForRetry) {
  LiveRoadFixture f;
  f.backend.set_default("POST", "/v1/dictate/complete", Scripted::early_close());
  f.backend.script("POST", "/v1/dictate", {Scripted::early_close(), Scripted::early_close()});
  f.backend.set_default("POST", "/v1/dictate", Scripted::json(200, reply()));
  const auto clip = speech(1.5);
  ASSERT_TRUE(f.start_recording(clip));
  f.stop_recording();

  auto chip_shows_kept = [&] {
    auto state = preview::preview_get_state(f.host);
    return state["state"] == "error" && state["error"] == KEPT;
  };
  ASSERT_TRUE(f.pump_until(chip_shows_kept, 5s));
  auto state = preview::preview_get_state(f.host);
  EXPECT_EQ(state["error_actions"], "retry_cancel");
  EXPECT_EQ(state["error_stage"], "transcription");
  EXPECT_GE(f.backend.count("POST", "/v1/dictate/complete"), 1u);
  EXPECT_EQ(f.backend.count("POST", "/v1/dictate"), 0u);
  EXPECT_TRUE(f.platform().pasted().empty());
  EXPECT_TRUE(f.history().empty());

  // Retry (the chip's button): the batch road, which again gets no reply.
  std::thread retry([&] { EXPECT_TRUE(preview::preview_retry(f.host)); });
  ASSERT_TRUE(f.pump_until([&] { return f.backend.count("POST", "/v1/dictate") >= 2; }, 5s));
  retry.join();
  ASSERT_TRUE(f.pump_until(chip_shows_kept, 5s));
  EXPECT_EQ(preview::preview_get_state(f.host)["error_actions"], "retry_cancel");
  EXPECT_TRUE(f.logs.has(log::Stream::Err,
                         "[zenuk] dictate failed (epoch=2): No connection. Check your network and try again. "
                         "[retry_cancel]"));

  // Retry by Enter: this time the backend answers.
  ASSERT_TRUE(f.pump_until([&] { return f.shortcuts().is_registered("Enter"); }));
  EXPECT_TRUE(f.shortcuts().press("Enter"));
  ASSERT_TRUE(f.wait_idle_after_paste());
  EXPECT_EQ(f.platform().pasted(), std::vector<std::string>{"Hello, world."});

  auto wavs = f.uploaded_wavs();
  ASSERT_EQ(wavs.size(), 3u);
  EXPECT_EQ(wavs[0], wavs[2]);
  auto pcm = audio::wav_to_pcm_s16le_16(std::vector<std::uint8_t>(wavs[2].begin(), wavs[2].end()));
  ASSERT_TRUE(pcm.has_value()) << "the kept recording is a 16 kHz mono WAV";
  EXPECT_EQ(std::string(pcm->begin(), pcm->end()), le_bytes(clip.samples)) << "the whole recording was kept";
  for (const auto& upload : f.backend.requests("POST", "/v1/dictate"))
    EXPECT_EQ(upload.part("prefer_fallback"), nullptr) << "a retry is a plain dictation";
  ASSERT_EQ(f.history().size(), 1u);
  EXPECT_EQ(f.history()[0].status, "success");
  EXPECT_TRUE(f.backend.problems().empty()) << ::testing::PrintToString(f.backend.problems());
}

// The backend's own answers to a completion: its final verdict offers only OK;
// any other failure offers Retry, which has no recording to send on this road.
TEST(LiveRoad, CompletionErrorsShowTheirChips) {
  struct Case {
    const char* name;
    Scripted answer;
    const char* message;
    const char* actions;
  };
  const Case cases[] = {
      {"too long", Scripted::error(413, "AUDIO_TOO_LONG", "too long"),
       "Recording too long. The transcription service could not process this clip.", "ok"},
      {"server error", Scripted::error(500, "INTERNAL", "boom"),
       "Something went wrong on our side. Try again.", "retry_cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRoadFixture f;
    f.backend.set_default("POST", "/v1/dictate/complete", c.answer);
    ASSERT_TRUE(f.start_recording(speech(1.5)));
    f.stop_recording();
    ASSERT_TRUE(f.wait_phase(Phase::Error));
    auto state = preview::preview_get_state(f.host);
    EXPECT_EQ(state["error"], c.message);
    EXPECT_EQ(state["error_actions"], c.actions);
    if (std::string(c.actions) == "retry_cancel") {
      f.off_main([&] { EXPECT_TRUE(preview::preview_retry(f.host)); });
      EXPECT_EQ(preview::preview_get_state(f.host)["error"], "Something went wrong on our side. Try again.");
    }
    EXPECT_EQ(f.backend.count("POST", "/v1/dictate"), 0u);
    EXPECT_TRUE(f.platform().pasted().empty());
    EXPECT_TRUE(f.history().empty());
  }
}

// The first recording's outcome comes only after a second recording began:
// it is stale, and only the second text is pasted.
TEST(LiveRoad, AResultOfTheFormerRecordingAfterANewOneIsDropped) {
  struct Case {
    const char* name;
    std::chrono::milliseconds live_answer_after;
    std::chrono::milliseconds completion_after;
    std::size_t completions;
  };
  const Case cases[] = {
      // No completion is asked for the stale live transcript.
      {"the live transcript is late", 600ms, 0ms, 1},
      {"the backend's completion is late", 0ms, 1200ms, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRoadFixture f;
    f.set_live_scripts({{LiveScript::Kind::Transcript, "erstens", c.live_answer_after},
                        {LiveScript::Kind::Transcript, "zweitens"}});
    auto first =
        Scripted::json(200, reply({{"transcript_native", "erstens"}, {"polished_english", "First."}}));
    auto second =
        Scripted::json(200, reply({{"transcript_native", "zweitens"}, {"polished_english", "Second."}}));
    if (c.completions == 2)
      f.backend.script("POST", "/v1/dictate/complete", {std::move(first).after(c.completion_after), second});
    else
      f.backend.script("POST", "/v1/dictate/complete", {second});
    ASSERT_TRUE(f.start_recording(speech(1.2)));
    f.stop_recording();
    // The pipeline has taken the live session and waits for its transcript.
    ASSERT_TRUE(f.pump_until([&] { return f.slot_is<LiveState::Idle>(); }));
    if (c.completions == 2) {
      ASSERT_TRUE(f.backend.wait_for("POST", "/v1/dictate/complete", 1));
    }

    // A new recording while the first one still waits.
    ASSERT_TRUE(f.start_recording(speech(1.3)));
    f.stop_recording();
    ASSERT_TRUE(f.wait_idle_after_paste());
    // Let the first outcome arrive and be looked at.
    auto first_arrived = [&] {
      for (const auto& line : f.logs.lines())
        if (line.text.starts_with("[quorvel] live STT finished in ") &&
            line.text.ends_with("ms (7 chars, stt-rt-v5)"))
          return true;
      return false;
    };
    EXPECT_TRUE(f.pump_until(first_arrived)) << "the first recording's live transcript came back";
    f.host.pump_for(c.completion_after + 200ms);

    EXPECT_EQ(f.platform().pasted(), std::vector<std::string>{"Second."});
    auto history = f.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].polished_text, "Second.");
    ASSERT_EQ(f.backend.count("POST", "/v1/dictate/complete"), c.completions);
    EXPECT_EQ(f.completion_body(c.completions - 1)["transcript_native"], "zweitens");
    if (c.completions == 2) {
      EXPECT_EQ(f.completion_body(0)["transcript_native"], "erstens");
    }
    EXPECT_EQ(f.backend.count("POST", "/v1/dictate"), 0u);
    EXPECT_EQ(f.phase(), Phase::Idle);
    EXPECT_TRUE(f.backend.problems().empty()) << ::testing::PrintToString(f.backend.problems());
  }
}

}  // namespace
}  // namespace quorvel::testing
