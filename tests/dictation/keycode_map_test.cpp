/*
 * Checks the map from key identifiers to macOS key codes, accelerator text and modifier flags. Two
 * tables share one row type: a short one of boundaries and lookalike identifiers, and a long one
 * listing the known keys. Each row goes through the same three lookups, which take the identifier
 * alone and keep no state between rows. Loops over letters, digits and function keys then check
 * coverage without relying on the rows, and a last test covers the trimming of white space.
 */
#include "dictation/keycode_map.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvel {
namespace {

using keycode_map::id_to_accelerator;
using keycode_map::macos_keycode;
using keycode_map::macos_modifier_mask;

// One expected row: an identifier and what the three lookups must return for it. Code and mask can
// be missing independently, as CapsLock has code 57 but no mask.
struct KeyCase {
  const char* id;
  // Empty means the key has no code. Zero cannot serve for that, because it is the code of KeyA.
  std::optional<std::uint16_t> code;
  // Always present, since an unknown identifier still yields text: "F21" comes back as it is, and
  // "Keyz" loses its prefix and gives "z" although it has no code.
  const char* accelerator;
  // Set for the modifiers that can be held alone. The left and right keys of a pair share one mask
  // and one accelerator, so only the code tells them apart: 55 and 54 for the two Meta keys.
  std::optional<std::uint64_t> mask;
};

// Every family of the table, its boundaries, and the identifiers that only
// look like known ones.
const KeyCase KEY_CASES[] = {
    {"KeyA", 0, "A", std::nullopt},
    {"KeyB", 11, "B", std::nullopt},
    {"KeyZ", 6, "Z", std::nullopt},
    {"KeyM", 46, "M", std::nullopt},
    {"A", 0, "A", std::nullopt},
    {"a", 0, "a", std::nullopt},
    {"S", 1, "S", std::nullopt},
    {"s", 1, "s", std::nullopt},
    {"b", std::nullopt, "b", std::nullopt},
    {"Z", std::nullopt, "Z", std::nullopt},
    {"7", std::nullopt, "7", std::nullopt},
    {"Keyz", std::nullopt, "z", std::nullopt},
    {"Digit0", 29, "0", std::nullopt},
    {"Digit5", 23, "5", std::nullopt},
    {"Digit6", 22, "6", std::nullopt},
    {"Digit7", 26, "7", std::nullopt},
    {"Equal", 24, "Equal", std::nullopt},
    {"Backquote", 50, "Backquote", std::nullopt},
    {"Period", 47, "Period", std::nullopt},
    {"F1", 122, "F1", std::nullopt},
    {"F5", 96, "F5", std::nullopt},
    {"F13", 105, "F13", std::nullopt},
    {"F17", 64, "F17", std::nullopt},
    {"F20", 90, "F20", std::nullopt},
    {"F21", std::nullopt, "F21", std::nullopt},
    {"F24", std::nullopt, "F24", std::nullopt},
    {"Numpad1", std::nullopt, "Numpad1", std::nullopt},
    {"VolumeUp", 72, "VolumeUp", std::nullopt},
    {"Mute", 74, "Mute", std::nullopt},
    {"Enter", 36, "Enter", std::nullopt},
    {"Space", 49, "Space", std::nullopt},
    {"Escape", 53, "Escape", std::nullopt},
    {"escape", std::nullopt, "escape", std::nullopt},
    {"Help", 114, "Help", std::nullopt},
    {"Insert", 114, "Insert", std::nullopt},
    {"Delete", 117, "Delete", std::nullopt},
    {"ArrowLeft", 123, "Left", std::nullopt},
    {"ArrowRight", 124, "Right", std::nullopt},
    {"ArrowDown", 125, "Down", std::nullopt},
    {"ArrowUp", 126, "Up", std::nullopt},
    {"ArrowSideways", std::nullopt, "ArrowSideways", std::nullopt},
    {"Arrow", std::nullopt, "Arrow", std::nullopt},
    {"MetaRight", 54, "Super", 0x100000},
    {"MetaLeft", 55, "Super", 0x100000},
    {"ShiftLeft", 56, "Shift", 0x20000},
    {"ShiftRight", 60, "Shift", 0x20000},
    {"CapsLock", 57, "CapsLock", std::nullopt},
    {"AltLeft", 58, "Alt", 0x80000},
    {"AltRight", 61, "Alt", 0x80000},
    {"ControlLeft", 59, "Control", 0x40000},
    {"ControlRight", 62, "Control", 0x40000},
    {"Fn", 63, "F20", 0x800000},
    {"Function", 63, "F20", 0x800000},
    {" \tEscape\t", 53, "Escape", std::nullopt},
    {"\u00a0MetaRight\u3000", 54, "Super", 0x100000},
    {"", std::nullopt, "", std::nullopt},
    {" \t ", std::nullopt, "", std::nullopt},
};

// Bare letters are the trap here: "A", "a", "S" and "s" have codes, while "b" and "Z" have none.
// Padding is trimmed before the lookup, so " \tEscape\t" gives 53 and blank text gives an empty
// accelerator.
TEST(KeycodeMap, TableCases) {
  for (const auto& c : KEY_CASES) {
    // Names the identifier in every failure of this pass, since the three checks below print only
    // the values.
    SCOPED_TRACE(c.id);
    // Compares whole optionals, so a row without a code fails if the lookup returns any number,
    // even 0.
    EXPECT_EQ(macos_keycode(c.id), c.code);
    EXPECT_EQ(id_to_accelerator(c.id), c.accelerator);
    EXPECT_EQ(macos_modifier_mask(c.id), c.mask);
  }
}

// The whole key table: identifier, key code, accelerator text, modifier flag.
const KeyCase FULL_TABLE[] = {
    {"KeyA", 0, "A", std::nullopt},
    {"KeyS", 1, "S", std::nullopt},
    {"KeyD", 2, "D", std::nullopt},
    {"KeyF", 3, "F", std::nullopt},
    {"KeyH", 4, "H", std::nullopt},
    {"KeyG", 5, "G", std::nullopt},
    {"KeyZ", 6, "Z", std::nullopt},
    {"KeyX", 7, "X", std::nullopt},
    {"KeyC", 8, "C", std::nullopt},
    {"KeyV", 9, "V", std::nullopt},
    {"KeyB", 11, "B", std::nullopt},
    {"KeyQ", 12, "Q", std::nullopt},
    {"KeyW", 13, "W", std::nullopt},
    {"KeyE", 14, "E", std::nullopt},
    {"KeyR", 15, "R", std::nullopt},
    {"KeyY", 16, "Y", std::nullopt},
    {"KeyT", 17, "T", std::nullopt},
    {"KeyO", 31, "O", std::nullopt},
    {"KeyU", 32, "U", std::nullopt},
    {"KeyI", 34, "I", std::nullopt},
    {"KeyP", 35, "P", std::nullopt},
    {"KeyL", 37, "L", std::nullopt},
    {"KeyJ", 38, "J", std::nullopt},
    {"KeyK", 40, "K", std::nullopt},
    {"KeyN", 45, "N", std::nullopt},
    {"KeyM", 46, "M", std::nullopt},
    {"A", 0, "A", std::nullopt},
    {"a", 0, "a", std::nullopt},
    {"S", 1, "S", std::nullopt},
    {"s", 1, "s", std::nullopt},
    {"Digit1", 18, "1", std::nullopt},
    {"Digit2", 19, "2", std::nullopt},
    {"Digit3", 20, "3", std::nullopt},
    {"Digit4", 21, "4", std::nullopt},
    {"Digit6", 22, "6", std::nullopt},
    {"Digit5", 23, "5", std::nullopt},
    {"Digit9", 25, "9", std::nullopt},
    {"Digit7", 26, "7", std::nullopt},
    {"Digit8", 28, "8", std::nullopt},
    {"Digit0", 29, "0", std::nullopt},
    {"Equal", 24, "Equal", std::nullopt},
    {"Minus", 27, "Minus", std::nullopt},
    {"BracketRight", 30, "BracketRight", std::nullopt},
    {"BracketLeft", 33, "BracketLeft", std::nullopt},
    {"Quote", 39, "Quote", std::nullopt},
    {"Semicolon", 41, "Semicolon", std::nullopt},
    {"Backslash", 42, "Backslash", std::nullopt},
    {"Comma", 43, "Comma", std::nullopt},
    {"Slash", 44, "Slash", std::nullopt},
    {"Period", 47, "Period", std::nullopt},
    {"Backquote", 50, "Backquote", std::nullopt},
    {"F1", 122, "F1", std::nullopt},
    {"F2", 120, "F2", std::nullopt},
    {"F3", 99, "F3", std::nullopt},
    {"F4", 118, "F4", std::nullopt},
    {"F5", 96, "F5", std::nullopt},
    {"F6", 97, "F6", std::nullopt},
    {"F7", 98, "F7", std::nullopt},
    {"F8", 100, "F8", std::nullopt},
    {"F9", 101, "F9", std::nullopt},
    {"F10", 109, "F10", std::nullopt},
    {"F11", 103, "F11", std::nullopt},
    {"F12", 111, "F12", std::nullopt},
    {"F13", 105, "F13", std::nullopt},
    {"F14", 107, "F14", std::nullopt},
    {"F15", 113, "F15", std::nullopt},
    {"F16", 106, "F16", std::nullopt},
    {"F17", 64, "F17", std::nullopt},
    {"F18", 79, "F18", std::nullopt},
    {"F19", 80, "F19", std::nullopt},
    {"F20", 90, "F20", std::nullopt},
    {"VolumeUp", 72, "VolumeUp", std::nullopt},
    {"VolumeDown", 73, "VolumeDown", std::nullopt},
    {"Mute", 74, "Mute", std::nullopt},
    {"Enter", 36, "Enter", std::nullopt},
    {"Tab", 48, "Tab", std::nullopt},
    {"Space", 49, "Space", std::nullopt},
    {"Backspace", 51, "Backspace", std::nullopt},
    {"Escape", 53, "Escape", std::nullopt},
    {"Help", 114, "Help", std::nullopt},
    {"Insert", 114, "Insert", std::nullopt},
    {"Home", 115, "Home", std::nullopt},
    {"PageUp", 116, "PageUp", std::nullopt},
    {"Delete", 117, "Delete", std::nullopt},
    {"End", 119, "End", std::nullopt},
    {"PageDown", 121, "PageDown", std::nullopt},
    {"ArrowLeft", 123, "Left", std::nullopt},
    {"ArrowRight", 124, "Right", std::nullopt},
    {"ArrowDown", 125, "Down", std::nullopt},
    {"ArrowUp", 126, "Up", std::nullopt},
    {"MetaRight", 54, "Super", 0x100000},
    {"MetaLeft", 55, "Super", 0x100000},
    {"ShiftLeft", 56, "Shift", 0x20000},
    {"CapsLock", 57, "CapsLock", std::nullopt},
    {"AltLeft", 58, "Alt", 0x80000},
    {"ControlLeft", 59, "Control", 0x40000},
    {"ShiftRight", 60, "Shift", 0x20000},
    {"AltRight", 61, "Alt", 0x80000},
    {"ControlRight", 62, "Control", 0x40000},
    {"Fn", 63, "F20", 0x800000},
    {"Function", 63, "F20", 0x800000},
};

// Some codes occur twice on purpose: Help and Insert are both 114, Fn and Function both 63. The
// identifier is therefore what makes a row unique, not its code.
TEST(KeycodeMap, FullTable) {
  std::set<std::string> ids;
  for (const auto& c : FULL_TABLE) {
    SCOPED_TRACE(c.id);
    // Collected only to count distinct identifiers after the loop.
    ids.insert(c.id);
    EXPECT_EQ(macos_keycode(c.id), c.code);
    EXPECT_EQ(id_to_accelerator(c.id), c.accelerator);
    EXPECT_EQ(macos_modifier_mask(c.id), c.mask);
  }
  // A row pasted twice would leave the set one short of the total. The number has to change
  // together with the table: 26 "Key" letters, 4 bare letters, 10 digits, 11 punctuation keys, 20
  // function keys and 30 others make 101.
  EXPECT_EQ(ids.size(), 101u);
  // Identifiers beside the table are unknown.
  for (const char* id : {"escape", "Key", "KeyAA", "Digit", "F0", "F21", "B", "Numpad1", "OSLeft"}) {
    SCOPED_TRACE(id);
    // Accelerators are left out of this loop because unknown identifiers do get one, as the short
    // table shows.
    EXPECT_EQ(macos_keycode(id), std::nullopt);
    EXPECT_EQ(macos_modifier_mask(id), std::nullopt);
  }
}

// Builds the identifiers from their patterns, so a letter, digit or function key forgotten in both
// the map and the table still shows up.
TEST(KeycodeMap, KnowsEveryLetterDigitAndFunctionKey) {
  std::set<std::uint16_t> letter_codes;
  for (char c = 'A'; c <= 'Z'; ++c) {
    std::string id = std::string("Key") + c;
    auto code = macos_keycode(id);
    // Stops the test on a missing code, because the next step dereferences it. KeyA passes
    // although its code is 0: the check asks whether a value is present, not whether it is
    // nonzero.
    ASSERT_TRUE(code) << id;
    // A set drops repeats, so two letters mapped to one code would leave fewer than 26 entries.
    letter_codes.insert(*code);
    EXPECT_EQ(id_to_accelerator(id), std::string(1, c));
  }
  EXPECT_EQ(letter_codes.size(), 26u);  // no two letters share a key
  // Only asks that a code exists; the values themselves are pinned by the full table.
  for (char d = '0'; d <= '9'; ++d) EXPECT_TRUE(macos_keycode(std::string("Digit") + d)) << d;
  // Ends at F20 because F21 and above have an accelerator but no code.
  for (int f = 1; f <= 20; ++f) EXPECT_TRUE(macos_keycode("F" + std::to_string(f))) << f;
  for (const char* id : {"Minus", "BracketRight", "BracketLeft", "Quote", "Semicolon", "Backslash", "Comma",
                         "Slash", "VolumeDown", "Tab", "Backspace", "Home", "PageUp", "End", "PageDown"})
    EXPECT_TRUE(macos_keycode(id)) << id;
}

// Identifiers may carry white space beyond ASCII, so trimming has to recognise characters of
// several bytes and not just single ones.
TEST(KeycodeMap, TrimsUnicodeWhiteSpaceOnly) {
  // Wide and plain spaces are mixed on both sides, so trimming must go on until it meets a
  // character that is not white space.
  EXPECT_EQ(keycode_map::trim_white_space("\u2003 F5 \u2028"), "F5");
  // White space inside the text stays, which keeps "F 5" from turning into the valid key "F5".
  EXPECT_EQ(keycode_map::trim_white_space("F 5"), "F 5");
  // Malformed bytes are kept, never taken for white space.
  EXPECT_EQ(keycode_map::trim_white_space(" \xff "), "\xff");
}

}  // namespace
}  // namespace quorvel
