// The real executable under the suite's X server: its first line, then its
// loop, which a second launch of the same program hands its link to.

#include "build_settings.hpp"
#include "shell/launch_options.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Xlib's macros come last, after every header that has names like theirs.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto LIMIT = 30s;

struct Scratch {
  fs::path root;
  Scratch() {
    char tmpl[] = "/tmp/quorvel-exe-test-XXXXXX";
    root = mkdtemp(tmpl);
    for (const char* v : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      fs::create_directory(root / v);
      fs::permissions(root / v, fs::perms::owner_all);
    }
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The test's own environment, with every user folder in the scratch folder.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.starts_with("XDG_")) continue;
      env.push_back(kv);
    }
    for (const char* v : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      env.push_back(std::string(v) + "=" + (root / v).string());
    }
    return env;
  }
};

struct Child {
  pid_t pid = -1;
  int out = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  bool running() {
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
  }
  // Reads the output up to the first line feed.
  std::optional<std::string> first_line(std::chrono::milliseconds limit) {
    if (!read_until([&] { return output.find('\n') != std::string::npos; }, limit)) return std::nullopt;
    return output.substr(0, output.find('\n'));
  }
  // Reads until the output holds the line, or the program ends.
  bool saw_line(const std::string& line, std::chrono::milliseconds limit) {
    return read_until([&] { return has_line(line); }, limit);
  }
  // Reads until the output holds one more line of one of `lines` than
  // `seen`, or the program ends.
  bool saw_another(const std::vector<std::string>& lines, std::size_t seen, std::chrono::milliseconds limit) {
    return read_until([&] { return count_lines(lines) > seen; }, limit);
  }
  std::size_t count_lines(const std::vector<std::string>& lines) const {
    std::size_t n = 0;
    for (const auto& line : lines) {
      for (auto at = ("\n" + output).find("\n" + line + "\n"); at != std::string::npos;
           at = ("\n" + output).find("\n" + line + "\n", at + 1))
        ++n;
    }
    return n;
  }
  bool has_line(const std::string& line) const {
    return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
  }
  // Reads what is left once the program has ended.
  void drain(std::chrono::milliseconds limit) {
    (void)read_until([] { return false; }, limit);
  }
  // Everything the program wrote so far, both streams.
  std::string output;

 private:
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(out, buffer, sizeof buffer);
      if (n <= 0) return done();
      output.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
};

// `program` with `args` and `env`, its standard output and error on `out`
// and `err` (write ends this process closes once the child has them) and
// `shut` closed in it.
Child spawn_with(const char* program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, int out, int err, std::initializer_list<int> shut) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  for (int fd : shut) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Child child;
  EXPECT_EQ(posix_spawnp(&child.pid, program, &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out);
  if (err != out) ::close(err);
  return child;
}

Child start(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const char* program = QUORVEL_EXECUTABLE) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  // Both streams into one pipe: the crash-reporting line goes to standard
  // error and must still come before anything else the program prints.
  Child child = spawn_with(program, args, env, pipefd[1], pipefd[1], {pipefd[0]});
  child.out = pipefd[0];
  return child;
}

// Whether a top-level window of the process with this role is on screen;
// nothing when there is no such window (a window never shown has none yet).
std::optional<bool> window_viewable(pid_t pid, const std::string& role) {
  // Windows of other processes come and go while the tree is read; Xlib's
  // default handler would end this program on the first such BadWindow. A
  // failed request just leaves that window out.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::nullopt;
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  Atom role_atom = XInternAtom(dpy, "WM_WINDOW_ROLE", False);
  auto property = [&](::Window w, Atom name, Atom type) -> std::optional<std::string> {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, name, 0, 1024, False, type, &actual, &format, &count, &after, &data) !=
            Success ||
        !data)
      return std::nullopt;
    std::string bytes(reinterpret_cast<char*>(data), format == 32 ? count * sizeof(long) : count);
    XFree(data);
    return bytes;
  };
  std::optional<bool> found;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      auto owner = property(children[i], pid_atom, XA_CARDINAL);
      if (!owner || owner->size() < sizeof(long)) continue;
      long value = 0;
      std::memcpy(&value, owner->data(), sizeof value);
      if (value != pid || property(children[i], role_atom, XA_STRING) != role) continue;
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(dpy, children[i], &attributes)) found = attributes.map_state == IsViewable;
    }
    if (children) XFree(children);
  }
  XCloseDisplay(dpy);
  return found;
}

bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + LIMIT;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The environment with one variable set to a value, or left out.
std::vector<std::string> with(std::vector<std::string> env, const std::string& name,
                              std::optional<std::string> value) {
  std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(name + "="); });
  if (value) env.push_back(name + "=" + *value);
  return env;
}

// What the process started with: its environment as the kernel keeps it.
std::vector<std::string> environment_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> env;
  for (std::string kv; std::getline(in, kv, '\0');) env.push_back(kv);
  return env;
}

// The processes whose parent is `pid`, with their command names.
std::vector<std::pair<pid_t, std::string>> children_of(pid_t pid) {
  std::vector<std::pair<pid_t, std::string>> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // A process that ends while it is read fails the read (ESRCH): a
    // stream's own line read takes that as no line, where reading the
    // buffer directly throws.
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid ...": the command may hold spaces and brackets.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid)
      out.emplace_back(std::stoi(name), stat.substr(open + 1, close - open - 1));
  }
  return out;
}

constexpr const char* AUTH_URL_LINE = "[quorvel] second launch: \"quorvel-auth-url\" sent to the page";

TEST(Executable, StartsRunsSetUpAndTakesASecondLaunch) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "needs an X display (scripts/test provides one)";
  Scratch scratch;
  auto env = scratch.environment();

  Child first = start({QUORVEL_EXECUTABLE}, env);
  auto line = first.first_line(LIMIT);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "[quorvel] Sentry disabled (QUORVEL_SENTRY_DSN is empty)");

  // The first process listens for later launches once the host is built.
  fs::path socket = scratch.root / "XDG_RUNTIME_DIR" / "com.quorvel.app" / "instance.sock";
  ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
  // The settings window starts hidden (behind the tray).
  EXPECT_NE(window_viewable(first.pid, "main"), true);

  // At once, as a user who starts it again right away: set-up may still be
  // running, and the window must come forward all the same.
  Child second = start({QUORVEL_EXECUTABLE, "quorvel://auth/callback?code=abc123"}, env);
  auto status = second.wait(LIMIT);
  ASSERT_TRUE(status) << "the second launch did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(first.running());
  // The running instance passed the link to its page and brought the
  // settings window forward.
  EXPECT_TRUE(first.saw_line(AUTH_URL_LINE, LIMIT)) << first.output;
  EXPECT_TRUE(eventually([&] { return window_viewable(first.pid, "main") == true; }));
}

// A launch while the first process is still starting its toolkit and web
// engine (seconds on a busy machine) is taken too, and its link reaches the
// page once the first process is up.
TEST(Executable, ALaunchWhileTheFirstIsStillStartingIsTakenToo) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "needs an X display (scripts/test provides one)";
  Scratch scratch;
  auto env = scratch.environment();
  fs::path hold = scratch.root / "toolkit-hold";
  auto held = env;
  held.push_back(std::string("GTK_MODULES=") + QUORVEL_HOLD_TOOLKIT_MODULE);
  held.push_back("QUORVEL_TEST_TOOLKIT_HOLD=" + hold.string());
  Child first = start({QUORVEL_EXECUTABLE}, held);
  ASSERT_TRUE(eventually([&] { return fs::exists(hold.string() + ".waiting") || !first.running(); }));
  ASSERT_TRUE(first.running()) << first.output;

  Child second = start({QUORVEL_EXECUTABLE, "quorvel://auth/callback?code=abc123"}, env);
  auto status = second.wait(LIMIT);
  ASSERT_TRUE(status) << "the second launch did not end";
  EXPECT_EQ(*status, 0) << "the first process did not take the launch";

  std::ofstream(hold) << "go\n";
  EXPECT_TRUE(first.saw_line(AUTH_URL_LINE, LIMIT)) << first.output;
  EXPECT_TRUE(first.running());
}

// Asked to end from outside, the program finishes up and ends with status 0:
// on SIGTERM (logout, shutdown), on SIGINT (Control+C in a terminal), and
// when its session bus goes away (the session ended before any signal came).
TEST(Executable, EndsCleanlyWhenAskedToOrWhenItsSessionBusGoes) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "needs an X display (scripts/test provides one)";
  constexpr const char* ENDING = "[quorvel] asked to end; finishing up";
  constexpr const char* SESSION_ENDING = "[quorvel] the session is ending; writing what is kept";
  struct Case {
    const char* what;
    int signal;  // 0: the program's own session bus is ended instead
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"session bus", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch scratch;
    auto env = scratch.environment();
    // A Child ends its process when it goes, so it is never copied.
    std::unique_ptr<Child> bus;
    if (c.signal == 0) {
      bus.reset(new Child(
          start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, env, "dbus-daemon")));
      auto address = bus->first_line(LIMIT);
      ASSERT_TRUE(address) << "dbus-daemon did not start: " << bus->output;
      std::erase_if(env, [](const std::string& kv) { return kv.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
      env.push_back("DBUS_SESSION_BUS_ADDRESS=" + *address);
    }
    Child app = start({QUORVEL_EXECUTABLE}, env);
    // Set-up has run once the session's end is watched.
    ASSERT_TRUE(app.saw_line("[quorvel] the session bus is watched for the session's end", LIMIT))
        << app.output;
    if (c.signal != 0) {
      ASSERT_EQ(::kill(app.pid, c.signal), 0);
    } else {
      ASSERT_EQ(::kill(bus->pid, SIGTERM), 0);
      ASSERT_TRUE(bus->wait(LIMIT));
    }
    EXPECT_TRUE(app.saw_line(ENDING, LIMIT)) << app.output;
    EXPECT_EQ(app.has_line(SESSION_ENDING), c.signal == 0) << app.output;
    auto status = app.wait(LIMIT);
    ASSERT_TRUE(status) << "the program did not end:\n" << app.output;
    EXPECT_EQ(*status, 0) << app.output;
  }
}

TEST(Executable, AnActionCommandStartsTheAppAndLaterOnesAreHandedOver) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "needs an X display (scripts/test provides one)";
  Scratch scratch;
  auto env = scratch.environment();

  // With nothing running, the command a desktop shortcut runs starts the app.
  Child first = start({QUORVEL_EXECUTABLE, "--toggle-recording"}, env);
  auto line = first.first_line(LIMIT);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "[quorvel] Sentry disabled (QUORVEL_SENTRY_DSN is empty)");
  fs::path socket = scratch.root / "XDG_RUNTIME_DIR" / "com.quorvel.app" / "instance.sock";
  ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));

  for (const char* action : {"--polish-selection", "--push-to-talk-release", "--cancel-recording"}) {
    SCOPED_TRACE(action);
    const std::string acted = std::string("[quorvel] second launch: ") + action;
    const std::string ignored = acted + " ignored, Quorvel is still starting";
    // Until set-up has returned, the app says it ignores the action; then it acts.
    std::size_t answered = first.count_lines({acted, ignored});
    bool done = eventually([&] {
      Child later = start({QUORVEL_EXECUTABLE, action}, env);
      auto status = later.wait(LIMIT);
      if (!status || *status != 0) {
        ADD_FAILURE() << "the launch did not end with status 0: " << later.output;
        return true;
      }
      if (!first.saw_another({acted, ignored}, answered, LIMIT)) {
        ADD_FAILURE() << "the app did not take the launch:\n" << first.output;
        return true;
      }
      ++answered;
      return first.has_line(acted);
    });
    EXPECT_TRUE(done) << first.output;
  }
  EXPECT_TRUE(first.running());
}

// Windows need X11, so the application goes there whatever GDK_BACKEND the
// user set for every program, and what it starts still gets the user's own.
TEST(Executable, StartsOnXWhateverBackendTheUserPrefers) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "needs an X display (scripts/test provides one)";
  struct Case {
    const char* backend;
    std::optional<std::string> wayland_display;
  } cases[] = {
      {"wayland", std::nullopt},
      {"wayland", "quorvel-test-no-compositor"},
      {"wayland,x11", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("GDK_BACKEND=") + c.backend);
    Scratch scratch;
    auto env =
        with(with(scratch.environment(), "GDK_BACKEND", c.backend), "WAYLAND_DISPLAY", c.wayland_display);

    Child first = start({QUORVEL_EXECUTABLE}, env);
    fs::path socket = scratch.root / "XDG_RUNTIME_DIR" / "com.quorvel.app" / "instance.sock";
    ASSERT_TRUE(eventually([&] { return fs::exists(socket) || !first.running(); }));
    ASSERT_TRUE(first.running()) << (first.drain(1s), first.output);

    // The loop runs: it takes a second launch, which needs no display of
    // its own, and brings the settings window forward on X.
    Child second =
        start({QUORVEL_EXECUTABLE, "quorvel://auth/callback?code=abc123"}, with(env, "DISPLAY", {}));
    auto status = second.wait(LIMIT);
    ASSERT_TRUE(status) << "the second launch did not end";
    EXPECT_EQ(*status, 0) << (second.drain(1s), second.output);
    EXPECT_TRUE(first.saw_line(AUTH_URL_LINE, LIMIT)) << first.output;
    EXPECT_TRUE(eventually([&] { return window_viewable(first.pid, "main") == true; }));

    // The page's processes started with the user's setting, not the one the
    // toolkit was started with.
    std::vector<std::pair<pid_t, std::string>> helpers;
    EXPECT_TRUE(eventually([&] {
      helpers = children_of(first.pid);
      return std::any_of(helpers.begin(), helpers.end(),
                         [](const auto& h) { return h.second.starts_with("WebKit"); });
    })) << "no page process started";
    for (const auto& [pid, name] : helpers) {
      if (!name.starts_with("WebKit")) continue;
      auto seen = environment_of(pid);
      // A process that has ended meanwhile (the engine replaces some) shows
      // no environment at all.
      if (seen.empty()) continue;
      auto backend = std::find_if(seen.begin(), seen.end(),
                                  [](const std::string& kv) { return kv.starts_with("GDK_BACKEND="); });
      EXPECT_TRUE(backend != seen.end() && *backend == std::string("GDK_BACKEND=") + c.backend)
          << name << " started without the user's GDK_BACKEND: "
          << (backend != seen.end() ? *backend : std::string("none"));
    }
  }
}

TEST(Executable, WithoutAnXDisplayEndsWithOneLineAndStatusOne) {
  struct Case {
    const char* what;
    std::optional<std::string> display, wayland_display, backend;
  } cases[] = {
      {"no display at all", std::nullopt, std::nullopt, std::nullopt},
      {"a Wayland socket that nobody serves", std::nullopt, "quorvel-test-no-compositor", "wayland"},
      {"an X display that no server serves", ":4271", std::nullopt, "wayland,x11"},
      {"an empty DISPLAY", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch scratch;
    auto env =
        with(with(with(scratch.environment(), "DISPLAY", c.display), "WAYLAND_DISPLAY", c.wayland_display),
             "GDK_BACKEND", c.backend);
    Child app = start({QUORVEL_EXECUTABLE}, env);
    auto status = app.wait(LIMIT);
    ASSERT_TRUE(status) << "it did not end";
    app.drain(1s);
    EXPECT_EQ(*status, 1) << app.output;  // neither success nor a signal
    EXPECT_TRUE(app.output.starts_with("[quorvel] Quorvel cannot start: it needs an X11 display"))
        << app.output;
    EXPECT_EQ(std::count(app.output.begin(), app.output.end(), '\n'), 1) << app.output;
    // It ended before crash reporting started: no record of a crash.
    EXPECT_FALSE(fs::exists(scratch.root / "XDG_CACHE_HOME" / "com.quorvel.app" / "pending-crash-report"));
  }
}

// The desktop's notifications service on a private session bus, served from
// its own thread; it keeps what it was asked to show.
// Puts DISPLAY and the session bus's address back as they were when it goes.
struct KeptEnvironment {
  std::vector<std::pair<const char*, std::optional<std::string>>> kept;
  KeptEnvironment() {
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
      const char* value = std::getenv(name);
      kept.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~KeptEnvironment() {
    for (const auto& [name, value] : kept) {
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
};

class FakeNotifications {
 public:
  struct Shown {
    std::string app, summary, body;
  };
  explicit FakeNotifications(bool markup) : markup_(markup) {
    // The test bus unsets DISPLAY and replaces the session bus's address in
    // this whole process; the cases after this one need both.
    KeptEnvironment kept;
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      serve();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [this] { return owned_; });
  }
  ~FakeNotifications() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    if (connection_) g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    KeptEnvironment kept;
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  const std::string& address() const { return address_; }
  bool owned() {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  void serve() {
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) return;
    static const char* XML =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'><arg type='s'/><arg type='u'/><arg type='s'/><arg type='s'/><arg type='s'/>"
        "<arg type='as'/><arg type='a{sv}'/><arg type='i'/><arg type='u' direction='out'/></method>"
        "</interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(XML, nullptr);
    static const GDBusInterfaceVTable VTABLE{
        [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* args,
           GDBusMethodInvocation* call,
           gpointer self) { static_cast<FakeNotifications*>(self)->answer(method, args, call); },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0],
                                      &VTABLE, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* got = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    std::lock_guard lock(mutex_);
    if (got) {
      guint32 answer = 0;
      g_variant_get(got, "(u)", &answer);
      owned_ = answer == 1;
      g_variant_unref(got);
    }
    changed_.notify_all();
  }
  void answer(const char* method, GVariant* args, GDBusMethodInvocation* call) {
    if (std::strcmp(method, "GetCapabilities") == 0) {
      const char* with_markup[] = {"body", "body-markup", nullptr};
      const char* plain[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", markup_ ? with_markup : plain));
      return;
    }
    const char *app = nullptr, *summary = nullptr, *body = nullptr;
    g_variant_get(args, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                  nullptr);
    {
      std::lock_guard lock(mutex_);
      shown_.push_back({app, summary, body});
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 7u));
  }

  bool markup_;
  GTestDBus* bus_ = nullptr;
  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool owned_ = false;
  std::vector<Shown> shown_;
};

TEST(Executable, WithoutAnXDisplayTheDesktopShowsTheSameText) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> display;
    bool markup;
    std::string body;
  } cases[] = {
      {"started from a menu, no DISPLAY",
       {QUORVEL_EXECUTABLE},
       std::nullopt,
       false,
       "Quorvel cannot start: it needs an X11 display (XWayland on a Wayland desktop), and DISPLAY is not "
       "set"},
      // A desktop-bound key with no app running starts the app.
      {"a desktop-bound command, a dead display, a server that reads markup",
       {QUORVEL_EXECUTABLE, "--toggle-recording"},
       ":4271<&",
       true,
       "Quorvel cannot start: it needs an X11 display (XWayland on a Wayland desktop), and the X display "
       ":4271&lt;&amp; cannot be opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNotifications desktop(c.markup);
    ASSERT_TRUE(desktop.owned()) << "the fake notifications service could not take its name";
    Scratch scratch;
    auto env =
        with(with(with(with(scratch.environment(), "DISPLAY", c.display), "WAYLAND_DISPLAY", std::nullopt),
                  "GDK_BACKEND", std::nullopt),
             "DBUS_SESSION_BUS_ADDRESS", desktop.address());
    Child app = start(c.args, env);
    auto status = app.wait(LIMIT);
    ASSERT_TRUE(status) << "it did not end";
    app.drain(1s);
    EXPECT_EQ(*status, 1) << app.output;
    EXPECT_EQ(std::count(app.output.begin(), app.output.end(), '\n'), 1) << app.output;
    auto shown = desktop.shown();
    ASSERT_EQ(shown.size(), 1u) << app.output;
    EXPECT_EQ(shown[0].app, "Quorvel");
    EXPECT_EQ(shown[0].summary, "Quorvel");
    EXPECT_EQ(shown[0].body, c.body);
    // The line says the same, unescaped.
    std::string line = app.output.substr(0, app.output.find('\n'));
    EXPECT_EQ(line.find("Quorvel cannot start"), std::string("[quorvel] ").size()) << line;
  }
}

// Stands in for a first instance that holds the lock and then never answers.
struct SilentInstance {
  int lock = -1;
  int listener = -1;
  SilentInstance(const fs::path& dir, bool listening) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    if (!listening) return;
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir / "instance.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Connections wait in the backlog: nobody ever reads or answers them.
    EXPECT_EQ(::listen(listener, 8), 0);
  }
  ~SilentInstance() {
    if (listener >= 0) ::close(listener);
    if (lock >= 0) ::close(lock);
  }
};

TEST(Executable, ASecondLaunchThatIsNotAnsweredEndsWithOneLineAndNoCrash) {
  struct Case {
    const char* what;
    bool listening;
  } cases[] = {
      {"the running instance never answers", true},
      {"the running instance has no socket", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch scratch;
    SilentInstance silent(scratch.root / "XDG_RUNTIME_DIR" / "com.quorvel.app", c.listening);
    // The record of an earlier crash belongs to the instance that stays.
    fs::path record = scratch.root / "XDG_CACHE_HOME" / "com.quorvel.app" / "pending-crash-report";
    fs::create_directories(record.parent_path());
    const std::string earlier = "quorvel-crash 1\nkind=signal\nsignal=11\nsignal_name=SIGSEGV\n";
    std::ofstream(record) << earlier;
    Child second = start({QUORVEL_EXECUTABLE, "quorvel://auth/callback?code=abc123"}, scratch.environment());
    auto status = second.wait(LIMIT);
    ASSERT_TRUE(status) << "the second launch did not end";
    EXPECT_EQ(*status, 1) << second.output;  // neither success nor a signal
    second.drain(1s);
    EXPECT_TRUE(
        second.output.starts_with("[quorvel] Quorvel is already running but did not take this launch: "))
        << second.output;
    EXPECT_EQ(std::count(second.output.begin(), second.output.end(), '\n'), 1) << second.output;
    // It ended before crash reporting started: it neither took the earlier
    // record nor wrote one of its own.
    std::ifstream in(record);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), earlier);
    EXPECT_EQ(std::distance(fs::directory_iterator(record.parent_path()), fs::directory_iterator()), 1);
  }
}

// What a short-lived command printed on each stream, and how it ended.
struct Answer {
  std::optional<int> status;
  std::string out, err;
};

Answer run_command(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe(out_pipe), 0);
  EXPECT_EQ(::pipe(err_pipe), 0);
  Child child = spawn_with(QUORVEL_EXECUTABLE, args, env, out_pipe[1], err_pipe[1], {});
  Answer answer;
  answer.status = child.wait(LIMIT);
  for (auto [fd, text] : {std::pair{out_pipe[0], &answer.out}, std::pair{err_pipe[0], &answer.err}}) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      text->append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  }
  return answer;
}

// --help and --version answer on standard output whether or not Quorvel
// runs, and start or disturb nothing; an unknown option is refused with
// status 2. --quit ends a running Quorvel and starts none.
TEST(Executable, AnswersItsOptionsAndQuitsARunningApp) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "needs an X display (scripts/test provides one)";
  Scratch scratch;
  auto env = scratch.environment();
  fs::path socket = scratch.root / "XDG_RUNTIME_DIR" / "com.quorvel.app" / "instance.sock";
  const std::string version = "Quorvel " + std::string(quorvel::build_settings::VERSION) + "\n";

  auto answers_alone = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const char* help : {"--help", "-h"}) {
      auto answer = run_command({QUORVEL_EXECUTABLE, help}, env);
      EXPECT_EQ(answer.status, 0);
      EXPECT_TRUE(answer.out.starts_with("Usage: quorvel [OPTION] [quorvel://LINK]\n")) << answer.out;
      for (const auto& known : quorvel::lib::LAUNCH_OPTIONS)
        EXPECT_NE(answer.out.find("  " + std::string(known.option) + " "), std::string::npos) << known.option;
      EXPECT_EQ(answer.err, "");
    }
    // An option after a link is still an option.
    auto answer = run_command({QUORVEL_EXECUTABLE, "quorvel://auth/callback?code=abc123", "--version"}, env);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.out, version);
    EXPECT_EQ(answer.err, "");
    for (const char* unknown : {"--bogus", "-x", "--toggle-recordings"}) {
      answer = run_command({QUORVEL_EXECUTABLE, unknown}, env);
      EXPECT_EQ(answer.status, 2) << unknown;
      EXPECT_EQ(answer.out, "");
      EXPECT_TRUE(answer.err.starts_with("quorvel: unknown option " + std::string(unknown) + "\n"))
          << answer.err;
    }
  };
  answers_alone("nothing runs");
  EXPECT_FALSE(fs::exists(socket)) << "an answer started the app";
  auto quit = run_command({QUORVEL_EXECUTABLE, "--quit"}, env);
  EXPECT_EQ(quit.status, 0);
  EXPECT_EQ(quit.err, "quorvel: Quorvel is not running\n");
  EXPECT_FALSE(fs::exists(socket)) << "--quit started the app";

  Child first = start({QUORVEL_EXECUTABLE}, env);
  ASSERT_TRUE(first.first_line(LIMIT));
  ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
  answers_alone("Quorvel runs");
  EXPECT_TRUE(first.running());
  quit = run_command({QUORVEL_EXECUTABLE, "--quit"}, env);
  EXPECT_EQ(quit.status, 0) << quit.err;
  auto status = first.wait(LIMIT);
  ASSERT_TRUE(status) << "--quit did not end the running app:\n" << first.output;
  EXPECT_EQ(*status, 0);
  first.drain(1s);
  EXPECT_TRUE(first.has_line("[quorvel] second launch: --quit")) << first.output;
  EXPECT_EQ(first.output.find("second launch: \"quorvel-auth-url\""), std::string::npos) << first.output;
}

}  // namespace
