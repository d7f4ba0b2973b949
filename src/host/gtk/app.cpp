#include "host/gtk/gobject_ptr.hpp"
#include "host/gtk/gtk_host.hpp"
#include "host/gtk/overlay_layer.hpp"
#include "manifest/assets.hpp"
#include "platform/linux/linux_platform.hpp"
#include "support/log.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include "host/gtk/x11.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace quorvel::host::gtk {
namespace {

gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  try {
    (*work)();
  } catch (const std::exception& e) {
    log::err("[quorvel] main-thread task failed: {}", e.what());
  } catch (...) {
    log::err("[quorvel] main-thread task failed");
  }
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

std::size_t pool_size() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n, 4, 8);
}

Monitor to_monitor(GdkMonitor* m, int index, const GdkRectangle& area) {
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  Monitor out;
  out.name = model && *model ? model : "monitor-" + std::to_string(index);
  out.position = {r.x * scale, r.y * scale};
  out.size = {static_cast<std::uint32_t>(r.width * scale), static_cast<std::uint32_t>(r.height * scale)};
  out.scale_factor = scale;
  // On X11 the work area comes from the window manager's struts of panels
  // and docks.
  if (area.width > 0 && area.height > 0)
    out.work_area =
        PhysicalRect{area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                     static_cast<std::uint32_t>(area.height * scale)};
  return out;
}

GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::Warning: return GTK_MESSAGE_WARNING;
    case DialogKind::Error: return GTK_MESSAGE_ERROR;
    case DialogKind::Info: break;
  }
  return GTK_MESSAGE_INFO;
}

Result<std::string> icon_bytes(const Context& context, std::string_view key) {
  for (const auto& icon : context.icons) {
    if (icon.path == key) return manifest::brotli_decompress(icon.brotli_bytes);
  }
  return fail("no embedded icon " + std::string(key));
}

// Writes an embedded icon where the tray can name it by file.
Result<std::filesystem::path> write_runtime_icon(const Context& context, std::string_view key,
                                                 const std::string& file_name) {
  auto png = icon_bytes(context, key);
  if (!png) return fail(png.error());
  auto base = private_runtime_dir(context.identity.identifier);
  if (!base) return fail(base.error());
  std::filesystem::path dir = *base / "icons";
  std::error_code ec;
  std::filesystem::create_directory(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
  std::filesystem::path tmp = dir / (file_name + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(png->data(), static_cast<std::streamsize>(png->size()));
    if (!out) return fail("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, dir / file_name, ec);
  if (ec) return fail("cannot write " + (dir / file_name).string() + ": " + ec.message());
  return dir;
}

// Owned by the app for its whole life.
WebKitSettings* page_settings(WebKitHardwareAccelerationPolicy policy) {
  WebKitSettings* settings = webkit_settings_new();
  g_object_ref_sink(settings);
  webkit_settings_set_hardware_acceleration_policy(settings, policy);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  return settings;
}

}  // namespace

void end_without_display() {
  const char* name = std::getenv("DISPLAY");
  std::string shown = name ? name : "";
  // One line, whatever the variable holds.
  std::ranges::replace_if(
      shown, [](unsigned char c) { return c < 0x20 || c == 0x7f; }, '?');
  std::string text =
      "Quorvel cannot start: it needs an X11 display (XWayland on a Wayland desktop), and " +
      (shown.empty() ? std::string("DISPLAY is not set") : "the X display " + shown + " cannot be opened");
  log::err("[quorvel] {}", text);
  std::fflush(nullptr);
  // Started from a menu or a desktop-bound key, nobody reads standard error.
  notify_desktop(text);
  std::_Exit(1);
}

void notify_desktop(const std::string& text) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return;
  }
  constexpr int ANSWER_MS = 3000;
  const char* SERVICE = "org.freedesktop.Notifications";
  const char* PATH = "/org/freedesktop/Notifications";
  // A server that reads markup would take a "<" or "&" in the text for it.
  bool markup = false;
  if (GVariant* caps = g_dbus_connection_call_sync(bus, SERVICE, PATH, SERVICE, "GetCapabilities", nullptr,
                                                   G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, ANSWER_MS,
                                                   nullptr, nullptr)) {
    GVariantIter* iter = nullptr;
    const char* cap = nullptr;
    g_variant_get(caps, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &cap)) markup = markup || std::strcmp(cap, "body-markup") == 0;
    g_variant_iter_free(iter);
    g_variant_unref(caps);
  }
  char* escaped = markup ? g_markup_escape_text(text.c_str(), -1) : g_strdup(text.c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("com.quorvel.app"));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, SERVICE, PATH, SERVICE, "Notify",
      g_variant_new("(susssasa{sv}i)", "Quorvel", 0u, "quorvel", "Quorvel", escaped, nullptr, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, ANSWER_MS, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  g_free(escaped);
  g_object_unref(bus);
}

void post_to_main(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), delete_posted);
}

bool is_page_url(std::string_view url) {
  std::string_view origin = PAGE_ORIGIN;
  if (!url.starts_with(origin)) return false;
  url.remove_prefix(origin.size());
  return url.empty() || url.front() == '/';
}

GtkApp::GtkApp(Context context, Services services)
    : context_(std::move(context)),
      services_(std::move(services)),
      main_thread_(std::this_thread::get_id()),
      pool_(pool_size()) {}

GtkApp::~GtkApp() = default;

Status GtkApp::init_toolkit(std::vector<std::string> launch_args) {
  launch_args_ = std::move(launch_args);
  for (std::size_t i = 1; i < launch_args_.size(); ++i) {
    for (const auto& scheme : context_.deep_link_schemes) {
      if (launch_args_[i].starts_with(scheme + "://")) start_urls_.push_back(launch_args_[i]);
    }
  }

  // Window positions and the pointer exist only on X11, so the windows go
  // there (through XWayland on a Wayland desktop) whatever GDK_BACKEND says:
  // some users set it to "wayland" for every program, and GDK would then
  // try nothing else. It is x11 for the toolkit's start alone and the user's
  // own value again afterwards, so that what this process starts (the page's
  // processes, the browser that opens a link, a restart) gets that value.
  // The only other threads by now are the idle task pool's, which read no
  // environment while it changes.
  gdk_set_allowed_backends("x11");
  g_set_prgname("quorvel");
  g_set_application_name(context_.identity.product_name.c_str());
  std::optional<std::string> user_backend;
  if (const char* backend = std::getenv("GDK_BACKEND")) user_backend = backend;
  ::setenv("GDK_BACKEND", "x11", 1);
  int argc = 0;
  bool opened = gtk_init_check(&argc, nullptr);
  // A chip that must show above full-screen native windows goes into the
  // Wayland desktop's overlay layer, the one place X11 windows never reach.
  if (opened && GDK_IS_X11_DISPLAY(gdk_display_get_default()))
    overlay_layer_display_ = open_overlay_layer_display();
  if (user_backend)
    ::setenv("GDK_BACKEND", user_backend->c_str(), 1);
  else
    ::unsetenv("GDK_BACKEND");
  if (!opened) end_without_display();
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return fail("the display is not an X11 display");

  // Work areas are kept until the window manager publishes new ones, which
  // it does as properties of the root window.
  GdkWindow* root = gdk_get_default_root_window();
  gdk_window_set_events(root,
                        static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
  gdk_window_add_filter(root, on_root_event, this);
  g_signal_connect(gdk_screen_get_default(), "monitors-changed", G_CALLBACK(on_monitors_changed), this);
  g_signal_connect(gdk_screen_get_default(), "size-changed", G_CALLBACK(on_monitors_changed), this);

  WebKitWebContext* web = webkit_web_context_get_default();
  // The engine's JavaScript library installs its fault handlers the first
  // time it is used. Using it here, while the host starts, rather than at the
  // page's first command, lets start-up put the crash handlers back in front
  // of them afterwards.
  g_object_unref(jsc_context_new());
  webkit_web_context_register_uri_scheme(
      web, PAGE_SCHEME,
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkApp*>(self)->serve_page_request(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, PAGE_SCHEME);

  // The page is simple: software rendering keeps every window in one small
  // web process.
  settings_ = page_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Except for the see-through chips. Without compositing the engine keeps
  // each view's last frame and lays every update over it, so where a pill
  // shrank or a dot moved the old pixels stay on screen under a compositor;
  // a composited view starts every frame clear. Without a compositor such a
  // window is cut to its pill, and there a composited view left the resting
  // capsule black: it composites only while the desktop does.
  see_through_settings_ = page_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto follow_compositor = [](GdkScreen* screen, gpointer settings) {
    webkit_settings_set_hardware_acceleration_policy(WEBKIT_SETTINGS(settings),
                                                     gdk_screen_is_composited(screen)
                                                         ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                         : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  };
  if (GdkScreen* screen = gdk_screen_get_default()) {
    follow_compositor(screen, see_through_settings_);
    g_signal_connect(screen, "composited-changed", G_CALLBACK(+follow_compositor), see_through_settings_);
  }

  if (auto png = icon_bytes(context_, "/32x32.png")) {
    GObjectPtr<GdkPixbufLoader> loader = adopt(gdk_pixbuf_loader_new());
    if (gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png->data()), png->size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get())) gtk_window_set_default_icon(pixbuf);
    }
  }

  shortcuts_ = std::make_unique<X11Shortcuts>();
  platform_ = platform::linux_desktop::make_platform([this](const std::string& label) -> GtkWindow* {
    auto w = host_window(label);
    return w && w->alive() ? w->gtk_window() : nullptr;
  });
  return ok();
}

void GtkApp::run(RunEventFn on_run_event) {
  for (const auto& config : context_.windows) {
    if (auto w = create_window(config); !w)
      log::err("[quorvel] window {} creation failed: {}", config.label, w.error());
  }
  // A request to end from outside (logout, shutdown, Ctrl+C in a terminal)
  // lets the application keep what it holds in memory, then ends the
  // process as a quit does.
  on_run_event_ = on_run_event;
  for (int number : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        number,
        [](gpointer self) -> gboolean {
          static_cast<GtkApp*>(self)->end_on_signal();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  post_to_main([this, on_run_event = std::move(on_run_event)] {
    if (services_.setup) services_.setup(*this);
    if (on_run_event) on_run_event(*this, RunEvent{RunEventKind::Ready});
    if (services_.deep_link && services_.on_open_url && !start_urls_.empty()) {
      services_.on_open_url(*this, start_urls_);
    }
  });
  gtk_main();
  // Nothing quits the loop; should it end anyway, the process ends with it.
  std::fflush(nullptr);
  std::_Exit(0);
}

std::shared_ptr<Window> GtkApp::window(const std::string& label) {
  return host_window(label);
}

std::shared_ptr<GtkHostWindow> GtkApp::host_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Window>> GtkApp::create_window(const WindowConfig& config) {
  if (!is_main_thread()) return fail("windows are created on the main thread");
  WebKitWebView* related = nullptr;
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.contains(config.label))
      return fail("a window with label `" + config.label + "` already exists");
    // Every view shares the first live one's web process.
    for (const auto& [label, w] : windows_) {
      if (w->alive()) {
        related = w->web_view();
        break;
      }
    }
  }
  auto window = std::make_shared<GtkHostWindow>(*this, config);
  if (auto built = window->build(related, config.transparent ? see_through_settings_ : settings_); !built)
    return fail(built.error());
  {
    std::lock_guard lock(windows_mutex_);
    windows_[config.label] = window;
  }
  return std::shared_ptr<Window>(window);
}

void GtkApp::window_event(WindowEvent& event) {
  if (services_.on_window_event) services_.on_window_event(*this, event);
}

void GtkApp::window_destroyed(const std::string& label) {
  std::shared_ptr<GtkHostWindow> gone;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    gone = std::move(it->second);
    windows_.erase(it);
  }
  WindowEvent event{WindowEventKind::Destroyed, label};
  window_event(event);
}

std::string GtkApp::dispatch_script(const std::string& event, const Json& payload) {
  Json message = Json::object();
  message["event"] = event;
  message["payload"] = payload;
  // ASCII-only JSON is a valid script expression whatever the payload holds.
  return "window.__quorvelDispatch && window.__quorvelDispatch(" +
         message.dump(-1, ' ', true, Json::error_handler_t::replace) + ");";
}

Status GtkApp::deliver(const std::shared_ptr<GtkHostWindow>& window, const std::string& script) {
  post_to_main([window, script] {
    if (window->alive()) (void)window->eval(script);
  });
  return ok();
}

Status GtkApp::emit_all(const std::string& event, const Json& payload) {
  std::string script = dispatch_script(event, payload);
  std::vector<std::shared_ptr<GtkHostWindow>> targets;
  {
    std::lock_guard lock(windows_mutex_);
    for (const auto& [label, w] : windows_) targets.push_back(w);
  }
  for (const auto& w : targets) (void)deliver(w, script);
  return ok();
}

Status GtkApp::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  if (auto w = host_window(label)) return deliver(w, dispatch_script(event, payload));
  return ok();
}

Status GtkApp::run_on_main_thread(std::function<void()> work) {
  post_to_main(std::move(work));
  return ok();
}

void GtkApp::spawn_task(std::function<void()> work) {
  pool_.spawn(std::move(work));
}

Result<std::filesystem::path> GtkApp::app_data_dir() const {
  const char* data = g_get_user_data_dir();
  if (!data || !*data) return fail("no user data folder");
  return std::filesystem::path(data) / context_.identity.identifier;
}

Result<std::filesystem::path> GtkApp::app_cache_dir() const {
  const char* cache = g_get_user_cache_dir();
  if (!cache || !*cache) return fail("no user cache folder");
  return std::filesystem::path(cache) / context_.identity.identifier;
}

Result<std::filesystem::path> GtkApp::launcher_path() const {
  // Beside the application in a build folder; in the installed tree the
  // application is in libexec and the launcher in bin.
  std::error_code ec;
  auto here = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec || here.empty()) return fail("the program's own path cannot be read");
  auto beside = here / "quorvel";
  if (std::filesystem::exists(beside, ec)) return beside;
  auto installed = (here / QUORVEL_BINDIR_FROM_APP / "quorvel").lexically_normal();
  if (std::filesystem::exists(installed, ec)) return installed;
  return fail("no launcher beside " + here.string());
}

std::vector<Monitor> GtkApp::monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  int n = gdk_display_get_n_monitors(display);
  if (work_areas_.size() != static_cast<std::size_t>(n)) {
    work_areas_.assign(static_cast<std::size_t>(n), GdkRectangle{});
    for (int i = 0; i < n; ++i)
      gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &work_areas_[i]);
  }
  for (int i = 0; i < n; ++i)
    out.push_back(to_monitor(gdk_display_get_monitor(display, i), i, work_areas_[i]));
  return out;
}

std::optional<Monitor> GtkApp::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (!primary) return std::nullopt;
  auto all = monitors();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (gdk_display_get_monitor(display, static_cast<int>(i)) == primary) return all[i];
  }
  GdkRectangle area;
  gdk_monitor_get_workarea(primary, &area);
  return to_monitor(primary, 0, area);
}

GdkFilterReturn GtkApp::on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  // The work areas live in several root properties (the current desktop's
  // among them), and the root's properties change seldom: any change drops
  // what is kept.
  if (static_cast<const XEvent*>(xevent)->type == PropertyNotify)
    static_cast<GtkApp*>(self)->work_areas_.clear();
  return GDK_FILTER_CONTINUE;
}

void GtkApp::on_monitors_changed(GdkScreen*, gpointer self) {
  static_cast<GtkApp*>(self)->work_areas_.clear();
}

std::optional<Monitor> GtkApp::monitor_from_point(double x, double y) {
  for (const auto& m : monitors()) {
    double left = m.position.x, top = m.position.y;
    if (x >= left && x < left + m.size.width && y >= top && y < top + m.size.height) return m;
  }
  return std::nullopt;
}

Result<PhysicalPosition> GtkApp::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display");
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  ::Window root_return, child;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned mask = 0;
  // Root coordinates from the server are physical pixels already.
  if (!XQueryPointer(x, DefaultRootWindow(x), &root_return, &child, &root_x, &root_y, &win_x, &win_y,
                     &mask)) {
    return fail("the pointer is on another screen");
  }
  return PhysicalPosition{root_x, root_y};
}

Result<std::shared_ptr<Tray>> GtkApp::create_tray(TrayConfig config) {
  if (!is_main_thread()) return fail("the tray is created on the main thread");
  // The indicator builds happily with nobody to show it; the caller then
  // needs another way to offer the menu.
  if (!tray_host_present())
    return fail(
        "no tray on this desktop (no status notifier host on the session bus, no system tray on the "
        "display)");
  auto dir = write_runtime_icon(context_, "/tray.png", "quorvel-tray.png");
  if (!dir) return fail(dir.error());
  auto tray = AppIndicatorTray::create(std::move(config), *dir, "quorvel-tray");
  if (!tray) return fail(tray.error());
  trays_.push_back(*tray);
  return std::shared_ptr<Tray>(*tray);
}

GlobalShortcuts& GtkApp::shortcuts() {
  return *shortcuts_;
}

void GtkApp::message_dialog(const std::string& title, const std::string& message, DialogKind kind) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(kind),
                                             GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (auto main = host_window("main");
      main && main->alive() && gtk_widget_get_visible(GTK_WIDGET(main->gtk_window()))) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), main->gtk_window());
  }
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Shown without waiting; the answer only closes it.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

Status GtkApp::open_url(const std::string& url) {
  // An argument vector, never a shell; and nothing xdg-open could take for
  // an option of its own.
  if (url.empty() || url.front() == '-') return fail("not an address: " + url);
  const gchar* argv[] = {"xdg-open", url.c_str(), nullptr};
  GError* raw = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL), nullptr,
                     nullptr, nullptr, &raw)) {
    GErrorPtr error(raw);
    return fail(std::string("cannot open ") + url + ": " + (error ? error->message : "unknown error"));
  }
  return ok();
}

void GtkApp::open_refused_navigation(const std::string& url, bool user_initiated) {
  if (user_initiated && context_.opener_scope && context_.opener_scope(url)) {
    if (auto opened = open_url(url); !opened) log::err("[quorvel] {}", opened.error());
    return;
  }
  log::err("[quorvel] refused navigation to {}", scheme_and_host(url));
}

// A path or query may carry a sign-in code or a token; logs get neither.
std::string scheme_and_host(const std::string& url) {
  gchar* scheme = nullptr;
  gchar* host = nullptr;
  if (!g_uri_split(url.c_str(), G_URI_FLAGS_NON_DNS, &scheme, nullptr, &host, nullptr, nullptr, nullptr,
                   nullptr, nullptr) ||
      !scheme) {
    g_free(scheme);
    g_free(host);
    return "an address that is not a URL";
  }
  std::string out = std::string(scheme) + ":";
  if (host && *host) out += std::string("//") + host;
  g_free(scheme);
  g_free(host);
  return out;
}

void GtkApp::end_on_signal() {
  log::out("[quorvel] asked to end; finishing up");
  if (on_run_event_) on_run_event_(*this, RunEvent{RunEventKind::Exit});
  GtkApp::exit(0);
}

void GtkApp::exit(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

void GtkApp::restart() {
  std::fflush(nullptr);
  auto args = launch_args_.empty() ? own_command_line() : launch_args_;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Descriptors of ours are close-on-exec; the instance lock goes with them
  // and the new image takes it again.
  ::execv("/proc/self/exe", argv.data());
  log::err("[quorvel] restart failed: {}", std::strerror(errno));
  std::_Exit(1);
}

}  // namespace quorvel::host::gtk
