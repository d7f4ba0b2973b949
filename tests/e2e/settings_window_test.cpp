// The settings window of the real executable as its users meet it: a
// desktop of its own (Xvfb, openbox, the accessibility bus of the D-Bus
// session), the backend and the auth service as loopback fakes on the
// addresses the build compiled in, the keyboard through xdotool, and the
// window read through AT-SPI, as a screen reader reads it. The program runs in
// a network namespace of its own (see its ctest command).

#include "accessible_tree.hpp"
#include "x_desktop.hpp"

#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quorvel::testing::eventually;
using quorvel::testing::find_program_on_path;
using quorvel::testing::Process;
using quorvel::testing::run;
using quorvel::testing::Scripted;
using quorvel::testing::SignedInHome;

// Generous: a loaded two-core machine starts a web view slowly.
constexpr auto LONG_WAIT = 90s;
constexpr auto SHORT_WAIT = 20s;
const std::string EMAIL = "settings@example.com";
const std::string USER_ID = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
const std::string LINK_CODE = "abcdefghijklmnopqrst";

using quorvel::testing::activate;
using quorvel::testing::Element;
using quorvel::testing::Snapshot;

::testing::AssertionResult press_where(const std::string& role,
                                       const std::function<bool(const std::string&)>& named,
                                       const std::string& what) {
  return quorvel::testing::press_where(role, named, what, LONG_WAIT);
}
::testing::AssertionResult press(const std::string& role, const std::string& name) {
  return quorvel::testing::press(role, name, LONG_WAIT);
}
::testing::AssertionResult shows(const std::string& role, const std::string& name,
                                 std::chrono::milliseconds limit = LONG_WAIT) {
  return quorvel::testing::shows(role, name, limit);
}

// The centre of an element on the screen, where a pointer would hover it.
std::optional<std::pair<int, int>> centre_of(const Element& e) {
  AtspiComponent* c = atspi_accessible_get_component_iface(e.accessible);
  if (!c) return std::nullopt;
  AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr);
  g_object_unref(c);
  if (!r) return std::nullopt;
  std::optional<std::pair<int, int>> at;
  if (r->width > 0 && r->height > 0) at = std::make_pair(r->x + r->width / 2, r->y + r->height / 2);
  g_free(r);
  return at;
}

// The tooltip windows on the screen: the toolkit draws a tooltip in a
// window of its own, which it marks with the tooltip window type.
std::vector<std::string> shown_tooltips() {
  std::vector<std::string> out;
  auto tree = run({"xwininfo", "-root", "-children"});
  std::size_t at = 0;
  while ((at = tree.second.find("0x", at)) != std::string::npos) {
    std::size_t end = tree.second.find_first_not_of("0123456789abcdefx", at);
    std::string id = tree.second.substr(at, end - at);
    at = end;
    auto type = run({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"});
    if (type.second.find("_NET_WM_WINDOW_TYPE_TOOLTIP") == std::string::npos) continue;
    auto state = run({"xwininfo", "-id", id});
    if (state.second.find("IsViewable") != std::string::npos) out.push_back(id);
  }
  return out;
}

class SettingsWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = std::make_unique<Desktop>(); }
  static void TearDownTestSuite() { desktop_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(desktop_->ready) << desktop_->why_not;
    // A confirmation a failed case left open is cancelled, as a user would.
    Snapshot tree;
    for (const auto* cancel : tree.find("push button", "Cancel")) (void)activate(*cancel);
  }

  struct Desktop : quorvel::testing::XDesktop {
    Desktop() {
      why_not = XDesktop::start({{"openbox", "pulseaudio", "xdotool", "xprop", "xwininfo"},
                                 true,
                                 quorvel::testing::accessibility_missing},
                                EMAIL, USER_ID, SHORT_WAIT);
      if (!why_not.empty()) return;
      // The preference pull of the first opening is held inside the backend
      // until a case lets it go.
      peers.backend.on_next("GET", "/v1/desktop-prefs", [this] { pull_released.wait(); });
      start_first_program();
    }

    void start_first_program() {
      SignedInHome home(scratch.path() / "home", peers.auth->issue_refresh_token(EMAIL), pulse->address());
      env = home.env;
      // One recording in the history, for its confirmations.
      nlohmann::json entry{{"id", "h1"},
                           {"timestamp_ms", 1767225600000LL},
                           {"profile_name", "Default"},
                           {"language", "auto"},
                           {"tone", "professional"},
                           {"prompt_template", ""},
                           {"transcript_native", "hello there"},
                           {"polished_text", "Hello there."},
                           {"status", "success"},
                           {"kind", "dictation"}};
      { std::ofstream(home.support / "history.json") << nlohmann::json::array({entry}).dump(); }
      why_not = start_program(env, LONG_WAIT);
      ready = why_not.empty();
    }

    // A second launch hands itself (and its arguments) to the running one,
    // which shows the settings window.
    std::string launch_again(std::vector<std::string> args = {}) {
      return XDesktop::launch_again(env, std::move(args));
    }

    // The largest visible window of the program: the settings window, not
    // the capsule's pill.
    std::string settings_window() { return largest_window().first; }

    // Whether the settings window is on the screen: no floating window of
    // the program comes near its size.
    bool settings_shown() { return largest_window().second >= 400L * 300L; }

    // Starts the program afresh in new user folders holding `refresh_token`,
    // with `args`, and waits until it has armed its shortcuts: the settings
    // window exists, hidden, and was never shown. Empty on success.
    std::string start_afresh(const std::string& folder, const std::string& refresh_token,
                             std::vector<std::string> args = {}) {
      program.reset();
      SignedInHome home(scratch.path() / folder, refresh_token, pulse->address());
      env = home.env;
      return start_program(env, LONG_WAIT, std::move(args));
    }

    std::pair<std::string, long> largest_window() {
      auto found = run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(program->pid())});
      if (found.first != 0) return {};
      std::string best;
      long best_area = 0;
      std::size_t at = 0;
      while (at < found.second.size()) {
        std::size_t end = found.second.find('\n', at);
        std::string id = found.second.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? found.second.size() : end + 1;
        if (id.empty()) continue;
        auto shape = run({"xdotool", "getwindowgeometry", "--shell", id});
        long width = 0, height = 0;
        for (const char* key : {"WIDTH=", "HEIGHT="}) {
          auto p = shape.second.find(key);
          if (p == std::string::npos) continue;
          long v = std::strtol(shape.second.c_str() + p + std::string(key).size(), nullptr, 10);
          (std::string(key) == "WIDTH=" ? width : height) = v;
        }
        if (width * height > best_area) {
          best_area = width * height;
          best = id;
        }
      }
      return {best, best_area};
    }

    // Gives the settings window the keyboard, as a click on it would.
    bool focus_settings() {
      return eventually(
          [&] {
            std::string window = settings_window();
            if (window.empty()) return false;
            (void)run({"xdotool", "windowactivate", "--sync", window});
            auto active = run({"xdotool", "getactivewindow"});
            return active.first == 0 && active.second.substr(0, active.second.find('\n')) == window;
          },
          LONG_WAIT);
    }

    ~Desktop() {
      if (!released) pull_release.set_value();
      program.reset();
    }

    std::vector<std::string> env;
    std::promise<void> pull_release;
    std::shared_future<void> pull_released = pull_release.get_future().share();
    bool released = false;
    bool ready = false;
    std::string why_not;
  };

  static std::unique_ptr<Desktop> desktop_;
};

std::unique_ptr<SettingsWindow::Desktop> SettingsWindow::desktop_;

// The cases share one running program and build on one another, in the
// order a user would meet them; each waits for what it needs.

TEST_F(SettingsWindow, ShowsTheSessionWhileThePreferencePullIsHeld) {
  auto& d = *desktop_;
  ASSERT_EQ(d.launch_again(), "");
  // The signed-in layout, with the way to sign out, while the backend still
  // holds the pull.
  ASSERT_TRUE(shows("push button", "Modes"));
  // This desktop shows the tray, so the window offers none of its items.
  for (const char* item : {"Quit", "About Quorvel", "Check for updates"})
    EXPECT_FALSE(Snapshot().has("push button", item)) << item;
  // Shown while the pull is still out: it has neither ended nor given up.
  EXPECT_EQ(d.program->output().find("desktop prefs pull"), std::string::npos)
      << "the window waited for the preference pull:\n"
      << d.program->output();
  // The account chip shows the e-mail's initials and display name.
  ASSERT_TRUE(press_where(
      "push button", [](const std::string& n) { return n.find("Settings") != std::string::npos; },
      "for the account"));
  EXPECT_TRUE(shows("push button", "Sign out"));
  EXPECT_TRUE(d.peers.backend.wait_for("GET", "/v1/desktop-prefs", 1, LONG_WAIT));
  EXPECT_TRUE(d.program->running());
  d.released = true;
  d.pull_release.set_value();

  // Opening the window again finds the session fresh: no refresh, no pull.
  const std::size_t refreshes = d.peers.auth->requests();
  ASSERT_EQ(d.launch_again(), "");
  ASSERT_TRUE(shows("push button", "Sign out"));
  EXPECT_EQ(d.peers.auth->requests(), refreshes);
  EXPECT_EQ(d.peers.backend.count("GET", "/v1/desktop-prefs"), 1u);
}

TEST_F(SettingsWindow, NamesEachShortcutRecorderByItsRow) {
  ASSERT_TRUE(press("push button", "Configuration"));
  ASSERT_TRUE(shows("push button", "Toggle recording shortcut"));
  Snapshot tree;
  for (const char* name :
       {"Cancel recording shortcut", "Push to Talk shortcut", "Polish selected text shortcut"})
    EXPECT_TRUE(tree.has("push button", name)) << name << "\n" << tree.describe();
  EXPECT_FALSE(tree.has("push button", "Set shortcut")) << tree.describe();
}

// A screen reader names a button and then reads its description: each reset
// and info button says which row it belongs to, the hint is its description.
TEST_F(SettingsWindow, NamesEachResetAndInfoButtonByItsRow) {
  auto& d = *desktop_;
  ASSERT_TRUE(press("push button", "Configuration"));
  ASSERT_TRUE(shows("push button", "About Microphone"));
  {
    Snapshot tree;
    for (const char* row : {"Toggle recording", "Cancel recording", "Push to Talk", "Polish selected text",
                            "Copy instead of paste", "Noise removal", "Dictation sounds"})
      EXPECT_TRUE(tree.has("push button", std::string("About ") + row)) << row << "\n" << tree.describe();
    auto mic = tree.find("push button", "About Microphone");
    ASSERT_FALSE(mic.empty());
    gchar* description = atspi_accessible_get_description(mic.front()->accessible, nullptr);
    EXPECT_STREQ(
        description,
        "Input device used for dictation. System default follows the OS mic. List updates when devices "
        "are plugged or unplugged.");
    g_free(description);
    // The hint is no part of any name.
    for (const auto& e : tree.elements())
      EXPECT_EQ(e.name.find("Input device used for dictation"), std::string::npos) << e.role << " " << e.name;
  }
  // A shortcut off its default shows its reset button, named by its row.
  ASSERT_TRUE(d.focus_settings());
  ASSERT_TRUE(press("push button", "Toggle recording shortcut"));
  ASSERT_TRUE(shows("push button", "Cancel"));
  ASSERT_EQ(run({"xdotool", "key", "--clearmodifiers", "ctrl+alt+k"}).first, 0);
  ASSERT_TRUE(shows("push button", "Reset Toggle recording to default"));
  EXPECT_FALSE(Snapshot().has("push button", "Reset to default"));
  ASSERT_TRUE(press("push button", "Reset Toggle recording to default"));
  EXPECT_TRUE(eventually([] { return !Snapshot().has("push button", "Reset Toggle recording to default"); },
                         LONG_WAIT));
}

// Tab from "+ New" into the profile list, and Shift+Tab back out of it.
TEST_F(SettingsWindow, ShiftTabWalksBackOutOfTheProfileList) {
  auto& d = *desktop_;
  ASSERT_TRUE(press("push button", "Modes"));
  // The engine gives a button that opens a menu the combo box role.
  ASSERT_TRUE(shows("combo box", "Add mode"));
  ASSERT_TRUE(d.focus_settings());
  auto focused_on = [](const std::string& name) {
    return eventually(
        [&] {
          Snapshot tree;
          const Element* f = tree.focused();
          return f && f->name == name;
        },
        SHORT_WAIT);
  };
  auto focused_name = [] {
    Snapshot tree;
    const Element* f = tree.focused();
    return f ? f->role + " \"" + f->name + "\"" : std::string("nothing");
  };
  ASSERT_TRUE(eventually(
                  [&] {
                    Snapshot tree;
                    auto found = tree.find("combo box", "Add mode");
                    if (found.empty()) return false;
                    if (AtspiComponent* c = atspi_accessible_get_component_iface(found.front()->accessible)) {
                      atspi_component_grab_focus(c, nullptr);
                      g_object_unref(c);
                    }
                    const Element* f = tree.focused();
                    return f && f->name == "Add mode";
                  },
                  LONG_WAIT) ||
              focused_on("Add mode"))
      << "the focus is on " << focused_name();
  ASSERT_EQ(run({"xdotool", "key", "--clearmodifiers", "Tab"}).first, 0);
  std::string into;
  ASSERT_TRUE(eventually(
      [&] {
        Snapshot tree;
        const Element* f = tree.focused();
        if (!f || f->role != "push button" || f->name == "Add mode") return false;
        into = f->name;
        return true;
      },
      SHORT_WAIT))
      << "Tab left \"Add mode\" for " << focused_name();
  ASSERT_EQ(run({"xdotool", "key", "--clearmodifiers", "shift+Tab"}).first, 0);
  EXPECT_TRUE(focused_on("Add mode")) << "Shift+Tab from \"" << into << "\" went to " << focused_name();

  // The same from a profile the pointer chose.
  std::optional<std::pair<int, int>> at;
  ASSERT_TRUE(eventually(
      [&] {
        Snapshot tree;
        auto found = tree.find("push button", into);
        if (!found.empty()) at = centre_of(*found.front());
        return at.has_value();
      },
      LONG_WAIT));
  ASSERT_EQ(run({"xdotool", "mousemove", std::to_string(at->first), std::to_string(at->second), "click", "1"})
                .first,
            0);
  ASSERT_TRUE(focused_on(into)) << "the click left the focus on " << focused_name();
  ASSERT_EQ(run({"xdotool", "key", "--clearmodifiers", "shift+Tab"}).first, 0);
  EXPECT_TRUE(focused_on("Add mode"))
      << "Shift+Tab from the clicked \"" << into << "\" went to " << focused_name();
}

TEST_F(SettingsWindow, ShiftTabStaysInsideTheConfirmation) {
  auto& d = *desktop_;
  ASSERT_TRUE(press("push button", "History"));
  ASSERT_TRUE(press("push button", "Clear all"));
  ASSERT_TRUE(shows("push button", "Cancel"));
  ASSERT_TRUE(d.focus_settings()) << "the settings window did not take the keyboard";
  // From the dialog's first button backwards and round again: the focus
  // never leaves its two buttons.
  for (int press = 0; press < 5; ++press) {
    ASSERT_EQ(run({"xdotool", "key", "--clearmodifiers", "shift+Tab"}).first, 0);
    std::string at;
    bool inside = eventually(
        [&] {
          Snapshot tree;
          const Element* f = tree.focused();
          at = f ? f->role + " \"" + f->name + "\"" : "nothing";
          return f && f->role == "push button" && tree.inside(*f, "Clear all history");
        },
        SHORT_WAIT);
    ASSERT_TRUE(inside) << "after " << press + 1 << " Shift+Tab the focus is on " << at;
  }
  ASSERT_EQ(run({"xdotool", "key", "--clearmodifiers", "Escape"}).first, 0);
  EXPECT_TRUE(eventually([] { return !Snapshot().has("push button", "Cancel"); }, LONG_WAIT));
}

// A screen reader's press moves no pointer. The engine's own tooltip goes
// only when the pointer moves, so one shown while the pointer rested on the
// button stayed drawn over the drawer or the dialog the press opened.
TEST_F(SettingsWindow, NoTooltipStaysOverWhatTheIconButtonsOpen) {
  auto& d = *desktop_;
  ASSERT_EQ(d.launch_again(), "");
  ASSERT_TRUE(press("push button", "History"));
  if (!Snapshot().has("push button", "Info")) {
    ASSERT_TRUE(press_where(
        "push button", [](const std::string& n) { return n.find("Hello there.") != std::string::npos; },
        "for the recording's card"));
  }
  ASSERT_TRUE(d.focus_settings());
  struct Case {
    const char* button;
    const char* role;  // what the press opens
    const char* opened;
    const char* close_key;
  };
  const Case cases[] = {{"Info", "dialog", "Recording details", "Escape"},
                        {"Delete", "push button", "Cancel", "Escape"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    std::optional<std::pair<int, int>> at;
    ASSERT_TRUE(eventually(
        [&] {
          Snapshot tree;
          auto found = tree.find("push button", c.button);
          if (!found.empty()) at = centre_of(*found.front());
          return at.has_value();
        },
        LONG_WAIT))
        << "the button has no place on the screen";
    // From outside the window onto the button, until its tooltip shows.
    ASSERT_EQ(run({"xdotool", "mousemove", "0", "0"}).first, 0);
    ASSERT_EQ(run({"xdotool", "mousemove", std::to_string(at->first), std::to_string(at->second)}).first, 0);
    ASSERT_TRUE(eventually(
        [&] {
          if (!shown_tooltips().empty()) return true;
          // The page's own tooltip, its text its content rather than its name.
          return !Snapshot().names_of("tool tip").empty();
        },
        LONG_WAIT))
        << "hovering the button never showed its tooltip; the window shows:\n"
        << Snapshot().describe();
    ASSERT_TRUE(press("push button", c.button));
    ASSERT_TRUE(shows(c.role, c.opened));
    EXPECT_TRUE(eventually([] { return shown_tooltips().empty(); }, SHORT_WAIT))
        << "a tooltip stayed drawn over what the button opened";
    ASSERT_EQ(run({"xdotool", "key", "--clearmodifiers", c.close_key}).first, 0);
    EXPECT_TRUE(eventually([&] { return !Snapshot().has(c.role, c.opened); }, LONG_WAIT));
  }
}

TEST_F(SettingsWindow, TakesASignInLinkOnAnyTab) {
  auto& d = *desktop_;
  ASSERT_TRUE(press("push button", "History"));
  ASSERT_TRUE(shows("push button", "Clear all"));
  ASSERT_EQ(d.launch_again({"quorvel://auth?code=" + LINK_CODE}), "");
  // The Account page shows what happens to the link, and the code goes to
  // the backend once.
  EXPECT_TRUE(shows("push button", "Sign out"));
  ASSERT_TRUE(d.peers.backend.wait_for("POST", "/v1/session/handoff/exchange", 1, LONG_WAIT))
      << "the link was never exchanged";
  auto exchanges = d.peers.backend.requests("POST", "/v1/session/handoff/exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_NE(exchanges[0].body.find(LINK_CODE), std::string::npos);
}

TEST_F(SettingsWindow, SignInFieldsAreNamedByTheirCaptions) {
  ASSERT_TRUE(press("push button", "Sign out"));
  ASSERT_TRUE(shows("push button", "Sign in"));
  ASSERT_TRUE(desktop_->focus_settings());
  // Typed text must not become part of a field's name.
  ASSERT_TRUE(eventually(
      [] {
        Snapshot tree;
        const Element* f = tree.focused();
        if (f && f->role == "entry" && f->name.rfind("Email", 0) == 0) return true;
        auto fields = tree.find("entry", "Email");
        if (fields.empty()) return false;
        AtspiComponent* c = atspi_accessible_get_component_iface(fields.front()->accessible);
        if (c) {
          atspi_component_grab_focus(c, nullptr);
          g_object_unref(c);
        }
        return false;
      },
      LONG_WAIT))
      << Snapshot().describe();
  ASSERT_EQ(run({"xdotool", "type", "--delay", "20", "jane@example.com"}).first, 0);
  ASSERT_TRUE(press("push button", "Show password"));
  ASSERT_TRUE(shows("push button", "Hide password"));
  Snapshot tree;
  EXPECT_TRUE(tree.has("entry", "Email")) << tree.describe();
  // The shown password is a plain entry now, named by its caption alone.
  EXPECT_TRUE(tree.has("entry", "Password") || tree.has("password text", "Password")) << tree.describe();
  for (const auto& e : tree.elements())
    EXPECT_EQ(e.name.find("jane@example.com"), std::string::npos) << e.role << " \"" << e.name << "\"";
}

// A fresh start whose session restore the auth service holds: the settings
// page waits for it, and none of its views listens for a link yet.
TEST_F(SettingsWindow, TakesASignInLinkSentWhileThePageStillLoads) {
  auto& d = *desktop_;
  d.program.reset();
  d.peers.auth->stall();
  SignedInHome home(d.scratch.path() / "home-held", d.peers.auth->issue_refresh_token(EMAIL),
                    d.pulse->address());
  d.env = home.env;
  const std::size_t refreshes = d.peers.auth->requests();
  const std::size_t exchanges = d.peers.backend.count("POST", "/v1/session/handoff/exchange");
  d.program = std::make_unique<Process>(std::vector<std::string>{QUORVEL_EXECUTABLE}, d.env);
  bool held = eventually([&] { return d.peers.auth->requests() > refreshes; }, LONG_WAIT);
  std::string launched = held ? d.launch_again({"quorvel://auth?code=" + LINK_CODE}) : "";
  bool sent = held && d.program->wait_containing("\"quorvel-auth-url\" sent to the page", LONG_WAIT);
  d.peers.auth->release();
  ASSERT_TRUE(held) << "the program never asked for its session:\n" << d.program->output();
  ASSERT_EQ(launched, "");
  ASSERT_TRUE(sent) << d.program->output();
  EXPECT_TRUE(d.peers.backend.wait_for("POST", "/v1/session/handoff/exchange", exchanges + 1, LONG_WAIT))
      << "the link was never exchanged";
  EXPECT_TRUE(shows("push button", "Sign out"));
}

// The settings window is made hidden at start-up; before it is first shown
// it still hears what concerns the session. Each case starts the program
// afresh and never shows the window first.

TEST_F(SettingsWindow, TakesASignInLinkWhileItWasNeverShown) {
  auto& d = *desktop_;
  const std::size_t exchanges = d.peers.backend.count("POST", "/v1/session/handoff/exchange");
  // A link given to the first launch goes to the page as it starts; nothing
  // brings the window forward.
  ASSERT_EQ(d.start_afresh("home-link", d.peers.auth->issue_refresh_token(EMAIL),
                           {"quorvel://auth?code=" + LINK_CODE}),
            "");
  ASSERT_TRUE(d.peers.backend.wait_for("POST", "/v1/session/handoff/exchange", exchanges + 1, LONG_WAIT))
      << "the link was never exchanged:\n"
      << d.program->output();
  auto sent = d.peers.backend.requests("POST", "/v1/session/handoff/exchange");
  EXPECT_NE(sent.back().body.find(LINK_CODE), std::string::npos);
  EXPECT_FALSE(d.settings_shown()) << "the settings window showed itself";
  // Shown now, it holds the session the link made, and the code went once.
  ASSERT_EQ(d.launch_again(), "");
  EXPECT_TRUE(shows("push button", "Sign out"));
  EXPECT_EQ(d.peers.backend.count("POST", "/v1/session/handoff/exchange"), exchanges + 1);
}

TEST_F(SettingsWindow, HandlesARevocationWhileItWasNeverShown) {
  auto& d = *desktop_;
  // The preference pull of the session the page restores tells of a newer
  // sign-in elsewhere: this session ends while the window is hidden.
  d.peers.backend.script("GET", "/v1/desktop-prefs", {Scripted::error(409, "SESSION_SUPERSEDED", "")});
  ASSERT_EQ(d.start_afresh("home-revoked", d.peers.auth->issue_refresh_token(EMAIL)), "");
  ASSERT_TRUE(d.program->wait_containing("desktop prefs pull: You've been signed out", LONG_WAIT))
      << d.program->output();
  EXPECT_FALSE(d.settings_shown()) << "the settings window showed itself";
  // Its first showing is the sign-in gate, never the layout of the session
  // that ended.
  ASSERT_EQ(d.launch_again(), "");
  ASSERT_TRUE(shows("push button", "Sign in"));
  Snapshot tree;
  EXPECT_TRUE(tree.names_of("notification").empty()) << "a notice nobody sent";
  for (const char* name : {"Modes", "Sign out"})
    EXPECT_FALSE(tree.has("push button", name)) << tree.describe();
}

TEST_F(SettingsWindow, ShowsTheNoticeThatFirstBringsItForward) {
  auto& d = *desktop_;
  // A refresh token the auth service never issued: the program starts
  // signed out, its window hidden.
  ASSERT_EQ(d.start_afresh("home-notice", "never-issued-refresh-token"), "");
  EXPECT_FALSE(d.settings_shown()) << "the settings window showed itself";
  // A dictation asked for while signed out brings the window forward with
  // the notice, sent as the window first shows, perhaps before its page
  // listens. The engine lends the
  // notice's row, an alert, no text of its own on the bus; the gate shows an
  // alert only for a notice.
  ASSERT_EQ(d.launch_again({"--toggle-recording"}), "");
  ASSERT_TRUE(shows("push button", "Sign in"));
  EXPECT_TRUE(eventually([] { return !Snapshot().names_of("notification").empty(); }, LONG_WAIT))
      << "the gate shows no notice:\n"
      << Snapshot().describe();
}

// The page's colour from the window's first frame: the toolkit's theme
// background (a light grey) never shows before the web view has painted. The
// web process is held stopped, so nothing but the toolkit draws the window.
TEST_F(SettingsWindow, IsDarkBeforeItsPageHasPainted) {
  auto& d = *desktop_;
  ASSERT_TRUE(find_program_on_path("import") && find_program_on_path("convert"))
      << "ImageMagick is not installed: this test needs it (scripts/setup installs it)";
  ASSERT_EQ(d.start_afresh("home-dark", d.peers.auth->issue_refresh_token(EMAIL)), "");
  std::vector<pid_t> web;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    int ppid = std::atoi(line.c_str() + close + 4);
    if (ppid == d.program->pid() && comm.rfind("WebKitWebProces", 0) == 0) web.push_back(std::stoi(name));
  }
  ASSERT_FALSE(web.empty()) << "the program has no web process";
  struct Resumed {
    std::vector<pid_t> pids;
    ~Resumed() {
      for (pid_t p : pids) ::kill(p, SIGCONT);
    }
  } resumed{web};
  for (pid_t p : web) ASSERT_EQ(::kill(p, SIGSTOP), 0);
  ASSERT_EQ(d.launch_again(), "");
  ASSERT_TRUE(eventually([&] { return d.settings_shown(); }, LONG_WAIT))
      << "the settings window never showed";
  const fs::path shot = d.scratch.path() / "first-frame.png";
  std::string seen;
  bool dark = eventually(
      [&] {
        std::string window = d.settings_window();
        if (window.empty() || run({"import", "-window", window, shot.string()}).first != 0) return false;
        auto probe = run({"convert", shot.string(), "-gravity", "center", "-crop", "1x1+0+0", "-format",
                          "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]", "info:"});
        seen = probe.second;
        return probe.first == 0 && seen.rfind("28,26,26", 0) == 0;
      },
      SHORT_WAIT);
  EXPECT_TRUE(dark) << "the window's middle shows " << seen << " before its page painted";
}

// A desktop that shows no tray (its ctest command gives it a session bus
// without a tray host): the settings window is the way in, so it shows at
// start and offers the tray's items.
class SettingsWindowWithoutTray : public SettingsWindow {};

TEST_F(SettingsWindowWithoutTray, ShowsAtStartAndItsQuitEndsTheProgram) {
  auto& d = *desktop_;
  EXPECT_TRUE(d.program->wait_containing("tray init failed: no tray on this desktop", LONG_WAIT))
      << d.program->output();
  // Nothing asked for it: no second launch, no dictation.
  ASSERT_TRUE(eventually([&] { return d.settings_shown(); }, LONG_WAIT))
      << "the settings window did not show at start:\n"
      << d.program->output();
  ASSERT_TRUE(shows("push button", "Modes"));
  for (const char* item : {"About Quorvel", "Check for updates"}) EXPECT_TRUE(shows("push button", item));
  ASSERT_TRUE(press("push button", "Quit"));
  ASSERT_TRUE(eventually([&] { return !d.program->running(); }, LONG_WAIT))
      << "Quit did not end the program:\n"
      << d.program->output();
  EXPECT_EQ(d.program->wait_exit(), 0) << d.program->output();
}

}  // namespace
