#pragma once

// The desktop's accessibility bus as the session bus shows it: whether its
// launcher holds the name, and ending that launcher (and with it the bus)
// as a crash of the desktop's accessibility would.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace quorvel::testing {

// A call to the session bus's own service; its reply, or none.
inline GVariant* session_bus_call(const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  if (!session) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_clear_error(&error);
  g_object_unref(session);
  return reply;
}

inline bool accessibility_bus_running() {
  GVariant* reply = session_bus_call("NameHasOwner", g_variant_new("(s)", "org.a11y.Bus"), "(b)");
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply, "(b)", &owned);
  if (reply) g_variant_unref(reply);
  return owned;
}

// Ends the launcher that holds the accessibility bus's name (a process of
// this test's own session bus), and waits until the name is free.
inline void end_accessibility_bus() {
  GVariant* reply =
      session_bus_call("GetConnectionUnixProcessID", g_variant_new("(s)", "org.a11y.Bus"), "(u)");
  ASSERT_NE(reply, nullptr)
      << "no accessibility bus on the session bus (scripts/setup installs at-spi2-core)";
  guint32 launcher = 0;
  g_variant_get(reply, "(u)", &launcher);
  g_variant_unref(reply);
  ASSERT_GT(launcher, 0u);
  ASSERT_EQ(kill(static_cast<pid_t>(launcher), SIGTERM), 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (accessibility_bus_running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(accessibility_bus_running()) << "the accessibility bus did not end";
}

}  // namespace quorvel::testing
