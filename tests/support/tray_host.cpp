// A status notifier watcher with a host registered, as a desktop panel
// that shows tray icons provides one: the tests' session buses start it on
// demand, so the program finds a tray there and starts with its settings
// window hidden. Items register and are listed; nothing is drawn. It ends
// with its bus.

#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* PATH = "/StatusNotifierWatcher";
constexpr const char* INTERFACE_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::vector<std::string> ITEMS;
GMainLoop* LOOP = nullptr;

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item may give its object path alone; it lives at its sender then.
    std::string item = service && service[0] == '/' ? std::string(sender) + service : std::string(service);
    ITEMS.push_back(item);
    g_dbus_connection_emit_signal(bus, nullptr, PATH, NAME, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                 GError** error, gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& item : ITEMS) g_variant_builder_add(&list, "s", item.c_str());
    return g_variant_builder_end(&list);
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer) {
  g_main_loop_quit(LOOP);
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "tray host: no session bus: %s\n", error ? error->message : "?");
    return 1;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTERFACE_XML, &error);
  if (!node) return 1;
  static const GDBusInterfaceVTable VTABLE{&on_call, &on_get, nullptr, {}};
  if (!g_dbus_connection_register_object(bus, PATH, node->interfaces[0], &VTABLE, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "tray host: %s\n", error ? error->message : "cannot register");
    return 1;
  }
  LOOP = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(bus, "closed", G_CALLBACK(on_closed), nullptr);
  // Owned only after the object is there, so a caller the bus started this
  // for never finds the name without it.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", NAME, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint answer = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  // 1: primary owner. Anything else: another watcher is there already.
  if (answer != 1) return 0;
  g_dbus_connection_emit_signal(bus, nullptr, PATH, NAME, "StatusNotifierHostRegistered", nullptr, nullptr);
  g_main_loop_run(LOOP);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  return 0;
}
