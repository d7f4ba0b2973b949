#include "support/json_read.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Whatever parses must survive the copies and output the program does with it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quorvel::json_read::parse_strict(text);
  if (!parsed) return 0;
  quorvel::json_read::Json copy = *parsed;
  (void)copy.dump(-1, ' ', false, quorvel::json_read::Json::error_handler_t::replace);
  (void)quorvel::json_read::describe(copy);
  return 0;
}
