#pragma once

#include "host/host.hpp"

#include <mutex>

namespace quorvel {

// The cached recognition grant.
struct SttTokenSlot {
  enum class Kind { Empty, Pending, Direct, Live, Unavailable };
  mutable std::mutex mutex;
  Kind kind = Kind::Empty;

  SttTokenSlot() = default;
  SttTokenSlot(SttTokenSlot&& other) noexcept : kind(other.kind) {}
};

namespace zenuk_api {

// Starts the backend keep-alive thread and returns at once.
void start_connection_keepalive();

}  // namespace zenuk_api
}  // namespace quorvel
