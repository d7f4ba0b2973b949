/*
 * Runs whole dictations and selection polishes, from the stopped recording or the selected text to
 * the paste and the history entry, with the real backend client talking to a scripted backend. The
 * replies are scripted before a run starts, because its request may go out at once. This thread
 * then pumps the host until an end state shows, since the run needs the main loop to get there.
 * The polish tests therefore start begin_selection_polish on a worker thread and join it before
 * the fixture goes away. Tests that expect nothing to happen first wait for a sign that the moment
 * has passed.
 */
#include "account/auth.hpp"
#include "data/history.hpp"
#include "data/user_data.hpp"
#include "pipeline_fixture.hpp"
#include "transcript/selection.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace quorvel::testing {
namespace {

using preview::Phase;

TEST(Pipeline, BatchRoadPastesThePolishedTextAndWritesHistoryFirst) {
  PipelineFixture f;
  f.backend.set_default("POST", "/v1/dictate", Scripted::json(200, reply()));
  f.stop_with(speech(1.5));
  ASSERT_TRUE(f.wait_idle_after_paste());
  EXPECT_EQ(f.platform().pasted(), std::vector<std::string>{"Hello, world."});
  ASSERT_EQ(f.uploaded_wavs().size(), 1u);
  // A WAV header of 44 bytes and two bytes for each sample: 1.5 s at 16000 samples a second gives
  // 24000 samples, so 48044 bytes. The clip is therefore sent whole, with nothing trimmed.
  EXPECT_EQ(f.uploaded_wavs()[0].size(), 44u + 2u * 24000u);
  // Read straight after the paste, without pumping. An entry written some time later could be
  // missing here.
  auto history = f.history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].transcript_native, "hallo welt");
  EXPECT_EQ(history[0].polished_text, "Hello, world.");
  EXPECT_EQ(history[0].status, "success");
  EXPECT_EQ(history[0].kind, "dictation");
  // The latency report follows the paste.
  EXPECT_TRUE(f.pump_until([&] { return f.logs.has(log::Stream::Out, "[quorvel] ---"); }));
  EXPECT_TRUE(f.logs.has(log::Stream::Out, "[quorvel] Request id: req-1."));
  EXPECT_TRUE(f.logs.has(log::Stream::Out, "[quorvel] Client request id: client-1."));
  EXPECT_TRUE(f.backend.problems().empty()) << ::testing::PrintToString(f.backend.problems());
}

TEST(Pipeline, ADictationThatFinishesAfterASignOutOrSwitchStaysWithItsUser) {
  enum class Later { SignOut, SignInOther };
  for (Later later : {Later::SignOut, Later::SignInOther}) {
    PipelineFixture f;
    // The owner has to be set before the run starts: the entry belongs to the user who spoke, not
    // to whoever is signed in when the reply arrives.
    user_data::set_active_user_id(f.host, "user-1");
    f.backend.set_default("POST", "/v1/dictate", Scripted::json(200, reply()));
    // Runs while the request is out and before its reply is sent, so the account changes in the
    // middle of the run each time, without depending on thread timing.
    f.backend.on_next("POST", "/v1/dictate", [&f, later] {
      auto auth = f.host.state<AuthState>();
      if (later == Later::SignOut) {
        ASSERT_TRUE(auth::auth_logout(f.host, *auth));
      } else {
        auto other = make_jwt({{"sub", "user-2"}, {"exp", 4102444800LL}, {"email", "bob@example.com"}});
        ASSERT_TRUE(auth::auth_set_session(f.host, *auth, other, "refresh-of-user-2"));
      }
    });
    f.stop_with(speech(1.5));
    ASSERT_TRUE(f.wait_idle_after_paste());
    // The paste is unchanged.
    EXPECT_EQ(f.platform().pasted(), std::vector<std::string>{"Hello, world."});
    const std::filesystem::path users = f.dir.path() / "data" / "Quorvel" / "users";
    // Reads the files of a named user directly. f.history() shows the active user's entries, and
    // that user has changed by now.
    auto entries_in = [&](const std::string& user) -> std::vector<HistoryEntry> {
      std::filesystem::path file = users / user / "history.json";
      // A user for whom nothing was written may have no file at all, which counts as no entries.
      if (!std::filesystem::exists(file)) return {};
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      return history::parse_history(text.str()).value_or(std::vector<HistoryEntry>{});
    };
    auto own = entries_in("user-1");
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].polished_text, "Hello, world.");
    // The entry could end up in two wrong places: the folder used while nobody is signed in, and
    // that of the user who signed in meanwhile. Both are checked in both rounds.
    EXPECT_TRUE(entries_in("_logged_out").empty());
    EXPECT_TRUE(entries_in("user-2").empty());
    EXPECT_TRUE(f.history().empty());
  }
}

TEST(Pipeline, QuietOrShortClipsEndInTheAutomaticChipWithoutARequest) {
  struct Case {
    const char* name;
    CapturedClip clip;
    const char* chip;
  };
  // Two seconds long, so the rule about length cannot be what stops it. After the first 17 frames
  // the samples drop to 199, and the amount of voice alone decides.
  CapturedClip quiet = speech(2.0);
  for (std::size_t i = 0; i < quiet.samples.size(); ++i)
    if (i >= 17 * 320) quiet.samples[i] = 199;  // 17 loud frames: 0.34 s of voice
  // The second clip is the reverse: 0.9 s and loud throughout, so its length alone decides. The
  // two messages show which rule applied.
  std::vector<Case> cases = {
      {"0.34 s of voice", quiet, "No voice found in recording"},
      {"voice but under a second", speech(0.9), "Hold a little longer, then try again."}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineFixture f;
    f.stop_with(c.clip);
    ASSERT_TRUE(f.pump_until([&] { return preview::preview_get_state(f.host)["error"] == c.chip; }));
    EXPECT_EQ(preview::preview_get_state(f.host)["error_actions"], "auto");
    // Both clips are judged before anything is uploaded, yet the attempt still leaves an entry in
    // the history, as the next checks show.
    EXPECT_EQ(f.backend.count("POST", "/v1/dictate"), 0u);
    ASSERT_EQ(f.history().size(), 1u);
    EXPECT_EQ(f.history()[0].status, "no_voice");
  }
}

TEST(Pipeline, NoConnectionKeepsTheRecordingAndRetrySendsTheSameBytes) {
  PipelineFixture f;
  // Two dropped connections are needed to reach the error: the client sends a dropped request once
  // more by itself, and a single drop would be hidden by that second try.
  f.backend.script("POST", "/v1/dictate", {Scripted::early_close(), Scripted::early_close()});
  f.backend.set_default("POST", "/v1/dictate", Scripted::json(200, reply()));
  f.stop_with(speech(1.2));
  ASSERT_TRUE(f.wait_phase(Phase::Error));
  auto state = preview::preview_get_state(f.host);
  EXPECT_EQ(state["error"], "No connection. Check your network and try again.");
  EXPECT_EQ(state["error_actions"], "retry_cancel");
  EXPECT_TRUE(f.logs.has(log::Stream::Err,
                         "[zenuk] dictate failed (epoch=1): No connection. Check your network and try again. "
                         "[retry_cancel]"))
      << "the log tells what the chip offers";
  // Enter is taken as a shortcut for the chip. Its registration may come a little after the phase
  // changes, so the press has to wait for it.
  ASSERT_TRUE(f.pump_until([&] { return f.shortcuts().is_registered("Enter"); }));
  // Enter on the chip retries.
  EXPECT_TRUE(f.shortcuts().press("Enter"));
  ASSERT_TRUE(f.wait_idle_after_paste());
  auto wavs = f.uploaded_wavs();
  // The first send, the client's own second try and the user's retry. Comparing the first with the
  // third shows that the retry used the stored recording unchanged.
  ASSERT_EQ(wavs.size(), 3u);
  EXPECT_EQ(wavs[0], wavs[2]);
  EXPECT_EQ(f.platform().pasted(), std::vector<std::string>{"Hello, world."});
}

TEST(Pipeline, TheBackendsFinalVerdictOffersOnlyOk) {
  PipelineFixture f;
  // Set as the default, so a repeated request would get the same answer. The same recording would
  // be refused again, which is why the chip offers no retry.
  f.backend.set_default("POST", "/v1/dictate", Scripted::error(413, "AUDIO_TOO_LONG", "too long"));
  f.stop_with(speech(1.2));
  ASSERT_TRUE(f.wait_phase(Phase::Error));
  auto state = preview::preview_get_state(f.host);
  EXPECT_EQ(state["error"], "Recording too long. The transcription service could not process this clip.");
  EXPECT_EQ(state["error_actions"], "ok");
  EXPECT_TRUE(f.logs.has_prefix(log::Stream::Err, "[zenuk] dictate failed (epoch=1): "));
}

TEST(Pipeline, AResultAfterCancelIsDropped) {
  PipelineFixture f;
  f.backend.set_default("POST", "/v1/dictate", Scripted::json(200, reply()));
  // The cancel lands while the request is out, before its reply is sent,
  // however late this thread would have been to see the request.
  f.backend.on_next("POST", "/v1/dictate", [&f] { preview::abort_and_close(f.host); });
  f.stop_with(speech(1.2));
  // The log line proves that the reply arrived and was turned away. Without this wait the checks
  // below could pass merely because the reply was still on its way.
  ASSERT_TRUE(f.pump_until([&] {
    return f.logs.has(log::Stream::Err, "[zenuk] dictate aborted before result applied (epoch=1)");
  }));
  // Runs what may still be queued for the main loop, so that a late paste would be seen by the
  // next checks.
  f.host.pump();
  EXPECT_TRUE(f.platform().pasted().empty());
  EXPECT_TRUE(f.history().empty());
  EXPECT_EQ(f.phase(), Phase::Idle);
}

TEST(Pipeline, RetryWithoutAStoredRecordingSaysSomethingWentWrong) {
  PipelineFixture f;
  // Claims a run without going through a stopped recording, so there is nothing stored that a
  // retry could send.
  ASSERT_TRUE(preview::claim_transcription(f.host, {}));
  std::thread worker([&] {
    preview::enter_error(f.host, preview::ErrorStage::Transcription, "Too many requests. Wait a few seconds.",
                         preview::ErrorActions::RetryCancel);
    preview::retry_from_error(f.host);
  });
  // The first message is replaced once the retry finds no recording. The result of this wait is
  // left to the check after the join, which looks at the final state.
  f.pump_until([&] {
    return preview::preview_get_state(f.host)["error"] == "Something went wrong on our side. Try again.";
  });
  worker.join();
  EXPECT_EQ(preview::preview_get_state(f.host)["error"], "Something went wrong on our side. Try again.");
}

TEST(SelectionPolish, ReplacesTheSelectionInPlaceAndWritesHistory) {
  PipelineFixture f;
  f.platform().set_selection("teh quick fox");
  f.backend.set_default("POST", "/v1/polish",
                        Scripted::json(200, reply({{"polished_english", "The quick fox."}})));
  std::thread worker([&] { preview::begin_selection_polish(f.host); });
  // Waits for the idle phase as well as the text, so that the run has ended before its history is
  // read.
  ASSERT_TRUE(f.pump_until([&] { return !f.platform().inserted().empty() && f.phase() == Phase::Idle; }));
  worker.join();
  EXPECT_EQ(f.platform().inserted(), std::vector<std::string>{"The quick fox."});
  EXPECT_TRUE(f.platform().pasted().empty());
  auto history = f.history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].kind, "selection");
  // The history keeps the text as it was selected, next to the polished one, although the window
  // now shows only the new text.
  EXPECT_EQ(history[0].transcript_native, "teh quick fox");
}

TEST(SelectionPolish, TheCopyProbeReadsTheSelectionAndGivesTheClipboardBack) {
  PipelineFixture f;
  // All flags are off, so the selection cannot be read from the field. The role still makes it
  // editable, so the result can be pasted.
  f.platform().set_focused(platform::FocusProbe{"AXTextField", false, false, false});
  f.platform().set_selection("teh quick fox");  // readable only by copying it
  f.backend.set_default("POST", "/v1/polish",
                        Scripted::json(200, reply({{"polished_english", "The quick fox."}})));
  auto paste_count = [&] { return f.platform().pasted().size(); };
  std::thread worker([&] { preview::begin_selection_polish(f.host); });
  ASSERT_TRUE(f.pump_until([&] { return paste_count() == 1 && f.phase() == Phase::Idle; }));
  worker.join();
  ASSERT_EQ(f.backend.count("POST", "/v1/polish"), 1u);
  auto body = nlohmann::json::parse(f.backend.requests("POST", "/v1/polish")[0].body);
  EXPECT_EQ(body["transcript_native"], "teh quick fox");
  EXPECT_EQ(f.platform().pasted(), std::vector<std::string>{"The quick fox."});
  // The clipboard is borrowed twice, once to copy the selection and once to paste the result. The
  // former contents have to survive both.
  EXPECT_TRUE(
      f.pump_until([&] { return f.platform().clipboard() == TranscriptFixture::former_clipboard(); }));
}

// Control+C in a terminal interrupts its job: the selection comes from
// PRIMARY, and only a terminal's own copy chord is ever sent.
TEST(SelectionPolish, InATerminalTheSelectionIsReadWithoutControlC) {
  // The row says where the selection can be found and whether the terminal's own copy chord must
  // be sent. PRIMARY is preferred: the chord is expected only where PRIMARY is empty, foreign or
  // not to be relied on.
  struct Case {
    const char* name;
    bool copy_chord;
    std::optional<std::string> primary;
    bool copy_keystroke;
    bool primary_elsewhere = false;
    // The terminal's accessibility tree shows its focused terminal with
    // nothing selected: PRIMARY, from another window of the same process
    // (one process serves every window of some terminals), is not read.
    bool tree_shows_none = false;
  } cases[] = {
      {"xterm: PRIMARY", false, "teh quick fox", false},
      {"xterm: nothing selected", false, std::nullopt, false},
      {"xterm: PRIMARY selected in another program", false, "hunter2", false, true},
      {"VTE terminal: PRIMARY", true, "teh quick fox", false},
      {"VTE terminal: its copy chord", true, std::nullopt, true},
      {"VTE terminal: PRIMARY elsewhere, its copy chord", true, "hunter2", true, true},
      {"VTE terminal: nothing selected in its tree, PRIMARY of its other window", true, "hunter2", true,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineFixture f;
    // Normally no element is reported and the terminal traits carry the decision. The last row
    // gives a readable text area instead, whose empty selection has to outweigh PRIMARY.
    f.platform().set_focused(c.tree_shows_none
                                 ? std::optional(platform::FocusProbe{"AXTextArea", true, false, false})
                                 : std::nullopt);
    // What a copy keystroke would copy.
    f.platform().set_selection(c.tree_shows_none ? "" : "teh quick fox");
    // The two traits are set as opposites: an xterm pastes PRIMARY and has no copy chord, a VTE
    // terminal has the chord and does not paste PRIMARY.
    f.platform().set_keystroke_traits(
        {.terminal = true, .pastes_primary = !c.copy_chord, .copy_chord = c.copy_chord});
    if (c.primary) f.platform().set_primary({{TEXT_FORMAT, *c.primary}});
    f.platform().set_primary_owned_by_frontmost(!c.primary_elsewhere);
    f.backend.set_default("POST", "/v1/polish",
                          Scripted::json(200, reply({{"polished_english", "The quick fox."}})));
    std::thread worker([&] { preview::begin_selection_polish(f.host); });
    // A polish needs PRIMARY from the front program or a copy that yields text. The first term is
    // there for the last row: its chord is sent but copies an empty selection, so the run must end
    // in the toast even though the other conditions hold.
    bool expect_polish = !c.tree_shows_none && ((c.primary && !c.primary_elsewhere) || c.copy_keystroke);
    f.pump_until([&] {
      return expect_polish ? f.platform().pasted().size() == 1 && f.phase() == Phase::Idle
                           : f.toast_logged("Select the text you want to polish.");
    });
    worker.join();
    auto keys = f.platform().keystrokes();
    // Looks for the press of the copy key among all recorded events, because a run that goes on to
    // paste leaves the keys of the paste chord in the same list.
    bool copied = std::find(keys.begin(), keys.end(), "down 8") != keys.end();
    EXPECT_EQ(copied, c.copy_keystroke) << ::testing::PrintToString(keys);
    if (expect_polish) {
      ASSERT_EQ(f.backend.count("POST", "/v1/polish"), 1u);
      auto body = nlohmann::json::parse(f.backend.requests("POST", "/v1/polish")[0].body);
      // In the rows with "hunter2" this is also the proof that text selected in another program
      // was not sent to the backend.
      EXPECT_EQ(body["transcript_native"], "teh quick fox");
      EXPECT_EQ(f.platform().pasted(), std::vector<std::string>{"The quick fox."});
    } else {
      EXPECT_TRUE(f.toast_logged("Select the text you want to polish."));
      EXPECT_EQ(f.backend.count("POST", "/v1/polish"), 0u);
    }
  }
}

// A polish has no recording: without a connection it says to try again,
// and Retry sends the same selection once more.
TEST(SelectionPolish, NoConnectionOffersRetryOfTheSameSelection) {
  PipelineFixture f;
  f.platform().set_selection("teh quick fox");
  // With the replacement refused, the retried result ends as a paste, which the wait below can
  // count.
  f.platform().set_replace_mode(FakePlatform::ReplaceMode::Refuse);
  f.backend.script("POST", "/v1/polish", {Scripted::early_close(), Scripted::early_close()});
  f.backend.set_default("POST", "/v1/polish",
                        Scripted::json(200, reply({{"polished_english", "The quick fox."}})));
  std::thread worker([&] { preview::begin_selection_polish(f.host); });
  ASSERT_TRUE(f.pump_until([&] { return f.phase() == Phase::Error; }, 10s));
  worker.join();
  auto state = preview::preview_get_state(f.host);
  EXPECT_EQ(state["error"], "No connection. Check your network and try again.");
  EXPECT_EQ(state["error_actions"], "retry_cancel");
  // Taken before the retry, so the later comparison proves that a new request went out without
  // fixing how often the client tried by itself.
  auto sent = f.backend.count("POST", "/v1/polish");
  f.off_main([&] { EXPECT_TRUE(preview::preview_retry(f.host)); });
  ASSERT_TRUE(
      f.pump_until([&] { return f.platform().pasted().size() == 1 && f.phase() == Phase::Idle; }, 10s));
  ASSERT_GT(f.backend.count("POST", "/v1/polish"), sent);
  auto last = f.backend.requests("POST", "/v1/polish").back();
  EXPECT_EQ(nlohmann::json::parse(last.body)["transcript_native"], "teh quick fox");
  EXPECT_EQ(f.platform().pasted(), std::vector<std::string>{"The quick fox."});
}

TEST(SelectionPolish, NothingSelectedOrTooLong) {
  struct Case {
    const char* name;
    std::string selection;
    // False makes the copy keystroke leave the clipboard as it was, which has to read as nothing
    // selected and not as a selection of the old contents.
    bool copy_works;
    const char* toast;
  } cases[] = {
      {"copy leaves the clipboard unchanged", "", false, "Select the text you want to polish."},
      {"blank selection", "   ", true, "Select the text you want to polish."},
      {"8001 letters", std::string(8001 * 2, '\0'), true,
       "That's too long to polish — select a shorter passage."},
  };
  // 8001 two-byte letters.
  std::string long_text;
  // 8001 letters take 16002 bytes, so the text is long by either count. The finished string then
  // replaces the filler in the third row.
  for (int i = 0; i < 8001; ++i) long_text += "\xC3\xA9";
  cases[2].selection = long_text;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineFixture f;
    // Keeps the selection unreadable from the field, so all three rows go through the copy and
    // therefore touch the clipboard.
    f.platform().set_focused(platform::FocusProbe{"AXTextField", false, false, false});
    f.platform().set_selection(c.selection);
    f.platform().set_copy_works(c.copy_works);
    std::thread worker([&] { preview::begin_selection_polish(f.host); });
    f.pump_until([&] { return f.toast_logged(c.toast); });
    worker.join();
    EXPECT_TRUE(f.toast_logged(c.toast));
    EXPECT_EQ(f.backend.count("POST", "/v1/polish"), 0u);
    // Compared without pumping: the clipboard has to be back by the time begin_selection_polish
    // returns, although no paste follows.
    EXPECT_EQ(f.platform().clipboard(), TranscriptFixture::former_clipboard())
        << "the clipboard was not given back";
  }
}

}  // namespace
}  // namespace quorvel::testing
