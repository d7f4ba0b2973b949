#pragma once

#include <mutex>

namespace quorvel {

// Serialises every read-modify-write of history.json.
struct HistoryState {
  std::mutex file_mutex;

  HistoryState() = default;
  HistoryState(HistoryState&&) noexcept {}
};

}  // namespace quorvel
