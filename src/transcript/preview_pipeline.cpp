// From a stopped recording to text: the live road, the batch road, Retry and
// the history entry.

#include "data/history.hpp"
#include "data/user_data.hpp"
#include "recognition/live_stt.hpp"
#include "support/log.hpp"
#include "support/report.hpp"
#include "support/text.hpp"
#include "support/threads.hpp"
#include "support/time.hpp"
#include "transcript/preview.hpp"
#include "transcript/preview_internal.hpp"

#include <cmath>
#include <cstdlib>

namespace quorvel::preview {

using detail::active_profile;
using detail::session_of;

namespace {

// Carries a stopped recording to pasted text on background threads. begin_after_stop claims a run
// and starts a thread that takes the live transcript if it is usable; otherwise it encodes a WAV
// and hands it to a second thread for the batch request. Both roads meet in apply_result, which
// logs history and pastes. The runs share one PreviewSession under its mutex: a claim raises the
// epoch and swaps in a new cancel flag, and both are checked before a result is applied, so a late
// answer from an older run is dropped. Retry starts again from what the session kept.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::steady_clock::now() - since;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The same test has two outcomes: a live transcript that fails it falls back to batch, while a
// batch transcript that fails it ends the run as "no voice".
bool unusable_transcript(std::string_view transcript) {
  return text::is_blank(transcript) || audio::is_non_speech_transcript(transcript);
}

// Runs twice when a live attempt falls back to batch, once from begin_preview_thread and once from
// run_transcription_pipeline. The second call is what serves Retry, which enters at the pipeline.
void begin_run_ui(host::App& app) {
  dictation::defer_shortcut_op(app, unregister_preview_shortcuts);
  hide_preview_window(app);
  dictation::show_processing_capsule(app);
  emit_state(app);
}

// Used when a thread cannot be started. By then the claim has set the phase to Transcribing, and
// without its thread nothing would move the session on, so the process ends here.
[[noreturn]] void internal_error(const char* what, const std::string& why) {
  log::err("[zenuk] {}: {}", what, why);
  std::abort();
}

constexpr const char* GENERIC_ERROR = "Something went wrong on our side. Try again.";
// Compared with the text of an incoming error in keep_on_no_connection. If this wording and the
// reported message drift apart, the error passes through unchanged.
constexpr const char* DISCARDED = "No connection. Your recording was discarded.";
// Doubles as a marker: apply_live_transcript looks for this text to decide whether the clip must
// be encoded for Retry.
constexpr const char* KEPT = "No connection. Check your network and try again.";

// A request that got no reply keeps the recording for Retry instead of
// throwing it away: only the backend's own verdict on a clip ends it.
SpeechError keep_on_no_connection(SpeechError error) {
  if (error.message == DISCARDED) {
    error.message = KEPT;
    error.terminal = false;
  }
  return error;
}

// Applies an accepted result; the caller holds `lock` on entry.
void apply_result(host::App& app, std::unique_lock<std::mutex> lock, PreviewSession& session,
                  const DictateResult& result, const std::optional<std::string>& owner,
                  const Profile& profile, std::optional<WarmupReceiver> warmup) {
  // The lock arrives by value and still held, so no other claim can slip in between the caller's
  // epoch check and these writes.
  session.transcript = result.transcript_native;
  // The clock may already be gone, since emit_latency_paste takes it out of the session when it
  // reports.
  if (session.stage_clock) {
    session.stage_clock->note_server(result.stt_ms, result.polish_ms, result.pcm_write_ms, result.route,
                                     fmt::format("{}/{}", result.stt_provider, result.stt_model),
                                     fmt::format("{}/{}", result.llm_provider, result.llm_model),
                                     result.request_id);
  }
  // The polished text is already in `result`; the phase now covers the paste. It also makes
  // claim_transcription refuse a new run until the phase changes or this run is cancelled.
  session.phase = Phase::Polishing;
  session.error.reset();
  session.error_stage.reset();
  session.error_actions.reset();
  // Released before the calls below because std::mutex is not recursive, and emit_latency_paste,
  // for one, locks it again.
  lock.unlock();
  emit_state(app);
  // The text to paste can be the raw transcript instead of the polished one, so history gets
  // `paste` and not result.polished_english.
  auto [paste, warn] =
      resolve_unknown_language_paste(result.polished_english, profile.prompt_template,
                                     result.transcript_native, result.unknown_language_fallback);
  log_history(app, owner, profile, result.transcript_native, paste, "dictation");
  finish_confirm_paste(app, paste, std::move(warmup),
                       warn ? std::optional<std::string>(profile.prompt_template) : std::nullopt);
}

// For verdicts reached on this machine, with no batch request in between; no_voice_for handles the
// ones that follow a request.
void no_voice(host::App& app, const std::string& chip) {
  history::append_no_voice_from_active_profile(app);
  enter_ephemeral_chip(app, chip);
}

// A "no voice" verdict that came back from the backend: the entry belongs to
// the user who dictated.
void no_voice_for(host::App& app, const std::optional<std::string>& owner, const Profile& profile,
                  const std::string& chip) {
  // The account may have changed while the request was in flight. If so, the entry is built from
  // the profile captured at the start and filed under the original owner.
  if (user_data::active_user_id(app) == owner) {
    history::append_no_voice_from_active_profile(app);
  } else {
    history::append_for_user(app, owner, history::entry_from_profile(profile, "no_voice"));
  }
  enter_ephemeral_chip(app, chip);
}

// Everything the thread needs, moved in as one piece. `cancel` is shared with the session as it
// was at the claim, so the thread still sees its own flag after a later claim installs another.
// `app` is a bare pointer and must outlive the thread.
struct BeginItem {
  host::App* app;
  CapturedClip clip;
  CancelFlag cancel;
  std::uint64_t epoch;
  bool noise_removal;
};

void begin_preview_thread(BeginItem item) {
  host::App& app = *item.app;
  begin_run_ui(app);
  if (item.cancel->load()) return;
  auto live_started = std::chrono::steady_clock::now();
  // Three outcomes: no value means there was no live attempt, an error means it failed, and a
  // value carries a transcript. The last two both count as attempted.
  auto live = live_stt::finish(app);
  bool live_attempted = live.has_value();
  if (live) {
    std::uint64_t live_wait = elapsed_ms(live_started);
    if (*live) {
      const auto& success = **live;
      log::out("[quorvel] live STT finished in {}ms ({} chars, {})", live_wait, success.transcript.size(),
               success.model);
      // Not yet a "no voice" verdict: the clip goes on to the loudness check and the batch road,
      // which decide.
      if (unusable_transcript(success.transcript)) {
        log::err("[quorvel] live STT returned no speech; using fallback STT if the clip has speech");
      } else if (live_auto_urdu_script(app, success.transcript)) {
        log::err(
            "[quorvel] live STT used Urdu letters in Automatic (Hindi often lands here); using fallback STT");
      } else {
        // Must come before the clip is moved into preprocessing, because the live road reads its
        // length and may encode it for Retry.
        apply_live_transcript(app, item.cancel, item.epoch, item.clip, success.transcript, success.model,
                              live_wait);
        return;
      }
    } else {
      log::err("[quorvel] live STT failed; falling back to batch: {}", live->error().message);
    }
  }
  auto prepared = audio::preprocess_for_stt(std::move(item.clip), item.noise_removal);
  if (item.cancel->load()) return;
  // Voiced time grows in steps of 0.02 s, so 17 voiced frames (0.34 s) are rejected and 18 (0.36
  // s) pass. Rejected clips never reach the backend.
  if (voiced_seconds(prepared) < 0.35) {
    if (item.cancel->load()) return;
    // A zero sample rate would divide by zero; the log shows 0.00s instead.
    double secs = prepared.sample_rate == 0 ? 0.0
                                            : static_cast<double>(prepared.samples.size()) /
                                                  static_cast<double>(prepared.sample_rate);
    log::out("[zenuk] discarded clip — no speech content ({:.2f}s)", secs);
    no_voice(app, "No voice found in recording");
    return;
  }
  auto wav = audio::finalize_stop(prepared);
  if (!wav) {
    if (item.cancel->load()) return;
    no_voice(app, "Hold a little longer, then try again.");
    return;
  }
  if (item.cancel->load()) return;
  {
    auto session = session_of(app);
    std::lock_guard lock(session->mutex);
    // Tested under the lock, so a newer claim cannot have its pending_wav overwritten by this
    // older clip.
    if (session->epoch != item.epoch || item.cancel->load()) return;
    // The session keeps a copy for Retry, while the local bytes are moved into the pipeline below.
    session->pending_wav = *wav;
    if (session->stage_clock) session->stage_clock->wav_ms = elapsed_ms(session->stage_clock->started);
  }
  run_transcription_pipeline(app, item.cancel, item.epoch, std::move(*wav), live_attempted);
}

// Owner and profile are captured before the request, so switching account or profile while it runs
// does not change whose history gets the result.
struct TranscribeItem {
  host::App* app;
  Bytes wav;
  std::optional<std::string> owner;
  Profile profile;
  CancelFlag cancel;
  std::uint64_t epoch;
  bool live_attempted;
};

void transcription_thread(TranscribeItem item) {
  host::App& app = *item.app;
  if (item.cancel->load()) return;
  // A live attempt that failed or was rejected still counts here and selects dictate_proxy; Retry
  // passes false and so goes through dictate.
  auto outcome = item.live_attempted ? zenuk_api::dictate_proxy(app, item.wav, item.profile, true)
                                     : zenuk_api::dictate(app, item.wav, item.profile);
  // The request blocks, so a cancel may have arrived meanwhile. Nothing has been written yet, and
  // returning leaves the session to whoever cancelled.
  if (item.cancel->load()) {
    log::err("[zenuk] dictate aborted before result applied (epoch={})", item.epoch);
    return;
  }
  if (!outcome) {
    // The line tells what the chip offers, so it shows the error as kept.
    auto error = keep_on_no_connection(outcome.error());
    log::err("[zenuk] dictate failed (epoch={}): {} [{}]", item.epoch, error.message,
             error.terminal ? "ok" : "retry_cancel");
    enter_speech_error(app, item.cancel, item.epoch, error);
    return;
  }
  const auto& result = *outcome;
  log::out("[quorvel] Profile \"{}\". Transcript {} characters, polished {} characters.", item.profile.name,
           result.transcript_native.size(), result.polished_english.size());
  if (unusable_transcript(result.transcript_native)) {
    log::err("[zenuk] STT non-speech transcript discarded: {}",
             text::debug_quoted(text::trim(result.transcript_native)));
    no_voice_for(app, item.owner, item.profile, "No voice found in recording");
    return;
  }
  auto session = session_of(app);
  std::unique_lock lock(session->mutex);
  // The flag catches a cancel, the epoch a newer claim, and the phase a run that has already left
  // Transcribing, for example into an error.
  if (item.cancel->load() || session->epoch != item.epoch || session->phase != Phase::Transcribing) {
    log::err("[zenuk] dictate result dropped (stale epoch {}, current {})", item.epoch, session->epoch);
    return;
  }
  apply_result(app, std::move(lock), *session, result, item.owner, item.profile, std::nullopt);
}

}  // namespace

// Splits the clip into 20 ms frames and counts those whose peak reaches 200. At 16000 Hz a frame
// is 320 samples, and 50 voiced frames give 1.0 s.
double voiced_seconds(const CapturedClip& clip) {
  if (clip.samples.empty() || clip.sample_rate == 0) return 0.0;
  // The minimum of 1 matters for rates below 50, where the division gives 0 and the loop would
  // never advance.
  std::size_t frame = std::max<std::size_t>(1, clip.sample_rate / 50);
  std::size_t voiced = 0;
  for (std::size_t at = 0; at < clip.samples.size(); at += frame) {
    std::size_t end = std::min(clip.samples.size(), at + frame);
    int peak = 0;
    for (std::size_t i = at; i < end; ++i) {
      int v = clip.samples[i];
      // The lowest 16-bit value has no positive 16-bit counterpart, so it is capped at 32767.
      peak = std::max(peak, v == -32768 ? 32767 : std::abs(v));
    }
    if (peak >= 200) ++voiced;
  }
  // A short last frame counts as a full 20 ms: 330 samples at 16000 Hz, both frames voiced, give
  // 0.04 s.
  return static_cast<double>(voiced) * 20.0 / 1000.0;
}

// The order matters: claim the run, store its clock, then start the thread, which records wav_ms
// only if a clock is present.
void begin_after_stop(host::App& app, CapturedClip clip, bool noise_removal,
                      std::chrono::steady_clock::time_point released, std::string client_request_id) {
  SUPPRESS_REOPEN_UNTIL_MS.exchange(now_unix_ms() + 8000);
  // The claim takes empty bytes because nothing is encoded yet. Until the thread stores the WAV,
  // pending_wav holds an empty buffer, which Retry treats as no audio.
  auto claim = claim_transcription(app, {});
  if (!claim) return;
  StageClock clock;
  if (clip.sample_rate != 0) {
    double secs = static_cast<double>(clip.samples.size()) / static_cast<double>(clip.sample_rate);
    // Left unset for an empty clip, so the report drops its lines about speaking time.
    if (secs > 0) clock.speech_secs = secs;
  }
  clock.client_request_id = client_request_id;
  // Times count from the release of the hotkey, not from the start of this function.
  clock.started = released;
  {
    auto session = session_of(app);
    std::lock_guard lock(session->mutex);
    session->stage_clock = std::move(clock);
  }
  report::begin_dictation(client_request_id);
  BeginItem item{&app, std::move(clip), claim->cancel, claim->epoch, noise_removal};
  auto started = spawn_named("zenuk-begin-preview",
                             [item = std::move(item)]() mutable { begin_preview_thread(std::move(item)); });
  if (!started) internal_error("spawn begin-preview thread", started.error());
}

// Starts a new run and wipes what the last one left, or returns nothing if one is still active. It
// does not touch stage_clock, so callers install a fresh one afterwards.
std::optional<Claim> claim_transcription(host::App& app, Bytes bytes) {
  auto session = session_of(app);
  std::lock_guard lock(session->mutex);
  // A busy phase blocks the claim only while its flag is down. A cancelled run can be replaced at
  // once, even if its thread has not returned yet.
  if ((session->phase == Phase::Transcribing || session->phase == Phase::Polishing) &&
      !session->cancel->load()) {
    log::err("[zenuk] claim_transcription ignored — preview already {}", debug_name(session->phase));
    return std::nullopt;
  }
  // Raised before the pointer is replaced: threads of the old run hold this same flag and could
  // not be reached through the session afterwards.
  session->cancel->exchange(true);
  session->cancel = std::make_shared<std::atomic<bool>>(false);
  session->epoch += 1;
  session->phase = Phase::Transcribing;
  session->pending_wav = bytes;
  session->transcript.clear();
  session->error.reset();
  session->error_stage.reset();
  session->error_actions.reset();
  // Cleared so that a later Retry takes the dictation road and not the selection polish.
  session->replace_selection = false;
  session->pending_paste.reset();
  return Claim{session->cancel, session->epoch, std::move(bytes)};
}

// The live counterpart of transcription_thread: the text exists already, so only the completion
// request remains. It runs on the caller's thread and blocks it.
void apply_live_transcript(host::App& app, CancelFlag cancel, std::uint64_t epoch, const CapturedClip& clip,
                           const std::string& transcript, const std::string& live_model,
                           std::uint64_t live_wait_ms) {
  if (cancel->load()) return;
  if (unusable_transcript(transcript)) {
    log::err("[zenuk] live STT non-speech transcript discarded: {}",
             text::debug_quoted(text::trim(transcript)));
    no_voice(app, "No voice found in recording");
    return;
  }
  auto owner = user_data::active_user_id(app);
  auto profile = active_profile(app);
  auto warmup = spawn_paste_warmup(app);
  // At least 1, so an empty clip is reported as one sample, with a duration of 0.
  auto samples = static_cast<std::uint32_t>(std::max<std::size_t>(1, clip.samples.size()));
  double duration = clip.sample_rate == 0
                        ? 0.0
                        : static_cast<double>(clip.samples.size()) / static_cast<double>(clip.sample_rate);
  auto outcome = zenuk_api::complete_from_live_transcript(app, profile, transcript, samples, duration,
                                                          live_model, live_wait_ms, false);
  if (!outcome) {
    auto error = keep_on_no_connection(outcome.error());
    if (error.message == KEPT) {
      // Retry goes by the batch road, so the clip is encoded now.
      if (auto wav = audio::finalize_stop(clip); wav && !wav->empty()) {
        auto session = session_of(app);
        std::lock_guard lock(session->mutex);
        // Stored before enter_speech_error below, so the audio is in place when Retry is offered.
        // The claim left pending_wav empty on this road.
        if (session->epoch == epoch && !cancel->load()) session->pending_wav = std::move(*wav);
      }
    }
    enter_speech_error(app, cancel, epoch, error);
    return;
  }
  if (cancel->load()) return;
  auto session = session_of(app);
  std::unique_lock lock(session->mutex);
  if (cancel->load() || session->epoch != epoch || session->phase != Phase::Transcribing) return;
  apply_result(app, std::move(lock), *session, *outcome, owner, profile, warmup);
}

// Entry point for a fresh recording and for Retry alike; the caller must already hold a claim. It
// returns once the request thread is started.
void run_transcription_pipeline(host::App& app, CancelFlag cancel, std::uint64_t epoch, Bytes wav,
                                bool live_attempted) {
  if (wav.empty()) {
    log::err("[zenuk] run_transcription_pipeline: no pending audio");
    enter_error(app, ErrorStage::Transcription, GENERIC_ERROR, ErrorActions::RetryCancel);
    return;
  }
  begin_run_ui(app);
  log::out("[quorvel] preview TRANSCRIBING ({} bytes, epoch={}) — waiting on STT…", wav.size(), epoch);
  auto owner = user_data::active_user_id(app);
  auto profile = active_profile(app);
  {
    auto session = session_of(app);
    std::lock_guard lock(session->mutex);
    // Remembered for retry_from_error, which polishes a selection again with the profile of the
    // failed run.
    if (session->epoch == epoch) session->profile = profile;
  }
  TranscribeItem item{&app,  std::move(wav), std::move(owner), std::move(profile), std::move(cancel),
                      epoch, live_attempted};
  auto started = spawn_named("zenuk-stt-transcribe",
                             [item = std::move(item)]() mutable { transcription_thread(std::move(item)); });
  if (!started) internal_error("spawn stt-transcribe thread", started.error());
}

// Runs the batch road again from the stored WAV. With nothing stored it still claims, and the
// pipeline then turns the empty buffer into an error.
void start_transcription(host::App& app) {
  Bytes wav;
  {
    auto session = session_of(app);
    std::lock_guard lock(session->mutex);
    // Copied out before the claim, which overwrites pending_wav with the bytes it is given.
    if (session->pending_wav) wav = *session->pending_wav;
  }
  auto claim = claim_transcription(app, std::move(wav));
  if (!claim) return;
  StageClock clock;
  clock.started = std::chrono::steady_clock::now();
  // 16-bit samples at 16000 Hz take two bytes each: 64000 bytes are 32000 samples, or 2.0 s. Under
  // two bytes there is no whole sample.
  if (auto pcm = audio::wav_to_pcm_s16le_16(claim->bytes); pcm && pcm->size() > 1) {
    double secs = static_cast<double>(pcm->size() / 2) / 16000.0;
    if (secs > 0) clock.speech_secs = secs;
  }
  {
    auto session = session_of(app);
    std::lock_guard lock(session->mutex);
    session->stage_clock = std::move(clock);
  }
  run_transcription_pipeline(app, claim->cancel, claim->epoch, std::move(claim->bytes), false);
}

// Copies the session's state under the lock and acts after releasing it, because the functions it
// calls lock the same mutex.
void retry_from_error(host::App& app) {
  auto session = session_of(app);
  std::string text;
  ErrorStage stage;
  bool replace;
  bool has_audio;
  std::optional<std::string> token;
  std::optional<Profile> profile;
  std::optional<std::string> pending_paste;
  {
    std::lock_guard lock(session->mutex);
    if (session->phase != Phase::Error || !session->error_stage) return;
    pending_paste = session->pending_paste;
    text = session->transcript;
    stage = *session->error_stage;
    replace = session->replace_selection;
    has_audio = session->pending_wav && !session->pending_wav->empty();
    token = session->focus_token;
    profile = session->profile;
  }
  // Comes before the stage check: text that was waiting to be pasted needs no new transcription or
  // polish.
  if (pending_paste) {
    retry_pending_paste(app, *pending_paste);
    return;
  }
  if (stage == ErrorStage::Polish) {
    if (text::is_blank(text)) return;
    // Without a selection to replace, a failed polish falls through and the recording is
    // transcribed again.
    if (replace) {
      start_written_polish(app, text, token, profile ? *profile : active_profile(app));
      return;
    }
  }
  if (has_audio) {
    start_transcription(app);
  } else {
    enter_error(app, ErrorStage::Transcription, GENERIC_ERROR, ErrorActions::RetryCancel);
  }
}

// Reports a wrong phase to the caller. retry_from_error tests the phase again, since the lock is
// dropped in between.
Status preview_retry(host::App& app) {
  if (auto session = app.state<PreviewSession>()) {
    std::lock_guard lock(session->mutex);
    if (session->phase != Phase::Error) return fail("preview is not in an error state");
  } else {
    return fail("preview is not in an error state");
  }
  retry_from_error(app);
  return ok();
}

// Shared with the selection polish, which passes "selection" as `kind`. The entry goes to `owner`,
// who need not be the active user by now.
void log_history(host::App& app, const std::optional<std::string>& owner, const Profile& profile,
                 const std::string& transcript, const std::string& pasted, const std::string& kind) {
  HistoryEntry entry;
  entry.id = history::new_entry_id();
  entry.timestamp_ms = 0;
  entry.profile_name = profile.name;
  entry.language = profile.language;
  entry.tone = profile.tone;
  entry.output_mode = profile.output_mode;
  entry.prompt_template = profile.prompt_template;
  entry.transcript_native = transcript;
  entry.polished_text = pasted;
  entry.status = "success";
  entry.kind = kind;
  history::append_for_user(app, owner, std::move(entry));
}

}  // namespace quorvel::preview
