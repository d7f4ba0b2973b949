#pragma once

// Key identifiers are KeyboardEvent `code` values ("MetaRight", "KeyZ",
// "Escape"). This module turns one into the macOS virtual key code that key
// events report, the NSEvent modifier flag of a modifier key, and the
// accelerator text of the global-shortcut service. It holds no state; an
// unknown identifier gives nothing (or its own text as accelerator).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::keycode_map {

// NSEvent modifier-flag bits.
inline constexpr std::uint64_t FLAG_SHIFT = 0x20000;
inline constexpr std::uint64_t FLAG_CONTROL = 0x40000;
inline constexpr std::uint64_t FLAG_OPTION = 0x80000;
inline constexpr std::uint64_t FLAG_COMMAND = 0x100000;
inline constexpr std::uint64_t FLAG_FUNCTION = 0x800000;
// Every modifier above: what "another modifier is held" is measured against.
inline constexpr std::uint64_t OTHER_MODIFIERS_MASK = 0x9E0000;

// The key code of Escape, the default cancel key.
inline constexpr std::uint16_t ESCAPE_KEYCODE = 53;

std::optional<std::uint16_t> macos_keycode(std::string_view id);
std::optional<std::uint64_t> macos_modifier_mask(std::string_view id);
std::string id_to_accelerator(std::string_view id);

// Removes leading and trailing Unicode white space (UTF-8); every key and
// shortcut text of dictation control is trimmed this way.
std::string_view trim_white_space(std::string_view text);

}  // namespace quorvel::keycode_map
