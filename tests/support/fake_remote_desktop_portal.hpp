/*
 * Runs a scripted D-Bus service on a thread of its own and records what a client asks of it. The
 * constructor starts the thread and waits until serving has begun or failed, so why_not() is to be
 * read before use. on_call() then takes each method call on that thread, writes it down, and
 * leaves the reply and the later Response signal of a request to answer(). The records change
 * under mutex_ through record(), while the test reads copies or blocks in wait_for(). The
 * destructor stops the loop, and the serving thread closes the connections on its way out.
 */
#pragma once

// The desktop's RemoteDesktop portal as a fake on a D-Bus bus of the test's
// own, served from a thread of its own so that the test may call the
// client's blocking steps directly. It owns org.freedesktop.portal.Desktop,
// answers CreateSession, SelectDevices and Start through request objects
// named by the caller's token, each step as scripted (granted, cancelled by
// the user, ended otherwise, never answered, or answered in a wrong shape),
// records the keys it is sent, and closes a session when told to. The
// desktop's backends it names own their names on connections of their own,
// so that one can end as a crashed backend would.

#include "support/test_util.hpp"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

class FakeRemoteDesktopPortal {
 public:
  // Outcome of one step. With all of these but BadMethodReply the method returns the request's
  // handle as declared, and the difference lies in the Response signal that follows or stays away.
  enum class Reply {
    Grant,
    Cancel,          // answer 1: the user cancelled
    Other,           // answer 2: the desktop ended the request
    Silent,          // the method returns, the answer never comes
    BadSignal,       // the Response signal is not (ua{sv})
    BadResults,      // granted, but what it carries has the wrong types
    BadMethodReply,  // the method itself returns (s), not (o)
  };

  // A further bus name with one object behind it. With remote_desktop false that object carries
  // the FileChooser interface instead, which introspection shows, so a client can meet a backend
  // that runs but does not offer remote desktop.
  struct Backend {
    std::string name;  // under org.freedesktop.impl.portal.desktop
    bool remote_desktop = true;
  };

  // The three replies are independent: create = Grant with start = Cancel gives a session whose
  // Start the user turns down.
  struct Script {
    std::uint32_t version = 1;
    bool keysym = true;  // the interface has NotifyKeyboardKeysym
    std::uint32_t device_types = 7;
    bool device_types_of_wrong_type = false;
    Reply create = Reply::Grant;
    Reply select = Reply::Grant;
    Reply start = Reply::Grant;
    // Goes out in Start's answer as it stands; it is not compared with device_types or with what
    // SelectDevices asked for.
    std::uint32_t granted_devices = 1;
    std::string restore_token;  // handed out by Start from version 2 on
    std::vector<Backend> backends;
  };

  // One key event as it came in. The call's options are not kept, and session is the handle the
  // caller passed, not compared with sessions().
  struct Key {
    std::string session;
    std::string method;  // NotifyKeyboardKeysym or NotifyKeyboardKeycode
    std::int32_t code;
    std::uint32_t state;
    // Compares all four fields, so a test can match whole lists of keys with ==.
    bool operator==(const Key&) const = default;
  };

  // What one SelectDevices call asked for. A persist_mode of 0 may have been sent or left out, and
  // has_persist_mode tells the two apart.
  struct Selected {
    std::uint32_t types = 0;
    bool has_persist_mode = false;
    std::uint32_t persist_mode = 0;
    std::string restore_token;
  };

  FakeRemoteDesktopPortal(std::string address, Script script)
      : address_(std::move(address)), script_(std::move(script)) {
    // The thread starts in the body, not in the initialiser list, because serve() uses members
    // declared after thread_, which have to be initialised first.
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    // ready_ is set after a failed start too, so a missing bus does not leave the constructor
    // waiting.
    changed_.wait(lock, [this] { return ready_; });
  }
  ~FakeRemoteDesktopPortal() {
    // loop_ stays null when the start failed; serve() then runs to its end by itself and the join
    // is enough. Otherwise the quit is handed to the loop's own context, and the join lasts until
    // the connections are closed.
    if (loop_) {
      g_main_context_invoke(
          context_,
          [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
  }
  // The thread and the GDBus registrations hold this, so the object must stay where it was built.
  FakeRemoteDesktopPortal(const FakeRemoteDesktopPortal&) = delete;
  FakeRemoteDesktopPortal& operator=(const FakeRemoteDesktopPortal&) = delete;

  // Empty once it serves; else why not.
  std::string why_not() const {
    std::lock_guard lock(mutex_);
    return why_not_;
  }
  // The methods called, in order.
  std::vector<std::string> calls() const { return locked(calls_); }
  // Handles in the order of the CreateSession calls. One is listed whatever script_.create says,
  // so a session the user cancelled is here as well.
  std::vector<std::string> sessions() const { return locked(sessions_); }
  std::vector<Selected> selected() const { return locked(selected_); }
  std::vector<Key> keys() const { return locked(keys_); }
  // Objects whose Close was called: sessions and requests.
  std::vector<std::string> closed() const { return locked(closed_); }

  // Waits until `done` holds over the fake's records.
  bool wait_for(const std::function<bool(const FakeRemoteDesktopPortal&)>& done,
                std::chrono::milliseconds limit = WAIT_LIMIT) const {
    // The deadline is fixed once, so a stream of changes that do not satisfy done cannot stretch
    // the wait.
    auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    while (true) {
      // The count is taken before done looks. Say seen is 4 and a key arrives while done runs:
      // changes_ is then 5, the wait below returns at once, and done looks again instead of
      // missing that key.
      std::uint64_t seen = changes_;
      // done reads through calls(), keys() and the like, which lock mutex_ themselves, and one
      // thread must not lock a std::mutex twice.
      lock.unlock();
      if (done(*this)) return true;
      lock.lock();
      // False means the limit passed without a new change; one last look decides the result.
      if (!changed_.wait_until(lock, until, [&] { return changes_ != seen; })) {
        lock.unlock();
        return done(*this);
      }
    }
  }

  // The backend of this name ends, and its name with it; the front goes
  // on as if nothing happened. Returns once the bus has dropped the name.
  void end_backend(const std::string& name) {
    GDBusConnection* connection = nullptr;
    {
      // Taking the entry out of the map moves its reference here, so serve() does not close and
      // release the same connection again at the end. A name that is unknown or already ended
      // returns without effect.
      std::lock_guard lock(mutex_);
      auto it = backend_buses_.find(name);
      if (it == backend_buses_.end()) return;
      connection = it->second;
      backend_buses_.erase(it);
    }
    // Closing blocks, so it happens with mutex_ released and the serving thread can go on
    // recording.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    // The bus drops a closed connection's names in its own time: wait until
    // it says so, on a connection of the test's.
    GDBusConnection* probe = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!probe) return;
    // NameHasOwner is asked again until the answer is no or WAIT_LIMIT has passed. A call that
    // fails leaves owned FALSE and ends the loop too.
    auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (std::chrono::steady_clock::now() < until) {
      GVariant* has = g_dbus_connection_call_sync(probe, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      gboolean owned = FALSE;
      if (has) {
        g_variant_get(has, "(b)", &owned);
        g_variant_unref(has);
      }
      if (!owned) break;
    }
    g_object_unref(probe);
  }

  // The desktop ends `session` (the user stopped sharing, say).
  void close_session(const std::string& session) {
    // Carries a copy of the path to the serving thread, as the caller's string may be gone when
    // the callback runs.
    struct Job {
      FakeRemoteDesktopPortal* self;
      std::string session;
    };
    // The work is handed to the serving thread's context, so this can return before the signal is
    // out; a test has to wait for its effect in the client. The last argument deletes the Job once
    // the callback is done with.
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          // The null destination makes this a broadcast, and the null in the place of a{sv} stands
          // for an empty dictionary. The session stays listed in sessions().
          g_dbus_connection_emit_signal(job->self->bus_, nullptr, job->session.c_str(),
                                        "org.freedesktop.portal.Session", "Closed",
                                        g_variant_new("(a{sv})", nullptr), nullptr);
          // Emitting only queues the message; the flush waits until it has been written out.
          g_dbus_connection_flush_sync(job->self->bus_, nullptr, nullptr);
          return G_SOURCE_REMOVE;
        },
        new Job{this, session}, [](gpointer data) { delete static_cast<Job*>(data); });
  }

 private:
  // Takes the member by reference and copies it under the lock; a by-value parameter would be
  // copied before the lock is held.
  template <typename T>
  T locked(const T& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }

  // Raising changes_ in the same locked section as the change is what lets wait_for() notice it.
  // change runs with mutex_ held, so it must touch the members directly and not call the locking
  // getters.
  void record(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex_);
      change();
      ++changes_;
    }
    changed_.notify_all();
  }

  // GDBus turns away methods the XML does not declare before on_call() sees them. With
  // script_.keysym false, a NotifyKeyboardKeysym call therefore fails and does not appear in
  // calls().
  std::string interface_xml() const {
    std::string xml = R"(<node><interface name="org.freedesktop.portal.RemoteDesktop">
      <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
      <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
        <arg type="o" direction="out"/></method>
      <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
      <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
        <arg type="i" direction="in"/><arg type="u" direction="in"/></method>)";
    if (script_.keysym)
      xml += R"(<method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>)";
    // The declared type has to match what on_property() returns: s goes with its string, u with
    // its number.
    xml += std::string(R"(<property name="AvailableDeviceTypes" type=")") +
           (script_.device_types_of_wrong_type ? "s" : "u") + R"(" access="read"/>
      <property name="version" type="u" access="read"/></interface></node>)";
    return xml;
  }

  void serve() {
    context_ = g_main_context_new();
    // GDBus delivers calls in the context that is the thread's default when the object is
    // registered, so this must precede start_serving(). Otherwise on_call() would be due in the
    // global default context, which this thread does not run.
    g_main_context_push_thread_default(context_);
    std::string failure = start_serving();
    // Set before ready_ is published, since the destructor decides by loop_ whether there is a
    // loop to stop.
    if (failure.empty()) loop_ = g_main_loop_new(context_, FALSE);
    record([&] {
      why_not_ = failure;
      ready_ = true;
    });
    if (loop_) g_main_loop_run(loop_);
    // Reached when the loop has ended, or straight after a failed start, when bus_ may be null or
    // connected without owning the name.
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    for (auto& [name, connection] : backend_buses_) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    backend_buses_.clear();
    // Closing can leave callbacks queued in this context; they are run off here, before the
    // context is popped and released.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    if (loop_) g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Returns an empty string on success, else the reason. It undoes nothing on failure, as serve()
  // closes whatever bus_ and backend_buses_ hold by then. The object is registered before the name
  // is requested, so a client that sees the name finds the object behind it.
  std::string start_serving() {
    GError* error = nullptr;
    auto why = [&](const char* fallback) {
      std::string text = error ? error->message : fallback;
      g_clear_error(&error);
      return text;
    };
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) return why("no bus");
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml().c_str(), &error);
    if (!node) return why("bad interface");
    // The handlers are static functions; this travels as the registration's user data and they
    // cast it back.
    static const GDBusInterfaceVTable VTABLE{
        &FakeRemoteDesktopPortal::on_call, &FakeRemoteDesktopPortal::on_property, nullptr, {}};
    guint object = g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop",
                                                     node->interfaces[0], &VTABLE, this, nullptr, &error);
    // The registration keeps its own reference to the interface description, so the parsed node
    // can be released whether or not it succeeded.
    g_dbus_node_info_unref(node);
    if (!object) return why("cannot register");
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) return why("cannot own the name");
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // 1 means this connection became the primary owner. As queueing is off, a name held by another
    // connection gives 3, and the start fails here instead of standing in line.
    if (result != 1) return "the portal's name is owned already";
    // The first backend that fails ends the start, and its reason becomes why_not().
    for (const auto& backend : script_.backends)
      if (auto failure = serve_backend(backend); !failure.empty()) return failure;
    return "";
  }

  std::string serve_backend(const Backend& backend) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
      std::string text = error->message;
      g_clear_error(&error);
      return text;
    }
    std::string xml = std::string("<node><interface name=\"org.freedesktop.impl.portal.") +
                      (backend.remote_desktop ? "RemoteDesktop" : "FileChooser") +
                      "\"><method name=\"Unused\"/></interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static const GDBusInterfaceVTable VTABLE{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer) {
          g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                     "not in this fake");
        },
        nullptr,
        nullptr,
        {}};
    (void)g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop",
                                            node->interfaces[0], &VTABLE, nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // backend.name is requested as it stands, so it has to be a complete bus name.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", backend.name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    std::lock_guard lock(mutex_);
    // Stored before the reply is looked at, so that serve() closes the connection even when the
    // name could not be requested.
    backend_buses_[backend.name] = connection;
    if (!reply) {
      std::string text = error->message;
      g_clear_error(&error);
      return text;
    }
    g_variant_unref(reply);
    return "";
  }

  // The interface declares two properties, so whatever is not version is AvailableDeviceTypes.
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer data) {
    auto* self = static_cast<FakeRemoteDesktopPortal*>(data);
    if (std::string_view(name) == "version") return g_variant_new_uint32(self->script_.version);
    if (self->script_.device_types_of_wrong_type) return g_variant_new_string("keyboard");
    return g_variant_new_uint32(self->script_.device_types);
  }

  // Turns a unique bus name into a path element: ":1.42" becomes "1_42", since neither colon nor
  // dot may stand in an object path. A client can work out the same path and listen there before
  // it calls.
  static std::string sender_part(const char* sender) {
    std::string s = sender;
    if (!s.empty() && s.front() == ':') s.erase(0, 1);
    for (char& c : s)
      if (c == '.') c = '_';
    return s;
  }

  // &s lends a pointer into options; returning a std::string copies the text, so it outlives the
  // caller's unref. A missing key, or a value that is not a string, gives an empty string.
  static std::string lookup(GVariant* options, const char* key) {
    const char* value = nullptr;
    if (options && g_variant_lookup(options, key, "&s", &value)) return value;
    return "";
  }

  // The Close method of a request or session object, recorded.
  void register_closable(const std::string& path, const char* iface) {
    std::string xml =
        std::string("<node><interface name=\"") + iface + "\"><method name=\"Close\"/></interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    // Registering the same interface twice on one path fails, and that result is dropped: a reused
    // token keeps the first object, which records Close just the same. An object stays registered
    // after its Close, so a second Close is recorded as well.
    static const GDBusInterfaceVTable VTABLE{
        [](GDBusConnection*, const gchar*, const gchar* object, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeRemoteDesktopPortal*>(data);
          self->record([&] { self->closed_.push_back(object); });
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    (void)g_dbus_connection_register_object(bus_, path.c_str(), node->interfaces[0], &VTABLE, this, nullptr,
                                            nullptr);
    g_dbus_node_info_unref(node);
  }

  // Returns the request's handle (or the wrong shape), then answers through
  // it as scripted.
  void answer(GDBusMethodInvocation* invocation, const char* sender, const std::string& request, Reply reply,
              GVariant* granted) {
    // Registered for each outcome, so a client can also Close a request that is never answered.
    register_closable(request, "org.freedesktop.portal.Request");
    if (reply == Reply::BadMethodReply) {
      // GDBus refuses to send a reply its interface does not declare, so
      // this one is written by hand.
      GDBusMessage* wrong = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
      g_dbus_message_set_body(wrong, g_variant_new("(s)", request.c_str()));
      g_dbus_connection_send_message(bus_, wrong, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(wrong);
      // g_dbus_method_invocation_return_value() would have consumed the invocation. It is not
      // called on this path, so the reference is released by hand.
      g_object_unref(invocation);
      g_variant_unref(granted);
      return;
    }
    // Reply and signal leave on one connection in this order, so the client gets the handle before
    // the Response.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    GVariant* args = nullptr;
    // Grant and BadResults send alike, as the caller has already put the wrong types into granted.
    // Silent falls to the default: args stays null and no signal goes out.
    switch (reply) {
      case Reply::Grant:
      case Reply::BadResults: args = g_variant_new("(u@a{sv})", 0u, granted); break;
      case Reply::Cancel: args = g_variant_new("(ua{sv})", 1u, nullptr); break;
      case Reply::Other: args = g_variant_new("(ua{sv})", 2u, nullptr); break;
      case Reply::BadSignal: args = g_variant_new("(s)", "granted"); break;
      default: break;
    }
    // Addressed to the caller alone, not broadcast. Emitting takes over the floating args.
    if (args)
      g_dbus_connection_emit_signal(bus_, sender, request.c_str(), "org.freedesktop.portal.Request",
                                    "Response", args, nullptr);
    // The caller hands its reference to granted over to this function. @a{sv} adds a reference of
    // its own to a value that is not floating, so this release is due whether granted was sent or
    // not.
    g_variant_unref(granted);
  }

  // Sinks the floating result, so the caller gets a full reference, which answer() later gives up.
  // A fill that adds nothing yields an empty dictionary.
  static GVariant* vardict(const std::function<void(GVariantBuilder*)>& fill) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    fill(&builder);
    return g_variant_ref_sink(g_variant_builder_end(&builder));
  }

  // Runs on the serving thread. A caller ":1.42" with handle_token "abc" gets the request path
  // /org/freedesktop/portal/desktop/request/1_42/abc; the session path is built the same way from
  // session_handle_token.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeRemoteDesktopPortal*>(data);
    std::string name = method;
    self->record([&] { self->calls_.push_back(name); });
    std::string request = "/org/freedesktop/portal/desktop/request/" + sender_part(sender) + "/";
    const Script& script = self->script_;
    if (name == "CreateSession") {
      GVariant* options = g_variant_get_child_value(params, 0);
      request += lookup(options, "handle_token");
      std::string session = "/org/freedesktop/portal/desktop/session/" + sender_part(sender) + "/" +
                            lookup(options, "session_handle_token");
      g_variant_unref(options);
      // Recorded ahead of the answer, so the handle is in sessions() by the time the client has
      // its Response.
      self->record([&] { self->sessions_.push_back(session); });
      self->register_closable(session, "org.freedesktop.portal.Session");
      // The handle travels as a string, not as an object path; BadResults puts a uint32 in its
      // place.
      self->answer(invocation, sender, request, script.create, vardict([&](GVariantBuilder* b) {
                     if (script.create == Reply::BadResults)
                       g_variant_builder_add(b, "{sv}", "session_handle", g_variant_new_uint32(7));
                     else
                       g_variant_builder_add(b, "{sv}", "session_handle",
                                             g_variant_new_string(session.c_str()));
                   }));
      return;
    }
    if (name == "SelectDevices") {
      GVariant* options = g_variant_get_child_value(params, 1);
      // A lookup that finds nothing leaves its target alone, so what the call omits keeps the
      // defaults of Selected.
      Selected selected;
      (void)g_variant_lookup(options, "types", "u", &selected.types);
      selected.has_persist_mode = g_variant_lookup(options, "persist_mode", "u", &selected.persist_mode);
      selected.restore_token = lookup(options, "restore_token");
      request += lookup(options, "handle_token");
      g_variant_unref(options);
      self->record([&] { self->selected_.push_back(selected); });
      // This step has no results to get wrong, so BadResults looks like Grant here: code 0 with an
      // empty dictionary.
      self->answer(invocation, sender, request, script.select, vardict([](GVariantBuilder*) {}));
      return;
    }
    if (name == "Start") {
      GVariant* options = g_variant_get_child_value(params, 2);
      request += lookup(options, "handle_token");
      g_variant_unref(options);
      // With version 1 and a restore_token of "abc" the answer holds devices alone; with version 2
      // it holds both. An empty token is not sent at any version.
      self->answer(invocation, sender, request, script.start, vardict([&](GVariantBuilder* b) {
                     if (script.start == Reply::BadResults) {
                       g_variant_builder_add(b, "{sv}", "devices", g_variant_new_string("keyboard"));
                       return;
                     }
                     g_variant_builder_add(b, "{sv}", "devices",
                                           g_variant_new_uint32(script.granted_devices));
                     if (script.version >= 2 && !script.restore_token.empty())
                       g_variant_builder_add(b, "{sv}", "restore_token",
                                             g_variant_new_string(script.restore_token.c_str()));
                   }));
      return;
    }
    if (name == "NotifyKeyboardKeysym" || name == "NotifyKeyboardKeycode") {
      const char* session = nullptr;
      gint32 code = 0;
      guint32 state = 0;
      // &o lends the path out of params, and Key copies it. The null skips the options.
      g_variant_get(params, "(&oa{sv}iu)", &session, nullptr, &code, &state);
      Key key{session, name, code, state};
      // Recorded before the reply, so a client that waits for the call to return finds its key in
      // keys().
      self->record([&] { self->keys_.push_back(key); });
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                               "not in this fake");
  }

  std::string address_;
  Script script_;
  std::thread thread_;
  // Set on the serving thread before ready_, and ready_ is read under mutex_, so the test's thread
  // may use context_, loop_ and bus_ once construction is over.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool ready_ = false;
  // Counts the calls of record(), the one that sets ready_ included. wait_for() compares it for
  // inequality and takes no meaning from its value.
  std::uint64_t changes_ = 0;
  std::string why_not_;
  std::vector<std::string> calls_;
  std::vector<std::string> sessions_;
  std::vector<Selected> selected_;
  std::vector<Key> keys_;
  std::vector<std::string> closed_;
  // Each entry owns a reference to its connection. end_backend() removes entries from the test's
  // thread, serve() the rest at the end.
  std::map<std::string, GDBusConnection*> backend_buses_;
};

}  // namespace quorvel::testing
