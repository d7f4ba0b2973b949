#pragma once

#include <gio/gio.h>

#include <string>

namespace quorvel::platform::linux_desktop {

// A D-Bus connection of this program's own to the bus at `address`: the
// toolkit's shared one dispatches on the main loop, which our waits must
// not depend on, and a bus that goes away must not end the program. Null,
// with the reason in `why` where given, when the bus cannot be reached.
GDBusConnection* connect_private_bus(const std::string& address, std::string* why = nullptr);

// The same to the session bus.
GDBusConnection* connect_private_session_bus(std::string* why = nullptr);

}  // namespace quorvel::platform::linux_desktop
