#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quorvel {

// Errors are values: a plain English text, shown to the user or logged.
template <typename T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

inline Status ok() {
  return {};
}

// Ends the calling function with the error of a failed step; for readers
// that take many fields one after another.
#define QUORVEL_TRY(expr)                                         \
  do {                                                            \
    if (auto quorvel_status_ = (expr); !quorvel_status_)          \
      return ::quorvel::fail(std::move(quorvel_status_).error()); \
  } while (false)

}  // namespace quorvel
