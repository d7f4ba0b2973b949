/*
 * Implements the platform interface for a Linux desktop with GTK, X11 and D-Bus. Key events come
 * from a separate X connection, are translated to Mac key codes and flags, and go to the
 * registered handlers; lock, sleep and shutdown notices come from D-Bus signals, all through
 * GLib's main loop. Each registration returns a subscription whose destruction ends it, so callers
 * must keep it for as long as they want events. Focus, text, clipboard and keystroke requests are
 * passed on to the desktop services object made with the platform.
 */
#include "platform/linux/linux_platform.hpp"

#include "platform/linux/desktop_services.hpp"

#include "support/log.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>
#include "host/gtk/x11.hpp"

#include <map>
#include <vector>

namespace quorvel::platform::linux_desktop {
namespace {

// NSEvent modifier flags, with the device bits that tell left from right.
constexpr std::uint64_t FLAG_CAPS = 0x10000, FLAG_SHIFT = 0x20000, FLAG_CONTROL = 0x40000,
                        FLAG_OPTION = 0x80000, FLAG_COMMAND = 0x100000;
constexpr std::uint64_t DEV_LCTL = 0x1, DEV_LSHIFT = 0x2, DEV_RSHIFT = 0x4, DEV_LCMD = 0x8, DEV_RCMD = 0x10,
                        DEV_LALT = 0x20, DEV_RALT = 0x40, DEV_RCTL = 0x2000;

// `flag` is shared by the left and right key of a kind, while `device` tells them apart; flags()
// joins both for each held key.
struct ModifierKey {
  int mac_code;
  std::uint64_t flag;
  std::uint64_t device;
};

// Gives nothing for ordinary keys and also for Caps Lock, whose flag follows a lock state and not
// a held key; handle() deals with that one before asking here.
std::optional<ModifierKey> modifier_key(int mac_code) {
  switch (mac_code) {
    case 0x38: return ModifierKey{mac_code, FLAG_SHIFT, DEV_LSHIFT};
    case 0x3C: return ModifierKey{mac_code, FLAG_SHIFT, DEV_RSHIFT};
    case 0x3B: return ModifierKey{mac_code, FLAG_CONTROL, DEV_LCTL};
    case 0x3E: return ModifierKey{mac_code, FLAG_CONTROL, DEV_RCTL};
    case 0x3A: return ModifierKey{mac_code, FLAG_OPTION, DEV_LALT};
    case 0x3D: return ModifierKey{mac_code, FLAG_OPTION, DEV_RALT};
    case 0x37: return ModifierKey{mac_code, FLAG_COMMAND, DEV_LCMD};
    case 0x36: return ModifierKey{mac_code, FLAG_COMMAND, DEV_RCMD};
    default: return std::nullopt;
  }
}

// For requests that have nothing to undo but still owe the caller a subscription.
class NoOp : public Subscription {};

// Calls `on_end` when it goes.
class Scoped : public Subscription {
 public:
  explicit Scoped(std::function<void()> on_end) : on_end_(std::move(on_end)) {}
  ~Scoped() override {
    if (on_end_) on_end_();
  }

 private:
  std::function<void()> on_end_;
};

// XInput2 raw key events on a connection of our own: they report every key
// on the keyboard, whichever application has the focus. Raw events carry
// key codes, which are read through a copy of the keyboard map fetched again
// whenever the server announces a new one (a layout switch, a new keyboard,
// and under XWayland every change of the active Wayland keyboard).
class KeyMonitor {
 public:
  using Handler = std::function<void(const KeyEvent&)>;

  // Opens the connection at the first call and does nothing on later ones. `display_` is set only
  // once every step has succeeded, so a failed start closes its connection and can be tried again.
  Status start() {
    if (display_) return ok();
    // The same display as GDK's, named explicitly so that both connections reach one server.
    const char* name = gdk_display_get_name(gdk_display_get_default());
    Display* dpy = XOpenDisplay(name);
    if (!dpy) return fail("cannot open the X display for key events");
    int event = 0, error = 0;
    // The client has to announce its XInput version before it selects events; the server writes
    // its own answer into both numbers.
    int major = 2, minor = 2;
    if (!XQueryExtension(dpy, "XInputExtension", &opcode_, &event, &error) ||
        XIQueryVersion(dpy, &major, &minor) != Success) {
      XCloseDisplay(dpy);
      return fail("the X server has no XInput 2");
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    // Master devices only: selecting all devices would deliver a key twice, once from the physical
    // keyboard and once from the master it is attached to.
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
    int xkb_opcode = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    // All keyboard extension events share the one event type stored in `xkb_event_`; drain() tells
    // them apart by their inner type.
    if (!XkbQueryExtension(dpy, &xkb_opcode, &xkb_event_, &xkb_error, &xkb_major, &xkb_minor)) {
      XCloseDisplay(dpy);
      return fail("the X server has no keyboard extension");
    }
    constexpr unsigned MAP_EVENTS = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    // Selected before the map is fetched, so a change between the two steps still arrives as an
    // event and leads to a reload.
    XkbSelectEvents(dpy, XkbUseCoreKbd, MAP_EVENTS, MAP_EVENTS);
    map_ = XkbGetMap(dpy, XkbAllClientInfoMask, XkbUseCoreKbd);
    XkbStateRec state{};
    // Later presses only flip this value, so it has to begin with the lock state the server has
    // now; otherwise every Caps Lock report would be inverted.
    if (XkbGetState(dpy, XkbUseCoreKbd, &state) == Success) caps_on_ = (state.locked_mods & LockMask) != 0;
    XFlush(dpy);
    display_ = dpy;
    g_unix_fd_add(ConnectionNumber(dpy), G_IO_IN, on_readable, this);
    return ok();
  }

  // Ids count up from 1 and are not used again, so a late remove() cannot hit a newer handler.
  int add(Handler handler) {
    int id = ++next_id_;
    handlers_[id] = std::move(handler);
    return id;
  }
  void remove(int id) { handlers_.erase(id); }

 private:
  // Runs when the connection has data to read; returning G_SOURCE_CONTINUE keeps the source for
  // the next time.
  static gboolean on_readable(gint, GIOCondition, gpointer self) {
    static_cast<KeyMonitor*>(self)->drain();
    return G_SOURCE_CONTINUE;
  }

  // Empties the queue before returning. Xlib may read several events from the socket at once, and
  // those left in its queue would not make the socket readable again, so they would wait for the
  // next key.
  void drain() {
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == xkb_event_) {
        auto kind = reinterpret_cast<XkbAnyEvent*>(&event)->xkb_type;
        // Handled in queue order, so keys that follow the change are already read through the new
        // map.
        if (kind == XkbMapNotify || kind == XkbNewKeyboardNotify) reload_map();
        continue;
      }
      XGenericEventCookie* cookie = &event.xcookie;
      // XGetEventData comes last because data it has fetched must be freed; the tests before it
      // leave other events without any.
      if (cookie->type != GenericEvent || cookie->extension != opcode_ || !XGetEventData(display_, cookie))
        continue;
      if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
        auto* raw = static_cast<XIRawEvent*>(cookie->data);
        handle(raw->detail, cookie->evtype == XI_RawKeyPress, (raw->flags & XIKeyRepeat) != 0);
      }
      XFreeEventData(display_, cookie);
    }
  }

  // Builds the flags from what is held now. With both Shift keys down the result is 0x20000 | 0x2
  // | 0x4 = 0x20006; releasing the left one leaves 0x20004, so the common Shift bit stays until
  // the second is up.
  std::uint64_t flags() const {
    std::uint64_t out = caps_on_ ? FLAG_CAPS : 0;
    for (int code : held_modifiers_) {
      if (auto m = modifier_key(code)) out |= m->flag | m->device;
    }
    return out;
  }

  // The old map is freed first and not kept as a fallback: when the new one cannot be fetched,
  // symbol_of() finds no symbols until a later change brings a map.
  void reload_map() {
    if (map_) XkbFreeKeyboard(map_, 0, True);
    map_ = XkbGetMap(display_, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!map_) log::err("[quorvel] the keyboard map cannot be read; key events are ignored until it can");
  }

  // The first-level symbol of the key's first group in the map as it is now.
  KeySym symbol_of(int x_keycode) const {
    // The range is checked before the cast, because a KeyCode has 8 bits and a larger number would
    // wrap round to another key.
    if (!map_ || x_keycode < map_->min_key_code || x_keycode > map_->max_key_code) return NoSymbol;
    auto code = static_cast<KeyCode>(x_keycode);
    // A key may have no symbols at all, and then there is no entry to read. Level 0 is used
    // whatever modifiers are down, so the press and the release of a key give the same symbol
    // under one map.
    if (XkbKeyNumGroups(map_, code) == 0 || XkbKeyGroupWidth(map_, code, 0) == 0) return NoSymbol;
    return XkbKeySymEntry(map_, code, 0, 0);
  }

  // Turns one raw key into an event and hands it to the handlers. Pressing left Shift with Caps
  // Lock off gives code 0x38 and a FlagsChanged event with flags 0x20002; a letter pressed next is
  // a KeyDown with the same flags, and releasing Shift sends FlagsChanged with 0.
  void handle(int x_keycode, bool down, bool repeat) {
    KeySym sym = symbol_of(x_keycode);
    int code = mac_keycode_for_keysym(sym);
    // Keys without a Mac code are dropped before any state changes.
    if (code < 0) return;
    KeyEvent event;
    event.keycode = static_cast<std::uint16_t>(code);
    if (code == 0x39) {  // Caps Lock reports its lock state as a flag change
      // The press has already flipped the state, so the release has nothing to report.
      if (!down) return;
      caps_on_ = !caps_on_;
      event.kind = KeyEventKind::FlagsChanged;
    } else if (modifier_key(code)) {
      if (down) {
        // A held modifier that repeats changes no flag, so handlers are not told again, and the
        // list keeps one entry per code.
        if (std::find(held_modifiers_.begin(), held_modifiers_.end(), code) != held_modifiers_.end()) return;
        held_modifiers_.push_back(code);
      } else {
        // Releasing a modifier that was pressed before monitoring began removes nothing, yet the
        // event is still sent.
        std::erase(held_modifiers_, code);
      }
      event.kind = KeyEventKind::FlagsChanged;
    } else {
      event.kind = down ? KeyEventKind::KeyDown : KeyEventKind::KeyUp;
      event.is_repeat = down && repeat;
    }
    // Read after the updates above, so a modifier's own press already includes its flag and its
    // release no longer does.
    event.modifier_flags = flags();
    // A handler may end its own subscription while it runs.
    std::vector<Handler> current;
    // Whole functions are copied, since removing a handler destroys the stored one and would
    // disturb a loop over the map. A handler removed by an earlier one still receives this event.
    for (const auto& [id, h] : handlers_) current.push_back(h);
    for (const auto& h : current) h(event);
  }

  // Null until start() has succeeded, which is also how start() knows that it has run.
  Display* display_ = nullptr;
  int opcode_ = 0;
  int xkb_event_ = -1;
  XkbDescPtr map_ = nullptr;
  bool caps_on_ = false;
  // Mac codes of the modifiers now down, not X key codes, so they stay valid across a reload of
  // the map.
  std::vector<int> held_modifiers_;
  std::map<int, Handler> handlers_;
  int next_id_ = 0;
};

// D-Bus signal subscriptions that outlive nothing: the watch ends them when
// its subscription goes, also when the bus answers only later.
struct DbusWatch {
  std::function<void(GDBusConnection*, const gchar* path, GVariant* params)> on_signal;
  // Stays true once set. A bus answer or signal that is already on its way checks it and then does
  // nothing.
  bool ended = false;
  // Each entry owns a reference to its bus, given back in end().
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions;
  // Set for a watch that also reports its bus closing.
  std::function<void()> on_closed;
  std::vector<std::pair<GDBusConnection*, gulong>> closed_handlers;

  ~DbusWatch() { end(); }
  // May be called repeatedly: the lists are emptied, so the destructor finds nothing left after an
  // explicit end.
  void end() {
    ended = true;
    for (auto& [bus, id] : subscriptions) {
      g_dbus_connection_signal_unsubscribe(bus, id);
      g_object_unref(bus);
    }
    subscriptions.clear();
    for (auto& [bus, id] : closed_handlers) {
      g_signal_handler_disconnect(bus, id);
      g_object_unref(bus);
    }
    closed_handlers.clear();
  }
};

struct SignalSpec {
  GBusType bus;
  std::string sender;  // empty: any
  std::string interface;
  // Empty for an entry that only asks for the bus to be reached, so that its closing can be
  // watched.
  std::string member;
};

void on_dbus_signal(GDBusConnection* bus, const gchar*, const gchar* path, const gchar*, const gchar*,
                    GVariant* params, gpointer data) {
  auto* watch = static_cast<std::shared_ptr<DbusWatch>*>(data);
  // `data` is a shared pointer of the subscription's own, which keeps the watch alive during the
  // call.
  if (!(*watch)->ended && (*watch)->on_signal) (*watch)->on_signal(bus, path, params);
}

void subscribe(const std::shared_ptr<DbusWatch>& watch, std::vector<SignalSpec> specs) {
  // The bus is reached asynchronously: start-up never waits on D-Bus.
  std::map<GBusType, std::vector<SignalSpec>> by_bus;
  // One request per bus, however many signals it has: the five screen savers and logind's Lock
  // need two, one for the session bus and one for the system bus.
  for (auto& s : specs) by_bus[s.bus].push_back(std::move(s));
  for (auto& [type, list] : by_bus) {
    struct Pending {
      // Weak, so a request still under way does not keep a watch alive whose subscription has
      // gone.
      std::weak_ptr<DbusWatch> watch;
      std::vector<SignalSpec> specs;
      GBusType type;
    };
    auto* pending = new Pending{watch, std::move(list), type};
    g_bus_get(
        type, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          // Takes over the request, so each return below frees it.
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GError* error = nullptr;
          GDBusConnection* bus = g_bus_get_finish(result, &error);
          // The caller already has its subscription, so a bus that cannot be reached is not
          // reported; that bus just brings no signals.
          if (!bus) {
            g_clear_error(&error);
            return;
          }
          auto live = p->watch.lock();
          if (!live || live->ended) {
            g_object_unref(bus);
            return;
          }
          if (live->on_closed && p->type == G_BUS_TYPE_SESSION) {
            // The handler gets its own shared pointer, deleted by the notify function when the
            // handler is disconnected.
            gulong id = g_signal_connect_data(
                bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer user_data) {
                  auto* closed = static_cast<std::shared_ptr<DbusWatch>*>(user_data);
                  if (!(*closed)->ended && (*closed)->on_closed) (*closed)->on_closed();
                }),
                new std::shared_ptr<DbusWatch>(live),
                [](gpointer copy, GClosure*) { delete static_cast<std::shared_ptr<DbusWatch>*>(copy); },
                GConnectFlags{});
            live->closed_handlers.emplace_back(G_DBUS_CONNECTION(g_object_ref(bus)), id);
            log::out("[quorvel] the session bus is watched for the session's end");
          }
          for (const auto& s : p->specs) {
            if (s.member.empty()) continue;  // the bus itself, watched above
            // A null sender or path matches any, so handlers that care about the path have to
            // check it themselves.
            guint id = g_dbus_connection_signal_subscribe(
                bus, s.sender.empty() ? nullptr : s.sender.c_str(), s.interface.c_str(), s.member.c_str(),
                nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_dbus_signal,
                new std::shared_ptr<DbusWatch>(live),
                [](gpointer d) { delete static_cast<std::shared_ptr<DbusWatch>*>(d); });
            // Takes a further reference for the entry, as the one from g_bus_get_finish is dropped
            // after the loop.
            live->subscriptions.emplace_back(G_DBUS_CONNECTION(g_object_ref(bus)), id);
          }
          g_object_unref(bus);
        },
        pending);
  }
}

bool first_bool(GVariant* params) {
  // Only a tuple of exactly one boolean is read. A signal with no arguments, or with others,
  // counts as false instead of being unpacked with the wrong format.
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return false;
  gboolean value = FALSE;
  g_variant_get(params, "(b)", &value);
  return value;
}

class DbusSubscription : public Subscription {
 public:
  explicit DbusSubscription(std::shared_ptr<DbusWatch> watch) : watch_(std::move(watch)) {}
  // Ending has to be explicit. The signal closures hold shared pointers to the watch, so letting
  // go of `watch_` alone would leave it alive and still listening.
  ~DbusSubscription() override { watch_->end(); }

 private:
  std::shared_ptr<DbusWatch> watch_;
};

class LinuxPlatform : public Platform {
 public:
  explicit LinuxPlatform(std::function<GtkWindow*(const std::string&)> find_window)
      : find_window_(std::move(find_window)) {}

  // No Accessibility gate on X11: any client may watch keys and inject them.
  bool ax_is_trusted() override { return true; }
  Result<bool> ax_is_trusted_with_prompt() override { return true; }

  Result<SubscriptionPtr> add_key_monitor(std::function<void(const KeyEvent&)> handler) override {
    // The X connection is opened only when the first monitor is asked for, so a missing extension
    // shows up here as a failed result.
    if (auto started = keys_.start(); !started) return fail(started.error());
    int id = keys_.add(std::move(handler));
    // The subscription refers to this platform's monitor and must not outlive the platform.
    return SubscriptionPtr(std::make_unique<Scoped>([this, id] { keys_.remove(id); }));
  }

  Result<SubscriptionPtr> on_screen_locked(std::function<void()> handler) override {
    auto watch = std::make_shared<DbusWatch>();
    watch->on_signal = [handler = std::move(handler)](GDBusConnection*, const gchar* path, GVariant* params) {
      // The screen savers report true when they come on; logind's Lock has no arguments.
      std::string_view p = path ? path : "";
      if (p.starts_with("/org/freedesktop/login1/session/")) {
        // The subscription hears Lock for every session on the machine; another user's session
        // being locked must not count as ours.
        if (p == own_session_path()) handler();
        return;
      }
      // The false sent when a screen saver goes off is ignored. More than one service may announce
      // the same lock, so the handler can run more than once for it.
      if (first_bool(params)) handler();
    };
    std::vector<SignalSpec> specs;
    for (const char* iface : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver",
                              "org.cinnamon.ScreenSaver", "org.mate.ScreenSaver", "org.xfce.ScreenSaver"}) {
      specs.push_back({G_BUS_TYPE_SESSION, "", iface, "ActiveChanged"});
    }
    // Without a known session no Lock could be matched, so the system bus is not asked at all.
    if (!own_session_path().empty()) {
      specs.push_back(
          {G_BUS_TYPE_SYSTEM, "org.freedesktop.login1", "org.freedesktop.login1.Session", "Lock"});
    }
    subscribe(watch, std::move(specs));
    return SubscriptionPtr(std::make_unique<DbusSubscription>(watch));
  }

  // Driven by the sleep of the whole machine; displays that merely switch off send nothing here.
  // The false that follows on waking is ignored.
  Result<SubscriptionPtr> on_displays_slept(std::function<void()> handler) override {
    auto watch = std::make_shared<DbusWatch>();
    watch->on_signal = [handler = std::move(handler)](GDBusConnection*, const gchar*, GVariant* params) {
      if (first_bool(params)) handler();  // true: the machine is about to sleep
    };
    subscribe(watch, {{G_BUS_TYPE_SYSTEM, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                       "PrepareForSleep"}});
    return SubscriptionPtr(std::make_unique<DbusSubscription>(watch));
  }

  Result<SubscriptionPtr> on_session_ending(std::function<void()> handler) override {
    auto watch = std::make_shared<DbusWatch>();
    // The handler is copied here because it is needed again for the closing bus. Both may happen
    // at one shutdown, so it has to bear being called twice.
    watch->on_signal = [handler](GDBusConnection*, const gchar*, GVariant* params) {
      if (first_bool(params)) handler();  // true: the machine is about to shut down
    };
    // The session bus goes when the desktop session ends, often before any
    // signal to end reaches the process.
    watch->on_closed = handler;
    // The entry with empty names subscribes to no signal. It makes subscribe() reach the session
    // bus, without which `on_closed` would never be connected.
    subscribe(watch, {{G_BUS_TYPE_SYSTEM, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                       "PrepareForShutdown"},
                      {G_BUS_TYPE_SESSION, "", "", ""}});
    return SubscriptionPtr(std::make_unique<DbusSubscription>(watch));
  }

  Result<SubscriptionPtr> on_screen_parameters_changed(std::function<void()> handler) override {
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return fail("no screen");
    // Both signals share this one function, so it is deleted only after both handlers are
    // disconnected. A change that raises both signals calls it twice.
    auto* slot = new std::function<void()>(std::move(handler));
    auto cb = G_CALLBACK(+[](GdkScreen*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); });
    gulong a = g_signal_connect(screen, "monitors-changed", cb, slot);
    gulong b = g_signal_connect(screen, "size-changed", cb, slot);
    return SubscriptionPtr(std::make_unique<Scoped>([screen, a, b, slot] {
      g_signal_handler_disconnect(screen, a);
      g_signal_handler_disconnect(screen, b);
      delete slot;
    }));
  }

  Status configure_floating_window(const std::string& label,
                                   const FloatingWindowSettings& settings) override {
    GtkWindow* window = find_window_ ? find_window_(label) : nullptr;
    if (!window) return fail("no window labelled " + label);
    // Only the sign of the level matters: 3 and 25 both keep the window above others, while 0 or
    // less takes that away again.
    gtk_window_set_keep_above(window, settings.level > 0);
    // This and the two hints below are only switched on; a false setting leaves the window as it
    // was.
    if (settings.join_all_spaces) gtk_window_stick(window);
    if (settings.ignores_cycle) {
      gtk_window_set_skip_taskbar_hint(window, TRUE);
      gtk_window_set_skip_pager_hint(window, TRUE);
    }
    // A floating chip never takes the keyboard; clicks still reach it.
    gtk_window_set_accept_focus(window, FALSE);
    gtk_widget_set_opacity(GTK_WIDGET(window), settings.alpha);
    if (settings.order_front_regardless && gtk_widget_get_visible(GTK_WIDGET(window))) {
      // The GDK window exists only once the widget is realized, hence the second test.
      if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_raise(gdk);
    }
    return ok();
  }

  void activate_application() override {}

  Result<SubscriptionPtr> begin_activity(const std::string&) override {
    // Nothing throttles an idle process here.
    return SubscriptionPtr(std::make_unique<NoOp>());
  }

  MicAuthorization mic_authorization() override { return MicAuthorization::Authorized; }
  // Answers before it returns, so the caller must be ready for `done` to run inside this call.
  void request_mic_access(std::function<void(bool)> done) override { done(true); }

  // Reports success although nothing opens, so callers do not treat the lack of a pane as an
  // error.
  Status open_settings_pane(const std::string& url) override {
    log::out("[zenuk] no system settings pane to open on this desktop ({})", url);
    return ok();
  }

 private:
  // logind's object path of the session this process runs in, or "".
  static const std::string& own_session_path() {
    // Worked out once, at first use; later changes to the environment are not seen.
    static const std::string path = [] {
      const char* id = g_getenv("XDG_SESSION_ID");
      if (!id || !*id) return std::string();
      std::string out = "/org/freedesktop/login1/session/";
      // logind escapes every byte outside [A-Za-z0-9], and a leading digit, as _xx.
      for (const char* c = id; *c; ++c) {
        unsigned char u = static_cast<unsigned char>(*c);
        // A digit is kept only after the first place: session "2" becomes "_32", while "c2" stays
        // "c2".
        if (g_ascii_isalpha(u) || (g_ascii_isdigit(u) && c != id)) {
          out.push_back(*c);
        } else {
          // Room for the underscore, two hex digits and the closing null. The byte is unsigned, so
          // 0xC3 gives "_c3" and is not sign-extended into more digits.
          char buf[4];
          g_snprintf(buf, sizeof buf, "_%02x", u);
          out += buf;
        }
      }
      return out;
    }();
    return path;
  }

  // May be empty; configure_floating_window() then fails as it does for an unknown label.
  std::function<GtkWindow*(const std::string&)> find_window_;
  KeyMonitor keys_;

  // --- transcript: focus, accessibility, keystrokes and clipboard
 public:
  std::optional<FrontmostApplication> frontmost_application() override {
    return desktop_->frontmost_application();
  }
  std::int64_t own_pid() override { return static_cast<std::int64_t>(getpid()); }
  bool prepare_accessibility(const std::string& token) override {
    return desktop_->prepare_accessibility(token);
  }
  bool activate_application_by_token(const std::string& token) override {
    return desktop_->activate_application_by_token(token);
  }
  std::optional<FocusProbe> focused_element_probe() override { return desktop_->focused_element_probe(); }
  std::optional<std::string> focused_selected_text() override { return desktop_->focused_selected_text(); }
  Status replace_focused_selected_text(const std::string& text) override {
    return desktop_->replace_focused_selected_text(text);
  }
  Result<std::unique_ptr<KeyInjector>> create_key_injector() override {
    return desktop_->create_key_injector();
  }
  Result<std::optional<std::string>> clipboard_text() override { return desktop_->clipboard_text(); }
  Status set_clipboard_text(const std::string& text) override { return desktop_->set_clipboard_text(text); }
  Result<ClipboardContents> clipboard_contents() override { return desktop_->clipboard_contents(); }
  Status set_clipboard_contents(const ClipboardContents& contents) override {
    return desktop_->set_clipboard_contents(contents);
  }
  KeystrokeTraits frontmost_keystroke_traits() override { return desktop_->frontmost_keystroke_traits(); }
  Result<std::optional<std::string>> primary_text() override { return desktop_->primary_text(); }
  Result<ClipboardContents> primary_contents() override { return desktop_->primary_contents(); }
  Status set_primary_contents(const ClipboardContents& contents) override {
    return desktop_->set_primary_contents(contents);
  }
  SelectionOwnership selection_ownership(Selection which) override {
    return desktop_->selection_ownership(which);
  }
  SelectionOwnership wait_selection_change(Selection which, const SelectionOwnership& seen,
                                           std::chrono::milliseconds limit) override {
    return desktop_->wait_selection_change(which, seen, limit);
  }
  std::optional<FrontmostApplication> note_paste_target() override { return desktop_->note_paste_target(); }
  bool paste_target_is_frontmost(const std::string& token) override {
    return desktop_->paste_target_is_frontmost(token);
  }
  bool primary_belongs_to_frontmost() override { return desktop_->primary_belongs_to_frontmost(); }
  PasteRoad paste_road(const std::string& token) override { return desktop_->paste_road(token); }
  Status prepare_keystroke(const std::function<void()>& asking) override {
    return desktop_->prepare_keystroke(asking);
  }
  void keystroke_went_unread() override { desktop_->keystroke_went_unread(); }
  Status insert_focused_text(const std::string& text) override { return desktop_->insert_focused_text(text); }

 private:
  // Made together with the platform and used without a check by the forwarding methods, so
  // make_desktop_services() must give an object.
  std::unique_ptr<DesktopServices> desktop_ = make_desktop_services();
};

}  // namespace

// The platform keeps `find_window` and calls it each time a window is configured, so whatever it
// captures must live as long as the platform.
std::unique_ptr<Platform> make_platform(std::function<GtkWindow*(const std::string& label)> find_window) {
  return std::make_unique<LinuxPlatform>(std::move(find_window));
}

}  // namespace quorvel::platform::linux_desktop
