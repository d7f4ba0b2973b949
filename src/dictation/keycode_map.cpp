/*
 * Translates key identifiers through three constant tables, each scanned from the top by its own
 * lookup function. A lookup first trims the identifier, then compares it exactly, case included.
 * The key code and modifier lookups report a miss as nullopt, while the accelerator lookup falls
 * through to two spelling rules and finally to the identifier itself. The tables are constexpr and
 * nothing is cached, so the lookups need no lock or set-up call.
 */
#include "dictation/keycode_map.hpp"

#include "support/text.hpp"

#include <array>
#include <utility>

namespace quorvel::keycode_map {
namespace {

// Several ids may share a code (Help and Insert are both 114), so a code cannot be turned back
// into one id. The array size must equal the number of rows: a spare row would have an empty id
// and code 0, and blank input would then match it as the A key.
struct KeyRow {
  std::string_view id;
  std::uint16_t code;
};

// macOS virtual key codes of the same physical keys on an ANSI keyboard.
constexpr std::array<KeyRow, 101> KEYS{{
    // Letters
    {"KeyA", 0},
    {"KeyS", 1},
    {"KeyD", 2},
    {"KeyF", 3},
    {"KeyH", 4},
    {"KeyG", 5},
    {"KeyZ", 6},
    {"KeyX", 7},
    {"KeyC", 8},
    {"KeyV", 9},
    {"KeyB", 11},
    {"KeyQ", 12},
    {"KeyW", 13},
    {"KeyE", 14},
    {"KeyR", 15},
    {"KeyY", 16},
    {"KeyT", 17},
    {"KeyO", 31},
    {"KeyU", 32},
    {"KeyI", 34},
    {"KeyP", 35},
    {"KeyL", 37},
    {"KeyJ", 38},
    {"KeyK", 40},
    {"KeyN", 45},
    {"KeyM", 46},
    // Bare letters older settings pages stored
    {"A", 0},
    {"a", 0},
    {"S", 1},
    {"s", 1},
    // Digits
    {"Digit1", 18},
    {"Digit2", 19},
    {"Digit3", 20},
    {"Digit4", 21},
    {"Digit6", 22},
    {"Digit5", 23},
    {"Digit9", 25},
    {"Digit7", 26},
    {"Digit8", 28},
    {"Digit0", 29},
    // Punctuation
    {"Equal", 24},
    {"Minus", 27},
    {"BracketRight", 30},
    {"BracketLeft", 33},
    {"Quote", 39},
    {"Semicolon", 41},
    {"Backslash", 42},
    {"Comma", 43},
    {"Slash", 44},
    {"Period", 47},
    {"Backquote", 50},
    // Function keys
    {"F1", 122},
    {"F2", 120},
    {"F3", 99},
    {"F4", 118},
    {"F5", 96},
    {"F6", 97},
    {"F7", 98},
    {"F8", 100},
    {"F9", 101},
    {"F10", 109},
    {"F11", 103},
    {"F12", 111},
    {"F13", 105},
    {"F14", 107},
    {"F15", 113},
    {"F16", 106},
    {"F17", 64},
    {"F18", 79},
    {"F19", 80},
    {"F20", 90},
    // Volume
    {"VolumeUp", 72},
    {"VolumeDown", 73},
    {"Mute", 74},
    // Editing and navigation
    {"Enter", 36},
    {"Tab", 48},
    {"Space", 49},
    {"Backspace", 51},
    {"Escape", 53},
    {"Help", 114},
    {"Insert", 114},  // Mac keyboards put Help where Insert would be
    {"Home", 115},
    {"PageUp", 116},
    {"Delete", 117},  // forward delete
    {"End", 119},
    {"PageDown", 121},
    {"ArrowLeft", 123},
    {"ArrowRight", 124},
    {"ArrowDown", 125},
    {"ArrowUp", 126},
    // Modifiers
    {"MetaRight", 54},
    {"MetaLeft", 55},
    {"ShiftLeft", 56},
    {"CapsLock", 57},
    {"AltLeft", 58},
    {"ControlLeft", 59},
    {"ShiftRight", 60},
    {"AltRight", 61},
    {"ControlRight", 62},
    {"Fn", 63},
    {"Function", 63},
}};

// Left and right keys share one flag, so a mask alone cannot tell the sides apart; the key code
// can (MetaLeft 55, MetaRight 54). CapsLock has a key code but no row here, so its mask lookup
// gives nullopt.
struct MaskRow {
  std::string_view id;
  std::uint64_t mask;
};

constexpr std::array<MaskRow, 10> MODIFIERS{{
    {"ShiftLeft", FLAG_SHIFT},
    {"ShiftRight", FLAG_SHIFT},
    {"ControlLeft", FLAG_CONTROL},
    {"ControlRight", FLAG_CONTROL},
    {"AltLeft", FLAG_OPTION},
    {"AltRight", FLAG_OPTION},
    {"MetaLeft", FLAG_COMMAND},
    {"MetaRight", FLAG_COMMAND},
    {"Fn", FLAG_FUNCTION},
    {"Function", FLAG_FUNCTION},
}};

struct AcceleratorRow {
  std::string_view id;
  std::string_view accelerator;
};

// The global-shortcut service names modifiers by kind, not by side, and has
// no Fn key: F20 stands in for it.
constexpr std::array<AcceleratorRow, 14> NAMED_ACCELERATORS{{
    {"AltLeft", "Alt"},
    {"AltRight", "Alt"},
    {"ControlLeft", "Control"},
    {"ControlRight", "Control"},
    {"MetaLeft", "Super"},
    {"MetaRight", "Super"},
    {"ShiftLeft", "Shift"},
    {"ShiftRight", "Shift"},
    {"Fn", "F20"},
    {"Function", "F20"},
    {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},
    {"ArrowLeft", "Left"},
    {"ArrowRight", "Right"},
}};

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  return text::trim(text);
}

// Code 0 is a real result (KeyA), so test the optional, not the number. Start-up relies on nullopt
// to fall back to Escape for the cancel key.
std::optional<std::uint16_t> macos_keycode(std::string_view id) {
  id = trim_white_space(id);
  for (const auto& row : KEYS)
    if (row.id == id) return row.code;
  return std::nullopt;
}

std::optional<std::uint64_t> macos_modifier_mask(std::string_view id) {
  id = trim_white_space(id);
  for (const auto& row : MODIFIERS)
    if (row.id == id) return row.mask;
  return std::nullopt;
}

std::string id_to_accelerator(std::string_view id) {
  id = trim_white_space(id);
  for (const auto& row : NAMED_ACCELERATORS)
    if (row.id == id) return std::string(row.accelerator);
  // The exact length keeps longer ids that merely share the prefix out: "KeyZ" gives "Z", and
  // "Digit5" gives "5" below.
  if (id.size() == 4 && id.starts_with("Key")) return std::string(id.substr(3, 1));
  if (id.size() == 6 && id.starts_with("Digit")) return std::string(id.substr(5, 1));
  // Ids such as "F5" or "Escape" pass through trimmed but otherwise unchanged; so does an unknown
  // one, which means the result is no proof of a valid key.
  return std::string(id);
}

}  // namespace quorvel::keycode_map
