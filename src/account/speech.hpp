#pragma once

#include <optional>
#include <string>

namespace quorvel {

// The error of every recognition and backend call.
struct SpeechError {
  std::string message;
  std::optional<std::string> code;
  bool terminal = false;
};

}  // namespace quorvel
