#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace quorvel::testing {

// How long a test waits for the event it needs (a state change, a log line,
// a capture opened): generous, so that a busy or two-core machine stays
// green, and costless on a quiet one, where the wait ends as soon as the
// event comes.
inline constexpr std::chrono::milliseconds WAIT_LIMIT = std::chrono::seconds(30);

// Checks that `expected` appear in `lines` in this order (others may come
// between them).
inline ::testing::AssertionResult in_order(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& expected) {
  std::size_t at = 0;
  for (const auto& want : expected) {
    while (at < lines.size() && lines[at] != want) ++at;
    if (at == lines.size()) {
      std::string all;
      for (const auto& l : lines) all += "\n  " + l;
      return ::testing::AssertionFailure() << "missing or out of order: " << want << "\ntrace:" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    // Letters only: error texts carry this path, and the update dialog's
    // wording keys on digit runs such as "404" anywhere in a text.
    std::random_device rd;
    std::string name = "quorvel-test-";
    for (int i = 0; i < 16; ++i) name += static_cast<char>('a' + rd() % 26);
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Samples as the little-endian bytes they travel as (WAV data, live frames).
inline std::string le_bytes(std::span<const std::int16_t> samples) {
  std::string out;
  for (auto s : samples) {
    auto v = static_cast<std::uint16_t>(s);
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
  }
  return out;
}

// While it lives, writes to regular files fail past a few bytes, as on a full
// disk (the kernel answers "File too large" rather than "No space left").
// Unlike a read-only folder this also stops a process running as root.
class FullDisk {
 public:
  FullDisk() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FullDisk() { lift(); }
  void lift() {
    if (lifted_) return;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
    lifted_ = true;
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
  bool lifted_ = false;
};

}  // namespace quorvel::testing
