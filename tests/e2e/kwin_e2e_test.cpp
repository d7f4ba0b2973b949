// The real executable on a headless KDE Wayland desktop (KWin with
// XWayland, PipeWire and the desktop portal with its KDE backend) while a
// native Wayland window has the focus: there no X11 client can type, and
// the text goes in through the remote-desktop portal's keyboard. KWin has
// no bindings configured here, so the test runs the program's command as a
// user's desktop shortcut would. The backend and the auth service are
// loopback fakes, the microphone a private sound server's pipe. Run in a
// session of its own (tests/support/in_private_session.sh, its ctest
// command).

#include "platform/linux/portal_keyboard.hpp"

#include "support/headless_kwin.hpp"
#include "support/live_microphone.hpp"
#include "support/process.hpp"
#include "support/pulse_server.hpp"
#include "support/signed_in_app.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quorvel::testing::CompiledPeers;
using quorvel::testing::eventually;
using quorvel::testing::HeadlessKwin;
using quorvel::testing::LiveMicrophone;
using quorvel::testing::PrivatePulseServer;
using quorvel::testing::Process;
using quorvel::testing::Scripted;
using quorvel::testing::SignedInHome;
using quorvel::testing::TempDir;

constexpr auto LONG_WAIT = 60s;
constexpr auto SHORT_WAIT = 15s;
const std::string EMAIL = "kwin@example.com";
const std::string USER_ID = "6b2d9e41-3c7a-4f85-a0d2-8e1f5c9b7a30";

class KdeDesktop : public ::testing::Test {
 protected:
  struct Session {
    Session() { why_not = start(); }
    std::string start() {
      if (auto why = peers.start(EMAIL, USER_ID); !why.empty()) return why;
      pulse = std::make_unique<PrivatePulseServer>();
      if (auto why = pulse->try_start(); !why.empty()) return why;
      auto words = quorvel::testing::synthesised_speech(
          scratch.path(), "Dictated over a native window, one two.", PrivatePulseServer::MIC_RATE);
      if (!words) return "espeak-ng and sox did not make the speech";
      speech = std::move(*words);
      mic = std::make_unique<LiveMicrophone>(pulse->microphone_pipe(), PrivatePulseServer::MIC_RATE);
      if (!mic->open()) return "the microphone pipe of the sound server cannot be opened";

      home = std::make_unique<SignedInHome>(scratch.path() / "home", peers.auth->issue_refresh_token(EMAIL),
                                            pulse->address());
      if (auto why = kwin.start(scratch.path() / "kwin", home->home / "run", LONG_WAIT); !why.empty())
        return why + "\n" + kwin.output();
      if (auto why = give_the_seat_a_keyboard(); !why.empty()) return why;

      field = std::make_unique<Process>(std::vector<std::string>{QUORVEL_FIELD_WINDOW}, kwin.native_env());
      if (!field->wait_exact("ready", LONG_WAIT))
        return "the native field window did not start: " + field->output();
      if (!field->wait_exact("focused", LONG_WAIT))
        return "the native field window did not take the focus:\n" + field->output() + kwin.output();

      const std::size_t refreshes = peers.auth->requests();
      program = std::make_unique<Process>(std::vector<std::string>{QUORVEL_EXECUTABLE}, program_env());
      if (auto why = quorvel::testing::wait_until_armed(*program, *peers.auth, refreshes, LONG_WAIT);
          !why.empty())
        return why;
      return {};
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

    TempDir scratch;
    CompiledPeers peers;
    std::unique_ptr<PrivatePulseServer> pulse;
    std::unique_ptr<LiveMicrophone> mic;
    std::vector<std::int16_t> speech;
    std::unique_ptr<SignedInHome> home;
    HeadlessKwin kwin;
    std::unique_ptr<quorvel::platform::linux_desktop::PortalKeyboard> seat_keyboard;
    std::unique_ptr<Process> field;
    std::unique_ptr<Process> program;
    std::string why_not;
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

  // A tool of the desktop's session (wl-paste, xclip); its status and output.
  static std::pair<int, std::string> tool(const std::vector<std::string>& args) {
    Process p(args, session_->kwin.client_env());
    if (!p.started()) return {127, ""};
    int status = p.wait_exit();
    return {status, p.output()};
  }

  // The user's clipboard before a run: the Wayland side and the X side,
  // each set by a program of its own (which keeps serving it).
  static void copy_as_the_user(const std::string& text) {
    ASSERT_EQ(tool({"sh", "-c", "wl-copy -- \"$0\" </dev/null >/dev/null 2>&1", text}).first, 0);
    ASSERT_EQ(
        tool({"sh", "-c", "printf %s \"$0\" | xclip -selection clipboard -i >/dev/null 2>&1", text}).first,
        0);
    ASSERT_TRUE(eventually(
        [&] {
          return clipboards() == std::pair{text, text};
        },
        SHORT_WAIT))
        << "the clipboards hold " << ::testing::PrintToString(clipboards());
  }

  // The clipboard as a Wayland client and as an X client read it.
  static std::pair<std::string, std::string> clipboards() {
    // The output comes back as lines: the last one's newline is the reader's.
    auto read = [](std::vector<std::string> args) {
      auto out = tool(args).second;
      if (out.ends_with('\n')) out.pop_back();
      return out;
    };
    return {read({"timeout", "5", "wl-paste", "-n"}),
            read({"timeout", "5", "xclip", "-o", "-selection", "clipboard"})};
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

  s.peers.backend.set_default("POST", "/v1/stt-token", Scripted::json(200, R"({"mode":"proxy","token":""})"));
  s.peers.backend.script(
      "POST", "/v1/dictate",
      {Scripted::json(200,
                      R"({"transcript_native":"über ein natives Fenster",)"
                      R"("polished_english":"Über ein natives Fenster — „ja“.","request_id":"req-k"})")});
  std::size_t uploads = s.peers.backend.count("POST", "/v1/dictate");
  std::size_t mark = s.program->line_count();
  field_mark = s.field->line_count();
  command("--toggle-recording");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s.program->wait_containing("capture started", LONG_WAIT, mark))
      << "the command did not start a recording:\n"
      << s.program->output(mark);
  s.mic->say(s.speech);
  std::this_thread::sleep_for(300ms);  // a breath after the last word
  command("--toggle-recording");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s.peers.backend.wait_for("POST", "/v1/dictate", uploads + 1, LONG_WAIT))
      << "no upload reached the backend:\n"
      << s.program->output(mark);
  const auto* audio = s.peers.backend.requests("POST", "/v1/dictate").at(uploads).part("audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_GT(audio->content.size(), 44u + 16000u);  // more than the header and half a second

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

}  // namespace
