#pragma once

namespace quorvel::crash_reporting {

// Starts crash and performance reporting; first thing the process does.
void init();

}  // namespace quorvel::crash_reporting
