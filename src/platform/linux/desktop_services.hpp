#pragma once

// The paste target on an X11 desktop: the active window and its application
// through EWMH, the focused element and its selection through the desktop
// accessibility bus (AT-SPI 2), keystrokes through XTest and the clipboard
// through GTK on the main thread.
//
// In a Wayland session the program still runs under XWayland, and native
// windows are out of reach of all of that: while one has the focus no X
// window is active, XTest keys go nowhere and the compositor may keep the X
// clipboard from it. There the target is found on the accessibility bus
// (its application, active frame and focused field), keys go through a
// virtual keyboard or the remote-desktop portal, or text is inserted at the
// caret, and the clipboard is set on the Wayland side too.

#include "platform/linux/wayland_client.hpp"
#include "platform/platform.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  virtual SelectionOwnership wait_selection_change(Selection which, const SelectionOwnership& seen,
                                                   std::chrono::milliseconds limit) = 0;
  virtual std::optional<FrontmostApplication> note_paste_target() = 0;
  virtual bool paste_target_is_frontmost(const std::string& token) = 0;
  virtual bool primary_belongs_to_frontmost() = 0;
  virtual PasteRoad paste_road(const std::string& token) = 0;
  virtual Status prepare_keystroke(const std::function<void()>& asking) = 0;
  virtual void keystroke_went_unread() = 0;
  virtual Status insert_focused_text(const std::string& text) = 0;
};

// Needs GTK initialised; GTK's main loop runs the clipboard and accessibility work.
std::unique_ptr<DesktopServices> make_desktop_services();

// Terminal emulators, by WM_CLASS: none of them takes Control+V or Control+C.
bool is_terminal_window_class(std::string_view wm_class);
// The paste and copy keystrokes of the application with this WM_CLASS:
// xterm and its kin paste PRIMARY with Shift+Insert and have no copy
// keystroke; other terminals paste and copy with Control+Shift+V and C;
// in vim-like editors Control+V is no paste at all.
KeystrokeTraits keystroke_traits_for_window_class(std::string_view wm_class);

// A window on the desktop as the target rules see it.
struct WindowFacts {
  std::uint64_t window = 0;
  std::string wm_class;
  std::int64_t pid = 0;  // 0 when unknown
};

// The window a run started from, noted when it started.
struct NotedWindow {
  std::uint64_t window = 0;
  std::int64_t pid = 0;
  std::vector<std::uint64_t> class_windows;  // every window of its class then
  // The X server said it was destroyed: a window with its id now is another.
  bool destroyed = false;
};

// Where a paste for the application `wm_class` may go, of the windows open
// now: the noted window while it is open (not destroyed, and of the same
// process where both are known: the X server reuses a closed client's ids). When it has closed, only a window
// that plainly replaced it: the program had no other window of its class,
// and now has exactly one, new, of the same process (an editor that
// reopened its window). Any other window of the class (another xterm,
// another shell) is someone else's: none.
std::optional<std::uint64_t> paste_window_for(const NotedWindow& noted, std::string_view wm_class,
                                              const std::vector<WindowFacts>& open_windows);

// Who holds a selection, or has a window: the window's top-level window,
// the X client it belongs to (its resource base) and the client's process.
struct OwnerFacts {
  std::uint64_t top_level = 0;
  std::uint64_t client = 0;
  std::int64_t pid = 0;  // 0 when unknown
};

// Whether the selection's owner is the window itself: the same top-level
// window. One process (one X client) may serve many windows, a terminal's
// say, and a selection made in another of them is not this one's. Unknown
// parts never match.
bool same_owner(const OwnerFacts& selection_owner, const OwnerFacts& window);

// Where a keyboard types a symbol without Shift: the key and the group
// (layout) that has it, the group in effect first; code 0 and group -1 when
// no group has it (a Cyrillic layout alone has no "v").
struct KeyPlace {
  int code = 0;
  int group = -1;
};
KeyPlace unshifted_key_for(std::uint64_t keysym, int effective_group, int min_code, int max_code, int groups,
                           const std::function<std::uint64_t(int code, int group)>& keysym_at);

// --- Wayland sessions

// Whether the session is a Wayland one, from WAYLAND_DISPLAY and
// XDG_SESSION_TYPE (either may be null).
bool is_wayland_session(const char* wayland_display, const char* session_type);

// How keys reach native windows, chosen once per session.
enum class NativeRoad { VirtualKeyboard, Portal, TextInsertion, Unavailable };

// What the session offers for them.
struct SessionOffers {
  bool wayland = false;
  bool virtual_keyboard = false;  // the compositor's virtual keyboard protocol
  bool portal = false;            // the remote-desktop portal's keyboard
  bool accessibility = false;     // an accessibility bus, for text insertion
};

// The first road offered: a virtual keyboard, else the portal, else text
// insertion; none outside a Wayland session or without any.
NativeRoad native_road_for(const SessionOffers& offers);
// The road's name in the start-up log line.
std::string_view native_road_name(NativeRoad road);

// A native window's frame on the accessibility bus: its object there.
struct FrameFacts {
  std::string bus;   // the application's bus name
  std::string path;  // the frame's object path
  bool active = false;
};

// The frame a run started from, noted when it started.
struct NotedFrame {
  std::int64_t pid = 0;
  std::string bus, path;
  // The compositor's window, where the bus shows none but the compositor
  // lists its windows (its id in that list; 0 for none).
  std::uint64_t toplevel = 0;
  // Which of our connections to the accessibility bus found the frame: on
  // a bus that restarted since, its names are other applications'.
  std::uint64_t bus_connection = 0;
};

enum class FrameState {
  InFront,  // the noted frame is the active one
  Behind,   // still open, but another window has the focus
  Closed,   // gone
  // A native window the accessibility bus does not show (a terminal
  // without accessibility): nothing but the clipboard can reach it.
  Unseen,
};

// Where the noted frame is now, of the application's frames now; an X
// window that is active (ours, say) puts every native frame behind it. A
// noted frame without a path is an unseen one.
FrameState noted_frame_state(const NotedFrame& noted, const std::vector<FrameFacts>& frames_now,
                             bool x_window_active);

// The same of a window the compositor lists: in front while it is the
// activated one and no X window is active; closed once the list lost it.
FrameState noted_toplevel_state(std::uint64_t id, const std::vector<NativeToplevel>& now,
                                bool x_window_active);

// How a paste reaches a native window: only one in front is a target, and
// text insertion only where its focused field takes it.
PasteRoad native_paste_road(FrameState state, NativeRoad road, bool field_takes_insertion);

// The macOS accessibility role name for an AT-SPI role name
// ("entry" -> "AXTextField"); other roles keep their own name.
std::string ax_role_for_atspi_role(std::string_view atspi_role_name);
// The role of a focused element: an editable one of no text role (a rich
// editor of a web page is a plain section) is a text area.
std::string ax_role_for_focused(std::string_view atspi_role_name, bool editable);

}  // namespace quorvel::platform::linux_desktop
