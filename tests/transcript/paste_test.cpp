/*
 * Checks how a finished text reaches the user's window, and what the clipboard holds afterwards,
 * against a scripted platform. The Paste tests tell the platform how the target behaves, run
 * finish_confirm_paste through to its end, and then compare the recorded keystrokes, insertions,
 * toasts, log lines and phase. The behaviour has to be scripted before that call, because the call
 * acts on it. The former clipboard comes back some time after the call, so checks on it pump the
 * host until it shows. The Focus tests ask for the editability verdict, the focus token and the
 * restore directly, and the Selection tests call the clipboard helpers without a run.
 */
#include "transcript/selection.hpp"
#include "transcript_fixture.hpp"

namespace quorvel::testing {
namespace {

using preview::Phase;

TEST(Paste, PastesIntoTheTargetAndGivesBackEveryFormatOfTheClipboard) {
  TranscriptFixture f;
  // The run has to be claimed first: without this step finish_confirm_paste drops the text, as
  // ARunThatWasCancelledPastesNothing shows.
  f.ready_to_paste();
  f.off_main([&] { preview::finish_confirm_paste(f.host, "hello world", std::nullopt, std::nullopt); });
  EXPECT_EQ(f.platform().pasted(), std::vector<std::string>{"hello world"});
  // Key 55 wraps key 9: it goes down first and up last, so the inner key is never pressed or let
  // go without it. The exact list also proves that the chord was sent once.
  EXPECT_EQ(f.platform().keystrokes(), (std::vector<std::string>{"down 55", "down 9", "up 9", "up 55"}));
  EXPECT_TRUE(f.logs.has(log::Stream::Out, "[zenuk] toast:show \"Pasted ✓\""));
  EXPECT_EQ(f.phase(), Phase::Idle);
  // Right after the call the clipboard still holds the pasted text. The former contents are put
  // back after a delay, which is why the next check pumps instead of comparing at once.
  EXPECT_EQ(f.clipboard_text(), "hello world");
  // The text and the image come back once the paste has landed.
  EXPECT_TRUE(
      f.pump_until([&] { return f.platform().clipboard() == TranscriptFixture::former_clipboard(); }, 2s));
  EXPECT_TRUE(f.platform().held_keys().empty());
}

TEST(Paste, ANewerCopyByTheUserIsLeftAlone) {
  TranscriptFixture f;
  f.ready_to_paste();
  f.off_main([&] { preview::finish_confirm_paste(f.host, "hello world", std::nullopt, std::nullopt); });
  // This lands between the paste and the delayed restore. The restore has to notice that the
  // clipboard no longer holds what the paste put there, or it would overwrite the user's newer
  // copy.
  f.platform().set_clipboard({{TEXT_FORMAT, "copied meanwhile"}});
  // Nothing visible marks a restore that was skipped, so the test waits longer than the restore
  // delay and then looks at what is there.
  f.host.pump_for(400ms);
  EXPECT_EQ(f.clipboard_text(), "copied meanwhile");
  EXPECT_TRUE(
      f.logs.has(log::Stream::Out, "[zenuk] FR-D-17 clipboard changed since the paste; left as it is"));
}

// A window busy when the keystroke arrives reads the clipboard late: it
// gets the pasted text, and the user's clipboard comes back only after.
TEST(Paste, ABusyTargetReadsThePastedTextBeforeTheClipboardComesBack) {
  TranscriptFixture f;
  auto t = preview::timings();
  // Read from the timings in force, so that this one value changes. With the 200ms limit that the
  // next test's log line shows, the 400ms pump below would outlast the wait and the paste would be
  // judged a failure.
  t.paste_read_limit = 5s;
  preview::set_timings(t);
  f.ready_to_paste();
  f.platform().set_paste_deferred(true);
  // Written by the worker while this thread reads it, hence atomic.
  std::atomic<bool> done{false};
  // A plain thread instead of off_main, because this thread has to look at the clipboard and
  // release the read while the paste is still waiting. off_main would come back only after the
  // paste had ended.
  std::thread worker([&] {
    preview::finish_confirm_paste(f.host, "hello world", std::nullopt, std::nullopt);
    done = true;
  });
  f.host.pump_for(400ms);  // well past the usual restore delay
  EXPECT_EQ(f.clipboard_text(), "hello world") << "the clipboard came back before the target read it";
  EXPECT_FALSE(done) << "the paste was judged before the target read it";
  // Until this call the target has taken the keystroke but not the text. Serving the read is what
  // lets the waiting worker finish and report success.
  f.platform().serve_deferred_paste();
  EXPECT_TRUE(f.pump_until([&] { return done.load(); }, 5s));
  // The worker uses the fixture and the flag by reference, so it has to end before they go out of
  // scope.
  worker.join();
  EXPECT_EQ(f.platform().pasted(), std::vector<std::string>{"hello world"});
  EXPECT_TRUE(f.logs.has(log::Stream::Out, "[zenuk] toast:show \"Pasted ✓\""));
  EXPECT_TRUE(
      f.pump_until([&] { return f.platform().clipboard() == TranscriptFixture::former_clipboard(); }, 2s));
}

// A window that takes the keystroke and reads nothing within the limit was
// not pasted into: the user is told, with no done cue, and the text stays
// on offer. A read that comes later still gives the clipboard back.
TEST(Paste, ATargetThatDoesNotReadInTimeIsToldAndALateReadStillRestores) {
  // Both rounds share the same start, a read that misses the limit. They part after the failure
  // has been reported: in one the text never lands, in the other it lands after all.
  for (bool late_read : {false, true}) {
    SCOPED_TRACE(late_read ? "read late" : "never read");
    TranscriptFixture f;
    f.ready_to_paste();
    f.platform().set_paste_deferred(true);
    f.off_main([&] { preview::finish_confirm_paste(f.host, "hello world", std::nullopt, std::nullopt); });
    EXPECT_TRUE(f.toast_logged("Couldn't paste into the window — copied to clipboard."));
    EXPECT_FALSE(f.logs.has(log::Stream::Out, "[zenuk] toast:show \"Pasted ✓\""));
    // The desktop's keyboard that took it is readied anew for the next paste.
    EXPECT_EQ(f.platform().unread_keystrokes(), 1);
    // The 200ms is the read limit of the fixture's timings, which this test leaves as it is. A
    // change of that default changes this text too.
    auto line =
        "[zenuk] FR-D-15 the target did not read the pasted text within 200ms; it stays on the clipboard";
    EXPECT_TRUE(f.pump_until([&] { return f.logs.has(log::Stream::Err, line); }, 2s));
    // The former contents are held back on purpose here: the toast has just told the user that the
    // text is on the clipboard.
    EXPECT_EQ(f.clipboard_text(), "hello world");
    EXPECT_EQ(f.phase(), Phase::Idle);
    if (!late_read) {
      // Without a read there is nothing to correct, so the second toast must stay away. The round
      // ends here because the clipboard is given back only after a read.
      EXPECT_FALSE(f.toast_logged("Pasted after all ✓ — the window took the text late."));
      continue;
    }
    f.platform().serve_deferred_paste();
    EXPECT_EQ(f.platform().pasted(), std::vector<std::string>{"hello world"});
    // What the user was told is put right once the text has landed.
    EXPECT_TRUE(f.pump_until(
        [&] { return f.toast_logged("Pasted after all ✓ — the window took the text late."); }, 3s));
    EXPECT_TRUE(
        f.pump_until([&] { return f.platform().clipboard() == TranscriptFixture::former_clipboard(); }, 3s));
  }
}

// xterm and its kin paste PRIMARY (Shift+Insert): the text goes there too,
// and both selections come back once it was read.
TEST(Paste, ATerminalThatPastesPrimaryGetsTheTextAndBothSelectionsComeBack) {
  TranscriptFixture f;
  f.ready_to_paste();
  // The pastes_primary trait decides that the text is written to PRIMARY as well as to the
  // clipboard.
  f.platform().set_keystroke_traits({.terminal = true, .pastes_primary = true, .copy_chord = false});
  const platform::ClipboardContents selected = {{TEXT_FORMAT, "ls -la"}};
  // PRIMARY gets contents of its own, different from the former clipboard, so a restore that mixed
  // up the two selections would show.
  f.platform().set_primary(selected);
  f.off_main([&] { preview::finish_confirm_paste(f.host, "hello world", std::nullopt, std::nullopt); });
  EXPECT_EQ(f.platform().pasted(), std::vector<std::string>{"hello world"});
  EXPECT_TRUE(f.logs.has(log::Stream::Out, "[zenuk] toast:show \"Pasted ✓\""));
  // Both comparisons sit in one condition, so the two selections must be back at the same moment,
  // in whatever order they are restored.
  EXPECT_TRUE(f.pump_until(
      [&] {
        return f.platform().primary() == selected &&
               f.platform().clipboard() == TranscriptFixture::former_clipboard();
      },
      2s));
}

// One way for a paste to end as a copy. The arrange step changes a fixture that is already
// prepared, and the toast is the exact text the user must see for that cause.
struct FallbackCase {
  const char* name;
  std::function<void(TranscriptFixture&)> arrange;
  const char* toast;
  // True where the chord was started before the failure, so that some key events are on record. In
  // the other rows the decision to copy falls before any key is touched.
  bool keystrokes;
};

TEST(Paste, FallbacksCopyTheTextAndSayWhy) {
  const FallbackCase cases[] = {
      {"copy mode", [](TranscriptFixture& f) { f.set_copy_mode(true); }, "Copied to clipboard.", false},
      {"not editable",
       [](TranscriptFixture& f) {
         // A web area is judged not editable by its role, even though this probe reports a text
         // interface and a settable value. The Focus table below pins down the same verdict.
         f.platform().set_focused(platform::FocusProbe{"AXWebArea", true, true, false});
       },
       "Copied to clipboard — click a text field and paste.", false},
      {"target quit", [](TranscriptFixture& f) { f.platform().quit_application(EDITOR); },
       "Copied to clipboard — original window was closed.", false},
      {"no token", [](TranscriptFixture& f) { f.ready_to_paste(false, std::nullopt); },
       "Copied to clipboard — original window was closed.", false},
      {"injection fails", [](TranscriptFixture& f) { f.platform().fail_key(selection::KEY_V); },
       "Couldn't paste into the window — copied to clipboard.", true},
      {"no keystroke reaches the window",
       [](TranscriptFixture& f) { f.platform().set_paste_road(platform::PasteRoad::CopyOnly); },
       "Copied to clipboard — click a text field and paste.", false},
      {"the desktop's dialog was refused, the field takes no text at its caret",
       [](TranscriptFixture& f) {
         f.platform().set_prepare_result(fail("the user refused"), true);
         // The role alone would count as editable, but the value cannot be set. With the keyboard
         // refused and the caret closed as well, the copy is what remains.
         f.platform().set_focused(platform::FocusProbe{"AXTextField", true, false, false});
       },
       "Copied to clipboard — click a text field and paste.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptFixture f;
    f.ready_to_paste();
    // Runs after ready_to_paste so that it can override it: the "no token" row calls it a second
    // time and thereby takes the focus token away again.
    c.arrange(f);
    {
      auto s = f.session();
      // The session is shared with the code under test, so its fields are written under its mutex.
      // The inner block releases the lock before the paste starts.
      std::lock_guard lock(s->mutex);
      // The clock has to exist before the next line can write its start through it. The latency
      // report checked below measures from that start.
      s->stage_clock = preview::StageClock{};
      s->stage_clock->started = std::chrono::steady_clock::now();
    }
    f.off_main([&] { preview::finish_confirm_paste(f.host, "hello world", std::nullopt, std::nullopt); });
    EXPECT_TRUE(f.toast_logged(c.toast));
    // The latency report tells what happened to the text.
    EXPECT_TRUE(f.logs.has_prefix(
        log::Stream::Out,
        "[quorvel] After you released the hotkey, the text was copied to the clipboard in"));
    EXPECT_EQ(f.clipboard_text(), "hello world");
    EXPECT_TRUE(f.platform().pasted().empty());
    // Any recorded key event counts, a half-finished chord too. When V fails, the modifier has
    // already gone down, so the list is not empty although nothing was pasted.
    EXPECT_EQ(!f.platform().keystrokes().empty(), c.keystrokes);
    EXPECT_TRUE(f.platform().held_keys().empty()) << "a key was left held down";
    // No keystroke went in unread: the desktop's keyboard is kept.
    EXPECT_EQ(f.platform().unread_keystrokes(), 0);
    EXPECT_EQ(f.phase(), Phase::Idle);
  }
}

// A line break typed into a terminal is Enter: several lines go on the
// clipboard for the user to paste there, whatever road reaches the window;
// one line, or several into an editor, is pasted.
TEST(Paste, SeveralLinesForATerminalAreCopiedNotTyped) {
  // One break anywhere makes the text several lines: "ls\rdate" counts through its carriage
  // return, and "make\n" through its last character, which would run the command at once.
  struct Case {
    const char* name;
    const char* text;
    platform::KeystrokeTraits traits;
    platform::PasteRoad road;
    bool pasted;
  } cases[] = {
      {"two lines, terminal", "ls\nrm -rf build", {.terminal = true}, platform::PasteRoad::Keystroke, false},
      {"a carriage return, terminal", "ls\rdate", {.terminal = true}, platform::PasteRoad::Keystroke, false},
      {"a trailing newline, xterm",
       "make\n",
       {.terminal = true, .pastes_primary = true, .copy_chord = false},
       platform::PasteRoad::Keystroke,
       false},
      {"two lines, native terminal", "a\nb", {.terminal = true}, platform::PasteRoad::InsertText, false},
      {"one line, terminal", "ls -la", {.terminal = true}, platform::PasteRoad::Keystroke, true},
      {"two lines, editor", "Dear Ann,\nthanks.", {}, platform::PasteRoad::Keystroke, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptFixture f;
    f.ready_to_paste();
    f.platform().set_keystroke_traits(c.traits);
    // The InsertText row shows that the rule looks at the text and the terminal, not at the road:
    // inserted text would carry the same line break.
    f.platform().set_paste_road(c.road);
    f.off_main([&] { preview::finish_confirm_paste(f.host, c.text, std::nullopt, std::nullopt); });
    // Kept in a variable because the toast is checked both ways: it must appear in the copied rows
    // and must not appear in the pasted ones.
    bool copied = f.toast_logged(
        "Copied to clipboard — the text has several lines; paste it yourself in the terminal.");
    EXPECT_EQ(copied, !c.pasted);
    // The pasted rows are done once the toast is known to be absent. The checks below hold for a
    // copy alone.
    if (c.pasted) continue;
    EXPECT_TRUE(f.platform().keystrokes().empty());
    // Keystrokes and caret insertion are recorded apart, so both lists have to be empty to prove
    // that no road carried the text.
    EXPECT_TRUE(f.platform().inserted_at_caret().empty());
    EXPECT_EQ(f.clipboard_text(), c.text);
    EXPECT_EQ(f.phase(), Phase::Idle);
  }
}

// The desktop asks the user before we may type: a toast says so while it
// does (and no longer once it answered), and the paste goes on once it is
// allowed.
TEST(Paste, TheDesktopsQuestionIsExplainedAndAnAllowedKeyboardPastes) {
  TranscriptFixture f;
  f.ready_to_paste();
  // The first argument is the outcome of preparing the keyboard, the second says whether the
  // desktop shows its question on the way there.
  f.platform().set_prepare_result(ok(), true);
  f.off_main([&] { preview::finish_confirm_paste(f.host, "hello world", std::nullopt, std::nullopt); });
  EXPECT_TRUE(f.toast_logged("Your desktop asks whether Quorvel may type the text into your window."));
  EXPECT_TRUE(f.logs.has(log::Stream::Out,
                         "[zenuk] toast:withdrawn \"Your desktop asks whether Quorvel may type the text into "
                         "your window.\""));
  // One preparation for one paste: a second one could put the desktop's question in front of the
  // user again.
  EXPECT_EQ(f.platform().keystroke_preparations(), 1);
  EXPECT_EQ(f.platform().pasted(), std::vector<std::string>{"hello world"});
  EXPECT_TRUE(f.logs.has(log::Stream::Out, "[zenuk] toast:show \"Pasted ✓\""));
}

// A desktop keyboard that was refused, or is gone, at paste time: a field
// that takes text at its caret gets it there, the clipboard untouched.
TEST(Paste, ARefusedOrMissingDesktopKeyboardFallsBackToTheCaret) {
  for (const char* why : {"the user refused", "the portal is not on the bus"}) {
    SCOPED_TRACE(why);
    TranscriptFixture f;
    f.ready_to_paste();
    // With false no question is shown, so the keyboard is simply unavailable and the user has had
    // no dialog to answer.
    f.platform().set_prepare_result(fail(why), false);
    f.off_main([&] { preview::finish_confirm_paste(f.host, "hello world", std::nullopt, std::nullopt); });
    EXPECT_EQ(f.platform().inserted_at_caret(), std::vector<std::string>{"hello world"});
    EXPECT_TRUE(f.platform().keystrokes().empty());
    EXPECT_TRUE(f.logs.has(log::Stream::Out, "[zenuk] toast:show \"Pasted ✓\""));
    EXPECT_FALSE(f.toast_logged("Copied to clipboard — click a text field and paste."));
    // Compared at once, without pumping: the caret road does not borrow the clipboard, so there is
    // no later restore to wait for.
    EXPECT_EQ(f.platform().clipboard(), TranscriptFixture::former_clipboard());
    EXPECT_EQ(f.phase(), Phase::Idle);
  }
}

// The user went to another window while the desktop's dialog was up, and
// refused it: that window's caret is not the run's, so nothing goes in.
TEST(Paste, ARefusedDesktopKeyboardInsertsNothingIntoAnotherWindow) {
  TranscriptFixture f;
  f.ready_to_paste();
  // Added without being put in front, so the run still starts with its own target frontmost.
  f.platform().add_application("com.other.App", 4242);
  f.platform().set_prepare_result(fail("the user refused"), true);
  // The switch happens while the question is up, after the target was chosen. A check of the front
  // window made before asking would miss it.
  f.platform().set_front_after_asking("com.other.App");
  f.off_main([&] { preview::finish_confirm_paste(f.host, "hello world", std::nullopt, std::nullopt); });
  // The refusal alone does not close the caret, as the test before shows. What stops the insertion
  // here is the changed front window.
  EXPECT_TRUE(f.platform().inserted_at_caret().empty());
  EXPECT_TRUE(f.platform().keystrokes().empty());
  EXPECT_TRUE(f.toast_logged("Copied to clipboard — click a text field and paste."));
  EXPECT_EQ(f.clipboard_text(), "hello world");
}

// Where only text insertion reaches the window, the text goes in at the
// caret: no keystroke, no clipboard read to wait for, the clipboard as it was.
TEST(Paste, TextInsertedAtTheCaretLandsWithoutTheClipboard) {
  TranscriptFixture f;
  f.ready_to_paste();
  f.platform().set_paste_road(platform::PasteRoad::InsertText);
  f.off_main([&] { preview::finish_confirm_paste(f.host, "hello world", std::nullopt, std::nullopt); });
  EXPECT_EQ(f.platform().inserted_at_caret(), std::vector<std::string>{"hello world"});
  EXPECT_TRUE(f.platform().keystrokes().empty());
  EXPECT_TRUE(f.logs.has(log::Stream::Out, "[zenuk] toast:show \"Pasted ✓\""));
  EXPECT_EQ(f.platform().clipboard(), TranscriptFixture::former_clipboard());
  EXPECT_EQ(f.phase(), Phase::Idle);
}

TEST(Paste, ATextInsertionTheFieldRefusesIsACopy) {
  TranscriptFixture f;
  f.ready_to_paste();
  f.platform().set_paste_road(platform::PasteRoad::InsertText);
  // The second flag of the probe reports a text interface, the third a settable value. A field
  // with the first but not the second passes as editable by its role, yet cannot take an
  // insertion.
  f.platform().set_focused(platform::FocusProbe{"AXTextField", true, false, false});
  f.off_main([&] { preview::finish_confirm_paste(f.host, "hello world", std::nullopt, std::nullopt); });
  EXPECT_TRUE(f.toast_logged("Copied to clipboard — click a text field and paste."));
  EXPECT_TRUE(f.platform().inserted_at_caret().empty());
  EXPECT_EQ(f.clipboard_text(), "hello world");
}

// A polished selection in a window no keystroke reaches now (another
// window in front) is not written into whatever has the focus.
TEST(Paste, APolishForAWindowOutOfReachReplacesNothing) {
  TranscriptFixture f;
  // True makes this a polish of a selection, which tries to replace the selected text before it
  // thinks of pasting.
  f.ready_to_paste(true);
  f.platform().set_selection("teh text");
  f.platform().set_paste_road(platform::PasteRoad::CopyOnly);
  f.off_main([&] { preview::finish_confirm_paste(f.host, "The text.", std::nullopt, std::nullopt); });
  // In-place replacements are recorded in inserted(), apart from inserted_at_caret(). An empty
  // list shows that the replacement was not carried out.
  EXPECT_TRUE(f.platform().inserted().empty());
  EXPECT_TRUE(f.toast_logged("Copied to clipboard — click a text field and paste."));
  EXPECT_EQ(f.clipboard_text(), "The text.");
}

TEST(Paste, CopyModeDoesNoFocusWork) {
  TranscriptFixture f;
  f.ready_to_paste();
  f.set_copy_mode(true);
  f.off_main([&] { preview::finish_confirm_paste(f.host, "hello world", std::nullopt, std::nullopt); });
  // A copy needs no target window, so bringing one to the front would only take the focus from
  // where the user is now.
  EXPECT_TRUE(f.platform().activation_requests().empty());
}

TEST(Paste, AFailedClipboardWriteIsReportedAndRetryWritesAgainWithoutARequest) {
  TranscriptFixture f;
  f.ready_to_paste();
  f.set_copy_mode(true);
  // Copy mode leaves the clipboard write as the single step that can fail, so the error below can
  // come from nothing else.
  f.platform().fail_clipboard_writes("the clipboard is locked");
  f.off_main([&] { preview::finish_confirm_paste(f.host, "hello world", std::nullopt, std::nullopt); });
  EXPECT_FALSE(f.toast_logged("Copied to clipboard."));
  EXPECT_TRUE(f.logs.has(log::Stream::Err,
                         "[zenuk] FR-D-17 clipboard set failed: clipboard set: the clipboard is locked"));
  // The retry further down has a meaning only from the error phase, so the test stops here if that
  // phase was not reached.
  ASSERT_EQ(f.phase(), Phase::Error);
  auto state = preview::preview_get_state(f.host);
  EXPECT_EQ(state["error"], "Something went wrong on our side. Try again.");
  EXPECT_EQ(state["error_stage"], "polish");
  EXPECT_EQ(state["error_actions"], "retry_cancel");

  // Clears the fault. The retry is given no text, yet "hello world" arrives, so the finished text
  // must have been kept with the failed run.
  f.platform().fail_clipboard_writes(std::nullopt);
  f.off_main([&] { EXPECT_TRUE(preview::preview_retry(f.host)); });
  EXPECT_TRUE(f.toast_logged("Copied to clipboard."));
  EXPECT_EQ(f.clipboard_text(), "hello world");
  EXPECT_EQ(f.phase(), Phase::Idle);
}

TEST(Paste, AFallbackWhoseClipboardWriteFailsClaimsNoCopy) {
  TranscriptFixture f;
  // Without a token the run is bound for the clipboard from the start. When that write fails too,
  // the usual toast would promise a copy that does not exist.
  f.ready_to_paste(false, std::nullopt);
  f.platform().fail_clipboard_writes("the clipboard is locked");
  f.off_main([&] { preview::finish_confirm_paste(f.host, "hello world", std::nullopt, std::nullopt); });
  EXPECT_FALSE(f.toast_logged("Copied to clipboard — original window was closed."));
  EXPECT_EQ(f.phase(), Phase::Error);
}

TEST(Paste, ARunThatWasCancelledPastesNothing) {
  TranscriptFixture f;
  f.off_main([&] { preview::finish_confirm_paste(f.host, "hello world", std::nullopt, std::nullopt); });
  EXPECT_TRUE(f.platform().pasted().empty());
  EXPECT_EQ(f.platform().clipboard(), TranscriptFixture::former_clipboard());
  // The comparison above would also pass if the text had been written and then replaced by the
  // former contents. The count of writes rules that out.
  EXPECT_EQ(f.platform().clipboard_writes(), 0);
}

TEST(Paste, ASelectionReplacedInPlaceIsNeverInsertedTwice) {
  // In both modes the new text goes in. They differ in what becomes of the selection, and a
  // collapsed one must not be taken for a refusal, or the paste that follows a refusal would add
  // the text again.
  for (auto mode : {FakePlatform::ReplaceMode::Accept, FakePlatform::ReplaceMode::AcceptButCollapse}) {
    TranscriptFixture f;
    f.platform().set_selection("teh text");
    f.platform().set_replace_mode(mode);
    f.ready_to_paste(true);
    f.off_main([&] { preview::finish_confirm_paste(f.host, "The text.", std::nullopt, std::nullopt); });
    EXPECT_EQ(f.platform().inserted(), std::vector<std::string>{"The text."});
    EXPECT_TRUE(f.platform().pasted().empty());
    EXPECT_EQ(f.platform().clipboard(), TranscriptFixture::former_clipboard());
  }
}

TEST(Paste, ARefusedReplaceFallsBackToThePaste) {
  TranscriptFixture f;
  f.platform().set_selection("teh text");
  // The counterpart of the test above: nothing was put in place, so going on to the paste cannot
  // double the text.
  f.platform().set_replace_mode(FakePlatform::ReplaceMode::Refuse);
  f.ready_to_paste(true);
  f.off_main([&] { preview::finish_confirm_paste(f.host, "The text.", std::nullopt, std::nullopt); });
  EXPECT_EQ(f.platform().pasted(), std::vector<std::string>{"The text."});
}

struct VerdictCase {
  const char* name;
  // Empty stands for a platform that finds no focused element, which is a verdict of its own and
  // not the same as a field that takes no text.
  std::optional<platform::FocusProbe> probe;
  preview::focus::Editability verdict;
  // Last and with a default, so that rows about the probe alone can leave it out.
  platform::KeystrokeTraits traits = {};
};

TEST(Focus, EditabilityVerdicts) {
  using E = preview::focus::Editability;
  // The rows show what outweighs what. A text field passes by role with all flags off, a web area
  // fails by role despite a settable value, and an unknown role is decided by its text interface.
  // The traits outrank the probe: a terminal passes with a bare group, and a missing paste chord
  // fails a text area with all flags set.
  const VerdictCase cases[] = {
      {"text field", platform::FocusProbe{"AXTextField", false, false, false}, E::Editable},
      {"selection settable", platform::FocusProbe{"AXGroup", false, false, true}, E::Editable},
      {"web area with a settable value", platform::FocusProbe{"AXWebArea", true, true, false},
       E::NotEditable},
      {"role in lower case", platform::FocusProbe{"axbutton", false, false, false}, E::NotEditable},
      {"custom role with a text interface", platform::FocusProbe{"canvas", true, false, false}, E::Editable},
      {"custom role without text", platform::FocusProbe{"canvas", false, false, false}, E::NotEditable},
      {"no element", std::nullopt, E::NoElement},
      // A terminal that shows a focused tab still pastes with its chord.
      {"terminal with a focused tab",
       platform::FocusProbe{"AXGroup", false, false, false},
       E::Editable,
       {.terminal = true}},
      {"editor whose Control+V is no paste",
       platform::FocusProbe{"AXTextArea", true, true, true},
       E::NotEditable,
       {.paste_chord = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptFixture f;
    f.platform().set_focused(c.probe);
    f.platform().set_keystroke_traits(c.traits);
    EXPECT_EQ(preview::focus::focused_field_is_editable(f.host), c.verdict);
  }
}

TEST(Focus, OurOwnWindowInFrontCopiesWithoutProbing) {
  TranscriptFixture f;
  f.platform().add_application("com.quorvel.app", 4242, true);
  // Our own window is recognised by process id: 4242 belongs to both the front application and
  // this process.
  f.platform().set_own_pid(4242);
  EXPECT_EQ(preview::focus::focused_field_is_editable(f.host), preview::focus::Editability::NotEditable);
  EXPECT_TRUE(f.logs.has(log::Stream::Out, "[zenuk] FR-D-15a focus: Quorvel itself is frontmost → copy"));
}

// After the user clicked one of our windows (an error chip), a new run
// still pastes into the application they were using before.
TEST(Focus, OurOwnWindowIsNeverTheFocusToken) {
  TranscriptFixture f;
  f.platform().add_application("com.quorvel.app", 4242);
  f.platform().set_own_pid(4242);
  preview::note_dictation_focus(f.host);
  EXPECT_EQ(f.session()->focus_token, EDITOR);
  f.platform().set_frontmost("com.quorvel.app");
  // Now our own window is in front. The token must keep its earlier value, or the next paste would
  // be aimed at ourselves.
  preview::note_dictation_focus(f.host);
  EXPECT_EQ(f.session()->focus_token, EDITOR);
}

TEST(Focus, AnElementThatAppearsLateIsFoundByTheRetries) {
  TranscriptFixture f;
  // The element appears at the third probe; the retries end when it does,
  // so a generous limit costs nothing and holds on a busy machine.
  auto t = fast_preview_timings();
  t.probe_retry_limit = WAIT_LIMIT;
  preview::set_timings(t);
  // The 3 makes the first two probes find nothing, so a single retry would not be enough.
  f.platform().set_focused(text_field(), 3);
  EXPECT_EQ(preview::focus::focused_field_is_editable(f.host), preview::focus::Editability::Editable);
  // The line ends with the verdict and carries lazy_retry=true, which shows that the element came
  // from the retries and not from the first look.
  EXPECT_TRUE(f.logs.has(log::Stream::Out,
                         "[zenuk] FR-D-15a focus: role=\"AXTextField\" text_iface=true settable=true "
                         "seltext_settable=true lazy_retry=true → paste"));
}

TEST(Focus, ATargetThatStaysBehindIsLoggedAndSettleReturns) {
  TranscriptFixture f;
  f.platform().add_application("com.example.other", 9, true);
  f.platform().set_activation_ignored(true);
  // True means that the request could be made to a running application, not that its window came
  // to the front. The wait for that is the job of settle_after_restore.
  EXPECT_TRUE(preview::focus::restore(f.host, EDITOR));
  // Has to give up by itself after its limit. If it waited for the window without one, a target
  // that ignores activation would hang the paste.
  preview::focus::settle_after_restore(f.host, EDITOR);
  EXPECT_TRUE(f.logs.has(log::Stream::Err,
                         "[zenuk] FR-D-15a com.example.editor did not become frontmost within 400ms"));
  // An application that is not running cannot be asked at all, and this is the case where restore
  // returns false.
  EXPECT_FALSE(preview::focus::restore(f.host, "com.example.gone"));
}

TEST(Selection, AFailingClickStillReleasesCommand) {
  TranscriptFixture f;
  // C fails after the modifier is already down, which is the moment at which a plain early return
  // would leave that key held.
  f.platform().fail_key(selection::KEY_C, "refused");
  auto r = selection::inject_copy_shortcut(f.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "c click: refused");
  // A modifier left down would turn whatever the user types next into shortcuts.
  EXPECT_TRUE(f.platform().held_keys().empty());
}

TEST(Selection, ClipboardTextOfAnImageOnlyClipboardIsNone) {
  TranscriptFixture f;
  f.platform().set_clipboard({{"image/png", "png"}});
  // No text is reported as nullopt and not as an empty string, so a caller can tell an image from
  // an empty text.
  EXPECT_EQ(selection::get_clipboard_text(f.host), std::nullopt);
  ASSERT_TRUE(selection::set_clipboard(f.host, "words"));
  EXPECT_EQ(f.clipboard_text(), "words");
}

}  // namespace
}  // namespace quorvel::testing
