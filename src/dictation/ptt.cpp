/*
 * Turns key settings into shared atomics that the key callback reads, and carries the resulting
 * commands to one worker thread. Applying a key stores its code and modifier mask, sets ENABLED
 * and, once Accessibility is trusted, starts the worker and then the listener. The callback hands
 * commands to send, which drops them while no channel exists. The worker takes them in order and
 * calls overlay or preview, so a slow action delays later commands but not the callback.
 */
#include "dictation/ptt.hpp"

#include "data/config.hpp"
#include "dictation/keycode_map.hpp"
#include "dictation/overlay.hpp"
#include "support/log.hpp"
#include "support/threads.hpp"
#include "transcript/preview.hpp"
#include "transcript/preview_focus.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace quorvel::ptt {

std::atomic<std::uint16_t> CANCEL_KEY{keycode_map::ESCAPE_KEYCODE};
std::atomic<std::int64_t> TARGET_KEY{-1};
std::atomic<std::uint64_t> TARGET_MODIFIER_MASK{0};
std::atomic<std::int64_t> TOGGLE_KEY{-1};
std::atomic<std::uint64_t> TOGGLE_MODIFIER_MASK{0};
std::atomic<bool> STARTED{false};
std::atomic<bool> ENABLED{false};
std::atomic<bool> HELD{false};
std::atomic<bool> HOLD_CANCELLED{false};
std::atomic<bool> TOGGLE_HELD{false};
std::atomic<bool> TOGGLE_ARMED{false};

namespace {

// An unbounded one-way queue of worker commands. Closing it ends the worker
// once the commands already queued were handled.
class CommandChannel {
 public:
  void send(PttCmd cmd) {
    {
      std::lock_guard lock(mutex_);
      // Nothing is added after close, so the queue can only shrink and the worker is sure to reach
      // its end.
      if (closed_) return;
      queue_.push_back(cmd);
    }
    cv_.notify_one();
  }
  std::optional<PttCmd> receive() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // Testing the queue instead of closed_ lets commands sent before close still come out; nullopt
    // then ends the loop in run_worker.
    if (queue_.empty()) return std::nullopt;
    PttCmd cmd = queue_.front();
    queue_.pop_front();
    return cmd;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<PttCmd> queue_;
  bool closed_ = false;
};

// The sending end of the worker channel; set once by ensure_worker.
std::mutex SENDER_MUTEX;
// The worker holds its own reference, so dropping this one does not destroy a channel that is
// still being drained.
std::shared_ptr<CommandChannel> SENDER;

void run_worker(host::App& app, CommandChannel& channel) {
  while (auto cmd = channel.receive()) {
    switch (*cmd) {
      case PttCmd::Pressed: overlay::ptt_pressed(app); break;
      case PttCmd::Released: overlay::ptt_released(app); break;
      case PttCmd::Toggle: overlay::toggle_recording(app); break;
      case PttCmd::Polish:
        // Polishing the selection would paste into the dictation in progress.
        if (!overlay::is_recording(app)) preview::begin_selection_polish(app);
        break;
      case PttCmd::Cancel: overlay::cancel_recording(app); break;
    }
  }
}

// Forgets a hold without sending a command: the next key up finds HELD false and yields no
// Released.
void clear_hold_flags() {
  HELD = false;
  HOLD_CANCELLED = false;
  TOGGLE_HELD = false;
  TOGGLE_ARMED = false;
}

// Trust first; without it the monitors cannot see other applications' keys.
void enable_listener(host::App& app, bool prompt) {
  bool trusted = app.platform().ax_is_trusted();
  if (!trusted) {
    if (!prompt) {
      log::out("[zenuk] Accessibility not granted — Push to Talk deferred until trusted");
      return;
    }
    trusted = preview::focus::ensure_accessibility_permission(app);
  }
  if (trusted) {
    // The worker comes first because send discards commands while SENDER is null.
    ensure_worker(app);
    mac::ensure_listener(app);
  } else {
    mac::open_accessibility_privacy_settings_debounced(app);
  }
}

constexpr std::array<std::string_view, 10> BARE_MODIFIERS{
    "MetaLeft",   "MetaRight",   "AltLeft",      "AltRight", "ShiftLeft",
    "ShiftRight", "ControlLeft", "ControlRight", "Fn",       "Function"};

}  // namespace

std::string normalize_key_id(std::string_view text) {
  return config::normalize_push_to_talk_hotkey(text);
}

bool is_bare_modifier_key(std::string_view text) {
  auto trimmed = keycode_map::trim_white_space(text);
  for (auto id : BARE_MODIFIERS)
    if (id == trimmed) return true;
  return false;
}

void ensure_worker(host::App& app) {
  auto channel = std::make_shared<CommandChannel>();
  {
    std::lock_guard lock(SENDER_MUTEX);
    if (SENDER) return;
    // Published before the thread starts: commands sent in between wait in the queue, and a second
    // caller returns above instead of starting another worker.
    SENDER = channel;
  }
  auto started = spawn_named("zenuk-ptt-worker", [&app, channel] { run_worker(app, *channel); });
  if (!started) {
    // Nobody would read the channel: keep senders from queueing into it, so
    // a later set-up can try again.
    log::err("[zenuk] failed to start the dictation worker: {}", started.error());
    std::lock_guard lock(SENDER_MUTEX);
    // The channel may have been replaced since the lock was let go, so only our own is withdrawn.
    if (SENDER == channel) SENDER.reset();
  }
}

void send(PttCmd cmd) {
  std::shared_ptr<CommandChannel> channel;
  {
    std::lock_guard lock(SENDER_MUTEX);
    // The copy keeps the channel alive after the lock is released, even if SENDER is reset
    // meanwhile.
    channel = SENDER;
  }
  if (channel) channel->send(cmd);
}

Status apply_with_permission_mode(host::App& app, bool force_enable, const std::string& key_id, bool prompt) {
  std::string id = normalize_key_id(key_id);
  auto code = keycode_map::macos_keycode(id);
  const std::int64_t key = code ? static_cast<std::int64_t>(*code) : -1;
  const std::uint64_t mask = keycode_map::macos_modifier_mask(id).value_or(0);
  // Start-up applies the same key again a second after it armed it; a hold
  // under way then must survive, or its release is lost and the recording
  // runs on until its time limit.
  const bool same_key = TARGET_KEY.load() == key && TARGET_MODIFIER_MASK.load() == mask;
  TARGET_KEY = key;
  TARGET_MODIFIER_MASK = mask;
  if (!code) log::err("[zenuk] Push to Talk key \"{}\" has no macOS keycode mapping", id);
  // If key A is down while B is applied, A's key up no longer matches TARGET_KEY; HELD would stay
  // true and swallow B's first press.
  if (!same_key) clear_hold_flags();
  if (force_enable) {
    ENABLED = true;
  } else {
    // Without force_enable only a mapped toggle key keeps events interpreted; with none, the call
    // ends before any permission check.
    bool toggle_set = TOGGLE_KEY.load() >= 0;
    ENABLED = toggle_set;
    if (!toggle_set) return ok();
  }
  enable_listener(app, prompt);
  return ok();
}

void set_toggle_key_with_permission_mode(host::App& app, const std::optional<std::string>& toggle,
                                         bool prompt) {
  // A lone modifier that is down now will not toggle when let go. HELD is left alone, so a
  // push-to-talk hold goes on.
  TOGGLE_HELD = false;
  TOGGLE_ARMED = false;
  std::string_view trimmed = toggle ? keycode_map::trim_white_space(*toggle) : std::string_view{};
  if (trimmed.empty() || trimmed.find('+') != std::string_view::npos) {
    TOGGLE_KEY = -1;
    TOGGLE_MODIFIER_MASK = 0;
    // Key code 0 counts as a key here; only a negative value means none.
    ENABLED = TARGET_KEY.load() >= 0;
    return;
  }
  auto code = keycode_map::macos_keycode(trimmed);
  TOGGLE_KEY = code ? static_cast<std::int64_t>(*code) : -1;
  TOGGLE_MODIFIER_MASK = keycode_map::macos_modifier_mask(trimmed).value_or(0);
  if (!code) log::err("[zenuk] toggle key \"{}\" has no macOS keycode mapping", trimmed);
  ENABLED = true;
  enable_listener(app, prompt);
}

void reset_for_tests() {
  std::shared_ptr<CommandChannel> channel;
  {
    std::lock_guard lock(SENDER_MUTEX);
    channel = std::move(SENDER);
    SENDER.reset();
  }
  // This does not wait for the worker, which handles what is queued and ends by itself.
  if (channel) channel->close();
  CANCEL_KEY = keycode_map::ESCAPE_KEYCODE;
  TARGET_KEY = -1;
  TARGET_MODIFIER_MASK = 0;
  TOGGLE_KEY = -1;
  TOGGLE_MODIFIER_MASK = 0;
  STARTED = false;
  ENABLED = false;
  clear_hold_flags();
  mac::reset_for_tests();
}

}  // namespace quorvel::ptt
