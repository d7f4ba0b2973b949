#pragma once

// An update server on 127.0.0.1: release manifests and packages over real
// HTTP, with the faults a real one shows (no content, error statuses,
// garbage, bodies that stall or trickle in).

#include "support/loopback_server.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // false: the body goes out chunked, without a Content-Length.
  bool content_length = true;
  // Non-zero: the body goes out in pieces of this size, this far apart.
  std::size_t piece = 0;
  std::chrono::milliseconds pause{0};
  // Sends the headers and the first piece (or nothing), then never more.
  bool stall = false;
  std::vector<std::pair<std::string, std::string>> headers;

  static FakeReply json(std::string body, int status = 200) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static FakeReply package(std::string bytes) {
    FakeReply r;
    r.body = std::move(bytes);
    r.content_type = "application/octet-stream";
    return r;
  }
  static FakeReply redirect(std::string location, int status = 302) {
    FakeReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
  static FakeReply no_content() {
    FakeReply r;
    r.status = 204;
    return r;
  }
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
};

class FakeUpdateServer {
 public:
  explicit FakeUpdateServer(int port = 0) {
    // One request per connection: a pooled client connection would keep a
    // worker waiting for its next request when the server stops.
    server_.server.set_keep_alive_max_count(1);
    server_.server.set_read_timeout(std::chrono::milliseconds(200));
    server_.server.set_write_timeout(std::chrono::milliseconds(200));
    server_.server.Get(".*",
                       [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_.start(port);
  }
  int port() const { return server_.port(); }
  ~FakeUpdateServer() {
    stopping_ = true;
    server_.stop();
  }

  void set(const std::string& path, FakeReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  int hits(const std::string& path) const {
    int n = 0;
    for (const auto& r : requests()) n += r.path == path;
    return n;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::optional<FakeReply> reply;
    {
      std::lock_guard lock(mutex_);
      SeenRequest seen{req.method, req.path, {}};
      for (const auto& [k, v] : req.headers) seen.headers[k] = v;
      seen_.push_back(std::move(seen));
      if (auto it = replies_.find(req.path); it != replies_.end()) reply = it->second;
    }
    if (!reply) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.status = reply->status;
    for (const auto& [name, value] : reply->headers) res.set_header(name, value);
    if (reply->status == 204) return;
    if (reply->piece == 0 && !reply->stall) {
      if (reply->content_length) {
        res.set_content(reply->body, reply->content_type);
      } else {
        res.set_chunked_content_provider(reply->content_type,
                                         [body = reply->body](size_t, httplib::DataSink& sink) {
                                           sink.write(body.data(), body.size());
                                           sink.done();
                                           return true;
                                         });
      }
      return;
    }
    // Writes the piece at `offset`; false ends the response early.
    auto provide = [this, r = *reply](size_t offset, httplib::DataSink& sink) {
      if (r.stall && (offset > 0 || r.piece == 0)) {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      }
      if (offset >= r.body.size()) {
        sink.done();
        return true;
      }
      if (offset > 0 && r.pause.count() > 0) std::this_thread::sleep_for(r.pause);
      if (stopping_) return false;
      std::size_t n = std::min(r.piece == 0 ? r.body.size() : r.piece, r.body.size() - offset);
      sink.write(r.body.data() + offset, n);
      return true;
    };
    if (reply->content_length) {
      res.set_content_provider(
          reply->body.size(), reply->content_type,
          [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    } else {
      res.set_chunked_content_provider(reply->content_type, provide);
    }
  }

  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, FakeReply> replies_;
  std::vector<SeenRequest> seen_;
  std::atomic<bool> stopping_{false};
};

}  // namespace quorvel::testing
