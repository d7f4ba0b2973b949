// The accessibility reader: the focused element, its role and selection,
// the active frame of a native window, and text put in at the caret, all
// through the desktop accessibility bus (AT-SPI 2) on GTK's main loop.
//
// It speaks the bus's protocol over a GDBus connection of its own rather
// than through the bus's client library: that library keeps process-wide
// tables of the applications it met, which survive a restart of the bus
// and then answer for other applications under the same names. Our
// connection is dropped when the bus goes and opened again, from the
// address the desktop gives now, at the next question.

#include "platform/linux/desktop_internal.hpp"
#include "platform/linux/private_bus.hpp"

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::platform::linux_desktop {
namespace {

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

constexpr const char* REGISTRY = "org.a11y.atspi.Registry";
constexpr const char* ROOT_PATH = "/org/a11y/atspi/accessible/root";
constexpr const char* ACCESSIBLE = "org.a11y.atspi.Accessible";
constexpr const char* TEXT = "org.a11y.atspi.Text";
constexpr const char* EDITABLE_TEXT = "org.a11y.atspi.EditableText";

// A busy application must not stall a paste for D-Bus's default 25 s.
constexpr int ANSWER_MS = 1500;
// Where the bus is gone for good, one dictation asks for it once, not at
// every question it has.
constexpr auto RETRY_AFTER = std::chrono::seconds(3);

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Reply = std::unique_ptr<GVariant, VariantUnref>;

// Our connection to the accessibility bus. Main loop only.
class A11yBus {
 public:
  // The connection, opened (again) when there is none or the bus closed it.
  GDBusConnection* get() {
    if (connection_ && g_dbus_connection_is_closed(connection_)) drop();
    if (connection_) return connection_;
    auto now = std::chrono::steady_clock::now();
    if (failed_ && now - failed_at_ < RETRY_AFTER) return nullptr;
    connection_ = open();
    failed_ = connection_ == nullptr;
    failed_at_ = now;
    if (connection_) ++generation_;
    return connection_;
  }

  // The connection that found objects of generation `generation`, if it is
  // still the one we have.
  GDBusConnection* of(std::uint64_t generation) {
    GDBusConnection* bus = get();
    return bus && generation == generation_ ? bus : nullptr;
  }

  std::uint64_t generation() const { return generation_; }

  // After a call found the connection closed: the next question opens a new one.
  void drop() {
    if (!connection_) return;
    g_object_unref(connection_);
    connection_ = nullptr;
    failed_ = false;
  }

 private:
  static GDBusConnection* open() {
    // Where the desktop says its bus is, asked as its applications ask: the
    // environment, the X root window's property on an X session, else the
    // bus's launcher on the session bus (which starts it if need be). A
    // stale property of a bus that ended gives way to the launcher's word.
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env)
      if (auto* bus = connect(env)) return bus;
    if (std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
      if (auto address = x_property_address())
        if (auto* bus = connect(*address)) return bus;
    if (auto address = launcher_address()) return connect(*address);
    return nullptr;
  }

  static GDBusConnection* connect(const std::string& address) { return connect_private_bus(address); }

  static std::optional<std::string> x_property_address() {
    GdkDisplay* gdk = gdk_display_get_default();
    if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return std::nullopt;
    Display* dpy = gdk_x11_display_get_xdisplay(gdk);
    Atom property = XInternAtom(dpy, "AT_SPI_BUS", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> out;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), property, 0, 1024, False, XA_STRING, &type, &format,
                           &items, &left, &data) == Success &&
        data && format == 8 && items > 0)
      out = std::string(reinterpret_cast<const char*>(data), items);
    if (data) XFree(data);
    return out;
  }

  static std::optional<std::string> launcher_address() {
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (!session) return std::nullopt;
    Reply reply(g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                            "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2 * ANSWER_MS, nullptr, &error));
    g_clear_error(&error);
    g_object_unref(session);
    if (!reply) return std::nullopt;
    const gchar* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    if (!address || !*address) return std::nullopt;
    return std::string(address);
  }

  GDBusConnection* connection_ = nullptr;
  std::uint64_t generation_ = 0;
  bool failed_ = false;
  std::chrono::steady_clock::time_point failed_at_{};
};

A11yBus& a11y_bus() {
  static A11yBus bus;
  return bus;
}

// One method call on an object; its reply of the given type, or none.
// `unanswered` tells a call that got no word from the application (it was
// busy past the limit, or the bus went) from one it refused.
Reply call(const AccessibleRef& object, const char* interface, const char* method, GVariant* args,
           const char* reply_type, std::string* why = nullptr, bool* unanswered = nullptr) {
  GDBusConnection* bus = a11y_bus().of(object.connection);
  if (unanswered) *unanswered = !bus;
  if (!bus) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    if (why) *why = "the accessibility bus that showed it is gone";
    return nullptr;
  }
  GError* error = nullptr;
  Reply reply(g_dbus_connection_call_sync(bus, object.bus.c_str(), object.path.c_str(), interface, method,
                                          args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, ANSWER_MS,
                                          nullptr, &error));
  if (!reply) {
    if (why) *why = error ? error->message : "no answer";
    if (unanswered)
      *unanswered = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
                    g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) || g_dbus_connection_is_closed(bus);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) || g_dbus_connection_is_closed(bus))
      a11y_bus().drop();
  }
  g_clear_error(&error);
  return reply;
}

// A property of an object, unwrapped from its variant.
Reply property(const AccessibleRef& object, const char* interface, const char* name) {
  auto reply =
      call(object, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), "(v)");
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return Reply(value);
}

std::optional<std::int32_t> int_call(const AccessibleRef& object, const char* interface, const char* method,
                                     GVariant* args = nullptr) {
  auto reply = call(object, interface, method, args, "(i)");
  if (!reply) return std::nullopt;
  gint32 value = 0;
  g_variant_get(reply.get(), "(i)", &value);
  return value;
}

bool bool_call(const AccessibleRef& object, const char* interface, const char* method, GVariant* args,
               std::string* why = nullptr) {
  auto reply = call(object, interface, method, args, "(b)", why);
  if (!reply) return false;
  gboolean done = FALSE;
  g_variant_get(reply.get(), "(b)", &done);
  if (!done && why) *why = "refused";
  return done;
}

std::optional<std::string> string_property(const AccessibleRef& object, const char* interface,
                                           const char* name) {
  auto value = property(object, interface, name);
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(value.get(), nullptr));
}

std::optional<std::uint64_t> states_of(const AccessibleRef& object) {
  auto reply = call(object, ACCESSIBLE, "GetState", nullptr, "(au)");
  if (!reply) return std::nullopt;
  GVariantIter* words = nullptr;
  g_variant_get(reply.get(), "(au)", &words);
  std::uint64_t bits = 0;
  guint32 word = 0;
  for (int i = 0; i < 2 && g_variant_iter_next(words, "u", &word); ++i)
    bits |= static_cast<std::uint64_t>(word) << (32 * i);
  g_variant_iter_free(words);
  return bits;
}

bool in(std::uint64_t states, AtspiStateType state) {
  return (states >> static_cast<unsigned>(state)) & 1u;
}

bool has_interface(const AccessibleRef& object, std::string_view name) {
  auto reply = call(object, ACCESSIBLE, "GetInterfaces", nullptr, "(as)");
  if (!reply) return false;
  GVariantIter* names = nullptr;
  g_variant_get(reply.get(), "(as)", &names);
  bool found = false;
  const gchar* each = nullptr;
  while (g_variant_iter_next(names, "&s", &each))
    if (name == each) found = true;
  g_variant_iter_free(names);
  return found;
}

// The process of an application, as the accessibility bus knows its connection.
std::int64_t process_of(const AccessibleRef& app) {
  GDBusConnection* bus = a11y_bus().of(app.connection);
  if (!bus) return 0;
  GError* error = nullptr;
  Reply reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                          g_variant_new("(s)", app.bus.c_str()), G_VARIANT_TYPE("(u)"),
                                          G_DBUS_CALL_FLAGS_NONE, ANSWER_MS, nullptr, &error));
  g_clear_error(&error);
  if (!reply) return 0;
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  return pid;
}

std::optional<std::pair<int, int>> selection_range(const AccessibleRef& object) {
  auto n = int_call(object, TEXT, "GetNSelections");
  if (!n) return std::nullopt;
  if (*n <= 0) return std::pair{0, 0};
  auto reply = call(object, TEXT, "GetSelection", g_variant_new("(i)", 0), "(ii)");
  if (!reply) return std::nullopt;
  gint32 start = 0, end = 0;
  g_variant_get(reply.get(), "(ii)", &start, &end);
  return std::pair{start, end};
}

std::optional<std::int32_t> caret_of(const AccessibleRef& object) {
  auto value = property(object, TEXT, "CaretOffset");
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
  return g_variant_get_int32(value.get());
}

// An object's children as the bus lists them, at most `limit`.
std::vector<AccessibleRef> children(const AccessibleRef& object, std::size_t limit) {
  std::vector<AccessibleRef> out;
  auto reply = call(object, ACCESSIBLE, "GetChildren", nullptr, "(a(so))");
  if (!reply) return out;
  GVariantIter* list = nullptr;
  g_variant_get(reply.get(), "(a(so))", &list);
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  while (out.size() < limit && g_variant_iter_next(list, "(&s&o)", &bus, &path))
    if (std::string_view(path) != "/org/a11y/atspi/null") out.push_back({bus, path, object.connection});
  g_variant_iter_free(list);
  return out;
}

// Where a toolkit gives the focus to a container that holds the editor (a
// Qt text editor's "filler" or "group", with the editor several levels
// down), the field is the object within it that says it is editable, has
// text and holds the caret: the focused one of those, else the only one.
// Qt's editor offers no editable-text interface, so it takes a paste but
// not an insertion.
AccessibleRef editable_within(const AccessibleRef& container) {
  constexpr int DEPTH = 6;
  std::vector<std::pair<AccessibleRef, int>> queue;
  AccessibleRef with_caret;
  int found_with_caret = 0;
  std::size_t budget = 400;
  auto look_into = [&](const AccessibleRef& parent, int depth) {
    for (auto& child : children(parent, budget)) {
      if (budget == 0) break;
      --budget;
      queue.emplace_back(std::move(child), depth);
    }
  };
  look_into(container, 1);
  for (std::size_t at = 0; at < queue.size(); ++at) {
    const AccessibleRef& object = queue[at].first;
    auto states = states_of(object).value_or(0);
    if (in(states, ATSPI_STATE_EDITABLE)) {
      auto caret = caret_of(object);
      if (caret && *caret >= 0) {
        if (in(states, ATSPI_STATE_FOCUSED)) return queue[at].first;
        if (++found_with_caret == 1) with_caret = queue[at].first;
        continue;
      }
    }
    if (queue[at].second < DEPTH) look_into(object, queue[at].second + 1);
  }
  // Two editors holding a caret each, none focused: which one types is not known.
  return found_with_caret == 1 ? with_caret : AccessibleRef{};
}

}  // namespace

AccessibleRef Accessibility::focused(std::int64_t pid) {
  AccessibleRef found;
  for_each_application(pid, [&](const AccessibleRef& app) {
    int budget = 4000;
    found = search(app, budget, pid == 0);
    return static_cast<bool>(found);
  });
  if (!found) return found;
  if (!holds_text(found)) found = innermost_focused(std::move(found));
  // A terminal is the field itself: the line edits inside it are its
  // hidden search bar.
  if (!is_editable(found) && !has_state(found, ATSPI_STATE_EDITABLE) &&
      role(found) != static_cast<std::uint32_t>(ATSPI_ROLE_TERMINAL))
    if (auto inner = editable_within(found)) return inner;
  return found;
}

bool Accessibility::holds_text(const AccessibleRef& object) {
  return has_state(object, ATSPI_STATE_EDITABLE) || has_text(object);
}

AccessibleRef Accessibility::innermost_focused(AccessibleRef outer) {
  // Few levels and few elements: the chain runs through the containers
  // that are showing, and a large focused list is not looked into.
  constexpr int LEVELS = 8;
  for (int level = 0; level < LEVELS && !has_state(outer, ATSPI_STATE_MANAGES_DESCENDANTS); ++level) {
    int budget = 400;
    auto inner = search(outer, budget, false);
    if (!inner) break;
    outer = std::move(inner);
  }
  return outer;
}

AccessibleRef Accessibility::application(std::int64_t pid) {
  if (pid == 0) return {};
  AccessibleRef found;
  for_each_application(pid, [&](const AccessibleRef& app) {
    found = app;
    return true;
  });
  return found;
}

bool Accessibility::has_state(const AccessibleRef& object, AtspiStateType state) {
  auto states = states_of(object);
  return states && in(*states, state);
}

std::optional<std::uint32_t> Accessibility::role(const AccessibleRef& object) {
  auto reply = call(object, ACCESSIBLE, "GetRole", nullptr, "(u)");
  if (!reply) return std::nullopt;
  guint32 role = 0;
  g_variant_get(reply.get(), "(u)", &role);
  return role;
}

std::optional<std::string> Accessibility::role_name(const AccessibleRef& object) {
  auto reply = call(object, ACCESSIBLE, "GetRoleName", nullptr, "(s)");
  if (!reply) return std::nullopt;
  const gchar* name = nullptr;
  g_variant_get(reply.get(), "(&s)", &name);
  return std::string(name ? name : "");
}

bool Accessibility::has_text(const AccessibleRef& object) {
  return has_interface(object, TEXT);
}

std::optional<std::pair<FrontmostApplication, NotedFrame>> Accessibility::active_frame(std::int64_t own) {
  std::optional<std::pair<FrontmostApplication, NotedFrame>> found;
  for_each_application(0, [&](const AccessibleRef& app) {
    std::int64_t pid = process_of(app);
    if (pid <= 0 || pid == own) return false;
    for (auto& frame : children(app, 4000)) {
      if (!has_state(frame, ATSPI_STATE_ACTIVE)) continue;
      FrontmostApplication front;
      auto name = string_property(app, ACCESSIBLE, "Name");
      front.token = name && !name->empty() ? *name : fmt::format("process {}", pid);
      front.pid = pid;
      found = std::pair{std::move(front), NotedFrame{pid, frame.bus, frame.path, 0, frame.connection}};
      return true;
    }
    return false;
  });
  return found;
}

bool Accessibility::still_connected(std::uint64_t connection) {
  return a11y_bus().of(connection) != nullptr;
}

std::vector<FrameFacts> Accessibility::frames_of(std::int64_t pid) {
  std::vector<FrameFacts> out;
  if (pid == 0) return out;
  for_each_application(pid, [&](const AccessibleRef& app) {
    for (auto& frame : children(app, 4000))
      out.push_back({frame.bus, frame.path, has_state(frame, ATSPI_STATE_ACTIVE)});
    return false;  // every application object of the process
  });
  return out;
}

Result<bool> Accessibility::turn_on() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = error ? error->message : "no session bus";
    g_clear_error(&error);
    return fail(why);
  }
  constexpr int ANSWER_MS = 3000;
  auto call = [&](const char* method, GVariant* args) -> Result<GVariant*> {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus",
                                                  "org.freedesktop.DBus.Properties", method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, ANSWER_MS, nullptr, &error);
    if (reply) return reply;
    std::string why = error ? error->message : "no answer";
    g_clear_error(&error);
    return fail(why);
  };
  auto enabled = [&]() -> Result<bool> {
    auto now = call("Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"));
    if (!now) return fail(now.error());
    GVariant* value = nullptr;
    g_variant_get(*now, "(v)", &value);
    bool on = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(*now);
    return on;
  };
  Result<bool> out = enabled();
  if (out && !*out) {
    auto set =
        call("Set", g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)));
    if (!set) {
      out = fail(set.error());
    } else {
      g_variant_unref(*set);
      // The bus keeps the setting in the desktop's settings store; one that
      // cannot write it (no home folder) answers the change and keeps it off.
      auto kept = enabled();
      if (!kept)
        out = fail(kept.error());
      else if (!*kept)
        out = fail("the accessibility bus did not keep it on");
      else
        out = true;
    }
  }
  g_object_unref(bus);
  return out;
}

bool Accessibility::bus_offered() {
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

template <typename Visit>
void Accessibility::for_each_application(std::int64_t pid, Visit visit) {
  std::vector<AccessibleRef> apps;
  // A connection the bus closed under us is found out by the first call;
  // the second goes to the bus there is now.
  for (int attempt = 0; attempt < 2 && apps.empty(); ++attempt) {
    auto& bus = a11y_bus();
    if (!bus.get()) return;
    AccessibleRef registry{REGISTRY, ROOT_PATH, bus.generation()};
    apps = children(registry, 4000);
    if (apps.empty() && bus.of(registry.connection)) return;  // an open bus with no applications
  }
  // Our own windows answer the bus on the loop that is waiting here for
  // the answer: asked, each would hold it up for the whole time limit.
  const std::int64_t own = getpid();
  for (const auto& app : apps) {
    auto app_pid = process_of(app);
    if (app_pid == own || (pid != 0 && app_pid != pid)) continue;
    if (visit(app)) return;
  }
}

AccessibleRef Accessibility::search(const AccessibleRef& node, int& budget, bool active_frames_only) {
  if (--budget < 0) return {};
  for (auto& child : children(node, static_cast<std::size_t>(std::max(budget, 0)) + 1)) {
    if (budget < 0) break;
    auto states = states_of(child);
    if (!states) continue;
    if (active_frames_only && !in(*states, ATSPI_STATE_ACTIVE) && !in(*states, ATSPI_STATE_FOCUSED)) continue;
    if (in(*states, ATSPI_STATE_FOCUSED)) return child;
    // Lists and tables that manage their descendants may hold thousands of rows.
    if (in(*states, ATSPI_STATE_MANAGES_DESCENDANTS)) continue;
    if (!in(*states, ATSPI_STATE_SHOWING)) continue;
    if (auto found = search(child, budget, false)) return found;
  }
  return {};
}

std::optional<std::string> selected_text_of(const AccessibleRef& object) {
  if (!Accessibility::has_text(object)) return std::nullopt;
  auto range = selection_range(object);
  if (!range) return std::nullopt;
  auto [start, end] = *range;
  if (end <= start) return std::string();
  auto reply = call(object, TEXT, "GetText", g_variant_new("(ii)", start, end), "(s)");
  if (!reply) return std::nullopt;
  const gchar* chars = nullptr;
  g_variant_get(reply.get(), "(&s)", &chars);
  std::string out(chars ? chars : "");
  if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) return std::nullopt;
  return out;
}

bool application_answers(const AccessibleRef& object) {
  if (!object) return false;
  auto reply =
      call({object.bus, ROOT_PATH, object.connection}, "org.freedesktop.DBus.Peer", "Ping", nullptr, "()");
  return reply != nullptr;
}

bool accessible_disposed(const AccessibleRef& object) {
  if (!object) return true;
  GDBusConnection* bus = a11y_bus().of(object.connection);
  // Another bus now: whether the element is still there is not known here.
  if (!bus) return false;
  GError* error = nullptr;
  Reply reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "NameHasOwner",
                                          g_variant_new("(s)", object.bus.c_str()), G_VARIANT_TYPE("(b)"),
                                          G_DBUS_CALL_FLAGS_NONE, ANSWER_MS, nullptr, &error));
  g_clear_error(&error);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return !owned;
}

bool accessible_gone(const AccessibleRef& object) {
  if (accessible_disposed(object)) return true;
  // An element its application says it no longer knows is gone; one it did
  // not answer for in time (a browser still building its tree) is not
  // known to be.
  bool unanswered = false;
  auto attributes = call(object, ACCESSIBLE, "GetAttributes", nullptr, "(a{ss})", nullptr, &unanswered);
  if (!attributes) return !unanswered;
  return Accessibility::has_state(object, ATSPI_STATE_DEFUNCT);
}

bool same_accessible(const AccessibleRef& a, const AccessibleRef& b) {
  return a && b && a.connection == b.connection && a.bus == b.bus && a.path == b.path;
}

bool is_editable(const AccessibleRef& object) {
  return has_interface(object, EDITABLE_TEXT) && Accessibility::has_state(object, ATSPI_STATE_EDITABLE);
}

Status insert_at_caret(std::int64_t pid, const std::string& text, bool leave_selected) {
  auto focused = Accessibility::focused(pid);
  if (!focused) return fail("no focused element");
  if (!is_editable(focused)) return fail("the focused element is not editable");
  if (!Accessibility::has_text(focused)) return fail("the focused element has no text");
  int start = caret_of(focused).value_or(-1);
  int end = start;
  if (auto range = selection_range(focused); range && range->second > range->first) {
    start = range->first;
    end = range->second;
  }
  if (start < 0) return fail("no caret in the focused element");
  std::string why;
  if (end > start &&
      !bool_call(focused, EDITABLE_TEXT, "DeleteText", g_variant_new("(ii)", start, end), &why))
    return fail("delete: " + why);
  if (!bool_call(focused, EDITABLE_TEXT, "InsertText",
                 g_variant_new("(isi)", start, text.c_str(), static_cast<gint32>(text.size())), &why))
    return fail("insert: " + why);
  int after = start + static_cast<int>(g_utf8_strlen(text.c_str(), -1));
  if (leave_selected) {
    // As a replaced selection reads on other desktops.
    (void)bool_call(focused, TEXT, "SetSelection", g_variant_new("(iii)", 0, start, after));
  } else {
    (void)bool_call(focused, TEXT, "SetCaretOffset", g_variant_new("(i)", after));
  }
  return ok();
}

// The roles whose elements take text by what they are; any other element
// that says it is editable is a rich editor (a contenteditable section of
// a web page, with no editing interface on the bus).
constexpr std::string_view TEXT_ROLES[] = {"entry",          "text",      "spin button",
                                           "password text",  "combo box", "document text",
                                           "document email", "editbar",   "terminal"};

std::string ax_role_for_focused(std::string_view atspi_role_name, bool editable) {
  bool text_role =
      std::find(std::begin(TEXT_ROLES), std::end(TEXT_ROLES), atspi_role_name) != std::end(TEXT_ROLES);
  if (editable && !text_role) return "AXTextArea";
  return ax_role_for_atspi_role(atspi_role_name);
}

std::string ax_role_for_atspi_role(std::string_view atspi_role_name) {
  for (const auto& [atspi, ax] : ROLES)
    if (atspi == atspi_role_name) return std::string(ax);
  return std::string(atspi_role_name);
}

}  // namespace quorvel::platform::linux_desktop
