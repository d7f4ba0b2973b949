#pragma once

#include <expected>
#include <string>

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

}  // namespace quorvel
