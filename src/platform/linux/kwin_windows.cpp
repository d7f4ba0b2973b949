/*
 * Lists KWin's windows by having KWin run a small script that reports them back over D-Bus. A
 * request looks up the bus name's present owner, draws a fresh nonce, writes and loads the script,
 * starts it, then turns its own main context until the report arrives or three seconds pass. The
 * incoming call leaves its text in a shared member, which is then parsed and given lasting numeric
 * ids. A mutex covers the whole exchange, since owner, nonce and report belong to one request at a
 * time. The callback object must be registered on the same context that the wait iterates.
 */
#include "platform/linux/kwin_windows.hpp"
#include "platform/linux/private_bus.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::platform::linux_desktop {

namespace {

constexpr const char* KWIN = "org.kde.KWin";
constexpr const char* PATH = "/com/quorvel/KwinWindows";
constexpr const char* INTERFACE = "com.quorvel.KwinWindows";
constexpr const char* INTROSPECTION =
    "<node><interface name='com.quorvel.KwinWindows'>"
    "<method name='Windows'><arg type='s' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

// Takes over the error and frees it, so the caller must not use it afterwards; a null error gives
// the fixed text.
std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// One script's report: a line per window, "id<TAB>active<TAB>pid<TAB>
// desktop file<TAB>class".
struct Reported {
  std::string internal_id;
  bool active = false;
  std::string app_id;
};

// Cuts off four tab-ended fields and leaves the rest of the line as the class, so a tab inside the
// class stays part of it. For "a<TAB>1<TAB>42<TAB><TAB>foo" the fields are "a", "1", "42" and "",
// and the app id falls back to "foo". The views point into `list`; only the strings stored in the
// result are copies.
std::vector<Reported> parse_report(std::string_view list) {
  std::vector<Reported> windows;
  while (!list.empty()) {
    auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    // A last line without a newline still counts: the remainder becomes empty and ends the loop
    // after this line.
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    std::vector<std::string_view> fields;
    for (int i = 0; i < 4; ++i) {
      auto tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      fields.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    // A line with fewer than four tabs, or without an id to key the window by, is dropped alone;
    // the others are still reported.
    if (fields.size() != 4 || fields[0].empty()) continue;
    Reported w;
    w.internal_id = fields[0];
    w.active = fields[1] == "1";
    // A Wayland window's app id is its desktop file's name; an X11 one
    // names only its class.
    w.app_id = fields[3].empty() ? std::string(line) : std::string(fields[3]);
    windows.push_back(std::move(w));
  }
  return windows;
}

class GioKwinWindows final : public KwinWindows {
 public:
  // Takes over the caller's references to both the context and the bus, which the destructor gives
  // back.
  GioKwinWindows(GMainContext* context, GDBusConnection* bus) : context_(context), bus_(bus) {}
  ~GioKwinWindows() override {
    // The registration carries `this` as its user data, so it has to end before the object does.
    // It is 0 when listen() was not reached or failed.
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_context_unref(context_);
  }
  GioKwinWindows(const GioKwinWindows&) = delete;
  GioKwinWindows& operator=(const GioKwinWindows&) = delete;

  bool listen() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, &error);
    if (!node) return false;
    static const GDBusInterfaceVTable VTABLE = {&GioKwinWindows::on_call, nullptr, nullptr, {}};
    // GDBus delivers calls to an object on the context that is thread default at registration.
    // With ours pushed, on_call runs only while wait_report() turns that context, in the thread
    // that holds the mutex.
    g_main_context_push_thread_default(context_);
    registration_ =
        g_dbus_connection_register_object(bus_, PATH, node->interfaces[0], &VTABLE, this, nullptr, &error);
    g_main_context_pop_thread_default(context_);
    // The registration holds its own reference to the interface description, so the parsed tree
    // can go.
    g_dbus_node_info_unref(node);
    if (error) g_error_free(error);
    return registration_ != 0;
  }

  Result<std::vector<NativeToplevel>> toplevels() override {
    std::lock_guard lock(mutex_);
    auto owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                      g_variant_new("(s)", KWIN), "(s)");
    if (!owner) return fail("KWin is not on the session bus: " + owner.error());
    // The unique name is looked up anew for each request, because a restarted KWin gets another
    // one and on_call compares senders with it.
    kwin_owner_ = string_of(owner->get());
    gchar* nonce_text = g_uuid_string_random();
    nonce_ = nonce_text;
    g_free(nonce_text);
    // Emptied before the script is loaded, so that wait_report() cannot take an earlier request's
    // list for this one's.
    report_.reset();

    auto file = write_script();
    if (!file) return fail(file.error());
    // Must be read before loadScript: afterwards our own number could be among them, and run()
    // would take it for another script's.
    auto taken = script_numbers();
    std::string plugin = "quorvel-windows-" + nonce_;
    auto loaded = call(KWIN, "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                       g_variant_new("(ss)", file->c_str(), plugin.c_str()), "(i)");
    Result<std::vector<NativeToplevel>> result = fail("KWin did not run our script");
    if (!loaded) {
      result = fail("KWin does not take scripts: " + loaded.error());
    } else {
      gint32 id = -1;
      g_variant_get(loaded->get(), "(i)", &id);
      // A negative number means that nothing was loaded, so no run is tried; the script is still
      // unloaded by its name below.
      bool ran = id >= 0 && run(id, taken);
      if (ran && wait_report())
        result = windows_of(*report_);
      else if (ran)
        result = fail("KWin's script did not report within the limit");
      else
        result = fail("KWin refused to run our script");
      (void)call(KWIN, "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                 g_variant_new("(s)", plugin.c_str()), nullptr);
    }
    // The file stays until the wait is over, since KWin reads the script from it, and is removed
    // on success and failure alike.
    g_remove(file->c_str());
    return result;
  }

 private:
  struct Reply {
    GVariant* value = nullptr;
    explicit Reply(GVariant* v) : value(v) {}
    // The moved-from reply is left null, so the variant is released once.
    Reply(Reply&& o) noexcept : value(std::exchange(o.value, nullptr)) {}
    ~Reply() {
      if (value) g_variant_unref(value);
    }
    GVariant* get() const { return value; }
  };

  static std::string string_of(GVariant* tuple) {
    const gchar* text = nullptr;
    // "&s" lends a pointer into the tuple; the text is copied on return and may outlive it.
    g_variant_get(tuple, "(&s)", &text);
    return text ? text : "";
  }

  // Blocks for at most three seconds. A floating `args` is consumed by the call, and a reply of
  // another type than `reply_type` comes back as an error; a null `reply_type` accepts whatever is
  // returned. A missing service is not started for the call.
  Result<Reply> call(const std::string& dest, const std::string& path, const char* interface,
                     const char* method, GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, dest.c_str(), path.c_str(), interface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &error);
    if (!reply) return fail(error_text(error));
    return Reply(reply);
  }

  // The numbers of the scripts KWin has loaded, as the objects it shows
  // for them at the root of its bus name ("/12"); none where it names them
  // otherwise.
  std::set<gint32> script_numbers() {
    std::set<gint32> numbers;
    auto xml = call(KWIN, "/", "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
    if (!xml) return numbers;
    GError* error = nullptr;
    GDBusNodeInfo* root = g_dbus_node_info_new_for_xml(string_of(xml->get()).c_str(), &error);
    g_clear_error(&error);
    if (!root) return numbers;
    for (GDBusNodeInfo** node = root->nodes; node && *node; ++node) {
      std::string_view name = (*node)->path ? (*node)->path : "";
      gint32 number = 0;
      auto [end, problem] = std::from_chars(name.data(), name.data() + name.size(), number);
      // The whole name must be a number: "12" is taken, while "Scripting" and "12a" are not.
      if (problem == std::errc() && end == name.data() + name.size() && !name.empty()) numbers.insert(number);
    }
    g_dbus_node_info_unref(root);
    return numbers;
  }

  // Runs our loaded script, number `id`. KWin 5 numbers a new script by how
  // many are loaded, so once one loaded before ours was unloaded, ours may
  // get the number of another that is still loaded: the object of that
  // number is the other's (already running, its run does nothing), and
  // ours is reached only by "start", which runs every loaded script not yet
  // running. `taken` are the numbers held before ours was loaded.
  bool run(gint32 id, const std::set<gint32>& taken) {
    // For example, with scripts 0, 1 and 2 loaded and 0 then unloaded, two remain and ours is
    // numbered 2 as well. `taken` is {1, 2}, so the direct calls are skipped and "start" is used.
    // "start" is also the last resort when neither object path answers.
    if (!taken.count(id)) {
      // KWin 5 shows a script's object at its number; later ones below
      // /Scripting.
      if (call(KWIN, "/" + std::to_string(id), "org.kde.kwin.Script", "run", nullptr, nullptr) ||
          call(KWIN, "/Scripting/Script" + std::to_string(id), "org.kde.kwin.Script", "run", nullptr,
               nullptr))
        return true;
    }
    return call(KWIN, "/Scripting", "org.kde.kwin.Scripting", "start", nullptr, nullptr).has_value();
  }

  // The script, in a file of our own that only we (and KWin, which runs as
  // us) may read. Nothing of another program's goes into its text.
  Result<std::string> write_script() {
    std::string source =
        "var all = workspace.clientList();\n"
        "var active = workspace.activeClient;\n"
        "var list = \"\";\n"
        "for (var i = 0; i < all.length; ++i) {\n"
        "  var w = all[i];\n"
        "  list += w.internalId + \"\\t\" + (w == active ? 1 : 0) + \"\\t\" + w.pid + \"\\t\" +\n"
        "      w.desktopFileName + \"\\t\" + w.resourceClass + \"\\n\";\n"
        "}\n"
        "callDBus(\"" +
        std::string(g_dbus_connection_get_unique_name(bus_)) + "\", \"" + PATH + "\", \"" + INTERFACE +
        "\", \"Windows\", \"" + nonce_ + "\", list);\n";
    std::string pattern = std::string(g_get_user_runtime_dir()) + "/quorvel-kwin-XXXXXX.js";
    // g_mkstemp_full replaces the X's in place, so it needs a writable, null-terminated buffer,
    // which afterwards holds the real name.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = g_mkstemp_full(name.data(), O_WRONLY, 0600);
    if (fd < 0) return fail("cannot write KWin's script in the runtime folder");
    bool written = ::write(fd, source.data(), source.size()) == static_cast<ssize_t>(source.size());
    ::close(fd);
    if (!written) {
      g_remove(name.data());
      return fail("cannot write KWin's script in the runtime folder");
    }
    return std::string(name.data());
  }

  // Gives true as soon as on_call has stored a report, even an empty one: a desktop without
  // windows is an answer, not a timeout.
  bool wait_report() {
    g_main_context_push_thread_default(context_);
    gint64 until = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
    bool timed_out = false;
    // The iteration below blocks until some source is ready, so without this timer a silent KWin
    // would hold it past the deadline. The clock check also bounds the wait when other events keep
    // the context busy.
    GSource* timer = g_timeout_source_new(3000);
    g_source_set_callback(
        timer,
        [](gpointer flag) {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, context_);
    while (!report_ && !timed_out && g_get_monotonic_time() < until) g_main_context_iteration(context_, TRUE);
    // The callback writes to a local variable, so the source must be gone before this function
    // returns.
    g_source_destroy(timer);
    g_source_unref(timer);
    g_main_context_pop_thread_default(context_);
    return report_.has_value();
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<GioKwinWindows*>(data);
    const gchar* nonce = nullptr;
    const gchar* list = nullptr;
    // GDBus has already checked the arguments against the introspection data, so both are strings
    // here. They are borrowed from `args`.
    g_variant_get(args, "(&s&s)", &nonce, &list);
    // Anyone on the bus may call us: only KWin, answering the script we
    // loaded just now, is heard.
    if (std::string_view(method) != "Windows" || !sender || self->kwin_owner_ != sender ||
        self->nonce_ != nonce) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "not expected");
      return;
    }
    // Copies the list out of the message; a second accepted call before the wait ends would
    // replace it.
    self->report_ = list;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  std::vector<NativeToplevel> windows_of(std::string_view list) {
    std::vector<NativeToplevel> windows;
    for (auto& reported : parse_report(list)) {
      // A window keeps the number it first got, and numbers are not reused because entries stay in
      // the map. If one report has a and b they get 1 and 2; a later one with b and c gives 2 and
      // 3.
      auto [at, fresh] = ids_.try_emplace(reported.internal_id, next_id_);
      if (fresh) ++next_id_;
      NativeToplevel window;
      window.id = at->second;
      window.app_id = std::move(reported.app_id);
      window.activated = reported.active;
      windows.push_back(std::move(window));
    }
    return windows;
  }

  std::mutex mutex_;
  GMainContext* context_;
  GDBusConnection* bus_;
  guint registration_ = 0;
  std::string kwin_owner_, nonce_;
  std::optional<std::string> report_;
  std::map<std::string, std::uint64_t> ids_;
  std::uint64_t next_id_ = 1;
};

}  // namespace

std::unique_ptr<KwinWindows> connect_kwin_windows() {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection* bus = connect_private_session_bus();
  g_main_context_pop_thread_default(context);
  if (!bus) {
    // No object owns the context yet, so it is released by hand. From the construction below on,
    // the destructor does it on the early return too.
    g_main_context_unref(context);
    return nullptr;
  }
  GError* error = nullptr;
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", KWIN), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  gboolean has = FALSE;
  if (owned) {
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
  }
  g_clear_error(&error);
  auto windows = std::make_unique<GioKwinWindows>(context, bus);
  if (!has || !windows->listen()) return nullptr;
  return windows;
}

}  // namespace quorvel::platform::linux_desktop
