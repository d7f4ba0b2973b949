#include "host/gtk/gtk_host.hpp"
#include "support/log.hpp"

#include "host/gtk/x11.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::host {
namespace gtk {
namespace {

class GtkRunner : public Runner {
 public:
  explicit GtkRunner(GtkApp* app) : app_(app) {}
  [[noreturn]] void run(RunEventFn on_run_event) override { app_->run(std::move(on_run_event)); }

 private:
  GtkApp* app_;  // lives as long as the process
};

struct EarlyLaunches {
  std::mutex mutex;
  GtkApp* app = nullptr;  // set once the toolkit has started
  std::vector<std::pair<std::vector<std::string>, std::string>> waiting;
};

void hand_to(GtkApp* app, const SecondLaunchFn& on_launch, std::vector<std::string> args, std::string cwd) {
  app->spawn_task([app, on_launch, args = std::move(args), cwd = std::move(cwd)]() mutable {
    on_launch(*app, std::move(args), std::move(cwd));
  });
}

class GtkBuilder : public Builder {
 public:
  void plugin_single_instance(SecondLaunchFn on_second_launch) override {
    services_.single_instance = true;
    services_.on_second_launch = std::move(on_second_launch);
  }
  void plugin_opener() override { services_.opener = true; }
  void plugin_global_shortcut() override { services_.global_shortcut = true; }
  void plugin_updater() override { services_.updater = true; }
  void plugin_process() override { services_.process = true; }
  void plugin_dialog() override { services_.dialog = true; }
  void plugin_deep_link(DeepLinkFn on_open_url) override {
    services_.deep_link = true;
    services_.on_open_url = std::move(on_open_url);
  }
  void setup(SetupFn setup) override { services_.setup = std::move(setup); }
  void on_window_event(WindowEventFn handler) override { services_.on_window_event = std::move(handler); }
  void invoke_handler(CommandFn handler) override { services_.on_command = std::move(handler); }

  Result<std::unique_ptr<Runner>> build(Context context) override {
    auto args = own_command_line();
    // From the claim on, a second launch finds the lock held and hands its
    // arguments over: it must find the socket listening at once, not after
    // the toolkit and the web engine have started (seconds on a busy
    // machine, longer than a launch tries to connect). What arrives before
    // the application exists waits for it here.
    auto early = std::make_shared<EarlyLaunches>();
    if (services_.single_instance) {
      auto paths = single_instance::paths_for(context.identity.identifier);
      if (!paths) {
        log::err("[quorvel] single instance unavailable: {}", paths.error());
      } else {
        auto role = single_instance::claim_or_forward(*paths, args, working_folder());
        if (!role || *role == single_instance::Role::Forwarded) single_instance::end_second_launch(role);
        auto served =
            single_instance::serve(*paths, [early, on_launch = services_.on_second_launch](
                                               std::vector<std::string> launch_args, std::string cwd) {
              if (!on_launch) return;
              std::lock_guard lock(early->mutex);
              if (!early->app) {
                early->waiting.emplace_back(std::move(launch_args), std::move(cwd));
                return;
              }
              hand_to(early->app, on_launch, std::move(launch_args), std::move(cwd));
            });
        if (!served) log::err("[quorvel] single instance unavailable: {}", served.error());
      }
    }

    // The application lives until the process ends.
    auto* app = new GtkApp(std::move(context), services_);
    if (auto started = app->init_toolkit(args); !started) return fail(started.error());
    {
      std::lock_guard lock(early->mutex);
      early->app = app;
      for (auto& [launch_args, cwd] : early->waiting)
        hand_to(app, services_.on_second_launch, std::move(launch_args), std::move(cwd));
      early->waiting.clear();
    }
    return std::unique_ptr<Runner>(std::make_unique<GtkRunner>(app));
  }

 private:
  Services services_;
};

}  // namespace
}  // namespace gtk

void hand_over_second_launch(const std::string& identifier) {
  auto paths = gtk::single_instance::paths_for(identifier);
  // Without a runtime folder the builder says why; this launch goes on alone.
  if (!paths) return;
  auto role = gtk::single_instance::claim_or_forward(*paths, gtk::own_command_line(), gtk::working_folder());
  if (!role || *role == gtk::single_instance::Role::Forwarded) gtk::single_instance::end_second_launch(role);
}

void require_display() {
  // The toolkit opens the display that DISPLAY names, as this does; a start
  // that could show nothing says so here, before it starts anything.
  Display* display = XOpenDisplay(nullptr);
  if (!display) gtk::end_without_display();
  XCloseDisplay(display);
}

std::unique_ptr<Builder> make_builder() {
  return std::make_unique<gtk::GtkBuilder>();
}

}  // namespace quorvel::host
