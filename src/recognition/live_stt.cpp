/*
 * Runs live speech recognition alongside a recording and hands back its text when the recording
 * stops. A background thread waits for a token grant, listens to incoming chunks until speech
 * begins, then opens a session with the audio heard so far and forwards the rest. The recording
 * side and that thread meet in the LiveSttSlot state, changed under its mutex: Starting when a
 * recording begins, Active once a session is open, Idle when there is nothing to collect. Whoever
 * moves an Active state out of the slot owns its session and must finish or abort it.
 */
#include "recognition/live_stt.hpp"

#include "account/zenuk_api.hpp"
#include "data/config.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/threads.hpp"

#include <cstdlib>
#include <thread>

namespace quorvel::live_stt {

namespace {

using Clock = std::chrono::steady_clock;

// Onset needs 18 loud windows in a row, 18 * 320 = 5760 samples when they are full. A window with
// a peak of 200 is loud; one with 199 starts the count again.
constexpr std::size_t ONSET_WINDOW = 320;
constexpr int LOUD_PEAK = 200;
constexpr unsigned ONSET_WINDOWS = 18;

// The 4s is fixed text, while the actual wait is the grant_wait of Timings, so the two have to be
// changed together.
constexpr std::string_view PENDING_MESSAGE =
    "[quorvel] Live speech-to-text token still pending after 4s; this clip will transcribe after you stop.";

std::mutex TIMINGS_MUTEX;
Timings TIMINGS;

class QueueChunkSender : public LiveChunkSender {
 public:
  explicit QueueChunkSender(soniox_rt::PcmSender sender) : sender_(std::move(sender)) {}
  void send(std::vector<std::int16_t> block) override { sender_.send(std::move(block)); }
  // False once live recognition has let go of the receiving end.
  bool try_send(std::vector<std::int16_t> block) override { return sender_.send(std::move(block)); }

 private:
  soniox_rt::PcmSender sender_;
};

// The states the attach thread works on, taken when it starts: the thread
// must not reach back into the application for them while it waits.
struct AttachStates {
  std::shared_ptr<LiveSttSlot> live;
  std::shared_ptr<SttTokenSlot> grant;
  std::shared_ptr<ConfigState> config;
};

// Turns Starting into Idle and leaves every other state alone.
void clear_starting(const std::shared_ptr<LiveSttSlot>& slot) {
  // The state may have been taken or reset by finish or abort while the attach thread waited, so
  // only Starting may be cleared here.
  if (!slot) return;
  std::lock_guard lock(slot->mutex);
  if (std::holds_alternative<LiveState::Starting>(slot->state.value)) slot->state.value = LiveState::Idle{};
}

// Pending is the one state worth waiting on; a missing slot and all remaining kinds fall under
// Other, which ends the attempt.
enum class GrantSeen { Pending, Live, Other };

GrantSeen look_at_grant(const std::shared_ptr<SttTokenSlot>& slot) {
  if (!slot) return GrantSeen::Other;
  std::lock_guard lock(slot->mutex);
  switch (slot->kind) {
    case SttTokenSlot::Kind::Pending: return GrantSeen::Pending;
    case SttTokenSlot::Kind::Live: return GrantSeen::Live;
    default: return GrantSeen::Other;
  }
}

struct LiveGrant {
  std::string token;
  std::string model;
};

// A grant serves one session: taking it leaves the slot Empty.
std::optional<LiveGrant> take_live_grant(const std::shared_ptr<SttTokenSlot>& slot) {
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mutex);
  if (slot->kind != SttTokenSlot::Kind::Live) return std::nullopt;
  LiveGrant grant{std::move(slot->token), std::move(slot->model)};
  slot->kind = SttTokenSlot::Kind::Empty;
  slot->token.clear();
  slot->model.clear();
  return grant;
}

// Polls the grant slot while it is Pending, up to the grant wait.
GrantSeen wait_for_grant(const std::shared_ptr<SttTokenSlot>& slot) {
  // Timings are copied once per wait, so set_timings does not alter a wait in progress. The slot
  // is looked at before the deadline is checked, so even a zero grant_wait gets one look, and
  // Pending as the result means the time ran out.
  const auto t = timings();
  const auto deadline = Clock::now() + t.grant_wait;
  for (;;) {
    GrantSeen seen = look_at_grant(slot);
    if (seen != GrantSeen::Pending) return seen;
    if (Clock::now() >= deadline) return GrantSeen::Pending;
    std::this_thread::sleep_for(t.grant_poll);
  }
}

// Copies the language out under the config lock; without a config it falls back to "auto".
std::string active_language(const std::shared_ptr<ConfigState>& config) {
  if (!config) return "auto";
  std::lock_guard lock(config->config_mutex);
  return config->config.active_profile().language;
}

soniox_rt::Session spawn_with_preroll(std::string token, std::string model, std::string language,
                                      std::vector<soniox_rt::PcmChunk> preroll,
                                      std::shared_ptr<LiveChunkReceiver> chunks) {
  auto [pcm_out, pcm_in] = soniox_rt::make_queue<soniox_rt::PcmChunk>();
  // The held audio is queued before the forward thread exists, so it comes ahead of the chunks
  // that thread passes on and the session receives the samples in spoken order.
  for (auto& chunk : preroll)
    if (!chunk.empty()) pcm_out.send(std::move(chunk));
  auto session =
      soniox_rt::Session::spawn(std::move(token), std::move(model), std::move(language), std::move(pcm_in));
  (void)spawn_named("quorvel-live-pcm-forward",
                    [chunks = std::move(chunks), pcm = std::move(pcm_out)]() mutable {
                      // Ends when the recording's queue yields no more chunks or the session stops
                      // accepting them. Both queue ends are then released, which is how the
                      // recorder's try_send learns that nobody is listening.
                      while (auto chunk = chunks->chunks.recv()) {
                        if (!pcm.send(std::move(*chunk))) break;
                      }
                      chunks->chunks.reset();
                      pcm.reset();
                    });
  return session;
}

// `app` serves only the re-prefetch.
void attach_cloud(host::App& app, const AttachStates& states, std::shared_ptr<LiveChunkReceiver> chunks) {
  const auto t = timings();
  // Everything heard before onset, as it came: short words between pauses
  // ("Yes. Book it.") may never reach the onset run, and what was said
  // before it must reach the provider too.
  std::vector<soniox_rt::PcmChunk> preroll;
  // Shared by the early exits: drops the held audio, lets a waiting finish see Idle at its next
  // poll instead of running to its deadline, and releases the receiver.
  auto give_up = [&] {
    preroll = {};
    clear_starting(states.live);
    chunks->chunks.reset();
  };

  // This first wait only looks at the grant and leaves it in the slot, because silence may last
  // long and a grant is spent only once speech is heard.
  switch (wait_for_grant(states.grant)) {
    case GrantSeen::Live: break;
    case GrantSeen::Pending:
      give_up();
      log::err("{}", PENDING_MESSAGE);
      return;
    case GrantSeen::Other: give_up(); return;
  }

  // Kept outside the loop so that a loud run can span chunks.
  unsigned loud_windows = 0;
  // Starting from now delays the first re-prefetch by a full reprefetch_every.
  auto reprefetch_at = Clock::now();
  for (;;) {
    if (Clock::now() - reprefetch_at >= t.reprefetch_every) {
      zenuk_api::prefetch_stt_token(app);
      reprefetch_at = Clock::now();
    }
    auto got = chunks->chunks.recv_for(t.chunk_wait);
    if (got.closed) {
      give_up();
      return;
    }
    // No value without closure means chunk_wait passed in silence of the queue; looping again
    // keeps the re-prefetch check running.
    if (!got.value) continue;
    bool onset = onset_in_chunk(*got.value, loud_windows);
    preroll.push_back(std::move(*got.value));
    if (onset) break;
  }

  // The grant is looked at afresh, since a re-prefetch may have changed the slot since the first
  // wait.
  std::optional<LiveGrant> grant;
  switch (wait_for_grant(states.grant)) {
    case GrantSeen::Live:
      grant = take_live_grant(states.grant);
      if (grant) break;
      // Replaced between the look and the take: same as any other state.
      [[fallthrough]];
    case GrantSeen::Other: give_up(); return;
    case GrantSeen::Pending:
      give_up();
      log::err("{}", PENDING_MESSAGE);
      return;
  }

  std::string language = active_language(states.config);
  log::out("[quorvel] speech detected; opening Soniox live WS ({})", grant->model);
  // The token is moved but the model is copied, because the Active state below still needs it.
  auto session = spawn_with_preroll(std::move(grant->token), grant->model, std::move(language),
                                    std::move(preroll), std::move(chunks));

  const auto& slot = states.live;
  // If finish or abort changed the state while the session was opening, nobody will collect it. It
  // is set aside and aborted after the lock is released.
  std::optional<soniox_rt::Session> orphan;
  if (slot) {
    std::lock_guard lock(slot->mutex);
    if (std::holds_alternative<LiveState::Starting>(slot->state.value))
      slot->state.value = LiveState::Active{std::move(session), std::move(grant->model)};
    else
      orphan = std::move(session);
  } else {
    orphan = std::move(session);
  }
  if (orphan) soniox_rt::Session::abort(std::move(*orphan));
}

FinishResult take_text_after_stop(soniox_rt::Session session, std::string model) {
  const auto t = timings();
  // Only the session's result counts. Its live text may be part of what was
  // said: a session that ended before the recording did, or whose settle
  // was capped, reports an error, so the whole clip takes the batch road.
  auto got = session.results.recv_for(t.done_wait + t.result_wait);
  if (got.value) {
    if (*got.value) return LiveTranscript{std::move(**got.value), std::move(model)};
    return std::unexpected(std::move(got.value->error()));
  }
  // No result arrived in time or the queue closed, so the session is told to stop and the caller
  // gets a generic error.
  session.abort_flag->exchange(true);
  return std::unexpected(SpeechError{std::string(soniox_rt::GENERIC_ERROR), std::nullopt, false});
}

}  // namespace

Timings timings() {
  std::lock_guard lock(TIMINGS_MUTEX);
  return TIMINGS;
}

void set_timings(const Timings& t) {
  std::lock_guard lock(TIMINGS_MUTEX);
  TIMINGS = t;
}

std::pair<std::shared_ptr<LiveChunkSender>, std::shared_ptr<LiveChunkReceiver>> make_chunk_channel() {
  auto [out, in] = soniox_rt::make_queue<soniox_rt::PcmChunk>();
  return {std::make_shared<QueueChunkSender>(std::move(out)),
          std::make_shared<LiveChunkReceiver>(std::move(in))};
}

// The caller keeps loud_windows between calls. A short last window counts like a full one: 800
// loud samples split into 320, 320 and 160, and with a count of 16 on entry the second window
// reaches 18 and returns true.
bool onset_in_chunk(std::span<const std::int16_t> chunk, unsigned& loud_windows) {
  for (std::size_t start = 0; start < chunk.size(); start += ONSET_WINDOW) {
    const std::size_t end = std::min(chunk.size(), start + ONSET_WINDOW);
    int peak = 0;
    for (std::size_t i = start; i < end; ++i) {
      // |-32768| does not fit in 16 bits; it counts as the largest value that does.
      int magnitude = std::min(std::abs(static_cast<int>(chunk[i])), 32767);
      peak = std::max(peak, magnitude);
    }
    if (peak >= LOUD_PEAK) {
      if (++loud_windows >= ONSET_WINDOWS) return true;
    } else {
      loud_windows = 0;
    }
  }
  return false;
}

void start_for_recording(host::App& app, std::shared_ptr<LiveChunkReceiver> chunks) {
  // The previous run is ended first; Starting is then set before the thread is spawned, so the
  // thread finds it when it publishes its session and an early finish waits rather than seeing
  // Idle.
  abort(app);
  if (auto slot = app.state<LiveSttSlot>()) {
    std::lock_guard lock(slot->mutex);
    slot->state.value = LiveState::Starting{};
  }
  if (!chunks) return;
  AttachStates states{app.state<LiveSttSlot>(), app.state<SttTokenSlot>(), app.state<ConfigState>()};
  (void)spawn_named("quorvel-live-stt-attach",
                    [&app, states = std::move(states), chunks = std::move(chunks)]() mutable {
                      attach_cloud(app, states, std::move(chunks));
                    });
}

void abort(host::App& app) {
  auto slot = app.state<LiveSttSlot>();
  if (!slot) return;
  LiveState taken;
  {
    // Swapping in Idle under the lock makes an attach thread still opening a session treat it as
    // orphaned; a session already open is aborted outside the lock.
    std::lock_guard lock(slot->mutex);
    taken.value = std::exchange(slot->state.value, LiveState::Idle{});
  }
  if (auto* active = std::get_if<LiveState::Active>(&taken.value))
    soniox_rt::Session::abort(std::move(active->session));
}

// Returns nothing when there is no live session to use, otherwise the session's transcript or its
// error. While the state is Starting it polls until starting_wait has passed.
FinishResult finish(host::App& app) {
  auto slot = app.state<LiveSttSlot>();
  if (!slot) return std::nullopt;
  const auto t = timings();
  const auto deadline = Clock::now() + t.starting_wait;
  for (;;) {
    std::optional<LiveState::Active> active;
    {
      std::lock_guard lock(slot->mutex);
      if (std::holds_alternative<LiveState::Idle>(slot->state.value)) return std::nullopt;
      if (auto* a = std::get_if<LiveState::Active>(&slot->state.value)) {
        active = std::move(*a);
        slot->state.value = LiveState::Idle{};
      }
    }
    if (active) return take_text_after_stop(std::move(active->session), std::move(active->model));
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(t.starting_poll);
  }
  // The session may have become Active since the last look, so the final swap to Idle checks what
  // it took out.
  LiveState taken;
  {
    std::lock_guard lock(slot->mutex);
    taken.value = std::exchange(slot->state.value, LiveState::Idle{});
  }
  if (auto* active = std::get_if<LiveState::Active>(&taken.value))
    return take_text_after_stop(std::move(active->session), std::move(active->model));
  return std::nullopt;
}

}  // namespace quorvel::live_stt
