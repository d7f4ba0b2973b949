#pragma once

// What the Wayland desktop tests share around the desktop itself: a
// signed-in user (the loopback peers, a private sound server whose pipe is
// the microphone, the user's folders), the native field window and the real
// executable started on the desktop, and the user's clipboard as the
// desktop's Wayland and X clients see it, and the cases both desktops
// run alike. `Desktop` is the headless
// compositor (HeadlessSway, HeadlessKwin): its client_env() is the
// environment of a client of the session.

#include "support/fake_backend.hpp"
#include "support/live_microphone.hpp"
#include "support/process.hpp"
#include "support/pulse_server.hpp"
#include "support/signed_in_app.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::testing {

// An xterm on the desktop's X side whose job writes what is typed into it,
// unechoed and unbuffered, to a file.
struct TerminalJob {
  // Empty once the job runs.
  std::string start(const std::vector<std::string>& env, std::chrono::milliseconds limit) {
    auto script = dir.path() / "job.sh";
    {
      std::ofstream out(script);
      out << "stty -icanon -echo\necho $$ > '" << (dir.path() / "pid").string() << "'\nexec cat > '"
          << (dir.path() / "out").string() << "'\n";
    }
    xterm = std::make_unique<Process>(
        std::vector<std::string>{"xterm", "-geometry", "60x10+0+0", "-e", "sh", script.string()}, env);
    if (!xterm->started()) return "xterm is not installed (scripts/setup installs it)";
    if (!eventually([&] { return std::filesystem::exists(dir.path() / "pid"); }, limit))
      return "the terminal's job did not start: " + xterm->output();
    return {};
  }
  std::string typed() const {
    std::ifstream in(dir.path() / "out");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir;
  std::unique_ptr<Process> xterm;
};

// Firefox on its Wayland backend with accessibility left at its default (it
// is not on the bus then), showing a local page whose textarea has the
// focus and whose title tells what the textarea holds. Its content
// processes share its output, so this waits for them all when it goes.
struct Firefox {
  TempDir dir;
  std::unique_ptr<Process> process;
  explicit Firefox(std::vector<std::string> env) {
    auto profile = dir.path() / "profile";
    std::filesystem::create_directories(profile);
    std::ofstream(profile / "user.js")
        << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
           "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
           "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
           "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
           "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
           "user_pref(\"browser.sessionstore.resume_from_crash\", false);\n"
           "user_pref(\"app.update.disabledForTesting\", true);\n";
    auto page = dir.path() / "page.html";
    std::ofstream(page)
        << "<!doctype html><meta charset=\"utf-8\"><title>loading</title>"
           "<textarea id=\"t\" autofocus></textarea><script>"
           "const t = document.getElementById('t');"
           "const show = () => { document.title = 'typed:' + encodeURIComponent(t.value) + ':end'; };"
           "t.addEventListener('input', show); t.focus(); show();"
           "</script>";
    std::erase_if(env, [](const std::string& kv) { return kv.starts_with("HOME="); });
    env.push_back("HOME=" + dir.path().string());
    env.push_back("MOZ_ENABLE_WAYLAND=1");
    process = std::make_unique<Process>(std::vector<std::string>{"firefox-esr", "--no-remote", "--profile",
                                                                 profile.string(), "file://" + page.string()},
                                        env);
  }
  // What the textarea holds, from the title of its window; none while the
  // window shows another title.
  static std::optional<std::string> typed(const std::string& title) {
    auto begin = title.find("typed:");
    auto end = title.find(":end");
    if (begin == std::string::npos || end == std::string::npos || end < begin) return std::nullopt;
    std::string encoded = title.substr(begin + 6, end - begin - 6), out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] == '%' && i + 2 < encoded.size()) {
        out += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += encoded[i];
      }
    }
    return out;
  }
};

// Dictations for a German keyboard: the letters that move on it (y and z,
// the umlauts, ß, @ on AltGr+Q), each to land byte for byte.
inline const std::vector<std::string> GERMAN_KEYBOARD_TEXTS = {
    "Yacht und Zug, zyklisch.",
    "Grüße aus Köln: Äpfel, Öl, Übermaß.",
    "Schreib an info@example.de — 5 € pro Stück.",
};

// How many X11 windows of the capsule's title and size XWayland shows.
template <class Desktop>
int visible_x11_capsules(const Desktop& desktop) {
  Process tree({"xwininfo", "-root", "-tree"}, desktop.client_env());
  if (tree.wait_exit() != 0) return -1;
  int visible = 0;
  std::istringstream lines(tree.output());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"Quorvel\"") == std::string::npos || line.find(" 60x16+") == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    Process info({"xwininfo", "-id", id}, desktop.client_env());
    if (info.wait_exit() == 0 && info.output().find("IsViewable") != std::string::npos) ++visible;
  }
  return visible;
}

template <class Desktop>
struct DesktopSession {
  static constexpr std::chrono::milliseconds LONG_WAIT = std::chrono::seconds(60);
  static constexpr std::chrono::milliseconds SHORT_WAIT = std::chrono::seconds(15);

  // The peers with one account, the sound server and its microphone, the
  // speech the microphone says, and the user's folders holding a previous
  // session. Empty on success.
  std::string start_user(const std::string& email, const std::string& user_id) {
    if (auto why = peers.start(email, user_id); !why.empty()) return why;
    pulse = std::make_unique<PrivatePulseServer>();
    if (auto why = pulse->try_start(); !why.empty()) return why;
    auto words = synthesised_speech(scratch.path(), "Dictated over a native window, one two.",
                                    PrivatePulseServer::MIC_RATE);
    if (!words) return "espeak-ng and sox did not make the speech";
    speech = std::move(*words);
    mic = std::make_unique<LiveMicrophone>(pulse->microphone_pipe(), PrivatePulseServer::MIC_RATE);
    if (!mic->open()) return "the microphone pipe of the sound server cannot be opened";
    home = std::make_unique<SignedInHome>(scratch.path() / "home", peers.auth->issue_refresh_token(email),
                                          pulse->address());
    return {};
  }

  // The native field window, up and reading its commands. Empty on success.
  std::string start_field(const std::vector<std::string>& env) {
    field = std::make_unique<Process>(std::vector<std::string>{QUORVEL_FIELD_WINDOW}, env);
    if (!field->wait_exact("ready", LONG_WAIT))
      return "the native field window did not start: " + field->output();
    return {};
  }

  // The program with `env`, once it has restored the user's session and
  // armed its shortcuts. Empty on success.
  std::string start_program(const std::vector<std::string>& env) {
    const std::size_t refreshes = peers.auth->requests();
    program = std::make_unique<Process>(std::vector<std::string>{QUORVEL_EXECUTABLE}, env);
    return wait_until_armed(*program, *peers.auth, refreshes, LONG_WAIT);
  }

  // A tool of the desktop's session (wl-paste, xclip); its status and output.
  std::pair<int, std::string> tool(const std::vector<std::string>& args) const {
    Process p(args, desktop.client_env());
    if (!p.started()) return {127, ""};
    int status = p.wait_exit();
    return {status, p.output()};
  }

  // The user's clipboard before a run: the Wayland side and the X side,
  // each set by a program of its own (which keeps serving it).
  void copy_as_the_user(const std::string& text) const {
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
  std::pair<std::string, std::string> clipboards() const {
    // The output comes back as lines: the last one's newline is the reader's.
    auto read = [this](std::vector<std::string> args) {
      auto out = tool(args).second;
      if (out.ends_with('\n')) out.pop_back();
      return out;
    };
    return {read({"timeout", "5", "wl-paste", "-n"}),
            read({"timeout", "5", "xclip", "-o", "-selection", "clipboard"})};
  }

  // The paste ended as landed, and the user's clipboard came back on both
  // sides.
  void expect_pasted_and_restored(std::size_t mark, const std::string& former) const {
    ASSERT_TRUE(program->wait_containing("toast:show \"Pasted ✓\"", LONG_WAIT, mark))
        << program->output(mark);
    EXPECT_TRUE(eventually(
        [&] {
          return clipboards() == std::pair{former, former};
        },
        SHORT_WAIT))
        << "the clipboards hold " << ::testing::PrintToString(clipboards()) << "\n"
        << program->output(mark);
  }

  // One recording, started by `start` and stopped by `stop` (the desktop's
  // shortcuts or the program's command), which the backend answers with
  // `native` and `polished`; the clip goes up to the backend. A caller
  // that answers a desktop's dialog before the paste can end waits for the
  // outcome itself.
  void record(const std::string& native, const std::string& polished, const std::function<void()>& start,
              const std::function<void()>& stop, bool until_pasted = true) {
    peers.backend.set_default("POST", "/v1/stt-token", Scripted::json(200, R"({"mode":"proxy","token":""})"));
    peers.backend.script("POST", "/v1/dictate",
                         {Scripted::json(200, nlohmann::json{{"transcript_native", native},
                                                             {"polished_english", polished},
                                                             {"request_id", "req-d"}}
                                                  .dump())});
    std::size_t uploads = peers.backend.count("POST", "/v1/dictate");
    std::size_t mark = program->line_count();
    start();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(program->wait_containing("capture started", LONG_WAIT, mark))
        << "the shortcut did not start a recording:\n"
        << program->output(mark);
    mic->say(speech);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a breath after the last word
    stop();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(peers.backend.wait_for("POST", "/v1/dictate", uploads + 1, LONG_WAIT))
        << "no upload reached the backend:\n"
        << program->output(mark);
    // The requests are a copy: the part is read while it lives.
    auto dictations = peers.backend.requests("POST", "/v1/dictate");
    const auto* audio = dictations.at(uploads).part("audio");
    ASSERT_NE(audio, nullptr);
    EXPECT_GT(audio->content.size(), 44u + 16000u);  // more than the header and half a second
    if (!until_pasted) return;
    // The paste is over (its outcome shown) before the case goes on: one
    // still out would type into whatever the next step sets up, as a
    // busy machine showed.
    ASSERT_TRUE(program->wait_line(
        [](const std::string& line) {
          for (const char* outcome : {"toast:show \"Pasted ✓\"", "toast:show \"Copied to clipboard",
                                      "toast:show \"Couldn't paste into the window", "clipboard set failed"})
            if (line.find(outcome) != std::string::npos) return true;
          return false;
        },
        LONG_WAIT, mark))
        << "the dictation's paste did not end:\n"
        << program->output(mark);
  }

  // The polish of the native field's whole text, selected, by the
  // program's command, which `run_the_command` gives the desktop: the
  // selection is replaced in place by the polished text, and the user's
  // clipboard is never touched.
  void polish_the_field_selection(const std::function<void()>& run_the_command) {
    std::size_t field_mark = field->line_count();
    copy_as_the_user("the user's polish words");
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(field->send("set teh native text"));
    ASSERT_TRUE(field->wait_exact("set", SHORT_WAIT, field_mark));
    ASSERT_TRUE(field->send("selectall"));
    ASSERT_TRUE(field->wait_exact("selected", SHORT_WAIT, field_mark));
    std::size_t polishes = peers.backend.count("POST", "/v1/polish");
    peers.backend.script(
        "POST", "/v1/polish",
        {Scripted::json(200, R"({"polished_english":"The native text.","request_id":"req-p"})")});
    std::size_t mark = program->line_count();
    field_mark = field->line_count();
    run_the_command();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(peers.backend.wait_for("POST", "/v1/polish", polishes + 1, LONG_WAIT))
        << "no polish request:\n"
        << program->output(mark);
    auto body = nlohmann::json::parse(peers.backend.requests("POST", "/v1/polish").at(polishes).body);
    EXPECT_NE(body.value("transcript_native", "").find("teh native text"), std::string::npos) << body.dump();
    EXPECT_TRUE(field->wait_exact("changed:The native text.", LONG_WAIT, field_mark))
        << field->output(field_mark) << program->output(mark);
    EXPECT_TRUE(program->wait_containing("toast:show \"Pasted ✓\"", LONG_WAIT, mark))
        << program->output(mark);
    EXPECT_EQ(clipboards(),
              (std::pair<std::string, std::string>{"the user's polish words", "the user's polish words"}))
        << program->output(mark);
  }

  // Declared so that the program goes first, then the field, the desktop
  // and the user's side.
  TempDir scratch;
  CompiledPeers peers;
  std::unique_ptr<PrivatePulseServer> pulse;
  std::unique_ptr<LiveMicrophone> mic;
  std::vector<std::int16_t> speech;
  std::unique_ptr<SignedInHome> home;
  Desktop desktop;
  std::unique_ptr<Process> field;
  std::unique_ptr<Process> program;
  std::string why_not;
};

}  // namespace quorvel::testing
