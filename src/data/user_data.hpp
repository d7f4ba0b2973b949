#pragma once

#include "host/host.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

// The signed-in user, if any. Registered empty at start-up.
struct ActiveUserState {
  mutable std::mutex mutex;
  std::optional<std::string> user_id;

  ActiveUserState() = default;
  ActiveUserState(ActiveUserState&& other) noexcept : user_id(std::move(other.user_id)) {}
};

namespace user_data {

std::optional<std::string> active_user_id(host::App& app);
void set_active_user(host::App& app, std::optional<std::string> user_id);

}  // namespace user_data
}  // namespace quorvel
