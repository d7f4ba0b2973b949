#pragma once

#include "platform/platform.hpp"
#include "support/trace.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace quorvel::testing {

// Scriptable desktop services. Handlers fire on the calling (test) thread,
// which stands in for the main thread.
class FakePlatform : public platform::Platform {
 public:
  explicit FakePlatform(Trace& trace) : trace_(trace) {}

  // --- scripting
  void set_trusted(bool trusted) { trusted_ = trusted; }
  // What the prompt leaves behind: trusted, untrusted, or an error.
  void set_prompt_result(Result<bool> result) {
    std::lock_guard lock(mutex_);
    prompt_result_ = std::move(result);
  }
  void set_mic_authorization(platform::MicAuthorization status) { mic_status_ = status; }
  // nullopt: the prompt is never answered.
  void set_mic_answer(std::optional<bool> answer) {
    std::lock_guard lock(mutex_);
    mic_answer_ = answer;
  }
  // Opening this pane address fails with `error` (it is not recorded).
  void fail_settings_pane(std::string url, std::string error) {
    std::lock_guard lock(mutex_);
    pane_errors_[std::move(url)] = std::move(error);
  }
  void fail_key_monitors(std::string error) {
    std::lock_guard lock(mutex_);
    key_monitor_error_ = std::move(error);
  }

  void inject_key(const platform::KeyEvent& event);
  void fire_screen_locked();
  void fire_displays_slept();
  void fire_screen_parameters_changed();
  void fire_session_ending();

  // --- inspection
  std::size_t key_monitor_count() const;
  std::vector<std::string> opened_panes() const;
  std::map<std::string, platform::FloatingWindowSettings> floating_windows() const;
  int activations() const { return activations_; }
  std::size_t live_activities() const { return live_activities_; }
  int prompts_shown() const { return prompts_; }

  // --- platform::Platform
  bool ax_is_trusted() override;
  Result<bool> ax_is_trusted_with_prompt() override;
  Result<platform::SubscriptionPtr> add_key_monitor(
      std::function<void(const platform::KeyEvent&)> handler) override;
  Result<platform::SubscriptionPtr> on_screen_locked(std::function<void()> handler) override;
  Result<platform::SubscriptionPtr> on_displays_slept(std::function<void()> handler) override;
  Result<platform::SubscriptionPtr> on_screen_parameters_changed(std::function<void()> handler) override;
  Result<platform::SubscriptionPtr> on_session_ending(std::function<void()> handler) override;
  Status configure_floating_window(const std::string& label,
                                   const platform::FloatingWindowSettings& settings) override;
  void activate_application() override;
  Result<platform::SubscriptionPtr> begin_activity(const std::string& reason) override;
  platform::MicAuthorization mic_authorization() override;
  void request_mic_access(std::function<void(bool)> done) override;
  Status open_settings_pane(const std::string& url) override;

 private:
  template <typename Fn>
  struct Registry {
    std::map<int, Fn> handlers;
    int next = 0;
  };
  class Token;
  template <typename Fn>
  Result<platform::SubscriptionPtr> subscribe(Registry<Fn>& registry, Fn handler, const char* what);
  template <typename Fn, typename... Args>
  void fire(Registry<Fn>& registry, Args&&... args);

  Trace& trace_;
  mutable std::mutex mutex_;
  std::atomic<bool> trusted_{true};
  std::atomic<platform::MicAuthorization> mic_status_{platform::MicAuthorization::Authorized};
  std::optional<bool> mic_answer_{true};
  Result<bool> prompt_result_{false};
  std::optional<std::string> key_monitor_error_;
  Registry<std::function<void(const platform::KeyEvent&)>> key_monitors_;
  Registry<std::function<void()>> lock_observers_;
  Registry<std::function<void()>> sleep_observers_;
  Registry<std::function<void()>> screen_observers_;
  Registry<std::function<void()>> session_end_observers_;
  std::vector<std::string> panes_;
  std::map<std::string, std::string> pane_errors_;
  std::map<std::string, platform::FloatingWindowSettings> floating_;
  std::atomic<int> activations_{0};
  std::atomic<std::size_t> live_activities_{0};
  std::atomic<int> prompts_{0};

  // --- dictation: key monitors that recover
 public:
  // Key monitors install again after fail_key_monitors.
  void allow_key_monitors() {
    std::lock_guard lock(mutex_);
    key_monitor_error_.reset();
  }

  // --- shell: settings-window presentation
 public:
  Result<bool> bring_window_forward(const std::string& label) override;
  // What bring_window_forward answers (true by default).
  void set_bring_forward_result(Result<bool> result) {
    std::lock_guard lock(mutex_);
    bring_forward_result_ = std::move(result);
  }

 private:
  Result<bool> bring_forward_result_{true};

  // --- transcript: a scripted desktop with applications, a focused
  // element, a clipboard of several formats and a keyboard
 public:
  // A running application; `frontmost` makes it the active one.
  void add_application(const std::string& token, std::int64_t pid, bool frontmost = false);
  void quit_application(const std::string& token);
  // nullopt: no active window.
  void set_frontmost(std::optional<std::string> token);
  void set_own_pid(std::int64_t pid) { own_pid_ = pid; }
  // Activation requests are accepted but the application stays behind.
  void set_activation_ignored(bool ignored) { activation_ignored_ = ignored; }
  // The focused element; nullopt: none. `missing_probes` probes answer none first.
  void set_focused(std::optional<platform::FocusProbe> probe, int missing_probes = 0);
  // The focused element's selection (nullopt: not readable).
  void set_selection(std::optional<std::string> text);
  enum class ReplaceMode { Accept, AcceptButCollapse, Refuse };
  void set_replace_mode(ReplaceMode mode) { replace_mode_ = mode; }
  // Cmd+C copies the selection to the clipboard unless this is false.
  void set_copy_works(bool works) { copy_works_ = works; }
  // The key whose down event fails (macOS code), and with which text.
  void fail_key(std::optional<std::uint16_t> keycode, std::string error = "injection refused");
  void fail_injector(std::optional<std::string> error);
  void fail_clipboard_writes(std::optional<std::string> error);
  void set_clipboard(platform::ClipboardContents contents);

  std::vector<std::string> keystrokes() const;  // "down 55", "up 9", ...
  std::vector<std::string> pasted() const;      // texts Cmd+V pasted into the focused app
  std::vector<std::string> inserted() const;    // texts written through the selection
  std::vector<std::string> activation_requests() const;
  std::vector<std::string> prepared() const;
  platform::ClipboardContents clipboard() const;
  int clipboard_writes() const { return clipboard_writes_; }
  std::set<std::uint16_t> held_keys() const;

  std::optional<platform::FrontmostApplication> frontmost_application() override;
  std::int64_t own_pid() override { return own_pid_; }
  bool prepare_accessibility(const std::string& token) override;
  bool activate_application_by_token(const std::string& token) override;
  std::optional<platform::FocusProbe> focused_element_probe() override;
  std::optional<std::string> focused_selected_text() override;
  Status replace_focused_selected_text(const std::string& text) override;
  Result<std::unique_ptr<platform::KeyInjector>> create_key_injector() override;
  Result<std::optional<std::string>> clipboard_text() override;
  Status set_clipboard_text(const std::string& text) override;
  Result<platform::ClipboardContents> clipboard_contents() override;
  Status set_clipboard_contents(const platform::ClipboardContents& contents) override;

 private:
  class Injector;
  friend class Injector;
  Status key_event(std::uint16_t keycode, bool down);

  std::map<std::string, std::int64_t> apps_;
  std::optional<std::string> frontmost_;
  std::atomic<std::int64_t> own_pid_{4242};
  std::atomic<bool> activation_ignored_{false};
  std::optional<platform::FocusProbe> probe_;
  int missing_probes_ = 0;
  std::optional<std::string> selection_;
  std::atomic<ReplaceMode> replace_mode_{ReplaceMode::Accept};
  std::atomic<bool> copy_works_{true};
  std::optional<std::uint16_t> failing_key_;
  std::string failing_key_error_;
  std::optional<std::string> injector_error_;
  std::optional<std::string> clipboard_write_error_;
  platform::ClipboardContents clipboard_;
  std::atomic<int> clipboard_writes_{0};
  std::vector<std::string> keystrokes_, pasted_, inserted_, activations_requested_, prepared_;
  std::set<std::uint16_t> held_;

  // --- transcript: terminals, PRIMARY and read-tracked selections
 public:
  // How the frontmost application takes keystrokes (a terminal, xterm-like).
  void set_keystroke_traits(platform::KeystrokeTraits traits);
  // The PRIMARY selection as another application holds it.
  void set_primary(platform::ClipboardContents contents);
  // Whether PRIMARY's owner is the frontmost application (by default it is).
  void set_primary_owned_by_frontmost(bool owned) { primary_by_frontmost_ = owned; }
  platform::ClipboardContents primary() const;
  // A busy target: Cmd+V is taken but the selection is read only when
  // `serve_deferred_paste` says so.
  void set_paste_deferred(bool deferred) { paste_deferred_ = deferred; }
  void serve_deferred_paste();

  platform::KeystrokeTraits frontmost_keystroke_traits() override;
  Result<std::optional<std::string>> primary_text() override;
  Result<platform::ClipboardContents> primary_contents() override;
  Status set_primary_contents(const platform::ClipboardContents& contents) override;
  platform::SelectionOwnership selection_ownership(platform::Selection which) override;
  bool primary_belongs_to_frontmost() override { return primary_by_frontmost_; }

 private:
  void paste_now();  // under mutex_
  std::atomic<bool> primary_by_frontmost_{true};

  platform::KeystrokeTraits traits_;
  platform::ClipboardContents primary_;
  bool clipboard_ours_ = false, primary_ours_ = false;
  std::uint64_t clipboard_served_ = 0, primary_served_ = 0;
  std::atomic<bool> paste_deferred_{false};
  int deferred_pastes_ = 0;

  // --- transcript: roads into windows that take no synthetic keystroke
 public:
  // How a paste reaches the frontmost window (the keystroke by default).
  void set_paste_road(platform::PasteRoad road) { road_ = road; }
  // What readying the keystroke answers; `asks` runs the asking step first.
  void set_prepare_result(Status result, bool asks) {
    std::lock_guard lock(mutex_);
    prepare_result_ = std::move(result);
    prepare_asks_ = asks;
  }
  // The application the user moves to while the desktop asks (none keeps
  // the front as it is).
  void set_front_after_asking(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    front_after_asking_ = std::move(token);
  }
  // Texts put in at the caret through the text-insertion road.
  std::vector<std::string> inserted_at_caret() const {
    std::lock_guard lock(mutex_);
    return inserted_at_caret_;
  }
  int keystroke_preparations() const { return preparations_; }
  // How often the core said a paste keystroke went unread.
  int unread_keystrokes() const { return unread_; }
  void keystroke_went_unread() override { ++unread_; }

  platform::PasteRoad paste_road(const std::string& token) override;
  Status prepare_keystroke(const std::function<void()>& asking) override;
  Status insert_focused_text(const std::string& text) override;

 private:
  std::atomic<platform::PasteRoad> road_{platform::PasteRoad::Keystroke};
  Status prepare_result_;
  bool prepare_asks_ = false;
  std::optional<std::string> front_after_asking_;
  std::atomic<int> preparations_{0};
  std::atomic<int> unread_{0};
  std::vector<std::string> inserted_at_caret_;
};

}  // namespace quorvel::testing
