#pragma once

#include "host/host.hpp"

namespace quorvel::manifest {

// Builds the application context: identity, the declared settings window,
// host-service configuration, the capability check and the embedded page.
host::Context run_inner();

// The declared settings window, created hidden before set-up runs.
host::WindowConfig settings_window();

}  // namespace quorvel::manifest
