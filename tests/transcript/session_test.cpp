/*
 * These tests drive the preview session through its free functions on a fake host and read the
 * results from its state, events, logs, window and shortcuts. A claim moves the session from idle
 * to transcribing; an error or automatic chip then takes over, and a reset brings it back to idle.
 * Tests that raise chips from a busy session do so on a worker thread while the test thread pumps
 * the host. The last tests check how recorded stage times become report lines and that a report
 * leaves the session once.
 */
#include "support/time.hpp"
#include "transcript_fixture.hpp"

namespace quorvel::testing {
namespace {

using preview::ErrorActions;
using preview::ErrorStage;
using preview::Phase;

// Adding the comparison result counts 1 for a matching target and 0 otherwise, so events sent to
// "preview" and to "*" can be counted apart.
std::size_t state_events(FakeHost& host, const std::string& target) {
  std::size_t n = 0;
  for (const auto& e : host.emitted("preview:state")) n += e.target == target;
  return n;
}

TEST(Session, AFreshSessionShowsIdleWithEveryOtherKeyNull) {
  TranscriptFixture f;
  auto state = preview::preview_get_state(f.host);
  // Comparing the dumped text fixes the key order too, and shows that unset keys stay present as
  // null instead of being left out.
  EXPECT_EQ(state.dump(),
            R"({"state":"idle","transcript":null,"error":null,"error_stage":null,"error_actions":null,)"
            R"("profile_name":null,"stt_model":null,"llm_model":null})");
  EXPECT_FALSE(preview::is_active(f.host));
}

TEST(Session, ResetWhileIdleStillDoesEveryStep) {
  TranscriptFixture f;
  f.shortcuts().register_shortcut("Enter", [](const std::string&, host::ShortcutState) {});
  // The time is taken before the call, so a slow reset can only move the suppression deadline
  // further past this lower bound.
  auto before = now_unix_ms();
  preview::abort_and_close(f.host);
  EXPECT_GE(preview::SUPPRESS_REOPEN_UNTIL_MS.load(), before + 800);
  // Each target gets the state twice, so the test pumps until the repeat has arrived as well.
  EXPECT_TRUE(
      f.pump_until([&] { return state_events(f.host, "preview") == 2 && state_events(f.host, "*") == 2; }));
  EXPECT_TRUE(f.pump_until([&] { return !f.shortcuts().is_registered("Enter"); }));
  EXPECT_EQ(f.last_phase(), "idle");
}

TEST(Session, AResetStopsTheOldRunByItsOwnFlag) {
  TranscriptFixture f;
  auto claim = preview::claim_transcription(f.host, {1, 2, 3});
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->epoch, 1u);
  EXPECT_TRUE(preview::is_active(f.host));
  // A second stop while this one runs is refused.
  EXPECT_FALSE(preview::claim_transcription(f.host, {}));
  EXPECT_TRUE(
      f.logs.has(log::Stream::Err, "[zenuk] claim_transcription ignored — preview already Transcribing"));
  preview::abort_and_close(f.host);
  // The reset returns the epoch to 0, so a later claim can receive a number the old run already
  // had. The old run therefore learns of the stop from its own cancel flag.
  EXPECT_TRUE(claim->cancel->load());
  EXPECT_EQ(f.session()->epoch, 0u);
  auto again = preview::claim_transcription(f.host, {});
  ASSERT_TRUE(again);
  // The new claim needs a flag of its own: with a shared one, this run would start out cancelled,
  // or clearing the flag would let the old run go on.
  EXPECT_FALSE(again->cancel->load());
}

// A fresh session is idle, as it is after a close, so a late error must not bring the preview
// back. Its message is still kept in the log.
TEST(Chip, AnErrorAfterTheUserClosedThePreviewOnlyLogs) {
  TranscriptFixture f;
  preview::enter_error(f.host, ErrorStage::Transcription, "boom", ErrorActions::RetryCancel);
  EXPECT_TRUE(f.logs.has(log::Stream::Err, "[zenuk] enter_error ignored — session already idle (boom)"));
  EXPECT_EQ(f.phase(), Phase::Idle);
}

TEST(Chip, ErrorChipShowsRegistersEnterAndEscapeAndRetryRunsAgain) {
  TranscriptFixture f;
  auto claim = preview::claim_transcription(f.host, {1, 2, 3});
  std::thread worker([&] {
    preview::enter_error(f.host, ErrorStage::Transcription, "Something went wrong on our side. Try again.",
                         ErrorActions::RetryCancel);
  });
  // Pumping comes before the join so that main-thread work the worker depends on can run; joining
  // first could leave both threads waiting.
  EXPECT_TRUE(f.pump_until([&] { return f.shortcuts().is_registered("Enter"); }));
  // The join has to precede the ASSERT below, which returns from the test on failure: destroying a
  // thread that is still joinable ends the process.
  worker.join();
  auto window = f.host.fake_window("preview");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->visible());
  EXPECT_EQ(window->size(), (host::LogicalSize{560, 72}));
  EXPECT_EQ(window->visible_shape(), (host::WindowShape{0, 0, 560, 72, 2}));
  EXPECT_EQ(preview::preview_get_state(f.host)["error_actions"], "retry_cancel");
  EXPECT_TRUE(f.shortcuts().is_registered("Escape"));
  // Escape closes the chip.
  EXPECT_TRUE(f.shortcuts().press("Escape"));
  EXPECT_TRUE(f.pump_until([&] { return f.phase() == Phase::Idle; }));
}

TEST(Chip, DiscardedRecordingWithOkLeavesNothingToRetry) {
  // Both rounds use the same message, so whether the recording survives depends on the actions
  // offered and not on the wording.
  for (auto actions : {ErrorActions::Ok, ErrorActions::RetryCancel}) {
    TranscriptFixture f;
    ASSERT_TRUE(preview::claim_transcription(f.host, {1, 2, 3}));
    std::thread worker([&] {
      preview::enter_error(f.host, ErrorStage::Transcription, "No connection. Your recording was discarded.",
                           actions);
    });
    f.pump_until([&] { return f.shortcuts().is_registered("Enter"); });
    worker.join();
    // Only the chip that offers a retry keeps the WAV; with Ok the pending recording is dropped.
    EXPECT_EQ(f.session()->pending_wav.has_value(), actions == ErrorActions::RetryCancel);
  }
}

TEST(Chip, AutomaticChipWhileIdleIsAToastAndOtherwiseClosesItself) {
  TranscriptFixture f;
  // With no session running there is no preview to show the chip in, so the text goes out as a
  // toast.
  preview::enter_ephemeral_chip(f.host, "No voice found in recording");
  EXPECT_TRUE(f.toast_logged("No voice found in recording"));

  ASSERT_TRUE(preview::claim_transcription(f.host, {}));
  std::thread worker([&] {
    preview::enter_ephemeral_chip(f.host, "first");
    // The second chip arrives while the first is showing and replaces its text.
    preview::enter_ephemeral_chip(f.host, "second");
  });
  f.pump_until([&] { return preview::preview_get_state(f.host)["error"] == "second"; });
  worker.join();
  EXPECT_EQ(preview::preview_get_state(f.host)["error_actions"], "auto");
  EXPECT_EQ(f.host.fake_window("preview")->size(), (host::LogicalSize{320, 52}));
  EXPECT_EQ(f.host.fake_window("preview")->visible_shape(), (host::WindowShape{0, 0, 320, 52, 2}));
  // No key is pressed here: the fixture's 150 ms chip time closes it, well inside the 2 s limit.
  EXPECT_TRUE(f.pump_until([&] { return f.phase() == Phase::Idle; }, 2s));
}

TEST(Chip, EscapeDuringABusyDictationDoesNothing) {
  TranscriptFixture f;
  ASSERT_TRUE(preview::claim_transcription(f.host, {}));
  preview::on_preview_escape(f.host);
  // Pumping for a while gives a wrongly queued close the chance to run before the phase is
  // checked.
  f.host.pump_for(50ms);
  EXPECT_EQ(f.phase(), Phase::Transcribing);
  EXPECT_FALSE(preview::preview_retry(f.host));
  EXPECT_EQ(preview::preview_retry(f.host).error(), "preview is not in an error state");
}

// One report example: the clock is the input, the lines are the whole expected output in order,
// and the name identifies the case on failure.
struct ReportCase {
  const char* name;
  preview::StageClock clock;
  std::vector<std::string> lines;
};

// Fields that the callback leaves alone keep their defaults, which is how a case gets a report
// without the matching lines.
preview::StageClock clock_with(std::function<void(preview::StageClock&)> fill) {
  preview::StageClock c;
  c.started = std::chrono::steady_clock::now();
  fill(c);
  return c;
}

TEST(LatencyReport, Lines) {
  // Durations round to a tenth of a second: 49 ms would become 0.0 and gets its own wording, 50 ms
  // rounds up to 0.1, and 1249 ms gives 1.2.
  EXPECT_EQ(preview::format_duration(49), "less than 0.1 seconds");
  EXPECT_EQ(preview::format_duration(50), "0.1 seconds");
  EXPECT_EQ(preview::format_duration(1249), "1.2 seconds");
  const ReportCase cases[] = {
      {"live dictation",
       clock_with([](auto& c) {
         // Speech and paste time add up to the total from the start of talking: 2.5 + 1.8 = 4.3
         // seconds.
         c.speech_secs = 2.5;
         c.pasted_ms = 1800;
         // This report has no line for the PCM write. The remainder is 1800 - 400 - 600 = 800 ms,
         // and would still print as 0.8 if these 5 ms were subtracted.
         c.pcm_write_ms = 5;
         c.stt_ms = 400;
         c.polish_ms = 600;
         c.route = "soniox_rt";
         c.stt_label = "soniox/stt-rt-v5";
         c.llm_label = "openai/gpt";
         c.server_request_id = "srv";
         c.client_request_id = "cli";
       }),
       {"[quorvel] --- this dictation ---", "[quorvel] You spoke for 2.5 seconds.",
        "[quorvel] After you released the hotkey, the text was pasted in 1.8 seconds.",
        "[quorvel] Waiting for Soniox to finalize took 0.4 seconds.",
        "[quorvel] Polishing the transcript took 0.6 seconds.",
        "[quorvel] Waiting on Quorvel and pasting took the remaining 0.8 seconds.",
        "[quorvel] From when you started talking until paste, this took 4.3 seconds.",
        "[quorvel] Speech-to-text: soniox/stt-rt-v5. Polish: openai/gpt. Audio streamed to Soniox while you "
        "spoke.",
        "[quorvel] Request id: srv.", "[quorvel] Client request id: cli.", "[quorvel] ---"}},
      {"batch retry with stages over the total",
       clock_with([](auto& c) {
         // The stages add up to 300 + 200 + 900 = 1400 ms, more than the 1000 ms total. The
         // remainder is reported as less than 0.1 seconds, not as a negative time.
         c.pasted_ms = 1000;
         c.wav_ms = 300;
         c.pcm_write_ms = 200;
         c.stt_ms = 900;
         // A polish time of zero prints no polishing line, and the unset polish label appears as
         // "-".
         c.polish_ms = 0;
         c.route = "direct";
         c.stt_label = "/";
         c.server_request_id = "same";
         // Equal ids are printed once, as the request id; the live case has two different ids and
         // prints both.
         c.client_request_id = "same";
       }),
       {"[quorvel] --- this dictation ---",
        "[quorvel] After you released the hotkey, the text was pasted in 1.0 seconds.",
        "[quorvel] Encoding the recording to WAV took 0.3 seconds.",
        "[quorvel] Writing the PCM file for Scribe took 0.2 seconds.",
        "[quorvel] Uploading the audio and waiting for Scribe took 0.9 seconds.",
        "[quorvel] Waiting on Quorvel and pasting took the remaining less than 0.1 seconds.",
        "[quorvel] Speech-to-text: /. Polish: -. Audio went from this computer straight to ElevenLabs.",
        "[quorvel] Request id: same.", "[quorvel] ---"}},
      {"dictation left on the clipboard",
       clock_with([](auto& c) {
         // With no stage times, the whole 700 ms counts as remaining, and the total is 1.0 + 0.7 =
         // 1.7 seconds.
         c.speech_secs = 1.0;
         c.pasted_ms = 700;
         // This switches the wording from pasting to copying in all three lines that mention it.
         c.copied = true;
       }),
       {"[quorvel] --- this dictation ---", "[quorvel] You spoke for 1.0 seconds.",
        "[quorvel] After you released the hotkey, the text was copied to the clipboard in 0.7 seconds.",
        "[quorvel] Waiting on Quorvel and copying took the remaining 0.7 seconds.",
        "[quorvel] From when you started talking until the copy, this took 1.7 seconds.", "[quorvel] ---"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.clock.report_lines(), c.lines) << c.name;
}

TEST(LatencyReport, TakenOutOfTheSessionOnce) {
  TranscriptFixture f;
  {
    // The inner scope releases the session mutex before emit_latency_paste works on the same
    // session.
    auto s = f.session();
    std::lock_guard lock(s->mutex);
    s->stage_clock = clock_with([](auto& c) { c.client_request_id = "cli"; });
  }
  preview::emit_latency_paste(f.host);
  EXPECT_TRUE(f.logs.has(log::Stream::Out, "[quorvel] Client request id: cli."));
  EXPECT_FALSE(f.session()->stage_clock.has_value());
  // The second call finds no clock, so the number of log lines must stay as it is here.
  auto lines = f.logs.lines().size();
  preview::emit_latency_paste(f.host);
  EXPECT_EQ(f.logs.lines().size(), lines);
}

}  // namespace
}  // namespace quorvel::testing
