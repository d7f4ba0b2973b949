#include "shell/crash_reporting.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The crash-report address a build is given.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view address(reinterpret_cast<const char*>(data), size);
  (void)quorvel::crash_reporting::parse_dsn(address);
  return 0;
}
