// The real executable on a headless KDE Wayland desktop (KWin with
// XWayland, PipeWire and the desktop portal with its KDE backend): into a
// native Wayland window, where no X11 client can type, the text goes in
// through the remote-desktop portal's keyboard; into an X11 window through
// XTest; a native window's selection is read and replaced through the
// accessibility bus. KWin has no bindings configured here, so the test runs
// the program's commands as a user's desktop shortcut would, and it moves
// the focus with KWin's scripts. The backend and the auth service are
// loopback fakes, the microphone a private sound server's pipe. Run in a
// session of its own (tests/support/in_private_session.sh, its ctest
// command).

#include "platform/linux/portal_keyboard.hpp"

#include "desktop_fixture.hpp"

#include "support/headless_kwin.hpp"
#include "support/process.hpp"
#include "support/test_util.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using quorvel::testing::eventually;
using quorvel::testing::Firefox;
using quorvel::testing::HeadlessKwin;
using quorvel::testing::Process;

constexpr auto LONG_WAIT = quorvel::testing::DesktopSession<HeadlessKwin>::LONG_WAIT;
constexpr auto SHORT_WAIT = quorvel::testing::DesktopSession<HeadlessKwin>::SHORT_WAIT;
const std::string EMAIL = "kwin@example.com";
const std::string USER_ID = "6b2d9e41-3c7a-4f85-a0d2-8e1f5c9b7a30";

class KdeDesktop : public ::testing::Test {
 protected:
  struct Session : quorvel::testing::DesktopSession<HeadlessKwin> {
    Session() { why_not = start(); }
    std::string start() {
      if (auto why = start_user(EMAIL, USER_ID); !why.empty()) return why;
      if (auto why = kwin.start(scratch.path() / "kwin", home->home / "run", LONG_WAIT); !why.empty())
        return why + "\n" + kwin.output();
      if (auto why = give_the_seat_a_keyboard(); !why.empty()) return why;
      if (auto why = start_field(kwin.native_env()); !why.empty()) return why;
      if (!field->wait_exact("focused", LONG_WAIT))
        return "the native field window did not take the focus:\n" + field->output() + kwin.output();
      return start_program(program_env());
    }

    // A desktop's seat has a keyboard; KWin's virtual one has none until a
    // client adds one, and without it no window gets the focus. The
    // portal's keyboard of the test's own is that keyboard (the program's
    // comes only at its first paste). The KDE backend takes its bus name
    // before it has heard of KWin's screens and until then ends every Start
    // with answer 2: a headless start-up's race, so it is asked again.
    std::string give_the_seat_a_keyboard() {
      seat_keyboard = quorvel::platform::linux_desktop::make_portal_keyboard();
      if (!seat_keyboard->offered()) return "the desktop portal offers no keyboard:\n" + kwin.output();
      quorvel::Status started = quorvel::fail("not tried");
      (void)eventually(
          [&] {
            started = seat_keyboard->start([] {}, LONG_WAIT);
            return started || !started.error().ends_with("(answer 2 to Start)");
          },
          LONG_WAIT);
      if (!started) return "the seat's keyboard did not start: " + started.error() + "\n" + kwin.output();
      return {};
    }

    // The program's environment: the desktop's displays and runtime folder,
    // and the signed-in user's home and settings (the desktop's own home and
    // settings folders are KWin's).
    std::vector<std::string> program_env() const {
      auto env = kwin.client_env(home->env);
      std::erase_if(env, [](const std::string& kv) {
        return kv.starts_with("HOME=") || kv.starts_with("XDG_CONFIG_HOME=");
      });
      env.push_back("HOME=" + home->home.string());
      env.push_back("XDG_CONFIG_HOME=" + (home->home / "config").string());
      return env;
    }

    // Keys typed by hand on the seat's keyboard: pressed in order, released
    // in reverse.
    void tap(const std::vector<std::uint32_t>& keys) {
      for (auto key : keys) ASSERT_TRUE(seat_keyboard->key(key, true));
      for (auto it = keys.rbegin(); it != keys.rend(); ++it) ASSERT_TRUE(seat_keyboard->key(*it, false));
    }

    HeadlessKwin& kwin = desktop;
    std::unique_ptr<quorvel::platform::linux_desktop::PortalKeyboard> seat_keyboard;
  };

  static void SetUpTestSuite() { session_ = std::make_unique<Session>(); }
  static void TearDownTestSuite() { session_.reset(); }

  // Each case starts with the native field window in front and holding the
  // keyboard.
  void SetUp() override {
    ASSERT_EQ(session_->why_not, "");
    auto& s = *session_;
    if (s.kwin.active_pid(SHORT_WAIT) == s.field->pid()) return;
    std::size_t field_mark = s.field->line_count();
    ASSERT_TRUE(s.kwin.focus(s.field->pid(), SHORT_WAIT)) << "the native window did not take the focus:\n"
                                                          << s.kwin.output();
    ASSERT_TRUE(s.field->wait_exact("focused", SHORT_WAIT, field_mark)) << s.field->output(field_mark);
  }

  // The program's command, run as a desktop shortcut runs it: a second
  // launch that hands it to the running program and ends.
  static void command(const std::string& option) {
    auto& s = *session_;
    Process launch({QUORVEL_EXECUTABLE, option}, s.program_env());
    ASSERT_TRUE(launch.started());
    ASSERT_EQ(launch.wait_exit(), 0) << launch.output();
  }

  // One recording started and stopped by the command, which the backend
  // answers with `polished`; the clip goes up to the backend.
  static void record(const std::string& polished) {
    session_->record(
        "über ein natives Fenster", polished, [] { command("--toggle-recording"); },
        [] { command("--toggle-recording"); });
  }

  static void copy_as_the_user(const std::string& text) { session_->copy_as_the_user(text); }
  static std::pair<std::string, std::string> clipboards() { return session_->clipboards(); }

  // A dictation started over the native window in front and ended with the
  // GTK window in front: the copy, and nothing typed into the GTK window
  // (the caller then checks the native one).
  static void dictate_while_the_user_moves_to_the_field() {
    auto& s = *session_;
    std::size_t mark = s.program->line_count();
    std::size_t field_mark = s.field->line_count();
    s.record(
        "über ein natives Fenster", "Nicht hierher.", [] { command("--toggle-recording"); },
        [&] {
          ASSERT_TRUE(s.kwin.focus(s.field->pid(), SHORT_WAIT)) << s.kwin.output();
          command("--toggle-recording");
        });
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(s.program->wait_containing("toast:show \"Copied to clipboard", LONG_WAIT, mark))
        << s.program->output(mark);
    EXPECT_EQ(s.program->output(mark).find("Pasted ✓"), std::string::npos) << s.program->output(mark);
    EXPECT_EQ(s.field->output(field_mark).find("changed:"), std::string::npos) << s.field->output(field_mark);
  }

  static inline std::unique_ptr<Session> session_;
};

TEST_F(KdeDesktop, ADictationByTheCommandLandsInTheNativeWindowAndTheClipboardComesBack) {
  auto& s = *session_;
  ASSERT_TRUE(
      s.program->wait_containing("keys into native Wayland windows: RemoteDesktop portal; into X11 windows: "
                                 "XTest; the Wayland clipboard: set through data control",
                                 SHORT_WAIT))
      << s.program->output();
  std::size_t field_mark = s.field->line_count();
  // GTK copied "former text" at start, which it may still take itself to
  // own (and paste its own text) until it lets go.
  ASSERT_TRUE(s.field->send("disown"));
  ASSERT_TRUE(s.field->wait_exact("disowned", SHORT_WAIT, field_mark));
  ASSERT_TRUE(s.field->send("clear"));
  ASSERT_TRUE(s.field->wait_exact("cleared", SHORT_WAIT, field_mark));
  copy_as_the_user("the user's words");
  if (HasFatalFailure()) return;

  std::size_t mark = s.program->line_count();
  field_mark = s.field->line_count();
  record("Über ein natives Fenster — „ja“.");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(s.field->wait_exact("changed:Über ein natives Fenster — „ja“.", LONG_WAIT, field_mark))
      << s.field->output(field_mark) << s.program->output(mark) << s.kwin.output();
  ASSERT_TRUE(s.program->wait_containing("toast:show \"Pasted ✓\"", LONG_WAIT, mark))
      << s.program->output(mark);
  // The desktop granted the keyboard without a dialog: the toast that said
  // it asks does not stay over the text that went in.
  EXPECT_TRUE(s.program->wait_containing(
      "toast:withdrawn \"Your desktop asks whether Quorvel may type the text into your window.\"", SHORT_WAIT,
      mark))
      << s.program->output(mark);
  EXPECT_TRUE(eventually(
      [&] {
        return clipboards() == std::pair<std::string, std::string>{"the user's words", "the user's words"};
      },
      SHORT_WAIT))
      << "the clipboards hold " << ::testing::PrintToString(clipboards()) << "\n"
      << s.program->output(mark);
}

// An X11 window in front: XWayland's own keyboard, XTest, reaches it, and
// the text goes in through the clipboard on both sides.
TEST_F(KdeDesktop, ADictationByTheCommandLandsInAnXwaylandTerminal) {
  auto& s = *session_;
  quorvel::testing::TerminalJob job;
  ASSERT_EQ(job.start(s.kwin.client_env(), LONG_WAIT), "");
  ASSERT_TRUE(s.kwin.focus(job.xterm->pid(), SHORT_WAIT)) << "xterm did not take the focus:\n"
                                                          << s.kwin.output();
  // What the program looks at: the X side names xterm the active window.
  auto x_active_pid = [&] {
    auto [status, out] = s.tool({"xdotool", "getactivewindow", "getwindowpid"});
    return status == 0 ? std::strtol(out.c_str(), nullptr, 10) : 0L;
  };
  ASSERT_TRUE(eventually([&] { return x_active_pid() == job.xterm->pid(); }, SHORT_WAIT))
      << "the X side names another active window: " << x_active_pid();
  copy_as_the_user("the user's words");
  if (HasFatalFailure()) return;
  std::size_t mark = s.program->line_count();
  record("Über ein X-Fenster — „ja“.");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] { return job.typed() == "Über ein X-Fenster — „ja“."; }, LONG_WAIT))
      << "xterm got " << ::testing::PrintToString(job.typed()) << "\n"
      << s.program->output(mark);
  s.expect_pasted_and_restored(mark, "the user's words");
}

TEST_F(KdeDesktop, ThePolishCommandReplacesTheNativeSelection) {
  session_->polish_the_field_selection([] { command("--polish-selection"); });
}

// kwrite on its Wayland platform is on no accessibility bus here: only
// KWin's own window list names it. The dictation goes in through the
// portal's keyboard; a kwrite the user left before the paste gets nothing.
TEST_F(KdeDesktop, KwriteOnItsWaylandPlatformGetsTheDictationAndNothingOnceItLostTheFocus) {
  auto& s = *session_;
  auto dir = s.scratch.path() / "kwrite";
  std::filesystem::create_directories(dir);
  auto file = dir / "notes.txt";
  { std::ofstream created(file); }
  auto env = s.kwin.client_env();
  env.push_back("QT_QPA_PLATFORM=wayland");
  env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
  Process kwrite({"kwrite", file.string()}, env);
  ASSERT_TRUE(kwrite.started()) << "kwrite is not installed (scripts/setup installs it)";
  ASSERT_TRUE(s.kwin.focus(kwrite.pid(), LONG_WAIT)) << "kwrite did not take the focus:\n"
                                                     << kwrite.output() << s.kwin.output();
  auto saved = [&] {
    std::ifstream in(file, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
    // kwrite ends the file's last line on saving.
    if (text.ends_with('\n')) text.pop_back();
    return text;
  };
  // Typed by hand after the dictation, then saved: what the file holds
  // then shows whether anything else went in.
  auto save_with_mark = [&] {
    auto before = saved();
    s.tap({XK_x});
    return eventually(
        [&] {
          s.tap({XK_Control_L, XK_s});
          auto now = saved();
          return now != before && now.ends_with("x");
        },
        LONG_WAIT);
  };
  copy_as_the_user("the user's words");
  if (HasFatalFailure()) return;

  const std::string dictated = "Größe, été — Привет 🎉";
  std::size_t mark = s.program->line_count();
  record(dictated);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s.program->wait_containing("toast:show \"Pasted ✓\"", LONG_WAIT, mark))
      << s.program->output(mark);
  ASSERT_TRUE(save_with_mark()) << "kwrite saved " << ::testing::PrintToString(saved());
  EXPECT_EQ(saved(), dictated + "x");
  EXPECT_TRUE(eventually(
      [&] {
        return clipboards() == std::pair<std::string, std::string>{"the user's words", "the user's words"};
      },
      SHORT_WAIT))
      << "the clipboards hold " << ::testing::PrintToString(clipboards());

  // Started over kwrite, ended with the GTK window in front.
  dictate_while_the_user_moves_to_the_field();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s.kwin.focus(kwrite.pid(), SHORT_WAIT)) << s.kwin.output();
  ASSERT_TRUE(save_with_mark()) << "kwrite saved " << ::testing::PrintToString(saved());
  EXPECT_EQ(saved(), dictated + "xx");
}

// Firefox on its Wayland backend, with the desktop's accessibility at its
// default, is on no accessibility bus: KWin's window list names it. The
// dictation lands byte for byte; started over Firefox and ended with
// another window in front, it leaves Firefox alone.
TEST_F(KdeDesktop, FirefoxOnItsWaylandBackendGetsTheDictationAndNothingOnceItLostTheFocus) {
  auto& s = *session_;
  Firefox firefox(s.kwin.client_env(s.home->env));
  ASSERT_TRUE(firefox.process->started()) << "firefox-esr is not installed (scripts/setup installs it)";
  auto typed = [&]() -> std::optional<std::string> {
    auto caption = s.kwin.active_caption(SHORT_WAIT);
    if (!caption) return std::nullopt;
    return Firefox::typed(*caption);
  };
  ASSERT_TRUE(eventually(
      [&] {
        (void)s.kwin.focus(firefox.process->pid(), std::chrono::milliseconds(500));
        return typed() == "";
      },
      LONG_WAIT))
      << "Firefox did not show the page: " << firefox.process->output() << s.kwin.output();
  copy_as_the_user("the user's words");
  if (HasFatalFailure()) return;

  const std::string dictated = "Größe, été — Привет 🎉";
  std::size_t mark = s.program->line_count();
  session_->record(
      "grösse", dictated, [] { command("--toggle-recording"); }, [] { command("--toggle-recording"); });
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] { return typed() == dictated; }, LONG_WAIT))
      << "Firefox holds " << ::testing::PrintToString(typed()) << "\n"
      << s.program->output(mark);
  s.expect_pasted_and_restored(mark, "the user's words");

  // Started over Firefox, ended with the GTK window in front.
  dictate_while_the_user_moves_to_the_field();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s.kwin.focus(firefox.process->pid(), SHORT_WAIT)) << s.kwin.output();
  EXPECT_EQ(typed(), dictated);

  // The user's German layout, switched to: the text still lands as it was
  // dictated, each time in place of what is there (selected by hand).
  ASSERT_TRUE(s.kwin.set_layout(1, SHORT_WAIT)) << "KWin did not take the German layout:\n"
                                                << s.kwin.output();
  struct UsAgain {
    HeadlessKwin& kwin;
    ~UsAgain() { (void)kwin.set_layout(0, SHORT_WAIT); }
  } us_again{s.kwin};
  copy_as_the_user("the user's words");
  if (HasFatalFailure()) return;
  for (const auto& text : quorvel::testing::GERMAN_KEYBOARD_TEXTS) {
    SCOPED_TRACE(text);
    s.tap({XK_Control_L, XK_a});
    if (HasFatalFailure()) return;
    mark = s.program->line_count();
    session_->record(
        "deutsch", text, [] { command("--toggle-recording"); }, [] { command("--toggle-recording"); });
    if (HasFatalFailure()) return;
    EXPECT_TRUE(eventually([&] { return typed() == text; }, LONG_WAIT))
        << "Firefox's title is " << ::testing::PrintToString(s.kwin.active_caption(SHORT_WAIT)) << "\n"
        << s.program->output(mark);
    s.expect_pasted_and_restored(mark, "the user's words");
  }
}

}  // namespace
