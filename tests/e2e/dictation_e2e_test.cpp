// Dictation from end to end with the real executable: a desktop of its own
// (Xvfb, openbox, the accessibility bus of the D-Bus session), a private
// sound server whose microphone speaks synthesised speech, and the backend
// and auth service as loopback fakes on the addresses the build compiled in.
// The program runs in a network namespace of its own (see its ctest command),
// so those closed loopback ports are free for the fakes.

#include "support/accessibility_bus.hpp"
#include "support/live_microphone.hpp"
#include "x_desktop.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quorvel::testing::eventually;
using quorvel::testing::find_program_on_path;
using quorvel::testing::LiveMicrophone;
using quorvel::testing::PrivatePulseServer;
using quorvel::testing::Process;
using quorvel::testing::run;
using quorvel::testing::Scripted;
using quorvel::testing::SignedInHome;

// Generous: a loaded two-core machine starts a web view slowly.
constexpr auto LONG_WAIT = 60s;
constexpr auto SHORT_WAIT = 15s;
const std::string FIELD_CLASS = "QuorvelFieldTest";
const std::string EMAIL = "dictation@example.com";
const std::string USER_ID = "5b0c7e8e-2f0e-4e55-9d6a-1f6f3c2b9a10";

// How much of a 16-bit mono WAV is voice: the 20 ms windows whose RMS level
// is well above a quiet room's, and the clip's length in seconds.
struct Loudness {
  std::size_t loud_windows = 0;
  double seconds = 0;
};
std::optional<Loudness> loudness_of_wav(const std::string& wav) {
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0)
    return std::nullopt;
  std::uint32_t rate = 0;
  std::memcpy(&rate, wav.data() + 24, 4);
  std::uint16_t bits = 0, channels = 0;
  std::memcpy(&channels, wav.data() + 22, 2);
  std::memcpy(&bits, wav.data() + 34, 2);
  if (rate == 0 || bits != 16 || channels != 1) return std::nullopt;
  std::vector<std::int16_t> samples((wav.size() - 44) / 2);
  std::memcpy(samples.data(), wav.data() + 44, samples.size() * 2);
  Loudness out;
  out.seconds = static_cast<double>(samples.size()) / rate;
  const std::size_t window = rate / 50;
  for (std::size_t at = 0; at + window <= samples.size(); at += window) {
    double sum = 0;
    for (std::size_t i = at; i < at + window; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    if (std::sqrt(sum / static_cast<double>(window)) > 500) ++out.loud_windows;
  }
  return out;
}

// Sends logind's PrepareForShutdown(true) the way logind does: from the
// owner of its name, which this test holds on the session bus just for it.
bool announce_shutdown() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  constexpr guint32 DO_NOT_QUEUE = 4, PRIMARY_OWNER = 1;
  guint32 reply = 0;
  if (GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.login1", DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 20'000, nullptr, &error)) {
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
  }
  bool sent =
      reply == PRIMARY_OWNER &&
      g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                    "PrepareForShutdown", g_variant_new("(b)", TRUE), &error) &&
      g_dbus_connection_flush_sync(bus, nullptr, &error);
  g_clear_error(&error);
  // The name goes with the connection: nothing asks this test for logind's methods.
  (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return sent;
}

class DictationEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = std::make_unique<Desktop>(); }
  static void TearDownTestSuite() { desktop_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(desktop_->ready) << desktop_->why_not;
    reset_field();
  }

  void reset_field() {
    auto& d = *desktop_;
    // Each case starts from an empty field that holds the focus and the
    // clipboard the user had (an earlier case may have left another owner).
    std::size_t mark = d.field->line_count();
    ASSERT_TRUE(d.field->send("clear"));
    ASSERT_TRUE(d.field->wait_exact("cleared", SHORT_WAIT, mark));
    ASSERT_TRUE(d.field->send("own"));
    ASSERT_TRUE(d.field->wait_exact("owned", SHORT_WAIT, mark));
    ASSERT_TRUE(d.focus_field()) << "the field window did not take the focus";
  }

  struct Desktop : quorvel::testing::XDesktop {
    Desktop() { start(); }
    ~Desktop() { program.reset(); }
    // Everything but the gtest assertions: a failure here is reported by
    // every case through `why_not`.
    void start() {
      why_not =
          XDesktop::start({{"openbox", "pulseaudio", "espeak-ng", "sox", "xdotool", "xprop", "xclip"}, false},
                          EMAIL, USER_ID, SHORT_WAIT);
      if (!why_not.empty() || !start_sound() || !start_field()) return;
      start_program();
    }

    // The speech the microphone says.
    bool start_sound() {
      auto words = quorvel::testing::synthesised_speech(
          scratch.path(), "Testing the dictation of this app from end to end, one two three.",
          PrivatePulseServer::MIC_RATE);
      if (!words) {
        why_not = "espeak-ng and sox did not make the speech";
        return false;
      }
      speech = std::move(*words);
      mic = std::make_unique<LiveMicrophone>(pulse->microphone_pipe(), PrivatePulseServer::MIC_RATE);
      if (!mic->open()) {
        why_not = "the microphone pipe of the sound server cannot be opened";
        return false;
      }
      return true;
    }

    bool start_field() {
      field = std::make_unique<Process>(std::vector<std::string>{QUORVEL_FIELD_WINDOW});
      if (!field->wait_exact("ready", SHORT_WAIT)) {
        why_not = "the field window did not start: " + field->output();
        return false;
      }
      return true;
    }

    void start_program() {
      // Signed in: a previous session's refresh token in the user's folders.
      SignedInHome home(scratch.path() / "home", peers.auth->issue_refresh_token(EMAIL), pulse->address());
      support = home.support;
      // logind's signals come from this test, on the session bus.
      if (const char* session_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::erase_if(home.env,
                      [](const std::string& kv) { return kv.starts_with("DBUS_SYSTEM_BUS_ADDRESS="); });
        home.env.push_back(std::string("DBUS_SYSTEM_BUS_ADDRESS=") + session_bus);
      }
      // Inherited: a file-size limit put on the program later makes its
      // writes fail, as on a full disk, instead of ending it.
      std::signal(SIGXFSZ, SIG_IGN);
      runtime = home.home / "run";
      why_not = XDesktop::start_program(home.env, LONG_WAIT);
      ready = why_not.empty();
    }

    // Gives the field window the focus the way a user's click would.
    bool focus_field() {
      auto found = run({"xdotool", "search", "--onlyvisible", "--class", FIELD_CLASS});
      if (found.first != 0) return false;
      std::string window = found.second.substr(0, found.second.find('\n'));
      return eventually(
          [&] {
            (void)run({"xdotool", "windowactivate", window});
            auto active = run({"xdotool", "getactivewindow"});
            return active.first == 0 && active.second.substr(0, active.second.find('\n')) == window;
          },
          SHORT_WAIT);
    }

    // The launcher with an action, run as a desktop's own shortcut runs it;
    // the running program listens in the user's runtime folder.
    std::vector<std::string> command(const std::string& action) const {
      return {"env", "XDG_RUNTIME_DIR=" + runtime.string(), QUORVEL_EXECUTABLE, action};
    }

    fs::path support;
    fs::path runtime;
    std::unique_ptr<LiveMicrophone> mic;
    std::unique_ptr<Process> field;
    std::vector<std::int16_t> speech;
    bool ready = false;
    std::string why_not;
  };

  // The recognition road the backend grants for a recording.
  enum class Road {
    // No live grant: the clip goes up to the backend.
    Upload,
    // A live grant whose host does not answer (nothing listens on the live
    // port here): the clip goes up instead, marked as a fallback.
    LiveFailing,
  };

  // One dictation: `press` starts it, the speech is fed while it records,
  // `release` ends it; then everything a user would see is checked.
  void dictate(const std::vector<std::string>& press, const std::vector<std::string>& release,
               const std::string& transcript, Road road = Road::Upload) {
    auto& d = *desktop_;
    d.peers.backend.set_default(
        "POST", "/v1/stt-token",
        Scripted::json(200, road == Road::Upload
                                ? R"({"mode":"proxy","token":""})"
                                : R"({"mode":"soniox_rt","token":"live-grant","stt_model":""})"));
    std::size_t uploads = d.peers.backend.count("POST", "/v1/dictate");
    std::size_t field_mark = d.field->line_count();
    std::size_t log_mark = d.program->line_count();
    d.peers.backend.script("POST", "/v1/dictate",
                           {Scripted::json(200, nlohmann::json{{"transcript_native", "testing the dictation"},
                                                               {"polished_english", transcript},
                                                               {"request_id", "req-e2e"}}
                                                    .dump())});

    ASSERT_EQ(run(press).first, 0);
    ASSERT_TRUE(d.program->wait_line(
        [](const std::string& l) { return l.find("capture started") != std::string::npos; }, LONG_WAIT,
        log_mark))
        << "recording did not start:\n"
        << d.program->output(log_mark) << run({"pactl", "--server=" + d.pulse->address(), "info"}).second
        << run({"pactl", "--server=" + d.pulse->address(), "list", "short", "sources"}).second;
    d.mic->say(d.speech);
    std::this_thread::sleep_for(300ms);  // a breath after the last word
    ASSERT_EQ(run(release).first, 0);

    ASSERT_TRUE(d.peers.backend.wait_for("POST", "/v1/dictate", uploads + 1, LONG_WAIT))
        << "no upload reached the backend:\n"
        << d.program->output(log_mark);
    auto upload = d.peers.backend.requests("POST", "/v1/dictate").at(uploads);
    EXPECT_EQ(d.peers.backend.problems(), std::vector<std::string>{});
    const auto* fallback = upload.part("prefer_fallback");
    EXPECT_EQ(fallback ? fallback->content : "<none>", road == Road::Upload ? "<none>" : "true");
    expect_speech_in(upload);

    EXPECT_TRUE(d.field->wait_exact("changed:" + transcript, LONG_WAIT, field_mark))
        << "the transcript did not reach the field:\n"
        << d.field->output(field_mark) << "program:\n"
        << d.program->output(log_mark);

    // The clipboard the user had before comes back once the paste is done.
    EXPECT_TRUE(eventually(
        [&] {
          std::size_t mark = d.field->line_count();
          return d.field->send("clip") && d.field->wait_exact("clip-text:former text", 3s, mark) &&
                 d.field->wait_exact("clip-png:same", 3s, mark);
        },
        SHORT_WAIT))
        << d.field->output(field_mark);
    // A reader outside the toolkit gets the text back too.
    EXPECT_EQ(run({"timeout", "5", "xclip", "-o", "-selection", "clipboard"}).second, "former text\n");

    // The history holds the entry, with what was pasted.
    EXPECT_TRUE(eventually([&] { return in_history(transcript); }, SHORT_WAIT))
        << "no history entry for \"" << transcript << "\"";
  }

  static bool in_history(const std::string& transcript) {
    for (const auto& file : fs::recursive_directory_iterator(desktop_->support)) {
      if (file.path().filename() != "history.json") continue;
      std::ifstream in(file.path());
      auto value = nlohmann::json::parse(in, nullptr, false);
      if (!value.is_array()) continue;
      for (const auto& entry : value)
        if (entry.value("polished_text", "") == transcript &&
            entry.value("transcript_native", "") == "testing the dictation")
          return true;
    }
    return false;
  }

  // A dictation whose history entry meets a full disk: the disk fills while
  // the backend's reply is on its way (the clip was sent before), and
  // space comes back once the program has kept the entry in memory.
  void dictate_onto_a_full_disk(const std::string& transcript) {
    auto& d = *desktop_;
    script_upload(transcript, 5s);
    std::size_t uploads = d.peers.backend.count("POST", "/v1/dictate");
    std::size_t field_mark = d.field->line_count();
    ASSERT_TRUE(d.field->send("clear"));
    ASSERT_TRUE(d.field->wait_exact("cleared", SHORT_WAIT, field_mark));
    std::size_t log_mark = d.program->line_count();
    record_speech(log_mark);
    if (::testing::Test::HasFatalFailure()) return;
    std::this_thread::sleep_for(300ms);  // a breath after the last word
    ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+space"}).first, 0);
    ASSERT_TRUE(d.peers.backend.wait_for("POST", "/v1/dictate", uploads + 1, LONG_WAIT))
        << d.program->output(log_mark);
    FullDisk full(d.program->pid());
    ASSERT_TRUE(full.ok()) << "no file-size limit could be put on the program";
    EXPECT_TRUE(d.field->wait_exact("changed:" + transcript, LONG_WAIT, field_mark))
        << d.field->output(field_mark) << "program:\n"
        << d.program->output(log_mark);
    EXPECT_TRUE(d.program->wait_line(
        [](const std::string& l) {
          return l.starts_with("[zenuk] failed to write history: ") && l.ends_with("kept to write later)");
        },
        LONG_WAIT, log_mark))
        << d.program->output(log_mark);
    EXPECT_FALSE(in_history(transcript));
  }

  // The backend's answers for the next upload: no live grant, then
  // `transcript` as the polished text, `after` the upload.
  void script_upload(const std::string& transcript, std::chrono::milliseconds after = 0ms) {
    auto& d = *desktop_;
    d.peers.backend.set_default("POST", "/v1/stt-token",
                                Scripted::json(200, R"({"mode":"proxy","token":""})"));
    d.peers.backend.script("POST", "/v1/dictate",
                           {Scripted::json(200, nlohmann::json{{"transcript_native", "testing the dictation"},
                                                               {"polished_english", transcript},
                                                               {"request_id", "req-kept"}}
                                                    .dump())
                                .after(after)});
  }

  // Starts a recording with the toggle shortcut and says the speech into it.
  void record_speech(std::size_t log_mark) {
    auto& d = *desktop_;
    ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+space"}).first, 0);
    ASSERT_TRUE(d.program->wait_line(
        [](const std::string& l) { return l.find("capture started") != std::string::npos; }, LONG_WAIT,
        log_mark))
        << d.program->output(log_mark);
    d.mic->say(d.speech);
  }

  // Most of what was said is in the upload's clip, and it is voice, not silence.
  template <typename Upload>
  static void expect_speech_in(const Upload& upload) {
    const auto* audio = upload.part("audio");
    ASSERT_NE(audio, nullptr);
    auto loudness = loudness_of_wav(audio->content);
    ASSERT_TRUE(loudness) << "the upload is not a 16-bit mono WAV";
    const double spoken = static_cast<double>(desktop_->speech.size()) / PrivatePulseServer::MIC_RATE;
    EXPECT_GE(loudness->seconds, spoken * 0.8);
    EXPECT_GE(static_cast<double>(loudness->loud_windows) * 0.02, spoken * 0.3);
  }

  // How many uploads the backend had, and where the field's and the
  // program's output stood, when a recording began.
  struct Marks {
    std::size_t uploads, field, log;
  };

  // A recording the backend is to answer with `transcript`, started with
  // the toggle shortcut and the speech said into it.
  Marks record_for(const std::string& transcript) {
    auto& d = *desktop_;
    script_upload(transcript);
    Marks at{d.peers.backend.count("POST", "/v1/dictate"), d.field->line_count(), d.program->line_count()};
    record_speech(at.log);
    return at;
  }

  // The recording's upload arrives and holds what was said, as voice; then
  // `transcript` reaches the field.
  void expect_speech_pasted(const Marks& at, const std::string& transcript) {
    auto& d = *desktop_;
    ASSERT_TRUE(d.peers.backend.wait_for("POST", "/v1/dictate", at.uploads + 1, LONG_WAIT))
        << "what was said was not sent:\n"
        << d.program->output(at.log);
    const auto upload = d.peers.backend.requests("POST", "/v1/dictate").at(at.uploads);
    expect_speech_in(upload);
    EXPECT_TRUE(d.field->wait_exact("changed:" + transcript, LONG_WAIT, at.field))
        << d.field->output(at.field) << "program:\n"
        << d.program->output(at.log);
  }

  // While it lives, the program's writes to regular files fail past a few
  // bytes, as on a full disk.
  class FullDisk {
   public:
    explicit FullDisk(pid_t pid) : pid_(pid) {
      rlimit limit{};
      ok_ = ::prlimit(pid_, RLIMIT_FSIZE, nullptr, &saved_) == 0;
      limit = saved_;
      limit.rlim_cur = 64;
      ok_ = ok_ && ::prlimit(pid_, RLIMIT_FSIZE, &limit, nullptr) == 0;
    }
    ~FullDisk() { lift(); }
    bool ok() const { return ok_; }
    void lift() {
      if (ok_) (void)::prlimit(pid_, RLIMIT_FSIZE, &saved_, nullptr);
      ok_ = false;
    }

   private:
    pid_t pid_;
    rlimit saved_{};
    bool ok_ = false;
  };

  static inline std::unique_ptr<Desktop> desktop_;
};

TEST_F(DictationEndToEnd, ToggleShortcutRecordsAndPastes) {
  dictate({"xdotool", "key", "ctrl+shift+space"}, {"xdotool", "key", "ctrl+shift+space"},
          "Dictated with the toggle shortcut.");
}

TEST_F(DictationEndToEnd, PushToTalkKeyHeldRecordsAndPastes) {
  dictate({"xdotool", "keydown", "Alt_R"}, {"xdotool", "keyup", "Alt_R"}, "Dictated while holding the key.");
}

// A working microphone in a quiet room (noise of peak 40) whose user waits a
// second before speaking: the recording starts, and the words are pasted.
TEST_F(DictationEndToEnd, DesktopCommandsRecordAndPaste) {
  auto& d = *desktop_;
  struct Case {
    const char* name;
    const char* press;
    const char* release;
    const char* transcript;
  } cases[] = {
      {"toggle", "--toggle-recording", "--toggle-recording", "Dictated by the toggle command."},
      {"push-to-talk", "--push-to-talk-press", "--push-to-talk-release",
       "Dictated by the press and release."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_field();
    // The paste lands in the field only if the command left the settings
    // window where it was.
    dictate(d.command(c.press), d.command(c.release), c.transcript);
  }
}

TEST_F(DictationEndToEnd, TheCancelCommandDiscardsTheRecording) {
  auto& d = *desktop_;
  std::size_t uploads = d.peers.backend.count("POST", "/v1/dictate");
  std::size_t log_mark = d.program->line_count();
  ASSERT_EQ(run(d.command("--toggle-recording")).first, 0);
  ASSERT_TRUE(d.program->wait_containing("capture started", LONG_WAIT, log_mark))
      << d.program->output(log_mark);
  d.mic->say(d.speech);
  ASSERT_EQ(run(d.command("--cancel-recording")).first, 0);
  ASSERT_TRUE(
      d.program->wait_containing("recording cancelled by a shortcut of the desktop", LONG_WAIT, log_mark))
      << d.program->output(log_mark);
  // Cancelled, not stopped: the next toggle starts a recording of its own,
  // and only that one goes up.
  reset_field();
  dictate(d.command("--toggle-recording"), d.command("--toggle-recording"), "Dictated after a cancel.");
  EXPECT_EQ(d.peers.backend.count("POST", "/v1/dictate"), uploads + 1);
  // While nothing records, the command does nothing at all.
  log_mark = d.program->line_count();
  ASSERT_EQ(run(d.command("--cancel-recording")).first, 0);
  ASSERT_TRUE(d.program->wait_containing("second launch: --cancel-recording", SHORT_WAIT, log_mark));
  reset_field();
  dictate({"xdotool", "key", "ctrl+shift+space"}, {"xdotool", "key", "ctrl+shift+space"},
          "Dictated after an idle cancel.");
  EXPECT_EQ(d.program->output(log_mark).find("recording cancelled"), std::string::npos);
}

TEST_F(DictationEndToEnd, ThePolishCommandPolishesTheSelection) {
  auto& d = *desktop_;
  dictate(d.command("--toggle-recording"), d.command("--toggle-recording"), "teh text to polish");
  std::size_t mark = d.field->line_count();
  ASSERT_TRUE(d.field->send("selectall"));
  // A polish asked for before the field has selected finds nothing to polish.
  ASSERT_TRUE(d.field->wait_exact("selected", LONG_WAIT, mark)) << d.field->output(mark);
  std::size_t polishes = d.peers.backend.count("POST", "/v1/polish");
  d.peers.backend.script(
      "POST", "/v1/polish",
      {Scripted::json(200, R"({"polished_english":"The text to polish.","request_id":"req-pc"})")});
  std::size_t log_mark = d.program->line_count();
  ASSERT_EQ(run(d.command("--polish-selection")).first, 0);
  ASSERT_TRUE(d.peers.backend.wait_for("POST", "/v1/polish", polishes + 1, LONG_WAIT))
      << "no polish request:\n"
      << d.program->output(log_mark);
  auto body = nlohmann::json::parse(d.peers.backend.requests("POST", "/v1/polish").at(polishes).body);
  EXPECT_NE(body.value("transcript_native", "").find("teh text to polish"), std::string::npos) << body.dump();
  EXPECT_TRUE(d.field->wait_exact("changed:The text to polish.", LONG_WAIT, mark))
      << d.field->output(mark) << d.program->output(log_mark);
}

// The desktop's accessibility bus restarted under the running program,
// three times in a row: each time the field of a window that joined the
// new bus (a toolkit joins the bus it finds when it starts) is found there,
// and the next dictation lands in it.
TEST_F(DictationEndToEnd, ARestartedAccessibilityBusIsJoinedAgain) {
  auto& d = *desktop_;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    quorvel::testing::end_accessibility_bus();
    if (HasFatalFailure()) return;
    d.field.reset();
    ASSERT_TRUE(d.start_field()) << d.why_not;
    reset_field();
    if (HasFatalFailure()) return;
    std::size_t log_mark = d.program->line_count();
    dictate({"xdotool", "key", "ctrl+shift+space"}, {"xdotool", "key", "ctrl+shift+space"},
            "Dictated after restart " + std::to_string(round) + ".");
    EXPECT_TRUE(d.program->wait_containing("FR-D-15a focus: role=\"AXTextField\"", SHORT_WAIT, log_mark))
        << "the field was not found on the accessibility bus there is now:\n"
        << d.program->output(log_mark);
  }
}

// The keyboard map changes under the running program the ways a desktop
// changes it: keys moved to other codes (what XWayland does when a Wayland
// keyboard with a small map becomes the active one: Space went from 65 to
// 9), and a new layout with setxkbmap. The shortcuts and the push-to-talk
// key work by the new codes.
TEST_F(DictationEndToEnd, ShortcutsFollowKeyboardMapChanges) {
  auto& d = *desktop_;
  for (const char* tool : {"xmodmap", "setxkbmap"})
    ASSERT_TRUE(find_program_on_path(tool)) << tool << " is not installed (scripts/setup installs it)";
  struct Restore {
    ~Restore() { (void)run({"setxkbmap", "-layout", "us", "-variant", ""}); }
  } restore;
  std::size_t log_mark = d.program->line_count();
  ASSERT_EQ(run({"xmodmap", "-e", "keycode 65 = NoSymbol", "-e", "keycode 9 = space", "-e",
                 "keycode 108 = NoSymbol", "-e", "keycode 135 = Alt_R"})
                .first,
            0);
  ASSERT_TRUE(d.program->wait_containing("\"CmdOrCtrl+Shift+Space\" follows the keyboard change (key code 9)",
                                         SHORT_WAIT, log_mark))
      << d.program->output(log_mark);
  dictate({"xdotool", "key", "ctrl+shift+space"}, {"xdotool", "key", "ctrl+shift+space"},
          "Dictated with Space on another key.");
  reset_field();
  dictate({"xdotool", "keydown", "Alt_R"}, {"xdotool", "keyup", "Alt_R"},
          "Dictated with Alt on another key.");

  // A new layout: E sits elsewhere in Dvorak.
  reset_field();
  dictate({"xdotool", "key", "ctrl+shift+space"}, {"xdotool", "key", "ctrl+shift+space"}, "teh dvorak text");
  log_mark = d.program->line_count();
  ASSERT_EQ(run({"setxkbmap", "-layout", "us", "-variant", "dvorak"}).first, 0);
  ASSERT_TRUE(
      d.program->wait_containing("\"CmdOrCtrl+Shift+E\" follows the keyboard change", SHORT_WAIT, log_mark))
      << d.program->output(log_mark);
  std::size_t mark = d.field->line_count();
  ASSERT_TRUE(d.field->send("selectall"));
  // A polish asked for before the field has selected finds nothing to polish.
  ASSERT_TRUE(d.field->wait_exact("selected", LONG_WAIT, mark)) << d.field->output(mark);
  std::size_t polishes = d.peers.backend.count("POST", "/v1/polish");
  d.peers.backend.script(
      "POST", "/v1/polish",
      {Scripted::json(200, R"({"polished_english":"The Dvorak text.","request_id":"req-dv"})")});
  ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+e"}).first, 0);
  ASSERT_TRUE(d.peers.backend.wait_for("POST", "/v1/polish", polishes + 1, LONG_WAIT))
      << d.program->output(log_mark);
  EXPECT_TRUE(d.field->wait_exact("changed:The Dvorak text.", LONG_WAIT, mark)) << d.field->output(mark);
}

TEST_F(DictationEndToEnd, AQuietMicrophoneRecordsAndPastes) {
  struct LoudRoomAgain {
    ~LoudRoomAgain() { desktop_->mic->set_room(150, 0ms); }
  } restore;
  desktop_->mic->set_room(40, 1s);
  dictate({"xdotool", "key", "ctrl+shift+space"}, {"xdotool", "key", "ctrl+shift+space"},
          "Dictated in a quiet room.");
}

TEST_F(DictationEndToEnd, LiveRecognitionThatCannotConnectFallsBackToTheUpload) {
  dictate({"xdotool", "key", "ctrl+shift+space"}, {"xdotool", "key", "ctrl+shift+space"},
          "Dictated after the live road failed.", Road::LiveFailing);
  EXPECT_TRUE(desktop_->program->wait_line(
      [](const std::string& l) {
        return l.starts_with("[quorvel] live STT failed; falling back to batch: ");
      },
      SHORT_WAIT));
}

// Another program takes the clipboard while the dictation waits on a slow
// backend reply (once seen to end the program): the paste still lands, the
// program keeps running, and the newer copy is what comes back.
TEST_F(DictationEndToEnd, AClipboardTakenOverDuringASlowReplyIsGivenBack) {
  auto& d = *desktop_;
  ASSERT_TRUE(find_program_on_path("xclip")) << "xclip is not installed (scripts/setup installs it)";
  const std::string transcript = "Dictated while another program copied.";
  d.peers.backend.set_default("POST", "/v1/stt-token", Scripted::json(200, R"({"mode":"proxy","token":""})"));
  d.peers.backend.script("POST", "/v1/dictate",
                         {Scripted::json(200, nlohmann::json{{"transcript_native", "dictated while copying"},
                                                             {"polished_english", transcript},
                                                             {"request_id", "req-slow"}}
                                                  .dump())
                              .after(4s)});
  std::size_t uploads = d.peers.backend.count("POST", "/v1/dictate");
  std::size_t field_mark = d.field->line_count();
  std::size_t log_mark = d.program->line_count();
  ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+space"}).first, 0);
  ASSERT_TRUE(d.program->wait_line(
      [](const std::string& l) { return l.find("capture started") != std::string::npos; }, LONG_WAIT,
      log_mark));
  d.mic->say(d.speech);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+space"}).first, 0);
  ASSERT_TRUE(d.peers.backend.wait_for("POST", "/v1/dictate", uploads + 1, LONG_WAIT))
      << d.program->output(log_mark);
  // The reply is 4 s away: xclip takes the clipboard meanwhile. It serves
  // the clipboard from the background until another owner takes it; its
  // output goes elsewhere so this does not wait for that.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(run({"sh", "-c", "printf 'copied meanwhile' | xclip -selection clipboard >/dev/null 2>&1"}).first,
            0);
  EXPECT_TRUE(d.field->wait_exact("changed:" + transcript, LONG_WAIT, field_mark))
      << d.field->output(field_mark) << "program:\n"
      << d.program->output(log_mark);
  EXPECT_TRUE(d.program->running()) << d.program->output(log_mark);
  EXPECT_TRUE(eventually(
      [&] {
        std::size_t mark = d.field->line_count();
        return d.field->send("clip") && d.field->wait_exact("clip-text:copied meanwhile", 3s, mark);
      },
      SHORT_WAIT))
      << d.field->output(field_mark) << d.program->output(log_mark);
  EXPECT_TRUE(d.program->running());
}

// xterm pastes PRIMARY with Shift+Insert and stops its job on Control+C:
// a dictation lands in the job once, both selections come back, and a
// polish of the selected line leaves the job running.
TEST_F(DictationEndToEnd, DictationAndPolishInXtermKeepTheJobAndTheSelections) {
  auto& d = *desktop_;
  for (const char* tool : {"xterm", "xclip"})
    ASSERT_TRUE(find_program_on_path(tool)) << tool << " is not installed (scripts/setup installs it)";
  auto dir = d.scratch.path() / "xterm";
  fs::create_directories(dir);
  {
    std::ofstream job(dir / "job.sh");
    job << "stty -icanon -echo\necho teh quick fox\necho $$ > '" << (dir / "pid").string()
        << "'\nexec cat > '" << (dir / "out").string() << "'\n";
  }
  Process xterm({"xterm", "-geometry", "60x10+0+0", "-e", "sh", (dir / "job.sh").string()});
  auto read_file = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto job_pid = [&] { return std::atoi(read_file(dir / "pid").c_str()); };
  auto job_alive = [&] { return job_pid() > 0 && ::kill(job_pid(), 0) == 0; };
  ASSERT_TRUE(eventually(job_alive, LONG_WAIT)) << "the job in xterm did not start";
  std::string window;
  ASSERT_TRUE(eventually(
      [&] {
        auto found = run({"xdotool", "search", "--onlyvisible", "--class", "XTerm"});
        window = found.second.substr(0, found.second.find('\n'));
        if (found.first != 0 || window.empty()) return false;
        (void)run({"xdotool", "windowactivate", window});
        auto active = run({"xdotool", "getactivewindow"});
        return active.first == 0 && active.second.substr(0, active.second.find('\n')) == window;
      },
      SHORT_WAIT))
      << "xterm did not take the focus";
  auto select_line = [&] {
    (void)run({"xdotool", "mousemove", "--window", window, "20", "8", "click", "--repeat", "3", "--delay",
               "60", "1"});
    return eventually(
        [&] {
          auto selected = run({"timeout", "5", "xclip", "-o", "-selection", "primary"});
          return selected.second.find("teh quick fox") != std::string::npos;
        },
        SHORT_WAIT);
  };
  ASSERT_TRUE(select_line()) << "the line in xterm could not be selected";

  // The dictation.
  const std::string transcript = "Dictated into a terminal.";
  d.peers.backend.set_default("POST", "/v1/stt-token", Scripted::json(200, R"({"mode":"proxy","token":""})"));
  d.peers.backend.script(
      "POST", "/v1/dictate",
      {Scripted::json(200, nlohmann::json{{"transcript_native", "dictated into a terminal"},
                                          {"polished_english", transcript},
                                          {"request_id", "req-xterm"}}
                               .dump())});
  std::size_t log_mark = d.program->line_count();
  record_speech(log_mark);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+space"}).first, 0);
  EXPECT_TRUE(eventually([&] { return read_file(dir / "out") == transcript; }, LONG_WAIT))
      << "xterm's job got " << ::testing::PrintToString(read_file(dir / "out")) << "\nprogram:\n"
      << d.program->output(log_mark);
  EXPECT_TRUE(job_alive());
  // What the user had selected and copied comes back.
  std::string primary;
  EXPECT_TRUE(eventually(
      [&] {
        primary = run({"timeout", "5", "xclip", "-o", "-selection", "primary"}).second;
        std::size_t mark = d.field->line_count();
        return d.field->send("clip") && primary.find("teh quick fox") != std::string::npos &&
               d.field->wait_exact("clip-text:former text", 3s, mark) &&
               d.field->wait_exact("clip-png:same", 3s, mark);
      },
      SHORT_WAIT))
      << "PRIMARY: " << ::testing::PrintToString(primary) << "\n"
      << d.field->output() << d.program->output(log_mark);

  // The polish of the selected line: read from PRIMARY, no Control+C.
  ASSERT_TRUE(select_line());
  std::size_t polishes = d.peers.backend.count("POST", "/v1/polish");
  d.peers.backend.script(
      "POST", "/v1/polish",
      {Scripted::json(200, R"({"polished_english":"The quick fox.","request_id":"req-pol"})")});
  log_mark = d.program->line_count();
  ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+e"}).first, 0);
  ASSERT_TRUE(d.peers.backend.wait_for("POST", "/v1/polish", polishes + 1, LONG_WAIT))
      << "no polish request:\n"
      << d.program->output(log_mark);
  auto body = nlohmann::json::parse(d.peers.backend.requests("POST", "/v1/polish").at(polishes).body);
  EXPECT_NE(body.value("transcript_native", "").find("teh quick fox"), std::string::npos) << body.dump();
  EXPECT_TRUE(eventually(
      [&] {
        auto out = read_file(dir / "out");
        return out.starts_with(transcript) && out.ends_with("The quick fox.") &&
               out.find("The quick fox.") == out.rfind("The quick fox.");
      },
      LONG_WAIT))
      << "xterm's job got " << ::testing::PrintToString(read_file(dir / "out")) << "\nprogram:\n"
      << d.program->output(log_mark);
  EXPECT_TRUE(job_alive()) << "the polish interrupted the job in xterm";
}

// An entry kept in memory while the disk was full reaches the file once
// space is back and the machine announces its shutdown (logind's
// PrepareForShutdown), and one kept after that when the program is asked to
// end (SIGTERM at logout), with no dictation in between.
TEST_F(DictationEndToEnd, HistoryKeptOnAFullDiskIsWrittenAtShutdownAndOnSigterm) {
  auto& d = *desktop_;
  const std::string before_shutdown = "Dictated on a full disk before the shutdown.";
  const std::string before_logout = "Dictated on a full disk before the logout.";
  dictate_onto_a_full_disk(before_shutdown);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(announce_shutdown()) << "PrepareForShutdown could not be sent on the session bus";
  EXPECT_TRUE(eventually([&] { return in_history(before_shutdown); }, LONG_WAIT)) << d.program->output();
  EXPECT_TRUE(d.program->running());

  dictate_onto_a_full_disk(before_logout);
  if (HasFatalFailure()) return;
  std::size_t log_mark = d.program->line_count();
  ASSERT_EQ(::kill(d.program->pid(), SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !d.program->running(); }, LONG_WAIT)) << d.program->output(log_mark);
  EXPECT_EQ(d.program->wait_exit(), 0) << d.program->output(log_mark);
  EXPECT_TRUE(in_history(before_logout)) << d.program->output(log_mark);
  EXPECT_TRUE(in_history(before_shutdown));

  // The cases after this one need the program again.
  d.start_program();
  ASSERT_TRUE(d.ready) << d.why_not;
}

// The disk is full while the recording ends: the clip never needed a file,
// so the whole of it goes up and is pasted.
TEST_F(DictationEndToEnd, ADictationOnAFullDiskSendsTheWholeClip) {
  auto& d = *desktop_;
  const std::string transcript = "The whole clip on a full disk.";
  const Marks at = record_for(transcript);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(300ms);  // a breath after the last word
  FullDisk full(d.program->pid());
  ASSERT_TRUE(full.ok()) << "no file-size limit could be put on the program";
  ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+space"}).first, 0);
  expect_speech_pasted(at, transcript);
  full.lift();
}

// A recording whose stream can deliver no more ends by itself: the user is
// told why, and what was said until then is transcribed and pasted. The
// microphone goes last: it does not come back for later cases.
TEST_F(DictationEndToEnd, ARecordingCutShortKeepsWhatWasSaidAndSaysSo) {
  auto& d = *desktop_;
  // A writer into a pipe whose reader went must not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    std::function<void()> cut;
    const char* toast;
  };
  const Case cases[] = {
      {"the sound server stops", [&] { d.pulse->hang(); },
       "The sound server (PulseAudio) stopped answering — what you said before is kept."},
      {"the microphone is removed",
       [&] {
         EXPECT_EQ(d.pulse->pactl({"unload-module", "module-pipe-source"}), 0);
       },
       "Your microphone was disconnected — what you said before is kept."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_field();
    const std::string transcript = std::string("Kept when ") + c.name + ".";
    const Marks at = record_for(transcript);
    if (HasFatalFailure()) return;
    c.cut();
    // No second press: the recording ends on its own, and says why.
    const std::string shown = std::string("[zenuk] toast:show \"") + c.toast + "\"";
    EXPECT_TRUE(d.program->wait_line([&](const std::string& l) { return l == shown; }, LONG_WAIT, at.log))
        << d.program->output(at.log);
    d.pulse->resume();
    expect_speech_pasted(at, transcript);
    EXPECT_TRUE(eventually([&] { return in_history(transcript); }, SHORT_WAIT));
  }
}

}  // namespace
