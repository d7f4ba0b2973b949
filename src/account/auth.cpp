#include "account/auth.hpp"

#include "support/log.hpp"

namespace quorvel::auth {

void init(host::App& app, std::string supabase_url, std::string supabase_anon_key) {
  auto state = app.state<AuthState>();
  if (!state) return;
  if (supabase_url.empty()) log::err("[quorvel] auth service address is not configured");
  if (supabase_anon_key.empty()) log::err("[quorvel] auth service public key is not configured");
  std::lock_guard lock(state->mutex);
  state->supabase_url = std::move(supabase_url);
  state->supabase_anon_key = std::move(supabase_anon_key);
}

bool is_locally_logged_in(host::App& app) {
  auto state = app.state<AuthState>();
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  return state->access_token && !state->access_token->empty();
}

}  // namespace quorvel::auth
