#include "data/config.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The configuration record, and the merge a save runs over the file it finds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = quorvel::ZenukConfig::from_json_text(text);
  (void)quorvel::config::merge_full_config(text, config ? *config : quorvel::ZenukConfig{});
  return 0;
}
