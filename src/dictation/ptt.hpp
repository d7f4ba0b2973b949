#pragma once

#include "host/host.hpp"

#include <string>

namespace quorvel::ptt {

// Enables push-to-talk for `key_id` (when force-enabled) and starts the
// worker and key monitors. Safe to apply again with the same key.
Status apply_with_permission_mode(host::App& app, bool force_enable, const std::string& key_id,
                                  bool prompt);

namespace mac {
void open_accessibility_privacy_settings_debounced(host::App& app);
}

}  // namespace quorvel::ptt
