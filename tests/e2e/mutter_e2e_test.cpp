// The real executable on a headless GNOME Wayland desktop (mutter with
// XWayland and PipeWire, GNOME's own portal backend started by the bus):
// into an X11 window the text goes in through XTest and the clipboard; into
// a native Wayland window through whatever road the program finds on this
// desktop (the portal's keyboard, its dialog answered by the test's user),
// or, where none types, it says so and leaves the text on the clipboard.
// mutter has no bindings configured here, so the test runs the program's
// commands as a user's desktop shortcut would. The backend and the auth
// service are loopback fakes, the microphone a private sound server's pipe.
// Run in a session of its own (tests/support/in_private_session.sh, its
// ctest command).

#include "desktop_fixture.hpp"

#include "support/headless_mutter.hpp"
#include "support/process.hpp"
#include "support/test_util.hpp"

#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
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
const std::string ASKING = "Your desktop asks whether Quorvel may type the text into your window.";
const std::string PORTAL_APP = "xdg-desktop-portal-gnome";
const std::string TURNED_ON = "turned on the desktop's accessibility";

// A top-level window on the accessibility bus.
struct BusWindow {
  std::string app, role, name;
  bool active = false;
};

// A string the accessibility library handed over, freed.
std::string text(gchar* got) {
  std::string out = got ? got : "";
  g_free(got);
  return out;
}

// Every application's top-level windows on the accessibility bus, read
// afresh (the library keeps what it read before).
std::vector<BusWindow> bus_windows() {
  std::vector<BusWindow> out;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return out;
  atspi_accessible_clear_cache(desktop);
  for (int i = 0, apps = atspi_accessible_get_child_count(desktop, nullptr); i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    std::string app_name = text(atspi_accessible_get_name(app, nullptr));
    for (int j = 0, windows = atspi_accessible_get_child_count(app, nullptr); j < windows; ++j) {
      AtspiAccessible* window = atspi_accessible_get_child_at_index(app, j, nullptr);
      if (!window) continue;
      BusWindow seen{app_name, text(atspi_accessible_get_role_name(window, nullptr)),
                     text(atspi_accessible_get_name(window, nullptr))};
      if (AtspiStateSet* states = atspi_accessible_get_state_set(window)) {
        seen.active = atspi_state_set_contains(states, ATSPI_STATE_ACTIVE);
        g_object_unref(states);
      }
      out.push_back(std::move(seen));
      g_object_unref(window);
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return out;
}

// What Firefox's textarea holds, from the title of its window with the
// keyboard; none while that is not the page's.
std::optional<std::string> firefox_typed() {
  for (const auto& w : bus_windows())
    if (w.active)
      if (auto typed = quorvel::testing::Firefox::typed(w.name)) return typed;
  return std::nullopt;
}

std::string describe(const std::vector<BusWindow>& windows) {
  std::string out = "on the accessibility bus:\n";
  for (const auto& w : windows)
    out += "  " + w.app + ": " + w.role + " \"" + w.name + "\"" + (w.active ? " (active)" : "") + "\n";
  return out;
}

// One element of an application's tree: its role, name and states.
struct BusElement {
  std::string role, name;
  bool focused = false, checked = false, showing = false;
};

// The elements of the active window of the application named `app`
// (none while it has no active window), read afresh.
std::vector<BusElement> active_window_elements(const std::string& app_name) {
  std::vector<BusElement> out;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return out;
  atspi_accessible_clear_cache(desktop);
  std::function<void(AtspiAccessible*, int)> walk = [&](AtspiAccessible* at, int depth) {
    BusElement e{text(atspi_accessible_get_role_name(at, nullptr)),
                 text(atspi_accessible_get_name(at, nullptr))};
    if (AtspiStateSet* states = atspi_accessible_get_state_set(at)) {
      e.focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
      e.checked = atspi_state_set_contains(states, ATSPI_STATE_CHECKED);
      e.showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
      g_object_unref(states);
    }
    out.push_back(std::move(e));
    if (depth > 30 || out.size() > 2000) return;
    for (int i = 0, n = atspi_accessible_get_child_count(at, nullptr); i < n; ++i)
      if (AtspiAccessible* child = atspi_accessible_get_child_at_index(at, i, nullptr)) {
        walk(child, depth + 1);
        g_object_unref(child);
      }
  };
  for (int i = 0, apps = atspi_accessible_get_child_count(desktop, nullptr); i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (text(atspi_accessible_get_name(app, nullptr)) == app_name)
      for (int j = 0, windows = atspi_accessible_get_child_count(app, nullptr); j < windows; ++j) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(app, j, nullptr);
        if (!window) continue;
        AtspiStateSet* states = atspi_accessible_get_state_set(window);
        bool active = states && atspi_state_set_contains(states, ATSPI_STATE_ACTIVE);
        if (states) g_object_unref(states);
        if (active) walk(window, 0);
        g_object_unref(window);
      }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return out;
}

std::string describe(const std::vector<BusElement>& elements) {
  std::string out;
  for (const auto& e : elements)
    out += "  " + e.role + " \"" + e.name + "\"" + (e.focused ? " focused" : "") +
           (e.checked ? " checked" : "") + (e.showing ? "" : " hidden") + "\n";
  return out;
}

// The active window of an application named `app`, if any.
std::optional<BusWindow> active_window_of(const std::string& app) {
  for (auto& w : bus_windows())
    if (w.active && w.app == app) return w;
  return std::nullopt;
}

class GnomeDesktop : public ::testing::Test {
 protected:
  struct Session : quorvel::testing::DesktopSession<HeadlessMutter> {
    Session() { why_not = start(); }
    std::string start() {
      if (auto why = start_user(EMAIL, USER_ID); !why.empty()) return why;
      if (auto why = mutter.start(scratch.path() / "mutter", home->home / "run", LONG_WAIT); !why.empty())
        return why + "\n" + mutter.output();
      if (atspi_init() < 0) return "the accessibility library did not start";
      enabled_before = accessibility_enabled();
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

    // The desktop's accessibility switch as its bus answers it:
    // "(<true>,)" or "(<false>,)", or the error.
    std::string accessibility_enabled() const {
      auto [status, out] =
          tool({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                "--method", "org.freedesktop.DBus.Properties.Get", "org.a11y.Status", "IsEnabled"});
      if (out.ends_with('\n')) out.pop_back();
      return status == 0 ? out : "no answer (" + std::to_string(status) + "): " + out;
    }

    HeadlessMutter& mutter = desktop;
    std::string enabled_before;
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

  // Where the desktop asks whether the program may type (its first
  // keystroke, or the first after the portal's session ended), the test's
  // user lets it from the keyboard: the dialog's switch "Allow remote
  // interaction" on, then "Share" (or, with `refuse_`, Escape). Waits for
  // the paste's end or the dialog; whether it asked.
  static bool approve_if_asked(std::size_t mark) {
    auto& s = *session_;
    auto said = [&](const std::string& part) {
      return s.program->output(mark).find(part) != std::string::npos;
    };
    bool ended = eventually(
        [&] {
          return said(ASKING) || said("toast:show \"Pasted") || said("toast:show \"Copied") ||
                 said("toast:show \"Couldn't");
        },
        LONG_WAIT);
    EXPECT_TRUE(ended) << "the paste neither ended nor asked:\n" << s.program->output(mark);
    if (!said(ASKING)) return false;
    // The user looks before each key: the dialog takes a key only once it
    // shows what the last one did.
    auto dialog = [] { return active_window_elements(PORTAL_APP); };
    auto focused = [](const std::vector<BusElement>& now) {
      for (const auto& e : now)
        if (e.focused) return e;
      return BusElement{};
    };
    auto interaction_allowed = [](const std::vector<BusElement>& now) {
      for (const auto& e : now)
        if (e.role == "check box" && e.name == "Allow remote interaction") return e.checked;
      return false;
    };
    std::vector<BusElement> now;
    EXPECT_TRUE(
        eventually([&] { return focused(now = dialog()).name == "Allow remote interaction"; }, LONG_WAIT))
        << "the desktop's dialog never had the keyboard on its switch; " << describe(bus_windows())
        << describe(now) << s.mutter.output();
    if (refuse_) {
      EXPECT_EQ(s.mutter.press({KEY_ESC}), "");
      return true;
    }
    EXPECT_EQ(s.mutter.press({KEY_SPACE}), "");
    EXPECT_TRUE(eventually([&] { return interaction_allowed(now = dialog()); }, SHORT_WAIT))
        << "the switch did not go on:\n"
        << describe(now);
    for (int tabs = 0; tabs < 6 && focused(now).name.find("Share") == std::string::npos; ++tabs) {
      auto before = focused(now).name;
      EXPECT_EQ(s.mutter.press({KEY_TAB}), "");
      (void)eventually([&] { return focused(now = dialog()).name != before; }, SHORT_WAIT);
    }
    EXPECT_NE(focused(now).name.find("Share"), std::string::npos) << "no way to \"Share\":\n"
                                                                  << describe(now);
    EXPECT_EQ(s.mutter.press({KEY_ENTER}), "");
    return true;
  }

  // One recording started and stopped by the command, which the backend
  // answers with `polished`, and the desktop's dialog answered where it
  // asks (`asked_` says whether it did). mutter has no overlay layer: while it records,
  // the capsule is an X11 window on screen.
  static void record(const std::string& polished) {
    session_->record(
        "über ein Fenster", polished, [] { command("--toggle-recording"); },
        [] {
          ASSERT_TRUE(eventually([] { return visible_x11_capsules(session_->mutter) == 1; }, SHORT_WAIT))
              << "XWayland shows " << visible_x11_capsules(session_->mutter) << " capsules\n"
              << session_->program->output();
          command("--toggle-recording");
        },
        [](std::size_t from) { asked_ = approve_if_asked(from); });
  }

  // The process whose window the X side names active; 0 for a native one.
  static long x_active_pid() {
    auto [status, out] = session_->tool({"xdotool", "getactivewindow", "getwindowpid"});
    return status == 0 ? std::strtol(out.c_str(), nullptr, 10) : 0L;
  }

  static inline std::unique_ptr<Session> session_;
  static inline bool asked_ = false;
  // Whether the test's user refuses the dialog rather than lets it.
  static inline bool refuse_ = false;

  // Ends GNOME's portal backend, as a crash would, once the program has a
  // session of it, and waits until the program heard of it.
  static void end_the_portal_backend() {
    auto& s = *session_;
    auto [status, owner] =
        s.tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                "org.freedesktop.impl.portal.desktop.gnome"});
    ASSERT_EQ(status, 0) << "GNOME's portal backend is not on the bus: " << owner;
    // "(uint32 1234,)"
    auto number = owner.find("uint32 ");
    ASSERT_NE(number, std::string::npos) << owner;
    long pid = std::strtol(owner.c_str() + number + 7, nullptr, 10);
    ASSERT_GT(pid, 0) << owner;
    std::size_t mark = s.program->line_count();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0)
        << "process " << pid << ": " << std::strerror(errno);
    ASSERT_TRUE(s.program->wait_containing("the desktop's portal backend ended", LONG_WAIT, mark))
        << s.program->output(mark);
  }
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
// or a window nothing names, nothing is typed blindly and the text waits
// on the clipboard.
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
  // GNOME names no focused window: one the bus does not show is nobody's
  // to type into, whatever keyboard the desktop offers.
  const bool reaches = on_the_bus && (road == "virtual keyboard" || road == "RemoteDesktop portal" ||
                                      road == "AT-SPI text insertion");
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

// GNOME names no focused window to a session's client: the accessibility
// bus is where the program finds it, and Firefox joins that bus only while
// the desktop's accessibility is on. The program turned it on at its start
// (the desktop's settings store keeps it), so a Firefox started after that
// with accessibility left at its default shows its focused textarea there,
// and the dictation lands byte for byte through GNOME's portal keyboard.
TEST_F(GnomeDesktop, FirefoxStartedAfterTheProgramTurnedOnAccessibilityGetsTheDictation) {
  auto& s = *session_;
  EXPECT_EQ(s.enabled_before, "(<false>,)")
      << "the desktop's accessibility was on before the program started";
  EXPECT_NE(s.program->output().find(TURNED_ON), std::string::npos) << s.program->output();
  EXPECT_EQ(s.accessibility_enabled(), "(<true>,)");
  auto [status, stored] =
      s.tool({"gsettings", "get", "org.gnome.desktop.interface", "toolkit-accessibility"});
  EXPECT_EQ(stored, "true\n") << "the settings store holds " << stored << " (" << status << ")";

  quorvel::testing::Firefox firefox(s.mutter.client_env(s.home->env));
  ASSERT_TRUE(firefox.process->started()) << "firefox-esr is not installed (scripts/setup installs it)";
  ASSERT_TRUE(eventually([] { return firefox_typed() == ""; }, LONG_WAIT))
      << "Firefox's page never had the keyboard on the accessibility bus; " << describe(bus_windows())
      << firefox.process->output();
  s.copy_as_the_user("the user's words");
  if (HasFatalFailure()) return;
  const std::string text = "Größe, été — Привет 🎉";
  std::size_t mark = s.program->line_count();
  record(text);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] { return firefox_typed() == text; }, LONG_WAIT))
      << "Firefox holds " << ::testing::PrintToString(firefox_typed()) << "\n"
      << s.program->output(mark);
  s.expect_pasted_and_restored(mark, "the user's words");
}

// kwrite on its Wayland platform: Qt joins the accessibility bus the
// program turned on, its focused object a group holding the editor; the
// dictation goes in through the portal's keyboard, and what kwrite saves
// shows nothing else went in.
TEST_F(GnomeDesktop, KwriteOnItsWaylandPlatformGetsTheDictation) {
  auto& s = *session_;
  auto dir = s.scratch.path() / "kwrite";
  std::filesystem::create_directories(dir);
  auto file = dir / "notes.txt";
  { std::ofstream created(file); }
  auto env = s.mutter.client_env();
  env.push_back("QT_QPA_PLATFORM=wayland");
  env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
  Process kwrite({"kwrite", file.string()}, env);
  ASSERT_TRUE(kwrite.started()) << "kwrite is not installed (scripts/setup installs it)";
  ASSERT_TRUE(eventually([] { return active_window_of("kwrite").has_value(); }, LONG_WAIT))
      << "kwrite never had the keyboard on the accessibility bus; " << describe(bus_windows())
      << kwrite.output();
  auto saved = [&] {
    std::ifstream in(file, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
    // kwrite ends the file's last line on saving.
    if (text.ends_with('\n')) text.pop_back();
    return text;
  };
  s.copy_as_the_user("the user's words");
  if (HasFatalFailure()) return;
  const std::string text = "Größe, été — Привет 🎉";
  std::size_t mark = s.program->line_count();
  record(text);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s.program->wait_containing("toast:show \"Pasted ✓\"", LONG_WAIT, mark))
      << s.program->output(mark);
  // A letter typed by hand after it, then saved: the file shows whether
  // anything else went in.
  ASSERT_EQ(s.mutter.press({KEY_X}), "");
  EXPECT_TRUE(eventually(
      [&] {
        (void)s.mutter.chord({KEY_LEFTCTRL}, {KEY_S});
        return saved().ends_with("x");
      },
      LONG_WAIT))
      << "kwrite saved " << ::testing::PrintToString(saved());
  EXPECT_EQ(saved(), text + "x");
  s.expect_pasted_and_restored(mark, "the user's words");
}

// GNOME's portal backend ends after an approved paste (it crashed, or was
// updated): the program hears its bus name go, and the next dictation asks
// the desktop again and lands.
TEST_F(GnomeDesktop, AfterThePortalBackendEndedTheNextDictationAsksAgainAndLands) {
  GnomeDesktop::dictate_into_a_native_field(true);
  if (HasFatalFailure()) return;
  end_the_portal_backend();
  if (HasFatalFailure()) return;
  GnomeDesktop::dictate_into_a_native_field(true);
  EXPECT_TRUE(asked_) << "the desktop was not asked again";
}

// Holds the desktop portal's bus name in place of the portal, as a
// desktop whose portal has stopped: the bus starts no other while it is
// held, and nothing answers there. Queued before the portal ends, so that
// the name passes to the holder with no gap.
struct PortalStopped {
  GDBusConnection* bus = nullptr;
  std::string why_not;
  PortalStopped() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address)
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    g_free(address);
    if (!bus) {
      why_not = std::string("no session bus: ") + (error ? error->message : "");
      if (error) g_error_free(error);
      return;
    }
    auto owner_pid = [&]() -> long {
      GVariant* got = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", NAME), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (!got) return 0;
      guint32 pid = 0;
      g_variant_get(got, "(u)", &pid);
      g_variant_unref(got);
      return pid;
    };
    auto owner = [&] {
      GVariant* got = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
          g_variant_new("(s)", NAME), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      std::string out;
      if (got) {
        const gchar* name = nullptr;
        g_variant_get(got, "(&s)", &name);
        out = name;
        g_variant_unref(got);
      }
      return out;
    };
    long pid = owner_pid();
    if (pid <= 0) {
      why_not = "the desktop portal is not on the bus";
      return;
    }
    GVariant* queued = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", NAME, 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!queued) {
      why_not = std::string("the portal's name could not be queued for: ") + error->message;
      g_error_free(error);
      return;
    }
    g_variant_unref(queued);
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
      why_not = "process " + std::to_string(pid) + ": " + std::strerror(errno);
      return;
    }
    const std::string self = g_dbus_connection_get_unique_name(bus);
    if (!eventually([&] { return owner() == self; }, std::chrono::seconds(15)))
      why_not = "the portal's name did not pass to the holder; " + owner() + " holds it";
  }
  ~PortalStopped() {
    // Closing lets the name go: the bus starts the portal again when next asked.
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
  static constexpr const char* NAME = "org.freedesktop.portal.Desktop";
};

// The desktop's keyboard is not had at paste time, the user refused the
// dialog or the desktop's portal has stopped: the GTK field, which takes
// text at its caret, still gets the dictation there, and the user's
// clipboard is left alone.
TEST_F(GnomeDesktop, WithoutTheDesktopsKeyboardTheTextGoesInAtTheCaretOfAFieldThatTakesIt) {
  auto& s = *session_;
  struct Case {
    std::string what;
    bool refuse;
  };
  for (const auto& c : {Case{"the user refuses the dialog", true}, Case{"the portal has stopped", false}}) {
    SCOPED_TRACE(c.what);
    // The session the desktop granted before ends with its backend, so
    // that the dictation needs the keyboard anew.
    std::optional<PortalStopped> stopped;
    if (c.refuse) {
      end_the_portal_backend();
      if (HasFatalFailure()) return;
    } else {
      stopped.emplace();
      ASSERT_EQ(stopped->why_not, "");
    }
    refuse_ = c.refuse;
    std::size_t mark = s.program->line_count();
    GnomeDesktop::dictate_into_a_native_field(true);
    refuse_ = false;
    if (HasFatalFailure()) return;
    EXPECT_EQ(asked_, c.refuse) << "whether the desktop asked";
    EXPECT_NE(s.program->output(mark).find("no keystroke into this window"), std::string::npos)
        << s.program->output(mark);
  }
}

}  // namespace
