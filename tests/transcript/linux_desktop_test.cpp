// The desktop services against a real X11 desktop: Xvfb, a window manager
// that keeps _NET_ACTIVE_WINDOW, the accessibility bus of the test's D-Bus
// session, XTest and the GTK clipboard. GTK's loop owns the main thread;
// the tests run on a worker thread, as the paste does in the program.

#include "platform/linux/desktop_services.hpp"
#include "platform/linux/linux_platform.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quorvel::platform::ClipboardContents;
using quorvel::platform::linux_desktop::DesktopServices;

constexpr std::uint16_t MAC_COMMAND = 55, MAC_V = 9;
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

template <typename Fn>
bool eventually(Fn&& done, std::chrono::milliseconds limit = 8s) {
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
  bool wait_line(const std::string& line, std::chrono::milliseconds limit = 5s) {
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

 private:
  GPid pid_ = 0;
  int in_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class LinuxDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "no X display: run under xvfb-run";
    XCloseDisplay(display);
    if (!window_manager_running()) {
      gchar* openbox = g_find_program_in_path("openbox");
      ASSERT_NE(openbox, nullptr) << "openbox is needed for an active window (scripts/setup installs it)";
      g_free(openbox);
      ASSERT_TRUE(wm_.start({"openbox", "--sm-disable"}, false));
      ASSERT_TRUE(eventually(window_manager_running)) << "openbox did not start";
    }
    ASSERT_TRUE(field_.start({QUORVEL_FIELD_WINDOW}, true));
    ASSERT_TRUE(field_.wait_line("ready")) << "the field window did not start";
    services_ = quorvel::platform::linux_desktop::make_desktop_services();
    ASSERT_TRUE(eventually([&] {
      auto front = services_->frontmost_application();
      return front && front->token == TOKEN;
    })) << "the field window never became the active window";
  }

  Child wm_;
  Child field_;
  std::unique_ptr<DesktopServices> services_;
};

TEST_F(LinuxDesktop, FocusTokenVerdictPasteAndClipboardRestore) {
  auto front = services_->frontmost_application();
  ASSERT_TRUE(front);
  EXPECT_GT(front->pid, 0);
  EXPECT_NE(front->pid, getpid());
  EXPECT_TRUE(services_->activate_application_by_token(TOKEN));
  EXPECT_FALSE(services_->activate_application_by_token("NoSuchApplication"));
  EXPECT_TRUE(services_->prepare_accessibility(TOKEN));

  // The toolkit registers on the accessibility bus shortly after it starts.
  std::optional<quorvel::platform::FocusProbe> probe;
  ASSERT_TRUE(eventually([&] { return (probe = services_->focused_element_probe()).has_value(); }))
      << "no focused element on the accessibility bus (is at-spi2-core installed, and a D-Bus session "
         "running?)";
  EXPECT_EQ(probe->role, "AXTextField");
  EXPECT_TRUE(probe->text_interface);
  EXPECT_TRUE(probe->selected_text_settable);

  // Every format the other application offered, as it offered them.
  auto saved = services_->clipboard_contents();
  ASSERT_TRUE(saved) << saved.error();
  auto has = [&](const std::string& format) {
    return std::any_of(saved->begin(), saved->end(), [&](auto& i) { return i.format == format; });
  };
  EXPECT_TRUE(has("image/png"));
  EXPECT_TRUE(has("UTF8_STRING"));
  auto former = services_->clipboard_text();
  ASSERT_TRUE(former && *former);
  EXPECT_EQ(**former, "former text");

  ASSERT_TRUE(services_->set_clipboard_text("pasted words"));
  auto text = services_->clipboard_text();
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "pasted words");
  {
    auto injector = services_->create_key_injector();
    ASSERT_TRUE(injector) << injector.error();
    ASSERT_TRUE((*injector)->key_down(MAC_COMMAND));
    ASSERT_TRUE((*injector)->key_down(MAC_V));
    ASSERT_TRUE((*injector)->key_up(MAC_V));
    ASSERT_TRUE((*injector)->key_up(MAC_COMMAND));
  }
  EXPECT_TRUE(field_.wait_line("changed:pasted words")) << "Control+V did not paste into the field";

  ASSERT_TRUE(services_->set_clipboard_contents(*saved));
  field_.send("clip");
  EXPECT_TRUE(field_.wait_line("clip-text:former text"));
  EXPECT_TRUE(field_.wait_line("clip-png:same")) << "the image did not come back";

  // The selection, read and replaced through the accessibility bus.
  field_.send("selectall");
  ASSERT_TRUE(field_.wait_line("selected"));
  std::optional<std::string> selected;
  ASSERT_TRUE(
      eventually([&] { return (selected = services_->focused_selected_text()) == "pasted words"; }, 3s))
      << (selected ? *selected : "<none>");
  ASSERT_TRUE(services_->replace_focused_selected_text("polished text"));
  EXPECT_TRUE(field_.wait_line("changed:polished text"));
}

TEST(LinuxDesktopTables, TerminalClassesPasteWithShift) {
  using quorvel::platform::linux_desktop::is_terminal_window_class;
  EXPECT_TRUE(is_terminal_window_class("Gnome-terminal"));
  EXPECT_TRUE(is_terminal_window_class("kitty"));
  EXPECT_TRUE(is_terminal_window_class("konsole"));
  EXPECT_FALSE(is_terminal_window_class("Firefox"));
  EXPECT_FALSE(is_terminal_window_class("XTerm"));  // xterm does not paste with Control+Shift+V
}

TEST(LinuxDesktopTables, AccessibilityRolesMapOntoTheDecisionLists) {
  using quorvel::platform::linux_desktop::ax_role_for_atspi_role;
  struct Row {
    const char* atspi;
    const char* ax;
  } rows[] = {{"entry", "AXTextField"},    {"password text", "AXSecureTextField"},
              {"terminal", "AXTextArea"},  {"document web", "AXWebArea"},
              {"push button", "AXButton"}, {"label", "AXStaticText"},
              {"frame", "AXWindow"},       {"canvas", "canvas"}};
  for (const auto& row : rows) EXPECT_EQ(ax_role_for_atspi_role(row.atspi), row.ax) << row.atspi;
}

}  // namespace

int main(int argc, char** argv) {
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
