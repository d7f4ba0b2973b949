#include "data/user_data.hpp"

namespace quorvel::user_data {

std::optional<std::string> active_user_id(host::App& app) {
  auto state = app.state<ActiveUserState>();
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mutex);
  return state->user_id;
}

void set_active_user(host::App& app, std::optional<std::string> user_id) {
  auto state = app.state<ActiveUserState>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->user_id = std::move(user_id);
}

}  // namespace quorvel::user_data
