#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace quorvel::testing {

// A cpp-httplib server on 127.0.0.1 with a port of its own. Set routes on
// `server` before `start()`; the destructor stops it.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { stop(); }

  // On a port of its own, or on `port` (a test in a network namespace of
  // its own serves the closed port the tests' build names).
  void start(int port = 0) {
    if (port == 0)
      port_ = server.bind_to_any_port("127.0.0.1");
    else
      port_ = server.bind_to_port("127.0.0.1", port) ? port : -1;
    if (port_ <= 0) return;  // port() tells the caller
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // stop() before the accept loop runs would leave it running for ever.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void stop() {
    if (!thread_.joinable()) return;
    server.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace quorvel::testing
