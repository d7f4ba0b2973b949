#include "shell/tray.hpp"

#include "support/log.hpp"

namespace quorvel::tray {
namespace {
std::mutex GUARD_MUTEX;
platform::SubscriptionPtr GUARD;
}  // namespace

Status init(host::App& app) {
  host::TrayConfig config;
  config.id = "main";
  config.tooltip = "Quorvel";
  config.items = {{"settings", "Settings…"}, {"quit", "Quit Quorvel"}};
  config.on_item = [&app](const std::string& id) {
    if (id == "quit") app.exit(0);
  };
  auto tray = app.create_tray(std::move(config));
  if (!tray) return fail(tray.error());
  app.manage(TrayMenuState{*tray});
  if (auto main = app.window("main")) (void)main->hide();
  disable_app_nap(app);
  return ok();
}

void disable_app_nap(host::App& app) {
  std::lock_guard lock(GUARD_MUTEX);
  if (GUARD) return;
  if (auto activity = app.platform().begin_activity("Quorvel listens for dictation shortcuts"))
    GUARD = std::move(*activity);
}

void set_recording_active(host::App& app, bool recording) {
  auto state = app.state<TrayMenuState>();
  if (!state || !state->tray) return;
  state->tray->set_item_text("toggle_recording", recording ? "Stop Recording" : "Start Recording");
}

void show_settings(host::App& app) {
  if (auto main = app.window("main")) {
    (void)main->show();
    (void)main->set_focus();
  }
}

}  // namespace quorvel::tray
