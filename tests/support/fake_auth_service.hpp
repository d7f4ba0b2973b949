/*
 * Answers token requests from an in-memory table of accounts and refresh tokens. Each request is
 * recorded first, then held while the service is stalled, then passed to the hook; after that a
 * scripted reply is used if one is queued, and otherwise the key, the body and the grant are
 * checked in that order. A successful grant builds a session and, for a login or a rotating
 * refresh, issues a new refresh token. One mutex guards the state that tests and request handlers
 * share, and one condition variable serves both the stall and the tests that wait for arrivals.
 */
#pragma once

// A hosted auth service on 127.0.0.1 that speaks the token endpoint as the
// real one does: POST /auth/v1/token?grant_type=password|refresh_token with
// the public key in the "apikey" header and JSON bodies, signed-looking
// (unsigned) JWT access tokens, refresh tokens that rotate on every use, and
// the service's own error bodies. Tests can script replies, stall requests
// and watch what arrived.

#include "support/loopback_server.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::testing {

// Emits six bits at a time and adds no padding. The byte 0x41 gives 16, "Q", and leaves two bits,
// which are shifted up to 16 again, so the result is "QQ". Old bits pushed off the top of the
// buffer have already been written out.
inline std::string base64url(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(ALPHABET[(buffer >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(ALPHABET[(buffer << (6 - bits)) & 0x3F]);
  return out;
}

// An unsigned token of the service's shape: header, payload, signature.
inline std::string make_jwt(const nlohmann::json& payload) {
  // The third part is the same for all payloads, so tokens differ only where their payloads do:
  // two made for one account in the same second with the same lifetime are equal.
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload.dump()) + ".c2lnbmF0dXJl";
}

inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An access token for `user_id` that expires `lifetime_s` from now.
inline std::string access_token_for(const std::string& user_id, const std::string& email,
                                    std::int64_t lifetime_s = 3600) {
  // A negative lifetime gives a token that has already expired.
  return make_jwt(
      {{"sub", user_id}, {"email", email}, {"exp", unix_now() + lifetime_s}, {"role", "authenticated"}});
}

class FakeAuthService {
 public:
  struct Account {
    std::string user_id;
    std::string password;
    bool confirmed = true;
  };

  struct Received {
    std::string grant;
    std::string apikey;
    std::string content_type;
    std::string body;
  };

  struct Scripted {
    int status = 200;
    std::string body;
  };

  explicit FakeAuthService(std::string anon_key = "test-anon-key") : anon_key_(std::move(anon_key)) {
    // Registered before the server starts, so the first request already finds its handler.
    server_.server.Post("/auth/v1/token",
                        [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    server_.start();
  }
  ~FakeAuthService() {
    // Frees handlers still waiting in a stall; they could not return while the server is being
    // stopped.
    release();
    server_.stop();
  }

  std::string url() const { return server_.url(""); }
  const std::string& anon_key() const { return anon_key_; }

  // --- accounts and tokens
  void add_account(const std::string& email, Account account) {
    std::lock_guard lock(mutex_);
    accounts_[email] = std::move(account);
  }
  // A refresh token the service will honour once, for this account.
  std::string issue_refresh_token(const std::string& email) {
    // The account must exist by the time the token is used, because the refresh looks it up with
    // at(), which throws for an unknown email.
    std::lock_guard lock(mutex_);
    return issue_locked(email);
  }
  bool is_live(const std::string& refresh_token) const {
    std::lock_guard lock(mutex_);
    return live_.contains(refresh_token);
  }
  // Replies carry no new refresh token (the service did not rotate).
  void set_rotation(bool rotate) {
    // With rotation off, a refresh also leaves the token it was sent live, so the same one works
    // again.
    std::lock_guard lock(mutex_);
    rotate_ = rotate;
  }
  // The lifetime of the access tokens it issues.
  void set_access_lifetime(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    lifetime_s_ = seconds;
  }

  // --- scripting
  // The next requests get these replies instead, in order.
  void script(int status, std::string body) {
    // Scripted replies come before any check of key, body or grant, so a scripted request is still
    // recorded but spends no refresh token.
    std::lock_guard lock(mutex_);
    scripted_.push_back({status, std::move(body)});
  }
  // Requests wait inside the service until release() (or the server stops).
  void stall() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      stalled_ = false;
    }
    // Wakes all waiters, since several requests may be stalled at once.
    cv_.notify_all();
  }
  // Runs inside the service before it answers each request.
  void on_request(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  // --- inspection
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t requests() const {
    std::lock_guard lock(mutex_);
    return received_.size();
  }
  // Waits until `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    // Counts from the start of the service, not from this call, and includes requests that are
    // still stalled.
    return cv_.wait_for(lock, limit, [&] { return received_.size() >= count; });
  }
  // Every token and secret the service has handed out or been sent.
  std::vector<std::string> secrets() const {
    std::lock_guard lock(mutex_);
    return secrets_;
  }

 private:
  static std::string error_body(int code, const std::string& error_code, const std::string& msg) {
    return nlohmann::json{{"code", code}, {"error_code", error_code}, {"msg", msg}}.dump();
  }

  // The caller holds mutex_. The serial number keeps tokens issued within the same second apart.
  std::string issue_locked(const std::string& email) {
    std::string token = "rt-" + std::to_string(++serial_) + "-" + std::to_string(unix_now());
    live_.insert(token);
    owners_[token] = email;
    secrets_.push_back(token);
    return token;
  }

  // The caller holds mutex_, and the account must exist. Without a refresh token the field is left
  // out of the reply altogether, rather than sent empty.
  std::string session_body_locked(const std::string& email, const std::optional<std::string>& refresh) {
    const Account& account = accounts_.at(email);
    std::string access = access_token_for(account.user_id, email, lifetime_s_);
    secrets_.push_back(access);
    nlohmann::json body{{"access_token", access},
                        {"token_type", "bearer"},
                        {"expires_in", lifetime_s_},
                        {"expires_at", unix_now() + lifetime_s_},
                        {"user", {{"id", account.user_id}, {"email", email}, {"aud", "authenticated"}}}};
    if (refresh) body["refresh_token"] = *refresh;
    return body.dump();
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::function<void()> hook;
    {
      std::unique_lock lock(mutex_);
      received_.push_back({req.get_param_value("grant_type"), req.get_header_value("apikey"),
                           req.get_header_value("Content-Type"), req.body});
      // Tells wait_for_requests() of the arrival before the stall below, so a test can stall the
      // service, wait for the request and act while it hangs.
      cv_.notify_all();
      cv_.wait(lock, [this] { return !stalled_; });
      // Copied so that it can run unlocked: a hook may then call the service's own methods, such
      // as script(), and affect the reply to this very request.
      hook = hook_;
    }
    if (hook) hook();

    // Held to the end, so two refreshes with the same token are answered one after the other, and
    // with rotation on the second finds it spent.
    std::lock_guard lock(mutex_);
    if (!scripted_.empty()) {
      auto next = scripted_.front();
      scripted_.pop_front();
      res.status = next.status;
      res.set_content(next.body, "application/json");
      return;
    }
    if (req.get_header_value("apikey") != anon_key_) {
      res.status = 401;
      res.set_content(
          R"({"message":"Invalid API key","hint":"Double check your Supabase `anon` or `service_role` API key."})",
          "application/json");
      return;
    }
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so gets
    // the 400 below. The content type must match exactly; one with a charset added is refused.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (req.get_header_value("Content-Type") != "application/json" || !body.is_object()) {
      res.status = 400;
      res.set_content(error_body(400, "bad_json", "Could not parse request body as JSON"),
                      "application/json");
      return;
    }
    const std::string grant = req.get_param_value("grant_type");
    if (grant == "password") {
      std::string email = body.value("email", "");
      std::string password = body.value("password", "");
      secrets_.push_back(password);
      auto it = accounts_.find(email);
      // An unknown email and a wrong password get the same reply. An unconfirmed account is
      // reported only once the password matches.
      if (it == accounts_.end() || it->second.password != password) {
        res.status = 400;
        res.set_content(error_body(400, "invalid_credentials", "Invalid login credentials"),
                        "application/json");
        return;
      }
      if (!it->second.confirmed) {
        res.status = 400;
        res.set_content(error_body(400, "email_not_confirmed", "Email not confirmed"), "application/json");
        return;
      }
      res.set_content(session_body_locked(email, issue_locked(email)), "application/json");
      return;
    }
    if (grant == "refresh_token") {
      std::string token = body.value("refresh_token", "");
      if (!live_.contains(token)) {
        // Owners are kept after a token is spent, which tells a used token from one never issued.
        // After rt-1 is exchanged for rt-2, sending rt-1 again gives "already used", while a
        // made-up token gives "not found".
        bool spent = owners_.contains(token);
        res.status = 400;
        res.set_content(
            spent ? error_body(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used")
                  : error_body(400, "refresh_token_not_found",
                               "Invalid Refresh Token: Refresh Token Not Found"),
            "application/json");
        return;
      }
      std::string email = owners_.at(token);
      std::optional<std::string> next;
      // The sent token is retired and its successor issued under one lock, so no other request
      // sees the state in between.
      if (rotate_) {
        live_.erase(token);
        next = issue_locked(email);
      }
      res.set_content(session_body_locked(email, next), "application/json");
      return;
    }
    res.status = 400;
    res.set_content(error_body(400, "unsupported_grant_type", "unsupported_grant_type"), "application/json");
  }

  std::string anon_key_;
  mutable std::mutex mutex_;
  // Shared by stalled requests and waiting tests, so it is signalled with notify_all; notify_one
  // could wake the wrong kind of waiter.
  std::condition_variable cv_;
  std::map<std::string, Account> accounts_;
  std::set<std::string> live_;
  std::map<std::string, std::string> owners_;
  std::deque<Scripted> scripted_;
  std::vector<Received> received_;
  std::vector<std::string> secrets_;
  std::function<void()> hook_;
  bool stalled_ = false;
  bool rotate_ = true;
  std::int64_t lifetime_s_ = 3600;
  int serial_ = 0;
  // Declared last, so it is destroyed before the state its handler uses.
  LoopbackServer server_;
};

}  // namespace quorvel::testing
