#pragma once

#include "data/config.hpp"
#include "data/history.hpp"
#include "data/user_data.hpp"
#include "support/fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A host whose data folder lies in a fresh temporary data root, with the
// working folder moved into that root so that no config.json of the
// machine is a candidate.
struct DataFixture {
  TempDir dir;
  // Delayed steps (a toast's hide, a sign-in worker) may outlive the test
  // that started them; the host they hold on to must too.
  FakeHost& host = FakeHost::leaked();
  LogCapture logs;
  fs::path previous_cwd = fs::current_path();

  DataFixture() {
    host.set_data_dir(data_root() / "com.quorvel.app");
    host.manage(ActiveUserState{});
    host.manage(HistoryState{});
    fs::create_directories(work());
    fs::current_path(work());
  }
  ~DataFixture() { fs::current_path(previous_cwd); }

  fs::path data_root() const { return dir.path() / "data"; }
  fs::path support() const { return data_root() / "Quorvel"; }
  fs::path users() const { return support() / "users"; }
  fs::path signed_out() const { return users() / "_logged_out"; }
  // The working folder; its parent (the temporary folder) is a candidate too.
  fs::path work() const { return dir.path() / "work" / "src"; }

  void sign_in(const std::string& id) { user_data::set_active_user_id(host, id); }
  void register_config(ZenukConfig config = {}, fs::path path = {}) {
    host.manage(ConfigState{std::move(config), std::move(path)});
  }
  ConfigState& config_state() { return *host.state<ConfigState>(); }

  bool logged(log::Stream stream, const std::string& line) const { return logs.has(stream, line); }
  int count_prefix(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : logs.lines())
      if (l.text.starts_with(prefix)) ++n;
    return n;
  }
};

}  // namespace quorvel::testing
