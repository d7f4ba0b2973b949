#pragma once

// Helpers shared by the preview's own sources; not for other modules.

#include "data/config.hpp"
#include "host/host.hpp"
#include "support/log.hpp"
#include "transcript/preview.hpp"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quorvel::preview::detail {

// Set-up registers the session before anything can reach it, so a missing
// one is a programming error.
inline std::shared_ptr<PreviewSession> session_of(host::App& app) {
  auto session = app.state<PreviewSession>();
  if (!session) {
    log::err("[zenuk] preview session is not registered");
    std::abort();
  }
  return session;
}

// A copy of the active profile, taken under the configuration lock.
inline Profile active_profile(host::App& app) {
  auto config = app.state<ConfigState>();
  if (!config) return Profile{};
  std::lock_guard lock(config->config_mutex);
  return config->config.active_profile();
}

// The copy-mode clipboard failure of the paste step: the phase is already Idle.
void enter_error_after_paste_step(host::App& app, const std::string& message);

// Readies the keystroke road into the window in front (the desktop may ask
// the user first, and a toast says what for). Never on the main thread.
Status prepare_keystroke(host::App& app);

}  // namespace quorvel::preview::detail

// The steps of the connected DictationLink.
namespace quorvel::preview::dictation {
void show_idle_capsule(host::App& app);
void show_processing_capsule(host::App& app);
void conceal_capsule(host::App& app);
void emit_toast_for(host::App& app, const std::string& message, std::uint64_t duration_ms);
void withdraw_toast(host::App& app, const std::string& message);
void defer_shortcut_op(host::App& app, std::function<void(host::App&)> op);
bool is_recording(host::App& app);
bool place_at_capsule_monitor(host::App& app, host::Window& window, double width, double height);
void configure_floating_window(host::App& app, host::Window& window, const std::string& label);
void open_accessibility_settings(host::App& app);
}  // namespace quorvel::preview::dictation
