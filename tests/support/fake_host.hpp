#pragma once

// An in-memory web-view host for tests. The thread that creates it stands in
// for the main thread: work posted with run_on_main_thread waits in a queue
// until the test pumps it. Every operation is recorded in the trace.

#include "host/host.hpp"
#include "support/fake_platform.hpp"
#include "support/trace.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace quorvel::testing {

struct EmittedEvent {
  std::chrono::steady_clock::time_point at;
  std::string target;  // window label, or "*" for all windows
  std::string event;
  host::Json payload;
};

class FakeHost;

class FakeWindow : public host::Window {
 public:
  FakeWindow(FakeHost& host, host::WindowConfig config);

  const std::string& label() const override { return config_.label; }
  Status set_size(host::LogicalSize size) override;
  Status set_position(host::PhysicalPosition position) override;
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Status set_always_on_top(bool on) override;
  Status set_visible_on_all_workspaces(bool on) override;
  Status set_ignore_cursor_events(bool ignore) override;
  Result<bool> is_visible() const override;
  Result<bool> is_focused() const override;
  Result<bool> is_minimized() const override;
  Result<host::PhysicalPosition> outer_position() const override;
  Result<host::PhysicalSize> outer_size() const override;
  Result<double> scale_factor() const override;
  Status eval(const std::string& script) override;
  Status close() override;

  // Inspection and scripting.
  const host::WindowConfig& config() const { return config_; }
  host::LogicalSize size() const;
  host::PhysicalPosition position() const;
  bool visible() const;
  bool always_on_top() const;
  bool ignores_cursor() const;
  void set_minimized(bool minimized);
  void fail_visibility_query(bool fail);
  std::vector<std::string> scripts() const;

  // --- dictation: capsule presentation
  Status set_background_color(host::Rgba color) override;
  Status set_page_background_color(host::Rgba color) override;
  void fail_show(std::optional<std::string> error);

  // --- floating chips: the shape the page draws
  Status set_visible_shape(std::optional<host::WindowShape> shape) override;
  std::optional<host::WindowShape> visible_shape() const;

 private:
  Status record(const std::string& op);

  FakeHost& host_;
  host::WindowConfig config_;
  mutable std::mutex mutex_;
  host::LogicalSize size_;
  host::PhysicalPosition position_;
  bool visible_ = false;
  bool focused_ = false;
  bool minimized_ = false;
  bool always_on_top_ = false;
  bool all_workspaces_ = false;
  bool ignore_cursor_ = false;
  bool fail_visibility_ = false;
  std::vector<std::string> scripts_;
  std::optional<std::string> show_error_;
  std::optional<host::WindowShape> shape_;
};

class FakeShortcuts : public host::GlobalShortcuts {
 public:
  explicit FakeShortcuts(FakeHost& host) : host_(host) {}
  Status parse(const std::string& accelerator) const override;
  Status register_shortcut(const std::string& accelerator, host::ShortcutHandler handler) override;
  Status unregister(const std::string& accelerator) override;
  Status unregister_all() override;
  bool is_registered(const std::string& accelerator) const override;
  bool key_available(const std::string& accelerator) const override;
  bool desktop_owns_shortcuts() const override;
  void bind_desktop_shortcuts(std::vector<host::DesktopShortcut> shortcuts,
                              std::function<void(const std::string&, host::ShortcutState)> on_event,
                              std::function<void(Status)> done) override;

  // A desktop that keeps global shortcuts to itself; its portal answers a
  // binding with `answer`.
  void own_desktop_shortcuts(Status answer);
  std::vector<host::DesktopShortcut> desktop_asked() const;
  // A press or release the desktop's portal reports.
  void desktop_event(const std::string& id, host::ShortcutState state);

  // A combination another application holds.
  void hold_elsewhere(const std::string& accelerator);
  // A combination whose key the keyboard does not have.
  void lack_key_of(const std::string& accelerator);
  std::vector<std::string> registered() const;
  // Runs the handler as the host would, on the (test) main thread.
  bool press(const std::string& accelerator);
  bool release(const std::string& accelerator);

 private:
  bool fire(const std::string& accelerator, host::ShortcutState state);
  FakeHost& host_;
  mutable std::mutex mutex_;
  std::map<std::string, host::ShortcutHandler> handlers_;
  std::set<std::string> held_elsewhere_;
  std::set<std::string> keys_missing_;
  std::optional<Status> desktop_answer_;
  std::vector<host::DesktopShortcut> desktop_asked_;
  std::function<void(const std::string&, host::ShortcutState)> desktop_handler_;
};

class FakeTray : public host::Tray {
 public:
  explicit FakeTray(host::TrayConfig config) : config_(std::move(config)) {}
  void set_item_text(const std::string& item_id, const std::string& text) override;
  std::string item_text(const std::string& item_id) const;
  const host::TrayConfig& config() const { return config_; }
  void click(const std::string& item_id) { config_.on_item(item_id); }

 private:
  host::TrayConfig config_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> texts_;
};

struct DialogShown {
  std::string title, message;
  host::DialogKind kind;
};

// True while a recording's begin thread or a transcription or polish
// thread, of this test or an earlier one, still runs.
bool recording_work_running();

class FakeHost : public host::App {
 public:
  FakeHost();
  ~FakeHost() override;

  // A host that lives until the process ends, for code that starts threads
  // which may outlive the test.
  static FakeHost& leaked();

  Trace& trace() { return trace_; }
  FakePlatform& fake_platform() { return platform_; }
  FakeShortcuts& fake_shortcuts() { return shortcuts_; }

  // --- main-thread queue
  // Runs queued work until the queue is empty; returns how many ran.
  std::size_t pump();
  // Pumps until `done` holds or `limit` passes; returns whether it held.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));
  void pump_for(std::chrono::milliseconds duration);
  // Refuse posted work, as a loop that has gone away would.
  void close_main_thread() { main_closed_ = true; }

  // --- scripting
  void set_data_dir(std::filesystem::path dir) { data_dir_ = std::move(dir); }
  void set_launcher_path(std::filesystem::path path) { launcher_ = std::move(path); }
  void set_monitors(std::vector<host::Monitor> monitors, std::optional<std::size_t> primary = 0);
  void set_cursor(host::PhysicalPosition position) { cursor_ = position; }
  void fail_tray(std::string error) { tray_error_ = std::move(error); }
  void fail_window_creation(std::string label) { failing_windows_.insert(std::move(label)); }

  // --- inspection
  std::vector<EmittedEvent> emitted() const;
  std::vector<EmittedEvent> emitted(const std::string& event) const;
  std::shared_ptr<FakeWindow> fake_window(const std::string& label);
  std::shared_ptr<FakeTray> tray() const;
  std::vector<std::string> opened_urls() const;
  std::vector<DialogShown> dialogs() const;
  std::optional<int> exit_code() const { return exit_code_; }
  int restarts() const { return restarts_; }

  // --- host::App
  host::StateRegistry& states() override { return states_; }
  std::shared_ptr<host::Window> window(const std::string& label) override;
  Result<std::shared_ptr<host::Window>> create_window(const host::WindowConfig& config) override;
  Status emit_all(const std::string& event, const host::Json& payload) override;
  Status emit_to(const std::string& label, const std::string& event, const host::Json& payload) override;
  Status run_on_main_thread(std::function<void()> work) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void spawn_task(std::function<void()> work) override;
  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> launcher_path() const override {
    if (launcher_.empty()) return fail("no launcher");
    return launcher_;
  }
  std::vector<host::Monitor> monitors() override;
  std::optional<host::Monitor> primary_monitor() override;
  std::optional<host::Monitor> monitor_from_point(double x, double y) override;
  Result<host::PhysicalPosition> cursor_position() override;
  Result<std::shared_ptr<host::Tray>> create_tray(host::TrayConfig config) override;
  host::GlobalShortcuts& shortcuts() override { return shortcuts_; }
  void message_dialog(const std::string& title, const std::string& message, host::DialogKind kind) override;
  Status open_url(const std::string& url) override;
  void exit(int code) override;
  void restart() override;
  platform::Platform& platform() override { return real_platform_ ? *real_platform_ : platform_; }
  // Serves the desktop services from a real desktop instead of the fake
  // (nullptr: the fake again); the fake stays reachable for scripting.
  void use_platform(platform::Platform* real) { real_platform_ = real; }

 private:
  Trace trace_;
  FakePlatform platform_;
  std::atomic<platform::Platform*> real_platform_{nullptr};
  FakeShortcuts shortcuts_;
  host::StateRegistry states_;
  std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  std::atomic<bool> main_closed_{false};
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::set<std::string> failing_windows_;
  std::vector<EmittedEvent> emitted_;
  std::filesystem::path data_dir_;
  std::filesystem::path launcher_;
  std::vector<host::Monitor> monitors_;
  std::optional<std::size_t> primary_ = 0;
  host::PhysicalPosition cursor_;
  std::optional<std::string> tray_error_;
  std::shared_ptr<FakeTray> tray_;
  std::vector<std::string> urls_;
  std::vector<DialogShown> dialogs_;
  std::optional<int> exit_code_;
  int restarts_ = 0;

  // --- shell: commands that wait off the main thread
 public:
  // While held, work given to spawn_task waits instead of starting.
  void hold_tasks();
  // Starts the held work and stops holding.
  void release_tasks();
  // Drops the held work without running it, as a pool that shuts down would.
  void drop_held_tasks();
  std::size_t held_tasks() const;

 private:
  bool holding_tasks_ = false;
  std::vector<std::function<void()>> held_tasks_;
};

// Records the order in which the program assembles the host.
class FakeBuilder : public host::Builder {
 public:
  explicit FakeBuilder(Trace& trace) : trace_(trace) {}
  void plugin_single_instance(host::SecondLaunchFn f) override;
  void plugin_opener() override { trace_.add("plugin:opener"); }
  void plugin_global_shortcut() override { trace_.add("plugin:global-shortcut"); }
  void plugin_updater() override { trace_.add("plugin:updater"); }
  void plugin_process() override { trace_.add("plugin:process"); }
  void plugin_dialog() override { trace_.add("plugin:dialog"); }
  void plugin_deep_link(host::DeepLinkFn f) override;
  void setup(host::SetupFn f) override;
  void on_window_event(host::WindowEventFn f) override;
  void invoke_handler(host::CommandFn f) override;
  Result<std::unique_ptr<host::Runner>> build(host::Context context) override;

  host::SecondLaunchFn second_launch;
  host::DeepLinkFn deep_link;
  host::SetupFn setup_fn;
  host::WindowEventFn window_event;
  host::CommandFn command;
  std::optional<host::Context> built_context;

 private:
  Trace& trace_;
};

// A reply that the test can wait on.
class CapturedReply : public host::Reply {
 public:
  void resolve(host::Json value) override;
  void reject(std::string error) override;
  // Waits for the reply; nullopt when none arrived in time.
  std::optional<Result<host::Json>> wait(std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool done() const;
  int replies() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Result<host::Json>> result_;
  int count_ = 0;
};

std::string demangled(const std::type_info& type);

}  // namespace quorvel::testing
