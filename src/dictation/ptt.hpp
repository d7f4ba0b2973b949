#pragma once

#include "host/host.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::ptt {

// macOS key code of the cancel key (53, Escape, by default); written by
// whoever applies shortcuts, read by the key monitor without a lock.
extern std::atomic<std::uint16_t> CANCEL_KEY;

// The text trimmed of white space if that is not empty and holds no "+",
// else "MetaRight".
std::string normalize_key_id(std::string_view text);

// Enables push-to-talk for `key_id` (when force-enabled) and starts the
// worker and key monitors. Safe to apply again with the same key.
Status apply_with_permission_mode(host::App& app, bool force_enable, const std::string& key_id,
                                  bool prompt);

namespace mac {
void open_accessibility_privacy_settings_debounced(host::App& app);
}

}  // namespace quorvel::ptt
