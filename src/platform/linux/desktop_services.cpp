#include "platform/linux/desktop_services.hpp"

#include "platform/linux/linux_platform.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <atspi/atspi.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include "host/gtk/x11.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace quorvel::platform::linux_desktop {
namespace {

constexpr std::uint16_t MAC_COMMAND = 0x37, MAC_SHIFT = 0x38, MAC_OPTION = 0x3A, MAC_CONTROL = 0x3B;

// WM_CLASS class names (lower case) of terminal emulators that paste with
// Control+Shift+V. xterm and rxvt are left out: Control+Shift+V does nothing there.
constexpr std::string_view TERMINAL_CLASSES[] = {
    "gnome-terminal",
    "gnome-terminal-server",
    "org.gnome.console",
    "kgx",
    "konsole",
    "org.kde.konsole",
    "xfce4-terminal",
    "mate-terminal",
    "lxterminal",
    "qterminal",
    "terminator",
    "tilix",
    "com.gexperts.tilix",
    "alacritty",
    "kitty",
    "wezterm",
    "org.wezfurlong.wezterm",
    "foot",
    "sakura",
    "guake",
    "tilda",
    "terminology",
    "io.elementary.terminal",
    "deepin-terminal",
    "cool-retro-term",
    "com.mitchellh.ghostty",
    "ghostty",
    "ptyxis",
    "org.gnome.ptyxis",
    "blackbox",
    "com.raggesilver.blackbox",
};

// AT-SPI role names onto the accessibility role names the core decides by.
constexpr std::pair<std::string_view, std::string_view> ROLES[] = {
    {"entry", "AXTextField"},
    {"text", "AXTextField"},
    {"spin button", "AXTextField"},
    {"password text", "AXSecureTextField"},
    {"combo box", "AXComboBox"},
    {"document text", "AXTextArea"},
    {"document email", "AXTextArea"},
    {"editbar", "AXTextArea"},
    {"terminal", "AXTextArea"},
    {"document web", "AXWebArea"},
    {"document frame", "AXWebArea"},
    {"panel", "AXGroup"},
    {"filler", "AXGroup"},
    {"section", "AXGroup"},
    {"scroll pane", "AXScrollArea"},
    {"push button", "AXButton"},
    {"toggle button", "AXButton"},
    {"link", "AXLink"},
    {"label", "AXStaticText"},
    {"static", "AXStaticText"},
    {"image", "AXImage"},
    {"icon", "AXImage"},
    {"list", "AXList"},
    {"list box", "AXList"},
    {"table", "AXTable"},
    {"tree table", "AXTable"},
    {"heading", "AXHeading"},
    {"frame", "AXWindow"},
    {"window", "AXWindow"},
    {"dialog", "AXWindow"},
    {"tool bar", "AXToolbar"},
    {"menu item", "AXMenuItem"},
    {"check menu item", "AXMenuItem"},
    {"radio menu item", "AXMenuItem"},
    {"radio button", "AXRadioButton"},
};

// Targets that describe the selection rather than carry its contents.
bool is_meta_target(std::string_view name) {
  return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
         name == "DELETE" || name == "INSERT_PROPERTY" || name == "INSERT_SELECTION";
}

bool is_text_target(std::string_view name) {
  return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
         name == "text/plain" || name == "text/plain;charset=utf-8";
}

// GTK and the accessibility library are used from GTK's main loop only;
// callers on other threads wait for it there.
template <typename T>
T on_gtk_main(std::function<T()> work) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) return work();
  struct Job {
    std::function<T()> work;
    std::promise<T> done;
  };
  auto* job = new Job{std::move(work), {}};
  auto future = job->done.get_future();
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->done.set_value(j->work());
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
  return future.get();
}

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Accessibility objects of the active application, found fresh each time.
class Accessibility {
 public:
  // The focused element of the application with this pid (0: any application
  // with an active frame). Main loop only.
  static GPtr<AtspiAccessible> focused(std::int64_t pid) {
    GPtr<AtspiAccessible> found;
    for_each_application(pid, [&](GPtr<AtspiAccessible> app) {
      int budget = 4000;
      found = search(app.get(), budget, pid == 0);
      return found != nullptr;
    });
    return found;
  }

  static GPtr<AtspiAccessible> application(std::int64_t pid) {
    if (pid == 0) return nullptr;
    GPtr<AtspiAccessible> found;
    for_each_application(pid, [&](GPtr<AtspiAccessible> app) {
      found = std::move(app);
      return true;
    });
    return found;
  }

  static bool has_state(AtspiAccessible* object, AtspiStateType state) {
    GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(object));
    return states && atspi_state_set_contains(states.get(), state);
  }

 private:
  // Hands `visit` each application on the desktop with this pid (0: every
  // one) until it answers true. Main loop only.
  template <typename Visit>
  static void for_each_application(std::int64_t pid, Visit visit) {
    if (!ready()) return;
    GPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return;
    GError* error = nullptr;
    int apps = atspi_accessible_get_child_count(desktop.get(), &error);
    g_clear_error(&error);
    for (int i = 0; i < apps; ++i) {
      GPtr<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
      g_clear_error(&error);
      if (!app) continue;
      if (pid != 0) {
        auto app_pid = atspi_accessible_get_process_id(app.get(), &error);
        g_clear_error(&error);
        if (app_pid != pid) continue;
      }
      if (visit(std::move(app))) return;
    }
  }

  static bool ready() {
    static const bool ok = [] {
      int rc = atspi_init();
      // A missing bus must not stall a paste for the library's default 25 s.
      atspi_set_timeout(1500, 3000);
      return rc >= 0;
    }();
    return ok;
  }

  // Depth first, inside active frames only when no pid narrowed the search.
  static GPtr<AtspiAccessible> search(AtspiAccessible* node, int& budget, bool active_frames_only) {
    if (--budget < 0) return nullptr;
    GError* error = nullptr;
    int n = atspi_accessible_get_child_count(node, &error);
    g_clear_error(&error);
    for (int i = 0; i < n && budget >= 0; ++i) {
      GPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, &error));
      g_clear_error(&error);
      if (!child) continue;
      GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(child.get()));
      if (!states) continue;
      if (active_frames_only && !atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE) &&
          !atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED))
        continue;
      if (atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) return child;
      // Lists and tables that manage their descendants may hold thousands of rows.
      if (atspi_state_set_contains(states.get(), ATSPI_STATE_MANAGES_DESCENDANTS)) continue;
      if (!atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING)) continue;
      if (auto found = search(child.get(), budget, false)) return found;
    }
    return nullptr;
  }
};

std::optional<std::string> selected_text_of(AtspiAccessible* object) {
  GPtr<AtspiText> text(atspi_accessible_get_text_iface(object));
  if (!text) return std::nullopt;
  GError* error = nullptr;
  int n = atspi_text_get_n_selections(text.get(), &error);
  if (error) {
    g_clear_error(&error);
    return std::nullopt;
  }
  if (n <= 0) return std::string();
  AtspiRange* range = atspi_text_get_selection(text.get(), 0, &error);
  if (!range) {
    g_clear_error(&error);
    return std::nullopt;
  }
  int start = range->start_offset, end = range->end_offset;
  g_free(range);
  if (end <= start) return std::string();
  gchar* chars = atspi_text_get_text(text.get(), start, end, &error);
  if (!chars) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::string out(chars);
  g_free(chars);
  if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) return std::nullopt;
  return out;
}

bool is_editable(AtspiAccessible* object) {
  GPtr<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(object));
  return editable && Accessibility::has_state(object, ATSPI_STATE_EDITABLE);
}

// One X connection of our own for the EWMH queries, used under a lock.
class X11Session {
 public:
  X11Session() = default;
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;
  // Services made and dropped (as each test does) would otherwise leave a
  // connection to the X server open for every one.
  ~X11Session() {
    if (display_) XCloseDisplay(display_);
  }
  Display* display() {
    if (!display_) {
      GdkDisplay* gdk = gdk_display_get_default();
      display_ = XOpenDisplay(gdk ? gdk_display_get_name(gdk) : nullptr);
    }
    return display_;
  }
  std::mutex mutex;

 private:
  Display* display_ = nullptr;
};

std::optional<unsigned long> window_property(Display* dpy, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, window, XInternAtom(dpy, name, False), 0, 1, False, type, &actual, &format,
                         &items, &after, &data) != Success)
    return std::nullopt;
  std::optional<unsigned long> out;
  if (data && items >= 1 && format == 32) out = reinterpret_cast<unsigned long*>(data)[0];
  if (data) XFree(data);
  return out;
}

std::vector<Window> client_list(Display* dpy) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Window> out;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_CLIENT_LIST", False), 0, 4096,
                         False, XA_WINDOW, &actual, &format, &items, &after, &data) == Success &&
      data && format == 32) {
    auto* windows = reinterpret_cast<unsigned long*>(data);
    out.assign(windows, windows + items);
  }
  if (data) XFree(data);
  return out;
}

std::optional<std::string> window_class(Display* dpy, Window window) {
  XClassHint hint{};
  if (!XGetClassHint(dpy, window, &hint)) return std::nullopt;
  std::optional<std::string> out;
  if (hint.res_class && *hint.res_class) out = hint.res_class;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// X keysyms for the macOS key codes the core sends.
std::vector<KeySym> keysyms_for(std::uint16_t mac, bool terminal) {
  switch (mac) {
    case MAC_COMMAND:  // the command key of the shortcuts is Control here
      if (terminal) return {XK_Control_L, XK_Shift_L};
      return {XK_Control_L};
    case MAC_CONTROL: return {XK_Control_L};
    case MAC_SHIFT: return {XK_Shift_L};
    case MAC_OPTION: return {XK_Alt_L};
    default: break;
  }
  static const std::map<int, KeySym> reverse = [] {
    std::map<int, KeySym> m;
    for (KeySym sym = XK_space; sym <= XK_asciitilde; ++sym) {
      int code = mac_keycode_for_keysym(sym);
      if (code >= 0 && !m.contains(code)) m[code] = sym;
    }
    for (KeySym sym : {XK_Return, XK_Escape, XK_Tab, XK_BackSpace, XK_Delete}) {
      int code = mac_keycode_for_keysym(sym);
      if (code >= 0) m[code] = sym;
    }
    return m;
  }();
  auto it = reverse.find(mac);
  if (it == reverse.end()) return {};
  return {it->second};
}

class XTestInjector : public KeyInjector {
 public:
  XTestInjector(Display* dpy, bool terminal) : dpy_(dpy), terminal_(terminal) {}
  ~XTestInjector() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
    XSync(dpy_, False);
    XCloseDisplay(dpy_);
  }

  Status key_down(std::uint16_t keycode) override { return send(keycode, true); }
  Status key_up(std::uint16_t keycode) override { return send(keycode, false); }

 private:
  Status send(std::uint16_t mac, bool down) {
    auto syms = keysyms_for(mac, terminal_);
    if (syms.empty()) return fail(fmt::format("no X key for key code {}", mac));
    std::vector<KeyCode> codes;
    for (KeySym sym : syms) {
      KeyCode code = XKeysymToKeycode(dpy_, sym);
      if (code == 0) return fail(fmt::format("the keyboard map has no key for {}", XKeysymToString(sym)));
      codes.push_back(code);
    }
    if (!down) std::reverse(codes.begin(), codes.end());
    for (KeyCode code : codes) {
      if (!XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime))
        return fail("the X server refused the key event");
      if (down) {
        held_.push_back(code);
      } else {
        std::erase(held_, code);
      }
    }
    XSync(dpy_, False);
    return ok();
  }

  Display* dpy_;
  bool terminal_;
  std::vector<KeyCode> held_;
};

// The clipboard formats we own; GTK asks for them while we hold the selection.
struct OwnedClipboard {
  ClipboardContents contents;
};

void provide_format(GtkClipboard*, GtkSelectionData* selection, guint index, gpointer data) {
  auto* owned = static_cast<OwnedClipboard*>(data);
  if (index >= owned->contents.size()) return;
  const auto& item = owned->contents[index];
  GdkAtom target = gtk_selection_data_get_target(selection);
  gchar* target_name = gdk_atom_name(target);
  std::string name = target_name ? target_name : "";
  g_free(target_name);
  if (is_text_target(name)) {
    gtk_selection_data_set_text(selection, item.data.data(), static_cast<gint>(item.data.size()));
    return;
  }
  gtk_selection_data_set(selection, target, 8, reinterpret_cast<const guchar*>(item.data.data()),
                         static_cast<gint>(item.data.size()));
}

void release_formats(GtkClipboard*, gpointer data) {
  delete static_cast<OwnedClipboard*>(data);
}

class LinuxDesktopServices : public DesktopServices {
 public:
  std::optional<FrontmostApplication> frontmost_application() override {
    std::lock_guard lock(x_.mutex);
    Display* dpy = x_.display();
    if (!dpy) return std::nullopt;
    auto active = window_property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active || *active == 0) return std::nullopt;
    auto cls = window_class(dpy, *active);
    if (!cls) return std::nullopt;
    FrontmostApplication app;
    app.token = *cls;
    if (auto pid = window_property(dpy, *active, "_NET_WM_PID", XA_CARDINAL)) app.pid = *pid;
    last_window_[app.token] = *active;
    return app;
  }

  bool prepare_accessibility(const std::string& token) override {
    auto pid = pid_of(token);
    if (!pid || *pid == own_pid()) return false;
    // Asking for the application's tree once makes toolkits that build their
    // accessibility lazily build it before the paste needs it.
    return on_gtk_main<bool>([pid] {
      auto app = Accessibility::application(*pid);
      if (!app) return false;
      GError* error = nullptr;
      (void)atspi_accessible_get_child_count(app.get(), &error);
      g_clear_error(&error);
      return true;
    });
  }

  bool activate_application_by_token(const std::string& token) override {
    std::lock_guard lock(x_.mutex);
    Display* dpy = x_.display();
    if (!dpy || token.find('\0') != std::string::npos) return false;
    std::optional<Window> target;
    if (auto it = last_window_.find(token); it != last_window_.end()) {
      if (window_class(dpy, it->second) == token) target = it->second;
    }
    if (!target) {
      for (Window w : client_list(dpy)) {
        if (window_class(dpy, w) == token) {
          target = w;
          break;
        }
      }
    }
    if (!target) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *target;
    event.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: window managers honour it over focus-stealing rules
    event.xclient.data.l[1] = CurrentTime;
    int sent = XSendEvent(dpy, DefaultRootWindow(dpy), False,
                          SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XRaiseWindow(dpy, *target);
    XSync(dpy, False);
    return sent != 0;
  }

  std::optional<FocusProbe> focused_element_probe() override {
    auto front = frontmost_application();
    std::int64_t pid = front ? front->pid : 0;
    if (pid != 0 && pid == own_pid()) return std::nullopt;
    return on_gtk_main<std::optional<FocusProbe>>([pid]() -> std::optional<FocusProbe> {
      auto focused = Accessibility::focused(pid);
      if (!focused) return std::nullopt;
      FocusProbe probe;
      GError* error = nullptr;
      gchar* role = atspi_accessible_get_role_name(focused.get(), &error);
      g_clear_error(&error);
      if (role) {
        probe.role = ax_role_for_atspi_role(role);
        g_free(role);
      }
      GPtr<AtspiText> text(atspi_accessible_get_text_iface(focused.get()));
      probe.text_interface = text != nullptr;
      probe.value_settable = is_editable(focused.get());
      probe.selected_text_settable = probe.value_settable && probe.text_interface;
      return probe;
    });
  }

  std::optional<std::string> focused_selected_text() override {
    auto front = frontmost_application();
    std::int64_t pid = front ? front->pid : 0;
    if (pid != 0 && pid == own_pid()) return std::nullopt;
    return on_gtk_main<std::optional<std::string>>([pid]() -> std::optional<std::string> {
      auto focused = Accessibility::focused(pid);
      if (!focused) return std::nullopt;
      return selected_text_of(focused.get());
    });
  }

  Status replace_focused_selected_text(const std::string& text) override {
    auto front = frontmost_application();
    std::int64_t pid = front ? front->pid : 0;
    if (pid != 0 && pid == own_pid()) return fail("the focused element is our own");
    return on_gtk_main<Status>([pid, text]() -> Status {
      auto focused = Accessibility::focused(pid);
      if (!focused) return fail("no focused element");
      if (!is_editable(focused.get())) return fail("the focused element is not editable");
      GPtr<AtspiText> chars(atspi_accessible_get_text_iface(focused.get()));
      GPtr<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(focused.get()));
      if (!chars || !editable) return fail("the focused element has no text");
      GError* error = nullptr;
      int start = atspi_text_get_caret_offset(chars.get(), &error);
      g_clear_error(&error);
      int end = start;
      if (atspi_text_get_n_selections(chars.get(), &error) > 0) {
        if (AtspiRange* range = atspi_text_get_selection(chars.get(), 0, &error)) {
          start = range->start_offset;
          end = range->end_offset;
          g_free(range);
        }
      }
      g_clear_error(&error);
      if (start < 0) return fail("no caret in the focused element");
      if (end > start && !atspi_editable_text_delete_text(editable.get(), start, end, &error)) {
        std::string why = error ? error->message : "refused";
        g_clear_error(&error);
        return fail("delete: " + why);
      }
      g_clear_error(&error);
      if (!atspi_editable_text_insert_text(editable.get(), start, text.c_str(),
                                           static_cast<gint>(text.size()), &error)) {
        std::string why = error ? error->message : "refused";
        g_clear_error(&error);
        return fail("insert: " + why);
      }
      g_clear_error(&error);
      // Leave the new text selected, as a replaced selection reads on other desktops.
      GError* ignored = nullptr;
      atspi_text_set_selection(chars.get(), 0, start,
                               start + static_cast<int>(g_utf8_strlen(text.c_str(), -1)), &ignored);
      g_clear_error(&ignored);
      return ok();
    });
  }

  Result<std::unique_ptr<KeyInjector>> create_key_injector() override {
    GdkDisplay* gdk = gdk_display_get_default();
    Display* dpy = XOpenDisplay(gdk ? gdk_display_get_name(gdk) : nullptr);
    if (!dpy) return fail("XTest: cannot open the X display");
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
      XCloseDisplay(dpy);
      return fail("XTest: the X server has no XTest extension");
    }
    auto front = frontmost_application();
    bool terminal = front && is_terminal_window_class(front->token);
    return std::unique_ptr<KeyInjector>(std::make_unique<XTestInjector>(dpy, terminal));
  }

  Result<std::optional<std::string>> clipboard_text() override {
    return on_gtk_main<Result<std::optional<std::string>>>([]() -> Result<std::optional<std::string>> {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!clipboard) return fail("no clipboard on this display");
      gchar* text = gtk_clipboard_wait_for_text(clipboard);
      if (!text) return std::optional<std::string>();
      std::string out(text);
      g_free(text);
      return std::optional<std::string>(std::move(out));
    });
  }

  Status set_clipboard_text(const std::string& text) override {
    return set_clipboard_contents({{"text/plain;charset=utf-8", text}});
  }

  Result<ClipboardContents> clipboard_contents() override {
    return on_gtk_main<Result<ClipboardContents>>([]() -> Result<ClipboardContents> {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!clipboard) return fail("no clipboard on this display");
      GdkAtom* targets = nullptr;
      gint n = 0;
      ClipboardContents out;
      if (!gtk_clipboard_wait_for_targets(clipboard, &targets, &n)) return out;  // empty
      std::set<std::string> seen;
      for (gint i = 0; i < n; ++i) {
        gchar* raw = gdk_atom_name(targets[i]);
        std::string name = raw ? raw : "";
        g_free(raw);
        if (name.empty() || is_meta_target(name) || !seen.insert(name).second) continue;
        GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, targets[i]);
        if (!data) continue;
        gint length = gtk_selection_data_get_length(data);
        if (length >= 0) {
          if (is_text_target(name)) {
            guchar* text = gtk_selection_data_get_text(data);
            if (text) {
              out.push_back({name, reinterpret_cast<char*>(text)});
              g_free(text);
            }
          } else {
            const guchar* bytes = gtk_selection_data_get_data(data);
            out.push_back(
                {name, std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))});
          }
        }
        gtk_selection_data_free(data);
      }
      g_free(targets);
      return out;
    });
  }

  Status set_clipboard_contents(const ClipboardContents& contents) override {
    return on_gtk_main<Status>([contents]() -> Status {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!clipboard) return fail("no clipboard on this display");
      auto owned = std::make_unique<OwnedClipboard>();
      owned->contents = contents;
      // Names live until the entries are handed over; GTK copies them.
      std::vector<std::pair<std::string, guint>> names;
      bool text_offered = false;
      for (std::size_t i = 0; i < contents.size(); ++i) {
        if (is_text_target(contents[i].format)) {
          // Text goes out under every text target, whichever one it came from.
          if (text_offered) continue;
          text_offered = true;
          for (const char* t :
               {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT", "COMPOUND_TEXT"})
            names.emplace_back(t, static_cast<guint>(i));
          continue;
        }
        names.emplace_back(contents[i].format, static_cast<guint>(i));
      }
      std::vector<GtkTargetEntry> entries;
      for (auto& [name, index] : names) entries.push_back({const_cast<gchar*>(name.c_str()), 0, index});
      if (entries.empty()) {
        gtk_clipboard_clear(clipboard);
        return ok();
      }
      auto* raw = owned.release();
      if (!gtk_clipboard_set_with_data(clipboard, entries.data(), static_cast<guint>(entries.size()),
                                       provide_format, release_formats, raw)) {
        delete raw;
        return fail("the clipboard refused the new contents");
      }
      // Other programs may ask for a copy when we quit.
      gtk_clipboard_set_can_store(clipboard, nullptr, 0);
      return ok();
    });
  }

 private:
  static std::int64_t own_pid() { return static_cast<std::int64_t>(getpid()); }

  std::optional<std::int64_t> pid_of(const std::string& token) {
    std::lock_guard lock(x_.mutex);
    Display* dpy = x_.display();
    if (!dpy) return std::nullopt;
    for (Window w : client_list(dpy)) {
      if (window_class(dpy, w) == token) {
        if (auto pid = window_property(dpy, w, "_NET_WM_PID", XA_CARDINAL))
          return static_cast<std::int64_t>(*pid);
      }
    }
    return std::nullopt;
  }

  X11Session x_;
  std::map<std::string, Window> last_window_;
};

}  // namespace

bool is_terminal_window_class(std::string_view wm_class) {
  std::string name = lower(wm_class);
  return std::find(std::begin(TERMINAL_CLASSES), std::end(TERMINAL_CLASSES), name) !=
         std::end(TERMINAL_CLASSES);
}

std::string ax_role_for_atspi_role(std::string_view atspi_role_name) {
  for (const auto& [atspi, ax] : ROLES)
    if (atspi == atspi_role_name) return std::string(ax);
  return std::string(atspi_role_name);
}

std::unique_ptr<DesktopServices> make_desktop_services() {
  return std::make_unique<LinuxDesktopServices>();
}

}  // namespace quorvel::platform::linux_desktop
