#include "transcript/preview.hpp"

#include "dictation/overlay.hpp"
#include "support/time.hpp"

namespace quorvel::preview {

std::atomic<std::uint64_t> SUPPRESS_REOPEN_UNTIL_MS{0};

void init(host::App& app) {
  app.manage(PreviewSession{});
}

bool is_active(host::App& app) {
  auto session = app.state<PreviewSession>();
  if (!session) return false;
  std::lock_guard lock(session->mutex);
  return session->phase != PreviewSession::Phase::Idle;
}

void note_dictation_focus(host::App&) {}

void begin_after_stop(host::App& app, CapturedClip, bool, std::chrono::steady_clock::time_point,
                      std::string) {
  SUPPRESS_REOPEN_UNTIL_MS = now_unix_ms() + 8000;
  // Until the pipeline exists, a finished recording ends at the idle capsule.
  overlay::show_idle_capsule(app);
}

void begin_selection_polish(host::App&) {}

void abort_and_close(host::App& app) {
  if (auto session = app.state<PreviewSession>()) {
    std::lock_guard lock(session->mutex);
    session->phase = PreviewSession::Phase::Idle;
    session->cancel->store(true);
  }
  overlay::show_idle_capsule(app);
  SUPPRESS_REOPEN_UNTIL_MS = now_unix_ms() + 800;
}

host::Json preview_get_state(host::App&) {
  return host::Json{{"phase", "idle"}};
}

Status preview_retry(host::App&) {
  return fail("preview is not in an error state");
}

void reposition_if_visible(host::App&) {}

void register_polish_escape(host::App&) {}
void register_error_shortcuts(host::App&) {}
void unregister_preview_shortcuts(host::App&) {}

}  // namespace quorvel::preview
