// Where a paste goes and what counts as its landing, decided on what the
// desktop reports, against real applications: tabs and documents closed
// under a dictation, a window given a closed window's id, terminals the
// class table does not know, several lines for a shell, a clipboard
// manager reading everything we offer, rich editors of a web page.

// gtest first: the X headers' macros (None, Bool) would spoil it.
#include "transcript/desktop_runs.hpp"

#include "platform/linux/desktop_services.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/linux/target_facts.hpp"

#include <poll.h>

#include <map>
#include <sstream>

namespace {

constexpr const char* SEVERAL_LINES =
    "Copied to clipboard — the text has several lines; paste it yourself in the terminal.";
constexpr const char* WINDOW_CLOSED = "Copied to clipboard — original window was closed.";
constexpr const char* COPIED = "Copied to clipboard — click a text field and paste.";
constexpr const char* NOT_IN_TIME = "Couldn't paste into the window — copied to clipboard.";
constexpr const char* PASTED_LATE = "Pasted after all ✓ — the window took the text late.";
constexpr const char* SELECT_TEXT = "Select the text you want to polish.";

bool exists(const std::string& path) {
  return std::filesystem::exists(path);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The windows of a process, as xdotool finds them.
std::vector<std::string> windows_of(int pid) {
  std::vector<std::string> out;
  std::istringstream found(tool_output({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}));
  for (std::string line; std::getline(found, line);)
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) out.push_back(line);
  return out;
}

class Targets : public DesktopRuns {
 protected:
  // The toasts shown since `from` of them.
  std::vector<std::string> toasts_since(std::size_t from) {
    auto shown = toasts();
    return {shown.begin() + static_cast<std::ptrdiff_t>(std::min(from, shown.size())), shown.end()};
  }

  // Types a line into the active window as the user would: a shell runs it
  // after everything typed before it.
  void type_line(const std::string& line) {
    ASSERT_EQ(run_tool({"xdotool", "type", "--delay", "20", line}), 0);
    ASSERT_EQ(run_tool({"xdotool", "key", "Return"}), 0);
  }

  // A terminal tab's job, as a script (`-e` takes one command line per
  // tab): it copies what it is typed to NAME.out, and NAME.pid says it runs.
  std::string tab_job(const std::string& name) {
    std::string script = dir_ + "/" + name + ".sh";
    std::ofstream(script) << "stty -icanon -echo\necho $$ > '" << dir_ << "/" << name
                          << ".pid'\nexec cat >> '" << dir_ << "/" << name << ".out'\n";
    return "sh " + script;
  }
  bool tab_started(const std::string& name) { return exists(dir_ + "/" + name + ".pid"); }

  // Which of the tabs "a" and "b" is in front, seen from the job a typed key
  // reaches; the jobs keep their files open, so what is new is read past a
  // length. Empty when neither got it.
  std::string typed_into(const std::string& key) {
    auto a = file_text(dir_ + "/a.out").size(), b = file_text(dir_ + "/b.out").size();
    if (run_tool({"xdotool", "type", key}) != 0) return "";
    std::string reached;
    (void)eventually(
        [&] {
          if (file_text(dir_ + "/a.out").size() > a) reached = "a";
          if (file_text(dir_ + "/b.out").size() > b) reached = "b";
          return !reached.empty();
        },
        5s);
    return reached;
  }

  // Tab B in front and its terminal focused on the accessibility bus, the
  // dictation begun there.
  void note_in_tab_b() {
    std::string front;
    ASSERT_TRUE(eventually([&] { return !(front = typed_into("p")).empty(); }, 60s))
        << "neither tab took the keys";
    if (front == "a") {
      ASSERT_EQ(run_tool({"xdotool", "key", "ctrl+Page_Down"}), 0);
      ASSERT_EQ(typed_into("p"), "b") << "tab B never came to the front";
    }
    ASSERT_TRUE(eventually([&] {
      auto element = desktop_->focused_element_probe();
      return element && element->role != "AXWindow";
    })) << "the terminal's tab never showed as focused on the accessibility bus";
    note_focus();
  }

  // Tab A in front now, not where the dictation began: the text is only
  // copied, with `toast`, and tab A's job is given nothing.
  void expect_copy_and_tab_a_untouched(const char* toast) {
    ASSERT_TRUE(eventually([&] { return typed_into("q") == "a"; })) << "tab A never came to the front";
    auto before = file_text(dir_ + "/a.out").size();
    auto toasts_before = toasts().size();
    auto pasted_before = pasted_said();
    paste_where_noted(DICTATED);
    EXPECT_EQ(toasts_since(toasts_before), std::vector<std::string>{toast});
    EXPECT_EQ(pasted_said(), pasted_before);
    EXPECT_EQ(selection_text("clipboard"), DICTATED);
    // Keys typed after the paste step arrive after anything it sent.
    ASSERT_EQ(run_tool({"xdotool", "type", "marker"}), 0);
    EXPECT_TRUE(eventually([&] { return file_text(dir_ + "/a.out").substr(before) == "marker"; }))
        << "tab A's job got " << ::testing::PrintToString(file_text(dir_ + "/a.out").substr(before));
  }

  // An xterm running `command` in sh, its window in front.
  Child& xterm(const std::string& command) {
    Child& app = start_app({"xterm", "-geometry", "60x10+0+0", "-e", "sh", "-c", command});
    EXPECT_TRUE(eventually([&] { return exists(dir_ + "/pid"); }, 30s)) << "the job in xterm did not start";
    EXPECT_TRUE(focus_process(app.pid()));
    return app;
  }
};

// A terminal takes a line break as Enter, and a shell without bracketed
// paste runs every line but the last at once: the text goes on the
// clipboard instead, for the user to paste there, and nothing runs.
TEST_F(Targets, SeveralLinesForATerminalAreCopiedAndRunNothing) {
  need_program("xterm");
  need_program("bash");
  if (HasFatalFailure()) return;
  for (const char* shell : {"sh", "bash --norc --noprofile"}) {
    SCOPED_TRACE(shell);
    std::filesystem::remove(dir_ + "/pid");
    std::string run = dir_ + "/ran";
    std::filesystem::remove(run);
    xterm("echo $$ > '" + dir_ + "/pid'; exec " + shell + " -i");
    if (HasFatalFailure()) return;
    note_focus();
    auto cues_before = cues();
    auto toasts_before = toasts().size();
    const std::string text = "touch '" + run + "-first'\ntouch '" + run + "-second'\n";
    paste_where_noted(text);
    EXPECT_EQ(toasts_since(toasts_before), std::vector<std::string>{SEVERAL_LINES});
    EXPECT_EQ(pasted_said(), 0u);
    EXPECT_EQ(cues(), cues_before + 1);
    EXPECT_EQ(selection_text("clipboard"), text);
    // What the shell was given runs before a line typed after it.
    type_line("touch '" + run + "-marker'");
    EXPECT_TRUE(eventually([&] { return exists(run + "-marker"); })) << "the shell never ran the marker";
    EXPECT_FALSE(exists(run + "-first")) << "a dictated line ran";
    EXPECT_FALSE(exists(run + "-second")) << "a dictated line ran";
    apps_.clear();
    retake_user_clipboard();
  }
}

// The X server hands a closed client's ids to the next client: the xterm
// started right after the noted one was killed has the noted window's id,
// and is not where the dictation began.
TEST_F(Targets, AWindowGivenAClosedWindowsIdIsAnotherWindow) {
  need_program("xterm");
  if (HasFatalFailure()) return;
  Display* watcher = XOpenDisplay(nullptr);
  ASSERT_NE(watcher, nullptr);
  struct Close {
    Display* d;
    ~Close() { XCloseDisplay(d); }
  } close_watcher{watcher};
  const std::string job = "stty -icanon -echo; echo $$ > '" + dir_ + "/pid'; exec cat > '" + dir_ + "/out'";
  Child& first = xterm(job);
  if (HasFatalFailure()) return;
  std::string noted_window = active_window();
  note_focus();
  Window noted = std::stoul(noted_window);
  XSelectInput(watcher, noted, StructureNotifyMask);
  XSync(watcher, False);
  kill(first.pid(), SIGKILL);
  // Heard on a connection already open: a new client would take the slot.
  bool destroyed = false;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!destroyed && std::chrono::steady_clock::now() < until) {
    while (XPending(watcher)) {
      XEvent event;
      XNextEvent(watcher, &event);
      destroyed = destroyed || (event.type == DestroyNotify && event.xdestroywindow.window == noted);
    }
    pollfd fd{ConnectionNumber(watcher), POLLIN, 0};
    if (!destroyed) (void)poll(&fd, 1, 100);
  }
  ASSERT_TRUE(destroyed) << "the killed xterm's window was never destroyed";
  std::filesystem::remove(dir_ + "/pid");
  Child& second = start_app({"xterm", "-geometry", "60x10+0+0", "-e", "sh", "-c", job});
  ASSERT_TRUE(eventually([&] { return exists(dir_ + "/pid"); }, 30s));
  std::vector<std::string> now;
  ASSERT_TRUE(eventually([&] { return !(now = windows_of(second.pid())).empty(); }));
  ASSERT_EQ(now.front(), noted_window) << "the new xterm did not get the closed one's id";
  ASSERT_TRUE(focus_process(second.pid()));
  auto toasts_before = toasts().size();
  paste_where_noted(DICTATED);
  EXPECT_EQ(toasts_since(toasts_before), std::vector<std::string>{WINDOW_CLOSED});
  EXPECT_EQ(pasted_said(), 0u);
  EXPECT_EQ(selection_text("clipboard"), DICTATED);
  type_line("marker");
  EXPECT_TRUE(eventually([&] { return file_text(dir_ + "/out") == "marker\n"; }))
      << "the new xterm got " << ::testing::PrintToString(file_text(dir_ + "/out"));
}

// A terminal the class table does not know is one by what it is: its
// process holds a pseudo-terminal with a job on it. The polish shortcut
// never sends it Control+C, which would interrupt that job.
TEST_F(Targets, ATerminalOutsideTheClassTableNeverGetsControlC) {
  need_program("mlterm");
  if (HasFatalFailure()) return;
  ASSERT_FALSE(quorvel::platform::linux_desktop::is_terminal_window_class("mlterm"))
      << "mlterm is in the class table now: pick another terminal for this test";
  std::string job = "trap 'echo interrupted >> \"" + dir_ + "/int\"' INT; stty -icanon -echo; echo $$ > '" +
                    dir_ + "/pid'; while :; do cat >> '" + dir_ + "/out'; done";
  Child& app = start_app({"mlterm", "-g", "60x10", "-e", "sh", "-c", job});
  ASSERT_TRUE(eventually([&] { return exists(dir_ + "/pid"); }, 30s)) << "the job in mlterm did not start";
  ASSERT_TRUE(focus_process(app.pid()));
  auto traits = desktop_->frontmost_keystroke_traits();
  EXPECT_TRUE(traits.terminal);
  EXPECT_FALSE(traits.copy_chord) << "its copy chord is not known";
  auto polishes = run_->backend.count("POST", "/v1/polish");
  auto toasts_before = toasts().size();
  off_main([&] { quorvel::preview::begin_selection_polish(run_->host); });
  EXPECT_EQ(toasts_since(toasts_before), std::vector<std::string>{SELECT_TEXT});
  EXPECT_EQ(run_->backend.count("POST", "/v1/polish"), polishes);
  // Keys typed after the shortcut arrive after anything it sent.
  ASSERT_EQ(run_tool({"xdotool", "type", "marker"}), 0);
  EXPECT_TRUE(eventually([&] { return file_text(dir_ + "/out") == "marker"; }))
      << "the job got " << ::testing::PrintToString(file_text(dir_ + "/out"));
  EXPECT_FALSE(exists(dir_ + "/int")) << "the job was interrupted";
  EXPECT_TRUE(eventually([] { return selection_text("clipboard") == USER_CLIPBOARD; }));
}

// A clipboard manager reads every new clipboard at once: its read is not
// the target's. A target that reads too late is told so, with no done cue
// until it does; one busy only across the keystroke gets the dictation,
// never the user's clipboard given back while it was busy.
TEST_F(Targets, AClipboardManagersReadIsNotThePaste) {
  need_program("copyq");
  if (HasFatalFailure()) return;
  std::vector<std::string> env = {"env",
                                  "HOME=" + dir_,
                                  "XDG_CONFIG_HOME=" + dir_ + "/config",
                                  "XDG_DATA_HOME=" + dir_ + "/data",
                                  "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                  "QT_QPA_PLATFORM=xcb"};
  std::filesystem::create_directories(dir_ + "/run");
  std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
  auto copyq = [&](std::vector<std::string> args) {
    auto argv = env;
    argv.push_back("copyq");
    for (auto& a : args) argv.push_back(a);
    return tool_output(argv);
  };
  auto manager_argv = env;
  for (std::string a : {"sh", "-c", "exec copyq > \"$0/copyq.log\" 2>&1"}) manager_argv.push_back(a);
  manager_argv.push_back(dir_);
  start_app(manager_argv);
  // It takes in what is copied once it is up, not what was there before.
  ASSERT_TRUE(eventually([&] { return copyq({"count"}).starts_with("0"); }, 60s))
      << file_text(dir_ + "/copyq.log");
  retake_user_clipboard();
  std::string newest;
  ASSERT_TRUE(eventually(
      [&] {
        return (newest = copyq({"read", "0"})) == USER_CLIPBOARD;
      },
      60s))
      << "copyq never took the user's clipboard into its history: " << newest << "\n"
      << file_text(dir_ + "/copyq.log") << copyq({"count"});
  struct Case {
    const char* name;
    int busy_ms;
    bool in_time;
  } cases[] = {{"busy across the keystroke", 1000, true}, {"busy past the read limit", 12000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child& field = start_field();
    ASSERT_TRUE(focus_process(field.pid()));
    note_focus();
    auto cues_before = cues();
    auto toasts_before = toasts().size();
    auto pasted_before = pasted_said();
    field.send("busy " + std::to_string(c.busy_ms));
    ASSERT_TRUE(field.wait_line("busy"));
    paste_where_noted(DICTATED);
    if (c.in_time) {
      EXPECT_EQ(pasted_said(), pasted_before + 1);
      EXPECT_EQ(toasts_since(toasts_before), std::vector<std::string>{});
      EXPECT_EQ(cues(), cues_before + 1);
    } else {
      EXPECT_EQ(pasted_said(), pasted_before);
      EXPECT_EQ(toasts_since(toasts_before), std::vector<std::string>{NOT_IN_TIME});
      EXPECT_EQ(cues(), cues_before) << "a done cue before the target read the text";
    }
    std::string landed;
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& line : field.history())
            if (line.starts_with("changed:")) landed = line.substr(8);
          return !landed.empty();
        },
        30s));
    EXPECT_EQ(landed, DICTATED) << "the target pasted something else";
    if (!c.in_time) {
      EXPECT_TRUE(eventually([&] { return toasts_since(toasts_before).size() == 2; }, 30s));
      EXPECT_EQ(toasts_since(toasts_before), (std::vector<std::string>{NOT_IN_TIME, PASTED_LATE}));
      EXPECT_EQ(cues(), cues_before + 1) << "no done cue once the late read landed";
    }
    EXPECT_TRUE(eventually([] { return selection_text("clipboard") == USER_CLIPBOARD; }, 30s));
    EXPECT_TRUE(eventually([&] { return !thread_running("zenuk-clipboard-restore"); }, 30s));
    apps_.pop_back();
  }
}

// Chromium's rich editors (mail, chat, documents) are contenteditable
// elements: a section with the editable state and no editing interface
// on the accessibility bus. They take the paste.
TEST_F(Targets, AChromiumRichEditorGetsThePaste) {
  need_program("chromium");
  if (HasFatalFailure()) return;
  std::string page = dir_ + "/editor.html";
  std::ofstream(page) << "<!doctype html><meta charset=utf-8><title>empty</title>"
                         "<div id=e contenteditable style='height:200px'></div><script>"
                         "const e=document.getElementById('e');"
                         "e.addEventListener('input',()=>{document.title='got:'+e.innerText});"
                         "e.focus();</script>";
  Child& browser = start_app({"env", "ACCESSIBILITY_ENABLED=1", "chromium", "--no-sandbox", "--no-first-run",
                              "--disable-gpu", "--force-renderer-accessibility", "--password-store=basic",
                              "--user-data-dir=" + dir_ + "/chromium", "--app=file://" + page});
  (void)browser;
  ASSERT_TRUE(eventually(
      [&] {
        auto front = desktop_->frontmost_application();
        if (front && front->token.find("hromium") != std::string::npos) return true;
        (void)run_tool({"xdotool", "search", "--onlyvisible", "--name", "empty", "windowactivate"});
        return false;
      },
      60s))
      << "chromium never became the active window";
  // The page's editor has the focus once the tree shows it.
  ASSERT_TRUE(eventually(
      [&] {
        auto probe = desktop_->focused_element_probe();
        return probe && probe->role != "AXWebArea" && probe->role != "AXWindow";
      },
      60s))
      << "chromium's editor never showed as focused on the accessibility bus";
  note_focus();
  auto cues_before = cues();
  paste_where_noted(DICTATED);
  std::string title;
  EXPECT_TRUE(eventually(
      [&] {
        title = tool_output({"xdotool", "getactivewindow", "getwindowname"});
        return title.find(std::string("got:") + DICTATED) != std::string::npos;
      },
      30s))
      << "the page's title is " << title;
  EXPECT_EQ(pasted_said(), 1u);
  EXPECT_EQ(toasts(), std::vector<std::string>{});
  EXPECT_EQ(cues(), cues_before + 1);
  EXPECT_TRUE(eventually([] { return selection_text("clipboard") == USER_CLIPBOARD; }, 30s));
}

// The document the dictation began in was closed (Control+W) while it
// was processed: the editor's other document, now in front, is not it.
TEST_F(Targets, AClosedDocumentsDictationIsNotTypedIntoTheOtherDocument) {
  need_program("mousepad");
  if (HasFatalFailure()) return;
  std::string first = dir_ + "/first.txt", second = dir_ + "/second.txt";
  std::ofstream(first) << "";
  std::ofstream(second) << "";
  Child& editor = start_app({"env", "GSETTINGS_BACKEND=memory", "XDG_CONFIG_HOME=" + dir_ + "/config",
                             "XDG_DATA_HOME=" + dir_ + "/data", "XDG_CACHE_HOME=" + dir_ + "/cache",
                             "mousepad", first, second});
  ASSERT_TRUE(focus_process(editor.pid()));
  ASSERT_TRUE(eventually(
      [&] {
        auto probe = desktop_->focused_element_probe();
        return probe && probe->text_interface;
      },
      30s))
      << "mousepad's text view never took the focus";
  note_focus();
  ASSERT_EQ(run_tool({"xdotool", "key", "ctrl+w"}), 0);
  // Closed once the window's title names the other document.
  ASSERT_TRUE(eventually([] {
    return tool_output({"xdotool", "getactivewindow", "getwindowname"}).find("first") != std::string::npos;
  }));
  auto toasts_before = toasts().size();
  paste_where_noted(DICTATED);
  EXPECT_EQ(toasts_since(toasts_before), std::vector<std::string>{WINDOW_CLOSED});
  EXPECT_EQ(pasted_said(), 0u);
  EXPECT_EQ(selection_text("clipboard"), DICTATED);
  // What the other document holds, as the editor saves it: the marker alone.
  ASSERT_EQ(run_tool({"xdotool", "type", "marker"}), 0);
  std::string saved;
  EXPECT_TRUE(eventually([&] {
    (void)run_tool({"xdotool", "key", "ctrl+s"});
    return (saved = file_text(first)).find("marker") != std::string::npos;
  })) << "mousepad saved "
      << ::testing::PrintToString(saved);
  EXPECT_EQ(saved.find("Dictated"), std::string::npos) << "the other document got the dictation";
}

// The terminal tab the dictation began in closed while it was processed
// (its shell ended): the terminal's other tab, now in front, is not it,
// and its program is given nothing.
TEST_F(Targets, AClosedTerminalTabsDictationIsNotTypedIntoTheOtherTab) {
  need_program("xfce4-terminal");
  if (HasFatalFailure()) return;
  Child& terminal =
      start_app({"env", "XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_DATA_HOME=" + dir_ + "/data",
                 "XDG_CACHE_HOME=" + dir_ + "/cache", "xfce4-terminal", "--disable-server",
                 "--geometry=60x10+0+0", "--tab", "-e", tab_job("a"), "--tab", "-e", tab_job("b")});
  ASSERT_TRUE(eventually([&] { return tab_started("a") && tab_started("b"); }, 30s))
      << "the tabs' jobs did not start";
  ASSERT_TRUE(focus_process(terminal.pid()));
  note_in_tab_b();
  if (HasFatalFailure()) return;
  ASSERT_EQ(kill(std::stoi(file_text(dir_ + "/b.pid")), SIGKILL), 0);
  expect_copy_and_tab_a_untouched(WINDOW_CLOSED);
}

// The same in Konsole, whose tabs the accessibility bus tells apart only
// by the terminal inside each, several focused containers down; and with
// tab B still open behind tab A, which the user brought to the front.
TEST_F(Targets, AKonsoleTabClosedOrBehindIsNotWhereTheDictationGoes) {
  need_program("konsole");
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    bool close_tab_b;
    const char* toast;
  } cases[] = {{"tab B closed", true, WINDOW_CLOSED}, {"tab A brought to the front", false, COPIED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* file : {"a.pid", "b.pid", "a.out", "b.out"}) std::filesystem::remove(dir_ + "/" + file);
    std::ofstream(dir_ + "/tabs") << "title: A;; command: " << tab_job("a") << "\n";
    // Tab B's shell ends as a shell does once its job is done (Konsole
    // keeps a tab whose program was killed open, with a warning in it): its
    // job reads the terminal in the background, to be ended by its pid.
    std::string b = dir_ + "/b.sh";
    std::ofstream(b) << "stty -icanon -echo\nexec 3<&0\ncat <&3 >> '" << dir_ << "/b.out' &\necho $! > '"
                     << dir_ << "/b.tmp'\nmv '" << dir_ << "/b.tmp' '" << dir_ << "/b.pid'\nwait\nexit 0\n";
    // Its tree on, as a desktop with a screen reader has it; the tab the
    // command line gives comes last, after the file's.
    Child& terminal =
        start_app({"env", "XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_DATA_HOME=" + dir_ + "/data",
                   "XDG_CACHE_HOME=" + dir_ + "/cache", "QT_QPA_PLATFORM=xcb",
                   "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_ACCESSIBILITY=1", "konsole", "--nofork",
                   "--separate", "--tabs-from-file", dir_ + "/tabs", "-e", "sh", b});
    ASSERT_TRUE(eventually([&] { return tab_started("a") && tab_started("b"); }, 30s))
        << "the tabs' jobs did not start";
    ASSERT_TRUE(focus_process(terminal.pid()));
    note_in_tab_b();
    if (HasFatalFailure()) return;
    if (c.close_tab_b)
      ASSERT_EQ(kill(std::stoi(file_text(dir_ + "/b.pid")), SIGTERM), 0);
    else
      ASSERT_EQ(run_tool({"xdotool", "key", "ctrl+Page_Up"}), 0);
    expect_copy_and_tab_a_untouched(c.toast);
    if (HasFatalFailure()) return;
    apps_.clear();
    retake_user_clipboard();
  }
}

// One gnome-terminal process and X client serve all its windows: a text
// selected in one window is not the selection of the other, and a polish
// there refuses it rather than send it.
TEST_F(Targets, APolishInOneGnomeTerminalWindowRefusesTheOthersSelection) {
  need_program("gnome-terminal");
  if (HasFatalFailure()) return;
  const std::string secret = "hunter2 is my password";
  // Each window's job names its window, so it can be found by its title.
  auto job = [&](const std::string& name, const std::string& first_line) {
    return "printf '\\033]0;quorvel-" + name + "\\007'; echo '" + first_line +
           "'; stty -icanon -echo; echo $$ > '" + dir_ + "/" + name + ".pid'; exec cat >> '" + dir_ + "/" +
           name + ".out'";
  };
  // The server outlives the launcher: its windows close with their jobs.
  struct EndJobs {
    std::string dir;
    ~EndJobs() {
      for (const char* name : {"a", "b"})
        if (std::ifstream in(dir + "/" + name + ".pid"); in)
          if (int pid = 0; in >> pid && pid > 0) kill(pid, SIGKILL);
    }
  } end_jobs{dir_};
  std::map<std::string, std::string> windows;
  for (auto [name, line] : {std::pair{"a", secret}, std::pair{"b", std::string("nothing selected here")}}) {
    Child& launcher =
        start_app({"gnome-terminal", "--window", "--geometry=60x10+0+0", "--", "sh", "-c", job(name, line)});
    (void)launcher;
    ASSERT_TRUE(eventually([&] { return exists(dir_ + "/" + name + ".pid"); }, 60s))
        << "the job in gnome-terminal's window " << name << " did not start";
    std::string found;
    ASSERT_TRUE(eventually([&] {
      found = tool_output(
          {"xdotool", "search", "--onlyvisible", "--name", std::string("^quorvel-") + name + "$"});
      return !found.empty();
    })) << "gnome-terminal's window "
        << name << " never took its title";
    windows[name] = found.substr(0, found.find('\n'));
  }
  auto activate = [&](const std::string& name) {
    return eventually([&] {
      (void)run_tool({"xdotool", "windowactivate", "--sync", windows[name]});
      return active_window() == windows[name];
    });
  };
  // Selected in window A as a user would: a drag over its first line,
  // below the menu bar.
  ASSERT_TRUE(activate("a"));
  ASSERT_TRUE(eventually([&] {
    (void)run_tool({"xdotool", "mousemove", "--window", windows["a"], "5", "32", "mousedown", "1",
                    "mousemove", "--window", windows["a"], "400", "34", "mouseup", "1"});
    return selection_text("primary").find(secret) != std::string::npos;
  })) << "the drag in window A selected "
      << ::testing::PrintToString(selection_text("primary"));
  ASSERT_TRUE(activate("b"));
  auto toasts_before = toasts().size();
  auto polishes = run_->backend.count("POST", "/v1/polish");
  off_main([&] { quorvel::preview::begin_selection_polish(run_->host); });
  EXPECT_EQ(toasts_since(toasts_before), std::vector<std::string>{SELECT_TEXT});
  // Keys typed after the shortcut arrive after anything it typed; a
  // polish would run on while this thread serves as the main thread.
  ASSERT_EQ(run_tool({"xdotool", "type", "marker"}), 0);
  EXPECT_TRUE(run_->pump_until([&] { return file_text(dir_ + "/b.out") == "marker"; }, 30s))
      << "window B's job got " << ::testing::PrintToString(file_text(dir_ + "/b.out"));
  EXPECT_EQ(run_->backend.count("POST", "/v1/polish"), polishes) << "window A's selection was sent";
  EXPECT_EQ(file_text(dir_ + "/a.out"), "") << "window A's job was given something";
}

TEST(TargetFacts, AProcessIsATerminalByThePseudoTerminalItServes) {
  using quorvel::platform::linux_desktop::pty_masters_of;
  using quorvel::platform::linux_desktop::runs_terminal;
  EXPECT_FALSE(runs_terminal(getpid())) << "the test program holds no terminal";
  EXPECT_FALSE(runs_terminal(0));
  EXPECT_FALSE(runs_terminal(1 << 30)) << "no such process";
  need_program("script");
  if (HasFatalFailure()) return;
  // `script` holds a master and runs its command on the slave.
  char pattern[] = "/tmp/quorvel-pty-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string started = std::string(pattern) + "/started";
  Child script;
  ASSERT_TRUE(script.start({"script", "-q", "-c", "touch '" + started + "'; exec cat", "/dev/null"}, true));
  ASSERT_TRUE(eventually([&] { return exists(started); })) << "script did not run its command";
  EXPECT_FALSE(pty_masters_of(script.pid()).empty());
  EXPECT_TRUE(runs_terminal(script.pid()));
  std::filesystem::remove_all(pattern);
}

TEST(TargetFacts, OnlyTheTargetsClientOrProcessReadsForIt) {
  using quorvel::platform::linux_desktop::ClientFacts;
  using quorvel::platform::linux_desktop::Reader;
  using quorvel::platform::linux_desktop::reader_of;
  const ClientFacts target{0x400000, 70};
  struct Row {
    const char* name;
    ClientFacts requestor, target;
    Reader reader;
  } rows[] = {
      {"the target's client", {0x400000, 0}, target, Reader::Target},
      {"another client of its process", {0x600000, 70}, target, Reader::Target},
      {"a clipboard manager", {0x800000, 90}, target, Reader::Other},
      {"the server did not say", {0, 0}, target, Reader::Unknown},
      {"no target noted", {0x800000, 90}, {0, 0}, Reader::Unknown},
  };
  for (const auto& row : rows) EXPECT_EQ(reader_of(row.requestor, row.target), row.reader) << row.name;
}

}  // namespace

int main(int argc, char** argv) {
  return run_desktop_tests(argc, argv);
}
