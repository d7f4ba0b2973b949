// The shortcut portal client against a fake portal on a bus of the test's
// own: the desktop binds the shortcuts only when its answer lists them, and
// then its Activated and Deactivated signals are presses and releases.

#include "host/gtk/portal_shortcuts.hpp"

#include "support/fake_shortcut_portal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::host::gtk {
namespace {

using namespace std::chrono_literals;
using testing::FakeShortcutPortal;

// Runs the default main context until `done` holds or `limit` passed.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds, or comes true in the
  // last round, returns true even when the limit has passed.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // The iteration does not block, so an idle context cannot hold the loop past its limit. The
    // sleep comes only when nothing was dispatched, and a burst of queued signals is worked off
    // without pauses.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A bus daemon for one test case: the constructor starts it and the destructor stops it, so names,
// sessions and signals of one case cannot reach the next.
class PrivateBus {
 public:
  PrivateBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) { g_test_dbus_up(bus_); }
  ~PrivateBus() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  std::string address() const { return g_test_dbus_get_bus_address(bus_); }
  // Opens a separate connection rather than GLib's shared session one, so a test can hold two
  // peers on one bus and close each by itself. The caller owns the result and has to close and
  // unref it; null means that the connection failed, as the error is not kept.
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

 private:
  GTestDBus* bus_;
};

// Order and count matter to the tests: asked() is compared by index, and "left 1 of 3" counts
// these entries. The empty trigger covers a shortcut without a preferred key.
const std::vector<DesktopShortcut> SHORTCUTS{
    {"toggle-recording", "Start and stop a recording", "CTRL+SHIFT+space"},
    {"push-to-talk", "Record while held", ""},
    {"polish-selection", "Polish the selected text", "CTRL+SHIFT+e"},
};

// Collects what the portal client reports. An empty outcome means that the attempt still runs,
// which differs from a failed Status. The portal is declared last and so is released first, while
// the fields its callbacks write to still exist.
struct Client {
  std::vector<std::pair<std::string, ShortcutState>> events;
  std::optional<Status> outcome;
  std::shared_ptr<PortalShortcuts> portal;

  void start(GDBusConnection* bus, std::chrono::milliseconds limit = 20s) {
    // Both callbacks hold this object's address, so a Client must stay where it is while its
    // portal lives.
    portal = PortalShortcuts::start(
        bus, SHORTCUTS, [this](const std::string& id, ShortcutState s) { events.emplace_back(id, s); },
        [this](Status s) { outcome = std::move(s); }, limit);
  }
};

// Each case runs one attempt to its outcome, checks what the desktop was asked, then sends the
// same four signals. A binding that holds must report three of them, a failed one none.
TEST(PortalShortcuts, OnlyAnAnswerWithEveryShortcutBindsThem) {
  struct Case {
    const char* name;
    FakeShortcutPortal::Answer answer;
    std::string error;  // empty: bound
  } cases[] = {
      {"the desktop binds them", FakeShortcutPortal::Answer::All, ""},
      {"a portal without a backend that binds", FakeShortcutPortal::Answer::None,
       "the desktop's shortcut portal bound none of the shortcuts"},
      {"one left out", FakeShortcutPortal::Answer::AllButOne,
       "the desktop's shortcut portal left 1 of 3 shortcuts unbound"},
      {"the user said no", FakeShortcutPortal::Answer::Refuse,
       "the desktop did not bind the shortcuts (answer 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateBus bus;
    FakeShortcutPortal fake(bus.address(), c.answer);
    ASSERT_EQ(fake.why_not(), "");
    GDBusConnection* connection = bus.connect();
    ASSERT_TRUE(connection);
    Client client;
    client.start(connection);
    ASSERT_TRUE(pump_until([&] { return client.outcome.has_value(); })) << "the client never finished";
    if (c.error.empty()) {
      EXPECT_TRUE(*client.outcome) << client.outcome->error();
    } else {
      ASSERT_FALSE(*client.outcome);
      EXPECT_EQ(client.outcome->error(), c.error);
    }
    // The desktop was asked for all three, with their words and keys.
    ASSERT_EQ(fake.asked().size(), 3u);
    EXPECT_EQ(fake.asked()[0].id, "toggle-recording");
    EXPECT_EQ(fake.asked()[0].description, "Start and stop a recording");
    EXPECT_EQ(fake.asked()[0].preferred_trigger, "CTRL+SHIFT+space");
    EXPECT_EQ(fake.asked()[1].preferred_trigger, "");
    // A session exists in the refused cases too, which is why the check for exactly one closed
    // session at the end applies to every case.
    ASSERT_EQ(fake.sessions().size(), 1u);

    // Presses and releases count only from a binding that holds, and only
    // for this session.
    fake.signal(fake.sessions()[0], "push-to-talk", true);
    fake.signal("/org/freedesktop/portal/desktop/session/other/s", "toggle-recording", true);
    fake.signal(fake.sessions()[0], "push-to-talk", false);
    using E = std::pair<std::string, ShortcutState>;
    std::vector<E> expected;
    if (c.error.empty())
      expected = {{"push-to-talk", ShortcutState::Pressed}, {"push-to-talk", ShortcutState::Released}};
    // The last signal's arrival shows all of them were delivered.
    fake.signal(fake.sessions()[0], "polish-selection", true);
    if (c.error.empty()) {
      expected.emplace_back("polish-selection", ShortcutState::Pressed);
      // Three, not four: the signal for the other session must not be counted.
      ASSERT_TRUE(pump_until([&] { return client.events.size() >= 3; }));
    } else {
      // Nothing to wait for: a round trip to the bus lets the signals in.
      GVariant* ping = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
          nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (ping) g_variant_unref(ping);
      // The synchronous call does not run the default main context, so signals that came in
      // meanwhile are only queued there. This loop dispatches them until none is pending; without
      // it the empty list would prove nothing.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
    EXPECT_EQ(client.events, expected);

    // Once the client goes, its session is closed.
    client.portal.reset();
    // The connection is closed only after this wait, since the client needs it to tell the portal
    // that the session ends.
    EXPECT_TRUE(pump_until([&] { return fake.closed().size() == 1; }));
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
}

// Both parts share one bus, and their order counts: the first needs the portal's name without an
// owner, the second takes that name.
TEST(PortalShortcuts, NoPortalOrNoAnswerEndsTheAttempt) {
  PrivateBus bus;
  GDBusConnection* connection = bus.connect();
  ASSERT_TRUE(connection);
  {
    Client client;
    client.start(connection);
    ASSERT_TRUE(pump_until([&] { return client.outcome.has_value(); }));
    ASSERT_FALSE(*client.outcome);
    // Only the beginning is compared, as the rest is the reason that follows it.
    EXPECT_TRUE(client.outcome->error().starts_with("the desktop's shortcut portal is not there: "))
        << client.outcome->error();
  }
  {
    // A name owner that takes the call and never answers through the
    // request: the attempt ends at its limit.
    GDBusConnection* silent = bus.connect();
    static const GDBusInterfaceVTable SILENT{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer) {
          // A valid request path makes the method call itself succeed, so the client goes on to
          // wait for a response that never follows.
          g_dbus_method_invocation_return_value(
              invocation, g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/x/y"));
        },
        nullptr,
        nullptr,
        {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        R"(<node><interface name="org.freedesktop.portal.GlobalShortcuts"><method name="CreateSession">
           <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method></interface></node>)",
        nullptr);
    ASSERT_TRUE(node);
    ASSERT_NE(g_dbus_connection_register_object(silent, "/org/freedesktop/portal/desktop",
                                                node->interfaces[0], &SILENT, nullptr, nullptr, nullptr),
              0u);
    g_dbus_node_info_unref(node);
    // The name is taken after the object is registered, so a client that finds an owner also finds
    // the interface.
    GVariant* owned = g_dbus_connection_call_sync(
        silent, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_TRUE(owned);
    g_variant_unref(owned);
    Client client;
    // 500 ms keeps the test short and lies far below the 20 s of pump_until, so the client's own
    // limit is what ends the attempt.
    client.start(connection, 500ms);
    ASSERT_TRUE(pump_until([&] { return client.outcome.has_value(); }));
    ASSERT_FALSE(*client.outcome);
    EXPECT_EQ(client.outcome->error(), "the desktop's shortcut portal did not answer");
    g_dbus_connection_close_sync(silent, nullptr, nullptr);
    g_object_unref(silent);
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace
}  // namespace quorvel::host::gtk
