#pragma once

// The paste target on an X11 desktop: the active window and its application
// through EWMH, the focused element and its selection through the desktop
// accessibility bus (AT-SPI 2), keystrokes through XTest and the clipboard
// through GTK on the main thread.

#include "platform/platform.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform::linux_desktop {

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  virtual std::optional<FrontmostApplication> frontmost_application() = 0;
  virtual bool prepare_accessibility(const std::string& token) = 0;
  virtual bool activate_application_by_token(const std::string& token) = 0;
  virtual std::optional<FocusProbe> focused_element_probe() = 0;
  virtual std::optional<std::string> focused_selected_text() = 0;
  virtual Status replace_focused_selected_text(const std::string& text) = 0;
  virtual Result<std::unique_ptr<KeyInjector>> create_key_injector() = 0;
  virtual Result<std::optional<std::string>> clipboard_text() = 0;
  virtual Status set_clipboard_text(const std::string& text) = 0;
  virtual Result<ClipboardContents> clipboard_contents() = 0;
  virtual Status set_clipboard_contents(const ClipboardContents& contents) = 0;
  virtual KeystrokeTraits frontmost_keystroke_traits() = 0;
  virtual Result<std::optional<std::string>> primary_text() = 0;
  virtual Result<ClipboardContents> primary_contents() = 0;
  virtual Status set_primary_contents(const ClipboardContents& contents) = 0;
  virtual SelectionOwnership selection_ownership(Selection which) = 0;
};

// Needs GTK initialised; GTK's main loop runs the clipboard and accessibility work.
std::unique_ptr<DesktopServices> make_desktop_services();

// Terminal emulators, by WM_CLASS: none of them takes Control+V or Control+C.
bool is_terminal_window_class(std::string_view wm_class);
// The paste and copy keystrokes of the application with this WM_CLASS:
// xterm and its kin paste PRIMARY with Shift+Insert and have no copy
// keystroke; other terminals paste and copy with Control+Shift+V and C.
KeystrokeTraits keystroke_traits_for_window_class(std::string_view wm_class);

// The macOS accessibility role name for an AT-SPI role name
// ("entry" -> "AXTextField"); other roles keep their own name.
std::string ax_role_for_atspi_role(std::string_view atspi_role_name);

}  // namespace quorvel::platform::linux_desktop
