/*
 * Answers shortcut requests on a bus connection and lets the test send presses and releases by
 * hand. It has no thread of its own: the constructor connects and registers, and after that
 * on_call() and the answers queued by respond() run when the main context is iterated. The usual
 * path is CreateSession, which records a session handle, BindShortcuts, which records what was
 * asked and answers by answer_, and then signal() with that handle. The records have no lock, and
 * the getters return references to the live lists, which grow as further calls are served.
 */
#pragma once

// The desktop's GlobalShortcuts portal as a fake on a D-Bus bus of the
// test's own: it owns org.freedesktop.portal.Desktop, speaks the interface
// (CreateSession and BindShortcuts answer through request objects named by
// the caller's token, Activated and Deactivated signal presses and
// releases), and answers BindShortcuts the way a desktop is told to: with
// every shortcut, with none (as a portal without a working backend does),
// with only some, or with a refusal.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quorvel::testing {

class FakeShortcutPortal {
 public:
  // None and Refuse both bind nothing; they differ in the response code, 0 against 1.
  // CreateSession is granted under all four.
  enum class Answer { All, None, AllButOne, Refuse };

  // One shortcut as a BindShortcuts call listed it, kept whether or not it was bound. A text the
  // call leaves out stays empty.
  struct Asked {
    std::string id;
    std::string description;
    std::string preferred_trigger;
  };

  // Connects to the bus at `address` and owns the portal's name there.
  FakeShortcutPortal(const std::string& address, Answer answer) : answer_(answer) {
    // Each failure below leaves its reason in why_not_ and returns; the destructor then goes by
    // bus_ and object_ to see what was set up.
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) {
      why_not_ = error ? error->message : "no bus";
      g_clear_error(&error);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTERFACE_XML, &error);
    if (!node) {
      why_not_ = error ? error->message : "bad interface";
      g_clear_error(&error);
      return;
    }
    static const GDBusInterfaceVTable VTABLE{&FakeShortcutPortal::on_call, nullptr, nullptr, {}};
    // Registered before the name is requested, so a client that sees the name finds the object
    // behind it. this goes along as user data for the static on_call().
    object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                                &VTABLE, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!object_) {
      why_not_ = error ? error->message : "cannot register";
      g_clear_error(&error);
      return;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
      why_not_ = error ? error->message : "cannot own the name";
      g_clear_error(&error);
      return;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // 1 means primary owner. As queueing is off, a name held elsewhere gives 3 at once; the
    // connection stays open in that case, and why_not() is what tells.
    if (result != 1) why_not_ = "the portal's name is owned already";
  }
  ~FakeShortcutPortal() {
    // The registration holds a pointer to this object, so it goes first. An id of 0 marks a
    // registration that did not take place. Closing the connection then gives the name back to the
    // bus.
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  // GDBus keeps the address of this object, so it must not be copied or moved.
  FakeShortcutPortal(const FakeShortcutPortal&) = delete;
  FakeShortcutPortal& operator=(const FakeShortcutPortal&) = delete;

  // Empty once it serves; else why not.
  const std::string& why_not() const { return why_not_; }
  // In order of arrival over all BindShortcuts calls; a second call adds to the list and does not
  // replace it.
  const std::vector<Asked>& asked() const { return asked_; }
  const std::vector<std::string>& sessions() const { return sessions_; }
  const std::vector<std::string>& closed() const { return closed_; }

  // A press (Activated) or release (Deactivated) of `id` in `session`.
  void signal(const std::string& session, const std::string& id, bool pressed) {
    // Broadcast without a check that the session exists or that id was bound, so a test can also
    // send what a client should ignore. The timestamp is cast because t reads 64 bits from the
    // variable arguments, and the null stands for empty options.
    g_dbus_connection_emit_signal(
        bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts",
        pressed ? "Activated" : "Deactivated",
        g_variant_new("(osta{sv})", session.c_str(), id.c_str(), static_cast<guint64>(1), nullptr), nullptr);
    // Waits until the signal has been written out, so the test need not run the loop to get it
    // sent.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  // The xml delimiter is needed: the text holds a parenthesis followed by a quote, as in
  // type="a(sa{sv})", which would end a plain raw string there.
  static constexpr const char* INTERFACE_XML = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o" name="session_handle"/>
      <arg type="a(sa{sv})" name="shortcuts"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

  // ":1.7" becomes "1_7", as colon and dot may not stand in an object path. With handle_token "a1"
  // the request path ends in /request/1_7/a1.
  static std::string sender_part(const char* sender) {
    std::string s = sender;
    if (!s.empty() && s.front() == ':') s.erase(0, 1);
    for (char& c : s)
      if (c == '.') c = '_';
    return s;
  }

  // Without a handle_token the request is named t, so the path still has a last element. The
  // returned string is a copy and outlives options.
  static std::string token_of(GVariant* options) {
    const char* token = nullptr;
    if (options && g_variant_lookup(options, "handle_token", "&s", &token)) return token;
    return "t";
  }

  // Answers through the request object, after the method's own reply.
  void respond(const std::string& sender, const std::string& path, guint32 code, GVariant* results) {
    // The lambda holds copies of sender and path, since the caller's strings are gone when it
    // runs. It also takes over the caller's reference to results and releases it once the signal
    // is sent.
    auto* job = new std::function<void()>([this, sender, path, code, results] {
      g_dbus_connection_emit_signal(bus_, sender.c_str(), path.c_str(), "org.freedesktop.portal.Request",
                                    "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
      g_variant_unref(results);
    });
    // Queued in the global default context, so the Response goes out when that context is next
    // iterated, not within on_call(). The job runs once, and the destroy callback deletes it.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeShortcutPortal*>(data);
    // For requests this path just names where the Response comes from; no object is registered
    // there, so closed() lists sessions alone.
    std::string request = "/org/freedesktop/portal/desktop/request/" + sender_part(sender) + "/";
    if (std::string_view(method) == "CreateSession") {
      GVariant* options = g_variant_get_child_value(params, 0);
      request += token_of(options);
      // Stays "s" when the caller sends no session_handle_token.
      const char* session_token = "s";
      (void)g_variant_lookup(options, "session_handle_token", "&s", &session_token);
      std::string session =
          "/org/freedesktop/portal/desktop/session/" + sender_part(sender) + "/" + session_token;
      g_variant_unref(options);
      self->sessions_.push_back(session);
      // Watched before the handle is sent, so a Close that follows at once is recorded.
      self->watch_close(session);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
      self->respond(sender, request, 0, g_variant_ref_sink(g_variant_builder_end(&results)));
      return;
    }
    if (std::string_view(method) == "BindShortcuts") {
      // Child 0, the session handle, is not looked at, so a bind succeeds or fails by answer_
      // alone. Children 1 and 3 are the shortcuts and the options.
      GVariant* list = g_variant_get_child_value(params, 1);
      GVariant* options = g_variant_get_child_value(params, 3);
      request += token_of(options);
      g_variant_unref(options);
      GVariantBuilder bound;
      g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
      GVariantIter iter;
      g_variant_iter_init(&iter, list);
      const char* id = nullptr;
      GVariant* details = nullptr;
      std::size_t index = 0, count = g_variant_n_children(list);
      // id points into list and is good until list is released, while details comes with a
      // reference of its own that each round gives back.
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
        Asked asked{id, "", ""};
        const char* text = nullptr;
        if (g_variant_lookup(details, "description", "&s", &text)) asked.description = text;
        if (g_variant_lookup(details, "preferred_trigger", "&s", &text)) asked.preferred_trigger = text;
        self->asked_.push_back(asked);
        // With three shortcuts AllButOne keeps indexes 0 and 1 and drops 2, the last one; with a
        // single shortcut it keeps none.
        bool keep = self->answer_ == Answer::All || (self->answer_ == Answer::AllButOne && index + 1 < count);
        if (keep) {
          GVariantBuilder out;
          g_variant_builder_init(&out, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&out, "{sv}", "description", g_variant_new_string(asked.description.c_str()));
          // The trigger asked for is reported back as the one assigned, or an empty text if none
          // was asked for.
          g_variant_builder_add(&out, "{sv}", "trigger_description",
                                g_variant_new_string(asked.preferred_trigger.c_str()));
          g_variant_builder_add(&bound, "(s@a{sv})", id, g_variant_builder_end(&out));
        }
        g_variant_unref(details);
        ++index;
      }
      // Released after the loop, when asked_ and bound hold copies of the ids that pointed into
      // it.
      g_variant_unref(list);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&bound));
      // A refusal still carries a shortcuts entry, which is empty. Under None the same empty list
      // goes out with code 0, so a client has to look at the list and not just at the code.
      self->respond(sender, request, self->answer_ == Answer::Refuse ? 1u : 0u,
                    g_variant_ref_sink(g_variant_builder_end(&results)));
      return;
    }
    // ListShortcuts is declared in the interface but ends here.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                               "not in this fake");
  }

  // The session object: Close is recorded.
  void watch_close(const std::string& path) {
    static const char* XML = R"(<node><interface name="org.freedesktop.portal.Session">
      <method name="Close"/></interface></node>)";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(XML, nullptr);
    // A repeated session path fails to register and the result is dropped; the first object stays
    // and goes on recording. Close does not remove the object, so closing twice gives two entries
    // in closed().
    static const GDBusInterfaceVTable VTABLE{
        [](GDBusConnection*, const gchar*, const gchar* object, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
          static_cast<FakeShortcutPortal*>(data)->closed_.push_back(object);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    (void)g_dbus_connection_register_object(bus_, path.c_str(), node->interfaces[0], &VTABLE, this, nullptr,
                                            nullptr);
    g_dbus_node_info_unref(node);
  }

  // Fixed at construction, so all BindShortcuts calls of one fake are answered alike.
  Answer answer_;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  std::string why_not_;
  std::vector<Asked> asked_;
  std::vector<std::string> sessions_;
  std::vector<std::string> closed_;
};

}  // namespace quorvel::testing
