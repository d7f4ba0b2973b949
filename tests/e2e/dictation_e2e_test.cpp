// Dictation from end to end with the real executable: a desktop of its own
// (Xvfb, openbox, the accessibility bus of the D-Bus session), a private
// sound server whose microphone speaks synthesised speech, and the backend
// and auth service as loopback fakes on the addresses the build compiled in.
// The program runs in a network namespace of its own (see its ctest command),
// so those closed loopback ports are free for the fakes.

#include "support/fake_auth_service.hpp"
#include "support/fake_backend.hpp"
#include "support/port_front.hpp"
#include "support/pulse_server.hpp"
#include "support/test_util.hpp"

#include "build_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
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
using quorvel::testing::FakeAuthService;
using quorvel::testing::FakeBackend;
using quorvel::testing::find_program_on_path;
using quorvel::testing::PortFront;
using quorvel::testing::PrivatePulseServer;
using quorvel::testing::Scripted;
using quorvel::testing::TempDir;

// Generous: a loaded two-core machine starts a web view slowly.
constexpr auto LONG_WAIT = 60s;
constexpr auto SHORT_WAIT = 15s;
const std::string FIELD_CLASS = "QuorvelFieldTest";
const std::string EMAIL = "dictation@example.com";
const std::string USER_ID = "5b0c7e8e-2f0e-4e55-9d6a-1f6f3c2b9a10";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A child process whose standard output and error are read into lines, with
// its standard input as a pipe. It is ended with SIGTERM when this goes.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment = env;
    if (environment.empty())
      for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    in_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::lock_guard lock(mutex_);
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
        cv_.notify_all();
      }
      // Tools like xclip print their last line without an end of line.
      if (!pending.empty()) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(pending));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // A program that ignores the request is not left behind.
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(50ms);
      if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }
  // Waits for the end and reaps it; its exit status.
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && !exited(); }

  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Waits for a line from `from` on that matches; returns its index.
  std::optional<std::size_t> wait_line(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds limit, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (match(lines_[i])) return (found = i).has_value();
      return false;
    });
    return found;
  }
  bool wait_exact(const std::string& line, std::chrono::milliseconds limit, std::size_t from = 0) {
    return wait_line([&](const std::string& l) { return l == line; }, limit, from).has_value();
  }
  std::size_t line_count() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::string output(std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (std::size_t i = from; i < lines_.size(); ++i) all += lines_[i] + "\n";
    return all;
  }

 private:
  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Runs a tool to its end; its exit status and what it printed.
std::pair<int, std::string> run(const std::vector<std::string>& args) {
  Process p(args);
  if (!p.started()) return {127, ""};
  int status = p.wait_exit();
  return {status, p.output()};
}

std::optional<int> port_of(std::string_view url) {
  constexpr std::string_view PREFIX = "http://127.0.0.1:";
  if (!url.starts_with(PREFIX)) return std::nullopt;
  auto rest = url.substr(PREFIX.size());
  int port = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    port = port * 10 + (c - '0');
  }
  return port > 0 ? std::optional<int>(port) : std::nullopt;
}

std::vector<std::int16_t> read_raw(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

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

// A microphone that never stops: like a real one it delivers a quiet room
// all the time, at real time, and the words when someone speaks. A stream
// that sees no frames at all is taken for a missing device.
class Microphone {
 public:
  explicit Microphone(const fs::path& pipe) {
    // Not blocking: a server that stops reading must not hold the test up.
    fd_ = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ >= 0) thread_ = std::thread([this] { stream(); });
  }
  ~Microphone() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }

  // The room's level, and how long the speaker waits before the words.
  void set_room(std::int16_t peak, std::chrono::milliseconds pause) {
    room_peak_ = peak;
    pause_ = pause;
  }

  // Says the words and returns once the microphone has delivered them.
  void say(const std::vector<std::int16_t>& words) {
    std::this_thread::sleep_for(pause_.load());
    std::unique_lock lock(mutex_);
    queued_.insert(queued_.end(), words.begin(), words.end());
    spoken_.wait(lock, [&] { return queued_.empty() || stop_; });
  }

 private:
  static constexpr std::size_t PIECE = PrivatePulseServer::MIC_RATE / 50;  // 20 ms
  static constexpr auto LEAD = 100ms;

  void stream() {
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t written = 0;
    std::vector<std::int16_t> piece(PIECE);
    while (!stop_) {
      // Keep just ahead of the clock, so words are heard when they are said
      // rather than after a full pipe.
      auto due = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                       started + LEAD)
                     .count() *
                 PrivatePulseServer::MIC_RATE / 1'000'000;
      if (written >= static_cast<std::uint64_t>(due)) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < PIECE; ++i) {
          if (!queued_.empty()) {
            piece[i] = queued_.front();
            queued_.pop_front();
          } else {
            const std::int16_t room = room_peak_;
            piece[i] = static_cast<std::int16_t>((written + i) % 2 ? room : -room);
          }
        }
        if (queued_.empty()) spoken_.notify_all();
      }
      // A piece the full pipe cannot take is lost, as a real microphone
      // would lose it, and still counts: a feeder that fell behind its clock
      // would replay the whole backlog at once when a capture starts.
      ssize_t n = ::write(fd_, piece.data(), PIECE * 2);
      if (n < 0 && errno != EAGAIN) return;
      if (n >= 0 && n != static_cast<ssize_t>(PIECE * 2)) return;
      written += PIECE;
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::int16_t> room_peak_{150};
  std::atomic<std::chrono::milliseconds> pause_{0ms};
  std::mutex mutex_;
  std::condition_variable spoken_;
  std::deque<std::int16_t> queued_;
  std::thread thread_;
};

class DictationEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = std::make_unique<Desktop>(); }
  static void TearDownTestSuite() { desktop_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(desktop_->ready) << desktop_->why_not;
    auto& d = *desktop_;
    // Each case starts from an empty field that holds the focus and the
    // clipboard the user had (an earlier case may have left another owner).
    std::size_t mark = d.field->line_count();
    d.field->send("clear");
    ASSERT_TRUE(d.field->wait_exact("cleared", SHORT_WAIT, mark));
    d.field->send("own");
    ASSERT_TRUE(d.field->wait_exact("owned", SHORT_WAIT, mark));
    ASSERT_TRUE(d.focus_field()) << "the field window did not take the focus";
  }

  struct Desktop {
    Desktop() { start(); }
    // Everything but the gtest assertions: a failure here is reported by
    // every case through `why_not`.
    void start() {
      for (const char* tool : {"openbox", "pulseaudio", "espeak-ng", "sox", "xdotool", "xprop", "xclip"}) {
        if (!find_program_on_path(tool)) {
          why_not = std::string(tool) +
                    " is not installed: the end-to-end test needs it (scripts/setup installs it)";
          return;
        }
      }
      if (!std::getenv("DISPLAY")) {
        why_not = "no X display: run this under xvfb-run (its ctest command does)";
        return;
      }
      auto backend_port = port_of(quorvel::build_settings::BACKEND_URL);
      auto auth_port = port_of(quorvel::build_settings::SUPABASE_URL);
      if (!backend_port || !auth_port || quorvel::build_settings::SUPABASE_ANON_KEY.empty()) {
        why_not =
            "the build must point the backend and the auth service at loopback ports and give the "
            "auth service a public key (scripts/test builds with those settings)";
        return;
      }
      auth = std::make_unique<FakeAuthService>(std::string(quorvel::build_settings::SUPABASE_ANON_KEY));
      auth->add_account(EMAIL, {USER_ID, "unused-password"});
      if (*backend_port == *auth_port) {
        front = std::make_unique<PortFront>(*backend_port, port_of(backend.url()).value(),
                                            port_of(auth->url()).value());
        if (!front->bound()) {
          why_not = "cannot listen on 127.0.0.1:" + std::to_string(*backend_port) +
                    ": run this in a network namespace of its own (its ctest command does)";
          return;
        }
      } else {
        why_not = "the build must give the backend and the auth service one loopback port";
        return;
      }

      if (!start_window_manager() || !start_sound() || !start_field()) return;
      start_program();
    }

    bool start_window_manager() {
      wm = std::make_unique<Process>(std::vector<std::string>{"openbox", "--sm-disable"});
      if (!wm->started()) {
        why_not = "openbox did not start";
        return false;
      }
      // Without a window manager there is no active window to paste into.
      auto managed = [] {
        auto check = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
        return check.first == 0 && check.second.find("window id #") != std::string::npos;
      };
      if (!eventually(managed, SHORT_WAIT)) {
        why_not = "openbox did not take over the display";
        return false;
      }
      return true;
    }

    bool start_sound() {
      pulse = std::make_unique<PrivatePulseServer>();
      pulse->start();
      if (::testing::Test::HasFatalFailure()) {
        why_not = "the private sound server did not start";
        return false;
      }
      auto wav = scratch.path() / "speech.wav";
      auto raw = scratch.path() / "speech.raw";
      if (run({"espeak-ng", "-w", wav.string(),
               "Testing the dictation of this app from end to end, one two three."})
                  .first != 0 ||
          run({"sox", wav.string(), "-t", "raw", "-r", std::to_string(PrivatePulseServer::MIC_RATE), "-e",
               "signed", "-b", "16", "-c", "1", raw.string()})
                  .first != 0) {
        why_not = "espeak-ng and sox did not make the speech";
        return false;
      }
      speech = read_raw(raw);
      mic = std::make_unique<Microphone>(pulse->microphone_pipe());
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
      fs::path home = scratch.path() / "home";
      std::map<std::string, std::string> vars{{"HOME", home.string()},
                                              {"XDG_RUNTIME_DIR", (home / "run").string()},
                                              {"XDG_DATA_HOME", (home / "data").string()},
                                              {"XDG_CACHE_HOME", (home / "cache").string()},
                                              {"XDG_CONFIG_HOME", (home / "config").string()},
                                              {"PULSE_SERVER", pulse->address()}};
      for (const auto& [k, v] : vars) {
        if (k == "PULSE_SERVER") continue;
        fs::create_directories(v);
        fs::permissions(v, fs::perms::owner_all);
      }
      // Signed in: the refresh token where the program keeps it, as a
      // previous session would have left it.
      support = home / "data" / "Quorvel";
      fs::create_directories(support);
      fs::permissions(support, fs::perms::owner_all);
      { std::ofstream(support / "supabase_refresh_token") << auth->issue_refresh_token(EMAIL); }
      fs::permissions(support / "supabase_refresh_token", fs::perms::owner_read | fs::perms::owner_write);

      std::vector<std::string> env;
      for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto key = kv.substr(0, kv.find('='));
        if (key.starts_with("XDG_") || key.starts_with("PULSE_") || vars.contains(key)) continue;
        env.push_back(kv);
      }
      for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
      program = std::make_unique<Process>(std::vector<std::string>{QUORVEL_EXECUTABLE}, env);
      // Signed in once the page restored the session through the fake.
      if (!eventually([&] { return !program->running() || auth->requests() > 0; }, LONG_WAIT) ||
          !program->running()) {
        why_not = "the program did not restore its session:\n" + program->output();
        return;
      }
      auto armed = [](const std::string& l) {
        return l.find("Push to Talk NSEvent monitors installed") != std::string::npos;
      };
      auto registered = [](const std::string& l) {
        return l.find("registered global hotkey") != std::string::npos;
      };
      auto warmed = [](const std::string& l) { return l.find("mic warm-up complete") != std::string::npos; };
      if (!program->wait_line(armed, LONG_WAIT) || !program->wait_line(registered, LONG_WAIT) ||
          !program->wait_line(warmed, LONG_WAIT)) {
        why_not = "the program did not arm its shortcuts and warm up the microphone:\n" + program->output();
        return;
      }
      ready = true;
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

    TempDir scratch;
    fs::path support;
    FakeBackend backend;
    std::unique_ptr<FakeAuthService> auth;
    std::unique_ptr<PortFront> front;
    std::unique_ptr<Process> wm;
    std::unique_ptr<PrivatePulseServer> pulse;
    std::unique_ptr<Microphone> mic;
    std::unique_ptr<Process> field;
    std::unique_ptr<Process> program;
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
    d.backend.set_default(
        "POST", "/v1/stt-token",
        Scripted::json(200, road == Road::Upload
                                ? R"({"mode":"proxy","token":""})"
                                : R"({"mode":"soniox_rt","token":"live-grant","stt_model":""})"));
    std::size_t uploads = d.backend.count("POST", "/v1/dictate");
    std::size_t field_mark = d.field->line_count();
    std::size_t log_mark = d.program->line_count();
    d.backend.script("POST", "/v1/dictate",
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

    ASSERT_TRUE(d.backend.wait_for("POST", "/v1/dictate", uploads + 1, LONG_WAIT))
        << "no upload reached the backend:\n"
        << d.program->output(log_mark);
    auto upload = d.backend.requests("POST", "/v1/dictate").at(uploads);
    EXPECT_EQ(d.backend.problems(), std::vector<std::string>{});
    const auto* fallback = upload.part("prefer_fallback");
    EXPECT_EQ(fallback ? fallback->content : "<none>", road == Road::Upload ? "<none>" : "true");
    const auto* audio = upload.part("audio");
    ASSERT_NE(audio, nullptr);
    auto loudness = loudness_of_wav(audio->content);
    ASSERT_TRUE(loudness) << "the upload is not a 16-bit mono WAV";
    const double spoken = static_cast<double>(d.speech.size()) / PrivatePulseServer::MIC_RATE;
    // Most of what was said is in the clip, and it is voice, not silence.
    EXPECT_GE(loudness->seconds, spoken * 0.8);
    EXPECT_GE(static_cast<double>(loudness->loud_windows) * 0.02, spoken * 0.3);

    EXPECT_TRUE(d.field->wait_exact("changed:" + transcript, LONG_WAIT, field_mark))
        << "the transcript did not reach the field:\n"
        << d.field->output(field_mark) << "program:\n"
        << d.program->output(log_mark);

    // The clipboard the user had before comes back once the paste is done.
    EXPECT_TRUE(eventually(
        [&] {
          std::size_t mark = d.field->line_count();
          d.field->send("clip");
          return d.field->wait_exact("clip-text:former text", 3s, mark) &&
                 d.field->wait_exact("clip-png:same", 3s, mark);
        },
        SHORT_WAIT))
        << d.field->output(field_mark);
    // A reader outside the toolkit gets the text back too.
    EXPECT_EQ(run({"timeout", "5", "xclip", "-o", "-selection", "clipboard"}).second, "former text\n");

    // The history holds the entry, with what was pasted.
    bool logged = eventually(
        [&] {
          for (const auto& file : fs::recursive_directory_iterator(d.support)) {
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
        },
        SHORT_WAIT);
    EXPECT_TRUE(logged) << "no history entry for \"" << transcript << "\"";
  }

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
  d.backend.set_default("POST", "/v1/stt-token", Scripted::json(200, R"({"mode":"proxy","token":""})"));
  d.backend.script("POST", "/v1/dictate",
                   {Scripted::json(200, nlohmann::json{{"transcript_native", "dictated while copying"},
                                                       {"polished_english", transcript},
                                                       {"request_id", "req-slow"}}
                                            .dump())
                        .after(4s)});
  std::size_t uploads = d.backend.count("POST", "/v1/dictate");
  std::size_t field_mark = d.field->line_count();
  std::size_t log_mark = d.program->line_count();
  ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+space"}).first, 0);
  ASSERT_TRUE(d.program->wait_line(
      [](const std::string& l) { return l.find("capture started") != std::string::npos; }, LONG_WAIT,
      log_mark));
  d.mic->say(d.speech);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+space"}).first, 0);
  ASSERT_TRUE(d.backend.wait_for("POST", "/v1/dictate", uploads + 1, LONG_WAIT))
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
        d.field->send("clip");
        return d.field->wait_exact("clip-text:copied meanwhile", 3s, mark);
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
  d.backend.set_default("POST", "/v1/stt-token", Scripted::json(200, R"({"mode":"proxy","token":""})"));
  d.backend.script("POST", "/v1/dictate",
                   {Scripted::json(200, nlohmann::json{{"transcript_native", "dictated into a terminal"},
                                                       {"polished_english", transcript},
                                                       {"request_id", "req-xterm"}}
                                            .dump())});
  std::size_t log_mark = d.program->line_count();
  ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+space"}).first, 0);
  ASSERT_TRUE(d.program->wait_line(
      [](const std::string& l) { return l.find("capture started") != std::string::npos; }, LONG_WAIT,
      log_mark))
      << d.program->output(log_mark);
  d.mic->say(d.speech);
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
        d.field->send("clip");
        return primary.find("teh quick fox") != std::string::npos &&
               d.field->wait_exact("clip-text:former text", 3s, mark) &&
               d.field->wait_exact("clip-png:same", 3s, mark);
      },
      SHORT_WAIT))
      << "PRIMARY: " << ::testing::PrintToString(primary) << "\n"
      << d.field->output() << d.program->output(log_mark);

  // The polish of the selected line: read from PRIMARY, no Control+C.
  ASSERT_TRUE(select_line());
  std::size_t polishes = d.backend.count("POST", "/v1/polish");
  d.backend.script("POST", "/v1/polish",
                   {Scripted::json(200, R"({"polished_english":"The quick fox.","request_id":"req-pol"})")});
  log_mark = d.program->line_count();
  ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+e"}).first, 0);
  ASSERT_TRUE(d.backend.wait_for("POST", "/v1/polish", polishes + 1, LONG_WAIT))
      << "no polish request:\n"
      << d.program->output(log_mark);
  auto body = nlohmann::json::parse(d.backend.requests("POST", "/v1/polish").at(polishes).body);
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

}  // namespace
