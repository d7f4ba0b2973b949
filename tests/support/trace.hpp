/*
 * Collects timestamped strings under one mutex, so several threads may add while a test reads.
 * Readers get copies, which later calls to add or clear leave untouched.
 */
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::testing {

// A chronological record of what the code under test asked of the fakes.
class Trace {
 public:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::string what;
  };

  void add(std::string what) {
    std::lock_guard lock(mutex_);
    // The clock is read under the lock, so timestamps never run backwards along the vector.
    entries_.push_back({std::chrono::steady_clock::now(), std::move(what)});
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.what);
    return out;
  }
  bool contains(const std::string& what) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
      if (e.what == what) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace quorvel::testing
