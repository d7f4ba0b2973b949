#pragma once

#include "host/host.hpp"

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

namespace auth {

// Stores the service address and key and restores a saved session.
void init(host::App& app, std::string supabase_url, std::string supabase_anon_key);

bool is_locally_logged_in(host::App& app);

}  // namespace auth
}  // namespace quorvel
