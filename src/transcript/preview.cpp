#include "transcript/preview.hpp"

namespace quorvel::preview {

std::atomic<std::uint64_t> SUPPRESS_REOPEN_UNTIL_MS{0};

void init(host::App& app) { app.manage(PreviewSession{}); }

bool is_active(host::App& app) {
  auto session = app.state<PreviewSession>();
  if (!session) return false;
  std::lock_guard lock(session->mutex);
  return session->phase != PreviewSession::Phase::Idle;
}

}  // namespace quorvel::preview
