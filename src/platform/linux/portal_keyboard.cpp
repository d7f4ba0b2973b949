/*
 * Types keys into the desktop through a remote-desktop session of the XDG portal. Callers start a
 * session, send keys down and up, and abandon the session when the keys reach no window. Their
 * threads leave D-Bus to one background thread, which owns the connection and the session state in
 * Portal; they post a job to it and wait on a Slot until a deadline. Starting runs in a fixed
 * order, probe, CreateSession, SelectDevices, Start, and the last three get their answers by
 * signal. Whatever ends the session clears its state, so the next start begins afresh.
 */
#include "platform/linux/portal_keyboard.hpp"
#include "platform/linux/private_bus.hpp"

#include "support/log.hpp"
#include "support/threads.hpp"

#include <X11/keysym.h>
#include <gio/gio.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::platform::linux_desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A probe's first call goes to this well-known name, which lets the bus start the portal if it is
// not running. Later calls to the portal go to its unique name, kept in Portal::owner.
constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* REMOTE_IFACE = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* REQUEST_IFACE = "org.freedesktop.portal.Request";
constexpr const char* SESSION_IFACE = "org.freedesktop.portal.Session";
// The desktop's own halves of the portal, which hold its sessions: one that
// ends takes them along without the front telling us.
constexpr const char* BACKEND_PREFIX = "org.freedesktop.impl.portal.desktop";
constexpr const char* BACKEND_IFACE = "org.freedesktop.impl.portal.RemoteDesktop";
// A bit in the portal's device mask, so it is tested with &: a mask of 3 gives 3 & 1 = 1 and has
// the keyboard, a mask of 2 gives 0 and has not.
constexpr std::uint32_t KEYBOARD = 1;
// Calls that ask the user nothing: the portal answers them at once, unless
// it is being started by the bus.
constexpr std::chrono::milliseconds CALL_LIMIT = 10s;
// How long going away may take to hand the held keys back.
constexpr std::chrono::milliseconds FAREWELL_LIMIT = 2s;

// Where each keysym's key sits in a us layout, for portals that take only
// key codes. Shifted symbols name their key; the level is the caller's.
constexpr std::pair<std::uint32_t, int> US_KEYS[] = {
    {XK_a, KEY_A},
    {XK_b, KEY_B},
    {XK_c, KEY_C},
    {XK_d, KEY_D},
    {XK_e, KEY_E},
    {XK_f, KEY_F},
    {XK_g, KEY_G},
    {XK_h, KEY_H},
    {XK_i, KEY_I},
    {XK_j, KEY_J},
    {XK_k, KEY_K},
    {XK_l, KEY_L},
    {XK_m, KEY_M},
    {XK_n, KEY_N},
    {XK_o, KEY_O},
    {XK_p, KEY_P},
    {XK_q, KEY_Q},
    {XK_r, KEY_R},
    {XK_s, KEY_S},
    {XK_t, KEY_T},
    {XK_u, KEY_U},
    {XK_v, KEY_V},
    {XK_w, KEY_W},
    {XK_x, KEY_X},
    {XK_y, KEY_Y},
    {XK_z, KEY_Z},
    {XK_1, KEY_1},
    {XK_exclam, KEY_1},
    {XK_2, KEY_2},
    {XK_at, KEY_2},
    {XK_3, KEY_3},
    {XK_numbersign, KEY_3},
    {XK_4, KEY_4},
    {XK_dollar, KEY_4},
    {XK_5, KEY_5},
    {XK_percent, KEY_5},
    {XK_6, KEY_6},
    {XK_asciicircum, KEY_6},
    {XK_7, KEY_7},
    {XK_ampersand, KEY_7},
    {XK_8, KEY_8},
    {XK_asterisk, KEY_8},
    {XK_9, KEY_9},
    {XK_parenleft, KEY_9},
    {XK_0, KEY_0},
    {XK_parenright, KEY_0},
    {XK_minus, KEY_MINUS},
    {XK_underscore, KEY_MINUS},
    {XK_equal, KEY_EQUAL},
    {XK_plus, KEY_EQUAL},
    {XK_bracketleft, KEY_LEFTBRACE},
    {XK_braceleft, KEY_LEFTBRACE},
    {XK_bracketright, KEY_RIGHTBRACE},
    {XK_braceright, KEY_RIGHTBRACE},
    {XK_backslash, KEY_BACKSLASH},
    {XK_bar, KEY_BACKSLASH},
    {XK_semicolon, KEY_SEMICOLON},
    {XK_colon, KEY_SEMICOLON},
    {XK_apostrophe, KEY_APOSTROPHE},
    {XK_quotedbl, KEY_APOSTROPHE},
    {XK_grave, KEY_GRAVE},
    {XK_asciitilde, KEY_GRAVE},
    {XK_comma, KEY_COMMA},
    {XK_less, KEY_COMMA},
    {XK_period, KEY_DOT},
    {XK_greater, KEY_DOT},
    {XK_slash, KEY_SLASH},
    {XK_question, KEY_SLASH},
    {XK_space, KEY_SPACE},
    {XK_Return, KEY_ENTER},
    {XK_KP_Enter, KEY_KPENTER},
    {XK_Tab, KEY_TAB},
    {XK_ISO_Left_Tab, KEY_TAB},
    {XK_Escape, KEY_ESC},
    {XK_BackSpace, KEY_BACKSPACE},
    {XK_Delete, KEY_DELETE},
    {XK_Insert, KEY_INSERT},
    {XK_Home, KEY_HOME},
    {XK_End, KEY_END},
    {XK_Page_Up, KEY_PAGEUP},
    {XK_Page_Down, KEY_PAGEDOWN},
    {XK_Left, KEY_LEFT},
    {XK_Right, KEY_RIGHT},
    {XK_Up, KEY_UP},
    {XK_Down, KEY_DOWN},
    {XK_F1, KEY_F1},
    {XK_F2, KEY_F2},
    {XK_F3, KEY_F3},
    {XK_F4, KEY_F4},
    {XK_F5, KEY_F5},
    {XK_F6, KEY_F6},
    {XK_F7, KEY_F7},
    {XK_F8, KEY_F8},
    {XK_F9, KEY_F9},
    {XK_F10, KEY_F10},
    {XK_F11, KEY_F11},
    {XK_F12, KEY_F12},
    {XK_Shift_L, KEY_LEFTSHIFT},
    {XK_Shift_R, KEY_RIGHTSHIFT},
    {XK_Control_L, KEY_LEFTCTRL},
    {XK_Control_R, KEY_RIGHTCTRL},
    {XK_Alt_L, KEY_LEFTALT},
    {XK_Alt_R, KEY_RIGHTALT},
    {XK_ISO_Level3_Shift, KEY_RIGHTALT},
    {XK_Super_L, KEY_LEFTMETA},
    {XK_Super_R, KEY_RIGHTMETA},
    {XK_Caps_Lock, KEY_CAPSLOCK},
    {XK_Menu, KEY_COMPOSE},
};

// XK_A is 0x41 and becomes 0x61, which is XK_a and gives KEY_A; XK_exclam and XK_1 both give
// KEY_1. Which of the two was meant is lost here, so the caller has to press Shift itself. A
// keysym outside the table gives nullopt, which key() turns into an error.
std::optional<int> us_key_code(std::uint32_t keysym) {
  // Capitals sit on their small letter's key.
  if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
  for (const auto& [sym, code] : US_KEYS)
    if (sym == keysym) return code;
  return std::nullopt;
}

// Releases the one reference a Variant owns. unique_ptr skips the deleter for a null pointer, so
// an Answer without results needs no special case.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Takes the error over: the message is copied before the error is freed, so the caller must not
// use its pointer afterwards. A null error gives the fallback text.
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Tokens end up in object paths, hence only letters, digits and underscores. Process 4711 gets
// quorvel_kb_4711_1, then quorvel_kb_4711_2. The counter is atomic because session tokens are
// drawn on the caller's thread and request tokens on the portal's.
std::string next_token() {
  static std::atomic<unsigned> counter{0};
  return "quorvel_kb_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// One answer handed from the portal's thread to the thread that waits.
template <typename T>
class Slot {
 public:
  // The first value wins and later ones are dropped, so a waiter that gave up can fill the slot
  // itself to shut out a late answer. The lock is let go before the notify, so the woken thread
  // does not run straight into it.
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    changed_.notify_all();
  }
  // A value set before the wait began is returned at once, and spurious wakeups do no harm, since
  // the predicate is checked under the lock. An empty optional means the deadline passed. The
  // value is moved out, so a slot serves a single wait.
  std::optional<T> wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return value_.has_value(); });
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;
};

// What the portal said about itself.
struct Probe {
  bool keyboard = false;
  std::uint32_t version = 0;
  bool running = false;  // a started session is still open
};

// The portal's answer to one request.
struct Answer {
  // Only 0 counts as granted, so an Answer whose code was never filled in reads as a refusal.
  std::uint32_t code = 2;
  Variant results;
};

// Turns a deadline into a D-Bus timeout. The lower bound matters because GDBus reads -1 as its
// default timeout: a deadline 500 ms past gives 1, not -500. The upper bound of one day,
// 86,400,000 ms, fits an int.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 24LL * 3600 * 1000));
}

// The connection and the session, touched only on the thread that runs
// `context`: GDBus delivers a subscription's signals and a call's reply to
// the context that was the thread's default when it was made, and the
// worker threads that call us run no loop.
struct Portal {
  // Made with the struct, before the thread exists, so a job posted before the loop runs waits in
  // the context.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);

  GDBusConnection* bus = nullptr;
  std::string owner;  // the portal's unique name: nobody else may answer for it
  std::uint32_t version = 0;
  bool keysym = false;  // the portal takes keysyms; else us key codes
  // Object path of the session, empty while there is none. It is set once CreateSession is
  // granted, so it can be filled while started is still false.
  std::string session;
  bool started = false;
  // Left alone when the session or the bus is forgotten, since it is needed only after that.
  std::string restore_token;  // lets a later session skip the dialog, where offered
  guint closed_subscription = 0;
  guint backend_subscription = 0;
  std::set<std::string> backends;  // the backend names that serve a remote desktop
  // The one request under way; request() ends an earlier one before it sets up its own. An empty
  // done means that nobody waits for an answer.
  struct Pending {
    std::string path;
    guint subscription = 0;
    std::function<void(Result<Answer>)> done;
  } pending;
  // A key in the form it was sent: the keysym itself, or the us key code when keysym is false. Its
  // release has to use the same form.
  struct Held {
    bool keysym;
    int code;
  };
  // Keys sent down and not yet up, by keysym. Pressing a key twice keeps one entry, so one release
  // clears it.
  std::map<std::uint32_t, Held> held;

  // Runs once the last PortalPtr is gone, the portal thread's own included. The bus needs no care
  // here, because that thread calls forget_bus before it ends.
  ~Portal() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Keeps an open connection. A closed one is dropped with everything that hung on it before a new
  // one is made, so a session never carries over to another connection.
  Status connect() {
    if (bus && !g_dbus_connection_is_closed(bus)) return ok();
    forget_bus();
    std::string why;
    bus = connect_private_session_bus(&why);
    if (!bus) return fail("no session bus: " + why);
    return ok();
  }

  // The bus went away, and with it the portal's session.
  void forget_bus() {
    // Both of these unsubscribe on the bus, so they have to come before it is closed and set to
    // null.
    end_request();
    forget_session();
    owner.clear();
    if (bus) {
      // The connection is closed outright, not just unreferenced, so nothing else in the process
      // may share it.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      bus = nullptr;
    }
  }

  // Resets our own state and sends the portal nothing. A subscription id of 0 means none, so a
  // second call finds nothing to undo and does not touch a null bus.
  void forget_session() {
    if (closed_subscription) g_dbus_connection_signal_unsubscribe(bus, closed_subscription);
    closed_subscription = 0;
    if (backend_subscription) g_dbus_connection_signal_unsubscribe(bus, backend_subscription);
    backend_subscription = 0;
    backends.clear();
    session.clear();
    started = false;
    // The desktop drops a closed session's device, and its keys with it.
    held.clear();
  }

  // Closes our half of the session, then forgets it.
  void close_session() {
    // No reply is awaited. The Closed subscription is dropped right after, so a close of our own
    // is not taken for one by the desktop.
    if (!session.empty() && bus && !owner.empty())
      g_dbus_connection_call(bus, owner.c_str(), session.c_str(), SESSION_IFACE, "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    forget_session();
  }

  void on_closed() {
    // Read before forget_session resets it. A session closed while the dialog is still open is not
    // logged here; its waiter gets the error below.
    if (started)
      log::out("[quorvel] the desktop closed the remote-desktop session; the next start asks again");
    forget_session();
    if (pending.done) {
      // Taken out of pending before it is called, because it runs end_request, which resets
      // pending and would destroy the function in the middle of its work.
      auto finish = std::exchange(pending.done, nullptr);
      finish(fail("the desktop closed the remote-desktop session before it started"));
    }
  }

  // A backend that held our session ended (or was replaced): the front
  // may never say so, and keys sent on would go nowhere.
  void on_backend_gone(const std::string& name) {
    // Only names that watch_backends found to serve a remote desktop count; other backends may
    // come and go without ending the session.
    if (!started || !backends.count(name)) return;
    log::out("[quorvel] the desktop's portal backend ended; the next start asks again");
    close_session();
  }

  // Hands a released key for every one still down to the portal.
  void release_held() {
    // Has to run before close_session, which empties both held and the session path used here. The
    // final 0 in the arguments means released. No reply is awaited.
    for (const auto& [keysym, key] : held)
      g_dbus_connection_call(bus, owner.c_str(), PORTAL_PATH, REMOTE_IFACE,
                             key.keysym ? "NotifyKeyboardKeysym" : "NotifyKeyboardKeycode",
                             g_variant_new("(oa{sv}iu)", session.c_str(), nullptr, key.code, 0u), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    held.clear();
  }

  std::string request_path(const std::string& token) const {
    // The portal builds the same path from our unique name and the token. The name :1.42 and the
    // token quorvel_kb_4711_3 give a path ending in /request/1_42/quorvel_kb_4711_3: the colon
    // goes and the dot becomes an underscore, as neither may stand in an object path.
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    return std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
  }

  // Stops listening for the request's answer; closes it at the portal when
  // it is still open there (a dialog nobody waits for any more).
  void end_request(bool close_at_portal = false) {
    if (pending.subscription) g_dbus_connection_signal_unsubscribe(bus, pending.subscription);
    if (close_at_portal && !pending.path.empty() && bus && !owner.empty())
      g_dbus_connection_call(bus, owner.c_str(), pending.path.c_str(), REQUEST_IFACE, "Close", nullptr,
                             nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    // This drops done without calling it, so a caller that still owes its waiter an answer has to
    // take done out first.
    pending = {};
  }
};

using PortalPtr = std::shared_ptr<Portal>;

// Runs `job` on the portal's thread.
void post(const PortalPtr& portal, std::function<void(Portal&)> job) {
  // The job carries its own PortalPtr, so the Portal outlives it even if the caller has given up
  // and left. Jobs share one priority and run in the order they were posted, so a cleanup job
  // follows the job it cleans up after.
  struct Job {
    PortalPtr portal;
    std::function<void(Portal&)> run;
  };
  g_main_context_invoke_full(
      portal->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<Job*>(data);
        posted->run(*posted->portal);
        return G_SOURCE_REMOVE;
      },
      new Job{portal, std::move(job)}, [](gpointer data) { delete static_cast<Job*>(data); });
}

// An asynchronous call on the portal's thread; `done` gets the reply, of
// the type asked for or an error.
void call(Portal& portal, const PortalPtr& keep, const char* destination, const char* path, const char* iface,
          const char* method, GVariant* params, const GVariantType* reply_type, int timeout_ms,
          std::function<void(Result<Variant>)> done) {
  // Holds the Portal until the reply is in, so a callback that captured a plain reference to it
  // still finds it alive.
  struct Call {
    PortalPtr portal;
    std::function<void(Result<Variant>)> done;
  };
  g_dbus_connection_call(
      portal.bus, destination, path, iface, method, params, reply_type, G_DBUS_CALL_FLAGS_NONE, timeout_ms,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes the Call back from GLib, so it is freed on the error path and the reply path
        // alike.
        std::unique_ptr<Call> job(static_cast<Call*>(data));
        GError* error = nullptr;
        // GDBus reports a reply of another type than reply_type as an error, so done may unpack
        // its reply without checking the shape.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) return job->done(fail(take_message(error)));
        job->done(Variant(reply));
      },
      new Call{keep, std::move(done)});
}

const char* answer_words(std::uint32_t code) {
  return code == 1 ? "the user cancelled" : "the desktop ended the request";
}

class DesktopPortalKeyboard : public PortalKeyboard {
 public:
  // Ends the portal's thread if one was started. The wait is bounded by FAREWELL_LIMIT; past that
  // the thread finishes by itself, since the job and the thread share ownership of all they use.
  ~DesktopPortalKeyboard() override {
    std::lock_guard lock(thread_mutex_);
    if (!portal_) return;
    auto done = std::make_shared<Slot<bool>>();
    post(portal_, [done](Portal& p) {
      if (p.bus && !g_dbus_connection_is_closed(p.bus)) {
        p.end_request(true);
        // The order matters: the releases need the session, which close_session clears, and the
        // flush sends the queued messages out before the thread closes the connection.
        if (p.started) p.release_held();
        p.close_session();
        g_dbus_connection_flush_sync(p.bus, nullptr, nullptr);
      }
      // Quitting from inside a job means the loop is already running; a quit sent before
      // g_main_loop_run would be lost.
      g_main_loop_quit(p.loop);
      done->set(true);
    });
    (void)done->wait_until(Clock::now() + FAREWELL_LIMIT);
  }

  // Every failure of the probe counts as no: no bus, no portal, or no answer within CALL_LIMIT.
  // The first call also starts the portal's thread.
  bool offered() override {
    auto probe = probe_portal(Clock::now() + CALL_LIMIT);
    return probe && probe->keyboard;
  }

  Status start(const std::function<void()>& asking, std::chrono::milliseconds limit) override {
    // One start at a time: a second caller waits here and then finds the first one's session
    // running, if that start succeeded. The limit begins after this wait and covers all the steps
    // together, the user's dialog included: of 60 s, with 2 s spent on the first steps, Start has
    // 58 s left.
    std::lock_guard serial(start_mutex_);
    auto deadline = Clock::now() + limit;
    auto probe = probe_portal(deadline);
    if (!probe) return fail(std::move(probe).error());
    if (probe->running) return ok();
    if (!probe->keyboard) return fail("no remote-desktop portal: the desktop's portal offers no keyboard");

    std::string session_token = next_token();
    auto created = request(
        "CreateSession", deadline,
        [session_token](Portal&, const std::string& token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                g_variant_new_string(session_token.c_str()));
          return g_variant_new("(a{sv})", &options);
        },
        [](Portal& p, const Answer& answer) -> Status {
          const char* handle = nullptr;
          // The handle is taken as a string or as an object path. Both formats only borrow the
          // text from the answer, so it is copied into p.session below.
          if (!g_variant_lookup(answer.results.get(), "session_handle", "&s", &handle) &&
              !g_variant_lookup(answer.results.get(), "session_handle", "&o", &handle))
            return fail("the remote-desktop portal's session came without its handle");
          // Later calls pass the handle to g_variant_new as an object path, which has to be well
          // formed there.
          if (!g_variant_is_object_path(handle))
            return fail("the remote-desktop portal named its session with no object path");
          p.session = handle;
          // Listening begins as soon as the path is known, so a session closed while the dialog is
          // open ends the start at once and not at the deadline.
          watch_closed(p);
          return ok();
        });
    if (!created) return created;

    auto selected = request(
        "SelectDevices", deadline,
        [](Portal& p, const std::string& token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(KEYBOARD));
          // Version 2 can keep the user's consent while we run, so that a
          // session the desktop closed comes back without a dialog.
          if (p.version >= 2) {
            g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(1));
            if (!p.restore_token.empty())
              g_variant_builder_add(&options, "{sv}", "restore_token",
                                    g_variant_new_string(p.restore_token.c_str()));
          }
          return g_variant_new("(oa{sv})", p.session.c_str(), &options);
        },
        [](Portal&, const Answer&) -> Status { return ok(); });
    if (!selected) return selected;

    // Runs on the caller's thread, right before the step that may show a dialog. It is not reached
    // when a session is already running.
    if (asking) asking();
    auto begun = request(
        "Start", deadline,
        [](Portal& p, const std::string& token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          return g_variant_new("(osa{sv})", p.session.c_str(), "", &options);
        },
        [](Portal& p, const Answer& answer) -> Status {
          // The mask of what was granted, which can be less than was asked for. The lookup returns
          // a reference of its own, released once the bit is read.
          GVariant* devices = g_variant_lookup_value(answer.results.get(), "devices", G_VARIANT_TYPE_UINT32);
          if (!devices) return fail("the remote-desktop portal's answer to Start names no devices");
          bool keyboard = (g_variant_get_uint32(devices) & KEYBOARD) != 0;
          g_variant_unref(devices);
          if (!keyboard)
            return fail("the remote-desktop portal refused the keyboard: the desktop granted no keyboard");
          const char* token = nullptr;
          // A token in the answer replaces the stored one; without one the earlier token stays.
          if (g_variant_lookup(answer.results.get(), "restore_token", "&s", &token)) p.restore_token = token;
          p.started = true;
          return ok();
        });
    if (!begun) return begun;
    // The result is not looked at: a start that cannot learn the backends still counts as started.
    watch_backends(deadline);
    return ok();
  }

  void abandon() override {
    // Does not go through portal(), so giving up never starts a thread.
    auto portal = existing_portal();
    if (!portal) return;
    auto done = std::make_shared<Slot<bool>>();
    post(portal, [done](Portal& p) {
      if (p.started && p.bus && !g_dbus_connection_is_closed(p.bus)) {
        log::out("[quorvel] the desktop took keys that reached no window; the next start asks again");
        // Keys go up while the session still exists. The caller then waits for the job, so a start
        // that follows finds no session and opens a new one.
        p.release_held();
        p.close_session();
      }
      done->set(true);
    });
    (void)done->wait_until(Clock::now() + CALL_LIMIT);
  }

  // Sends one press or release and waits until the portal has taken it. It never opens a session
  // itself: without a started one it fails.
  Status key(std::uint32_t keysym, bool down) override {
    auto portal = existing_portal();
    if (!portal) return fail("no remote-desktop session");
    auto deadline = Clock::now() + CALL_LIMIT;
    auto answer = run<bool>(portal, deadline, [keysym, down, portal](Portal& p, auto done) {
      if (!p.started || !p.bus || g_dbus_connection_is_closed(p.bus))
        return done(fail("no remote-desktop session"));
      Portal::Held key{p.keysym, static_cast<int>(keysym)};
      // XK_Return, for example, goes out as KEY_ENTER. A keysym with no us key fails here, before
      // anything is sent or noted as held.
      if (!p.keysym) {
        auto code = us_key_code(keysym);
        if (!code) return done(fail(fmt::format("no key types the keysym 0x{:x} in a us layout", keysym)));
        key.code = *code;
      }
      // Counted as held as soon as it is sent: a release too many is
      // harmless, a key left down is not.
      if (down)
        p.held[keysym] = key;
      else
        p.held.erase(keysym);
      call(p, portal, p.owner.c_str(), PORTAL_PATH, REMOTE_IFACE,
           key.keysym ? "NotifyKeyboardKeysym" : "NotifyKeyboardKeycode",
           g_variant_new("(oa{sv}iu)", p.session.c_str(), nullptr, key.code, down ? 1u : 0u),
           G_VARIANT_TYPE_UNIT, static_cast<int>(CALL_LIMIT.count()), [done](Result<Variant> reply) {
             // A press that failed stays in held, so release_held still sends a release for it.
             if (!reply)
               return done(fail("the remote-desktop portal did not take the key: " + reply.error()));
             done(true);
           });
    });
    if (!answer) return fail(std::move(answer).error());
    return ok();
  }

 private:
  template <typename T>
  using Done = std::function<void(Result<T>)>;

  // The portal's thread, started at the first use.
  Result<PortalPtr> portal() {
    // The lock keeps two first callers from making two threads. If the thread does not start,
    // portal_ stays empty and the next call tries again.
    std::lock_guard lock(thread_mutex_);
    if (portal_) return portal_;
    auto portal = std::make_shared<Portal>();
    auto started = spawn_named("quorvel-portal-keyboard", [portal] {
      // Without this, replies and signals would go to the global default context, which this
      // thread does not run.
      g_main_context_push_thread_default(portal->context);
      g_main_loop_run(portal->loop);
      // Done on this thread, where the subscriptions were made. Closing the bus fails the calls
      // still open, and the loop below runs their callbacks.
      portal->forget_bus();
      // Lets the last calls' callbacks run and free what they hold.
      while (g_main_context_iteration(portal->context, FALSE)) {
      }
      g_main_context_pop_thread_default(portal->context);
    });
    if (!started) return fail("the remote-desktop keyboard has no thread: " + started.error());
    portal_ = portal;
    return portal_;
  }

  PortalPtr existing_portal() {
    std::lock_guard lock(thread_mutex_);
    return portal_;
  }

  // Runs `job` on the portal's thread and waits for what it hands to
  // `done`, until `deadline`; then the job's late answer is dropped and
  // `abandon` runs there.
  template <typename T>
  Result<T> run(const PortalPtr& portal, Clock::time_point deadline,
                std::function<void(Portal&, Done<T>)> job, std::function<void(Portal&)> abandon = nullptr,
                const char* what = "its answer") {
    // Shared between the waiter and the job, so an answer after the deadline still has a slot to
    // land in. run must not be called on the portal's thread: the wait would block the very loop
    // that brings the reply.
    auto slot = std::make_shared<Slot<Result<T>>>();
    post(portal, [slot, job = std::move(job)](Portal& p) {
      job(p, [slot](Result<T> r) { slot->set(std::move(r)); });
    });
    auto answer = slot->wait_until(deadline);
    if (answer) return std::move(*answer);
    // Filled before the cleanup is posted, so nothing the job hands in from here on is kept.
    slot->set(fail("late"));
    if (abandon) post(portal, std::move(abandon));
    return fail(std::string("the remote-desktop portal timed out: no answer to ") + what);
  }

  // Whether the portal is there, what it offers, and whether our session
  // still runs. The round trip also lets a Closed signal sent before it in.
  Result<Probe> probe_portal(Clock::time_point deadline) {
    auto portal_ptr = portal();
    if (!portal_ptr) return fail(std::move(portal_ptr).error());
    auto portal = *portal_ptr;
    return run<Probe>(
        portal, deadline,
        [portal, deadline](Portal& p, Done<Probe> done) {
          if (auto connected = p.connect(); !connected)
            return done(fail("no remote-desktop portal: " + connected.error()));
          // Asked first and by the well-known name, so a portal the bus has to start is up by the
          // time its owner is looked up.
          call(p, portal, PORTAL_NAME, PORTAL_PATH, "org.freedesktop.DBus.Properties", "GetAll",
               g_variant_new("(s)", REMOTE_IFACE), G_VARIANT_TYPE("(a{sv})"), remaining_ms(deadline),
               [&p, portal, deadline, done](Result<Variant> reply) {
                 if (!reply) return done(fail("no remote-desktop portal: " + reply.error()));
                 Probe probe;
                 GVariant* properties = g_variant_get_child_value(reply->get(), 0);
                 GVariant* types =
                     g_variant_lookup_value(properties, "AvailableDeviceTypes", G_VARIANT_TYPE_UINT32);
                 GVariant* version = g_variant_lookup_value(properties, "version", G_VARIANT_TYPE_UINT32);
                 // types and version hold references of their own, so the dictionary can go before
                 // they are read.
                 g_variant_unref(properties);
                 // A property that is missing or not a uint32 looks up as null. Either one may be
                 // there without the other, so each is released separately.
                 if (!types || !version) {
                   if (types) g_variant_unref(types);
                   if (version) g_variant_unref(version);
                   return done(fail("no remote-desktop portal: its properties are not the interface's"));
                 }
                 probe.keyboard = (g_variant_get_uint32(types) & KEYBOARD) != 0;
                 probe.version = g_variant_get_uint32(version);
                 g_variant_unref(types);
                 g_variant_unref(version);
                 // Answers count only from the name's owner of this moment.
                 call(p, portal, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetNameOwner", g_variant_new("(s)", PORTAL_NAME), G_VARIANT_TYPE("(s)"),
                      remaining_ms(deadline),
                      [&p, portal, deadline, done, probe](Result<Variant> owner) mutable {
                        if (!owner) return done(fail("no remote-desktop portal: " + owner.error()));
                        const char* name = nullptr;
                        g_variant_get(owner->get(), "(&s)", &name);
                        // The owner changes when the portal restarts, say from :1.42 to :1.57. It
                        // is empty at the first probe, so this branch runs then too.
                        if (p.owner != name) {
                          // A portal started anew knows none of our sessions.
                          p.end_request();
                          p.forget_session();
                          p.owner = name;
                        }
                        p.version = probe.version;
                        // Read after the owner check, which may just have reset started.
                        probe.running = p.started;
                        // A running session needs no introspection: the form of its keys was
                        // settled when it was started.
                        if (probe.running) return done(probe);
                        introspect(p, portal, deadline, [done, probe](bool) { done(probe); });
                      });
               });
        },
        nullptr, "its properties");
  }

  // Whether the portal takes keysyms; a portal that will not tell gets key
  // codes, which every version takes.
  static void introspect(Portal& p, const PortalPtr& portal, Clock::time_point deadline,
                         std::function<void(bool)> done) {
    call(p, portal, p.owner.c_str(), PORTAL_PATH, "org.freedesktop.DBus.Introspectable", "Introspect",
         nullptr, G_VARIANT_TYPE("(s)"), remaining_ms(deadline), [&p, done](Result<Variant> reply) {
           // Set first, so that an error, unreadable XML and a missing method all end in key
           // codes. done is called in each case, or the probe would wait for its deadline.
           p.keysym = false;
           if (reply) {
             const char* xml = nullptr;
             g_variant_get(reply->get(), "(&s)", &xml);
             if (GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr)) {
               GDBusInterfaceInfo* iface = g_dbus_node_info_lookup_interface(node, REMOTE_IFACE);
               p.keysym = iface && g_dbus_interface_info_lookup_method(iface, "NotifyKeyboardKeysym");
               g_dbus_node_info_unref(node);
             }
           }
           done(p.keysym);
         });
  }

  // Learns which of the desktop's backends serve a remote desktop, and
  // hears when one of them ends. Listening comes first, so that none ends
  // unheard between the two.
  void watch_backends(Clock::time_point deadline) {
    auto portal = existing_portal();
    (void)run<bool>(
        portal, deadline,
        [portal, deadline](Portal& p, Done<bool> done) {
          if (!p.started || !p.bus || g_dbus_connection_is_closed(p.bus)) return done(true);
          p.backends.clear();
          if (!p.backend_subscription)
            p.backend_subscription = g_dbus_connection_signal_subscribe(
                p.bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                "/org/freedesktop/DBus", BACKEND_PREFIX, G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
                   gpointer data) {
                  if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(sss)"))) return;
                  const char* name = nullptr;
                  const char* old_owner = nullptr;
                  g_variant_get(args, "(&s&s&s)", &name, &old_owner, nullptr);
                  // The signal carries the name, its old owner and its new one. A non-empty old
                  // owner means someone gave the name up, even if another took it over at once; a
                  // name that has just appeared has an empty one and is ignored.
                  if (*old_owner) static_cast<Portal*>(data)->on_backend_gone(name);
                },
                &p, nullptr);
          call(p, portal, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
               "ListNames", nullptr, G_VARIANT_TYPE("(as)"), remaining_ms(deadline),
               [&p, portal, deadline, done](Result<Variant> reply) {
                 if (!reply) return done(true);
                 std::vector<std::string> names;
                 GVariantIter* iter = nullptr;
                 const char* name = nullptr;
                 g_variant_get(reply->get(), "(as)", &iter);
                 // The added dot keeps out names that merely begin alike:
                 // org.freedesktop.impl.portal.desktop.gtk matches,
                 // org.freedesktop.impl.portal.desktopx does not.
                 const std::string prefix = std::string(BACKEND_PREFIX) + ".";
                 while (g_variant_iter_next(iter, "&s", &name))
                   if (std::string_view(name).starts_with(prefix)) names.emplace_back(name);
                 g_variant_iter_free(iter);
                 // Without names there would be no reply to count down, so done has to be called
                 // here.
                 if (names.empty()) return done(true);
                 // Counts the replies still to come: with two backends it goes 2, 1, 0, and the
                 // last one calls done. Errors count down as well, so one silent backend does not
                 // hold up the others' result. A plain number will do, since the callbacks all run
                 // on the portal's thread.
                 auto left = std::make_shared<std::size_t>(names.size());
                 for (const auto& backend : names)
                   call(p, portal, backend.c_str(), PORTAL_PATH, "org.freedesktop.DBus.Introspectable",
                        "Introspect", nullptr, G_VARIANT_TYPE("(s)"), remaining_ms(deadline),
                        [&p, backend, left, done](Result<Variant> xml_reply) {
                          if (xml_reply) {
                            const char* xml = nullptr;
                            g_variant_get(xml_reply->get(), "(&s)", &xml);
                            if (GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr)) {
                              if (g_dbus_node_info_lookup_interface(node, BACKEND_IFACE))
                                p.backends.insert(backend);
                              g_dbus_node_info_unref(node);
                            }
                          }
                          if (--*left == 0) done(true);
                        });
               });
        },
        nullptr, "the list of its backends");
  }

  // Matches on the portal's unique name and this session's path, so a Closed from elsewhere is not
  // heard. The callback gets a plain pointer to p; forget_session drops the subscription while the
  // thread still keeps the Portal alive.
  static void watch_closed(Portal& p) {
    p.closed_subscription = g_dbus_connection_signal_subscribe(
        p.bus, p.owner.c_str(), SESSION_IFACE, "Closed", p.session.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) { static_cast<Portal*>(data)->on_closed(); },
        &p, nullptr);
  }

  // One request of the portal: the method's reply names a request object,
  // whose Response signal carries the answer. We listen before we ask, at
  // the path the portal will use. `accept` reads a granted answer.
  Status request(const char* method, Clock::time_point deadline,
                 std::function<GVariant*(Portal&, const std::string& token)> params,
                 std::function<Status(Portal&, const Answer&)> accept) {
    auto portal = existing_portal();
    std::string step = method;
    auto outcome = run<bool>(
        portal, deadline,
        [portal, method, step, deadline, params, accept](Portal& p, Done<bool> done) {
          if (!p.bus || g_dbus_connection_is_closed(p.bus))
            return done(fail("no remote-desktop portal: the bus closed"));
          // The session can end between two steps, when no request is pending and on_closed has
          // nobody to tell. The next step learns of it here.
          if (std::string_view(method) != "CreateSession" && p.session.empty())
            return done(fail("the desktop closed the remote-desktop session before it started"));
          // Closes a leftover session first, so that we hold one at most.
          if (std::string_view(method) == "CreateSession") p.close_session();
          std::string token = next_token();
          p.end_request();
          p.pending.path = p.request_path(token);
          // Whoever calls this takes it out of pending first, so it runs once at most. A refusal,
          // or an answer that accept turns down, also closes the session, so a failed step leaves
          // nothing half open.
          p.pending.done = [&p, step, accept, done](Result<Answer> answer) {
            p.end_request();
            if (!answer) return done(fail(std::move(answer).error()));
            if (answer->code != 0) {
              p.close_session();
              return done(
                  fail(fmt::format("the remote-desktop portal refused the keyboard: {} (answer {} to {})",
                                   answer_words(answer->code), answer->code, step)));
            }
            if (auto accepted = accept(p, *answer); !accepted) {
              p.close_session();
              return done(fail(std::move(accepted).error()));
            }
            done(true);
          };
          p.pending.subscription = g_dbus_connection_signal_subscribe(
              p.bus, p.owner.c_str(), REQUEST_IFACE, "Response", p.pending.path.c_str(), nullptr,
              G_DBUS_SIGNAL_FLAGS_NONE,
              [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
                 gpointer data) {
                auto& self = *static_cast<Portal*>(data);
                // The request may have been settled another way, by on_closed for example; a
                // signal after that is ignored.
                if (!self.pending.done) return;
                auto finish = std::exchange(self.pending.done, nullptr);
                if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(ua{sv})")))
                  return finish(fail(fmt::format("the remote-desktop portal answered in the shape {}",
                                                 g_variant_get_type_string(args))));
                Answer answer;
                GVariant* results = nullptr;
                // The @ format hands over a reference to the results, which the Answer then owns
                // until accept has read them.
                g_variant_get(args, "(u@a{sv})", &answer.code, &results);
                answer.results.reset(results);
                finish(std::move(answer));
              },
              &p, nullptr);
          // params puts the token into handle_token, and from it the portal derives the path
          // already subscribed to above.
          call(p, portal, p.owner.c_str(), PORTAL_PATH, REMOTE_IFACE, method, params(p, token),
               G_VARIANT_TYPE("(o)"), remaining_ms(deadline),
               [&p, step, path = p.pending.path](Result<Variant> reply) {
                 // A good reply is not the answer yet, so the request stays pending for the
                 // signal. An error counts only while this request is still the pending one;
                 // another path there means a newer request has taken its place.
                 if (reply || !p.pending.done || p.pending.path != path) return;
                 auto finish = std::exchange(p.pending.done, nullptr);
                 p.close_session();
                 finish(fail(fmt::format("the remote-desktop portal failed {}: {}", step, reply.error())));
               });
        },
        [](Portal& p) {
          // Nobody waits for the dialog any more: take it down, and the
          // session that was to come of it.
          p.end_request(true);
          // If the user granted the session just as the wait ran out, this closes it again, in
          // keeping with the timeout the caller is told of.
          p.close_session();
        },
        method);
    if (!outcome) return fail(std::move(outcome).error());
    return ok();
  }

  // Guards the pointer portal_, not what it points to, which belongs to the portal's thread.
  std::mutex thread_mutex_;
  PortalPtr portal_;
  // Held through a whole start. It is separate from thread_mutex_ so that key() and abandon() are
  // not blocked while a dialog is open.
  std::mutex start_mutex_;
};

}  // namespace

// Costs little: the thread and the connection are made at the first offered() or start().
std::unique_ptr<PortalKeyboard> make_portal_keyboard() {
  return std::make_unique<DesktopPortalKeyboard>();
}

}  // namespace quorvel::platform::linux_desktop
