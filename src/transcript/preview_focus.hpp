#pragma once

// The application that had the keyboard focus when a run began: remembered
// by its identity (the focus token), brought back before the paste, and
// judged by its focused element whether a paste can land.

#include "host/host.hpp"
#include "platform/platform.hpp"

#include <atomic>
#include <optional>
#include <string>

namespace quorvel::preview::focus {

enum class Editability { NotEditable, Editable, NoElement };

std::optional<std::string> capture(host::App& app);
// The token a run pastes back into: the frontmost application, or, when
// that is one of our own windows (an error chip the user clicked), the last
// other application captured.
std::optional<std::string> capture_target(host::App& app);
void prepare_target_accessibility(host::App& app, const std::string& token);
bool restore(host::App& app, const std::string& token);
void settle_after_restore(host::App& app, const std::string& token);
std::optional<platform::FocusProbe> ax_focused_probe(host::App& app);
Editability focused_field_is_editable(host::App& app);

// True when the process is trusted for Accessibility; prompts once per
// process otherwise.
bool ensure_accessibility_permission(host::App& app);

namespace ensure_accessibility_permission_state {
extern std::atomic<bool> PROMPTED_THIS_PROCESS;
}

// Forgets that the prompt was shown, as a fresh process would.
void reset_for_tests();

}  // namespace quorvel::preview::focus
