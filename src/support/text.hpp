#pragma once

// Text rules shared across modules (Unicode by ICU).

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::text {

// Trims Unicode White_Space at both ends.
std::string_view trim(std::string_view text);
inline bool is_blank(std::string_view text) {
  return trim(text).empty();
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// A text in double quotes with quotes, backslashes and control characters
// escaped, the form the log lines use to show a name as it really is.
std::string debug_quoted(std::string_view text);

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_ms_or_zero();

}  // namespace quorvel::text
