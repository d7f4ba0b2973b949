// A host with no windows on screen: it runs the main-thread loop and keeps
// window state in memory. Enough to start the program where no desktop
// adapter is available.

#include "host/host.hpp"
#include "platform/platform.hpp"
#include "support/threads.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>

namespace quorvel::host {
namespace {

// Only visibility and position change after construction. The other setters report success and
// alter nothing, so outer_size() keeps answering with the size from the configuration even after
// set_size().
class HeadlessWindow : public Window {
 public:
  // Members are initialised in declaration order, so config_ must stay declared before visible_:
  // the flag is read from the member, because the parameter has already been moved from.
  explicit HeadlessWindow(WindowConfig config) : config_(std::move(config)), visible_(config_.visible) {}
  const std::string& label() const override { return config_.label; }
  Status set_size(LogicalSize) override { return ok(); }
  Status set_position(PhysicalPosition p) override {
    position_ = p;
    return ok();
  }
  Status show() override {
    visible_ = true;
    return ok();
  }
  Status hide() override {
    visible_ = false;
    return ok();
  }
  Status unminimize() override { return ok(); }
  Status set_focus() override { return ok(); }
  Status set_always_on_top(bool) override { return ok(); }
  Status set_visible_on_all_workspaces(bool) override { return ok(); }
  Status set_ignore_cursor_events(bool) override { return ok(); }
  Result<bool> is_visible() const override { return visible_; }
  Result<bool> is_focused() const override { return false; }
  Result<bool> is_minimized() const override { return false; }
  Result<PhysicalPosition> outer_position() const override { return position_; }
  Result<PhysicalSize> outer_size() const override {
    // The casts drop any fraction, so a width of 800.5 is reported as 800. Logical and physical
    // sizes coincide because scale_factor() is fixed at 1.0.
    return PhysicalSize{static_cast<std::uint32_t>(config_.width), static_cast<std::uint32_t>(config_.height)};
  }
  Result<double> scale_factor() const override { return 1.0; }
  Status eval(const std::string&) override { return ok(); }
  Status close() override { return ok(); }

 private:
  WindowConfig config_;
  bool visible_;
  PhysicalPosition position_;
};

// Gives callers a non-null subscription to hold. The callbacks handed over with it are discarded,
// so destroying it has nothing to cancel.
class NoSubscription : public platform::Subscription {};

class HeadlessPlatform : public platform::Platform {
 public:
  bool ax_is_trusted() override { return true; }
  Result<bool> ax_is_trusted_with_prompt() override { return true; }
  Result<platform::SubscriptionPtr> add_key_monitor(std::function<void(const platform::KeyEvent&)>) override {
    return std::make_unique<NoSubscription>();
  }
  Result<platform::SubscriptionPtr> on_screen_locked(std::function<void()>) override {
    return std::make_unique<NoSubscription>();
  }
  Result<platform::SubscriptionPtr> on_displays_slept(std::function<void()>) override {
    return std::make_unique<NoSubscription>();
  }
  Result<platform::SubscriptionPtr> on_screen_parameters_changed(std::function<void()>) override {
    return std::make_unique<NoSubscription>();
  }
  Status configure_floating_window(const std::string&, const platform::FloatingWindowSettings&) override {
    return ok();
  }
  void activate_application() override {}
  Result<platform::SubscriptionPtr> begin_activity(const std::string&) override {
    return std::make_unique<NoSubscription>();
  }
  platform::MicAuthorization mic_authorization() override { return platform::MicAuthorization::Authorized; }
  // Calls back before returning, on the caller's own thread, so the caller must not hold a lock
  // that `done` also takes. An empty `done` would throw.
  void request_mic_access(std::function<void(bool)> done) override { done(true); }
  Status open_settings_pane(const std::string&) override { return ok(); }
};

class HeadlessShortcuts : public GlobalShortcuts {
 public:
  Status parse(const std::string& a) const override {
    // Emptiness is the only test: "CmdOrCtrl+Shift+Space" and "x" both pass. register_shortcut()
    // does not go through this check.
    if (a.empty()) return fail("empty shortcut");
    return ok();
  }
  Status register_shortcut(const std::string& a, ShortcutHandler) override {
    // Only the presence of the key matters, so registering the same text twice succeeds and leaves
    // one entry. The handler is not stored and no press is ever delivered.
    registered_[a] = true;
    return ok();
  }
  Status unregister(const std::string& a) override {
    registered_.erase(a);
    return ok();
  }
  Status unregister_all() override {
    registered_.clear();
    return ok();
  }
  bool is_registered(const std::string& a) const override { return registered_.contains(a); }

 private:
  std::map<std::string, bool> registered_;
};

class HeadlessTray : public Tray {
 public:
  void set_item_text(const std::string&, const std::string&) override {}
};

class HeadlessApp : public App {
 public:
  StateRegistry& states() override { return states_; }
  std::shared_ptr<Window> window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    // The shared pointer is copied while the lock is held, so the caller's window stays alive
    // independently of the map.
    return it == windows_.end() ? nullptr : it->second;
  }
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override {
    std::lock_guard lock(mutex_);
    // The check and the insertion below share one lock, so two callers with the same label cannot
    // both succeed; the later one gets the error and the first window stays.
    if (windows_.contains(config.label)) return fail("a window with label `" + config.label + "` already exists");
    auto w = std::make_shared<HeadlessWindow>(config);
    windows_[config.label] = w;
    return std::shared_ptr<Window>(w);
  }
  Status emit_all(const std::string&, const Json&) override { return ok(); }
  Status emit_to(const std::string&, const std::string&, const Json&) override { return ok(); }
  // Work is queued even when the caller is already on the main thread, so it runs after everything
  // queued earlier and never inside this call.
  Status run_on_main_thread(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    // Notifying after the lock is released spares the woken thread from blocking on it again. One
    // wake-up is enough, as loop() is the only waiter.
    cv_.notify_one();
    return ok();
  }
  bool is_main_thread() const override { return std::this_thread::get_id() == main_id_; }
  void spawn_task(std::function<void()> work) override { (void)spawn_detached(std::move(work)); }
  Result<std::filesystem::path> app_data_dir() const override {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // An empty XDG_DATA_HOME counts as unset. The `/` binds tighter than the conditional, so
    // ".local/share" is added only to the home folder: HOME=/home/u gives
    // /home/u/.local/share/com.quorvel.app.
    std::filesystem::path base = xdg && *xdg ? xdg : std::filesystem::path(home ? home : "/") / ".local/share";
    return base / "com.quorvel.app";
  }
  std::vector<Monitor> monitors() override { return {primary()}; }
  std::optional<Monitor> primary_monitor() override { return primary(); }
  // The point is ignored, so even (5000, 5000), outside the 1920 by 1080 area, yields the one
  // monitor.
  std::optional<Monitor> monitor_from_point(double, double) override { return primary(); }
  Result<PhysicalPosition> cursor_position() override { return PhysicalPosition{}; }
  Result<std::shared_ptr<Tray>> create_tray(TrayConfig) override { return std::make_shared<HeadlessTray>(); }
  GlobalShortcuts& shortcuts() override { return shortcuts_; }
  void message_dialog(const std::string&, const std::string&, DialogKind) override {}
  Status open_url(const std::string&) override { return ok(); }
  // Ends the process at once, without running destructors or atexit handlers, so anything that
  // must be saved has to be written before this call.
  void exit(int code) override { std::_Exit(code); }
  void restart() override { std::_Exit(0); }
  platform::Platform& platform() override { return platform_; }

  [[noreturn]] void loop() {
    // Set before any queued work runs, so is_main_thread() is true inside that work. Until then
    // the id is the default one, which matches no running thread.
    main_id_ = std::this_thread::get_id();
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        // The predicate covers work queued before the loop started, whose notification nobody
        // heard, as well as spurious wake-ups.
        cv_.wait(lock, [&] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with the mutex released, because work may itself call window(), create_window() or
      // run_on_main_thread(), which lock the same non-recursive mutex.
      work();
    }
  }

 private:
  // The work area is left unset, so work_area_of() falls back to the full 1920 by 1080 rectangle
  // at the origin.
  static Monitor primary() { return Monitor{"headless", {0, 0}, {1920, 1080}, 1.0}; }

  StateRegistry states_;
  // Guards queue_ and windows_.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::map<std::string, std::shared_ptr<Window>> windows_;
  std::thread::id main_id_;
  HeadlessShortcuts shortcuts_;
  HeadlessPlatform platform_;
};

class HeadlessRunner : public Runner {
 public:
  HeadlessRunner(Context context, SetupFn setup) : context_(std::move(context)), setup_(std::move(setup)) {}
  [[noreturn]] void run(RunEventFn on_run_event) override {
    // Windows exist before the set-up function runs, so it can look them up by label. Results are
    // dropped: with a repeated label the first configuration wins and start-up continues.
    for (const auto& w : context_.windows) (void)app_.create_window(w);
    (void)app_.run_on_main_thread([this, on_run_event] {
      // Queued instead of called directly, so set-up runs inside loop(), once the main thread id
      // is known. Work that set-up posts runs after the Ready event, since both calls here belong
      // to one queue item.
      if (setup_) setup_(app_);
      if (on_run_event) on_run_event(app_, RunEvent{RunEventKind::Ready});
    });
    app_.loop();
  }

 private:
  HeadlessApp app_;
  Context context_;
  SetupFn setup_;
};

// Of everything registered here only the set-up function is kept; the plugin, window-event and
// command callbacks are dropped.
class HeadlessBuilder : public Builder {
 public:
  void plugin_single_instance(SecondLaunchFn) override {}
  void plugin_opener() override {}
  void plugin_global_shortcut() override {}
  void plugin_updater() override {}
  void plugin_process() override {}
  void plugin_dialog() override {}
  void plugin_deep_link(DeepLinkFn) override {}
  void setup(SetupFn setup) override { setup_ = std::move(setup); }
  void on_window_event(WindowEventFn) override {}
  void invoke_handler(CommandFn) override {}
  Result<std::unique_ptr<Runner>> build(Context context) override {
    // The set-up function is copied, so the builder still holds it after a build. If none was
    // given it stays empty, and run() skips it.
    return std::make_unique<HeadlessRunner>(std::move(context), setup_);
  }

 private:
  SetupFn setup_;
};

}  // namespace

// Sits outside the unnamed namespace so that other files can link to it. Each adapter supplies
// this same symbol, so a program links exactly one of them.
std::unique_ptr<Builder> make_builder() { return std::make_unique<HeadlessBuilder>(); }

}  // namespace quorvel::host
