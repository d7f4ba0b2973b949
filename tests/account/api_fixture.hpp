/*
 * Sets up a complete session for account and API tests. Constructing ApiFixture points the API
 * client at the local peers with shortened waits, then registers the session, token slot and
 * configuration in the host, where the code under test looks them up. Tests read results back
 * through the fixture: tokens and events from the host, the refresh token from disk, problems from
 * the peers. The free functions build inputs: access tokens, WAV clips and dictation replies.
 */
#pragma once

// A signed-in user against loopback peers: the fake backend, the fake batch
// provider and a small token endpoint of the auth service that hands out a
// fresh access token for each refresh.

#include "../data/data_fixture.hpp"
#include "account/auth.hpp"
#include "account/zenuk_api.hpp"
#include "data/config.hpp"
#include "support/fake_auth_service.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_batch_provider.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace quorvel::testing {

// An access token of the auth service's form for `user`, far from expiry;
// `serial` tells tokens apart.
inline std::string access_token_for(const std::string& user, int serial) {
  return make_jwt({{"sub", user}, {"exp", 4102444800LL}, {"email", "ada@example.com"}, {"n", serial}});
}

// The auth service's refresh-token grant.
class FakeTokenEndpoint {
 public:
  explicit FakeTokenEndpoint(std::string user) : user_(std::move(user)) {
    server_.server.set_keep_alive_max_count(1);
    server_.server.Post("/auth/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the checks, so refused requests show in refreshes() too.
      ++refreshes_;
      if (req.get_param_value("grant_type") != "refresh_token") {
        res.status = 400;
        return;
      }
      if (reject_) {
        res.status = 401;
        return;
      }
      // Advances only on success: the first grant carries serial 101 and refresh-1, distinct from
      // the fixture's own serial 1 and refresh-0. The refresh token sent is not compared.
      int n = ++serial_;
      res.set_content(nlohmann::json{{"access_token", access_token_for(user_, 100 + n)},
                                     {"refresh_token", "refresh-" + std::to_string(n)}}
                          .dump(),
                      "application/json");
    });
    server_.start();
  }
  std::string url() const { return server_.url(""); }
  int refreshes() const { return refreshes_; }
  void reject() { reject_ = true; }

 private:
  std::string user_;
  // Atomic because the handler can run on a server thread while the test reads or sets these.
  std::atomic<int> refreshes_{0};
  std::atomic<int> serial_{0};
  std::atomic<bool> reject_{false};
  // Declared last, so it is destroyed first, while the members its handler reaches through `this`
  // still exist.
  LoopbackServer server_;
};

struct ApiFixture : DataFixture {
  static constexpr const char* USER = "user-1";

  FakeBackend backend;
  FakeBatchProvider provider;
  FakeTokenEndpoint auth_service{USER};
  std::string token = access_token_for(USER, 1);

  // With `signed_in` false no access token is set and no refresh file written, but the
  // configuration is still registered under USER's directory.
  explicit ApiFixture(bool signed_in = true) {
    zenuk_api::set_endpoints({backend.base(), provider.endpoint(), "localhost"});
    zenuk_api::Timings t;
    t.pause_resend = std::chrono::milliseconds(10);
    t.pending_grant_wait = std::chrono::milliseconds(300);
    t.pending_grant_poll = std::chrono::milliseconds(5);
    t.keepalive_period = std::chrono::milliseconds(50);
    t.health_timeout = std::chrono::milliseconds(300);
    t.put_timeout = std::chrono::milliseconds(300);
    t.batch_timeout = std::chrono::milliseconds(300);
    zenuk_api::set_timings(t);

    AuthState auth;
    auth.supabase_url = auth_service.url();
    auth.supabase_anon_key = "test-anon-key";
    if (signed_in) auth.access_token = token;
    host.manage(std::move(auth));
    host.manage(SttTokenSlot{});
    if (signed_in) {
      sign_in(USER);
      write_file(refresh_file(), "refresh-0");
    }
    ZenukConfig config;
    config.ensure_default_profile();
    register_config(config, users() / USER / "config.json");
  }

  fs::path refresh_file() const { return support() / "supabase_refresh_token"; }
  std::optional<std::string> access_token() {
    auto state = host.state<AuthState>();
    // Copied under the lock, since code under test may replace the token on another thread.
    std::lock_guard lock(state->access_token_mutex);
    return state->access_token;
  }
  std::size_t revocations() const { return host.emitted("auth:session-revoked").size(); }
  // The session is gone on every count.
  bool session_ended() {
    // Exactly one event is required, so a session revoked twice fails as well.
    return revocations() == 1 && !fs::exists(refresh_file()) && !access_token() &&
           !user_data::active_user_id(host);
  }
  SttTokenSlot& slot() { return *host.state<SttTokenSlot>(); }
  void expect_no_problems() {
    EXPECT_TRUE(backend.problems().empty()) << ::testing::PrintToString(backend.problems());
    EXPECT_TRUE(provider.problems().empty()) << ::testing::PrintToString(provider.problems());
  }
};

// A clip of `samples` silent samples at 16 kHz mono 16-bit, or at another rate.
inline std::vector<std::uint8_t> wav_clip(std::uint32_t samples, std::uint32_t rate = 16000) {
  std::vector<std::uint8_t> out;
  // Writes the low `n` bytes of `v`, lowest first, as WAV expects: 16000 in four bytes becomes 80
  // 3E 00 00.
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
  };
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(t[i]));
  };
  std::uint32_t data = samples * 2;
  tag("RIFF");
  // The RIFF size leaves out the first 8 of the 44 header bytes, hence 36. For 16000 samples
  // `data` is 32000, this field 32036 and the clip 32044 bytes.
  put(36 + data, 4);
  tag("WAVE");
  tag("fmt ");
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(rate, 4);
  put(rate * 2, 4);
  put(2, 2);
  put(16, 2);
  tag("data");
  put(data, 4);
  // A ramp from 0 to 32767 that then starts over; the mask keeps each sample non-negative as a
  // signed 16-bit value.
  for (std::uint32_t i = 0; i < samples; ++i) put(i & 0x7fff, 2);
  return out;
}

// A full reply; `changes` replaces or adds keys.
inline std::string dictate_reply(const nlohmann::json& changes = nlohmann::json::object()) {
  nlohmann::json reply{{"transcript_native", "hallo welt"},
                       {"transcript_english_raw", "hello world"},
                       {"polished_english", "Hello, world."},
                       {"request_id", "req-1"},
                       {"stt_request_id", "stt-1"},
                       {"polish_request_id", "pol-1"},
                       {"stt_provider", "elevenlabs"},
                       {"stt_model", "scribe_v2"},
                       {"llm_provider", "openai"},
                       {"llm_model", "gpt-4.1"},
                       {"duration_seconds", 1.5}};
  // Merges top-level keys only: a nested object is replaced whole, a null is stored as null, and
  // `changes` must be an object or this throws.
  reply.update(changes);
  return reply.dump();
}

}  // namespace quorvel::testing
