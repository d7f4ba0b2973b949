/*
 * Registers shortcuts with the desktop over D-Bus as a chain of callbacks on the main loop.
 * CreateSession is asked first, its answer stores the session handle and subscribes to the press
 * and release signals, and only then is BindShortcuts sent. Each call goes through one helper that
 * listens for the answer, starts a timer and sends the message. Whatever ends the chain, be it
 * success, refusal, timeout or a failed call, passes through finish, which reports once. Callbacks
 * hold weak pointers, so a reply that arrives after the client is destroyed does nothing.
 */
#include "host/gtk/portal_shortcuts.hpp"

#include "support/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>

namespace quorvel::host::gtk {
namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SHORTCUTS_IFACE = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* REQUEST_IFACE = "org.freedesktop.portal.Request";
constexpr const char* SESSION_IFACE = "org.freedesktop.portal.Session";

using Weak = std::weak_ptr<PortalShortcuts>;

// Destroy notifier for the heap-allocated weak pointers given to GLib as user data. GLib runs it
// when the subscription or timer goes away, so nothing here deletes them by hand.
void free_weak(gpointer data) {
  delete static_cast<Weak*>(data);
}

// The portal names a request's object after our unique bus name and the
// token we chose, so we can listen for its answer before we ask.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  // With the unique name ":1.42" and the token "quorvel_4321_1" the result is
  // "/org/freedesktop/portal/desktop/request/1_42/quorvel_4321_1". Dots have to go because an
  // object path element may hold only letters, digits and underscores.
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
}

// Consumes the error: the message is copied before the error is freed, and a null error gives a
// generic text.
std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

std::shared_ptr<PortalShortcuts> PortalShortcuts::start(GDBusConnection* bus,
                                                        std::vector<DesktopShortcut> shortcuts,
                                                        EventFn on_event, DoneFn done,
                                                        std::chrono::milliseconds answer_limit) {
  // The constructor is private, so make_shared cannot be used. The first request has to wait until
  // a shared_ptr owns the object, because weak_from_this() yields an empty pointer inside the
  // constructor and every callback would then find nobody.
  std::shared_ptr<PortalShortcuts> client(
      new PortalShortcuts(bus, std::move(shortcuts), std::move(on_event), std::move(done), answer_limit));
  client->create_session();
  return client;
}

PortalShortcuts::PortalShortcuts(GDBusConnection* bus, std::vector<DesktopShortcut> shortcuts,
                                 EventFn on_event, DoneFn done, std::chrono::milliseconds answer_limit)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      shortcuts_(std::move(shortcuts)),
      on_event_(std::move(on_event)),
      done_(std::move(done)),
      answer_limit_(answer_limit) {}

PortalShortcuts::~PortalShortcuts() {
  // Pending callbacks may still fire later, but their weak pointers no longer lock. The done
  // callback is not run from here.
  if (response_subscription_) g_dbus_connection_signal_unsubscribe(bus_, response_subscription_);
  for (guint id : event_subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
  if (timeout_) g_source_remove(timeout_);
  if (!session_.empty()) {
    // The session lives in the portal, so it is closed explicitly. No callback is given, as nobody
    // is left to read the reply.
    g_dbus_connection_call(bus_, PORTAL_NAME, session_.c_str(), SESSION_IFACE, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
  g_object_unref(bus_);
}

// Unique within the process through the counter and between processes through the pid. In a
// process with pid 4321 the first client uses quorvel_4321_1 and _2 for the session and _3 for the
// binding.
std::string PortalShortcuts::next_token() {
  static std::atomic<unsigned> counter{0};
  return "quorvel_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

void PortalShortcuts::create_session() {
  auto token = next_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(next_token().c_str()));
  request("CreateSession", g_variant_new("(a{sv})", &options), token, &PortalShortcuts::on_session);
}

void PortalShortcuts::on_session(guint32 code, GVariant* results) {
  if (code != 0)
    return finish(fail("the desktop refused a shortcut session (answer " + std::to_string(code) + ")"));
  const char* handle = nullptr;
  // The handle is accepted as a string or as an object path, since a lookup with the wrong type
  // simply fails. The pointer borrows from results, so it is copied into session_ before results
  // is released.
  if (!g_variant_lookup(results, "session_handle", "&s", &handle) &&
      !g_variant_lookup(results, "session_handle", "&o", &handle))
    return finish(fail("the desktop's shortcut session came without its handle"));
  session_ = handle;
  // Presses and releases of this session's shortcuts.
  for (const char* member : {"Activated", "Deactivated"}) {
    // Subscribed before binding, so no signal is missed between the portal's binding and our
    // reading of its answer; on_signal discards events until bound_ is set.
    event_subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_, PORTAL_NAME, SHORTCUTS_IFACE, member, PORTAL_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* args,
           gpointer data) {
          if (auto self = static_cast<Weak*>(data)->lock()) self->on_signal(name, args);
        },
        new Weak(weak_from_this()), free_weak));
  }
  bind();
}

void PortalShortcuts::bind() {
  auto token = next_token();
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& shortcut : shortcuts_) {
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&details, "{sv}", "description",
                          g_variant_new_string(shortcut.description.c_str()));
    if (!shortcut.preferred_trigger.empty())
      g_variant_builder_add(&details, "{sv}", "preferred_trigger",
                            g_variant_new_string(shortcut.preferred_trigger.c_str()));
    // Adding a builder to another one consumes it, so details needs no clearing and is initialised
    // afresh for each shortcut.
    g_variant_builder_add(&list, "(sa{sv})", shortcut.id.c_str(), &details);
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  request("BindShortcuts", g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &list, "", &options), token,
          &PortalShortcuts::on_bound);
}

void PortalShortcuts::on_bound(guint32 code, GVariant* results) {
  if (code != 0)
    return finish(fail("the desktop did not bind the shortcuts (answer " + std::to_string(code) + ")"));
  std::set<std::string> bound;
  if (GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const char* id = nullptr;
    GVariant* details = nullptr;
    // The id is borrowed from the list and copied by the set, while "@a{sv}" hands over a new
    // reference on each step that must be dropped.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
      bound.insert(id);
      g_variant_unref(details);
    }
    g_variant_unref(list);
  }
  std::size_t missing = 0;
  // Compared by id, so extra or repeated ids in the answer do not hide a missing one. Asked for a,
  // b and c and told a and c, missing is 1 and the outcome is a failure naming 1 of 3.
  for (const auto& shortcut : shortcuts_) missing += !bound.contains(shortcut.id);
  if (bound.empty()) return finish(fail("the desktop's shortcut portal bound none of the shortcuts"));
  if (missing > 0)
    return finish(fail("the desktop's shortcut portal left " + std::to_string(missing) + " of " +
                       std::to_string(shortcuts_.size()) + " shortcuts unbound"));
  bound_ = true;
  finish(ok());
}

void PortalShortcuts::on_signal(const char* member, GVariant* params) {
  // The type is checked first because g_variant_get requires a value that matches its format
  // string.
  if (!bound_ || !on_event_ || !g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
  const char* session = nullptr;
  const char* id = nullptr;
  g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
  // The signals come from the portal's common object path, so the session in the arguments is what
  // tells ours from another one.
  if (session_ != session) return;
  bool pressed = std::string_view(member) == "Activated";
  on_event_(id, pressed ? ShortcutState::Pressed : ShortcutState::Released);
}

void PortalShortcuts::request(const char* method, GVariant* params, const std::string& token,
                              ResponseFn on_response) {
  // The order matters: the continuation and the subscription are in place before the call is sent,
  // otherwise a quick answer could arrive with nobody listening.
  pending_ = on_response;
  response_subscription_ = g_dbus_connection_signal_subscribe(
      bus_, PORTAL_NAME, REQUEST_IFACE, "Response", request_path(bus_, token).c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
         gpointer data) {
        auto self = static_cast<Weak*>(data)->lock();
        if (!self || !g_variant_is_of_type(args, G_VARIANT_TYPE("(ua{sv})"))) return;
        guint32 code = 0;
        GVariant* results = nullptr;
        g_variant_get(args, "(u@a{sv})", &code, &results);
        // The locked shared_ptr keeps the client alive through the whole continuation, even if a
        // callback drops the last outside reference.
        self->on_response(code, results);
        g_variant_unref(results);
      },
      new Weak(weak_from_this()), free_weak);
  // The timer restarts for each request, so with a limit of 60 seconds session and binding may
  // take up to 60 seconds each.
  if (timeout_) g_source_remove(timeout_);
  timeout_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(answer_limit_.count()),
      [](gpointer data) -> gboolean {
        if (auto self = static_cast<Weak*>(data)->lock()) {
          // The source ends by returning G_SOURCE_REMOVE, so its id is cleared first to keep
          // finish from removing it as well.
          self->timeout_ = 0;
          self->finish(fail("the desktop's shortcut portal did not answer"));
        }
        return G_SOURCE_REMOVE;
      },
      new Weak(weak_from_this()), free_weak);
  g_dbus_connection_call(
      bus_, PORTAL_NAME, PORTAL_PATH, SHORTCUTS_IFACE, method, params, G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // An async call has no destroy notifier, so the callback itself takes ownership of the
        // weak pointer.
        std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        auto self = weak->lock();
        if (!reply) {
          std::string why = error_text(error);
          if (self) self->finish(fail("the desktop's shortcut portal is not there: " + why));
          return;
        }
        // This reply only carries the request's object path; the outcome comes later through the
        // Response signal.
        g_variant_unref(reply);
      },
      new Weak(weak_from_this()));
}

void PortalShortcuts::on_response(guint32 code, GVariant* results) {
  // Subscription and timer are cleared before the continuation runs, because on_session starts the
  // next request and stores new ids in the same fields.
  if (response_subscription_) {
    g_dbus_connection_signal_unsubscribe(bus_, response_subscription_);
    response_subscription_ = 0;
  }
  if (timeout_) {
    g_source_remove(timeout_);
    timeout_ = 0;
  }
  // Taken out before the call for the same reason: the continuation may set pending_ again. An
  // answer that comes after the timeout finds finished_ set and is dropped.
  auto next = std::exchange(pending_, nullptr);
  if (next && !finished_) (this->*next)(code, results);
}

void PortalShortcuts::finish(Status outcome) {
  if (finished_) return;
  finished_ = true;
  pending_ = nullptr;
  if (timeout_) {
    g_source_remove(timeout_);
    timeout_ = 0;
  }
  // After a failure no events are wanted, while after a success the subscriptions stay until
  // destruction.
  if (!outcome) {
    for (guint id : event_subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    event_subscriptions_.clear();
  }
  // Moved to a local so that the callback and what it captured are released once it has run.
  auto done = std::move(done_);
  if (done) done(std::move(outcome));
}

}  // namespace quorvel::host::gtk
