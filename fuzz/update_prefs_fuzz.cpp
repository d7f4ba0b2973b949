#include "support/text.hpp"
#include "updater/updater.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// The update preferences file. What is read of it must come back the same
// after the next save, or a skipped version would be offered again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace quorvel::updater;
  if (!quorvel::text::is_valid_utf8(text)) return 0;  // the loader stops there
  auto prefs = parse_prefs(text);
  if (!prefs) return 0;
  auto again = parse_prefs(format_prefs(*prefs));
  if (!again || *again != *prefs) std::abort();
  return 0;
}
