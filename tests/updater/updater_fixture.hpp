/*
 * Gives updater tests a host with managed updater state, a temporary data folder and an installer
 * that plays a script instead of using the network. A test builds the fixture, adjusts config,
 * registers it, installs the fake if it wants one, and then starts the code under test. Results
 * are read back from the events the host recorded, from the shown state under its mutex, and from
 * the preferences file on disk. Small helpers supply an update record and a URL that refuses
 * connections.
 */
#pragma once

#include "support/fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"
#include "updater/installer.hpp"
#include "updater/updater.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quorvel::testing {

// An installer whose download plays a script of body pieces.
class FakeInstaller : public updater::Installer {
 public:
  struct Piece {
    std::size_t length;
    std::optional<std::uint64_t> total;
  };
  std::vector<Piece> pieces;
  std::optional<std::string> download_error;
  std::optional<std::string> install_error;
  // Runs after each piece has been reported, with that piece's index, so a test can act in the
  // middle of a download.
  std::function<void(std::size_t index)> after_piece;
  // Atomic, so a test can read the counts while the calls run on another thread. The script fields
  // above have no such protection and should be set before a download starts.
  std::atomic<int> downloads{0}, installs{0}, relaunches{0};

  Result<std::filesystem::path> download(const AvailableUpdate&, const updater::ChunkFn& on_chunk,
                                         const updater::FinishFn& on_finish) override {
    ++downloads;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      on_chunk(pieces[i].length, pieces[i].total);
      if (after_piece) after_piece(i);
    }
    // A scripted error comes after all pieces and before on_finish, so a failed download reports
    // progress but never a finish. To fail at once, leave pieces empty.
    if (download_error) return fail(*download_error);
    on_finish();
    // Only a placeholder path: no file is created, and install ignores it.
    return std::filesystem::path("package");
  }
  Status install(const std::filesystem::path&, const AvailableUpdate&) override {
    ++installs;
    if (install_error) return fail(*install_error);
    return ok();
  }
  Status relaunch() override {
    ++relaunches;
    // Always fails, after counting the call, so the test process is never replaced.
    return fail("not in a test");
  }
};

// A host with the updater's state, its settings and a support folder.
struct UpdaterFixture {
  FakeHost& host = FakeHost::leaked();
  TempDir dir;
  std::shared_ptr<UpdaterState> state;
  updater::Config config;

  explicit UpdaterFixture(std::vector<std::string> endpoints = {}) {
    // The preferences folder in prefs_path is a sibling of this one, under the same "data" folder.
    host.set_data_dir(dir.path() / "data" / "com.quorvel.app");
    host.manage(UpdaterState{});
    // The fixture keeps its own pointer to the managed state, so shown and settle_on can read it
    // directly.
    state = host.state<UpdaterState>();
    config.endpoints = std::move(endpoints);
    config.current_version = "0.1.22";
    // The short times here keep failure cases well inside settle_on's default limit of 8 seconds.
    config.connect_timeout = std::chrono::milliseconds(2000);
    config.stall_period = std::chrono::seconds(1);
    config.loopback_http_origin = "http://127.0.0.1";
    config.relaunch_delay = std::chrono::milliseconds(20);
  }
  // Settings are read when used, so a test may change them until then.
  void register_config() { host.manage(config); }

  std::shared_ptr<FakeInstaller> fake_installer() {
    auto inst = std::make_shared<FakeInstaller>();
    // Registered under the interface type, while the caller gets the same object as a
    // FakeInstaller and can still script it and read its counts.
    host.states().manage_shared<updater::Installer>(inst);
    return inst;
  }

  std::filesystem::path prefs_path() const { return dir.path() / "data" / "Quorvel" / "update-prefs.json"; }
  std::optional<std::string> prefs_text() const {
    std::ifstream in(prefs_path(), std::ios::binary);
    // A file that cannot be opened gives nullopt, while an empty file gives an empty string, so
    // tests can tell the two apart.
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write_prefs(const std::string& text) {
    std::filesystem::create_directories(prefs_path().parent_path());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the method returns. Earlier content is replaced.
    std::ofstream(prefs_path(), std::ios::binary) << text;
  }

  // Every state the dialog window was sent, in order.
  std::vector<host::Json> sent() const {
    std::vector<host::Json> out;
    for (const auto& e : host.emitted("update-dialog:state")) {
      // A wrong target marks the test as failed but does not stop it, and the payload is still
      // collected.
      EXPECT_EQ(e.target, "update-dialog");
      out.push_back(e.payload);
    }
    return out;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& p : sent()) out.push_back(p["phase"].get<std::string>());
    return out;
  }
  std::optional<UpdateDialogPayload> shown() const {
    // The copy is made while the lock is held, so callers can inspect it without holding the
    // mutex.
    std::lock_guard lock(state->shown_mutex);
    return state->shown;
  }
  // Pumps the main thread until the shown state has this phase and no
  // check or download holds the flag.
  bool settle_on(const std::string& phase, std::chrono::milliseconds limit = std::chrono::seconds(8)) {
    return host.pump_until(
        [&] {
          // The phase alone is not enough, because it can be shown while the work behind it still
          // holds busy. Before anything is shown the optional is empty and the wait goes on.
          auto s = shown();
          return s && s->phase == phase && !state->busy.load();
        },
        limit);
  }
};

// An AvailableUpdate as a check would leave it.
inline AvailableUpdate update_for(std::string version, std::string url = "http://127.0.0.1:9/p.tar.gz",
                                  std::string signature = "") {
  AvailableUpdate u;
  u.version = std::move(version);
  // Matches the fixture's configured version, so the record fits a check made from that
  // installation.
  u.current_version = "0.1.22";
  u.target = "linux";
  u.download_url = std::move(url);
  u.signature = std::move(signature);
  return u;
}

// The address of a port nobody listens on.
inline std::string unreachable_url(const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves the port at 0, which makes bind pick a free one. getsockname then reads back
  // which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + path;
}

}  // namespace quorvel::testing
