#include "dictation/ptt.hpp"

#include "platform/platform.hpp"
#include "support/time.hpp"

#include <atomic>
#include <mutex>

namespace quorvel::ptt {
namespace {
std::mutex MONITOR_MUTEX;
platform::SubscriptionPtr MONITOR;
}  // namespace

std::atomic<std::uint16_t> CANCEL_KEY{53};

std::string normalize_key_id(std::string_view text) {
  auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return "MetaRight";
  auto last = text.find_last_not_of(" \t\n\r\f\v");
  auto trimmed = text.substr(first, last - first + 1);
  if (trimmed.find('+') != std::string_view::npos) return "MetaRight";
  return std::string(trimmed);
}

Status apply_with_permission_mode(host::App& app, bool force_enable, const std::string&, bool) {
  if (!force_enable) return ok();
  return app.run_on_main_thread([&app] {
    std::lock_guard lock(MONITOR_MUTEX);
    if (MONITOR) return;
    if (auto monitor = app.platform().add_key_monitor([](const platform::KeyEvent&) {}))
      MONITOR = std::move(*monitor);
  });
}

namespace mac {
namespace {
constexpr std::string_view ACCESSIBILITY_PANE =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
std::atomic<std::uint64_t> LAST_OPEN_MS{0};
}  // namespace

void open_accessibility_privacy_settings_debounced(host::App& app) {
  std::uint64_t now = now_unix_ms();
  std::uint64_t last = LAST_OPEN_MS.load();
  if (last != 0 && now - last < 3000) return;
  if (!LAST_OPEN_MS.compare_exchange_strong(last, now)) return;
  (void)app.platform().open_settings_pane(std::string(ACCESSIBILITY_PANE));
}

}  // namespace mac
}  // namespace quorvel::ptt
