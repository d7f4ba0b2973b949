#pragma once

#include "host/host.hpp"

namespace quorvel::preview::focus {

// True when the process is trusted for Accessibility; prompts once per
// process otherwise.
bool ensure_accessibility_permission(host::App& app);

// Forgets that the prompt was shown, as a fresh process would.
void reset_for_tests();

}  // namespace quorvel::preview::focus
