/*
 * Truncates the system clock to whole milliseconds; clock changes can move readings backwards.
 */
#include "support/time.hpp"

namespace quorvel {

std::uint64_t now_unix_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace quorvel
