/*
 * Hands the raw input bytes to the preferences reply reader and drops whatever comes back.
 */
#include "account/desktop_prefs.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The preferences reply of the backend.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorvel::desktop_prefs::read_response(text);
  return 0;
}
