#pragma once

// What the pages may ask of the host itself: one capability granted to the
// application's five windows. The application's own commands stand outside
// it and reach the dispatcher from every window's embedded page.

#include "support/result.hpp"

#include <span>
#include <string>
#include <string_view>

namespace quorvel::manifest::capability {

// Host commands are "plugin:" + service + "|" + command.
inline constexpr std::string_view HOST_COMMAND_PREFIX = "plugin:";

std::span<const std::string_view> windows();
std::span<const std::string_view> allowed_host_commands();

// "Command X not allowed by ACL".
std::string refusal(std::string_view command);

// A host command from a window: allowed only when listed and when the
// window's label is one of the five. Own commands always pass.
Status authorize(std::string_view window_label, std::string_view command);

// The opener's scope: mailto:, tel:, http:// and https:// addresses.
bool opener_url_allowed(std::string_view url);

}  // namespace quorvel::manifest::capability
