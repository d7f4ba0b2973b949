#include "support/fake_platform.hpp"

namespace quorvel::testing {

class FakePlatform::Token : public platform::Subscription {
 public:
  explicit Token(std::function<void()> release) : release_(std::move(release)) {}
  ~Token() override {
    if (release_) release_();
  }

 private:
  std::function<void()> release_;
};

template <typename Fn>
Result<platform::SubscriptionPtr> FakePlatform::subscribe(Registry<Fn>& registry, Fn handler,
                                                          const char* what) {
  int id;
  {
    std::lock_guard lock(mutex_);
    id = registry.next++;
    registry.handlers[id] = std::move(handler);
  }
  trace_.add(what);
  return std::make_unique<Token>([this, &registry, id] {
    std::lock_guard lock(mutex_);
    registry.handlers.erase(id);
  });
}

template <typename Fn, typename... Args>
void FakePlatform::fire(Registry<Fn>& registry, Args&&... args) {
  std::vector<Fn> handlers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, h] : registry.handlers) handlers.push_back(h);
  }
  for (auto& h : handlers) h(args...);
}

void FakePlatform::inject_key(const platform::KeyEvent& event) {
  fire(key_monitors_, event);
}
void FakePlatform::fire_screen_locked() {
  fire(lock_observers_);
}
void FakePlatform::fire_displays_slept() {
  fire(sleep_observers_);
}
void FakePlatform::fire_screen_parameters_changed() {
  fire(screen_observers_);
}

std::size_t FakePlatform::key_monitor_count() const {
  std::lock_guard lock(mutex_);
  return key_monitors_.handlers.size();
}
std::vector<std::string> FakePlatform::opened_panes() const {
  std::lock_guard lock(mutex_);
  return panes_;
}
std::map<std::string, platform::FloatingWindowSettings> FakePlatform::floating_windows() const {
  std::lock_guard lock(mutex_);
  return floating_;
}

bool FakePlatform::ax_is_trusted() {
  trace_.add("platform:ax_is_trusted");
  return trusted_;
}

Result<bool> FakePlatform::ax_is_trusted_with_prompt() {
  trace_.add("platform:ax_prompt");
  ++prompts_;
  std::lock_guard lock(mutex_);
  if (prompt_result_ && *prompt_result_) trusted_ = true;
  return prompt_result_;
}

Result<platform::SubscriptionPtr> FakePlatform::add_key_monitor(
    std::function<void(const platform::KeyEvent&)> handler) {
  {
    std::lock_guard lock(mutex_);
    if (key_monitor_error_) return fail(*key_monitor_error_);
  }
  return subscribe(key_monitors_, std::move(handler), "platform:add_key_monitor");
}
Result<platform::SubscriptionPtr> FakePlatform::on_screen_locked(std::function<void()> handler) {
  return subscribe(lock_observers_, std::move(handler), "platform:on_screen_locked");
}
Result<platform::SubscriptionPtr> FakePlatform::on_displays_slept(std::function<void()> handler) {
  return subscribe(sleep_observers_, std::move(handler), "platform:on_displays_slept");
}
Result<platform::SubscriptionPtr> FakePlatform::on_screen_parameters_changed(std::function<void()> handler) {
  return subscribe(screen_observers_, std::move(handler), "platform:on_screen_parameters_changed");
}

Status FakePlatform::configure_floating_window(const std::string& label,
                                               const platform::FloatingWindowSettings& settings) {
  trace_.add("platform:configure_floating_window " + label);
  std::lock_guard lock(mutex_);
  floating_[label] = settings;
  return ok();
}

void FakePlatform::activate_application() {
  trace_.add("platform:activate_application");
  ++activations_;
}

Result<platform::SubscriptionPtr> FakePlatform::begin_activity(const std::string& reason) {
  trace_.add("platform:begin_activity " + reason);
  ++live_activities_;
  return std::make_unique<Token>([this] { --live_activities_; });
}

platform::MicAuthorization FakePlatform::mic_authorization() {
  trace_.add("platform:mic_authorization");
  return mic_status_;
}

void FakePlatform::request_mic_access(std::function<void(bool)> done) {
  trace_.add("platform:request_mic_access");
  std::optional<bool> answer;
  {
    std::lock_guard lock(mutex_);
    answer = mic_answer_;
  }
  if (answer) {
    mic_status_ = *answer ? platform::MicAuthorization::Authorized : platform::MicAuthorization::Denied;
    done(*answer);
  }
}

Status FakePlatform::open_settings_pane(const std::string& url) {
  trace_.add("platform:open_settings_pane " + url);
  std::lock_guard lock(mutex_);
  if (auto e = pane_errors_.find(url); e != pane_errors_.end()) return fail(e->second);
  panes_.push_back(url);
  return ok();
}

// --- shell: settings-window presentation

Result<bool> FakePlatform::bring_window_forward(const std::string& label) {
  trace_.add("platform:bring_window_forward " + label);
  std::lock_guard lock(mutex_);
  return bring_forward_result_;
}

}  // namespace quorvel::testing
