// The accessibility reader: the focused element, its role and selection,
// the active frame of a native window, and text put in at the caret, all
// through the desktop accessibility bus (AT-SPI 2) on GTK's main loop.

#include "platform/linux/desktop_internal.hpp"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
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

// Where a toolkit gives the focus to a container that holds the editor (a
// Qt text editor's "filler" or "group", with the editor several levels
// down), the field is the object within it that says it is editable, has
// text and holds the caret: the focused one of those, else the only one.
// Qt's editor offers no editable-text interface, so it takes a paste but
// not an insertion.
GPtr<AtspiAccessible> editable_within(AtspiAccessible* container) {
  constexpr int DEPTH = 6;
  std::vector<std::pair<GPtr<AtspiAccessible>, int>> queue;
  GPtr<AtspiAccessible> with_caret;
  int found_with_caret = 0;
  int budget = 400;
  GError* error = nullptr;
  auto look_into = [&](AtspiAccessible* parent, int depth) {
    int n = atspi_accessible_get_child_count(parent, &error);
    g_clear_error(&error);
    for (int i = 0; i < n && budget > 0; ++i, --budget) {
      GPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(parent, i, &error));
      g_clear_error(&error);
      if (child) queue.emplace_back(std::move(child), depth);
    }
  };
  look_into(container, 1);
  for (std::size_t at = 0; at < queue.size(); ++at) {
    AtspiAccessible* object = queue[at].first.get();
    if (Accessibility::has_state(object, ATSPI_STATE_EDITABLE)) {
      GPtr<AtspiText> chars(atspi_accessible_get_text_iface(object));
      int caret = chars ? atspi_text_get_caret_offset(chars.get(), &error) : -1;
      g_clear_error(&error);
      if (caret >= 0) {
        if (Accessibility::has_state(object, ATSPI_STATE_FOCUSED)) return std::move(queue[at].first);
        if (++found_with_caret == 1) with_caret = std::move(queue[at].first);
        continue;
      }
    }
    if (queue[at].second < DEPTH) look_into(object, queue[at].second + 1);
  }
  // Two editors holding a caret each, none focused: which one types is not known.
  return found_with_caret == 1 ? std::move(with_caret) : nullptr;
}

}  // namespace

GPtr<AtspiAccessible> Accessibility::focused(std::int64_t pid) {
  GPtr<AtspiAccessible> found;
  for_each_application(pid, [&](GPtr<AtspiAccessible> app) {
    int budget = 4000;
    found = search(app.get(), budget, pid == 0);
    return found != nullptr;
  });
  if (!found) return found;
  if (!holds_text(found.get())) found = innermost_focused(std::move(found));
  // A terminal is the field itself: the line edits inside it are its
  // hidden search bar.
  if (!is_editable(found.get()) && !has_state(found.get(), ATSPI_STATE_EDITABLE) &&
      atspi_accessible_get_role(found.get(), nullptr) != ATSPI_ROLE_TERMINAL)
    if (auto inner = editable_within(found.get())) return inner;
  return found;
}

bool Accessibility::holds_text(AtspiAccessible* object) {
  if (has_state(object, ATSPI_STATE_EDITABLE)) return true;
  GPtr<AtspiText> chars(atspi_accessible_get_text_iface(object));
  return chars != nullptr;
}

GPtr<AtspiAccessible> Accessibility::innermost_focused(GPtr<AtspiAccessible> outer) {
  // Few levels and few elements: the chain runs through the containers
  // that are showing, and a large focused list is not looked into.
  constexpr int LEVELS = 8;
  for (int level = 0; level < LEVELS && !has_state(outer.get(), ATSPI_STATE_MANAGES_DESCENDANTS); ++level) {
    int budget = 400;
    auto inner = search(outer.get(), budget, false);
    if (!inner) break;
    outer = std::move(inner);
  }
  return outer;
}

GPtr<AtspiAccessible> Accessibility::application(std::int64_t pid) {
  if (pid == 0) return nullptr;
  GPtr<AtspiAccessible> found;
  for_each_application(pid, [&](GPtr<AtspiAccessible> app) {
    found = std::move(app);
    return true;
  });
  return found;
}

bool Accessibility::has_state(AtspiAccessible* object, AtspiStateType state) {
  GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(object));
  return states && atspi_state_set_contains(states.get(), state);
}

std::optional<std::pair<FrontmostApplication, NotedFrame>> Accessibility::active_frame(std::int64_t own) {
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

std::vector<FrameFacts> Accessibility::frames_of(std::int64_t pid) {
  std::vector<FrameFacts> out;
  if (pid == 0) return out;
  for_each_application(pid, [&](GPtr<AtspiAccessible> app) {
    for (auto& frame : frames(app.get()))
      out.push_back({bus_of(frame.get()), path_of(frame.get()), has_state(frame.get(), ATSPI_STATE_ACTIVE)});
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

std::string Accessibility::bus_of(AtspiAccessible* object) {
  auto* o = ATSPI_OBJECT(object);
  return o && o->app && o->app->bus_name ? o->app->bus_name : "";
}

std::string Accessibility::path_of(AtspiAccessible* object) {
  auto* o = ATSPI_OBJECT(object);
  return o && o->path ? o->path : "";
}

std::vector<GPtr<AtspiAccessible>> Accessibility::frames(AtspiAccessible* app) {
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

template <typename Visit>
void Accessibility::for_each_application(std::int64_t pid, Visit visit) {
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

bool Accessibility::ready() {
  static const bool ok = [] {
    int rc = atspi_init();
    // A missing bus must not stall a paste for the library's default 25 s.
    atspi_set_timeout(1500, 3000);
    return rc >= 0;
  }();
  return ok;
}

GPtr<AtspiAccessible> Accessibility::search(AtspiAccessible* node, int& budget, bool active_frames_only) {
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

bool application_answers(AtspiAccessible* object) {
  auto* o = ATSPI_OBJECT(object);
  if (!o || !o->app || !o->app->bus_name) return false;
  DBusConnection* bus = o->app->bus ? o->app->bus : atspi_get_a11y_bus();
  if (!bus) return false;
  DBusMessage* ping = dbus_message_new_method_call(o->app->bus_name, "/org/a11y/atspi/accessible/root",
                                                   "org.freedesktop.DBus.Peer", "Ping");
  if (!ping) return false;
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, ping, 1000, &error);
  dbus_message_unref(ping);
  bool answered = reply != nullptr;
  if (reply) dbus_message_unref(reply);
  dbus_error_free(&error);
  return answered;
}

bool accessible_disposed(AtspiAccessible* object) {
  auto* o = ATSPI_OBJECT(object);
  return !o || !o->app;
}

bool accessible_gone(AtspiAccessible* object) {
  if (accessible_disposed(object)) return true;
  // Asked afresh: an element its application no longer knows is gone.
  atspi_accessible_clear_cache(object);
  GError* error = nullptr;
  GHashTable* attributes = atspi_accessible_get_attributes(object, &error);
  if (attributes) g_hash_table_unref(attributes);
  bool unknown = error != nullptr;
  g_clear_error(&error);
  return unknown || Accessibility::has_state(object, ATSPI_STATE_DEFUNCT);
}

bool same_accessible(AtspiAccessible* a, AtspiAccessible* b) {
  auto* x = ATSPI_OBJECT(a);
  auto* y = ATSPI_OBJECT(b);
  return x && y && x->app && y->app && x->path && y->path && x->app->bus_name && y->app->bus_name &&
         std::string_view(x->path) == y->path && std::string_view(x->app->bus_name) == y->app->bus_name;
}

bool is_editable(AtspiAccessible* object) {
  GPtr<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(object));
  return editable && Accessibility::has_state(object, ATSPI_STATE_EDITABLE);
}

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
