#pragma once

// A fake error-tracking ingest on 127.0.0.1: accepts envelopes at
// /api/<project>/envelope/, checks the auth header, content type and the
// envelope framing strictly, and keeps every item it received.

#include "support/loopback_server.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::testing {

class FakeIngest {
 public:
  struct Item {
    nlohmann::json envelope_header;
    nlohmann::json header;
    nlohmann::json payload;
  };

  static constexpr const char* KEY = "0123456789abcdef0123456789abcdef";
  static constexpr const char* PROJECT = "42";

  explicit FakeIngest(std::string client_version) : client_version_(std::move(client_version)) {
    // The shared client would keep a connection open, and a stopping server
    // waits out its keep-alive time.
    server_.server.set_keep_alive_max_count(1);
    server_.server.Post(std::string("/api/") + PROJECT + "/envelope/",
                        [this](const httplib::Request& req, httplib::Response& res) { receive(req, res); });
    server_.start();
  }
  ~FakeIngest() { set_answers_lost(false); }

  std::string dsn() const {
    return "http://" + std::string(KEY) + "@127.0.0.1:" + std::to_string(server_.port()) + "/" + PROJECT;
  }

  // Runs in the server's handler before the envelope is read (a stall).
  void set_before_receive(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    before_receive_ = std::move(hook);
  }

  // Answers every envelope with this status (and keeps nothing) until set
  // back to 200.
  void set_status(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }

  // Keeps what arrives but holds every answer back (up to a few seconds,
  // or until set back), so the client gives up waiting: a report that
  // reached the service while the sender heard nothing.
  void set_answers_lost(bool lost) {
    {
      std::lock_guard lock(mutex_);
      answers_lost_ = lost;
    }
    released_.notify_all();
  }

  std::vector<Item> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::vector<Item> items_of_type(const std::string& type) const {
    std::vector<Item> out;
    for (auto& item : items())
      if (item.header.value("type", "") == type) out.push_back(item);
    return out;
  }
  // Every way a request broke the protocol.
  std::vector<std::string> problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
  }
  std::size_t requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void problem(std::string text) { problems_.push_back(std::move(text)); }

  void receive(const httplib::Request& req, httplib::Response& res) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = before_receive_;
    }
    if (hook) hook();

    std::unique_lock lock(mutex_);
    read_envelope(req, res);
    if (answers_lost_) released_.wait_for(lock, std::chrono::seconds(5), [&] { return !answers_lost_; });
  }

  void read_envelope(const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    if (status_ != 200) {
      res.status = status_;
      return;
    }
    std::string want_auth = std::string("Sentry sentry_version=7, sentry_key=") + KEY +
                            ", sentry_client=quorvel/" + client_version_;
    if (req.get_header_value("X-Sentry-Auth") != want_auth)
      problem("auth header: " + req.get_header_value("X-Sentry-Auth"));
    if (req.get_header_value("Content-Type") != "application/x-sentry-envelope")
      problem("content type: " + req.get_header_value("Content-Type"));

    const std::string& body = req.body;
    std::size_t at = body.find('\n');
    if (at == std::string::npos) {
      problem("no envelope header line");
      res.status = 400;
      return;
    }
    auto header = nlohmann::json::parse(body.substr(0, at), nullptr, false);
    if (!header.is_object() || !header.contains("event_id") || !header.contains("sent_at") ||
        header.value("dsn", "") != dsn()) {
      problem("envelope header: " + body.substr(0, at));
      res.status = 400;
      return;
    }
    ++at;
    while (at < body.size()) {
      std::size_t end = body.find('\n', at);
      if (end == std::string::npos) {
        problem("item header without line end");
        break;
      }
      auto item_header = nlohmann::json::parse(body.substr(at, end - at), nullptr, false);
      if (!item_header.is_object() || !item_header.contains("type") ||
          !item_header["length"].is_number_unsigned()) {
        problem("item header: " + body.substr(at, end - at));
        break;
      }
      auto length = item_header["length"].get<std::size_t>();
      at = end + 1;
      if (at + length > body.size()) {
        problem("item shorter than its length");
        break;
      }
      auto payload = nlohmann::json::parse(body.substr(at, length), nullptr, false);
      if (payload.is_discarded()) problem("payload is not JSON");
      if (nlohmann::json(payload.value("event_id", "")) != header["event_id"]) problem("event ids differ");
      at += length;
      if (at < body.size() && body[at] == '\n') ++at;
      items_.push_back({header, item_header, payload});
    }
    res.set_content("{}", "application/json");
  }

  std::string client_version_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool answers_lost_ = false;
  std::function<void()> before_receive_;
  std::vector<Item> items_;
  std::vector<std::string> problems_;
  std::size_t requests_ = 0;
  int status_ = 200;
  LoopbackServer server_;  // last: stops before the rest goes
};

}  // namespace quorvel::testing
