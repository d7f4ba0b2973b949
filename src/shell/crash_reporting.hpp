#pragma once

#include <string_view>

namespace quorvel::crash_reporting {

// Starts crash and performance reporting; first thing the process does.
void init();

// Sets "request_id" on the calling thread's scope: reports made from this
// thread afterwards carry it.
void bind_request_id(std::string_view id);

}  // namespace quorvel::crash_reporting
