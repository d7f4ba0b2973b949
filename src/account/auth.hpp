#pragma once

#include "host/host.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

// The account state: the access token in memory, the auth service's
// address and public key, and a pending Google sign-in.
struct AuthState {
  mutable std::mutex mutex;
  std::optional<std::string> access_token;
  std::string supabase_url;
  std::string supabase_anon_key;

  AuthState() = default;
  AuthState(AuthState&& other) noexcept
      : access_token(std::move(other.access_token)),
        supabase_url(std::move(other.supabase_url)),
        supabase_anon_key(std::move(other.supabase_anon_key)) {}
};

// The session as the pages see it.
struct AuthSessionView {
  bool logged_in = false;
  std::optional<std::string> email;
  std::optional<std::string> user_id;
  bool cloud_mode = true;
};

struct AuthSessionStatus {
  bool cloud_mode = true;
  bool supabase_configured = false;
  bool has_access_token = false;
  bool has_refresh_token = false;
  bool access_token_expired = false;
};

struct GoogleLoopbackStart {
  std::uint16_t port = 0;
};

namespace auth {

// Stores the service address and key and restores a saved session.
void init(host::App& app, std::string supabase_url, std::string supabase_anon_key);

bool is_locally_logged_in(host::App& app);

// Closes an active preview, presents settings and shows a notice there.
void open_settings_with_notice(host::App& app, const std::string& kind, const std::string& message);

// Command handlers.
Result<host::Json> auth_get_config(AuthState& state);
AuthSessionView auth_get_session(host::App& app, AuthState& state);
AuthSessionStatus auth_session_status(host::App& app, AuthState& state);
Result<AuthSessionView> auth_try_restore(host::App& app);
Result<AuthSessionView> auth_set_session(host::App& app, AuthState& state, const std::string& access_token,
                                         const std::string& refresh_token);
Result<AuthSessionView> auth_sign_in_password(host::App& app, const std::string& email,
                                              const std::string& password);
Result<AuthSessionView> auth_exchange_handoff(host::App& app, AuthState& state, const std::string& code);
Result<GoogleLoopbackStart> auth_start_google_loopback(AuthState& state);
Result<std::string> auth_wait_google_loopback(AuthState& state);
void auth_cancel_google_loopback(AuthState& state);
Status auth_logout(host::App& app, AuthState& state);

// --- backend client: the session behind each backend request
// The current access token, refreshed with the saved refresh token when it
// is missing or about to expire, or an error text.
Result<std::string> bearer_or_refresh(host::App& app);
// Forgets the in-memory access token, so the next bearer refreshes.
void invalidate_access_token(host::App& app);
// Deletes the saved refresh token; a missing file is no error.
Status clear_refresh_token(host::App& app);

host::Json to_json(const AuthSessionView& view);
host::Json to_json(const AuthSessionStatus& status);
host::Json to_json(const GoogleLoopbackStart& start);

}  // namespace auth
}  // namespace quorvel
