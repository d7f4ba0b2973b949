#pragma once

#include "host/host.hpp"
#include "platform/platform.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The tray, kept for the record item, the only item whose text changes.
struct TrayMenuState {
  std::shared_ptr<host::Tray> tray;
};

namespace tray {

inline constexpr std::string_view TRAY_ID = "zenuk-tray";

// Before this instant (ms since the Unix epoch) a reopen does not present
// the settings window again; every presentation moves it one second ahead.
extern std::atomic<std::uint64_t> SUPPRESS_SETTINGS_REOPEN_UNTIL_MS;
// Generation of the newest delayed second presentation.
extern std::atomic<std::uint64_t> SETTINGS_PRESENT_GEN;

// How long after a presentation the window is checked and, if it did not
// come forward, presented once more.
inline constexpr std::chrono::milliseconds SETTINGS_PRESENT_RETRY_DELAY{120};

// Builds the tray menu and icon; on success hides the settings window and
// keeps the process out of idle throttling for its whole life. Main thread.
Status init(host::App& app);

// The tray's items that the settings window offers in its place: none
// while the tray is shown, otherwise updates, About and Quit.
std::vector<host::TrayItem> window_menu_items(host::App& app);

// Runs one of window_menu_items as the tray would; false, and nothing done,
// for any other id. Main thread.
bool run_window_menu_item(host::App& app, const std::string& id);

// Begins the activity that keeps the process out of idle throttling, once
// per process.
void disable_app_nap(host::App& app);
// Lets the activity go without touching its platform, which may belong to
// a host that is gone; the next disable_app_nap begins a new one.
void reset_for_tests();

// Sets the record item's text; any thread, never waits on the main thread.
void set_recording_active(host::App& app, bool recording);

// Presents the settings window now and once more shortly after; any thread.
void show_settings(host::App& app);

// Brings the settings window to the front of the current workspace. Main
// thread only.
void present_settings_window(host::App& app);

// Presents the settings window again after a short delay unless it is by
// then in front, or a newer request replaced this one. Any thread.
void schedule_settings_present_retry(host::App& app);

// The About dialog. Main thread.
void show_about(host::App& app);

// Ends the application (the tray's Quit): entries a full disk kept back get
// one more try first. Main thread.
void quit(host::App& app);

}  // namespace tray
}  // namespace quorvel
