#pragma once

#include "platform/platform.hpp"
#include "support/trace.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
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
};

}  // namespace quorvel::testing
