#include "dictation/keycode_map.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvel {
namespace {

using keycode_map::id_to_accelerator;
using keycode_map::macos_keycode;
using keycode_map::macos_modifier_mask;

struct KeyCase {
  const char* id;
  std::optional<std::uint16_t> code;
  const char* accelerator;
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

TEST(KeycodeMap, TableCases) {
  for (const auto& c : KEY_CASES) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(macos_keycode(c.id), c.code);
    EXPECT_EQ(id_to_accelerator(c.id), c.accelerator);
    EXPECT_EQ(macos_modifier_mask(c.id), c.mask);
  }
}

TEST(KeycodeMap, KnowsEveryLetterDigitAndFunctionKey) {
  std::set<std::uint16_t> letter_codes;
  for (char c = 'A'; c <= 'Z'; ++c) {
    std::string id = std::string("Key") + c;
    auto code = macos_keycode(id);
    ASSERT_TRUE(code) << id;
    letter_codes.insert(*code);
    EXPECT_EQ(id_to_accelerator(id), std::string(1, c));
  }
  EXPECT_EQ(letter_codes.size(), 26u);  // no two letters share a key
  for (char d = '0'; d <= '9'; ++d) EXPECT_TRUE(macos_keycode(std::string("Digit") + d)) << d;
  for (int f = 1; f <= 20; ++f) EXPECT_TRUE(macos_keycode("F" + std::to_string(f))) << f;
  for (const char* id : {"Minus", "BracketRight", "BracketLeft", "Quote", "Semicolon", "Backslash", "Comma",
                         "Slash", "VolumeDown", "Tab", "Backspace", "Home", "PageUp", "End", "PageDown"})
    EXPECT_TRUE(macos_keycode(id)) << id;
}

TEST(KeycodeMap, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(keycode_map::trim_white_space("\u2003 F5 \u2028"), "F5");
  EXPECT_EQ(keycode_map::trim_white_space("F 5"), "F 5");
  // Malformed bytes are kept, never taken for white space.
  EXPECT_EQ(keycode_map::trim_white_space(" \xff "), "\xff");
}

}  // namespace
}  // namespace quorvel
