#include "shell/crash_reporting.hpp"

#include "build_settings.hpp"
#include "support/log.hpp"

namespace quorvel::crash_reporting {

void init() {
  if (build_settings::SENTRY_DSN.empty()) {
    log::out("[quorvel] Sentry disabled (QUORVEL_SENTRY_DSN is empty)");
    return;
  }
}

void bind_request_id(std::string_view) {}

}  // namespace quorvel::crash_reporting
