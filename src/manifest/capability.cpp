/*
 * Decides which host commands a page may call and which addresses fit the opener's patterns, from
 * constant lists fixed at compile time. authorize compares the command and the window label with
 * those lists and answers a miss with the text from refusal. It looks at the command's name only:
 * an opener command passes whatever address it carries, and opener_url_allowed is the separate
 * check for that address. Nothing here changes at run time, so the functions need no locking or
 * order of calls.
 */
#include "manifest/capability.hpp"

#include <algorithm>
#include <array>

namespace quorvel::manifest::capability {
namespace {

// Labels are compared exactly, case included. Keep the array size equal to the number of labels: a
// spare slot would hold an empty view, and a window with an empty label would then match it.
constexpr std::array<std::string_view, 5> WINDOWS{"main", "overlay", "preview", "toast", "update-dialog"};

// Each service's default set, plus six window operations the page needs.
// Global shortcuts get nothing: dictation control binds them natively.
constexpr std::array<std::string_view, 110> ALLOWED{
    // application information
    "plugin:app|version",
    "plugin:app|name",
    "plugin:app|identifier",
    "plugin:app|bundle_type",
    "plugin:app|host_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    // events
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    // images
    "plugin:image|new",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|rgba",
    "plugin:image|size",
    // menus
    "plugin:menu|new",
    "plugin:menu|append",
    "plugin:menu|prepend",
    "plugin:menu|insert",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|items",
    "plugin:menu|get",
    "plugin:menu|popup",
    "plugin:menu|create_default",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|text",
    "plugin:menu|set_text",
    "plugin:menu|is_enabled",
    "plugin:menu|set_enabled",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_windows_menu",
    "plugin:menu|set_as_help_menu",
    "plugin:menu|is_checked",
    "plugin:menu|set_checked",
    "plugin:menu|set_icon",
    // paths
    "plugin:path|resolve_directory",
    "plugin:path|resolve",
    "plugin:path|normalize",
    "plugin:path|join",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|basename",
    "plugin:path|is_absolute",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|new",
    "plugin:tray|get_by_id",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_menu",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_title",
    "plugin:tray|set_visible",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_menu_on_left_click",
    // web views
    "plugin:webview|get_all_webviews",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools",
    // windows: read-only queries and the drag strip's maximise toggle
    "plugin:window|get_all_windows",
    "plugin:window|scale_factor",
    "plugin:window|inner_position",
    "plugin:window|outer_position",
    "plugin:window|inner_size",
    "plugin:window|outer_size",
    "plugin:window|is_fullscreen",
    "plugin:window|is_minimized",
    "plugin:window|is_maximized",
    "plugin:window|is_focused",
    "plugin:window|is_decorated",
    "plugin:window|is_resizable",
    "plugin:window|is_maximizable",
    "plugin:window|is_minimizable",
    "plugin:window|is_closable",
    "plugin:window|is_visible",
    "plugin:window|is_enabled",
    "plugin:window|is_always_on_top",
    "plugin:window|is_on_all_workspaces",
    "plugin:window|is_content_protected",
    "plugin:window|title",
    "plugin:window|current_monitor",
    "plugin:window|primary_monitor",
    "plugin:window|monitor_from_point",
    "plugin:window|available_monitors",
    "plugin:window|cursor_position",
    "plugin:window|theme",
    "plugin:window|internal_toggle_maximize",
    // windows: added
    "plugin:window|close",
    "plugin:window|destroy",
    "plugin:window|hide",
    "plugin:window|show",
    "plugin:window|set_focus",
    "plugin:window|start_dragging",
    // deep links
    "plugin:deep-link|get_current",
    // dialogs
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    // opener
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    // process
    "plugin:process|exit",
    "plugin:process|restart",
    // updates
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|install",
    "plugin:updater|download_and_install",
};

// The array size is written by hand. Too many entries fail to compile by themselves, but too few
// would leave empty views at the end; a last entry that is not empty shows that no slot was left
// over.
static_assert(!ALLOWED.back().empty(), "every allowed host command is listed");

constexpr std::array<std::string_view, 4> OPENER_SCOPE{"mailto:*", "tel:*", "http://*", "https://*"};

// "*" stands for any run of characters, "/" included.
bool glob_match(std::string_view pattern, std::string_view text) {
  // p and t walk the pattern and the text. star remembers the latest "*" in the pattern, and mark
  // the text position where the run it stands for currently ends.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The run starts out empty; the branch for a mismatch below lengthens it when needed.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the latest "*" take one more character and retries the rest of the pattern from
      // there. With "*b" and "ab", "b" fails against "a", mark goes from 0 to 1, and "b" then
      // matches. Earlier stars never need another try, since the latest one can take up whatever
      // they would.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so only stars may remain in the pattern. "tel:*" accepts "tel:" but not
  // "tel", where the colon is left over.
  return p == pattern.size();
}

}  // namespace

// This span and the one below view constant arrays with static storage, so callers may keep them.
std::span<const std::string_view> windows() {
  return WINDOWS;
}
std::span<const std::string_view> allowed_host_commands() {
  return ALLOWED;
}

// The same text serves an unlisted command and an unknown window, so the message does not tell
// which of the two checks failed.
std::string refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Status authorize(std::string_view window_label, std::string_view command) {
  // Returns before the label is looked at, so a command without the prefix passes even from a
  // window that is not in WINDOWS.
  if (!command.starts_with(HOST_COMMAND_PREFIX)) return ok();
  // The full name is compared, prefix and service included, with no wildcards:
  // "plugin:window|show" is found, while "plugin:window" alone is not.
  bool listed = std::find(ALLOWED.begin(), ALLOWED.end(), command) != ALLOWED.end();
  bool window = std::find(WINDOWS.begin(), WINDOWS.end(), window_label) != WINDOWS.end();
  if (!listed || !window) return fail(refusal(command));
  return ok();
}

bool opener_url_allowed(std::string_view url) {
  return std::any_of(OPENER_SCOPE.begin(), OPENER_SCOPE.end(),
                     [&](std::string_view pattern) { return glob_match(pattern, url); });
}

}  // namespace quorvel::manifest::capability
