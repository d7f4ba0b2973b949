// The real executable on a headless GNOME Wayland desktop (mutter with
// XWayland and PipeWire, no portal backend of GNOME's): into an X11 window
// the text goes in through XTest and the clipboard; into a native Wayland
// window through whatever road the program finds on this desktop, or, where
// none types, it says so and leaves the text on the clipboard. mutter has no
// bindings configured here, so the test runs the program's commands as a
// user's desktop shortcut would. The backend and the auth service are
// loopback fakes, the microphone a private sound server's pipe. Run in a
// session of its own (tests/support/in_private_session.sh, its ctest
// command).

#include "desktop_fixture.hpp"

#include "support/headless_mutter.hpp"
#include "support/process.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using quorvel::testing::eventually;
using quorvel::testing::HeadlessMutter;
using quorvel::testing::Process;
using quorvel::testing::visible_x11_capsules;

constexpr auto LONG_WAIT = quorvel::testing::DesktopSession<HeadlessMutter>::LONG_WAIT;
constexpr auto SHORT_WAIT = quorvel::testing::DesktopSession<HeadlessMutter>::SHORT_WAIT;
const std::string EMAIL = "mutter@example.com";
const std::string USER_ID = "0c9e4a27-81f3-4d6b-9a52-3e7d1b6f8c04";
const std::string ROADS_LINE = "keys into native Wayland windows: ";

class GnomeDesktop : public ::testing::Test {
 protected:
  struct Session : quorvel::testing::DesktopSession<HeadlessMutter> {
    Session() { why_not = start(); }
    std::string start() {
      if (auto why = start_user(EMAIL, USER_ID); !why.empty()) return why;
      if (auto why = mutter.start(scratch.path() / "mutter", home->home / "run", LONG_WAIT); !why.empty())
        return why + "\n" + mutter.output();
      if (auto why = start_program(program_env()); !why.empty()) return why;
      if (!program->wait_containing(ROADS_LINE, LONG_WAIT))
        return "the program named no roads:\n" + program->output();
      return {};
    }

    // The program's environment: the desktop's displays and runtime folder,
    // and the signed-in user's home and settings (the desktop's own home and
    // settings folders are mutter's).
    std::vector<std::string> program_env() const {
      auto env = mutter.client_env(home->env);
      std::erase_if(env, [](const std::string& kv) {
        return kv.starts_with("HOME=") || kv.starts_with("XDG_CONFIG_HOME=");
      });
      env.push_back("HOME=" + home->home.string());
      env.push_back("XDG_CONFIG_HOME=" + (home->home / "config").string());
      return env;
    }

    // What the program's start-up line names as its road into native
    // windows.
    std::string native_road() const {
      for (std::size_t i = 0; i < program->line_count(); ++i) {
        auto line = program->output(i);
        line = line.substr(0, line.find('\n'));
        if (auto at = line.find(ROADS_LINE); at != std::string::npos) {
          line = line.substr(at + ROADS_LINE.size());
          return line.substr(0, line.find(';'));
        }
      }
      return {};
    }

    HeadlessMutter& mutter = desktop;
  };

  static void SetUpTestSuite() { session_ = std::make_unique<Session>(); }
  static void TearDownTestSuite() { session_.reset(); }
  void SetUp() override { ASSERT_EQ(session_->why_not, ""); }

  // The program's command, run as a desktop shortcut runs it: a second
  // launch that hands it to the running program and ends.
  static void command(const std::string& option) {
    auto& s = *session_;
    Process launch({QUORVEL_EXECUTABLE, option}, s.program_env());
    ASSERT_TRUE(launch.started());
    ASSERT_EQ(launch.wait_exit(), 0) << launch.output();
  }

  // One recording started and stopped by the command, which the backend
  // answers with `polished`. mutter has no overlay layer: while it records,
  // the capsule is an X11 window on screen.
  static void record(const std::string& polished) {
    session_->record(
        "über ein Fenster", polished, [] { command("--toggle-recording"); },
        [] {
          ASSERT_TRUE(eventually([] { return visible_x11_capsules(session_->mutter) == 1; }, SHORT_WAIT))
              << "XWayland shows " << visible_x11_capsules(session_->mutter) << " capsules\n"
              << session_->program->output();
          command("--toggle-recording");
        });
  }

  // The process whose window the X side names active; 0 for a native one.
  static long x_active_pid() {
    auto [status, out] = session_->tool({"xdotool", "getactivewindow", "getwindowpid"});
    return status == 0 ? std::strtol(out.c_str(), nullptr, 10) : 0L;
  }

  static inline std::unique_ptr<Session> session_;
  static void dictate_into_a_native_field(bool on_the_bus);
};

TEST_F(GnomeDesktop, ADictationByTheCommandLandsInAnXwaylandTerminal) {
  auto& s = *session_;
  quorvel::testing::TerminalJob job;
  ASSERT_EQ(job.start(s.mutter.client_env(), LONG_WAIT), "");
  auto pid = std::to_string(job.xterm->pid());
  ASSERT_TRUE(eventually(
      [&] {
        if (x_active_pid() == job.xterm->pid()) return true;
        (void)s.tool({"xdotool", "search", "--onlyvisible", "--pid", pid, "windowactivate"});
        return false;
      },
      SHORT_WAIT))
      << "xterm did not take the focus; the X side names " << x_active_pid() << " active\n"
      << s.mutter.output();
  s.copy_as_the_user("the user's words");
  if (HasFatalFailure()) return;
  std::size_t mark = s.program->line_count();
  record("Über ein X-Fenster — „ja“.");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] { return job.typed() == "Über ein X-Fenster — „ja“."; }, LONG_WAIT))
      << "xterm got " << ::testing::PrintToString(job.typed()) << "\n"
      << s.program->output(mark);
  s.expect_pasted_and_restored(mark, "the user's words");
}

// A native window in front, newly mapped, on the accessibility bus or
// (`on_the_bus` false) not: the program's start-up line names the road it
// has into it. A road that reaches the window lands the text; with none,
// nothing is typed blindly and the text waits on the clipboard.
void GnomeDesktop::dictate_into_a_native_field(bool on_the_bus) {
  auto& s = *GnomeDesktop::session_;
  auto env = s.mutter.native_env();
  if (!on_the_bus) env.push_back("NO_AT_BRIDGE=1");
  ASSERT_EQ(s.start_field(env), "");
  ASSERT_TRUE(s.field->wait_exact("focused", LONG_WAIT))
      << "the native field window did not take the focus:\n"
      << s.field->output() << s.mutter.output();
  ASSERT_TRUE(eventually([] { return GnomeDesktop::x_active_pid() == 0; }, SHORT_WAIT))
      << "the X side names " << GnomeDesktop::x_active_pid() << " active";
  std::size_t field_mark = s.field->line_count();
  // GTK copied "former text" at start, which it may still take itself to
  // own until it lets go.
  ASSERT_TRUE(s.field->send("disown"));
  ASSERT_TRUE(s.field->wait_exact("disowned", SHORT_WAIT, field_mark));
  ASSERT_TRUE(s.field->send("clear"));
  ASSERT_TRUE(s.field->wait_exact("cleared", SHORT_WAIT, field_mark));
  s.copy_as_the_user("the user's words");
  if (::testing::Test::HasFatalFailure()) return;

  const std::string road = s.native_road();
  const bool reaches = road == "virtual keyboard" || road == "RemoteDesktop portal" ||
                       (road == "AT-SPI text insertion" && on_the_bus);
  const std::string text = "Über ein natives Fenster — „ja“.";
  std::size_t mark = s.program->line_count();
  field_mark = s.field->line_count();
  GnomeDesktop::record(text);
  if (::testing::Test::HasFatalFailure()) return;
  if (!reaches) {
    ASSERT_TRUE(s.program->wait_containing(
        "toast:show \"Copied to clipboard — click a text field and paste.\"", LONG_WAIT, mark))
        << "by the road " << road << ":\n"
        << s.program->output(mark);
    EXPECT_TRUE(eventually(
        [&] {
          return s.clipboards() == std::pair{text, text};
        },
        SHORT_WAIT))
        << "the clipboards hold " << ::testing::PrintToString(s.clipboards()) << "\n"
        << s.program->output(mark);
    EXPECT_EQ(s.program->output(mark).find("Pasted ✓"), std::string::npos) << s.program->output(mark);
    EXPECT_EQ(s.field->output(field_mark).find("changed:"), std::string::npos) << s.field->output(field_mark);
    return;
  }
  EXPECT_TRUE(s.field->wait_exact("changed:" + text, LONG_WAIT, field_mark))
      << "by the road " << road << ":\n"
      << s.field->output(field_mark) << s.program->output(mark) << s.mutter.output();
  s.expect_pasted_and_restored(mark, "the user's words");
}

TEST_F(GnomeDesktop, ADictationByTheCommandIntoANativeWindowLandsOrIsLeftOnTheClipboard) {
  dictate_into_a_native_field(true);
}

// foot, for one, is a native window the accessibility bus does not show.
TEST_F(GnomeDesktop, ADictationIntoANativeWindowOffTheAccessibilityBusLandsOrIsLeftOnTheClipboard) {
  dictate_into_a_native_field(false);
}

}  // namespace
