// The desktop services against a real X11 desktop: Xvfb, a window manager
// that keeps _NET_ACTIVE_WINDOW, the accessibility bus of the test's D-Bus
// session, XTest and the GTK clipboard. GTK's loop owns the main thread;
// the tests run on a worker thread, as the paste does in the program.

#include "platform/linux/desktop_services.hpp"
#include "platform/linux/linux_platform.hpp"
#include "support/accessibility_bus.hpp"
#include "support/fake_audio.hpp"
#include "support/threads.hpp"
#include "transcript/desktop_runs.hpp"
#include "transcript/pipeline_fixture.hpp"
#include "transcript/preview.hpp"
#include "transcript/preview_focus.hpp"

#include <gio/gio.h>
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

// The modifier keys the X server has down.
bool key_is_down(KeySym sym) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  KeyCode code = XKeysymToKeycode(dpy, sym);
  XCloseDisplay(dpy);
  return code != 0 && (keys[code / 8] & (1 << (code % 8)));
}

// The chord Command+key as the core sends it, through the adapter.
// (Xlib names a macro Status, so the type is spelled out.)
std::expected<void, std::string> chord(DesktopServices& services, std::uint16_t key) {
  auto injector = services.create_key_injector();
  if (!injector) return std::unexpected(injector.error());
  if (auto r = (*injector)->key_down(MAC_COMMAND); !r) return r;
  if (auto r = (*injector)->key_down(key); !r) return r;
  if (auto r = (*injector)->key_up(key); !r) return r;
  return (*injector)->key_up(MAC_COMMAND);
}

// A launcher of the accessibility bus that holds its name and never says
// where the bus is: the bus gone, and not coming back while it lives.
class SilentBusLauncher {
 public:
  SilentBusLauncher() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (!address) return;
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    g_clear_error(&error);
    if (!bus_) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.a11y.Bus'><method name='GetAddress'><arg type='s' direction='out'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer self) {
          auto* launcher = static_cast<SilentBusLauncher*>(self);
          std::lock_guard lock(launcher->mutex_);
          launcher->unanswered_.push_back(invocation);
        },
        nullptr,
        nullptr,
        {}};
    object_ = g_dbus_connection_register_object(bus_, "/org/a11y/bus", node->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
    g_dbus_node_info_unref(node);
    constexpr guint32 DO_NOT_QUEUE = 4, PRIMARY_OWNER = 1;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.a11y.Bus", DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    g_clear_error(&error);
    guint32 got = 0;
    if (reply) g_variant_get(reply, "(u)", &got);
    if (reply) g_variant_unref(reply);
    owns_ = got == PRIMARY_OWNER;
  }
  ~SilentBusLauncher() {
    if (!bus_) return;
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    {
      std::lock_guard lock(mutex_);
      for (auto* invocation : unanswered_)
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "ended");
      unanswered_.clear();
    }
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  bool owns() const { return owns_; }
  std::size_t asked() {
    std::lock_guard lock(mutex_);
    return unanswered_.size();
  }

 private:
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  bool owns_ = false;
  std::mutex mutex_;
  std::vector<GDBusMethodInvocation*> unanswered_;
};

class LinuxDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    start_desktop();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(field_.start({QUORVEL_FIELD_WINDOW}, true));
    ASSERT_TRUE(field_.wait_line("ready")) << "the field window did not start";
    services_ = quorvel::platform::linux_desktop::make_desktop_services();
    ASSERT_TRUE(eventually([&] {
      auto front = services_->frontmost_application();
      return front && front->token == TOKEN;
    })) << "the field window never became the active window";
    ASSERT_TRUE(field_.wait_line("focused", quorvel::testing::WAIT_LIMIT))
        << "the field window never took the keyboard focus";
  }

  Child field_;
  std::unique_ptr<DesktopServices> services_;
};

TEST_F(LinuxDesktop, FocusTokenVerdictPasteAndClipboardRestore) {
  auto front = services_->frontmost_application();
  ASSERT_TRUE(front);
  EXPECT_GT(front->pid, 0);
  EXPECT_NE(front->pid, getpid());
  EXPECT_FALSE(services_->activate_application_by_token(TOKEN)) << "no window was noted for it yet";
  auto noted = services_->note_paste_target();
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->token, TOKEN);
  EXPECT_TRUE(services_->activate_application_by_token(TOKEN));
  EXPECT_TRUE(services_->paste_target_is_frontmost(TOKEN));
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
  EXPECT_EQ(tool_output({"timeout", "5", "xclip", "-o", "-selection", "clipboard"}), "former text");
  field_.send("clip");
  EXPECT_TRUE(field_.wait_line("clip-text:former text"));
  EXPECT_TRUE(field_.wait_line("clip-png:same")) << "the image did not come back";

  // The selection, read and replaced through the accessibility bus.
  field_.send("selectall");
  ASSERT_TRUE(field_.wait_line("selected"));
  std::optional<std::string> selected;
  ASSERT_TRUE(
      eventually([&] { return (selected = services_->focused_selected_text()) == "pasted words"; }, 30s))
      << (selected ? *selected : "<none>");
  ASSERT_TRUE(services_->replace_focused_selected_text("polished text"));
  EXPECT_TRUE(field_.wait_line("changed:polished text"));
}

// A key the user still holds from the shortcut does not join the injected
// chord, and is down again afterwards.
TEST_F(LinuxDesktop, HeldModifiersDoNotSpoilThePasteOrTheCopy) {
  need_program("xdotool");
  ASSERT_TRUE(services_->set_clipboard_text("held words"));
  ASSERT_EQ(run_tool({"xdotool", "keydown", "shift"}), 0);
  auto paste = chord(*services_, MAC_V);
  EXPECT_TRUE(key_is_down(XK_Shift_L)) << "the held Shift was not pressed back";
  ASSERT_EQ(run_tool({"xdotool", "keyup", "shift"}), 0);
  ASSERT_TRUE(paste) << paste.error();
  EXPECT_TRUE(field_.wait_line("changed:held words")) << "Control+Shift+V reached the field instead";

  field_.send("selectall");
  ASSERT_TRUE(field_.wait_line("selected"));
  ASSERT_TRUE(services_->set_clipboard_text("sentinel"));
  ASSERT_EQ(run_tool({"xdotool", "keydown", "shift"}), 0);
  auto copy = chord(*services_, MAC_C);
  ASSERT_EQ(run_tool({"xdotool", "keyup", "shift"}), 0);
  ASSERT_TRUE(copy) << copy.error();
  std::optional<std::string> copied;
  EXPECT_TRUE(eventually(
      [&] {
        auto text = services_->clipboard_text();
        copied = text && *text ? **text : std::string("<none>");
        return copied == "held words";
      },
      30s))
      << "the copy probe copied nothing: " << copied.value_or("");
}

// A window whose loop is busy when the paste keystroke comes reads the
// clipboard late; the read is what the restore waits for.
TEST_F(LinuxDesktop, TheClipboardCountsTheTargetsRead) {
  using quorvel::platform::Selection;
  ASSERT_TRUE(services_->set_clipboard_text("late words"));
  auto before = services_->selection_ownership(Selection::Clipboard);
  EXPECT_TRUE(before.owned);
  field_.send("busy 1500");
  ASSERT_TRUE(field_.wait_line("busy"));
  ASSERT_TRUE(chord(*services_, MAC_V));
  auto during = services_->selection_ownership(Selection::Clipboard);
  EXPECT_EQ(during.served, before.served) << "a busy window cannot have read yet";
  ASSERT_TRUE(field_.wait_line("changed:late words", 15s));
  EXPECT_GT(services_->selection_ownership(Selection::Clipboard).served, before.served);
  // Our own reads are not a target's.
  auto mine = services_->selection_ownership(Selection::Clipboard).served;
  (void)services_->clipboard_text();
  EXPECT_EQ(services_->selection_ownership(Selection::Clipboard).served, mine);
  // Another program's copy ends our ownership.
  field_.send("clip");
  ASSERT_TRUE(field_.wait_line("clip-text:late words"));
  Child owner;
  ASSERT_TRUE(owner.start({QUORVEL_CLIPBOARD_OWNER, "image", "4", "4"}, true));
  ASSERT_TRUE(owner.wait_line("ready", 20s));
  EXPECT_TRUE(eventually([&] { return !services_->selection_ownership(Selection::Clipboard).owned; }, 30s));
}

// An owner that lists its formats and never hands one over costs the
// paste one short limit, not GTK's 30 s per format; the paste goes on.
TEST_F(LinuxDesktop, AHungClipboardOwnerDoesNotHoldThePasteUp) {
  Child owner;
  ASSERT_TRUE(owner.start({QUORVEL_CLIPBOARD_OWNER, "hung"}, true));
  ASSERT_TRUE(owner.wait_line("ready", 20s));
  auto saved = services_->clipboard_contents();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->empty()) << "nothing could be read, so nothing is given back";
  EXPECT_TRUE(owner.wait_line("asked", 30s)) << "the owner was never asked for its data";
  auto text = services_->clipboard_text();
  ASSERT_TRUE(text);
  EXPECT_FALSE(*text);
  ASSERT_TRUE(services_->set_clipboard_text("pasted anyway"));
  ASSERT_TRUE(chord(*services_, MAC_V));
  EXPECT_TRUE(field_.wait_line("changed:pasted anyway"));
}

// A 4K picture copied in a GTK program is offered in every format GTK can
// convert to; only one is read, in PNG, and nothing oversized is kept.
TEST_F(LinuxDesktop, ALargeImageIsKeptOnceAndBounded) {
  Child owner;
  ASSERT_TRUE(owner.start({QUORVEL_CLIPBOARD_OWNER, "image", "3840", "2160"}, true));
  ASSERT_TRUE(owner.wait_line("ready", 20s));
  auto saved = services_->clipboard_contents();
  ASSERT_TRUE(saved) << saved.error();
  std::size_t images = 0, bytes = 0;
  for (const auto& item : *saved) {
    bytes += item.data.size();
    if (item.format.starts_with("image/")) {
      ++images;
      EXPECT_EQ(item.format, "image/png");
      EXPECT_EQ(item.data.compare(0, 4, "\x89PNG"), 0);
    }
  }
  EXPECT_LE(images, 1u);
  EXPECT_LT(bytes, 32u << 20);
}

// Real applications: each terminal gets the chord that pastes in it (xterm
// Shift+Insert from PRIMARY, VTE terminals Control+Shift+V), a GTK editor
// Control+V; the selection of a terminal is read without interrupting the
// job that runs in it.
class RealApplications : public ::testing::Test {
 protected:
  void SetUp() override {
    start_desktop();
    if (HasFatalFailure()) return;
    need_program("xdotool");
    if (HasFatalFailure()) return;
    char pattern[] = "/tmp/quorvel-apps-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    services_ = quorvel::platform::linux_desktop::make_desktop_services();
  }
  void TearDown() override {
    app_.reset();
    if (!dir_.empty()) run_tool({"rm", "-rf", dir_});
  }

  // A terminal running a job that prints a line, then copies what it is
  // given, byte for byte, to a file.
  void start_terminal(const std::string& program, const std::string& wm_class) {
    need_program(program.c_str());
    if (HasFatalFailure()) return;
    std::string script = dir_ + "/job.sh";
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "stty -icanon -echo\necho teh quick fox\necho $$ > '%s/pid'\nexec cat > '%s/out'\n",
                 dir_.c_str(), dir_.c_str());
    std::fclose(f);
    app_ = std::make_unique<Child>();
    if (program == "xterm") {
      ASSERT_TRUE(app_->start({"xterm", "-geometry", "60x10+0+0", "-e", "sh", script}, false));
    } else {
      ASSERT_TRUE(app_->start({program, "--geometry=60x10", "--command=sh " + script}, false));
    }
    wait_active(wm_class);
    ASSERT_TRUE(eventually([&] { return job_pid() > 0; })) << "the job in " << program << " did not start";
  }

  void wait_active(const std::string& wm_class) {
    ASSERT_TRUE(eventually(
        [&] {
          auto front = services_->frontmost_application();
          return front && front->token == wm_class;
        },
        20s))
        << wm_class << " never became the active window";
  }

  int job_pid() {
    FILE* f = std::fopen((dir_ + "/pid").c_str(), "r");
    if (!f) return 0;
    int pid = 0;
    if (std::fscanf(f, "%d", &pid) != 1) pid = 0;
    std::fclose(f);
    return pid;
  }
  bool job_alive() { return job_pid() > 0 && kill(job_pid(), 0) == 0; }
  std::string job_input() {
    FILE* f = std::fopen((dir_ + "/out").c_str(), "r");
    if (!f) return "";
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  }

  // An editor opening an empty notes.txt in the test's folder (`file_`),
  // with folders of its own: a settings store or session that a killed
  // editor left behind would greet the next with a restore question.
  // `command` is what its environment adds and its program. Done once its
  // window is active.
  void start_editor(const std::vector<std::string>& command, const std::string& wm_class) {
    file_ = dir_ + "/notes.txt";
    FILE* f = std::fopen(file_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    std::vector<std::string> args{"env", "XDG_CONFIG_HOME=" + dir_ + "/config",
                                  "XDG_DATA_HOME=" + dir_ + "/data", "XDG_CACHE_HOME=" + dir_ + "/cache"};
    args.insert(args.end(), command.begin(), command.end());
    args.push_back(file_);
    app_ = std::make_unique<Child>();
    ASSERT_TRUE(app_->start(args, false));
    wait_active(wm_class);
  }

  // What the editor in front holds, as it saves it (Control+S): saved
  // again until it holds `part` or the time is up.
  std::string saved_holding(const std::string& part) {
    std::string saved;
    (void)eventually(
        [&] {
          (void)chord(*services_, MAC_S);
          std::this_thread::sleep_for(200ms);
          FILE* f = std::fopen(file_.c_str(), "r");
          if (!f) return false;
          char buf[256] = {};
          saved.assign(buf, std::fread(buf, 1, sizeof buf - 1, f));
          std::fclose(f);
          return saved.find(part) != std::string::npos;
        },
        30s);
    return saved;
  }

  // Selects the job's first line as a user would: three clicks on it
  // (`y` pixels down in the window: below lxterminal's menu bar).
  void select_first_line(int y) {
    ASSERT_EQ(run_tool({"xdotool", "getactivewindow", "mousemove", "--window", "%1", "20", std::to_string(y),
                        "click", "--repeat", "3", "--delay", "60", "1"}),
              0);
  }

  std::unique_ptr<Child> app_;
  std::string dir_;
  // The file an editor opened.
  std::string file_;
  std::unique_ptr<DesktopServices> services_;
};

TEST_F(RealApplications, XtermPastesPrimaryWithShiftInsertAndKeepsItsJob) {
  using quorvel::platform::Selection;
  start_terminal("xterm", "XTerm");
  if (HasFatalFailure()) return;
  auto traits = services_->frontmost_keystroke_traits();
  EXPECT_TRUE(traits.terminal);
  EXPECT_TRUE(traits.pastes_primary);

  select_first_line(8);
  std::optional<std::string> selected;
  EXPECT_TRUE(eventually(
      [&] {
        auto text = services_->primary_text();
        selected = text && *text ? **text : "";
        return selected->find("teh quick fox") != std::string::npos;
      },
      30s))
      << "PRIMARY holds " << selected.value_or("<none>");
  // The copy keystroke would be Control+C there: refused, and the job lives.
  EXPECT_FALSE(chord(*services_, MAC_C));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(job_alive()) << "the job in xterm was interrupted";

  ASSERT_TRUE(services_->set_clipboard_text("dictated words"));
  ASSERT_TRUE(services_->set_primary_contents({{"text/plain;charset=utf-8", "dictated words"}}));
  auto before = services_->selection_ownership(Selection::Primary).served;
  ASSERT_TRUE(chord(*services_, MAC_V));
  EXPECT_TRUE(eventually([&] { return job_input() == "dictated words"; }, 30s))
      << "xterm got " << ::testing::PrintToString(job_input());
  EXPECT_GT(services_->selection_ownership(Selection::Primary).served, before);
  EXPECT_TRUE(job_alive());
}

TEST_F(RealApplications, LxterminalPastesWithControlShiftVAndCopiesWithoutInterrupting) {
  start_terminal("lxterminal", "Lxterminal");
  if (HasFatalFailure()) return;
  auto traits = services_->frontmost_keystroke_traits();
  EXPECT_TRUE(traits.terminal);
  EXPECT_FALSE(traits.pastes_primary);
  EXPECT_TRUE(traits.copy_chord);

  select_first_line(30);
  ASSERT_TRUE(services_->set_clipboard_text("sentinel"));
  ASSERT_TRUE(chord(*services_, MAC_C));
  std::optional<std::string> copied;
  EXPECT_TRUE(eventually(
      [&] {
        auto text = services_->clipboard_text();
        copied = text && *text ? **text : "";
        return copied->find("teh quick fox") != std::string::npos;
      },
      30s))
      << "the clipboard holds " << copied.value_or("<none>");
  EXPECT_TRUE(job_alive()) << "the job in lxterminal was interrupted";

  ASSERT_TRUE(services_->set_clipboard_text("dictated words"));
  ASSERT_TRUE(chord(*services_, MAC_V));
  EXPECT_TRUE(eventually([&] { return job_input() == "dictated words"; }, 30s))
      << "lxterminal got " << ::testing::PrintToString(job_input());
  EXPECT_TRUE(job_alive());
}

TEST_F(RealApplications, MousepadPastesWithControlV) {
  need_program("mousepad");
  if (HasFatalFailure()) return;
  start_editor({"GSETTINGS_BACKEND=memory", "mousepad"}, "Mousepad");
  if (HasFatalFailure()) return;
  EXPECT_FALSE(services_->frontmost_keystroke_traits().terminal);
  // Active is not yet typing: on a busy machine the editor's window is
  // active before its text view has the focus, and a chord then is lost.
  ASSERT_TRUE(eventually(
      [&] {
        auto probe = services_->focused_element_probe();
        return probe && probe->text_interface;
      },
      30s))
      << "mousepad's text view never took the focus";
  ASSERT_TRUE(services_->set_clipboard_text("dictated words"));
  ASSERT_TRUE(chord(*services_, MAC_V));
  std::string saved = saved_holding("dictated words");
  EXPECT_NE(saved.find("dictated words"), std::string::npos)
      << "mousepad saved " << ::testing::PrintToString(saved);
  EXPECT_EQ(saved.find("dictated words"), saved.rfind("dictated words")) << "pasted twice";
}

// kwrite on the accessibility bus gives the focus to a container holding
// its editor several levels down: the editor inside, which holds the caret,
// is the field, and it takes the paste.
TEST_F(RealApplications, KwritesEditorInsideItsFocusedGroupIsTheTextField) {
  need_program("kwrite");
  if (HasFatalFailure()) return;
  // Qt joins the accessibility bus without a screen reader only when told.
  start_editor({"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb", "kwrite"}, "kwrite");
  if (HasFatalFailure()) return;
  std::optional<quorvel::platform::FocusProbe> probe;
  ASSERT_TRUE(eventually(
      [&] {
        probe = services_->focused_element_probe();
        return probe && probe->text_interface && probe->value_settable;
      },
      30s))
      << "kwrite's editor was never seen as a text field; the focused object's role: "
      << (probe ? probe->role : std::string("none"));
  EXPECT_EQ(probe->role, "AXTextField");
  ASSERT_TRUE(services_->set_clipboard_text("dictated é words"));
  ASSERT_TRUE(chord(*services_, MAC_V));
  std::string saved = saved_holding("dictated é words");
  EXPECT_NE(saved.find("dictated é words"), std::string::npos)
      << "kwrite saved " << ::testing::PrintToString(saved);
}

// Polish in a terminal reads PRIMARY, and PRIMARY is whoever selected
// last: only the terminal's own selection may go to the backend.
TEST_F(DesktopRuns, APolishInATerminalTakesOnlyTheTerminalsOwnSelection) {
  need_program("xterm");
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    bool select_in_terminal;
    bool polished;
  } cases[] = {{"selected in the terminal", true, true}, {"selected in another program", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ + "/pid");
    Child& xterm = start_app({"xterm", "-geometry", "60x10+0+0", "-e", "sh", job_script()});
    ASSERT_TRUE(job_started());
    ASSERT_TRUE(focus_process(xterm.pid()));
    const std::string secret = "hunter2 is my password";
    std::unique_ptr<Child> other;
    if (c.select_in_terminal) {
      ASSERT_EQ(run_tool({"xdotool", "getactivewindow", "mousemove", "--window", "%1", "20", "8", "click",
                          "--repeat", "3", "--delay", "60", "1"}),
                0);
      ASSERT_TRUE(
          eventually([] { return selection_text("primary").find("teh quick fox") != std::string::npos; }));
    } else {
      other = std::make_unique<Child>();
      ASSERT_TRUE(other->start({QUORVEL_CLIPBOARD_OWNER, "primary", secret}, true));
      ASSERT_TRUE(other->wait_line("ready", 20s));
      ASSERT_TRUE(eventually([&] { return selection_text("primary") == secret; }));
      ASSERT_TRUE(focus_process(xterm.pid()));
    }
    auto toasts_before = toasts().size();
    auto polishes = run_->backend.count("POST", "/v1/polish");
    off_main([&] { quorvel::preview::begin_selection_polish(run_->host); });
    if (c.polished) {
      // Sent, polished, and typed back where it was selected.
      // The polish runs on after the shortcut's step: this thread serves as its main thread.
      EXPECT_TRUE(run_->pump_until([&] { return job_input() == "The quick fox."; }, 30s))
          << "xterm got " << ::testing::PrintToString(job_input()) << "\n"
          << log_text();
      ASSERT_EQ(run_->backend.count("POST", "/v1/polish"), polishes + 1);
      auto body = nlohmann::json::parse(run_->backend.requests("POST", "/v1/polish").back().body);
      EXPECT_NE(body.value("transcript_native", "").find("teh quick fox"), std::string::npos) << body.dump();
      EXPECT_TRUE(eventually([] {
        return selection_text("primary").find("teh quick fox") != std::string::npos;
      })) << "the terminal's selection did not come back: "
          << selection_text("primary");
    } else {
      EXPECT_EQ(run_->backend.count("POST", "/v1/polish"), polishes)
          << "another program's selection was sent";
      EXPECT_EQ(job_input(), "") << "something was typed into the terminal";
      EXPECT_EQ(selection_text("primary"), secret);
    }
    auto shown = toasts();
    std::vector<std::string> new_toasts(shown.begin() + static_cast<std::ptrdiff_t>(toasts_before),
                                        shown.end());
    EXPECT_EQ(new_toasts, c.polished ? std::vector<std::string>{}
                                     : std::vector<std::string>{"Select the text you want to polish."});
    EXPECT_TRUE(eventually([] { return selection_text("clipboard") == USER_CLIPBOARD; }, 20s));
    EXPECT_TRUE(run_->pump_until([&] { return run_->phase() == quorvel::preview::Phase::Idle; }, 30s));
    apps_.clear();
  }
}

// The window the dictation started in closed while it was processed: its
// program's other window (another shell, another document) is not it.
TEST_F(DesktopRuns, ADictationWhoseWindowClosedIsNotTypedIntoAnotherWindowOfItsProgram) {
  Child& noted = start_field();
  Child& other = start_field();
  ASSERT_TRUE(focus_process(noted.pid()));
  note_focus();
  noted.send("quit");
  ASSERT_TRUE(eventually([&] {
    return tool_output({"xdotool", "search", "--pid", std::to_string(noted.pid())})
               .find_first_of("0123456789") == std::string::npos;
  })) << "the noted window did not close";
  auto cues_before = cues();
  paste_where_noted(DICTATED);
  EXPECT_EQ(toasts(), std::vector<std::string>{"Copied to clipboard — original window was closed."});
  EXPECT_EQ(pasted_said(), 0u);
  EXPECT_EQ(cues(), cues_before + 1);
  other.send("clip");
  EXPECT_TRUE(other.wait_line(std::string("clip-text:") + DICTATED, 30s));
  for (const auto& line : other.history()) EXPECT_FALSE(line.starts_with("changed:")) << line;
  EXPECT_EQ(selection_text("clipboard"), DICTATED);
  EXPECT_EQ(selection_text("primary"), primary_before_);
}

// The desktop's accessibility bus ended and was started again, three
// times in a row: each time the next dictation finds the focused field of
// an application on the new bus (a toolkit joins the bus it finds when it
// starts), and lands. An application that stayed on the bus that ended
// still gets the keys of an X window. While the bus is gone and does not
// come back, the dictation lands by keys all the same and nothing waits on
// the bus for the rest of the run; once it is back, it is joined again.
TEST_F(DesktopRuns, ARestartedAccessibilityBusIsJoinedAgain) {
  using quorvel::testing::accessibility_bus_running;
  using quorvel::testing::end_accessibility_bus;
  std::vector<Child*> fields;
  auto dictate_into = [&](Child& field, bool on_the_bus) {
    ASSERT_TRUE(focus_process(field.pid()));
    if (on_the_bus) {
      std::optional<quorvel::platform::FocusProbe> probe;
      ASSERT_TRUE(eventually([&] {
        probe = desktop_->focused_element_probe();
        return probe && probe->role == "AXTextField";
      })) << "the field was not found on the accessibility bus there is now";
      EXPECT_TRUE(probe->selected_text_settable);
    }
    auto said = pasted_said();
    note_focus();
    paste_where_noted(DICTATED);
    EXPECT_TRUE(field.wait_line(std::string("changed:") + DICTATED)) << log_text();
    EXPECT_EQ(pasted_said(), said + 1) << log_text();
    EXPECT_EQ(toasts(), std::vector<std::string>{});
    field.send("clear");
    ASSERT_TRUE(field.wait_line("cleared"));
  };
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    end_accessibility_bus();
    if (HasFatalFailure()) return;
    fields.push_back(&start_field());
    dictate_into(*fields.back(), true);
    if (HasFatalFailure()) return;
    // Its text is read and replaced there too.
    fields.back()->send("set teh words");
    ASSERT_TRUE(fields.back()->wait_line("set"));
    fields.back()->send("selectall");
    ASSERT_TRUE(fields.back()->wait_line("selected"));
    std::optional<std::string> selected;
    EXPECT_TRUE(eventually([&] { return (selected = desktop_->focused_selected_text()) == "teh words"; }))
        << (selected ? *selected : "<none>");
    EXPECT_TRUE(desktop_->replace_focused_selected_text("the words"));
    EXPECT_TRUE(fields.back()->wait_line("changed:the words"));
    fields.back()->send("clear");
    ASSERT_TRUE(fields.back()->wait_line("cleared"));
  }
  {
    SCOPED_TRACE("an application left on the bus that ended");
    dictate_into(*fields.front(), false);
    EXPECT_FALSE(desktop_->focused_element_probe());
  }
  {
    SCOPED_TRACE("the bus gone, not coming back");
    end_accessibility_bus();
    if (HasFatalFailure()) return;
    SilentBusLauncher silent;
    ASSERT_TRUE(silent.owns()) << "the accessibility bus's name was taken again at once";
    dictate_into(*fields.back(), false);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(desktop_->focused_element_probe());
    EXPECT_FALSE(desktop_->insert_focused_text("words"));
    EXPECT_TRUE(eventually([&] { return silent.asked() >= 1; }))
        << "the bus's launcher was never asked where the bus is";
  }
  {
    SCOPED_TRACE("the bus back after it was gone");
    ASSERT_TRUE(eventually([] { return !accessibility_bus_running(); }));
    fields.push_back(&start_field());
    dictate_into(*fields.back(), true);
  }
}

// A window busy for longer than the read limit when the chord comes: the
// user is told the paste did not land, with no done cue; when the window
// reads the text at last, the user's clipboard still comes back.
TEST_F(DesktopRuns, AWindowThatReadsThePasteLateIsToldAndTheClipboardStillComesBack) {
  Child& field = start_field();
  ASSERT_TRUE(focus_process(field.pid()));
  note_focus();
  auto cues_before = cues();
  field.send("busy 12000");
  ASSERT_TRUE(field.wait_line("busy"));
  paste_where_noted(DICTATED);
  EXPECT_EQ(toasts(), std::vector<std::string>{"Couldn't paste into the window — copied to clipboard."});
  EXPECT_EQ(pasted_said(), 0u);
  EXPECT_EQ(cues(), cues_before) << "a done cue for a paste that did not land";
  EXPECT_TRUE(field.wait_line(std::string("changed:") + DICTATED, 60s)) << "the late read did not land";
  EXPECT_TRUE(eventually([] { return selection_text("clipboard") == USER_CLIPBOARD; }, 30s))
      << "the user's clipboard did not come back after the late read: " << selection_text("clipboard");
  EXPECT_EQ(selection_text("primary"), primary_before_);
}

// The user copied a large picture (25 MB of PNG, under the 32 MB limit):
// it is read in pieces within limits that grow as they arrive, and comes
// back whole after the paste.
TEST_F(DesktopRuns, ALargePictureOnTheClipboardComesBackWholeAfterThePaste) {
  Child& field = start_field();
  owner_ = std::make_unique<Child>();
  ASSERT_TRUE(owner_->start({QUORVEL_CLIPBOARD_OWNER, "noise", "2900", "2900"}, true));
  ASSERT_TRUE(owner_->wait_line("ready", 20s));
  // The picture as another program pastes it.
  auto picture = [&] {
    std::string file = dir_ + "/picture.png";
    (void)run_tool({"sh", "-c", "timeout 60 xclip -o -selection clipboard -t image/png > '" + file + "'"});
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string before = picture();
  ASSERT_GT(before.size(), 24u << 20) << "the owner's picture is smaller than meant";
  ASSERT_LT(before.size(), 32u << 20);
  ASSERT_EQ(before.compare(0, 4, "\x89PNG"), 0);
  ASSERT_TRUE(focus_process(field.pid()));
  note_focus();
  auto cues_before = cues();
  paste_where_noted(DICTATED);
  EXPECT_TRUE(field.wait_line(std::string("changed:") + DICTATED, 20s));
  EXPECT_EQ(pasted_said(), 1u);
  EXPECT_EQ(toasts(), std::vector<std::string>{});
  EXPECT_EQ(cues(), cues_before + 1);
  std::string after;
  EXPECT_TRUE(eventually([&] { return (after = picture()) == before; }, 60s))
      << "the picture came back as " << after.size() << " bytes of " << before.size() << "\n"
      << log_text();
  EXPECT_EQ(selection_text("primary"), primary_before_);
}

// Real terminals and editors: a terminal gets its own paste chord whatever
// its accessibility tree shows; an editor whose Control+V is no paste gets
// the text on the clipboard and is told so.
TEST_F(DesktopRuns, TerminalsAndEditorsGetThePasteThatWorksInThemOrACopy) {
  struct Case {
    const char* name;
    const char* program;
    std::function<std::vector<std::string>(const std::string& job, const std::string& dir)> argv;
    std::vector<std::string> env;
    bool pasted;
    const char* wm_class;
  } cases[] = {
      {"konsole",
       "konsole",
       [](const std::string& job, const std::string&) {
         return std::vector<std::string>{"konsole", "--nofork", "--separate", "-e", "sh", job};
       },
       // Its accessibility tree on, as a desktop with a screen reader has it.
       {"QT_QPA_PLATFORM=xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_ACCESSIBILITY=1"},
       true,
       "konsole"},
      {"kitty",
       "kitty",
       [](const std::string& job, const std::string&) {
         return std::vector<std::string>{"kitty", "--config", "NONE", "sh", job};
       },
       {"LIBGL_ALWAYS_SOFTWARE=1"},
       true,
       "kitty"},
      {"gvim",
       "gvim",
       [](const std::string&, const std::string& dir) {
         // It writes its text out every 100 ms, for the test to read.
         return std::vector<std::string>{
             "gvim",
             "-f",
             "-u",
             "NONE",
             "-U",
             "NONE",
             "-i",
             "NONE",
             "-n",
             "-c",
             "call timer_start(100, {-> writefile(getline(1, '$'), '" + dir + "/buffer')}, {'repeat': -1})"};
       },
       {},
       false,
       "Gvim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    need_program(c.program);
    if (HasFatalFailure()) return;
    std::filesystem::remove(dir_ + "/pid");
    std::filesystem::remove(dir_ + "/out");
    std::vector<std::string> argv = {"env", "XDG_CONFIG_HOME=" + dir_ + "/config",
                                     "XDG_DATA_HOME=" + dir_ + "/data", "XDG_CACHE_HOME=" + dir_ + "/cache"};
    for (const auto& e : c.env) argv.push_back(e);
    for (auto& a : c.argv(job_script(), dir_)) argv.push_back(a);
    Child& app = start_app(argv);
    // What gvim holds, freshly written.
    auto gvim_buffer = [&] {
      std::filesystem::remove(dir_ + "/buffer");
      std::string text;
      (void)eventually(
          [&] {
            std::ifstream in(dir_ + "/buffer", std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return in.is_open() && !text.empty();
          },
          20s);
      return text;
    };
    if (c.pasted) {
      ASSERT_TRUE(job_started()) << c.name << " did not run its job";
    } else {
      ASSERT_EQ(gvim_buffer(), "\n") << "gvim did not start with an empty text";
    }
    // The window of the program: its process, or the one the launcher forked.
    ASSERT_TRUE(eventually(
        [&] {
          auto front = desktop_->frontmost_application();
          if (front && front->token == c.wm_class) return true;
          (void)run_tool({"xdotool", "search", "--onlyvisible", "--class", c.wm_class, "windowactivate"});
          return false;
        },
        30s))
        << c.name << " never became the active window";
    (void)app;
    note_focus();
    auto cues_before = cues();
    auto toasts_before = toasts().size();
    auto pasted_before = pasted_said();
    paste_where_noted(DICTATED);
    auto shown = toasts();
    std::vector<std::string> new_toasts(shown.begin() + static_cast<std::ptrdiff_t>(toasts_before),
                                        shown.end());
    if (c.pasted) {
      EXPECT_TRUE(eventually([&] { return job_input() == DICTATED; }, 20s))
          << c.name << " got " << ::testing::PrintToString(job_input());
      EXPECT_EQ(pasted_said(), pasted_before + 1);
      EXPECT_EQ(new_toasts, std::vector<std::string>{});
      EXPECT_EQ(cues(), cues_before + 1);
      EXPECT_TRUE(eventually([] { return selection_text("clipboard") == USER_CLIPBOARD; }, 20s))
          << selection_text("clipboard");
    } else {
      EXPECT_EQ(new_toasts, std::vector<std::string>{"Copied to clipboard — click a text field and paste."});
      EXPECT_EQ(pasted_said(), pasted_before);
      EXPECT_EQ(cues(), cues_before + 1);
      EXPECT_EQ(gvim_buffer(), "\n") << "the keystroke changed the text in gvim";
      EXPECT_EQ(selection_text("clipboard"), DICTATED);
    }
    EXPECT_EQ(selection_text("primary"), primary_before_);
    apps_.clear();
    retake_user_clipboard();
  }
}

// The chord types Latin "v" whatever layout is in front: Cyrillic with a
// Latin group behind it, or Cyrillic alone.
TEST_F(DesktopRuns, ThePasteChordPastesInCyrillicLayouts) {
  need_program("setxkbmap");
  if (HasFatalFailure()) return;
  struct LayoutBack {
    ~LayoutBack() { (void)run_tool({"setxkbmap", "-layout", "us"}); }
  } layout_back;
  struct Case {
    const char* layout;
    bool terminal;
  } cases[] = {{"ru,us", false}, {"ru,us", true}, {"ru", false}, {"ru", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + (c.terminal ? " in kitty" : " in a GTK field"));
    ASSERT_EQ(run_tool({"setxkbmap", "-layout", c.layout}), 0);
    if (tool_output({"setxkbmap", "-query"}).find(c.layout) == std::string::npos)
      GTEST_SKIP() << "this X server keeps its keyboard map: setxkbmap -layout " << c.layout
                   << " did not take, so no Cyrillic layout can be put in front";
    std::string landed;
    std::function<bool()> arrived;
    if (c.terminal) {
      need_program("kitty");
      if (HasFatalFailure()) return;
      std::filesystem::remove(dir_ + "/pid");
      std::filesystem::remove(dir_ + "/out");
      Child& kitty =
          start_app({"env", "LIBGL_ALWAYS_SOFTWARE=1", "kitty", "--config", "NONE", "sh", job_script()});
      ASSERT_TRUE(job_started());
      ASSERT_TRUE(focus_process(kitty.pid()));
      arrived = [&] { return (landed = job_input()) == DICTATED; };
    } else {
      Child& field = start_field();
      ASSERT_TRUE(focus_process(field.pid()));
      arrived = [&] {
        for (const auto& line : field.history())
          if (line.starts_with("changed:")) landed = line.substr(8);
        return landed == DICTATED;
      };
    }
    note_focus();
    auto cues_before = cues();
    auto pasted_before = pasted_said();
    paste_where_noted(DICTATED);
    EXPECT_TRUE(eventually(arrived, 20s)) << "the target got " << ::testing::PrintToString(landed);
    EXPECT_EQ(pasted_said(), pasted_before + 1);
    EXPECT_EQ(toasts(), std::vector<std::string>{});
    EXPECT_EQ(cues(), cues_before + 1);
    EXPECT_TRUE(eventually([] { return selection_text("clipboard") == USER_CLIPBOARD; }, 20s));
    EXPECT_EQ(selection_text("primary"), primary_before_);
    apps_.clear();
    retake_user_clipboard();
  }
}

TEST(LinuxDesktopTables, EveryCommonTerminalGetsTheChordsThatWorkInIt) {
  using quorvel::platform::linux_desktop::is_terminal_window_class;
  using quorvel::platform::linux_desktop::keystroke_traits_for_window_class;
  struct Row {
    const char* wm_class;
    bool terminal, pastes_primary, copy_chord, paste_chord = true;
  } rows[] = {
      {"Gvim", false, false, true, false},
      {"nvim-qt", false, false, true, false},
      {"Emacs", false, false, true, true},
      {"XTerm", true, true, false},
      {"UXTerm", true, true, false},
      {"URxvt", true, true, false},
      {"Rxvt", true, true, false},
      {"St", true, false, true},
      {"Gnome-terminal", true, false, true},
      {"Lxterminal", true, false, true},
      {"Xfce4-terminal", true, false, true},
      {"konsole", true, false, true},
      {"kitty", true, false, true},
      {"Alacritty", true, false, true},
      {"org.wezfurlong.wezterm", true, false, true},
      {"foot", true, false, true},
      {"Tilix", true, false, true},
      {"Terminator", true, false, true},
      {"Mousepad", false, false, true},
      {"Firefox", false, false, true},
      {"QuorvelFieldTest", false, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.wm_class);
    auto traits = keystroke_traits_for_window_class(row.wm_class);
    EXPECT_EQ(is_terminal_window_class(row.wm_class), row.terminal);
    EXPECT_EQ(traits.terminal, row.terminal);
    EXPECT_EQ(traits.pastes_primary, row.pastes_primary);
    EXPECT_EQ(traits.copy_chord, row.copy_chord);
    EXPECT_EQ(traits.paste_chord, row.paste_chord);
  }
}

TEST(LinuxDesktopTables, OnlyTheNotedWindowOrItsPlainReplacementIsAPasteTarget) {
  using quorvel::platform::linux_desktop::NotedWindow;
  using quorvel::platform::linux_desktop::paste_window_for;
  using quorvel::platform::linux_desktop::WindowFacts;
  const NotedWindow alone{0x100, 50, {0x100}};
  const NotedWindow one_of_two{0x100, 50, {0x100, 0x200}};
  struct Row {
    const char* name;
    NotedWindow noted;
    std::vector<WindowFacts> open;
    std::optional<std::uint64_t> target;
  } rows[] = {
      {"the noted window is open", one_of_two, {{0x200, "XTerm", 51}, {0x100, "XTerm", 50}}, 0x100},
      {"closed; another window of the class that was open then", one_of_two, {{0x200, "XTerm", 51}}, {}},
      {"closed; the same process's other window",
       NotedWindow{0x100, 50, {0x100, 0x200}},
       {{0x200, "XTerm", 50}},
       {}},
      {"closed; a new window of another process", alone, {{0x300, "XTerm", 60}}, {}},
      {"closed; the same process opened one new window",
       alone,
       {{0x300, "XTerm", 50}, {0x400, "Other", 50}},
       0x300},
      {"closed; the same process opened two new windows",
       alone,
       {{0x300, "XTerm", 50}, {0x301, "XTerm", 50}},
       {}},
      {"closed; nothing of the class open", alone, {{0x400, "Other", 50}}, {}},
      {"a window of another class with the noted id", alone, {{0x100, "Other", 50}}, {}},
      {"the process unknown", NotedWindow{0x100, 0, {0x100}}, {{0x300, "XTerm", 0}}, {}},
      // The X server gives a closed client's ids to the next client.
      {"its id now on a window of another process", alone, {{0x100, "XTerm", 61}}, {}},
      {"destroyed; its id on a new window", NotedWindow{0x100, 0, {0x100}, true}, {{0x100, "XTerm", 0}}, {}},
      {"destroyed; the same process opened one new window",
       NotedWindow{0x100, 50, {0x100}, true},
       {{0x300, "XTerm", 50}},
       0x300},
  };
  for (const auto& row : rows)
    EXPECT_EQ(paste_window_for(row.noted, "XTerm", row.open), row.target) << row.name;
}

// One process, one X client, may serve every window of a terminal: only
// the window's own top-level says a selection is its.
TEST(LinuxDesktopTables, ASelectionBelongsToAWindowOnlyThroughItsTopLevel) {
  using quorvel::platform::linux_desktop::OwnerFacts;
  using quorvel::platform::linux_desktop::same_owner;
  const OwnerFacts terminal{0x10, 0x400000, 70};
  struct Row {
    const char* name;
    OwnerFacts owner;
    bool same;
  } rows[] = {
      {"its own window", {0x10, 0, 0}, true},
      {"another window of its X client", {0x99, 0x400000, 0}, false},
      {"a window of its process", {0x99, 0x600000, 70}, false},
      {"another program", {0x20, 0x600000, 71}, false},
      {"nothing known", {0, 0, 0}, false},
  };
  for (const auto& row : rows) EXPECT_EQ(same_owner(row.owner, terminal), row.same) << row.name;
  EXPECT_FALSE(same_owner({}, {})) << "unknown parts never match";
}

// Which key, in which layout, types the chord's letter: the Latin group
// behind a Cyrillic one, the layout in front when it has the letter, and
// none (a key code is lent instead) when no layout has it.
TEST(LinuxDesktopTables, TheChordsLetterIsTypedFromALayoutThatHasIt) {
  using quorvel::platform::linux_desktop::unshifted_key_for;
  // Key 55 of a pc105 keyboard in each layout; 54 is "c" / "с".
  const std::map<std::string, std::vector<KeySym>> layouts = {
      {"us", {XK_c, XK_v}}, {"ru", {XK_Cyrillic_es, XK_Cyrillic_em}}, {"de", {XK_c, XK_v}}};
  struct Row {
    std::vector<std::string> groups;
    int effective;
    KeySym wanted;
    int code, group;
  } rows[] = {
      {{"ru", "us"}, 0, XK_v, 55, 1}, {{"us", "ru"}, 1, XK_v, 55, 0}, {{"ru", "us"}, 1, XK_v, 55, 1},
      {{"us", "de"}, 1, XK_v, 55, 1}, {{"ru"}, 0, XK_v, 0, -1},       {{"ru", "us"}, 0, XK_c, 54, 1},
  };
  for (const auto& row : rows) {
    auto place =
        unshifted_key_for(row.wanted, row.effective, 8, 255, 4, [&](int code, int group) -> std::uint64_t {
          if (group >= static_cast<int>(row.groups.size()) || (code != 54 && code != 55)) return NoSymbol;
          return layouts.at(row.groups[static_cast<std::size_t>(group)])[static_cast<std::size_t>(code - 54)];
        });
    std::string name = row.groups[0] + (row.groups.size() > 1 ? "," + row.groups[1] : "");
    EXPECT_EQ(place.code, row.code) << name << " in group " << row.effective;
    EXPECT_EQ(place.group, row.group) << name << " in group " << row.effective;
  }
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

// A focused element that says it is editable takes typing whatever its
// role: a web page's rich editor is a plain section on the bus.
TEST(LinuxDesktopTables, AnEditableElementOfNoTextRoleIsATextArea) {
  using quorvel::platform::linux_desktop::ax_role_for_focused;
  struct Row {
    const char* atspi;
    bool editable;
    const char* ax;
  } rows[] = {{"section", true, "AXTextArea"},      {"section", false, "AXGroup"},
              {"document web", true, "AXTextArea"}, {"paragraph", true, "AXTextArea"},
              {"entry", true, "AXTextField"},       {"password text", true, "AXSecureTextField"},
              {"terminal", false, "AXTextArea"},    {"push button", false, "AXButton"}};
  for (const auto& row : rows)
    EXPECT_EQ(ax_role_for_focused(row.atspi, row.editable), row.ax) << row.atspi << " " << row.editable;
}

TEST(LinuxDesktopTables, TheRoadIntoNativeWindowsIsTheFirstTheSessionOffers) {
  using quorvel::platform::linux_desktop::is_wayland_session;
  using quorvel::platform::linux_desktop::native_road_for;
  using quorvel::platform::linux_desktop::native_road_name;
  using quorvel::platform::linux_desktop::NativeRoad;
  using quorvel::platform::linux_desktop::SessionOffers;
  struct Row {
    const char* name;
    SessionOffers offers;
    NativeRoad road;
    const char* logged;
  } rows[] = {
      {"wlroots: everything", {true, true, true, true}, NativeRoad::VirtualKeyboard, "virtual keyboard"},
      {"GNOME or KDE: the portal", {true, false, true, true}, NativeRoad::Portal, "RemoteDesktop portal"},
      {"neither keyboard", {true, false, false, true}, NativeRoad::TextInsertion, "AT-SPI text insertion"},
      {"nothing at all", {true, false, false, false}, NativeRoad::Unavailable, "none"},
      {"an X11 session", {false, true, true, true}, NativeRoad::Unavailable, "none"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(native_road_for(row.offers), row.road) << row.name;
    EXPECT_EQ(native_road_name(native_road_for(row.offers)), row.logged) << row.name;
  }
  struct Session {
    const char* wayland_display;
    const char* session_type;
    bool wayland;
  } sessions[] = {{"wayland-1", nullptr, true},
                  {"", "wayland", true},
                  {nullptr, "x11", false},
                  {"", "", false},
                  {nullptr, nullptr, false}};
  for (const auto& s : sessions)
    EXPECT_EQ(is_wayland_session(s.wayland_display, s.session_type), s.wayland)
        << (s.wayland_display ? s.wayland_display : "(unset)") << " / "
        << (s.session_type ? s.session_type : "(unset)");
}

// A native window is a target only while its noted frame is the one in
// front: a closed frame is a closed window, one behind another (or behind
// an X window of ours) gets the copy, never keys meant for another window.
TEST(LinuxDesktopTables, OnlyTheNotedNativeFrameInFrontTakesThePaste) {
  using quorvel::platform::PasteRoad;
  using quorvel::platform::linux_desktop::FrameFacts;
  using quorvel::platform::linux_desktop::FrameState;
  using quorvel::platform::linux_desktop::native_paste_road;
  using quorvel::platform::linux_desktop::NativeRoad;
  using quorvel::platform::linux_desktop::noted_frame_state;
  using quorvel::platform::linux_desktop::NotedFrame;
  const NotedFrame noted{40, ":1.7", "/org/a11y/atspi/accessible/3"};
  struct Row {
    const char* name;
    std::vector<FrameFacts> frames;
    bool x_window_active;
    FrameState state;
  } rows[] = {
      {"in front",
       {{":1.7", "/org/a11y/atspi/accessible/9", false}, {":1.7", noted.path, true}},
       false,
       FrameState::InFront},
      {"another frame of the program in front",
       {{":1.7", noted.path, false}, {":1.7", "/org/a11y/atspi/accessible/9", true}},
       false,
       FrameState::Behind},
      {"an X window (our preview) in front", {{":1.7", noted.path, true}}, true, FrameState::Behind},
      {"closed; the program's other frame is open",
       {{":1.7", "/org/a11y/atspi/accessible/9", true}},
       false,
       FrameState::Closed},
      {"the same path of a restarted program", {{":1.9", noted.path, true}}, false, FrameState::Closed},
      {"the program has quit", {}, false, FrameState::Closed},
  };
  for (const auto& row : rows)
    EXPECT_EQ(noted_frame_state(noted, row.frames, row.x_window_active), row.state) << row.name;
  EXPECT_EQ(noted_frame_state(NotedFrame{}, {{":1.7", noted.path, true}}, false), FrameState::Unseen)
      << "a window the accessibility bus did not show";

  struct Road {
    FrameState state;
    NativeRoad road;
    bool insertable;
    PasteRoad paste;
  } roads[] = {
      {FrameState::InFront, NativeRoad::VirtualKeyboard, false, PasteRoad::Keystroke},
      {FrameState::InFront, NativeRoad::Portal, false, PasteRoad::Keystroke},
      {FrameState::InFront, NativeRoad::TextInsertion, true, PasteRoad::InsertText},
      {FrameState::InFront, NativeRoad::TextInsertion, false, PasteRoad::CopyOnly},
      {FrameState::InFront, NativeRoad::Unavailable, true, PasteRoad::CopyOnly},
      {FrameState::Behind, NativeRoad::VirtualKeyboard, true, PasteRoad::CopyOnly},
      {FrameState::Closed, NativeRoad::Portal, true, PasteRoad::CopyOnly},
      {FrameState::Unseen, NativeRoad::VirtualKeyboard, false, PasteRoad::CopyOnly},
  };
  for (const auto& r : roads)
    EXPECT_EQ(native_paste_road(r.state, r.road, r.insertable), r.paste)
        << static_cast<int>(r.state) << " " << static_cast<int>(r.road) << " " << r.insertable;
}

}  // namespace

int main(int argc, char** argv) {
  return run_desktop_tests(argc, argv);
}
