#pragma once

// Small primitives with which the paste and the polish of selected text
// touch other applications: the clipboard, the copy keystroke and the
// focused element's selection.

#include "host/host.hpp"
#include "platform/platform.hpp"

#include <optional>
#include <string>

namespace quorvel::selection {

Status set_clipboard(host::App& app, const std::string& text);
// The text as a paste puts it on a selection for a moment: with the hint
// that clipboard managers honour to keep it out of their history, since
// the user's own clipboard comes back right after.
platform::ClipboardContents transient_text(const std::string& text);
std::optional<std::string> get_clipboard_text(host::App& app);

// Every format the clipboard holds, so that it can be put back whole.
Result<platform::ClipboardContents> save_clipboard(host::App& app);
Status restore_clipboard(host::App& app, const platform::ClipboardContents& saved);

// Command (Control here) with the key; main thread only.
Status inject_shortcut(host::App& app, std::uint16_t keycode, const char* click_message);
Status inject_copy_shortcut(host::App& app);
Status inject_copy_shortcut_on_main(host::App& app);
// Runs a keystroke on the main thread and waits for it without a limit.
Status run_keystroke_on_main(host::App& app, Status (*keystroke)(host::App&), bool report_crash);

std::optional<std::string> macos_ax_copy_selected_text(host::App& app);
// True when the selection was replaced. A replace that was carried out
// counts even when the element reads back differently: the text is in.
bool try_replace_selected_text(host::App& app, const std::string& text);

inline constexpr std::uint16_t KEY_COMMAND = 55;
inline constexpr std::uint16_t KEY_C = 8;
inline constexpr std::uint16_t KEY_V = 9;

}  // namespace quorvel::selection
