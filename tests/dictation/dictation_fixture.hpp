#pragma once

// A dictation-ready process on FakeHost: signed in, configuration and
// preview registered, a scripted microphone on FakeAudio, the tray, and dictation control
// set up with short timings.

#include "account/auth.hpp"
#include "audio/audio.hpp"
#include "data/config.hpp"
#include "data/history.hpp"
#include "data/user_data.hpp"
#include "dictation/overlay.hpp"
#include "dictation/ptt.hpp"
#include "shell/tray.hpp"
#include "support/fake_audio.hpp"
#include "support/fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"
#include "support/threads.hpp"
#include "transcript/preview.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvel::testing {

using namespace std::chrono_literals;

// The microphone of the fixture: one default device on FakeAudio that
// delivers the clip a test sets as soon as a capture opens it. Counts leave
// out the stream of the start-up warm-up.
class ScriptedCapture {
 public:
  explicit ScriptedCapture(LogCapture& logs) : logs_(logs), audio_(std::make_shared<FakeAudio>()) {
    device_ = audio_->add_device(
        {.name = "Built-in Microphone",
         .input_config = audio::device::StreamConfig{1, 16000, audio::device::SampleFormat::F32}});
    audio_->set_default_input(device_);
    audio::install_device_host(audio_);
  }
  ~ScriptedCapture() { audio::install_device_host(nullptr); }

  // The device delivers nothing, so a capture fails its start gates.
  void fail_start() { set_script({}); }
  // The device delivers `clip`. The start gates need a sample other than
  // zero, which a quieter clip gets from one sample at 64/32768: it is
  // stored as 63, still the noise floor.
  void set_clip(const CapturedClip& clip) {
    std::vector<float> samples(clip.samples.size());
    std::map<std::int16_t, float> exact;
    int peak = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      std::int16_t s = clip.samples[i];
      auto found = exact.find(s);
      if (found == exact.end()) found = exact.emplace(s, float_for(s)).first;
      samples[i] = found->second;
      peak = std::max(peak, s == -32768 ? 32767 : std::abs(static_cast<int>(s)));
    }
    if (peak < 64 && !samples.empty()) samples[samples.size() / 2] = 64.0f / 32768.0f;
    std::vector<FakeBuffer> script;
    for (std::size_t at = 0; at < samples.size(); at += 1600)
      script.emplace_back(std::vector<float>(
          samples.begin() + static_cast<std::ptrdiff_t>(at),
          samples.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1600, samples.size()))));
    set_script(std::move(script));
  }
  // The warm-up's stream has come and gone. Every test that starts the
  // warm-up (overlay::init does) waits here: a warm-up thread that is late
  // would open its stream on the next test's microphone instead.
  bool wait_warm_up() {
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    auto done = [&] {
      return (logs_.has_prefix(log::Stream::Out, "[zenuk] mic warm-up") ||
              logs_.has_prefix(log::Stream::Err, "[zenuk] mic warm-up")) &&
             running_threads_named("zenuk-mic-warmup") == 0;
    };
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    baseline_ = audio_->streams().size();
    return done() && audio_->wait_all_released(WAIT_LIMIT);
  }
  int starts() const {
    int n = 0;
    for (const auto& s : own_streams()) n += s.started;
    return n;
  }
  int stops() const {
    int n = 0;
    for (const auto& l : logs_.lines()) n += l.text.starts_with("[zenuk] capture stopped");
    return n;
  }
  // Captures that ended without a clip: cancelled or dropped.
  int cancels() const {
    int released = 0;
    for (const auto& s : own_streams()) released += s.started && s.released;
    return released - stops();
  }
  FakeAudio& audio() { return *audio_; }

  // The next capture's start blocks until release_held_start(), as a
  // microphone that takes long to open would hold it.
  void hold_next_start() {
    auto config = audio_->device_config(device_);
    config.before_start = [gate = gate_] {
      std::unique_lock lock(gate->mutex);
      if (gate->used) return;
      gate->used = gate->held = true;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return !gate->held; });
    };
    audio_->set_device(device_, std::move(config));
  }
  bool wait_until_start_held(std::chrono::milliseconds limit = WAIT_LIMIT) {
    std::unique_lock lock(gate_->mutex);
    return gate_->changed.wait_for(lock, limit, [&] { return gate_->held; });
  }
  void release_held_start() {
    std::lock_guard lock(gate_->mutex);
    gate_->held = false;
    gate_->changed.notify_all();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool used = false, held = false;
  };
  static float float_for(std::int16_t target) {
    float f = static_cast<float>(target) / 32767.0f;
    for (int i = 0; i < 8 && audio::float_to_i16(f) != target; ++i)
      f = std::nextafter(f, audio::float_to_i16(f) < target ? 2.0f : -2.0f);
    return f;
  }
  void set_script(std::vector<FakeBuffer> script) {
    auto config = audio_->device_config(device_);
    config.script = std::move(script);
    audio_->set_device(device_, std::move(config));
  }
  std::vector<FakeStreamRecord> own_streams() const {
    auto all = audio_->streams();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(baseline_, all.size())), all.end()};
  }

  LogCapture& logs_;
  std::shared_ptr<FakeAudio> audio_;
  std::size_t device_ = 0;
  std::size_t baseline_ = 0;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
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
  t.show_capsule_limit = WAIT_LIMIT;  // the test's own pumping shows the capsule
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
    // The scripted microphone delivers as soon as a capture opens it: the
    // start gates wait for that, however late a busy machine runs it.
    audio::Timings audio_timings;
    audio_timings.frames_limit = WAIT_LIMIT;
    audio_timings.level_limit = WAIT_LIMIT;
    audio_timings.warm_up_hold = 1ms;
    audio::set_timings(audio_timings);
    capture = std::make_shared<ScriptedCapture>(logs);
    capture->set_clip(clip_of(2.0, 5000));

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
      EXPECT_TRUE(capture->wait_warm_up());
    }
  }
  ~DictationFixture() {
    // What this test's recordings started ends here, on this host, rather
    // than in the next test.
    host.pump_until([] { return !recording_work_running(); }, WAIT_LIMIT);
    audio::set_timings({});
  }

  FakeShortcuts& shortcuts() { return host.fake_shortcuts(); }
  FakePlatform& platform() { return host.fake_platform(); }

  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = WAIT_LIMIT) {
    return host.pump_until(done, limit);
  }

  // The entries of the signed-out user's history file.
  std::vector<HistoryEntry> history() {
    return history::history_list(host, *host.state<HistoryState>()).value();
  }

  std::string tray_text() { return host.tray()->item_text("toggle_recording"); }

  // A recording runs once the begin thread has stored the capture and the
  // cancel shortcut is registered.
  bool wait_until_recording() {
    return pump_until([&] { return shortcuts().is_registered("Escape"); }) &&
           capture->audio().wait_scripts_delivered(WAIT_LIMIT);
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
  LogCapture logs;  // before the capture, which reads it
  std::shared_ptr<ScriptedCapture> capture;
};

}  // namespace quorvel::testing
