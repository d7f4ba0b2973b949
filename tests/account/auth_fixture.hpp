#pragma once

#include "account/auth.hpp"
#include "account/zenuk_api.hpp"
#include "data/data_fixture.hpp"
#include "support/fake_auth_service.hpp"
#include "support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::testing {

// The backend's session endpoints (POST /v1/session/claim and
// POST /v1/session/handoff/exchange, with scripted replies) and the
// preference pull and push that follow a sign-in.
class FakeSessionBackend {
 public:
  struct Received {
    std::string method;
    std::string path;
    std::string authorization;
    std::string content_type;
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };

  FakeSessionBackend() {
    server_.server.Post("/v1/session/claim", [this](const httplib::Request& req, httplib::Response& res) {
      answer(req, res, claims_, Reply{200, R"({"ok":true})"});
    });
    server_.server.Post("/v1/session/handoff/exchange",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          answer(req, res, exchanges_, Reply{404, R"({"error":"unknown code"})"});
                        });
    server_.server.Get("/v1/desktop-prefs", [this](const httplib::Request& req, httplib::Response& res) {
      answer(req, res, prefs_, Reply{404, R"({"error":"not found"})"});
    });
    server_.server.Put("/v1/desktop-prefs", [this](const httplib::Request& req, httplib::Response& res) {
      answer(req, res, pushes_, Reply{200, R"({"payload":null})"});
    });
    // One request per connection: a connection the client keeps for reuse
    // would otherwise hold the server's worker, and so its stop, for the
    // whole keep-alive wait.
    server_.server.set_keep_alive_max_count(1);
    server_.start();
  }

  std::string url() const { return server_.url(""); }
  void script_claim(int status, std::string body) { push(claims_, {status, std::move(body)}); }
  void script_exchange(int status, std::string body) { push(exchanges_, {status, std::move(body)}); }
  void script_pull(int status, std::string body) { push(prefs_, {status, std::move(body)}); }
  void script_push(int status, std::string body) { push(pushes_, {status, std::move(body)}); }
  // Runs once, inside the backend, before it answers the next request to
  // the route: whatever the hook does happens while that request is out.
  void on_next(const std::string& method, const std::string& path, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hooks_[method + " " + path] = std::move(hook);
  }

  std::vector<Received> received(const std::string& path, const std::string& method = "POST") const {
    std::lock_guard lock(mutex_);
    std::vector<Received> out;
    for (const auto& r : received_)
      if (r.path == path && r.method == method) out.push_back(r);
    return out;
  }

 private:
  void push(std::deque<Reply>& queue, Reply reply) {
    std::lock_guard lock(mutex_);
    queue.push_back(std::move(reply));
  }
  void answer(const httplib::Request& req, httplib::Response& res, std::deque<Reply>& queue, Reply fallback) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      auto it = hooks_.find(req.method + " " + req.path);
      if (it != hooks_.end()) {
        hook = std::move(it->second);
        hooks_.erase(it);
      }
    }
    Reply reply = fallback;
    {
      std::lock_guard lock(mutex_);
      received_.push_back({req.method, req.path, req.get_header_value("Authorization"),
                           req.get_header_value("Content-Type"), req.body});
      if (!queue.empty()) {
        reply = queue.front();
        queue.pop_front();
      }
    }
    // After the reply is picked, so requests the hook makes get their own.
    if (hook) hook();
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  }

  mutable std::mutex mutex_;
  std::deque<Reply> claims_, exchanges_, prefs_, pushes_;
  std::vector<Received> received_;
  std::map<std::string, std::function<void()>> hooks_;
  LoopbackServer server_;
};

// A signed-out installation with the auth service and the backend on
// loopback; the auth state is registered but not yet initialised.
struct AuthFixture : DataFixture {
  FakeAuthService service;
  FakeSessionBackend backend;

  AuthFixture() {
    host.manage(AuthState{});
    register_config(ZenukConfig{}, signed_out() / "config.json");
    service.add_account("ada@example.com", {"user-ada", "s3cret pass", true});
    service.add_account("bob@example.com", {"user-bob", "bobs pass", true});
    service.add_account("new@example.com", {"user-new", "new pass", false});
    auth::Timings quick;
    quick.refresh_timeout = std::chrono::milliseconds(1500);
    quick.password_timeout = std::chrono::milliseconds(1500);
    quick.password_resend_delay = std::chrono::milliseconds(50);
    quick.claim_timeout = std::chrono::milliseconds(1500);
    quick.exchange_timeout = std::chrono::milliseconds(1500);
    quick.google_wait = std::chrono::milliseconds(2000);
    quick.browser_read_limit = std::chrono::milliseconds(300);
    auth::set_timings(quick);
    point_backend_at(backend.url());
  }
  ~AuthFixture() {
    // Nothing may still be waiting inside the service once the test is over.
    service.release();
    auth::set_timings(auth::Timings{});
  }

  AuthState& state() { return *host.state<AuthState>(); }
  static void point_backend_at(const std::string& url) {
    auto endpoints = zenuk_api::endpoints();
    endpoints.backend_url = url;
    zenuk_api::set_endpoints(endpoints);
  }
  fs::path token_file() const { return support() / "supabase_refresh_token"; }
  void init() { auth::init(host, service.url(), service.anon_key()); }
  // A saved session for the account, as a previous run would have left it.
  std::string save_session(const std::string& email) {
    std::string token = service.issue_refresh_token(email);
    write_file(token_file(), token);
    return token;
  }
  std::optional<std::string> saved_token() const {
    if (!fs::exists(token_file())) return std::nullopt;
    return read_file(token_file());
  }
  std::optional<std::string> active_user() { return user_data::active_user_id(host); }
  // The held access token, of the same account, as it is once its time is up.
  void expire_access_token() {
    auto held = auth::access_token(host);
    auto id = held ? auth::decode_user_id(*held) : std::nullopt;
    std::lock_guard lock(state().access_token_mutex);
    state().access_token = make_jwt({{"sub", id.value_or("user-ada")}, {"exp", 1}});
  }
  std::size_t revoked_events() { return host.emitted("auth:session-revoked").size(); }

  ::testing::AssertionResult in_order_logged(const std::vector<std::string>& expected) const {
    std::vector<std::string> texts;
    for (const auto& line : logs.lines()) texts.push_back(line.text);
    return in_order(texts, expected);
  }

  // No captured line holds a token, a password or anything else secret.
  void expect_no_secrets_logged(std::vector<std::string> extra = {}) {
    auto secrets = service.secrets();
    secrets.insert(secrets.end(), extra.begin(), extra.end());
    secrets.push_back(service.anon_key());
    for (const auto& line : logs.lines())
      for (const auto& secret : secrets)
        if (!secret.empty()) {
          EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
        }
  }
};

}  // namespace quorvel::testing
