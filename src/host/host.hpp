#pragma once

// The web-view application host, as the core uses it. One adapter per
// desktop implements it (GTK + WebKitGTK for the executable, FakeHost for
// the tests). Every method is one host operation, never product logic.
//
// Threading: methods marked [any thread] may be called from any thread.
// Methods marked [main thread] must run on the host's event-loop thread;
// post them with App::run_on_main_thread from elsewhere.

#include "host/state_registry.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {
class Platform;
}

namespace quorvel::host {

// Replies and events keep the order in which fields are written; files whose
// keys must come out sorted are built as nlohmann::json by their writers.
using Json = nlohmann::ordered_json;

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalRect&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  // The part of the monitor that panels and docks leave free; none when the
  // desktop does not say, which means the whole monitor.
  std::optional<PhysicalRect> work_area;
  bool operator==(const Monitor&) const = default;
};

// Where windows of ours may sit on a monitor: its work area, or all of it.
inline PhysicalRect work_area_of(const Monitor& m) {
  if (m.work_area && m.work_area->width > 0 && m.work_area->height > 0) return *m.work_area;
  return {m.position.x, m.position.y, m.size.width, m.size.height};
}

// The part of a window its page draws on: a rectangle with rounded corners,
// in logical pixels from the window's top-left corner.
struct WindowShape {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double radius = 0;
  bool operator==(const WindowShape&) const = default;
};

// Settings a window is created with. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  std::string title;
  std::string url = "index.html";  // path inside the embedded page
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool visible = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool focused = true;
  bool shadow = true;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool center = false;
  std::optional<Rgba> background_color;
  // A window created hidden loads its page when it is first shown, not at
  // creation: for a page that asks for its state when it starts, so a window
  // that may never be shown costs nothing until then.
  bool load_on_first_show = false;
  // A floating chip that must stay above every window, full-screen ones
  // included, without ever taking the keyboard: on a desktop with an
  // overlay layer for such windows (a Wayland compositor's layer shell) it
  // is drawn there; elsewhere it is an ordinary window of these settings.
  bool overlay_layer = false;
};

// One window of the application, found by its label.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;  // [any thread]

  // [main thread]
  virtual Status set_size(LogicalSize size) = 0;
  virtual Status set_position(PhysicalPosition position) = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status set_visible_on_all_workspaces(bool on) = 0;
  virtual Status set_ignore_cursor_events(bool ignore) = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Result<double> scale_factor() const = 0;
  virtual Status eval(const std::string& script) = 0;
  virtual Status close() = 0;

  // --- dictation: capsule presentation
  // Background colour of the native window and of its page, set again at
  // every capsule presentation so a transparent window stays transparent.
  // Desktops where creation settings already hold keep the default. [main thread]
  virtual Status set_background_color(Rgba color) {
    (void)color;
    return ok();
  }
  virtual Status set_page_background_color(Rgba color) {
    (void)color;
    return ok();
  }

  // --- dictation and transcript: floating chips
  // Whether the window shows as a popup outside the window manager's
  // stacking and focus: above every other window, a focused full-screen one
  // included, and never focused. Desktops without that distinction ignore
  // it. Takes effect the next time the window is shown. [main thread]
  virtual Status set_popup(bool on) {
    (void)on;
    return ok();
  }
  // What a transparent window shows of itself. Where the desktop cannot
  // show windows translucent (no compositor), the window is cut to this
  // shape, so the desktop beneath shows through the rest instead of black;
  // it follows the desktop when that changes. None: the whole window.
  // Desktops that always show translucency ignore it. [main thread]
  virtual Status set_visible_shape(std::optional<WindowShape> shape) {
    (void)shape;
    return ok();
  }
  // Runs `body` as an async function in the page and hands its result, as
  // JSON text, to `done` on the main thread. Desktops whose pages cannot
  // answer hand over "null" at once. [main thread]
  virtual void evaluate(const std::string& body, std::function<void(Result<std::string>)> done) {
    (void)body;
    done(std::string("null"));
  }
};

enum class WindowEventKind {
  CloseRequested,
  Destroyed,
  Focused,
  Unfocused,
  Moved,
  Resized,
  ScaleFactorChanged
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  std::string label;
  bool focused = false;
  // Set by the handler of CloseRequested to keep the window open.
  bool* prevent_close = nullptr;
};

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  bool has_visible_windows = false;  // Reopen
};

// A command from the page: its name, its JSON arguments object and the
// window it came from. The reply is one-shot and may be completed from any
// thread; replying twice is ignored.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(std::string error) = 0;
};

struct Invocation {
  std::string command;
  Json args = Json::object();
  std::string window_label;
  std::shared_ptr<Reply> reply;
};

// Global shortcuts. A handler runs on the main thread for every press and
// every release.
//
// [any thread] Every method may be called from any thread (the apply step
// runs on background threads too). The adapter makes the change on the main
// thread and the caller waits for its result, up to a limit of the
// adapter's; when the main thread does not take the change in time, the call
// fails with a text saying so and the change is never made later.
enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(const std::string& accelerator, ShortcutState)>;

// A shortcut the desktop binds for us: our id, what it does in the user's
// words, and the combination we would like ("CTRL+SHIFT+space"; empty: none).
struct DesktopShortcut {
  std::string id;
  std::string description;
  std::string preferred_trigger;
};

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Checks that an accelerator text ("CmdOrCtrl+Shift+Space") names
  // modifiers and one key; returns the error text of the host otherwise.
  virtual Status parse(const std::string& accelerator) const = 0;
  // Fails when the combination cannot be parsed or is held elsewhere.
  virtual Status register_shortcut(const std::string& accelerator, ShortcutHandler handler) = 0;
  virtual Status unregister(const std::string& accelerator) = 0;
  virtual Status unregister_all() = 0;
  virtual bool is_registered(const std::string& accelerator) const = 0;
  // Whether the keyboard as it is now has the combination's key at all; a
  // registration of one that has not fails for that reason, not a conflict.
  virtual bool key_available(const std::string&) const { return true; }

  // A desktop that keeps global shortcuts to itself (a Wayland session:
  // registrations here only see keys while one of our X windows, or another
  // XWayland one, has the focus). Its own keyboard settings or its shortcut
  // portal must bind them.
  virtual bool desktop_owns_shortcuts() const { return false; }
  // Asks the desktop's shortcut portal to bind `shortcuts`. `done` runs once
  // on the main thread: success only when the desktop bound every one of
  // them; after that `on_event` gets their presses and releases by id (on
  // the main thread).
  virtual void bind_desktop_shortcuts(std::vector<DesktopShortcut> shortcuts,
                                      std::function<void(const std::string& id, ShortcutState)> on_event,
                                      std::function<void(Status)> done) {
    (void)shortcuts;
    (void)on_event;
    done(fail("this desktop has no shortcut portal"));
  }
};

// Tray icon with a flat menu.
struct TrayItem {
  std::string id;
  std::string text;  // empty text with id "separator" is a separator
  bool enabled = true;
  bool separator = false;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> items;
  std::function<void(const std::string& item_id)> on_item;  // main thread
};

class Tray {
 public:
  virtual ~Tray() = default;
  // [any thread] Never waits on the main thread.
  virtual void set_item_text(const std::string& item_id, const std::string& text) = 0;
};

enum class DialogKind { Info, Warning, Error };

// The running application as the core sees it.
class App {
 public:
  virtual ~App() = default;

  // [any thread]
  virtual StateRegistry& states() = 0;
  template <typename T>
  bool manage(T value) {
    return states().manage<T>(std::move(value));
  }
  template <typename T>
  std::shared_ptr<T> state() {
    return states().try_get<T>();
  }

  // Windows by label; nullptr when no such window exists. [any thread]
  virtual std::shared_ptr<Window> window(const std::string& label) = 0;
  // [main thread]
  virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;

  // Events to the page. [any thread]
  virtual Status emit_all(const std::string& event, const Json& payload) = 0;
  virtual Status emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;

  // Posts work to the main thread; fails only when the loop is gone. [any thread]
  virtual Status run_on_main_thread(std::function<void()> work) = 0;
  virtual bool is_main_thread() const = 0;
  // Runs work on the host's task pool. [any thread]
  virtual void spawn_task(std::function<void()> work) = 0;

  // Per-application data folder (not created). [any thread]
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // Per-application cache folder (not created); none where the host has no such place.
  virtual Result<std::filesystem::path> app_cache_dir() const { return fail("no cache folder"); }
  // The command users start (which hands a launch to the running app).
  virtual Result<std::filesystem::path> launcher_path() const { return fail("no launcher"); }

  // Monitors and pointer, physical pixels. [main thread]
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual std::optional<Monitor> monitor_from_point(double x, double y) = 0;
  virtual Result<PhysicalPosition> cursor_position() = 0;

  // [main thread]
  virtual Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) = 0;
  virtual GlobalShortcuts& shortcuts() = 0;
  virtual void message_dialog(const std::string& title, const std::string& message, DialogKind kind) = 0;

  // Opens an address in the user's browser or a settings pane. [any thread]
  virtual Status open_url(const std::string& url) = 0;

  // [any thread]
  virtual void exit(int code) = 0;
  virtual void restart() = 0;

  // The desktop services that are not part of the web-view host.
  virtual platform::Platform& platform() = 0;
};

// Runs `work` on the main thread and waits for its result up to `limit`
// (no limit when nullopt). Runs inline when already on the main thread.
template <typename T>
Result<T> run_on_main_and_wait(App& app, std::function<T()> work,
                               std::optional<std::chrono::milliseconds> limit);
Status run_on_main_and_wait(App& app, std::function<void()> work,
                            std::optional<std::chrono::milliseconds> limit);

// --- Assembly -----------------------------------------------------------

using SetupFn = std::function<void(App&)>;
using WindowEventFn = std::function<void(App&, WindowEvent&)>;
using RunEventFn = std::function<void(App&, const RunEvent&)>;
using CommandFn = std::function<void(App&, Invocation)>;
// Called on a task-pool thread with the second process's arguments and
// working folder.
using SecondLaunchFn = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
using DeepLinkFn = std::function<void(App&, std::vector<std::string> urls)>;

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct AssetFile {
  std::string_view path;  // "/index.html", "/assets/index-abc.js"
  std::string_view brotli_bytes;
};

// What the manifest gives the host to build the application.
struct Context {
  Identity identity;
  std::vector<WindowConfig> windows;  // created hidden or shown before set-up
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
  std::vector<AssetFile> assets;
  // Checks whether a window may call a host command; an error text refuses.
  std::function<Status(const std::string& window_label, const std::string& command)> authorize;

  // --- Linux host adapter ---
  // The URL opener's scope for addresses the page asks to open.
  std::function<bool(const std::string& url)> opener_scope;
  // Brotli-compressed PNGs: "/32x32.png" (default window icon), "/tray.png".
  std::vector<AssetFile> icons;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Enters the event loop; never returns.
  [[noreturn]] virtual void run(RunEventFn on_run_event) = 0;
};

// The host services are registered in the order the builder is called.
class Builder {
 public:
  virtual ~Builder() = default;
  virtual void plugin_single_instance(SecondLaunchFn on_second_launch) = 0;
  virtual void plugin_opener() = 0;
  virtual void plugin_global_shortcut() = 0;
  virtual void plugin_updater() = 0;
  virtual void plugin_process() = 0;
  virtual void plugin_dialog() = 0;
  virtual void plugin_deep_link(DeepLinkFn on_open_url) = 0;
  virtual void setup(SetupFn setup) = 0;
  virtual void on_window_event(WindowEventFn handler) = 0;
  virtual void invoke_handler(CommandFn handler) = 0;
  virtual Result<std::unique_ptr<Runner>> build(Context context) = 0;
};

// Provided by the adapter linked into the program (or by the tests).
std::unique_ptr<Builder> make_builder();

// The first thing a process does. When another process of this application
// runs for this user, hands it this launch's arguments and ends this
// process, before anything else starts: with status 0 once the running one
// took them, or with one line on standard error and status 1 when it did
// not answer. Otherwise takes the instance lock, which the single-instance
// service of the builder then serves, and returns.
void hand_over_second_launch(const std::string& identifier);

// Next, for the process that stays: ends it with one line on standard error
// and status 1 when the host has no display to show its windows on, before
// crash reporting or anything else starts; otherwise returns.
void require_display();

}  // namespace quorvel::host

#include "host/host_wait.hpp"
