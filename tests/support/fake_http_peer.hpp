#pragma once

// The scripting and recording that the fake HTTP peers share: each route
// answers from a queue of scripted replies (status, body, delay, a stall
// until released, an early close, garbage), and every request is kept with
// its method, path, query, headers, body and multipart parts in order.

#include "support/loopback_server.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

struct Scripted {
  enum class Mode { Reply, Stall, EarlyClose };
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  Mode mode = Mode::Reply;

  static Scripted json(int status, std::string body) { return {status, std::move(body)}; }
  static Scripted error(int status, const std::string& code, const std::string& message) {
    return {status, nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump()};
  }
  // A page no backend writes: a proxy's or a captive portal's.
  static Scripted html_page(int status) {
    return {status, "<html><body><h1>Sign in to the network</h1></body></html>", "text/html"};
  }
  // Bytes that are neither JSON nor text.
  static Scripted garbage(int status = 200) {
    return {status, std::string("\x00\xff\xfe{{\x01garbage", 14), "application/octet-stream"};
  }
  static Scripted stall() {
    Scripted s;
    s.mode = Mode::Stall;
    return s;
  }
  // Headers promise a body that never comes: the connection closes.
  static Scripted early_close() {
    Scripted s;
    s.mode = Mode::EarlyClose;
    return s;
  }
  Scripted after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
  }
};

struct RecordedPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string content;
};

struct Recorded {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;
  bool multipart = false;
  std::vector<RecordedPart> parts;

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> param(const std::string& name) const {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
  }
  const RecordedPart* part(const std::string& name) const {
    for (const auto& p : parts)
      if (p.name == name) return &p;
    return nullptr;
  }
  std::vector<std::string> part_names() const {
    std::vector<std::string> names;
    for (const auto& p : parts) names.push_back(p.name);
    return names;
  }
};

class FakeHttpPeer {
 public:
  FakeHttpPeer() {
    // A stopping server waits for kept-alive connections of the shared client.
    server_.server.set_keep_alive_max_count(1);
  }
  FakeHttpPeer(const FakeHttpPeer&) = delete;
  FakeHttpPeer& operator=(const FakeHttpPeer&) = delete;
  virtual ~FakeHttpPeer() { shut_down(); }

  std::string url(const std::string& path = "") const { return server_.url(path); }

  // Replies for the next requests to one route, in order; when they are used
  // up the route's default answers.
  void script(const std::string& method, const std::string& path, std::vector<Scripted> replies) {
    std::lock_guard lock(mutex_);
    auto& queue = queues_[method + " " + path];
    for (auto& r : replies) queue.push_back(std::move(r));
  }
  void set_default(const std::string& method, const std::string& path, Scripted reply) {
    std::lock_guard lock(mutex_);
    defaults_[method + " " + path] = std::move(reply);
  }

  // Runs once, inside the peer, before it answers the next request to the
  // route: whatever the hook does happens while that request is out.
  void on_next(const std::string& method, const std::string& path, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hooks_[method + " " + path] = std::move(hook);
  }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<Recorded> requests(const std::string& method, const std::string& path) const {
    std::vector<Recorded> out;
    for (auto& r : requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }
  std::size_t count(const std::string& method, const std::string& path) const {
    return requests(method, path).size();
  }
  // Waits until that many requests reached the route.
  bool wait_for(const std::string& method, const std::string& path, std::size_t n,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (count(method, path) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Every way a request broke the wire format the real peer expects.
  std::vector<std::string> problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
  }

  // Lets every stalled reply go (they answer 504).
  void release_stalls() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 protected:
  void problem(std::string text) {
    std::lock_guard lock(mutex_);
    problems_.push_back(std::move(text));
  }

  // The peer's own checks of one request; called before it is answered.
  virtual void check(const Recorded& request) = 0;

  void route(const std::string& method, const std::string& path) {
    set_default(method, path, Scripted{});
    if (method == "GET") {
      server_.server.Get(path, [this](const httplib::Request& req, httplib::Response& res) {
        Recorded r = record(req);
        answer(r, res);
      });
      return;
    }
    auto handler = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
      Recorded r = record(req);
      if (req.is_multipart_form_data()) {
        r.multipart = true;
        reader(
            [&](const httplib::MultipartFormData& file) {
              RecordedPart part{file.name, std::nullopt, file.content_type, {}};
              // The header line decides whether a filename was sent at all.
              if (!file.filename.empty()) part.filename = file.filename;
              r.parts.push_back(std::move(part));
              return true;
            },
            [&](const char* data, std::size_t n) {
              r.parts.back().content.append(data, n);
              return true;
            });
      } else {
        reader([&](const char* data, std::size_t n) {
          r.body.append(data, n);
          return true;
        });
      }
      answer(r, res);
    };
    if (method == "POST") server_.server.Post(path, handler);
    if (method == "PUT") server_.server.Put(path, handler);
  }

  void start() { server_.start(); }

  // Derived destructors call this first, so no handler runs into a peer
  // that is half destroyed.
  void shut_down() {
    release_stalls();
    server_.stop();
  }

 private:
  Recorded record(const httplib::Request& req) {
    Recorded r;
    r.method = req.method;
    r.path = req.path;
    for (auto& [k, v] : req.params) r.params.emplace(k, v);
    for (auto& [k, v] : req.headers) r.headers.emplace(k, v);
    r.body = req.body;
    return r;
  }

  void answer(Recorded& r, httplib::Response& res) {
    check(r);
    Scripted reply;
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
      auto key = r.method + " " + r.path;
      if (auto it = hooks_.find(key); it != hooks_.end()) {
        hook = std::move(it->second);
        hooks_.erase(it);
      }
      auto& queue = queues_[key];
      if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      } else {
        reply = defaults_[key];
      }
    }
    if (hook) hook();
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (reply.mode == Scripted::Mode::Stall) {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
      res.status = 504;
      return;
    }
    res.status = reply.status;
    if (reply.mode == Scripted::Mode::EarlyClose) {
      res.set_content_provider(1000, reply.content_type,
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(reply.body, reply.content_type);
  }

  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, std::deque<Scripted>> queues_;
  std::map<std::string, Scripted> defaults_;
  std::map<std::string, std::function<void()>> hooks_;
  std::vector<Recorded> requests_;
  std::vector<std::string> problems_;
};

}  // namespace quorvel::testing
