/*
 * Checks whether the text needs normalizing, parses it whatever the answer, and on success puts
 * the entries through the disk step and back into text.
 */
#include "data/history.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The history list, written back as a save would.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorvel::history::history_file_needs_normalize(text);
  auto entries = quorvel::history::parse_history(text);
  if (entries) (void)quorvel::history::history_to_text(quorvel::history::cloud_history_for_disk(*entries));
  return 0;
}
