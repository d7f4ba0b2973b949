#pragma once

// A dictation-ready process on FakeHost: signed in, configuration and
// preview registered, a scriptable capture, the tray, and dictation control
// set up with short timings.

#include "account/auth.hpp"
#include "audio/audio.hpp"
#include "data/config.hpp"
#include "data/history.hpp"
#include "data/user_data.hpp"
#include "dictation/overlay.hpp"
#include "dictation/ptt.hpp"
#include "shell/tray.hpp"
#include "support/fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"
#include "transcript/preview.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace quorvel::testing {

using namespace std::chrono_literals;

// What the capture was asked to do, and the clip it hands back.
class ScriptedCapture {
 public:
  void fail_start(std::string error) {
    std::lock_guard lock(mutex_);
    start_error_ = CaptureError{std::move(error)};
  }
  void set_clip(CapturedClip clip) {
    std::lock_guard lock(mutex_);
    clip_ = std::move(clip);
  }
  int starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  int stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  int cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
  }
  // The next start blocks until release_held_start(), as a capture start
  // stuck on the sound server would.
  void hold_next_start() {
    std::lock_guard lock(mutex_);
    hold_next_ = true;
  }
  bool wait_until_start_held(std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_; });
  }
  void release_held_start() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  std::optional<std::string> last_device() const {
    std::lock_guard lock(mutex_);
    return device_;
  }

  std::shared_ptr<audio::CaptureTestSource> source(std::shared_ptr<ScriptedCapture> self) {
    auto s = std::make_shared<audio::CaptureTestSource>();
    s->start = [self](const std::optional<std::string>& device) -> std::optional<CaptureError> {
      std::unique_lock lock(self->mutex_);
      ++self->starts_;
      if (self->hold_next_) {
        self->hold_next_ = false;
        self->held_ = true;
        self->changed_.notify_all();
        self->changed_.wait(lock, [&] { return !self->held_; });
      }
      self->device_ = device;
      return self->start_error_;
    };
    s->stop = [self] {
      std::lock_guard lock(self->mutex_);
      ++self->stops_;
      return self->clip_;
    };
    s->cancel = [self] {
      std::lock_guard lock(self->mutex_);
      ++self->cancels_;
    };
    return s;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_next_ = false, held_ = false;
  std::optional<CaptureError> start_error_;
  CapturedClip clip_;
  int starts_ = 0, stops_ = 0, cancels_ = 0;
  std::optional<std::string> device_;
};

// `seconds` of 16 kHz audio whose loudest sample is `peak`.
inline CapturedClip clip_of(double seconds, std::int16_t peak, std::uint32_t rate = 16000) {
  CapturedClip clip;
  clip.sample_rate = rate;
  clip.samples.assign(static_cast<std::size_t>(seconds * 16000), 3);
  if (!clip.samples.empty()) clip.samples[clip.samples.size() / 2] = peak;
  return clip;
}

inline overlay::Timings fast_timings() {
  overlay::Timings t;
  t.limit_second = 1h;  // no limit toasts unless a test asks for them
  t.limit_tick = 5ms;
  t.capture_wait = 300ms;
  t.capture_poll = 2ms;
  t.show_capsule_limit = 2s;
  t.recording_represent = {1ms, 1ms, 1ms};
  t.idle_retries = {1ms, 1ms, 1ms};
  t.prime_delay = 1h;  // the start-up priming stays out of the way
  t.toast_emit_after_create = 1ms;
  t.toast_emit_existing = 1ms;
  t.shortcut_defer = 1ms;
  t.display_tick = 1h;
  t.accessibility_pane_debounce = 3000ms;
  return t;
}

// The scenarios hold the right Command key (MetaRight) for push-to-talk.
inline ZenukConfig scenario_config() {
  ZenukConfig c;
  c.push_to_talk_hotkey = "MetaRight";
  return c;
}

struct DictationOptions {
  bool signed_in = true;
  bool init = true;
  ZenukConfig config = scenario_config();
  overlay::Timings timings = fast_timings();
};

class DictationFixture {
 public:
  explicit DictationFixture(DictationOptions options = {}) : host(FakeHost::leaked()) {
    overlay::reset_for_tests();
    ptt::reset_for_tests();
    overlay::set_timings(options.timings);
    capture = std::make_shared<ScriptedCapture>();
    capture->set_clip(clip_of(2.0, 5000));
    audio::testing_set_capture_source(capture->source(capture));

    host.set_data_dir(dir.path() / "data" / "com.quorvel.app");
    host.manage(ActiveUserState{});
    host.manage(HistoryState{});
    AuthState auth;
    if (options.signed_in) auth.access_token = "token";
    host.manage(std::move(auth));
    preview::init(host);
    host.manage(ConfigState{options.config, dir.path() / "config.json"});
    EXPECT_TRUE(tray::init(host));
    if (options.init) {
      overlay::init(host, options.config);
      host.pump();  // key monitors and screen-lock observers
    }
  }
  ~DictationFixture() { audio::testing_set_capture_source(nullptr); }

  FakeShortcuts& shortcuts() { return host.fake_shortcuts(); }
  FakePlatform& platform() { return host.fake_platform(); }

  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    return host.pump_until(done, limit);
  }

  // The entries of the signed-out user's history file.
  std::vector<HistoryEntry> history() { return history::history_list(host, *host.state<HistoryState>()); }

  std::string tray_text() { return host.tray()->item_text("toggle_recording"); }

  // A recording runs once the begin thread has stored the capture and the
  // cancel shortcut is registered.
  bool wait_until_recording() {
    return pump_until([&] { return shortcuts().is_registered("Escape"); });
  }

  bool wait_until_idle() {
    return pump_until([&] { return !overlay::is_recording(host) && !shortcuts().is_registered("Escape"); });
  }

  std::vector<std::string> toasts() {
    std::vector<std::string> out;
    for (const auto& e : host.emitted("toast:show"))
      if (e.target == "*") out.push_back(e.payload.value("message", ""));
    return out;
  }

  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : host.emitted("capsule:phase"))
      if (e.target == "*") out.push_back(e.payload.value("phase", ""));
    return out;
  }

  // The newest phase shown, or "" when none was.
  std::string last_phase() {
    auto all = phases();
    return all.empty() ? std::string() : all.back();
  }

  bool toast_logged(const std::string& message) {
    return logs.has(log::Stream::Out, "[zenuk] toast:show \"" + message + "\"");
  }

  static std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l == line;
    return n;
  }
  std::size_t count_trace(const std::string& line) { return count(host.trace().lines(), line); }

  FakeHost& host;
  TempDir dir;
  LogCapture logs;
  std::shared_ptr<ScriptedCapture> capture;
};

}  // namespace quorvel::testing
