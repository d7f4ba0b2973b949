/*
 * Opens a D-Bus connection apart from GIO's shared one, to a given address or to the session bus,
 * whose address is looked up first. The caller owns the reference that comes back.
 */
#include "platform/linux/private_bus.hpp"

namespace quorvel::platform::linux_desktop {
namespace {

void take_error(GError* error, std::string* why) {
  if (why) *why = error ? error->message : "unknown error";
  g_clear_error(&error);
}

}  // namespace

GDBusConnection* connect_private_bus(const std::string& address, std::string* why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    // The GError is freed here even when the caller passed no `why`.
    take_error(error, why);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

GDBusConnection* connect_private_session_bus(std::string* why) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    take_error(error, why);
    return nullptr;
  }
  GDBusConnection* bus = connect_private_bus(address, why);
  // The address string is ours to free, whether or not the connection succeeded.
  g_free(address);
  return bus;
}

}  // namespace quorvel::platform::linux_desktop
