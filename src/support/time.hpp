#pragma once

#include <chrono>
#include <cstdint>

namespace quorvel {

// Milliseconds since the Unix epoch, the unit of the reopen deadlines.
std::uint64_t now_unix_ms();

}  // namespace quorvel
