#include "shell/crash_reporting.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The record an earlier crash left behind: the next start reads whatever the
// file holds, including a file cut short by the crash itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorvel::crash_reporting::parse_crash_record(text);
  return 0;
}
