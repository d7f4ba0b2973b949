/*
 * Plays the desktop for tests: setters script what it answers, the platform calls act on that
 * scripted state, and getters return copies of what was recorded. Lists, maps and most scripted
 * values sit behind one non-recursive mutex, while simple flags and counters are atomics. Handlers
 * and callbacks are therefore called after the lock is released, so they may call back into the
 * platform. Key events drive the clipboard part: an injector forwards them to key_event, which
 * tracks held keys and turns Command combinations into copies and pastes. Many calls also leave a
 * line in the trace, which shows their order.
 */
#include "support/fake_platform.hpp"

#include <fmt/format.h>

namespace quorvel::testing {

// Runs its release function once, when the subscription is destroyed. Tokens made here capture the
// platform's address, so they must be destroyed before the platform.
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
    // Ids only grow within a registry, so a token released late can't erase a handler that was
    // added after its own.
    id = registry.next++;
    registry.handlers[id] = std::move(handler);
  }
  trace_.add(what);
  return std::make_unique<Token>([this, &registry, id] {
    // Releasing takes the mutex, so a token must not be destroyed by code that already holds it.
    std::lock_guard lock(mutex_);
    registry.handlers.erase(id);
  });
}

template <typename Fn, typename... Args>
void FakePlatform::fire(Registry<Fn>& registry, Args&&... args) {
  // Handlers run from a copy taken under the lock, so one may subscribe or drop a subscription
  // while being called. A handler removed by an earlier one in the same round still runs this
  // time; one added during the round waits for the next.
  std::vector<Fn> handlers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, h] : registry.handlers) handlers.push_back(h);
  }
  // Arguments are passed as lvalues rather than forwarded, since a moved-from value would reach
  // the second handler. The map's order makes this the order of subscription.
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
void FakePlatform::fire_session_ending() {
  fire(session_end_observers_);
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
  // Only a successful result holding true grants trust. A result of false or an error leaves the
  // earlier trust state untouched.
  if (prompt_result_ && *prompt_result_) trusted_ = true;
  return prompt_result_;
}

Result<platform::SubscriptionPtr> FakePlatform::add_key_monitor(
    std::function<void(const platform::KeyEvent&)> handler) {
  {
    std::lock_guard lock(mutex_);
    // A scripted failure returns before subscribe, so it adds neither a handler nor a trace line.
    // The block ends the lock first because subscribe takes the same mutex.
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
Result<platform::SubscriptionPtr> FakePlatform::on_session_ending(std::function<void()> handler) {
  return subscribe(session_end_observers_, std::move(handler), "platform:on_session_ending");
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
  // No handler is registered here: the token only keeps the count of live activities up until it
  // is destroyed.
  return std::make_unique<Token>([this] { --live_activities_; });
}

platform::MicAuthorization FakePlatform::mic_authorization() {
  trace_.add("platform:mic_authorization");
  return mic_status_;
}

void FakePlatform::request_mic_access(std::function<void(bool)> done) {
  trace_.add("platform:request_mic_access");
  // With no scripted answer, done is never called and the authorization status stays as it was.
  std::optional<bool> answer;
  {
    std::lock_guard lock(mutex_);
    answer = mic_answer_;
  }
  if (answer) {
    // The status changes before the callback runs, so a callback that asks for the authorization
    // already sees the new answer.
    mic_status_ = *answer ? platform::MicAuthorization::Authorized : platform::MicAuthorization::Denied;
    done(*answer);
  }
}

Status FakePlatform::open_settings_pane(const std::string& url) {
  trace_.add("platform:open_settings_pane " + url);
  std::lock_guard lock(mutex_);
  // A failing pane still shows up in the trace, which is written first, but not in the list of
  // opened panes.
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

// --- transcript: scripted desktop

namespace {
constexpr std::uint16_t KEY_COMMAND = 55, KEY_C = 8, KEY_V = 9;

// Returns the first item whose format matches this exact string. Contents holding only other
// formats count as having no text, even a plain "text/plain" item.
std::optional<std::string> text_of(const platform::ClipboardContents& contents) {
  for (const auto& item : contents)
    if (item.format == "text/plain;charset=utf-8") return item.data;
  return std::nullopt;
}
}  // namespace

// Remembers which keys it pressed so that destroying it releases them, as an early return in the
// caller would need. It refers to the platform and must not outlive it, nor be destroyed while the
// platform's mutex is held.
class FakePlatform::Injector : public platform::KeyInjector {
 public:
  explicit Injector(FakePlatform& owner) : owner_(owner) {}
  ~Injector() override {
    // Releases go in ascending key code: with 55 and 9 still down, the log gains "up 9" and then
    // "up 55".
    for (auto key : down_) (void)owner_.key_event(key, false);
  }
  Status key_down(std::uint16_t keycode) override {
    auto r = owner_.key_event(keycode, true);
    // A refused press is not remembered, so the destructor sends no release for it.
    if (r) down_.insert(keycode);
    return r;
  }
  Status key_up(std::uint16_t keycode) override {
    down_.erase(keycode);
    return owner_.key_event(keycode, false);
  }

 private:
  FakePlatform& owner_;
  std::set<std::uint16_t> down_;
};

void FakePlatform::add_application(const std::string& token, std::int64_t pid, bool frontmost) {
  std::lock_guard lock(mutex_);
  apps_[token] = pid;
  if (frontmost) frontmost_ = token;
}
void FakePlatform::quit_application(const std::string& token) {
  std::lock_guard lock(mutex_);
  apps_.erase(token);
  // Quitting the active application leaves no frontmost one; nothing else is promoted in its
  // place.
  if (frontmost_ == token) frontmost_.reset();
}
void FakePlatform::set_frontmost(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  frontmost_ = std::move(token);
}
void FakePlatform::set_focused(std::optional<platform::FocusProbe> probe, int missing_probes) {
  std::lock_guard lock(mutex_);
  probe_ = std::move(probe);
  missing_probes_ = missing_probes;
}
void FakePlatform::set_selection(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  selection_ = std::move(text);
}
void FakePlatform::fail_key(std::optional<std::uint16_t> keycode, std::string error) {
  std::lock_guard lock(mutex_);
  failing_key_ = keycode;
  failing_key_error_ = std::move(error);
}
void FakePlatform::fail_injector(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  injector_error_ = std::move(error);
}
void FakePlatform::fail_clipboard_writes(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  clipboard_write_error_ = std::move(error);
}
void FakePlatform::set_clipboard(platform::ClipboardContents contents) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(contents);
  clipboard_ours_ = false;  // another application copied
}

std::vector<std::string> FakePlatform::keystrokes() const {
  std::lock_guard lock(mutex_);
  return keystrokes_;
}
std::vector<std::string> FakePlatform::pasted() const {
  std::lock_guard lock(mutex_);
  return pasted_;
}
std::vector<std::string> FakePlatform::inserted() const {
  std::lock_guard lock(mutex_);
  return inserted_;
}
std::vector<std::string> FakePlatform::activation_requests() const {
  std::lock_guard lock(mutex_);
  return activations_requested_;
}
std::vector<std::string> FakePlatform::prepared() const {
  std::lock_guard lock(mutex_);
  return prepared_;
}
platform::ClipboardContents FakePlatform::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}
std::set<std::uint16_t> FakePlatform::held_keys() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::optional<platform::FrontmostApplication> FakePlatform::frontmost_application() {
  std::lock_guard lock(mutex_);
  if (!frontmost_) return std::nullopt;
  auto it = apps_.find(*frontmost_);
  // The frontmost token need not belong to an added application; an unknown one is reported with
  // pid 0.
  return platform::FrontmostApplication{*frontmost_, it == apps_.end() ? 0 : it->second};
}

bool FakePlatform::prepare_accessibility(const std::string& token) {
  std::lock_guard lock(mutex_);
  if (!apps_.contains(token)) return false;
  prepared_.push_back(token);
  return true;
}

bool FakePlatform::activate_application_by_token(const std::string& token) {
  trace_.add("platform:activate " + token);
  std::lock_guard lock(mutex_);
  // The request is recorded before the check, so attempts to activate an application that isn't
  // running are listed too.
  activations_requested_.push_back(token);
  if (!apps_.contains(token)) return false;
  // When activation is ignored the call still returns true, so only a later look at the frontmost
  // application reveals that nothing moved.
  if (!activation_ignored_) frontmost_ = token;
  return true;
}

std::optional<platform::FocusProbe> FakePlatform::focused_element_probe() {
  std::lock_guard lock(mutex_);
  // Counts down once per call: with missing_probes set to 2, two calls answer none and the third
  // returns the scripted probe.
  if (missing_probes_ > 0) {
    --missing_probes_;
    return std::nullopt;
  }
  return probe_;
}

std::optional<std::string> FakePlatform::focused_selected_text() {
  std::lock_guard lock(mutex_);
  if (!probe_) return std::nullopt;
  return selection_;
}

Status FakePlatform::replace_focused_selected_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!probe_ || !probe_->selected_text_settable || replace_mode_ == ReplaceMode::Refuse)
    return fail("selection is not settable");
  inserted_.push_back(text);
  // Both accepting modes record the text and report success. They differ in what reading the
  // selection back gives: the new text after Accept, an empty string after AcceptButCollapse.
  selection_ = replace_mode_ == ReplaceMode::AcceptButCollapse ? std::optional<std::string>("") : text;
  return ok();
}

Result<std::unique_ptr<platform::KeyInjector>> FakePlatform::create_key_injector() {
  {
    std::lock_guard lock(mutex_);
    if (injector_error_) return fail(*injector_error_);
  }
  return std::unique_ptr<platform::KeyInjector>(std::make_unique<Injector>(*this));
}

Status FakePlatform::key_event(std::uint16_t keycode, bool down) {
  std::lock_guard lock(mutex_);
  // Only presses can be made to fail, so a held key can still be released. A failed press is
  // neither logged nor held.
  if (down && failing_key_ == keycode) return fail(failing_key_error_);
  keystrokes_.push_back(fmt::format("{} {}", down ? "down" : "up", keycode));
  if (!down) {
    held_.erase(keycode);
    return ok();
  }
  held_.insert(keycode);
  // Command must already be down when V arrives; pressing V first and Command second pastes
  // nothing. Each further V press while Command stays held pastes again.
  if (held_.contains(KEY_COMMAND) && keycode == KEY_V) {
    if (paste_deferred_) {
      ++deferred_pastes_;
    } else {
      paste_now();
    }
  }
  // With no readable selection, or with copying switched off, the keystroke is logged but the
  // clipboard keeps its old contents.
  if (held_.contains(KEY_COMMAND) && keycode == KEY_C && copy_works_ && selection_) {
    clipboard_ = {{"text/plain;charset=utf-8", *selection_}};
  }
  return ok();
}

Result<std::optional<std::string>> FakePlatform::clipboard_text() {
  std::lock_guard lock(mutex_);
  return text_of(clipboard_);
}

Status FakePlatform::set_clipboard_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  // A scripted write failure leaves the contents, the write count and the ownership unchanged.
  if (clipboard_write_error_) return fail(*clipboard_write_error_);
  ++clipboard_writes_;
  clipboard_ = {{"text/plain;charset=utf-8", text}};
  clipboard_ours_ = true;
  // The count of reads restarts with each write, so it tells how often the newest contents were
  // pasted.
  clipboard_served_ = 0;
  return ok();
}

Result<platform::ClipboardContents> FakePlatform::clipboard_contents() {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

Status FakePlatform::set_clipboard_contents(const platform::ClipboardContents& contents) {
  std::lock_guard lock(mutex_);
  if (clipboard_write_error_) return fail(*clipboard_write_error_);
  ++clipboard_writes_;
  clipboard_ = contents;
  clipboard_ours_ = true;
  clipboard_served_ = 0;
  return ok();
}

// Needs mutex_ held by the caller. The frontmost traits choose between PRIMARY and the clipboard,
// and the read count rises only when there was text to paste.
void FakePlatform::paste_now() {
  if (traits_.pastes_primary) {
    if (auto text = text_of(primary_)) {
      pasted_.push_back(*text);
      ++primary_served_;
    }
    return;
  }
  if (auto text = text_of(clipboard_)) {
    pasted_.push_back(*text);
    ++clipboard_served_;
  }
}

void FakePlatform::set_keystroke_traits(platform::KeystrokeTraits traits) {
  std::lock_guard lock(mutex_);
  traits_ = traits;
}
void FakePlatform::set_primary(platform::ClipboardContents contents) {
  std::lock_guard lock(mutex_);
  primary_ = std::move(contents);
  primary_ours_ = false;
}
platform::ClipboardContents FakePlatform::primary() const {
  std::lock_guard lock(mutex_);
  return primary_;
}
void FakePlatform::serve_deferred_paste() {
  std::lock_guard lock(mutex_);
  // Each waiting paste reads the selection as it is now, not as it was at the keystroke. Two
  // deferred presses followed by a clipboard change paste the new text twice.
  for (; deferred_pastes_ > 0; --deferred_pastes_) paste_now();
}

platform::KeystrokeTraits FakePlatform::frontmost_keystroke_traits() {
  std::lock_guard lock(mutex_);
  return traits_;
}
Result<std::optional<std::string>> FakePlatform::primary_text() {
  std::lock_guard lock(mutex_);
  return text_of(primary_);
}
Result<platform::ClipboardContents> FakePlatform::primary_contents() {
  std::lock_guard lock(mutex_);
  return primary_;
}
Status FakePlatform::set_primary_contents(const platform::ClipboardContents& contents) {
  std::lock_guard lock(mutex_);
  primary_ = contents;
  primary_ours_ = true;
  primary_served_ = 0;
  return ok();
}
platform::SelectionOwnership FakePlatform::selection_ownership(platform::Selection which) {
  std::lock_guard lock(mutex_);
  if (which == platform::Selection::Primary) return {primary_ours_, primary_served_};
  return {clipboard_ours_, clipboard_served_};
}

platform::PasteRoad FakePlatform::paste_road(const std::string& token) {
  (void)token;
  return road_.load();
}

Status FakePlatform::prepare_keystroke(const std::function<void()>& asking) {
  ++preparations_;
  bool asks = false;
  Status result;
  std::optional<std::string> moved_to;
  {
    // The script is copied out first because asking is the caller's code and set_frontmost locks
    // the same mutex; holding it across either would risk a deadlock.
    std::lock_guard lock(mutex_);
    asks = prepare_asks_;
    result = prepare_result_;
    moved_to = front_after_asking_;
  }
  if (asks) asking();
  // The front moves only after the asking step has returned, and only if a target was scripted.
  // The prepared result is returned either way, even if the front has changed.
  if (asks && moved_to) set_frontmost(moved_to);
  return result;
}

Status FakePlatform::insert_focused_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  // Depends on the value being settable, unlike replacing a selection, which checks
  // selected_text_settable. The text goes to its own list and leaves the scripted selection alone.
  if (!probe_ || !probe_->value_settable) return fail("the focused element is not editable");
  inserted_at_caret_.push_back(text);
  return ok();
}

}  // namespace quorvel::testing
