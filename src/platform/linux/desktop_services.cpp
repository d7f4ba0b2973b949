#include "platform/linux/desktop_services.hpp"

#include "platform/linux/linux_platform.hpp"
#include "platform/linux/portal_keyboard.hpp"
#include "platform/linux/wayland_client.hpp"
#include "platform/linux/wayland_parts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <atspi/atspi.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include "host/gtk/x11.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quorvel::platform::linux_desktop {
namespace {

constexpr std::uint16_t MAC_COMMAND = 0x37, MAC_SHIFT = 0x38, MAC_OPTION = 0x3A, MAC_CONTROL = 0x3B;
constexpr std::uint16_t MAC_C = 8, MAC_V = 9;

// WM_CLASS class names (lower case) of terminal emulators and the chords
// that paste and copy in them. Control+V and Control+C are never right in a
// terminal: the first inserts a literal ^V, the second interrupts the job.
enum class TerminalKind {
  NotTerminal,
  // xterm and its kin: Shift+Insert pastes PRIMARY; no copy keystroke, the
  // selected text is PRIMARY already.
  ShiftInsert,
  // Control+Shift+V pastes the clipboard, Control+Shift+C copies.
  ControlShift,
};

constexpr std::pair<std::string_view, TerminalKind> TERMINAL_CLASSES[] = {
    {"xterm", TerminalKind::ShiftInsert},
    {"uxterm", TerminalKind::ShiftInsert},
    {"koi8rxterm", TerminalKind::ShiftInsert},
    {"rxvt", TerminalKind::ShiftInsert},
    {"urxvt", TerminalKind::ShiftInsert},
    {"rxvt-unicode", TerminalKind::ShiftInsert},
    {"aterm", TerminalKind::ShiftInsert},
    {"eterm", TerminalKind::ShiftInsert},
    {"mrxvt", TerminalKind::ShiftInsert},
    {"st", TerminalKind::ControlShift},
    {"st-256color", TerminalKind::ControlShift},
    {"gnome-terminal", TerminalKind::ControlShift},
    {"gnome-terminal-server", TerminalKind::ControlShift},
    {"org.gnome.console", TerminalKind::ControlShift},
    {"kgx", TerminalKind::ControlShift},
    {"konsole", TerminalKind::ControlShift},
    {"org.kde.konsole", TerminalKind::ControlShift},
    {"yakuake", TerminalKind::ControlShift},
    {"xfce4-terminal", TerminalKind::ControlShift},
    {"mate-terminal", TerminalKind::ControlShift},
    {"lxterminal", TerminalKind::ControlShift},
    {"qterminal", TerminalKind::ControlShift},
    {"terminator", TerminalKind::ControlShift},
    {"tilix", TerminalKind::ControlShift},
    {"com.gexperts.tilix", TerminalKind::ControlShift},
    {"alacritty", TerminalKind::ControlShift},
    {"kitty", TerminalKind::ControlShift},
    {"wezterm", TerminalKind::ControlShift},
    {"org.wezfurlong.wezterm", TerminalKind::ControlShift},
    {"foot", TerminalKind::ControlShift},
    {"footclient", TerminalKind::ControlShift},
    {"sakura", TerminalKind::ControlShift},
    {"guake", TerminalKind::ControlShift},
    {"tilda", TerminalKind::ControlShift},
    {"terminology", TerminalKind::ControlShift},
    {"roxterm", TerminalKind::ControlShift},
    {"termite", TerminalKind::ControlShift},
    {"io.elementary.terminal", TerminalKind::ControlShift},
    {"deepin-terminal", TerminalKind::ControlShift},
    {"cool-retro-term", TerminalKind::ControlShift},
    {"com.mitchellh.ghostty", TerminalKind::ControlShift},
    {"ghostty", TerminalKind::ControlShift},
    {"ptyxis", TerminalKind::ControlShift},
    {"org.gnome.ptyxis", TerminalKind::ControlShift},
    {"blackbox", TerminalKind::ControlShift},
    {"com.raggesilver.blackbox", TerminalKind::ControlShift},
    {"contour", TerminalKind::ControlShift},
};

// Editors whose Control+V starts a block selection or inserts the next key
// literally: a paste keystroke would change the text, not paste into it.
constexpr std::string_view CHORD_DOES_NOT_PASTE[] = {"gvim",      "vim",     "nvim-qt",
                                                     "neovim-qt", "neovide", "gnvim"};

std::string lower(std::string_view text);

bool chord_does_not_paste(std::string_view wm_class) {
  std::string name = lower(wm_class);
  return std::find(std::begin(CHORD_DOES_NOT_PASTE), std::end(CHORD_DOES_NOT_PASTE), name) !=
         std::end(CHORD_DOES_NOT_PASTE);
}

TerminalKind terminal_kind(std::string_view wm_class) {
  std::string name = lower(wm_class);
  for (const auto& [cls, kind] : TERMINAL_CLASSES)
    if (cls == name) return kind;
  return TerminalKind::NotTerminal;
}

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
  return wayland_parts::is_text_format(name);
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

  // The application with an active frame, other than the process `own`:
  // where the keyboard is while a native window of a Wayland desktop has
  // it. Main loop only.
  static std::optional<std::pair<FrontmostApplication, NotedFrame>> active_frame(std::int64_t own) {
    std::optional<std::pair<FrontmostApplication, NotedFrame>> found;
    for_each_application(0, [&](GPtr<AtspiAccessible> app) {
      GError* error = nullptr;
      std::int64_t pid = atspi_accessible_get_process_id(app.get(), &error);
      g_clear_error(&error);
      if (pid <= 0 || pid == own) return false;
      for (auto& frame : frames(app.get())) {
        if (!has_state(frame.get(), ATSPI_STATE_ACTIVE)) continue;
        FrontmostApplication front;
        gchar* name = atspi_accessible_get_name(app.get(), &error);
        g_clear_error(&error);
        front.token = name && *name ? name : fmt::format("process {}", pid);
        g_free(name);
        front.pid = pid;
        found = std::pair{std::move(front), NotedFrame{pid, bus_of(frame.get()), path_of(frame.get())}};
        return true;
      }
      return false;
    });
    return found;
  }

  // The frames of the application with this pid as they are now. Main loop only.
  static std::vector<FrameFacts> frames_of(std::int64_t pid) {
    std::vector<FrameFacts> out;
    if (pid == 0) return out;
    for_each_application(pid, [&](GPtr<AtspiAccessible> app) {
      for (auto& frame : frames(app.get()))
        out.push_back(
            {bus_of(frame.get()), path_of(frame.get()), has_state(frame.get(), ATSPI_STATE_ACTIVE)});
      return false;  // every application object of the process
    });
    return out;
  }

  // Whether the session bus has (or can start) the accessibility bus.
  static bool bus_offered() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (!bus) return false;
    bool offered = false;
    for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
      bool has = std::string_view(method) == "NameHasOwner";
      GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", method,
                                                    has ? g_variant_new("(s)", "org.a11y.Bus") : nullptr,
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
      g_clear_error(&error);
      if (!reply) continue;
      if (has) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        offered = owned;
      } else {
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const gchar* name = nullptr;
        while (g_variant_iter_next(names, "&s", &name))
          if (std::string_view(name) == "org.a11y.Bus") offered = true;
        g_variant_iter_free(names);
      }
      g_variant_unref(reply);
      if (offered) break;
    }
    g_object_unref(bus);
    return offered;
  }

 private:
  static std::string bus_of(AtspiAccessible* object) {
    auto* o = ATSPI_OBJECT(object);
    return o && o->app && o->app->bus_name ? o->app->bus_name : "";
  }
  static std::string path_of(AtspiAccessible* object) {
    auto* o = ATSPI_OBJECT(object);
    return o && o->path ? o->path : "";
  }

  // An application's top-level windows.
  static std::vector<GPtr<AtspiAccessible>> frames(AtspiAccessible* app) {
    std::vector<GPtr<AtspiAccessible>> out;
    GError* error = nullptr;
    int n = atspi_accessible_get_child_count(app, &error);
    g_clear_error(&error);
    for (int i = 0; i < n; ++i) {
      GPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(app, i, &error));
      g_clear_error(&error);
      if (child) out.push_back(std::move(child));
    }
    return out;
  }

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

// The windows the window manager lists, with their class and process.
std::vector<WindowFacts> open_windows(Display* dpy) {
  std::vector<WindowFacts> out;
  for (Window w : client_list(dpy)) {
    WindowFacts facts;
    facts.window = w;
    facts.wm_class = window_class(dpy, w).value_or("");
    if (auto pid = window_property(dpy, w, "_NET_WM_PID", XA_CARDINAL))
      facts.pid = static_cast<std::int64_t>(*pid);
    out.push_back(std::move(facts));
  }
  return out;
}

// The child of the root window that holds this window (a window manager's
// frame, or the window itself).
Window top_level_of(Display* dpy, Window window) {
  Window root = DefaultRootWindow(dpy);
  for (int depth = 0; depth < 64 && window != None && window != root; ++depth) {
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, window, &root_return, &parent, &children, &n)) return None;
    if (children) XFree(children);
    if (parent == root) return window;
    window = parent;
  }
  return None;
}

OwnerFacts owner_facts(Display* dpy, Window window) {
  OwnerFacts facts;
  facts.top_level = top_level_of(dpy, window);
  int event = 0, error = 0;
  if (XResQueryExtension(dpy, &event, &error)) {
    XResClientIdSpec spec{window, XRES_CLIENT_ID_XID_MASK | XRES_CLIENT_ID_PID_MASK};
    long n = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(dpy, 1, &spec, &n, &ids) == Success) {
      for (long i = 0; i < n; ++i) {
        if (ids[i].spec.mask & XRES_CLIENT_ID_XID_MASK) facts.client = ids[i].spec.client;
        if (ids[i].spec.mask & XRES_CLIENT_ID_PID_MASK) {
          pid_t pid = XResGetClientPid(&ids[i]);
          if (pid > 0) facts.pid = pid;
        }
      }
      XResClientIdsDestroy(n, ids);
    }
  }
  if (facts.pid == 0) {
    if (auto pid = window_property(dpy, window, "_NET_WM_PID", XA_CARDINAL))
      facts.pid = static_cast<std::int64_t>(*pid);
  }
  return facts;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// X keysyms for the macOS key codes the core sends; empty when the key has
// no counterpart in this window.
std::vector<KeySym> keysyms_for(std::uint16_t mac, TerminalKind terminal) {
  switch (mac) {
    case MAC_COMMAND:  // the command key of the shortcuts is Control here
      if (terminal == TerminalKind::ControlShift) return {XK_Control_L, XK_Shift_L};
      if (terminal == TerminalKind::ShiftInsert) return {XK_Shift_L};
      return {XK_Control_L};
    case MAC_CONTROL: return {XK_Control_L};
    case MAC_SHIFT: return {XK_Shift_L};
    case MAC_OPTION: return {XK_Alt_L};
    default: break;
  }
  if (terminal == TerminalKind::ShiftInsert) {
    // Shift+Insert is the paste; a copy has no keystroke there.
    if (mac == MAC_V) return {XK_Insert};
    if (mac == MAC_C) return {};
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

// The modifier keys the X server has down now (the user's, still held from
// the shortcut that started the run).
std::vector<KeyCode> held_modifier_keys(Display* dpy) {
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  std::vector<KeyCode> out;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return out;
  for (int i = 0; i < 8 * map->max_keypermod; ++i) {
    KeyCode code = map->modifiermap[i];
    if (code != 0 && (keys[code / 8] & (1 << (code % 8))) &&
        std::find(out.begin(), out.end(), code) == out.end())
      out.push_back(code);
  }
  XFreeModifiermap(map);
  return out;
}

// The keyboard group (layout) in effect, and the one locked.
struct GroupState {
  int effective = 0;
  int locked = 0;
};

GroupState group_state(Display* dpy) {
  XkbStateRec state{};
  if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return {};
  return {state.group, state.locked_group};
}

std::pair<KeyCode, int> key_in_some_group(Display* dpy, KeySym sym, int effective) {
  int min = 0, max = 0;
  XDisplayKeycodes(dpy, &min, &max);
  auto place = unshifted_key_for(sym, effective, min, max, XkbNumKbdGroups, [dpy](int code, int group) {
    return XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(code), group, 0);
  });
  return {static_cast<KeyCode>(place.code), place.group};
}

// A key code with no symbols at all, free to carry a symbol for a moment.
KeyCode spare_key_code(Display* dpy) {
  int min = 0, max = 0;
  XDisplayKeycodes(dpy, &min, &max);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
  if (!map) return 0;
  KeyCode found = 0;
  for (int code = max; code >= min && !found; --code) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && map[(code - min) * per + i] == NoSymbol;
    if (empty) found = static_cast<KeyCode>(code);
  }
  XFree(map);
  return found;
}

class XTestInjector : public KeyInjector {
 public:
  XTestInjector(Display* dpy, TerminalKind terminal) : dpy_(dpy), terminal_(terminal) {
    // A keyboard with no group that has the chord's letters lends them free
    // key codes before any key goes down: programs that rebuild their
    // keyboard state on a map change would forget modifiers already held.
    auto groups = group_state(dpy_);
    for (KeySym sym : {XK_v, XK_c})
      if (key_in_some_group(dpy_, sym, groups.effective).first == 0) borrow_key_for(sym);
  }
  ~XTestInjector() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
    restore_group();
    // The user's modifiers go back down: they are still holding them as far
    // as they know, and their release will come.
    for (KeyCode code : lifted_) XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XSync(dpy_, False);
    XCloseDisplay(dpy_);
    for (const auto& borrowed : borrowed_) give_back_borrowed_key(borrowed);
  }

  Status key_down(std::uint16_t keycode) override { return send(keycode, true); }
  Status key_up(std::uint16_t keycode) override { return send(keycode, false); }

 private:
  // A letter goes out as the letter in whatever layout is active: with a
  // Cyrillic layout in front, the key that has "v" in the Latin group would
  // type "м". The Latin group is locked for the chord and given back after;
  // a keyboard with no "v" anywhere lends a free key code the letter.
  Status letter_key(KeySym sym, KeyCode& code) {
    if (auto it = lent_.find(sym); it != lent_.end()) {
      code = it->second;
      return ok();
    }
    auto groups = group_state(dpy_);
    auto [found, group] = key_in_some_group(dpy_, sym, groups.effective);
    if (found != 0) {
      code = found;
      if (group != groups.effective) {
        if (!locked_group_) locked_group_ = groups.locked;
        XkbLockGroup(dpy_, XkbUseCoreKbd, static_cast<unsigned int>(group));
      }
      return ok();
    }
    if (auto it = lent_.find(sym); it != lent_.end()) {
      code = it->second;
      return ok();
    }
    if (!borrow_key_for(sym))
      return fail(fmt::format("the keyboard map has no key for {}", XKeysymToString(sym)));
    code = lent_[sym];
    return ok();
  }

  bool borrow_key_for(KeySym sym) {
    KeyCode spare = spare_key_code(dpy_);
    if (spare == 0) return false;
    int per = 0;
    KeySym* current = XGetKeyboardMapping(dpy_, spare, 1, &per);
    if (current) XFree(current);
    per = std::max(per, 2);
    std::vector<KeySym> syms(static_cast<std::size_t>(per));
    KeySym lower_sym = sym, upper_sym = sym;
    XConvertCase(sym, &lower_sym, &upper_sym);
    for (int i = 0; i < per; ++i) syms[static_cast<std::size_t>(i)] = i % 2 == 0 ? lower_sym : upper_sym;
    XChangeKeyboardMapping(dpy_, spare, per, syms.data(), 1);
    XSync(dpy_, False);
    borrowed_.push_back(Borrowed{spare, per});
    lent_[sym] = spare;
    return true;
  }

  void restore_group() {
    if (!locked_group_) return;
    XkbLockGroup(dpy_, XkbUseCoreKbd, static_cast<unsigned int>(*locked_group_));
    locked_group_.reset();
  }

  struct Borrowed {
    KeyCode code;
    int per;
  };

  // Programs look the new map up when they handle the key, so the loan
  // ends a while after the chord, on a connection of its own.
  static void give_back_borrowed_key(Borrowed borrowed) {
    GdkDisplay* gdk = gdk_display_get_default();
    std::string name = gdk ? gdk_display_get_name(gdk) : "";
    std::thread([borrowed, name] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
      if (!dpy) return;
      std::vector<KeySym> none(static_cast<std::size_t>(borrowed.per), NoSymbol);
      XChangeKeyboardMapping(dpy, borrowed.code, borrowed.per, none.data(), 1);
      XSync(dpy, False);
      XCloseDisplay(dpy);
    }).detach();
  }

  Status send(std::uint16_t mac, bool down) {
    auto syms = keysyms_for(mac, terminal_);
    if (syms.empty()) {
      if (terminal_ == TerminalKind::ShiftInsert && mac == MAC_C)
        return fail("this terminal has no copy keystroke");
      return fail(fmt::format("no X key for key code {}", mac));
    }
    std::vector<KeyCode> codes;
    for (KeySym sym : syms) {
      KeyCode code = 0;
      if (sym >= XK_a && sym <= XK_z) {
        if (auto it = letters_.find(sym); it != letters_.end()) {
          code = it->second;
        } else if (!down) {
          code = XKeysymToKeycode(dpy_, sym);
        } else if (auto placed = letter_key(sym, code); !placed) {
          return placed;
        }
        if (down) letters_[sym] = code;
      } else {
        code = XKeysymToKeycode(dpy_, sym);
      }
      if (code == 0) return fail(fmt::format("the keyboard map has no key for {}", XKeysymToString(sym)));
      codes.push_back(code);
    }
    // Keys the user still holds would join the chord (Control+C arriving as
    // Control+Shift+C): they are lifted before the first key goes down.
    if (down && !cleared_) {
      cleared_ = true;
      lifted_ = held_modifier_keys(dpy_);
      for (KeyCode code : lifted_) XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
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
  TerminalKind terminal_;
  bool cleared_ = false;
  std::vector<KeyCode> held_;
  std::vector<KeyCode> lifted_;
  std::map<KeySym, KeyCode> letters_;  // where each letter of this chord went down
  std::optional<int> locked_group_;    // the user's locked group, while ours is locked
  std::vector<Borrowed> borrowed_;
  std::map<KeySym, KeyCode> lent_;  // letters on borrowed key codes
};

// Keys into a native window, through a keyboard of the Wayland session (the
// compositor's virtual keyboard or the portal's): the same chords as on X11,
// as X keysyms the keyboard finds in the seat's own map.
class RoadInjector : public KeyInjector {
 public:
  using Key = std::function<Status(std::uint32_t keysym, bool down)>;
  RoadInjector(Key key, TerminalKind terminal) : key_(std::move(key)), terminal_(terminal) {}
  ~RoadInjector() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (void)key_(*it, false);
  }

  Status key_down(std::uint16_t keycode) override { return send(keycode, true); }
  Status key_up(std::uint16_t keycode) override { return send(keycode, false); }

 private:
  Status send(std::uint16_t mac, bool down) {
    auto syms = keysyms_for(mac, terminal_);
    if (syms.empty()) {
      if (terminal_ == TerminalKind::ShiftInsert && mac == MAC_C)
        return fail("this terminal has no copy keystroke");
      return fail(fmt::format("no key for key code {}", mac));
    }
    if (!down) std::reverse(syms.begin(), syms.end());
    for (KeySym sym : syms) {
      auto code = static_cast<std::uint32_t>(sym);
      if (down && std::find(held_.begin(), held_.end(), code) != held_.end()) continue;
      if (!down && std::find(held_.begin(), held_.end(), code) == held_.end()) continue;
      if (auto sent = key_(code, down); !sent) return sent;
      if (down) {
        held_.push_back(code);
      } else {
        std::erase(held_, code);
      }
    }
    return ok();
  }

  Key key_;
  TerminalKind terminal_;
  std::vector<std::uint32_t> held_;
};

// Puts `text` in at the caret of the focused element of the application
// with this pid, over its selection; the new text is left selected or the
// caret after it. Main loop only.
Status insert_at_caret(std::int64_t pid, const std::string& text, bool leave_selected) {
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
  if (!atspi_editable_text_insert_text(editable.get(), start, text.c_str(), static_cast<gint>(text.size()),
                                       &error)) {
    std::string why = error ? error->message : "refused";
    g_clear_error(&error);
    return fail("insert: " + why);
  }
  g_clear_error(&error);
  int after = start + static_cast<int>(g_utf8_strlen(text.c_str(), -1));
  GError* ignored = nullptr;
  if (leave_selected) {
    // As a replaced selection reads on other desktops.
    atspi_text_set_selection(chars.get(), 0, start, after, &ignored);
  } else {
    atspi_text_set_caret_offset(chars.get(), after, &ignored);
  }
  g_clear_error(&ignored);
  return ok();
}

// What became of the contents we last put on one selection. Shared with the
// GTK callbacks, which may outlive the services that set them.
struct SelectionRecord {
  std::mutex mutex;
  std::condition_variable changed;  // told of every change below
  std::uint64_t generation = 0;
  bool owned = false;
  std::uint64_t served = 0;
};

// A read of our own selection (GTK answers it in-process) is not a paste.
bool READING_SELECTION = false;  // main loop only

// The formats we own; GTK asks for them while we hold the selection.
struct OwnedClipboard {
  ClipboardContents contents;
  std::shared_ptr<SelectionRecord> record;
  std::uint64_t generation = 0;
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
  } else {
    gtk_selection_data_set(selection, target, 8, reinterpret_cast<const guchar*>(item.data.data()),
                           static_cast<gint>(item.data.size()));
  }
  if (!READING_SELECTION) {
    std::lock_guard lock(owned->record->mutex);
    if (owned->record->generation == owned->generation) ++owned->record->served;
    owned->record->changed.notify_all();
  }
}

void release_formats(GtkClipboard*, gpointer data) {
  auto* owned = static_cast<OwnedClipboard*>(data);
  {
    std::lock_guard lock(owned->record->mutex);
    if (owned->record->generation == owned->generation) owned->record->owned = false;
    owned->record->changed.notify_all();
  }
  delete owned;
}

// Reading a selection: the formats asked for one after another without
// GTK's blocking waits (30 s each), each within a short limit for its first
// reply, so an owner that never answers costs that limit once. A picture
// gets longer (its owner encodes it only when asked), and a large format
// that arrives in pieces (INCR) gets more time with every piece, up to the
// read's cap; one larger than its size limit is skipped, not copied.
using wayland_parts::PIECE_LIMIT;
using wayland_parts::READ_CAP;

enum class Wanted { TextOnly, Restorable };

std::vector<std::string> chosen_targets(const std::vector<std::string>& offered, Wanted wanted) {
  return wayland_parts::chosen_formats(
      offered, {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"},
      wanted == Wanted::TextOnly);
}

struct SelectionRead {
  GdkAtom selection = GDK_NONE;
  Wanted wanted = Wanted::Restorable;
  GtkWidget* widget = nullptr;
  guint timeout = 0;
  std::vector<std::string> queue;
  std::vector<std::string> skipped;
  std::string pending;
  bool had_targets = false;
  ClipboardContents out;
  std::promise<ClipboardContents> done;
  bool finished = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

void finish_read(SelectionRead* read, bool timed_out);

// The read ends as timed out unless the owner answers within `limit`.
void arm_limit(SelectionRead* read, std::chrono::milliseconds limit) {
  if (read->timeout) g_source_remove(read->timeout);
  read->timeout = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer r) -> gboolean {
        auto* self = static_cast<SelectionRead*>(r);
        self->timeout = 0;
        finish_read(self, true);
        return G_SOURCE_REMOVE;
      },
      read);
}

// A piece of a large format arrived on our window: the owner is still
// sending, so it gets time for the next one.
gboolean on_read_progress(GtkWidget*, GdkEventProperty* event, gpointer user) {
  auto* read = static_cast<SelectionRead*>(user);
  if (read->finished || read->pending.empty() || event->state != GDK_PROPERTY_NEW_VALUE) return FALSE;
  if (std::chrono::steady_clock::now() - read->started < READ_CAP) arm_limit(read, PIECE_LIMIT);
  return FALSE;
}

void finish_read(SelectionRead* read, bool timed_out) {
  if (read->finished) return;
  read->finished = true;
  if (timed_out) {
    if (!read->pending.empty()) read->skipped.insert(read->skipped.begin(), read->pending);
    for (const auto& t : read->queue) read->skipped.push_back(t);
  }
  if (!read->skipped.empty()) {
    std::string list;
    for (const auto& t : read->skipped) list += (list.empty() ? "" : ", ") + t;
    log::err("[zenuk] FR-D-17 {} not read in time or too large ({}); not given back",
             read->selection == GDK_SELECTION_PRIMARY ? "selection" : "clipboard", list);
  }
  read->done.set_value(std::move(read->out));
  if (read->timeout) g_source_remove(read->timeout);
  read->timeout = 0;
  // Dropping the widget also drops a conversion still waiting for its owner.
  GtkWidget* widget = read->widget;
  read->widget = nullptr;
  g_idle_add(
      [](gpointer w) -> gboolean {
        gtk_widget_destroy(static_cast<GtkWidget*>(w));
        return G_SOURCE_REMOVE;
      },
      widget);
}

void ask_next(SelectionRead* read) {
  while (!read->queue.empty()) {
    read->pending = read->queue.front();
    read->queue.erase(read->queue.begin());
    // Before the request: an owner in this process answers inside it.
    arm_limit(read, wayland_parts::format_first_reply_limit(read->pending));
    READING_SELECTION = true;
    bool asked = gtk_selection_convert(read->widget, read->selection,
                                       gdk_atom_intern(read->pending.c_str(), FALSE), GDK_CURRENT_TIME);
    READING_SELECTION = false;
    if (asked || read->finished) return;  // an owner in this process answers at once
    read->skipped.push_back(read->pending);
  }
  read->pending.clear();
  finish_read(read, false);
}

void on_selection_received(GtkWidget*, GtkSelectionData* data, guint, gpointer user) {
  auto* read = static_cast<SelectionRead*>(user);
  if (read->finished) return;
  gint length = data ? gtk_selection_data_get_length(data) : -1;
  std::string target = read->pending;
  read->pending.clear();
  if (target == "TARGETS") {
    read->had_targets = true;
    GdkAtom* atoms = nullptr;
    gint n = 0;
    std::vector<std::string> offered;
    if (length >= 0 && gtk_selection_data_get_targets(data, &atoms, &n)) {
      for (gint i = 0; i < n; ++i) {
        gchar* raw = gdk_atom_name(atoms[i]);
        if (raw && !is_meta_target(raw)) offered.emplace_back(raw);
        g_free(raw);
      }
      g_free(atoms);
    }
    read->queue = chosen_targets(offered, read->wanted);
  } else if (length >= 0) {
    if (static_cast<std::size_t>(length) > wayland_parts::format_size_limit(target)) {
      read->skipped.push_back(fmt::format("{} of {} bytes", target, length));
    } else if (is_text_target(target)) {
      if (guchar* text = gtk_selection_data_get_text(data)) {
        read->out.push_back({target, reinterpret_cast<char*>(text)});
        g_free(text);
      }
    } else {
      const guchar* bytes = gtk_selection_data_get_data(data);
      read->out.push_back(
          {target, std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))});
    }
  }
  ask_next(read);
}

// Starts the read on the main loop; the future is set within the limit.
std::future<ClipboardContents> start_selection_read(GdkAtom selection, Wanted wanted) {
  auto* read = new SelectionRead;
  read->selection = selection;
  read->wanted = wanted;
  auto future = read->done.get_future();
  read->widget = gtk_invisible_new();
  g_object_set_data_full(G_OBJECT(read->widget), "quorvel-read", read,
                         [](gpointer r) { delete static_cast<SelectionRead*>(r); });
  g_signal_connect(read->widget, "selection-received", G_CALLBACK(on_selection_received), read);
  gtk_widget_add_events(read->widget, GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(read->widget, "property-notify-event", G_CALLBACK(on_read_progress), read);
  gtk_widget_realize(read->widget);
  read->queue = {"TARGETS"};
  ask_next(read);
  return future;
}

// What the session offers native windows, found once at start.
struct Roads {
  NativeRoad native = NativeRoad::Unavailable;
  bool data_control = false;  // the Wayland clipboard is ours to set
};

// The token of a native window the accessibility bus does not show.
constexpr std::string_view UNSEEN_WINDOW = "a native window";

// How long the desktop's dialog for the portal's keyboard may stay up.
constexpr auto PORTAL_ANSWER_LIMIT = std::chrono::seconds(120);

class LinuxDesktopServices : public DesktopServices {
 public:
  LinuxDesktopServices()
      : wayland_session_(
            is_wayland_session(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"))) {
    // The compositor, the portal and the bus are asked off the main thread:
    // start-up never waits on them. A paste waits for the answer.
    std::promise<Roads> chosen;
    roads_ = chosen.get_future().share();
    road_thread_ =
        std::thread([this, chosen = std::move(chosen)]() mutable { chosen.set_value(choose_roads()); });
  }
  ~LinuxDesktopServices() override {
    if (road_thread_.joinable()) road_thread_.join();
  }
  LinuxDesktopServices(const LinuxDesktopServices&) = delete;
  LinuxDesktopServices& operator=(const LinuxDesktopServices&) = delete;

 private:
  Roads choose_roads() {
    Roads roads;
    SessionOffers offers;
    offers.wayland = wayland_session_;
    if (wayland_session_) {
      if (auto client = connect_wayland(); client) {
        wayland_ = std::move(*client);
        offers.virtual_keyboard = wayland_->has_virtual_keyboard();
        roads.data_control = wayland_->has_data_control();
      } else {
        log::out("[quorvel] no Wayland connection of our own: {}", client.error());
      }
      // The portal is only asked whether it is there; its session, which
      // may show a dialog, starts at the first paste that needs it.
      if (!offers.virtual_keyboard) {
        portal_ = make_portal_keyboard();
        offers.portal = portal_->offered();
      }
      if (!offers.virtual_keyboard && !offers.portal) offers.accessibility = Accessibility::bus_offered();
    }
    roads.native = native_road_for(offers);
    std::string native(native_road_name(roads.native));
    if (!wayland_session_) native += " (not a Wayland session)";
    log::out(
        "[quorvel] keys into native Wayland windows: {}; into X11 windows: XTest; the Wayland clipboard: {}",
        native,
        !wayland_session_    ? "none"
        : roads.data_control ? "set through data control"
                             : "the desktop's own bridge");
    return roads;
  }

  const Roads& roads() const { return roads_.get(); }
  // Our connection to the compositor when it offers the clipboard.
  WaylandClient* data_control() const { return roads().data_control && wayland_ ? wayland_.get() : nullptr; }

  // Whether no X window is active in a Wayland session: the keyboard is in
  // a native window then (or nowhere).
  bool native_in_front() {
    if (!wayland_session_) return false;
    std::lock_guard lock(x_.mutex);
    Display* dpy = x_.display();
    if (!dpy) return true;
    auto active = window_property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return !active || *active == 0;
  }

  std::optional<std::pair<FrontmostApplication, NotedFrame>> native_front() {
    auto own = own_pid();
    return on_gtk_main<std::optional<std::pair<FrontmostApplication, NotedFrame>>>(
        [own] { return Accessibility::active_frame(own); });
  }

  // The noted native frame of this token, if the token is a native one.
  std::optional<NotedFrame> noted_frame(const std::string& token) {
    std::lock_guard lock(x_.mutex);
    auto it = native_noted_.find(token);
    if (it == native_noted_.end()) return std::nullopt;
    return it->second;
  }

  FrameState frame_state(const NotedFrame& noted) {
    if (noted.path.empty()) return native_in_front() ? FrameState::Unseen : FrameState::Behind;
    auto pid = noted.pid;
    auto frames = on_gtk_main<std::vector<FrameFacts>>([pid] { return Accessibility::frames_of(pid); });
    return noted_frame_state(noted, frames, !native_in_front());
  }

  bool field_takes_insertion(std::int64_t pid) {
    return on_gtk_main<bool>([pid] {
      auto focused = Accessibility::focused(pid);
      if (!focused || !is_editable(focused.get())) return false;
      GPtr<AtspiText> chars(atspi_accessible_get_text_iface(focused.get()));
      return chars != nullptr;
    });
  }

  // The active window and its application (class and process); the caller
  // holds the display's lock.
  static std::optional<std::pair<Window, FrontmostApplication>> active_application(Display* dpy) {
    auto active = window_property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active || *active == 0) return std::nullopt;
    auto cls = window_class(dpy, *active);
    if (!cls) return std::nullopt;
    FrontmostApplication app;
    app.token = *cls;
    if (auto pid = window_property(dpy, *active, "_NET_WM_PID", XA_CARDINAL)) app.pid = *pid;
    return std::pair<Window, FrontmostApplication>{static_cast<Window>(*active), std::move(app)};
  }

 public:
  std::optional<FrontmostApplication> frontmost_application() override {
    {
      std::lock_guard lock(x_.mutex);
      Display* dpy = x_.display();
      if (!dpy) return std::nullopt;
      if (auto active = active_application(dpy)) return active->second;
    }
    if (!native_in_front()) return std::nullopt;
    auto native = native_front();
    if (!native) return std::nullopt;
    return native->first;
  }

  std::optional<FrontmostApplication> note_paste_target() override {
    std::unique_lock lock(x_.mutex);
    Display* dpy = x_.display();
    if (!dpy) return std::nullopt;
    auto active_app = active_application(dpy);
    if (!active_app) {
      lock.unlock();
      return note_native_target();
    }
    auto [active, app] = std::move(*active_app);
    native_noted_.erase(app.token);
    if (app.pid != 0 && app.pid == own_pid()) return app;  // our own window is nobody's target
    NotedWindow noted;
    noted.window = active;
    noted.pid = app.pid;
    for (const auto& w : open_windows(dpy))
      if (w.wm_class == app.token) noted.class_windows.push_back(w.window);
    if (std::find(noted.class_windows.begin(), noted.class_windows.end(), noted.window) ==
        noted.class_windows.end())
      noted.class_windows.push_back(noted.window);
    noted_[app.token] = std::move(noted);
    return app;
  }

  bool paste_target_is_frontmost(const std::string& token) override {
    if (auto noted = noted_frame(token)) {
      auto state = frame_state(*noted);
      return state == FrameState::InFront || state == FrameState::Unseen;
    }
    std::lock_guard lock(x_.mutex);
    Display* dpy = x_.display();
    if (!dpy) return false;
    auto target = target_window(dpy, token);
    auto active = window_property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return target && active && *active == *target;
  }

  bool primary_belongs_to_frontmost() override {
    std::lock_guard lock(x_.mutex);
    Display* dpy = x_.display();
    if (!dpy) return false;
    auto active = window_property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    Window owner = XGetSelectionOwner(dpy, XA_PRIMARY);
    if (!active || *active == 0 || owner == None) return false;
    return same_owner(owner_facts(dpy, owner), owner_facts(dpy, *active));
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
    // A native window is not an X client's to raise. When our own window
    // (the preview) had the focus, the compositor gives it back as that
    // one hides; the paste goes on only while the noted frame is open.
    if (auto noted = noted_frame(token)) {
      auto state = frame_state(*noted);
      if (state == FrameState::Behind)
        log::out("[quorvel] the native window of {} is not in front; we cannot raise it", token);
      return state != FrameState::Closed;
    }
    std::lock_guard lock(x_.mutex);
    Display* dpy = x_.display();
    if (!dpy || token.find('\0') != std::string::npos) return false;
    auto target = target_window(dpy, token);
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
    return on_gtk_main<Status>([pid, text] { return insert_at_caret(pid, text, true); });
  }

  PasteRoad paste_road(const std::string& token) override {
    auto noted = noted_frame(token);
    if (!noted) return PasteRoad::Keystroke;  // an X window: XTest reaches it
    auto state = frame_state(*noted);
    auto road = roads().native;
    bool insertable = state == FrameState::InFront && road == NativeRoad::TextInsertion &&
                      field_takes_insertion(noted->pid);
    return native_paste_road(state, road, insertable);
  }

  Status prepare_keystroke(const std::function<void()>& asking) override {
    if (!native_in_front() || roads().native != NativeRoad::Portal) return ok();
    return portal_->start(asking, PORTAL_ANSWER_LIMIT);
  }

  Status insert_focused_text(const std::string& text) override {
    auto front = frontmost_application();
    std::int64_t pid = front ? front->pid : 0;
    if (pid == 0 || pid == own_pid()) return fail("no focused element of another application");
    return on_gtk_main<Status>([pid, text] { return insert_at_caret(pid, text, false); });
  }

  Result<std::unique_ptr<KeyInjector>> create_key_injector() override {
    if (native_in_front()) {
      auto front = frontmost_application();
      TerminalKind terminal = front ? terminal_kind(front->token) : TerminalKind::NotTerminal;
      switch (roads().native) {
        case NativeRoad::VirtualKeyboard: {
          auto* client = wayland_.get();
          return std::unique_ptr<KeyInjector>(std::make_unique<RoadInjector>(
              [client](std::uint32_t sym, bool down) { return client->key(sym, down); }, terminal));
        }
        case NativeRoad::Portal: {
          auto* portal = portal_.get();
          return std::unique_ptr<KeyInjector>(std::make_unique<RoadInjector>(
              [portal](std::uint32_t sym, bool down) { return portal->key(sym, down); }, terminal));
        }
        case NativeRoad::TextInsertion:
        case NativeRoad::Unavailable: break;
      }
      // XTest keys reach no native window: none are sent blindly.
      return fail("no keyboard of this desktop reaches its native windows");
    }
    GdkDisplay* gdk = gdk_display_get_default();
    Display* dpy = XOpenDisplay(gdk ? gdk_display_get_name(gdk) : nullptr);
    if (!dpy) return fail("XTest: cannot open the X display");
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
      XCloseDisplay(dpy);
      return fail("XTest: the X server has no XTest extension");
    }
    auto front = frontmost_application();
    TerminalKind terminal = front ? terminal_kind(front->token) : TerminalKind::NotTerminal;
    return std::unique_ptr<KeyInjector>(std::make_unique<XTestInjector>(dpy, terminal));
  }

  KeystrokeTraits frontmost_keystroke_traits() override {
    auto front = frontmost_application();
    return front ? keystroke_traits_for_window_class(front->token) : KeystrokeTraits{};
  }

  Result<std::optional<std::string>> clipboard_text() override {
    if (auto* wayland = native_reads()) return wayland->text(Selection::Clipboard);
    return text_of(GDK_SELECTION_CLIPBOARD);
  }
  Result<std::optional<std::string>> primary_text() override {
    if (auto* wayland = native_reads()) return wayland->text(Selection::Primary);
    return text_of(GDK_SELECTION_PRIMARY);
  }

  Status set_clipboard_text(const std::string& text) override {
    return set_clipboard_contents({{"text/plain;charset=utf-8", text}});
  }

  Result<ClipboardContents> clipboard_contents() override {
    if (auto* wayland = native_reads()) return wayland->contents(Selection::Clipboard);
    return read_selection(GDK_SELECTION_CLIPBOARD, Wanted::Restorable);
  }
  Result<ClipboardContents> primary_contents() override {
    if (auto* wayland = native_reads()) return wayland->contents(Selection::Primary);
    return read_selection(GDK_SELECTION_PRIMARY, Wanted::Restorable);
  }

  Status set_clipboard_contents(const ClipboardContents& contents) override {
    return set_both(Selection::Clipboard, contents);
  }
  Status set_primary_contents(const ClipboardContents& contents) override {
    return set_both(Selection::Primary, contents);
  }

  SelectionOwnership selection_ownership(Selection which) override {
    auto& record = which == Selection::Primary ? primary_record_ : clipboard_record_;
    SelectionOwnership x;
    {
      std::lock_guard lock(record->mutex);
      x = {record->owned, record->served, record->generation};
    }
    auto* wayland = data_control();
    if (!wayland) return x;
    // Both sides hold what we set, and the compositor's bridge between them
    // may take one side from us to mirror the other (sway takes the X
    // clipboard as soon as the Wayland one changes): it stays ours while
    // either side still is, and a read on either side is a read.
    auto w = wayland->ownership(which);
    std::uint64_t expected = 0;
    {
      std::lock_guard lock(wayland_sets_mutex_);
      auto it = wayland_sets_.find(which);
      if (it == wayland_sets_.end() || it->second.x_generation != x.generation) return x;
      expected = it->second.generation;
    }
    if (w.generation != expected) return x;
    return {x.owned || w.owned, x.served + w.served, x.generation};
  }

  SelectionOwnership wait_selection_change(Selection which, const SelectionOwnership& seen,
                                           std::chrono::milliseconds limit) override {
    auto& record = which == Selection::Primary ? primary_record_ : clipboard_record_;
    if (data_control()) {
      // Two sides to hear from: looked at in short steps.
      auto until = std::chrono::steady_clock::now() + limit;
      for (;;) {
        auto now = selection_ownership(which);
        if (!(now == seen) || std::chrono::steady_clock::now() >= until) return now;
        std::unique_lock lock(record->mutex);
        record->changed.wait_for(lock, std::chrono::milliseconds(5));
      }
    }
    std::unique_lock lock(record->mutex);
    auto now = [&] { return SelectionOwnership{record->owned, record->served, record->generation}; };
    record->changed.wait_for(lock, limit, [&] { return !(now() == seen); });
    return now();
  }

 private:
  static std::int64_t own_pid() { return static_cast<std::int64_t>(getpid()); }

  // Reads for a native window come from the Wayland side, which is what it
  // pastes; the X side may hold something older there.
  WaylandClient* native_reads() {
    auto* wayland = data_control();
    return wayland && native_in_front() ? wayland : nullptr;
  }

  // For a native window in front, the Wayland side first, then the X side:
  // the compositor mirrors the Wayland one into X at once (sway takes the X
  // selection for it), and ours then takes X back for X windows, with no
  // bridge left pointing at the other. For an X window in front the X side
  // alone: the compositor bridges an X window's selection to Wayland
  // itself, and a second owner on the Wayland side would race that bridge
  // into one that serves nothing.
  Status set_both(Selection which, const ClipboardContents& contents) {
    GdkAtom atom = which == Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
    auto& record = which == Selection::Primary ? primary_record_ : clipboard_record_;
    auto* wayland = data_control();
    if (!wayland || !native_in_front()) {
      std::lock_guard lock(wayland_sets_mutex_);
      wayland_sets_.erase(which);
    }
    if (!wayland || !native_in_front()) return set_selection(atom, record, contents);
    if (auto set = wayland->set_contents(which, contents); !set)
      return fail(fmt::format("the Wayland {} refused it: {}", selection_name(which), set.error()));
    auto generation = wayland->ownership(which).generation;
    if (auto set = set_selection(atom, record, contents); !set) return set;
    std::uint64_t x_generation = 0;
    {
      std::lock_guard lock(record->mutex);
      x_generation = record->generation;
    }
    std::lock_guard lock(wayland_sets_mutex_);
    wayland_sets_[which] = {x_generation, generation};
    return ok();
  }

  static const char* selection_name(Selection which) {
    return which == Selection::Primary ? "selection" : "clipboard";
  }

  // The application with the active native frame, remembered with that
  // frame as the place a run started from.
  std::optional<FrontmostApplication> note_native_target() {
    if (!native_in_front()) return std::nullopt;
    auto native = native_front();
    // Something has the keyboard that we cannot see: a run into it ends as
    // a copy that says so, not as a window that closed.
    if (!native) native = std::pair{FrontmostApplication{std::string(UNSEEN_WINDOW), 0}, NotedFrame{}};
    auto& [app, frame] = *native;
    std::lock_guard lock(x_.mutex);
    noted_.erase(app.token);
    native_noted_[app.token] = frame;
    return app;
  }

  static Result<ClipboardContents> read_selection(GdkAtom selection, Wanted wanted) {
    GMainContext* context = g_main_context_default();
    auto future = on_gtk_main<std::future<ClipboardContents>>(
        [selection, wanted] { return start_selection_read(selection, wanted); });
    // On the main loop itself the read needs the loop to go on meanwhile.
    if (g_main_context_is_owner(context)) {
      while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        g_main_context_iteration(context, TRUE);
    }
    return future.get();
  }

  static Result<std::optional<std::string>> text_of(GdkAtom selection) {
    auto contents = read_selection(selection, Wanted::TextOnly);
    if (!contents) return fail(contents.error());
    if (contents->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(contents->front().data));
  }

  static Status set_selection(GdkAtom selection, const std::shared_ptr<SelectionRecord>& record,
                              const ClipboardContents& contents) {
    return on_gtk_main<Status>([selection, record, contents]() -> Status {
      GtkClipboard* clipboard = gtk_clipboard_get(selection);
      if (!clipboard) return fail("no clipboard on this display");
      auto owned = std::make_unique<OwnedClipboard>();
      owned->contents = contents;
      owned->record = record;
      {
        // Bumped first: the clear of our previous contents, which GTK runs
        // while the new ones are set, is not mistaken for someone else's copy.
        std::lock_guard lock(record->mutex);
        owned->generation = ++record->generation;
        record->owned = false;
        record->served = 0;
        record->changed.notify_all();
      }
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
      {
        std::lock_guard lock(record->mutex);
        if (record->generation == raw->generation) record->owned = true;
        record->changed.notify_all();
      }
      // Other programs may ask for a copy of the clipboard when we quit.
      if (selection == GDK_SELECTION_CLIPBOARD) gtk_clipboard_set_can_store(clipboard, nullptr, 0);
      return ok();
    });
  }

  std::shared_ptr<SelectionRecord> clipboard_record_ = std::make_shared<SelectionRecord>();
  std::shared_ptr<SelectionRecord> primary_record_ = std::make_shared<SelectionRecord>();

  // The window a paste for this token goes to; none without a noted one.
  // Under the X lock.
  std::optional<Window> target_window(Display* dpy, const std::string& token) {
    auto it = noted_.find(token);
    if (it == noted_.end()) return std::nullopt;
    auto window = paste_window_for(it->second, token, open_windows(dpy));
    if (!window) return std::nullopt;
    return static_cast<Window>(*window);
  }

  std::optional<std::int64_t> pid_of(const std::string& token) {
    std::lock_guard lock(x_.mutex);
    Display* dpy = x_.display();
    if (!dpy) return std::nullopt;
    if (auto it = noted_.find(token); it != noted_.end() && it->second.pid != 0) return it->second.pid;
    if (auto it = native_noted_.find(token); it != native_noted_.end()) return it->second.pid;
    for (Window w : client_list(dpy)) {
      if (window_class(dpy, w) == token) {
        if (auto pid = window_property(dpy, w, "_NET_WM_PID", XA_CARDINAL))
          return static_cast<std::int64_t>(*pid);
      }
    }
    return std::nullopt;
  }

  X11Session x_;
  std::map<std::string, NotedWindow> noted_;        // under the X lock
  std::map<std::string, NotedFrame> native_noted_;  // under the X lock

  const bool wayland_session_;
  // Set by the road thread before `roads_` is.
  std::unique_ptr<WaylandClient> wayland_;
  std::unique_ptr<PortalKeyboard> portal_;
  std::shared_future<Roads> roads_;
  std::thread road_thread_;

  // What the Wayland side held after our last set of each selection, with
  // the X side's generation of the same set.
  struct WaylandSet {
    std::uint64_t x_generation = 0;
    std::uint64_t generation = 0;
  };
  std::mutex wayland_sets_mutex_;
  std::map<Selection, WaylandSet> wayland_sets_;
};

}  // namespace

std::optional<std::uint64_t> paste_window_for(const NotedWindow& noted, std::string_view wm_class,
                                              const std::vector<WindowFacts>& open_windows) {
  std::vector<const WindowFacts*> of_class;
  for (const auto& w : open_windows)
    if (w.wm_class == wm_class) of_class.push_back(&w);
  for (const auto* w : of_class)
    if (w->window == noted.window) return w->window;
  // Gone: a stand-in only where nothing else of the program can be meant.
  if (noted.pid == 0 || noted.class_windows.size() != 1 || of_class.size() != 1) return std::nullopt;
  const WindowFacts& only = *of_class.front();
  bool seen_before = std::find(noted.class_windows.begin(), noted.class_windows.end(), only.window) !=
                     noted.class_windows.end();
  if (only.pid != noted.pid || seen_before) return std::nullopt;
  return only.window;
}

bool same_owner(const OwnerFacts& selection_owner, const OwnerFacts& window) {
  auto both = [](auto a, auto b) { return a != 0 && a == b; };
  return both(selection_owner.top_level, window.top_level) || both(selection_owner.client, window.client) ||
         both(selection_owner.pid, window.pid);
}

KeyPlace unshifted_key_for(std::uint64_t keysym, int effective_group, int min_code, int max_code, int groups,
                           const std::function<std::uint64_t(int code, int group)>& keysym_at) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int group = 0; group < groups; ++group) {
      if ((pass == 0) != (group == effective_group)) continue;
      for (int code = min_code; code <= max_code; ++code)
        if (keysym_at(code, group) == keysym) return {code, group};
    }
  }
  return {};
}

bool is_wayland_session(const char* wayland_display, const char* session_type) {
  if (wayland_display && *wayland_display) return true;
  return session_type && std::string_view(session_type) == "wayland";
}

NativeRoad native_road_for(const SessionOffers& offers) {
  if (!offers.wayland) return NativeRoad::Unavailable;
  if (offers.virtual_keyboard) return NativeRoad::VirtualKeyboard;
  if (offers.portal) return NativeRoad::Portal;
  if (offers.accessibility) return NativeRoad::TextInsertion;
  return NativeRoad::Unavailable;
}

std::string_view native_road_name(NativeRoad road) {
  switch (road) {
    case NativeRoad::VirtualKeyboard: return "virtual keyboard";
    case NativeRoad::Portal: return "RemoteDesktop portal";
    case NativeRoad::TextInsertion: return "AT-SPI text insertion";
    case NativeRoad::Unavailable: break;
  }
  return "none";
}

FrameState noted_frame_state(const NotedFrame& noted, const std::vector<FrameFacts>& frames_now,
                             bool x_window_active) {
  if (noted.path.empty()) return FrameState::Unseen;
  for (const auto& frame : frames_now) {
    if (frame.path.empty() || frame.path != noted.path || frame.bus != noted.bus) continue;
    return frame.active && !x_window_active ? FrameState::InFront : FrameState::Behind;
  }
  return FrameState::Closed;
}

PasteRoad native_paste_road(FrameState state, NativeRoad road, bool field_takes_insertion) {
  if (state != FrameState::InFront) return PasteRoad::CopyOnly;
  switch (road) {
    case NativeRoad::VirtualKeyboard:
    case NativeRoad::Portal: return PasteRoad::Keystroke;
    case NativeRoad::TextInsertion:
      return field_takes_insertion ? PasteRoad::InsertText : PasteRoad::CopyOnly;
    case NativeRoad::Unavailable: break;
  }
  return PasteRoad::CopyOnly;
}

bool is_terminal_window_class(std::string_view wm_class) {
  return terminal_kind(wm_class) != TerminalKind::NotTerminal;
}

KeystrokeTraits keystroke_traits_for_window_class(std::string_view wm_class) {
  KeystrokeTraits traits;
  switch (terminal_kind(wm_class)) {
    case TerminalKind::NotTerminal: break;
    case TerminalKind::ShiftInsert:
      traits.terminal = true;
      traits.pastes_primary = true;
      traits.copy_chord = false;
      break;
    case TerminalKind::ControlShift: traits.terminal = true; break;
  }
  if (chord_does_not_paste(wm_class)) traits.paste_chord = false;
  return traits;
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
