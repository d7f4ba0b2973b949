#pragma once

// The transcript pipeline: the preview session of the dictation or polish in
// progress, the two roads from a stopped recording to text, the preview
// window with its error chip, the paste into the application that had the
// focus, the language checks and the latency report.

#include "account/speech.hpp"
#include "account/zenuk_api.hpp"
#include "audio/audio.hpp"
#include "data/config.hpp"
#include "host/host.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {
namespace preview {

using Millis = std::chrono::milliseconds;

// Every delay and limit of the pipeline; tests shrink them.
struct Timings {
  Millis emit_repeat{40};
  Millis show_limit{3000};
  std::array<Millis, 3> represent{Millis(30), Millis(120), Millis(280)};
  Millis auto_chip{2500};
  Millis warmup_hide_limit{80};
  Millis warmup_wait{500};
  Millis settle_limit{400};
  Millis settle_poll{20};
  Millis settle_done{40};
  Millis hide_limit{300};
  Millis after_hide{80};
  Millis before_paste_keystroke{30};
  Millis clipboard_restore{300};
  // A target busy for a while still reads what we pasted: the clipboard is
  // given back only once it has been read, or never when no read came.
  Millis paste_read_limit{3000};
  Millis paste_read_poll{20};
  // How long a paste that was not read in time stays on offer for a late
  // read that brings the user's clipboard back.
  Millis late_read_watch{600000};
  Millis probe_retry{25};
  Millis probe_retry_limit{600};
  Millis before_copy_keystroke{20};
  Millis after_copy_keystroke{60};
};
Timings timings();
void set_timings(const Timings& timings);
// Retires the delayed steps of earlier sessions and forgets the reopen
// suppression, as a fresh process would.
void reset_for_tests();

inline constexpr std::uint64_t TOAST_MS = 3200;

// What the pipeline asks of dictation control, which sits above it: the
// capsule's phase, toasts, the shortcut queue and the capsule's monitor.
// The start-up connects it; an unconnected step does nothing.
struct DictationLink {
  std::function<void(host::App&)> show_idle_capsule;
  std::function<void(host::App&)> show_processing_capsule;
  std::function<void(host::App&)> conceal_capsule;
  std::function<void(host::App&, const std::string&, std::uint64_t)> emit_toast_for;
  std::function<void(host::App&, const std::string&)> withdraw_toast;
  std::function<void(host::App&, std::function<void(host::App&)>)> defer_shortcut_op;
  std::function<bool(host::App&)> is_recording;
  // Main thread: places the window on the capsule's stored monitor, else on
  // the cursor's (which it stores); false when neither is known.
  std::function<bool(host::App&, host::Window&, double, double)> place_at_capsule_monitor;
  // Main thread.
  std::function<void(host::App&, host::Window&, const std::string&)> configure_floating_window;
  std::function<void(host::App&)> open_accessibility_settings;
};
void connect(DictationLink link);

// The latency record of one dictation, from the shortcut release on.
struct StageClock {
  std::optional<double> speech_secs;
  std::optional<std::uint64_t> wav_ms;
  std::optional<std::uint64_t> pcm_write_ms;
  std::optional<std::uint64_t> pasted_ms;
  // The text was left on the clipboard for the user instead of pasted.
  bool copied = false;
  std::optional<std::uint64_t> stt_ms;
  std::optional<std::uint64_t> polish_ms;
  std::string route;
  std::string stt_label;
  std::string llm_label;
  std::string server_request_id;
  std::string client_request_id;
  std::chrono::steady_clock::time_point started;

  void note_server(std::optional<std::uint64_t> stt, std::optional<std::uint64_t> polish,
                   std::optional<std::uint64_t> pcm_write, std::string route_taken, std::string stt_text,
                   std::string llm_text, std::string server_id);
  // The report as printed, one text per line.
  std::vector<std::string> report_lines() const;
  void emit() const;
};

// "1.2 seconds", or "less than 0.1 seconds" below 50 ms.
std::string format_duration(std::uint64_t ms);

enum class Phase { Idle, Transcribing, Polishing, Error };
enum class ErrorStage { Transcription, Polish };
enum class ErrorActions { RetryCancel, Ok, Auto };
enum class WindowMode { Compact, ErrorChip, ToastChip };

// What the page draws of a chip (Preview.css, and the toast's
// ToastWindow.css), in the window's logical pixels: the whole window with
// small corners. A window is cut to it where the desktop shows no
// translucency.
inline constexpr double CHIP_CORNER_RADIUS = 2;
host::WindowShape chip_shape(double width, double height);

std::string_view debug_name(Phase phase);
std::string_view payload_name(Phase phase);
std::string_view payload_name(ErrorStage stage);
std::string_view payload_name(ErrorActions actions);
std::string_view debug_name(WindowMode mode);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using Bytes = std::vector<std::uint8_t>;

}  // namespace preview

// The single record of the dictation or text polish in progress.
struct PreviewSession {
  using Phase = preview::Phase;
  mutable std::mutex mutex;
  preview::Phase phase = preview::Phase::Idle;
  std::uint64_t epoch = 0;
  preview::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<preview::StageClock> stage_clock;
  std::string transcript;
  std::optional<preview::Bytes> pending_wav;
  std::optional<std::string> error;
  std::optional<preview::ErrorStage> error_stage;
  std::optional<preview::ErrorActions> error_actions;
  std::optional<std::string> focus_token;
  std::optional<Profile> profile;
  bool replace_selection = false;
  // Text whose clipboard write failed at the end of a run; Retry writes it again.
  std::optional<std::string> pending_paste;

  PreviewSession() = default;
  PreviewSession(PreviewSession&& other) noexcept;
  // Back to the initial value; the caller holds the lock.
  void reset();
};

// What the preview page sees.
struct PreviewStatePayload {
  std::string state;
  std::optional<std::string> transcript;
  std::optional<std::string> error;
  std::optional<std::string> error_stage;
  std::optional<std::string> error_actions;
  std::optional<std::string> profile_name;
};
host::Json to_json(const PreviewStatePayload& payload);

namespace preview {

// Before this instant (ms since the Unix epoch) a reopen shows no settings.
extern std::atomic<std::uint64_t> SUPPRESS_REOPEN_UNTIL_MS;
extern std::atomic<std::uint64_t> PREVIEW_POSITION_GEN;

// --- Session and state
void init(host::App& app);
bool is_active(host::App& app);
PreviewStatePayload snapshot_state(const PreviewSession& session);
host::Json preview_get_state(host::App& app);
void emit_state(host::App& app);
void abort_and_close(host::App& app);

// --- Pipeline
struct Claim {
  CancelFlag cancel;
  std::uint64_t epoch = 0;
  Bytes bytes;
};

void begin_after_stop(host::App& app, CapturedClip clip, bool noise_removal,
                      std::chrono::steady_clock::time_point released, std::string client_request_id);
std::optional<Claim> claim_transcription(host::App& app, Bytes bytes);
void apply_live_transcript(host::App& app, CancelFlag cancel, std::uint64_t epoch, const CapturedClip& clip,
                           const std::string& transcript, const std::string& live_model,
                           std::uint64_t live_wait_ms);
void run_transcription_pipeline(host::App& app, CancelFlag cancel, std::uint64_t epoch, Bytes wav,
                                bool live_attempted);
void start_transcription(host::App& app);
void retry_from_error(host::App& app);
Status preview_retry(host::App& app);
// `owner` is the user bound when the dictation or polish began: the entry is
// theirs even when the reply comes after a sign-out or a switch.
void log_history(host::App& app, const std::optional<std::string>& owner, const Profile& profile,
                 const std::string& transcript, const std::string& pasted, const std::string& kind);
// Seconds of 20 ms frames whose loudest sample reaches 200.
double voiced_seconds(const CapturedClip& clip);

// --- Window and error chip
Result<std::shared_ptr<host::Window>> get_or_create_preview_window(host::App& app);
host::WindowConfig preview_window_config();
Status show_preview_window(host::App& app, WindowMode mode);
Status present_preview_window(host::App& app, host::Window& window, WindowMode mode, double width,
                              double height);
void hide_preview_window(host::App& app);
void reposition_if_visible(host::App& app);
void enter_error(host::App& app, ErrorStage stage, const std::string& message, ErrorActions actions);
void enter_speech_error(host::App& app, const CancelFlag& cancel, std::uint64_t epoch,
                        const SpeechError& error);
void enter_polish_error(host::App& app, const CancelFlag& cancel, const SpeechError& error);
void enter_ephemeral_chip(host::App& app, const std::string& message);
void register_error_shortcuts(host::App& app);
void register_polish_escape(host::App& app);
void unregister_preview_shortcuts(host::App& app);
void on_preview_escape(host::App& app);
void on_preview_enter(host::App& app);

// --- Paste
using WarmupReceiver = std::shared_future<void>;
WarmupReceiver spawn_paste_warmup(host::App& app);
void finish_confirm_paste(host::App& app, const std::string& text, std::optional<WarmupReceiver> warmup,
                          std::optional<std::string> instructions);
Status paste_with_restore(host::App& app, const std::string& text);
Status inject_paste_shortcut(host::App& app);
Status inject_paste_shortcut_on_main(host::App& app);
// Retry after a failed clipboard write: the same text, without a new request.
void retry_pending_paste(host::App& app, const std::string& text);

// --- Focus (the rest lives in preview_focus.hpp)
void note_dictation_focus(host::App& app);

// --- Language checks
bool urdu_orthography_likely(std::string_view text);
bool live_auto_urdu_script(host::App& app, std::string_view transcript);
std::pair<std::string, bool> resolve_unknown_language_paste(const std::string& polished,
                                                            const std::string& instructions,
                                                            const std::string& transcript, bool fallback);

// --- Latency report
// `copied`: the dictation ended with its text on the clipboard, not pasted.
void emit_latency_paste(host::App& app, bool copied = false);

// --- Polish of selected text
void begin_selection_polish(host::App& app);
void start_written_polish(host::App& app, const std::string& text, std::optional<std::string> focus_token,
                          Profile profile);

// The selection sentinel put on the clipboard before the copy keystroke.
inline constexpr std::string_view SELECTION_SENTINEL = "\xEF\xBB\xBFquorvel-sel";
inline constexpr std::size_t MAX_POLISH_CHARS = 8000;

}  // namespace preview
}  // namespace quorvel
