#pragma once

// The desktop the real-application tests run on, and the runs of the
// program's paste and polish steps against it: Xvfb with a window manager
// that keeps _NET_ACTIVE_WINDOW, the accessibility bus of the test's D-Bus
// session, XTest and the GTK clipboard. Each test program includes it
// once; GTK's loop owns its main thread and the tests run on a worker.

#include "platform/linux/desktop_services.hpp"
#include "platform/linux/linux_platform.hpp"
#include "support/fake_audio.hpp"
#include "support/threads.hpp"
#include "transcript/pipeline_fixture.hpp"
#include "transcript/preview.hpp"
#include "transcript/preview_focus.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quorvel::platform::ClipboardContents;
using quorvel::platform::linux_desktop::DesktopServices;

constexpr std::uint16_t MAC_COMMAND = 55, MAC_S = 1, MAC_C = 8, MAC_V = 9;
const std::string TOKEN = "QuorvelFieldTest";

bool window_manager_running() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  Atom actual;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  bool running =
      XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False), 0,
                         1, False, XA_WINDOW, &actual, &format, &items, &after, &data) == Success &&
      data && items == 1;
  if (data) XFree(data);
  XCloseDisplay(dpy);
  return running;
}

// The default limit is generous: on two busy cores a terminal took over 8 s
// to start the job it was given.
template <typename Fn>
bool eventually(Fn&& done, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A child process with its standard input and output as pipes.
class Child {
 public:
  bool start(std::vector<std::string> argv, bool piped) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    GError* error = nullptr;
    int in = -1, out = -1;
    bool started =
        g_spawn_async_with_pipes(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid_,
                                 piped ? &in : nullptr, piped ? &out : nullptr, nullptr, &error);
    if (!started) {
      g_clear_error(&error);
      return false;
    }
    in_ = in;
    if (piped) {
      reader_ = std::thread([this, out] {
        FILE* f = fdopen(out, "r");
        char buf[4096];
        while (f && std::fgets(buf, sizeof buf, f)) {
          std::string line(buf);
          while (!line.empty() && line.back() == '\n') line.pop_back();
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
          history_.push_back(line);
          cv_.notify_all();
        }
        if (f) std::fclose(f);
      });
    }
    return true;
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  void send(const std::string& command) {
    std::string line = command + "\n";
    ASSERT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Waits for a line; the lines before it are consumed.
  bool wait_line(const std::string& line, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      auto it = std::find(lines_.begin(), lines_.end(), line);
      if (it == lines_.end()) return false;
      lines_.erase(lines_.begin(), it + 1);
      return true;
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int pid() const { return static_cast<int>(pid_); }
  // Every line so far, also those a wait consumed.
  std::vector<std::string> history() {
    std::lock_guard lock(mutex_);
    return history_;
  }

 private:
  GPid pid_ = 0;
  int in_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_, history_;
};

void need_program(const char* name) {
  gchar* found = g_find_program_in_path(name);
  ASSERT_NE(found, nullptr) << name << " is needed by this test (scripts/setup installs it)";
  g_free(found);
}

// The display and a window manager that keeps _NET_ACTIVE_WINDOW, started
// once for the program: a window manager that went away leaves its check
// window's property behind, and the next one would not be started.
void start_desktop() {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no X display: run under xvfb-run";
  XCloseDisplay(display);
  static Child wm;
  static bool started = false;
  if (!started && !window_manager_running()) {
    need_program("openbox");
    ASSERT_TRUE(wm.start({"openbox", "--sm-disable"}, false));
    started = true;
    ASSERT_TRUE(eventually(window_manager_running)) << "openbox did not start";
  }
}

// What a tool printed on its standard output.
std::string tool_output(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  gchar* out = nullptr;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                    nullptr, &error)) {
    std::string why = error ? error->message : "";
    g_clear_error(&error);
    return "<failed: " + why + ">";
  }
  std::string text = out ? out : "";
  g_free(out);
  return text;
}

int run_tool(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int status = -1;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                    &status, &error)) {
    g_clear_error(&error);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether a thread of the program with this name still runs.
bool thread_running(std::string_view name) {
  return quorvel::running_threads_named(name) > 0;
}

std::string selection_text(const char* which) {
  return tool_output({"timeout", "5", "xclip", "-o", "-selection", which});
}

// The active window, as xdotool names it.
std::string active_window() {
  auto out = tool_output({"xdotool", "getactivewindow"});
  return out.substr(0, out.find('\n'));
}

// Gives the window of this process the focus, as a user's click would.
bool focus_process(int pid) {
  return eventually(
      [&] {
        auto found = tool_output({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
        std::string window = found.substr(0, found.find('\n'));
        if (window.empty() || window.starts_with("<failed")) return false;
        (void)run_tool({"xdotool", "windowactivate", window});
        return active_window() == window;
      },
      20s);
}

// Whole runs of the program's paste and polish steps against this desktop:
// the core on the fake host (its toasts and cues are what the user sees),
// the desktop services real. Every case starts from a clipboard another
// program owns and a PRIMARY selection nobody touched since.
class DesktopRuns : public ::testing::Test {
 protected:
  static constexpr const char* USER_CLIPBOARD = "the user's own clipboard";
  static constexpr const char* DICTATED = "Dictated words, with ünïcödé — and “quotes”.";

  void SetUp() override {
    start_desktop();
    if (HasFatalFailure()) return;
    for (const char* tool : {"xdotool", "xclip"}) {
      need_program(tool);
      if (HasFatalFailure()) return;
    }
    char pattern[] = "/tmp/quorvel-runs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    run_ = std::make_unique<quorvel::testing::PipelineFixture>();
    auto& audio = run_->capture->audio();
    quorvel::testing::FakeAudioDevice speakers;
    speakers.name = "Speakers";
    speakers.input = false;
    audio.set_default_output(audio.add_device(speakers));
    // The program's own limits, with room for a busy machine.
    quorvel::preview::Timings t;
    t.settle_limit = 5s;
    t.warmup_wait = 5s;
    t.probe_retry_limit = 2s;
    t.late_read_watch = 60s;
    quorvel::preview::set_timings(t);
    desktop_ = quorvel::platform::linux_desktop::make_platform(
        [](const std::string&) -> GtkWindow* { return nullptr; });
    run_->host.use_platform(desktop_.get());
    run_->backend.set_default("POST", "/v1/polish",
                              quorvel::testing::Scripted::json(
                                  200, quorvel::testing::reply({{"polished_english", "The quick fox."}})));
    owner_ = std::make_unique<Child>();
    ASSERT_TRUE(owner_->start({QUORVEL_CLIPBOARD_OWNER, "text", USER_CLIPBOARD}, true));
    ASSERT_TRUE(owner_->wait_line("ready", 20s));
    primary_before_ = selection_text("primary");
  }

  void TearDown() override {
    // A restore still waiting for a late read ends once another program
    // copies; the cues end on their own.
    if (thread_running("zenuk-clipboard-restore")) {
      Child taker;
      if (taker.start({QUORVEL_CLIPBOARD_OWNER, "text", "taken"}, true)) (void)taker.wait_line("ready", 20s);
      EXPECT_TRUE(eventually([] { return !thread_running("zenuk-clipboard-restore"); }, 30s));
    }
    EXPECT_TRUE(eventually([] { return !thread_running("zenuk-dictation-sound"); }, 30s));
    apps_.clear();
    owner_.reset();
    if (run_) run_->host.use_platform(nullptr);
    run_.reset();
    desktop_.reset();
    if (!dir_.empty()) run_tool({"rm", "-rf", dir_});
  }

  Child& start_app(std::vector<std::string> argv, bool piped = false) {
    apps_.push_back(std::make_unique<Child>());
    EXPECT_TRUE(apps_.back()->start(std::move(argv), piped)) << "could not start the application";
    return *apps_.back();
  }

  Child& start_field() {
    Child& field = start_app({QUORVEL_FIELD_WINDOW}, true);
    EXPECT_TRUE(field.wait_line("ready", 20s)) << "the field window did not start";
    // The field owns the clipboard at its start; the user's copy is newer.
    field.send("clip");
    EXPECT_TRUE(field.wait_line("clip-png:same", 30s));
    retake_user_clipboard();
    return field;
  }

  void retake_user_clipboard() {
    owner_ = std::make_unique<Child>();
    ASSERT_TRUE(owner_->start({QUORVEL_CLIPBOARD_OWNER, "text", USER_CLIPBOARD}, true));
    ASSERT_TRUE(owner_->wait_line("ready", 20s));
    ASSERT_TRUE(eventually([] { return selection_text("clipboard") == USER_CLIPBOARD; }));
  }

  // A job that copies what it is typed, byte for byte, to a file.
  std::string job_script() {
    std::string script = dir_ + "/job.sh";
    std::ofstream(script) << "stty -icanon -echo\necho teh quick fox\necho $$ > '" << dir_
                          << "/pid'\nexec cat > '" << dir_ << "/out'\n";
    return script;
  }
  std::string job_input() {
    std::ifstream in(dir_ + "/out", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool job_started() {
    return eventually([&] { return std::filesystem::exists(dir_ + "/pid"); }, 30s);
  }

  // Runs `work` on a worker thread while this thread serves the host's main thread.
  void off_main(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
    });
    EXPECT_TRUE(run_->host.pump_until([&] { return done.load(); }, 90s)) << "the step did not end";
    worker.join();
    run_->host.pump();
  }

  // The run's text arrives: the step that pastes it where the user started.
  void paste_where_noted(const std::string& text) {
    {
      auto session = run_->session();
      std::lock_guard lock(session->mutex);
      session->phase = quorvel::preview::Phase::Polishing;
      session->replace_selection = false;
    }
    off_main([&] { quorvel::preview::finish_confirm_paste(run_->host, text, std::nullopt, std::nullopt); });
  }

  // The dictation begins where the focus is.
  void note_focus() { quorvel::preview::note_dictation_focus(run_->host); }

  // The done cues played so far (each is one output stream).
  std::size_t cues() {
    EXPECT_TRUE(eventually([] { return !thread_running("zenuk-dictation-sound"); }, 30s));
    std::size_t n = 0;
    for (const auto& stream : run_->capture->audio().streams()) n += stream.output;
    return n;
  }

  // How often "Pasted ✓" was said so far.
  std::size_t pasted_said() {
    std::size_t n = 0;
    for (const auto& line : run_->logs.lines())
      n += line.stream == quorvel::log::Stream::Out && line.text == "[zenuk] toast:show \"Pasted ✓\"";
    return n;
  }
  std::string log_text() {
    std::string out;
    for (const auto& line : run_->logs.lines()) out += line.text + "\n";
    return out;
  }

  // The toasts shown so far, as the program logs each one it shows.
  std::vector<std::string> toasts() {
    std::vector<std::string> out;
    const std::string prefix = "[zenuk] toast:show \"";
    for (const auto& line : run_->logs.lines()) {
      if (line.stream != quorvel::log::Stream::Out || !line.text.starts_with(prefix)) continue;
      std::string message = line.text.substr(prefix.size(), line.text.size() - prefix.size() - 1);
      if (message != "Pasted ✓") out.push_back(message);
    }
    return out;
  }

  std::unique_ptr<quorvel::testing::PipelineFixture> run_;
  std::unique_ptr<quorvel::platform::Platform> desktop_;
  std::unique_ptr<Child> owner_;
  std::vector<std::unique_ptr<Child>> apps_;
  std::string dir_;
  std::string primary_before_;
};

// Runs the tests on a worker thread while GTK's loop owns the main thread.
int run_desktop_tests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no X display: run under xvfb-run\n");
    return 1;
  }
  int rc = 0;
  std::thread tests([&] {
    rc = RUN_ALL_TESTS();
    g_idle_add(
        +[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
  gtk_main();
  tests.join();
  return rc;
}

}  // namespace
