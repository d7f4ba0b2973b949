#include "shell/tray.hpp"

#include "account/auth.hpp"
#include "build_settings.hpp"
#include "dictation/overlay.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/threads.hpp"
#include "transcript/preview.hpp"
#include "updater/updater.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::tray {

std::atomic<std::uint64_t> SUPPRESS_SETTINGS_REOPEN_UNTIL_MS{0};
std::atomic<std::uint64_t> SETTINGS_PRESENT_GEN{0};

namespace {

constexpr std::string_view RECORD_ITEM = "toggle_recording";
constexpr std::string_view START_RECORDING = "Start Recording";
constexpr std::string_view STOP_RECORDING = "Stop Recording";

// The activity token, held for the rest of the process once it began.
struct AppNapGuard {
  std::mutex mutex;
  platform::SubscriptionPtr token;
};
AppNapGuard GUARD;

void on_menu_item(host::App& app, const std::string& id) {
  if (id == RECORD_ITEM) {
    overlay::toggle_recording(app);
  } else if (id == "settings") {
    show_settings(app);
  } else if (id == "check_updates") {
    // A check waits on the network, so it never runs on the main thread.
    app.spawn_task([&app] { updater::run_check(app, false); });
  } else if (id == "about") {
    show_about(app);
  } else if (id == "quit") {
    quit(app);
  }
}

std::vector<host::TrayItem> menu_items() {
  std::vector<host::TrayItem> items{{std::string(RECORD_ITEM), std::string(START_RECORDING)},
                                    {"settings", "Settings"}};
  // A copy its package manager updates has nothing to check.
  if constexpr (build_settings::SELF_UPDATE) items.push_back({"check_updates", "Check for updates"});
  items.push_back({"about", "About Quorvel"});
  items.push_back({"quit", "Quit"});
  return items;
}

// The items the settings window stands in for: recording has its shortcut
// and the window is already open.
bool window_offers(std::string_view id) {
  return id == "check_updates" || id == "about" || id == "quit";
}

// "https://quorvel.app/" -> "quorvel.app"
std::string site_host(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  if (auto slash = url.find('/'); slash != std::string_view::npos) url = url.substr(0, slash);
  return std::string(url);
}

}  // namespace

Status init(host::App& app) {
  host::TrayConfig config;
  config.id = std::string(TRAY_ID);
  config.items = menu_items();
  config.on_item = [&app](const std::string& id) { on_menu_item(app, id); };
  auto tray = app.create_tray(std::move(config));
  if (!tray) return fail(tray.error());
  app.manage(TrayMenuState{*tray});
  if (auto main = app.window("main")) (void)main->hide();
  disable_app_nap(app);
  return ok();
}

std::vector<host::TrayItem> window_menu_items(host::App& app) {
  std::vector<host::TrayItem> items;
  if (app.state<TrayMenuState>()) return items;
  for (auto& item : menu_items())
    if (window_offers(item.id)) items.push_back(std::move(item));
  return items;
}

bool run_window_menu_item(host::App& app, const std::string& id) {
  auto items = window_menu_items(app);
  if (std::none_of(items.begin(), items.end(), [&](const host::TrayItem& item) { return item.id == id; }))
    return false;
  on_menu_item(app, id);
  return true;
}

void disable_app_nap(host::App& app) {
  std::lock_guard lock(GUARD.mutex);
  if (GUARD.token) return;
  if (auto activity = app.platform().begin_activity("Quorvel dictation")) GUARD.token = std::move(*activity);
}

void reset_for_tests() {
  std::lock_guard lock(GUARD.mutex);
  // Held where the leak checker still sees it.
  static auto* parked = new std::vector<platform::SubscriptionPtr>();
  if (GUARD.token) parked->push_back(std::move(GUARD.token));
}

void set_recording_active(host::App& app, bool recording) {
  auto state = app.state<TrayMenuState>();
  if (!state || !state->tray) return;
  // The tray carries the change to the main thread itself, so recording
  // threads never wait here.
  state->tray->set_item_text(std::string(RECORD_ITEM),
                             std::string(recording ? STOP_RECORDING : START_RECORDING));
}

void show_settings(host::App& app) {
  auto present = [&app] {
    present_settings_window(app);
    schedule_settings_present_retry(app);
  };
  if (app.is_main_thread()) {
    present();
    return;
  }
  if (auto posted = app.run_on_main_thread(present); !posted)
    log::err("[zenuk] show_settings: failed to dispatch to main thread: {}", posted.error());
}

void present_settings_window(host::App& app) {
  // A clock that reads before 1970 counts as 0, so the deadline is then 1000.
  SUPPRESS_SETTINGS_REOPEN_UNTIL_MS.exchange(text::unix_ms_or_zero() + 1000);

  auto window = app.window("main");
  if (!window) {
    log::err("[zenuk] show_settings: main window missing");
    return;
  }
  (void)window->unminimize();
  (void)window->show();
  app.platform().activate_application();
  if (auto forward = app.platform().bring_window_forward(window->label()); !forward)
    log::err("[zenuk] settings ns_window failed: {}", forward.error());
  else if (!*forward)
    log::err("[zenuk] settings ns_window was null");
  (void)window->set_focus();
  // Makes the page lay itself out now rather than on its next frame.
  (void)window->eval("document.body && document.body.offsetHeight");
}

void schedule_settings_present_retry(host::App& app) {
  std::uint64_t generation = SETTINGS_PRESENT_GEN.fetch_add(1) + 1;
  (void)spawn_named("zenuk-settings-present", [&app, generation] {
    std::this_thread::sleep_for(SETTINGS_PRESENT_RETRY_DELAY);
    if (SETTINGS_PRESENT_GEN.load() != generation) return;
    (void)app.run_on_main_thread([&app] {
      if (preview::is_active(app)) return;
      if (auto window = app.window("main")) {
        auto visible = window->is_visible();
        auto focused = window->is_focused();
        if (visible && *visible && focused && *focused) return;
      }
      present_settings_window(app);
    });
  });
}

void show_about(host::App& app) {
  std::string message =
      fmt::format("Version {}\n{}", build_settings::VERSION, site_host(build_settings::SITE_URL));
  app.message_dialog("About Quorvel", message, host::DialogKind::Info);
}

void quit(host::App& app) {
  // What a full disk kept back gets one more try before the process ends.
  auth::write_everything_kept(app);
  app.exit(0);
}

}  // namespace quorvel::tray
