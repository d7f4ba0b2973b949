// The real executable on a headless Wayland desktop (sway with XWayland)
// while a native Wayland window has the focus: there X key grabs and raw key
// events see nothing, and the desktop's own bindings run the program's
// commands. The backend and the auth service are loopback fakes, the
// microphone a private sound server's pipe. Run in a session of its own
// (tests/support/in_private_session.sh, its ctest command).

#include "desktop_fixture.hpp"

#include "support/headless_sway.hpp"
#include "support/process.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quorvel::testing::eventually;
using quorvel::testing::Firefox;
using quorvel::testing::HeadlessSway;
using quorvel::testing::Process;
using quorvel::testing::Scripted;
using quorvel::testing::TempDir;
using quorvel::testing::visible_x11_capsules;

constexpr auto LONG_WAIT = quorvel::testing::DesktopSession<HeadlessSway>::LONG_WAIT;
constexpr auto SHORT_WAIT = quorvel::testing::DesktopSession<HeadlessSway>::SHORT_WAIT;
const std::string EMAIL = "wayland@example.com";
const std::string USER_ID = "0f4e6c1a-7d3b-4c62-9e0a-5b8f2d1c3a47";

// What the program says when its capsule goes into the desktop's overlay layer.
const std::string OVERLAY_LAYER_LINE = "[quorvel] the capsule shows in the desktop's overlay layer";

// The capsule's near-black body in a grab of the screen's lowest quarter
// (where the capsule sits), as "WxH+X+Y" in that quarter; empty when there
// is none or the grab cannot be read.
std::string dark_box_below(const fs::path& png) {
  Process convert({"convert", png.string(), "-gravity", "South", "-crop",   "100%x25%+0+0", "+repage",
                   "-fuzz",   "10%",        "-fill",    "black", "+opaque", "#1e1e1e",      "-fill",
                   "white",   "-opaque",    "#1e1e1e",  "-trim", "-format", "%wx%h%X%Y",    "info:"});
  if (convert.wait_exit() != 0) return {};
  auto out = convert.output();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The pill inside its light border while recording: 60 x 16 (40 x 6 at rest).
bool is_recording_body(const std::string& box) {
  int w = 0, h = 0;
  if (std::sscanf(box.c_str(), "%dx%d", &w, &h) != 2) return false;
  return w >= 54 && w <= 62 && h >= 12 && h <= 18;
}

// What the pixels of the capsule's body in `box` (as dark_box_below gives
// it) hash to: it changes while the wave moves.
std::string body_pixels(const fs::path& png, const std::string& box) {
  Process convert({"convert", png.string(), "-gravity", "South", "-crop", "100%x25%+0+0", "+repage",
                   "-gravity", "NorthWest", "-crop", box, "+repage", "-format", "%#", "info:"});
  if (convert.wait_exit() != 0) return {};
  return convert.output();
}

// The bindings a user adds to sway's configuration for the commands.
std::string bindings() {
  std::string q = std::string("'") + QUORVEL_EXECUTABLE + "'";
  // A tap held past the repeat delay on a busy machine would run a binding
  // again: a second toggle, or a second polish.
  return "bindsym --no-repeat Ctrl+Shift+space exec " + q + " --toggle-recording\n" +  //
         "bindsym --no-repeat F9 exec " + q + " --push-to-talk-press\n" +              //
         "bindsym --release F9 exec " + q + " --push-to-talk-release\n" +              //
         "bindsym --no-repeat Ctrl+Shift+BackSpace exec " + q + " --cancel-recording\n" +
         "bindsym --no-repeat Ctrl+Shift+e exec " + q + " --polish-selection\n";
}

class WaylandDesktop : public ::testing::Test {
 protected:
  struct Session : quorvel::testing::DesktopSession<HeadlessSway> {
    // `own_wayland` false: the program finds no compositor of its own to
    // talk to, as on a desktop that offers neither data control nor a
    // virtual keyboard.
    explicit Session(bool own_wayland = true) : own_wayland(own_wayland) { why_not = start(); }
    std::string start() {
      if (auto why = start_user(EMAIL, USER_ID); !why.empty()) return why;
      if (auto why = sway.start(scratch.path() / "sway", home->home / "run", bindings(),
                                QUORVEL_VIRTUAL_KEYBOARD, LONG_WAIT);
          !why.empty())
        return why;
      if (auto why = start_field(sway.native_env()); !why.empty()) return why;
      auto env = sway.client_env(home->env);
      if (!own_wayland) {
        std::erase_if(env, [](const std::string& kv) { return kv.starts_with("WAYLAND_DISPLAY="); });
        env.push_back("WAYLAND_DISPLAY=quorvel-test-no-such-display");
      }
      return start_program(env);
    }

    HeadlessSway& sway = desktop;
    bool own_wayland = true;
  };

  static void SetUpTestSuite() { session_ = std::make_unique<Session>(); }
  static void TearDownTestSuite() { session_.reset(); }

  void SetUp() override {
    ASSERT_EQ(session_->why_not, "");
    ASSERT_TRUE(session_->sway.focus(session_->field->pid(), SHORT_WAIT))
        << "the native window did not take the focus";
  }

  // The native window still has the focus: nothing the program did took it.
  void expect_native_focus() {
    auto now = session_->sway.focused();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->pid, session_->field->pid());
    EXPECT_EQ(now->shell, "xdg_shell");
  }

  // One recording from `press` to `release` on the keyboard; the clip goes
  // up to the backend.
  void record(const std::vector<std::string>& press, const std::vector<std::string>& release, bool hold) {
    auto& s = *session_;
    auto keys = [&s, hold](const std::vector<std::string>& chord, const std::string& verb) {
      if (hold) {
        for (const auto& k : chord) ASSERT_TRUE(s.sway.key(verb, k));
      } else {
        ASSERT_TRUE(s.sway.tap(chord));
      }
    };
    s.record(
        "over a native window", "Over a native window.", [&] { keys(press, "press"); },
        [&] { keys(release, "release"); });
  }

  static void copy_as_the_user(const std::string& text) { session_->copy_as_the_user(text); }
  static std::pair<std::string, std::string> clipboards() { return session_->clipboards(); }
  static void expect_pasted_and_restored(std::size_t mark, const std::string& former) {
    session_->expect_pasted_and_restored(mark, former);
  }

  static inline std::unique_ptr<Session> session_;
};

// The capsule is drawn in the desktop's overlay layer: above a full-screen
// native window, which keeps the keyboard focus all the while. sway also
// draws X11 popups above such a window, so the pixels alone do not tell the
// two apart: the capsule must not be an X11 window on screen as well. It
// comes first: its recording starts as soon as the program is ready, when
// the capsule's page may not have loaded yet.
TEST_F(WaylandDesktop, TheCapsuleShowsAboveAFullScreenNativeWindow) {
  auto& s = *session_;
  ASSERT_TRUE(s.program->wait_containing(OVERLAY_LAYER_LINE, SHORT_WAIT)) << s.program->output();
  const std::string field = "[pid=" + std::to_string(s.field->pid()) + "]";
  ASSERT_EQ(s.sway.swaymsg({field, "fullscreen", "enable"}).first, 0);
  struct Windowed {
    HeadlessSway& sway;
    std::string field;
    ~Windowed() { (void)sway.swaymsg({field, "fullscreen", "disable"}); }
  } windowed{s.sway, field};
  expect_native_focus();

  s.peers.backend.set_default("POST", "/v1/stt-token", Scripted::json(200, R"({"mode":"proxy","token":""})"));
  std::size_t mark = s.program->line_count();
  ASSERT_TRUE(s.sway.tap({"Control_L", "Shift_L", "space"}));
  ASSERT_TRUE(s.program->wait_containing("capture started", LONG_WAIT, mark)) << s.program->output(mark);
  // The recording look: the wide pill, its wave moving from one grab to
  // the next.
  const fs::path png = s.scratch.path() / "above-full-screen.png";
  std::string box, first_frame;
  bool shown = eventually(
      [&] {
        if (!s.sway.grab_screen(png).empty()) return false;
        box = dark_box_below(png);
        if (!is_recording_body(box)) return false;
        auto frame = body_pixels(png, box);
        if (first_frame.empty()) first_frame = frame;
        return !frame.empty() && frame != first_frame;
      },
      LONG_WAIT);
  EXPECT_TRUE(shown) << "no recording capsule with a moving wave above the full-screen window (dark box in "
                        "the lowest quarter: \""
                     << box << "\")\n"
                     << s.program->output(mark);
  EXPECT_EQ(visible_x11_capsules(s.sway), 0) << "the capsule is an X11 window";
  expect_native_focus();

  ASSERT_TRUE(s.sway.tap({"Control_L", "Shift_L", "BackSpace"}));
  ASSERT_TRUE(s.program->wait_containing("recording cancelled by a shortcut of the desktop", LONG_WAIT, mark))
      << s.program->output(mark);
  expect_native_focus();
}

TEST_F(WaylandDesktop, BindingsRecordOverANativeWindow) {
  expect_native_focus();
  record({"Control_L", "Shift_L", "space"}, {"Control_L", "Shift_L", "space"}, false);
  expect_native_focus();
  // Push-to-talk: the press and the release of F9 run one command each.
  record({"F9"}, {"F9"}, true);
  expect_native_focus();
}

TEST_F(WaylandDesktop, TheCancelBindingDiscardsTheRecording) {
  auto& s = *session_;
  std::size_t uploads = s.peers.backend.count("POST", "/v1/dictate");
  std::size_t mark = s.program->line_count();
  ASSERT_TRUE(s.sway.tap({"Control_L", "Shift_L", "space"}));
  ASSERT_TRUE(s.program->wait_containing("capture started", LONG_WAIT, mark)) << s.program->output(mark);
  ASSERT_TRUE(s.sway.tap({"Control_L", "Shift_L", "BackSpace"}));
  ASSERT_TRUE(s.program->wait_containing("recording cancelled by a shortcut of the desktop", LONG_WAIT, mark))
      << s.program->output(mark);
  // Cancelled, not stopped: the next toggle records anew, and only that goes up.
  record({"Control_L", "Shift_L", "space"}, {"Control_L", "Shift_L", "space"}, false);
  EXPECT_EQ(s.peers.backend.count("POST", "/v1/dictate"), uploads + 1);
  expect_native_focus();
}

TEST_F(WaylandDesktop, ThePolishBindingReadsTheNativeSelection) {
  auto& s = *session_;
  s.polish_the_field_selection([&] {
    std::size_t mark = s.program->line_count();
    ASSERT_TRUE(s.sway.tap({"Control_L", "Shift_L", "e"}));
    ASSERT_TRUE(s.program->wait_containing("second launch: --polish-selection", SHORT_WAIT, mark))
        << s.program->output(mark);
  });
  expect_native_focus();
}

TEST_F(WaylandDesktop, ADictationLandsInTheNativeWindowAndTheClipboardComesBackOnBothSides) {
  auto& s = *session_;
  ASSERT_TRUE(
      s.program->wait_containing("keys into native Wayland windows: virtual keyboard; into X11 windows: "
                                 "XTest; the Wayland clipboard: set "
                                 "through data control",
                                 SHORT_WAIT))
      << s.program->output();
  std::size_t field_mark = s.field->line_count();
  // GTK copied "former text" at start, before it had a key event, which the
  // compositor refused; it still takes itself for the owner (and pastes its
  // own text) until it lets go.
  ASSERT_TRUE(s.field->send("disown"));
  ASSERT_TRUE(s.field->wait_exact("disowned", SHORT_WAIT, field_mark));
  ASSERT_TRUE(s.field->send("clear"));
  ASSERT_TRUE(s.field->wait_exact("cleared", SHORT_WAIT, field_mark));
  copy_as_the_user("the user's words");
  if (HasFatalFailure()) return;
  std::size_t mark = s.program->line_count();
  field_mark = s.field->line_count();
  record({"Control_L", "Shift_L", "space"}, {"Control_L", "Shift_L", "space"}, false);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(s.field->wait_exact("changed:Over a native window.", LONG_WAIT, field_mark))
      << s.field->output(field_mark) << s.program->output(mark);
  expect_pasted_and_restored(mark, "the user's words");
  expect_native_focus();
}

TEST_F(WaylandDesktop, ADictationLandsInAnXwaylandTerminal) {
  auto& s = *session_;
  quorvel::testing::TerminalJob job;
  ASSERT_EQ(job.start(s.sway.client_env(), LONG_WAIT), "");
  ASSERT_TRUE(s.sway.focus(job.xterm->pid(), SHORT_WAIT)) << "xterm did not take the focus";
  ASSERT_EQ(s.sway.focused()->shell, "xwayland");
  copy_as_the_user("the user's words");
  if (HasFatalFailure()) return;
  std::size_t mark = s.program->line_count();
  record({"Control_L", "Shift_L", "space"}, {"Control_L", "Shift_L", "space"}, false);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] { return job.typed() == "Over a native window."; }, LONG_WAIT))
      << "xterm got " << ::testing::PrintToString(job.typed()) << "\n"
      << s.program->output(mark);
  expect_pasted_and_restored(mark, "the user's words");
}

// The window the dictation started in closed meanwhile: the text is copied,
// not typed into the window that has the focus now.
TEST_F(WaylandDesktop, ANativeWindowThatClosedDuringTheRecordingGetsNoPaste) {
  auto& s = *session_;
  auto other = std::make_unique<Process>(std::vector<std::string>{QUORVEL_FIELD_WINDOW}, s.sway.native_env());
  ASSERT_TRUE(other->wait_exact("ready", LONG_WAIT)) << other->output();
  ASSERT_TRUE(s.sway.focus(other->pid(), SHORT_WAIT));
  s.peers.backend.set_default("POST", "/v1/stt-token", Scripted::json(200, R"({"mode":"proxy","token":""})"));
  s.peers.backend.script(
      "POST", "/v1/dictate",
      {Scripted::json(200, R"({"transcript_native":"over a native window",)"
                           R"("polished_english":"Over a native window.","request_id":"req-wc"})")});
  std::size_t uploads = s.peers.backend.count("POST", "/v1/dictate");
  std::size_t mark = s.program->line_count();
  std::size_t field_mark = s.field->line_count();
  ASSERT_TRUE(s.sway.tap({"Control_L", "Shift_L", "space"}));
  ASSERT_TRUE(s.program->wait_containing("capture started", LONG_WAIT, mark)) << s.program->output(mark);
  s.mic->say(s.speech);
  std::this_thread::sleep_for(300ms);  // a breath after the last word
  other.reset();
  ASSERT_TRUE(s.sway.focus(s.field->pid(), SHORT_WAIT));
  ASSERT_TRUE(s.sway.tap({"Control_L", "Shift_L", "space"}));
  ASSERT_TRUE(s.peers.backend.wait_for("POST", "/v1/dictate", uploads + 1, LONG_WAIT))
      << s.program->output(mark);
  EXPECT_TRUE(s.program->wait_containing("toast:show \"Copied to clipboard — original window was closed.\"",
                                         LONG_WAIT, mark))
      << s.program->output(mark);
  EXPECT_EQ(s.field->output(field_mark).find("changed:"), std::string::npos) << s.field->output(field_mark);
  EXPECT_EQ(clipboards().first, "Over a native window.");
}

// A dictation tool is an assistive technology: in a Wayland session it
// turns on the desktop's accessibility, after which browsers and Qt
// applications show their fields on the bus.
// The test session's bus keeps the setting in a settings store that has no
// home folder to write to: it may not keep it, and the line must say which.
TEST_F(WaylandDesktop, TheProgramTurnsOnTheDesktopsAccessibility) {
  auto& s = *session_;
  const std::string on = "[quorvel] turned on the desktop's accessibility";
  const std::string not_kept =
      "[quorvel] the desktop's accessibility cannot be turned on: the accessibility bus did not keep it on";
  ASSERT_TRUE(eventually(
      [&] {
        auto out = s.program->output();
        return out.find(on) != std::string::npos || out.find(not_kept) != std::string::npos;
      },
      SHORT_WAIT))
      << s.program->output();
  auto got = s.tool({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                     "--method", "org.freedesktop.DBus.Properties.Get", "org.a11y.Status", "IsEnabled"});
  ASSERT_EQ(got.first, 0);
  bool said_on = s.program->output().find(on) != std::string::npos;
  EXPECT_EQ(got.second.find("<true>") != std::string::npos, said_on) << got.second << s.program->output();
}

// foot, which the accessibility bus does not show, as the compositor lists
// it: typing into a file through `cat`.
struct Foot {
  TempDir job;
  fs::path out = job.path() / "out";
  std::unique_ptr<Process> process;
  explicit Foot(const std::vector<std::string>& env) {
    process = std::make_unique<Process>(
        std::vector<std::string>{"foot", "sh", "-c", "stty -icanon -echo; exec cat > \"$0\"", out.string()},
        env);
  }
  bool started(std::chrono::milliseconds limit) {
    return process->started() && eventually([&] { return fs::exists(out); }, limit);
  }
  std::string typed() const {
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// The compositor names the terminal's window (its app id "foot"): the text
// goes in with the terminal's chord, byte for byte, and the clipboard
// comes back.
TEST_F(WaylandDesktop, ADictationLandsInANativeTerminalTheCompositorNames) {
  auto& s = *session_;
  Foot foot(s.sway.client_env());
  ASSERT_TRUE(foot.started(LONG_WAIT))
      << "foot did not start (scripts/setup installs it): " << foot.process->output();
  ASSERT_TRUE(s.sway.focus(foot.process->pid(), SHORT_WAIT)) << "foot did not take the focus";
  ASSERT_EQ(s.sway.focused()->shell, "xdg_shell");
  copy_as_the_user("the user's words");
  if (HasFatalFailure()) return;
  const std::string text = "Größe, été — Привет 🎉";
  std::size_t mark = s.program->line_count();
  s.record(
      "grösse", text,
      [&] {
        ASSERT_TRUE(s.sway.tap({"Control_L", "Shift_L", "space"}));
      },
      [&] {
        ASSERT_TRUE(s.sway.tap({"Control_L", "Shift_L", "space"}));
      });
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] { return foot.typed() == text; }, LONG_WAIT))
      << "foot got " << ::testing::PrintToString(foot.typed()) << "\n"
      << s.program->output(mark);
  expect_pasted_and_restored(mark, "the user's words");
}

// What Firefox's textarea holds, from the focused window's title; none
// while the page is not the focused window's.
std::optional<std::string> firefox_typed(const HeadlessSway& sway) {
  auto now = sway.focused();
  if (!now) return std::nullopt;
  return Firefox::typed(now->name);
}

// Firefox, where most dictation goes, is named by the compositor though
// the accessibility bus does not show it: the text lands byte for byte.
TEST_F(WaylandDesktop, ADictationAndAPolishLandInFirefoxOnItsWaylandBackend) {
  auto& s = *session_;
  Firefox firefox(s.sway.client_env(s.home->env));
  ASSERT_TRUE(firefox.process->started()) << "firefox-esr is not installed (scripts/setup installs it)";
  ASSERT_TRUE(eventually(
      [&] {
        (void)s.sway.focus(firefox.process->pid(), std::chrono::milliseconds(500));
        return firefox_typed(s.sway) == "";
      },
      LONG_WAIT))
      << "Firefox did not show the page: " << firefox.process->output();
  ASSERT_EQ(s.sway.focused()->shell, "xdg_shell");
  copy_as_the_user("the user's words");
  if (HasFatalFailure()) return;
  const std::string text = "Größe, été — Привет 🎉";
  std::size_t mark = s.program->line_count();
  s.record(
      "grösse", text,
      [&] {
        ASSERT_TRUE(s.sway.tap({"Control_L", "Shift_L", "space"}));
      },
      [&] {
        ASSERT_TRUE(s.sway.tap({"Control_L", "Shift_L", "space"}));
      });
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] { return firefox_typed(s.sway) == text; }, LONG_WAIT))
      << "Firefox holds " << ::testing::PrintToString(firefox_typed(s.sway)) << "\n"
      << s.program->output(mark);
  expect_pasted_and_restored(mark, "the user's words");

  // The polish there reads the selection with the copy keystroke, back
  // from the Wayland clipboard, and puts the polished text in its place.
  ASSERT_TRUE(s.sway.tap({"Control_L", "a"}));
  std::size_t polishes = s.peers.backend.count("POST", "/v1/polish");
  s.peers.backend.script(
      "POST", "/v1/polish",
      {Scripted::json(200, R"({"polished_english":"Polished in Firefox.","request_id":"req-f"})")});
  mark = s.program->line_count();
  ASSERT_TRUE(s.sway.tap({"Control_L", "Shift_L", "e"}));
  ASSERT_TRUE(s.peers.backend.wait_for("POST", "/v1/polish", polishes + 1, LONG_WAIT))
      << s.program->output(mark);
  auto body = nlohmann::json::parse(s.peers.backend.requests("POST", "/v1/polish").at(polishes).body);
  EXPECT_EQ(body.value("transcript_native", ""), text) << body.dump();
  EXPECT_TRUE(eventually([&] { return firefox_typed(s.sway) == "Polished in Firefox."; }, LONG_WAIT))
      << "Firefox holds " << ::testing::PrintToString(firefox_typed(s.sway)) << "\n"
      << s.program->output(mark);
  expect_pasted_and_restored(mark, "the user's words");
}

// The focus token of a window the compositor names holds: one the user
// left during the recording gets nothing typed, one that closed gets the
// copy.
TEST_F(WaylandDesktop, ANamedNativeWindowThatLostTheFocusOrClosedGetsNothingTyped) {
  auto& s = *session_;
  struct Case {
    const char* what;
    bool close;
    const char* toast;
  } cases[] = {
      {"the user moved to another window", false, "toast:show \"Copied to clipboard"},
      {"the window closed", true, "toast:show \"Copied to clipboard — original window was closed.\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Foot foot(s.sway.client_env());
    ASSERT_TRUE(foot.started(LONG_WAIT)) << foot.process->output();
    ASSERT_TRUE(s.sway.focus(foot.process->pid(), SHORT_WAIT));
    std::size_t mark = s.program->line_count();
    std::size_t field_mark = s.field->line_count();
    s.record(
        "over a native window", "Over a native window.",
        [&] {
          ASSERT_TRUE(s.sway.tap({"Control_L", "Shift_L", "space"}));
        },
        [&] {
          if (c.close) {
            foot.process.reset();
          }
          ASSERT_TRUE(s.sway.focus(s.field->pid(), SHORT_WAIT));
          ASSERT_TRUE(s.sway.tap({"Control_L", "Shift_L", "space"}));
        });
    if (HasFatalFailure()) return;
    EXPECT_TRUE(s.program->wait_containing(c.toast, LONG_WAIT, mark)) << s.program->output(mark);
    EXPECT_EQ(s.program->output(mark).find("Pasted ✓"), std::string::npos) << s.program->output(mark);
    EXPECT_EQ(s.field->output(field_mark).find("changed:"), std::string::npos) << s.field->output(field_mark);
    if (!c.close) {
      EXPECT_EQ(foot.typed(), "");
    }
    EXPECT_EQ(clipboards().first, "Over a native window.");
  }
}

// Under XWayland every change of the active Wayland keyboard is a new X
// keyboard map: a keyboard with a small map moves Space from code 65 to 9.
// The X shortcuts (which work while an X11 window has the focus) follow it
// there and back.
TEST_F(WaylandDesktop, XShortcutsFollowTheActiveWaylandKeyboard) {
  auto& s = *session_;
  auto x_env = s.sway.client_env();
  x_env.push_back("GDK_BACKEND=x11");
  Process x_window({QUORVEL_FIELD_WINDOW}, x_env);
  ASSERT_TRUE(x_window.wait_exact("ready", LONG_WAIT)) << x_window.output();
  ASSERT_TRUE(s.sway.focus(x_window.pid(), SHORT_WAIT));
  ASSERT_EQ(s.sway.focused()->shell, "xwayland");
  // Without sway's own binding of the combination, so that the key reaches
  // XWayland.
  ASSERT_EQ(s.sway.swaymsg({"unbindsym", "Ctrl+Shift+space"}).first, 0);
  struct Rebind {
    HeadlessSway& sway;
    ~Rebind() {
      (void)sway.swaymsg({"bindsym", "--no-repeat", "Ctrl+Shift+space", "exec",
                          std::string("'") + QUORVEL_EXECUTABLE + "'", "--toggle-recording"});
    }
  } rebind{s.sway};

  std::size_t mark = s.program->line_count();
  auto small = s.sway.extra_keyboard(QUORVEL_VIRTUAL_KEYBOARD, "--small");
  ASSERT_TRUE(small) << "the second keyboard did not start";
  // Its first key makes it the seat's keyboard, and its map XWayland's.
  ASSERT_TRUE(HeadlessSway::tap_on(*small, {"f"}));
  ASSERT_TRUE(s.program->wait_containing("\"CmdOrCtrl+Shift+Space\" follows the keyboard change (key code 9)",
                                         LONG_WAIT, mark))
      << s.program->output(mark);
  s.peers.backend.set_default("POST", "/v1/stt-token", Scripted::json(200, R"({"mode":"proxy","token":""})"));
  std::size_t uploads = s.peers.backend.count("POST", "/v1/dictate");
  ASSERT_TRUE(HeadlessSway::tap_on(*small, {"Control_L", "Shift_L", "space"}));
  ASSERT_TRUE(s.program->wait_containing("capture started", LONG_WAIT, mark)) << s.program->output(mark);
  ASSERT_FALSE(s.program->output(mark).find("second launch: --toggle-recording") != std::string::npos)
      << "sway ran its binding: the X shortcut was not what fired";
  s.mic->say(s.speech);

  // The small keyboard goes; the full one is the seat's again.
  small.reset();
  mark = s.program->line_count();
  ASSERT_TRUE(s.sway.tap({"f"}));
  ASSERT_TRUE(s.program->wait_containing(
      "\"CmdOrCtrl+Shift+Space\" follows the keyboard change (key code 65)", LONG_WAIT, mark))
      << s.program->output(mark);
  ASSERT_TRUE(s.sway.tap({"Control_L", "Shift_L", "space"}));
  ASSERT_TRUE(s.peers.backend.wait_for("POST", "/v1/dictate", uploads + 1, LONG_WAIT))
      << s.program->output(mark);
}

// Without a Wayland connection of its own (no data control, no virtual
// keyboard) and without the portal (sway has none that types), the text
// goes in through the accessibility bus where the field takes it, and
// nothing is typed blindly where it does not.
class WaylandDesktopWithoutItsRoads : public WaylandDesktop {
 protected:
  static void SetUpTestSuite() { session_ = std::make_unique<Session>(false); }
};

TEST_F(WaylandDesktopWithoutItsRoads, TheTextGoesInAtTheCaretOfTheNativeField) {
  auto& s = *session_;
  ASSERT_TRUE(
      s.program->wait_containing("keys into native Wayland windows: AT-SPI text insertion; into X11 windows: "
                                 "XTest; the Wayland clipboard: "
                                 "the desktop's own bridge",
                                 LONG_WAIT))
      << s.program->output();
  std::size_t field_mark = s.field->line_count();
  ASSERT_TRUE(s.field->send("clear"));
  ASSERT_TRUE(s.field->wait_exact("cleared", SHORT_WAIT, field_mark));
  copy_as_the_user("the user's words");
  if (HasFatalFailure()) return;
  std::size_t mark = s.program->line_count();
  field_mark = s.field->line_count();
  record({"Control_L", "Shift_L", "space"}, {"Control_L", "Shift_L", "space"}, false);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(s.field->wait_exact("changed:Over a native window.", LONG_WAIT, field_mark))
      << s.field->output(field_mark) << s.program->output(mark);
  ASSERT_TRUE(s.program->wait_containing("toast:show \"Pasted ✓\"", LONG_WAIT, mark))
      << s.program->output(mark);
  // No clipboard was needed for it.
  EXPECT_EQ(clipboards(), (std::pair<std::string, std::string>{"the user's words", "the user's words"}));
  expect_native_focus();
}

TEST_F(WaylandDesktopWithoutItsRoads, AWindowNothingReachesGetsTheCopyAndNoKeys) {
  auto& s = *session_;
  TempDir job;
  auto out = job.path() / "out";
  // foot shows nothing on the accessibility bus.
  Process foot({"foot", "sh", "-c", "stty -icanon -echo; exec cat > \"$0\"", out.string()},
               s.sway.client_env());
  ASSERT_TRUE(foot.started()) << "foot is not installed (scripts/setup installs it)";
  ASSERT_TRUE(eventually([&] { return fs::exists(out); }, LONG_WAIT)) << foot.output();
  ASSERT_TRUE(s.sway.focus(foot.pid(), SHORT_WAIT)) << "foot did not take the focus";
  ASSERT_EQ(s.sway.focused()->shell, "xdg_shell");
  std::size_t mark = s.program->line_count();
  record({"Control_L", "Shift_L", "space"}, {"Control_L", "Shift_L", "space"}, false);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(s.program->wait_containing("toast:show \"Copied to clipboard — click a text field and paste.\"",
                                         LONG_WAIT, mark))
      << s.program->output(mark);
  EXPECT_EQ(s.program->output(mark).find("Pasted ✓"), std::string::npos) << s.program->output(mark);
  // The text waits on the X side for the user (sway keeps it from native
  // windows), and nothing was typed into the terminal.
  EXPECT_EQ(clipboards().second, "Over a native window.");
  std::ifstream in(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
}

}  // namespace
