/*
 * Installs itself as the log's sink for its lifetime, so a test can run code and then ask which
 * lines came out on which stream. Logging threads append and the queries read under one mutex.
 */
#pragma once

#include "support/log.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace quorvel::testing {

// Captures diagnostics while it lives.
class LogCapture {
 public:
  struct Line {
    log::Stream stream;
    std::string text;
  };

  LogCapture() {
    log::set_sink([this](log::Stream s, const std::string& text) {
      std::lock_guard lock(mutex_);
      lines_.push_back({s, text});
    });
  }
  // Clearing waits for a line still being written, so no sink call touches the mutex or the lines
  // after they are gone.
  ~LogCapture() { log::clear_sink(); }

  // Returns a copy, so a caller can walk it while other threads go on logging.
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(log::Stream stream, const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.stream == stream && l.text == text) return true;
    return false;
  }
  bool has_prefix(log::Stream stream, const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.stream == stream && l.text.starts_with(prefix)) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace quorvel::testing
