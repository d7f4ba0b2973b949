/*
 * Checks the text side of hotkeys: how accelerator strings and key identifiers are cleaned up, and
 * which shortcuts cancel a recording. Each test feeds literal inputs to one function and prints
 * the input when a case fails. Strict parsing also needs a FakeHost, because the host's shortcut
 * service has the last word on a hotkey.
 */
#include "dictation/overlay.hpp"
#include "dictation/ptt.hpp"
#include "support/fake_host.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Parts are trimmed and a whole part reading Opt or Option in any letter case becomes Alt. Empty
// parts stay, so "Cmd+" keeps its plus and is left for strict parsing to refuse.
TEST(HotkeyText, NormalizeHotkeyString) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"cmd + shift + space", "cmd+shift+space"},
      {"  CmdOrCtrl+Shift+Space  ", "CmdOrCtrl+Shift+Space"},
      {"Opt+Shift+K", "Alt+Shift+K"},
      {"OPTION+k", "Alt+k"},
      {"oPt + option + Option", "Alt+Alt+Alt"},
      {"Optional+K", "Optional+K"},
      {" CmdOrCtrl++Space ", "CmdOrCtrl++Space"},
      {"Shift+z", "Shift+z"},
      {"+", "+"},
      {"", ""},
      {"Cmd+", "Cmd+"},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay::normalize_hotkey_string(c.in), c.out) << c.in;
}

TEST(HotkeyText, ParseStrictNormalisesAndKeepsTheServiceVerdict) {
  testing::FakeHost host;
  testing::LogCapture logs;
  struct Case {
    const char* in;
    std::optional<const char*> shortcut;  // nullopt: refused
  } cases[] = {
      {" opt + Shift + K ", "Alt+Shift+K"},
      {"CmdOrCtrl+Shift+Space", "CmdOrCtrl+Shift+Space"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Cmd+Shift+", std::nullopt},
      {"+K", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = overlay::parse_strict(host, c.in);
    if (c.shortcut) {
      ASSERT_TRUE(parsed) << c.in;
      EXPECT_EQ(*parsed, *c.shortcut);
    } else {
      // Must stop here on a parsed value, since error() may only be read from a refusal.
      ASSERT_FALSE(parsed) << c.in;
      EXPECT_EQ(parsed.error(), "Enter a valid hotkey, e.g. Cmd/Ctrl+Shift+Space or Shift+z.");
    }
  }
  // The log names the text as the user wrote it, then the service's reason.
  EXPECT_TRUE(
      logs.has(log::Stream::Err,
               "[zenuk] invalid hotkey \"Cmd+Shift+\": Couldn't recognize \"Cmd+Shift+\" as a valid key"));
}

// Blank text and a whole accelerator fall back to AltRight. Anything else is only trimmed, so
// "metaright" passes through unchecked.
TEST(HotkeyText, NormalizeKeyId) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "AltRight"},           {" \t\n", "AltRight"}, {"CmdOrCtrl+Shift+E", "AltRight"},
      {"  AltLeft  ", "AltLeft"}, {"F5", "F5"},          {"metaright", "metaright"},
      {"\u00a0KeyZ", "KeyZ"},
  };
  for (const auto& c : cases) EXPECT_EQ(ptt::normalize_key_id(c.in), c.out) << c.in;
}

TEST(HotkeyText, BareModifierKeys) {
  for (const char* id : {"MetaLeft", "MetaRight", "AltLeft", "AltRight", "ShiftLeft", "ShiftRight",
                         "ControlLeft", "ControlRight", "Fn", "Function", "  Fn  "})
    EXPECT_TRUE(ptt::is_bare_modifier_key(id)) << id;
  for (const char* id : {"metaright", "CapsLock", "Escape", "", "Meta", "Super", "Shift+Fn"})
    EXPECT_FALSE(ptt::is_bare_modifier_key(id)) << id;
}

TEST(HotkeyText, CancelShortcutsForKeys) {
  using V = std::vector<std::string>;
  // The held key's modifier would be part of the chord, so MetaRight adds "Super+Escape", while F5
  // is no modifier and adds nothing.
  EXPECT_EQ(overlay::cancel_shortcuts_for_keys("Escape", "MetaRight"), (V{"Escape", "Super+Escape"}));
  EXPECT_EQ(overlay::cancel_shortcuts_for_keys("Escape", "F5"), (V{"Escape"}));
  EXPECT_EQ(overlay::cancel_shortcuts_for_keys("Escape", "Fn"), (V{"Escape", "F20+Escape"}));
  EXPECT_EQ(overlay::cancel_shortcuts_for_keys("F1", " AltRight "), (V{"F1", "Alt+F1"}));
}

}  // namespace
}  // namespace quorvel
