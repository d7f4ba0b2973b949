#pragma once

// A process ready to paste: dictation control and the preview set up on
// FakeHost, a focused editor application on FakePlatform whose clipboard
// holds a text and an image, and short pipeline timings.

#include "dictation/dictation_fixture.hpp"
#include "transcript/preview.hpp"
#include "transcript/preview_focus.hpp"

#include <atomic>
#include <thread>

namespace quorvel::testing {

inline preview::Timings fast_preview_timings() {
  preview::Timings t;
  t.emit_repeat = 5ms;
  t.represent = {1ms, 1ms, 1ms};
  t.auto_chip = 150ms;
  t.warmup_hide_limit = 50ms;
  t.warmup_wait = 500ms;
  t.settle_limit = 100ms;
  t.settle_poll = 2ms;
  t.settle_done = 1ms;
  t.hide_limit = 100ms;
  t.after_hide = 1ms;
  t.before_paste_keystroke = 1ms;
  t.clipboard_restore = 150ms;
  t.paste_read_limit = 200ms;
  t.paste_read_poll = 2ms;
  t.late_read_watch = 1s;
  t.probe_retry = 2ms;
  t.probe_retry_limit = 30ms;
  t.before_copy_keystroke = 1ms;
  t.after_copy_keystroke = 1ms;
  return t;
}

inline const std::string EDITOR = "com.example.editor";
inline const std::string TEXT_FORMAT = "text/plain;charset=utf-8";

inline platform::FocusProbe text_field() {
  return {"AXTextField", true, true, true};
}

class TranscriptFixture : public DictationFixture {
 public:
  explicit TranscriptFixture(DictationOptions options = {}) : DictationFixture(std::move(options)) {
    preview::set_timings(fast_preview_timings());
    platform().add_application(EDITOR, 777, true);
    platform().set_focused(text_field());
    platform().set_clipboard(former_clipboard());
  }
  ~TranscriptFixture() {
    // Let the run's short-lived threads (restore, chip timer, repeats) end
    // while the log capture still listens.
    host.pump_for(250ms);
    preview::set_timings({});
  }

  static platform::ClipboardContents former_clipboard() {
    return {{TEXT_FORMAT, "former text"}, {"image/png", std::string("\x89PNG\r\n\x1a\n-pixels", 15)}};
  }

  std::shared_ptr<PreviewSession> session() { return host.state<PreviewSession>(); }

  // Puts the session where a paste step finds an accepted result.
  void ready_to_paste(bool replace_selection = false, std::optional<std::string> token = EDITOR) {
    auto s = session();
    std::lock_guard lock(s->mutex);
    s->phase = preview::Phase::Polishing;
    s->epoch = 3;
    s->focus_token = std::move(token);
    s->replace_selection = replace_selection;
  }

  // Runs `work` on a worker thread while the test thread serves as the main thread.
  void off_main(std::function<void()> work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done.load(); }, 5s));
    worker.join();
    host.pump();
  }

  void set_copy_mode(bool on) {
    auto config = host.state<ConfigState>();
    std::lock_guard lock(config->config_mutex);
    config->config.copy_instead_of_paste = on;
  }

  preview::Phase phase() {
    auto s = session();
    std::lock_guard lock(s->mutex);
    return s->phase;
  }

  std::optional<std::string> clipboard_text() {
    for (const auto& item : platform().clipboard())
      if (item.format == TEXT_FORMAT) return item.data;
    return std::nullopt;
  }
};

}  // namespace quorvel::testing
