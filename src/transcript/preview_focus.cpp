#include "transcript/preview_focus.hpp"

#include "dictation/ptt.hpp"
#include "platform/platform.hpp"
#include "support/log.hpp"

#include <atomic>

namespace quorvel::preview::focus {
namespace {
std::atomic<bool> PROMPTED{false};
}

bool ensure_accessibility_permission(host::App& app) {
  auto& platform = app.platform();
  if (platform.ax_is_trusted()) return true;
  if (PROMPTED.exchange(true)) return false;
  auto trusted = platform.ax_is_trusted_with_prompt();
  if (!trusted) {
    log::err("[zenuk] failed to build Accessibility prompt options");
    return false;
  }
  if (*trusted) return true;
  log::out("[zenuk] Accessibility not granted — paste may fall back to clipboard only");
  ptt::mac::open_accessibility_privacy_settings_debounced(app);
  return false;
}

void reset_for_tests() {
  PROMPTED = false;
}

}  // namespace quorvel::preview::focus
