#pragma once

#include "audio/audio.hpp"
#include "host/host.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quorvel {

// The transcript pipeline's session as the preview sees it.
struct PreviewSession {
  enum class Phase { Idle, Transcribing, Polishing, Pasting, Error };
  mutable std::mutex mutex;
  Phase phase = Phase::Idle;
  std::uint64_t epoch = 0;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

  PreviewSession() = default;
  PreviewSession(PreviewSession&& other) noexcept
      : phase(other.phase), epoch(other.epoch), cancel(std::move(other.cancel)) {}
};

namespace preview {

// Before this instant (ms since the Unix epoch) a reopen shows no settings.
extern std::atomic<std::uint64_t> SUPPRESS_REOPEN_UNTIL_MS;

void init(host::App& app);
bool is_active(host::App& app);

// Remembers the frontmost application as the target of the later paste.
void note_dictation_focus(host::App& app);

// Starts the transcript pipeline for a finished recording; returns at once.
void begin_after_stop(host::App& app, CapturedClip clip, bool noise_removal,
                      std::chrono::steady_clock::time_point stop_started, std::string client_request_id);

// Polishes the selected text in the frontmost application; returns at once.
void begin_selection_polish(host::App& app);

// Cancels the current run, hides the preview and shows the idle capsule.
void abort_and_close(host::App& app);

// Commands.
host::Json preview_get_state(host::App& app);
Status preview_retry(host::App& app);

// Main thread only.
void reposition_if_visible(host::App& app);

// The preview's own shortcuts, run through the deferred shortcut queue.
void register_polish_escape(host::App& app);
void register_error_shortcuts(host::App& app);
void unregister_preview_shortcuts(host::App& app);

}  // namespace preview
}  // namespace quorvel
