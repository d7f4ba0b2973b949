#pragma once

// The web-view host on Linux: GTK 3 windows, each with a WebKitGTK view
// showing the embedded page. Internal to the adapter (and its tests).
//
// Every GTK, GDK and WebKit call happens on the main thread, the thread
// that built the application and runs the GLib default main loop; other
// threads reach it only through post_to_main.

#include "host/gtk/single_instance.hpp"
#include "host/host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace quorvel::host::gtk {

// Queues work on the default main context; never runs it inline, also not
// when called on the main thread. Works before the loop starts.
void post_to_main(std::function<void()> work);

// The page's custom scheme and the one origin whose pages get commands.
inline constexpr const char* PAGE_SCHEME = "quorvel";
inline constexpr const char* PAGE_ORIGIN = "quorvel://localhost";
bool is_page_url(std::string_view url);
// "https://example.com" of an address, for logs; never its path or query.
std::string scheme_and_host(const std::string& url);

// A small fixed set of worker threads for background work.
class TaskPool {
 public:
  explicit TaskPool(std::size_t workers);
  void spawn(std::function<void()> work);

 private:
  void work_loop();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// The host services and handlers the builder collected.
struct Services {
  bool single_instance = false;
  SecondLaunchFn on_second_launch;
  bool opener = false;
  bool global_shortcut = false;
  bool updater = false;
  bool process = false;
  bool dialog = false;
  bool deep_link = false;
  DeepLinkFn on_open_url;
  SetupFn setup;
  WindowEventFn on_window_event;
  CommandFn on_command;
};

class GtkApp;

class GtkHostWindow : public Window {
 public:
  GtkHostWindow(GtkApp& app, WindowConfig config);
  ~GtkHostWindow() override;

  // Creates the GTK window and its web view; `related` shares its web
  // process. [main thread]
  Status build(WebKitWebView* related, WebKitSettings* settings);

  const std::string& label() const override { return config_.label; }
  Status set_size(LogicalSize size) override;
  Status set_position(PhysicalPosition position) override;
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Status set_always_on_top(bool on) override;
  Status set_visible_on_all_workspaces(bool on) override;
  Status set_ignore_cursor_events(bool ignore) override;
  Status set_popup(bool on) override;
  Status set_visible_shape(std::optional<WindowShape> shape) override;
  Result<bool> is_visible() const override;
  Result<bool> is_focused() const override;
  Result<bool> is_minimized() const override;
  Result<PhysicalPosition> outer_position() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<double> scale_factor() const override;
  Status eval(const std::string& script) override;
  Status close() override;

  // Adapter-side operations. [main thread]
  Status destroy();
  Status start_dragging();
  Status toggle_maximize();
  bool alive() const { return window_ != nullptr; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  const WindowConfig& config() const { return config_; }
  // The page's address now, "" before the first load.
  std::string page_url() const;
  // The shape the page draws, and whether the window is cut to it now.
  std::optional<WindowShape> visible_shape() const { return shape_; }
  bool cut_to_shape() const { return cut_; }

  void evaluate(const std::string& body, std::function<void(Result<std::string>)> done) override;

 private:
  Status usable() const;
  void fix_size(int width, int height);
  void connect_signals();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static void on_scale_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer self);
  static void on_composited_changed(GdkScreen*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  void fire(WindowEventKind kind, bool focused = false);
  void apply_shape();
  void apply_input_shape();
  void tell_page_cut();

  GtkApp& app_;
  WindowConfig config_;
  GtkWindow* window_ = nullptr;  // owned by GTK; null once destroyed
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool minimized_ = false;
  int last_x_ = 0, last_y_ = 0, last_w_ = 0, last_h_ = 0;
  int scale_ = 1;
  // A frameless chip that never takes the focus shows as an override-redirect
  // popup; the preview's error chip, which takes the focus, turns it off.
  bool popup_ = false;
  // The Wayland display whose overlay layer the window is drawn in, null for
  // an X11 window; and where it was last put, which such a surface cannot
  // be asked.
  GdkDisplay* layer_display_ = nullptr;
  std::optional<PhysicalPosition> layer_position_;
  // Physical pixels a logical one is worth in the positions this window is
  // given and reports: the X11 display's, also for a window drawn on the
  // Wayland one, since all positions come from X11.
  int pixel_scale() const;
  bool ignore_cursor_ = false;
  // Without a compositor the window is cut to the shape its page draws.
  std::optional<WindowShape> shape_;
  bool cut_ = false;
  GdkScreen* screen_ = nullptr;
  gulong composited_handler_ = 0;
  // The last primary press in the page, for a drag the page asks for.
  struct Press {
    guint button = 0;
    gint root_x = 0, root_y = 0;
    guint32 time = 0;
  };
  std::optional<Press> last_press_;
  // The page's address while its load waits for the window's first show.
  std::string deferred_url_;
  static void on_first_show(GtkWidget*, gpointer self);
};

class X11Shortcuts;
class AppIndicatorTray;

class GtkApp : public App {
 public:
  GtkApp(Context context, Services services);
  ~GtkApp() override;

  // Opens the display and sets up the web context. [main thread]
  Status init_toolkit(std::vector<std::string> launch_args);
  [[noreturn]] void run(RunEventFn on_run_event);

  // host::App
  StateRegistry& states() override { return states_; }
  std::shared_ptr<Window> window(const std::string& label) override;
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  Status emit_all(const std::string& event, const Json& payload) override;
  Status emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  Status run_on_main_thread(std::function<void()> work) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void spawn_task(std::function<void()> work) override;
  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> app_cache_dir() const override;
  Result<std::filesystem::path> launcher_path() const override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  std::optional<Monitor> monitor_from_point(double x, double y) override;
  Result<PhysicalPosition> cursor_position() override;
  Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) override;
  GlobalShortcuts& shortcuts() override;
  void message_dialog(const std::string& title, const std::string& message, DialogKind kind) override;
  Status open_url(const std::string& url) override;
  [[noreturn]] void exit(int code) override;
  [[noreturn]] void restart() override;
  platform::Platform& platform() override { return *platform_; }

  // For the windows. [main thread]
  const Context& context() const { return context_; }
  // The Wayland display whose overlay layer takes the windows that ask for
  // it, or null where the desktop has none (an X11 desktop among them).
  GdkDisplay* overlay_layer_display() const { return overlay_layer_display_; }
  std::shared_ptr<GtkHostWindow> host_window(const std::string& label);
  void window_event(WindowEvent& event);
  void window_destroyed(const std::string& label);
  // `message` is an object with a string "command".
  void handle_page_message(GtkHostWindow& window, Json message, std::shared_ptr<Reply> reply);
  void serve_page_request(WebKitURISchemeRequest* request);
  void open_refused_navigation(const std::string& url, bool user_initiated);

 private:
  [[noreturn]] void end_on_signal();
  void handle_host_command(GtkHostWindow& window, const std::string& command, const Json& args,
                           const std::shared_ptr<Reply>& reply);
  Status deliver(const std::shared_ptr<GtkHostWindow>& window, const std::string& script);
  static std::string dispatch_script(const std::string& event, const Json& payload);

  Context context_;
  Services services_;
  StateRegistry states_;
  std::thread::id main_thread_;
  TaskPool pool_;
  std::vector<std::string> launch_args_;
  std::vector<std::string> start_urls_;
  RunEventFn on_run_event_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkHostWindow>> windows_;
  WebKitSettings* settings_ = nullptr;
  WebKitSettings* see_through_settings_ = nullptr;  // for transparent windows

  std::unique_ptr<X11Shortcuts> shortcuts_;
  std::unique_ptr<platform::Platform> platform_;
  std::vector<std::shared_ptr<AppIndicatorTray>> trays_;

  // The work area of each monitor, read from the window manager once and
  // kept until it announces new ones or the monitors change: the display
  // watcher lists the monitors every second, and each fresh read costs
  // round trips to the X server. [main thread]
  std::vector<GdkRectangle> work_areas_;
  GdkDisplay* overlay_layer_display_ = nullptr;
  static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer self);
  static void on_monitors_changed(GdkScreen*, gpointer self);
};

// Global shortcuts as passive key grabs on the X root window. Callable from
// any thread: the grabs are made on the main thread, and a caller elsewhere
// waits for them (up to two seconds; a change that did not begin by then
// fails and is never made).
struct Accelerator {
  unsigned modifiers = 0;  // X modifier masks: Shift, Control, Mod1 (Alt), Mod4 (Super)
  unsigned long keysym = 0;
  bool operator==(const Accelerator&) const = default;
  auto operator<=>(const Accelerator&) const = default;
};
Result<Accelerator> parse_accelerator(std::string_view text);

class X11Shortcuts : public GlobalShortcuts {
 public:
  X11Shortcuts();
  ~X11Shortcuts() override;
  Status parse(const std::string& accelerator) const override;
  Status register_shortcut(const std::string& accelerator, ShortcutHandler handler) override;
  Status unregister(const std::string& accelerator) override;
  Status unregister_all() override;
  bool is_registered(const std::string& accelerator) const override;
  bool key_available(const std::string& accelerator) const override;
  bool desktop_owns_shortcuts() const override;
  void bind_desktop_shortcuts(std::vector<DesktopShortcut> shortcuts,
                              std::function<void(const std::string& id, ShortcutState)> on_event,
                              std::function<void(Status)> done) override;

 private:
  struct Entry {
    std::string text;
    ShortcutHandler handler;
    int keycode = 0;  // 0 while the keyboard has no key for it
    unsigned modifiers = 0;
    bool held = false;
    // The Caps Lock and Num Lock masks grabbed with it.
    std::vector<unsigned> lock_masks;
  };
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self);
  static void on_keys_changed(GdkKeymap*, gpointer self);
  // [main thread]; the public methods bring every change here.
  Status grab(const std::string& accelerator, ShortcutHandler handler);
  Status grab_code(const std::string& accelerator, int keycode, unsigned modifiers,
                   std::vector<unsigned>& lock_masks);
  // Grabs every shortcut again by the key codes of the keyboard map now.
  void regrab_all();
  void ungrab(const Entry& entry);
  std::vector<unsigned> ignored_mask_combinations() const;

  std::map<Accelerator, Entry> entries_;
  bool filter_installed_ = false;
  gulong keymap_handler_ = 0;
  std::shared_ptr<class PortalShortcuts> portal_;
};

// Whether anything on this desktop would show a tray icon: a status
// notifier watcher with a host registered on the session bus, or an owner
// of the X screen's system tray selection. [main thread]
bool tray_host_present();

// The tray icon through AppIndicator, with a flat menu.
class AppIndicatorTray : public Tray, public std::enable_shared_from_this<AppIndicatorTray> {
 public:
  static Result<std::shared_ptr<AppIndicatorTray>> create(TrayConfig config,
                                                          const std::filesystem::path& icon_dir,
                                                          const std::string& icon_name);
  ~AppIndicatorTray() override;
  void set_item_text(const std::string& item_id, const std::string& text) override;

 private:
  explicit AppIndicatorTray(TrayConfig config) : config_(std::move(config)) {}
  static void on_activate(GtkMenuItem* item, gpointer self);
  TrayConfig config_;
  gpointer indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
};

// Ends the process, with one line on standard error and status 1, when no
// X display can be opened.
[[noreturn]] void end_without_display();
// Shows `text` as a desktop notification, where the session has a
// notifications service; nothing where it has none.
void notify_desktop(const std::string& text);

}  // namespace quorvel::host::gtk
