#pragma once

#include "host/host.hpp"
#include "platform/platform.hpp"

#include <memory>
#include <mutex>

namespace quorvel {

struct TrayMenuState {
  std::shared_ptr<host::Tray> tray;
};

namespace tray {

// Builds the tray menu and icon; on success hides the settings window and
// keeps the process out of idle throttling for its whole life.
Status init(host::App& app);

void disable_app_nap(host::App& app);

// Sets the record item's text; any thread, never waits on the main thread.
void set_recording_active(host::App& app, bool recording);

// Presents the settings window (main thread).
void show_settings(host::App& app);

}  // namespace tray
}  // namespace quorvel
