// The terminal and chord table: which windows are terminals or editors
// whose Control+V is no paste, the paste and copy keystrokes each takes, and
// the X keysyms of the chords the core presses.

#include "platform/linux/desktop_internal.hpp"
#include "platform/linux/linux_platform.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

namespace quorvel::platform::linux_desktop {
namespace {

// Turns a window's WM_CLASS name into the keystrokes that work in it. The name is lowercased and
// looked up in two fixed tables, one giving a terminal's kind and one listing editors. That kind
// then steers keysyms_for, which translates a macOS key code into the X keysyms to press, and
// keystroke_traits_for_window_class, which says what the paste and copy chords do there. Entries
// must be in lower case, since the name is lowered before the comparison and the entry is not.
constexpr std::pair<std::string_view, TerminalKind> TERMINAL_CLASSES[] = {
    {"xterm", TerminalKind::ShiftInsert},
    {"uxterm", TerminalKind::ShiftInsert},
    {"koi8rxterm", TerminalKind::ShiftInsert},
    {"rxvt", TerminalKind::ShiftInsert},
    {"urxvt", TerminalKind::ShiftInsert},
    {"rxvt-unicode", TerminalKind::ShiftInsert},
    {"aterm", TerminalKind::ShiftInsert},
    {"eterm", TerminalKind::ShiftInsert},
    {"mrxvt", TerminalKind::ShiftInsert},
    {"st", TerminalKind::ControlShift},
    {"st-256color", TerminalKind::ControlShift},
    {"gnome-terminal", TerminalKind::ControlShift},
    {"gnome-terminal-server", TerminalKind::ControlShift},
    {"org.gnome.console", TerminalKind::ControlShift},
    {"kgx", TerminalKind::ControlShift},
    {"konsole", TerminalKind::ControlShift},
    {"org.kde.konsole", TerminalKind::ControlShift},
    {"yakuake", TerminalKind::ControlShift},
    {"xfce4-terminal", TerminalKind::ControlShift},
    {"mate-terminal", TerminalKind::ControlShift},
    {"lxterminal", TerminalKind::ControlShift},
    {"qterminal", TerminalKind::ControlShift},
    {"terminator", TerminalKind::ControlShift},
    {"tilix", TerminalKind::ControlShift},
    {"com.gexperts.tilix", TerminalKind::ControlShift},
    {"alacritty", TerminalKind::ControlShift},
    {"kitty", TerminalKind::ControlShift},
    {"wezterm", TerminalKind::ControlShift},
    {"org.wezfurlong.wezterm", TerminalKind::ControlShift},
    {"foot", TerminalKind::ControlShift},
    {"footclient", TerminalKind::ControlShift},
    {"sakura", TerminalKind::ControlShift},
    {"guake", TerminalKind::ControlShift},
    {"tilda", TerminalKind::ControlShift},
    {"terminology", TerminalKind::ControlShift},
    {"roxterm", TerminalKind::ControlShift},
    {"termite", TerminalKind::ControlShift},
    {"io.elementary.terminal", TerminalKind::ControlShift},
    {"deepin-terminal", TerminalKind::ControlShift},
    {"cool-retro-term", TerminalKind::ControlShift},
    {"com.mitchellh.ghostty", TerminalKind::ControlShift},
    {"ghostty", TerminalKind::ControlShift},
    {"ptyxis", TerminalKind::ControlShift},
    {"org.gnome.ptyxis", TerminalKind::ControlShift},
    {"blackbox", TerminalKind::ControlShift},
    {"com.raggesilver.blackbox", TerminalKind::ControlShift},
    {"contour", TerminalKind::ControlShift},
};

// Editors whose Control+V starts a block selection or inserts the next key
// literally: a paste keystroke would change the text, not paste into it.
constexpr std::string_view CHORD_DOES_NOT_PASTE[] = {"gvim",      "vim",     "nvim-qt",
                                                     "neovim-qt", "neovide", "gnvim"};

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a
// non-ASCII byte in a class name can be.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matches the whole name, ignoring case: "GVim" is found, "gvim-2" is not.
bool chord_does_not_paste(std::string_view wm_class) {
  std::string name = lower(wm_class);
  return std::find(std::begin(CHORD_DOES_NOT_PASTE), std::end(CHORD_DOES_NOT_PASTE), name) !=
         std::end(CHORD_DOES_NOT_PASTE);
}

}  // namespace

// Compares whole names, so the short entry "st" does not catch every class that contains those
// letters. "XTerm" becomes "xterm" and gives ShiftInsert; an empty or unlisted class gives
// NotTerminal.
TerminalKind terminal_kind(std::string_view wm_class) {
  std::string name = lower(wm_class);
  for (const auto& [cls, kind] : TERMINAL_CLASSES)
    if (cls == name) return kind;
  return TerminalKind::NotTerminal;
}

// Modifiers are settled first, then the terminal's own paste and copy keys, then the general
// table. One key code can yield two keysyms, so callers must handle a list of any length,
// including none.
std::vector<KeySym> keysyms_for(std::uint16_t mac, TerminalKind terminal) {
  switch (mac) {
    // With MAC_V after it, this makes Control+V in an ordinary window, Control+Shift+V for
    // ControlShift and Shift+Insert for ShiftInsert.
    case MAC_COMMAND:  // the command key of the shortcuts is Control here
      if (terminal == TerminalKind::ControlShift) return {XK_Control_L, XK_Shift_L};
      if (terminal == TerminalKind::ShiftInsert) return {XK_Shift_L};
      return {XK_Control_L};
    case MAC_CONTROL: return {XK_Control_L};
    case MAC_SHIFT: return {XK_Shift_L};
    case MAC_OPTION: return {XK_Alt_L};
    default: break;
  }
  // Has to come before the general lookup: Command is already Shift for this kind, so an ordinary
  // V key would type a letter instead of pasting.
  if (terminal == TerminalKind::ShiftInsert) {
    // Shift+Insert is the paste; a copy has no keystroke there.
    if (mac == MAC_V) return {XK_Insert};
    if (mac == MAC_C) return {};
  }
  // Built once, on the first call that gets this far, by running mac_keycode_for_keysym backwards.
  // C++ guards the initialisation of a static local, and the map is const afterwards, so threads
  // can share it.
  static const std::map<int, KeySym> reverse = [] {
    std::map<int, KeySym> m;
    for (KeySym sym = XK_space; sym <= XK_asciitilde; ++sym) {
      int code = mac_keycode_for_keysym(sym);
      // The lowest keysym wins when several share a key code: if XK_A (0x41) and XK_a (0x61) gave
      // the same one, XK_A would stay. A negative code means the keysym has no macOS key.
      if (code >= 0 && !m.contains(code)) m[code] = sym;
    }
    for (KeySym sym : {XK_Return, XK_Escape, XK_Tab, XK_BackSpace, XK_Delete}) {
      int code = mac_keycode_for_keysym(sym);
      // Overwrites on purpose, unlike the loop above: a named key takes its code even if a
      // printable character claimed it first.
      if (code >= 0) m[code] = sym;
    }
    return m;
  }();
  auto it = reverse.find(mac);
  if (it == reverse.end()) return {};
  return {it->second};
}

// Judges by the class table alone, so a terminal with an unlisted class answers false here.
bool is_terminal_window_class(std::string_view wm_class) {
  return terminal_kind(wm_class) != TerminalKind::NotTerminal;
}

KeystrokeTraits keystroke_traits_for_window_class(std::string_view wm_class) {
  KeystrokeTraits traits;
  switch (terminal_kind(wm_class)) {
    case TerminalKind::NotTerminal: break;
    case TerminalKind::ShiftInsert:
      traits.terminal = true;
      traits.pastes_primary = true;
      traits.copy_chord = false;
      break;
    case TerminalKind::ControlShift: traits.terminal = true; break;
  }
  // Checked apart from the kind, because these editors are no terminals: for "gvim" the switch
  // changes nothing and only the paste chord is withdrawn.
  if (chord_does_not_paste(wm_class)) traits.paste_chord = false;
  return traits;
}

}  // namespace quorvel::platform::linux_desktop
