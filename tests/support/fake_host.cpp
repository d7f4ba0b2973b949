/*
 * Replaces the desktop shell with in-memory objects, so that application code can run in a test
 * without windows, tray or event loop. Calls from the code under test change state behind a mutex
 * and mostly leave a line in a shared trace, which shows their order across windows, shortcuts and
 * host. Work meant for the main thread waits in a queue until the test pumps it, and background
 * tasks run on detached threads unless the test holds them back. A GoogleTest listener resets the
 * modules' process-wide state before a test starts and ends the process itself. The last part
 * supplies the entry points and empty asset lists that test programs link against.
 */
#include "support/fake_host.hpp"

#include <cstdio>
#include <cstdlib>

#include "account/zenuk_api.hpp"
#include "audio/audio.hpp"
#include "dictation/overlay.hpp"
#include "dictation/ptt.hpp"
#include "shell/lib.hpp"
#include "shell/tray.hpp"
#include "support/report.hpp"
#include "support/threads.hpp"
#include "transcript/preview.hpp"
#include "transcript/preview_focus.hpp"

#include <cxxabi.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace quorvel::testing {

std::string demangled(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so the pointer must be released with free and
  // not delete.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  // If demangling fails, the raw type name is used, so the trace still gets an entry.
  std::string full = status == 0 && name ? name.get() : type.name();
  // "quorvel::ConfigState" -> "ConfigState"
  auto colon = full.rfind("::");
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

// --- FakeWindow ------------------------------------------------------------

FakeWindow::FakeWindow(FakeHost& host, host::WindowConfig config) : host_(host), config_(std::move(config)) {
  size_ = {config_.width, config_.height};
  visible_ = config_.visible;
  always_on_top_ = config_.always_on_top;
  all_workspaces_ = config_.visible_on_all_workspaces;
}

// The setters change their field under mutex_, release it and then come here, so a trace line
// normally appears after the new state can be read.
Status FakeWindow::record(const std::string& op) {
  host_.trace().add(fmt::format("window:{}:{}", config_.label, op));
  return ok();
}

Status FakeWindow::set_size(host::LogicalSize size) {
  {
    std::lock_guard lock(mutex_);
    size_ = size;
  }
  return record(fmt::format("set_size {}x{}", size.width, size.height));
}
Status FakeWindow::set_position(host::PhysicalPosition p) {
  {
    std::lock_guard lock(mutex_);
    position_ = p;
  }
  return record(fmt::format("set_position {},{}", p.x, p.y));
}
Status FakeWindow::show() {
  {
    std::lock_guard lock(mutex_);
    // A scripted failure returns before visible_ changes, and its trace line reads "show failed",
    // so it can't be taken for a real show.
    if (show_error_) {
      std::string error = *show_error_;
      host_.trace().add(fmt::format("window:{}:show failed", config_.label));
      return fail(error);
    }
    visible_ = true;
  }
  return record("show");
}
Status FakeWindow::hide() {
  {
    std::lock_guard lock(mutex_);
    visible_ = false;
    // A hidden window loses focus too. Showing it again does not bring the focus back; that takes
    // a set_focus() call.
    focused_ = false;
  }
  return record("hide");
}
Status FakeWindow::unminimize() {
  {
    std::lock_guard lock(mutex_);
    minimized_ = false;
  }
  return record("unminimize");
}
Status FakeWindow::set_focus() {
  {
    std::lock_guard lock(mutex_);
    focused_ = true;
  }
  return record("set_focus");
}
Status FakeWindow::set_always_on_top(bool on) {
  {
    std::lock_guard lock(mutex_);
    always_on_top_ = on;
  }
  return record(fmt::format("set_always_on_top {}", on));
}
Status FakeWindow::set_visible_on_all_workspaces(bool on) {
  {
    std::lock_guard lock(mutex_);
    all_workspaces_ = on;
  }
  return record(fmt::format("set_visible_on_all_workspaces {}", on));
}
Status FakeWindow::set_ignore_cursor_events(bool ignore) {
  {
    std::lock_guard lock(mutex_);
    ignore_cursor_ = ignore;
  }
  return record(fmt::format("set_ignore_cursor_events {}", ignore));
}
Result<bool> FakeWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  // Affects this query alone: visible(), which tests use, goes on reading the flag.
  if (fail_visibility_) return fail("window is gone");
  return visible_;
}
Result<bool> FakeWindow::is_focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}
Result<bool> FakeWindow::is_minimized() const {
  std::lock_guard lock(mutex_);
  return minimized_;
}
Result<host::PhysicalPosition> FakeWindow::outer_position() const {
  std::lock_guard lock(mutex_);
  return position_;
}
Result<host::PhysicalSize> FakeWindow::outer_size() const {
  std::lock_guard lock(mutex_);
  // The logical size is passed on as physical without scaling, which agrees with scale_factor()
  // answering 1.0.
  return host::PhysicalSize{static_cast<std::uint32_t>(size_.width),
                            static_cast<std::uint32_t>(size_.height)};
}
Result<double> FakeWindow::scale_factor() const {
  return 1.0;
}
Status FakeWindow::eval(const std::string& script) {
  {
    std::lock_guard lock(mutex_);
    scripts_.push_back(script);
  }
  return record("eval");
}
Status FakeWindow::close() {
  // Closing is just recorded. The flags keep their values and the host keeps the window under its
  // label, so creating another with that label still fails.
  return record("close");
}

host::LogicalSize FakeWindow::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}
host::PhysicalPosition FakeWindow::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}
bool FakeWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
bool FakeWindow::always_on_top() const {
  std::lock_guard lock(mutex_);
  return always_on_top_;
}
bool FakeWindow::ignores_cursor() const {
  std::lock_guard lock(mutex_);
  return ignore_cursor_;
}
// Called by the test to arrange state, so it leaves no trace line; the trace holds what the code
// under test asked for.
void FakeWindow::set_minimized(bool minimized) {
  std::lock_guard lock(mutex_);
  minimized_ = minimized;
}
void FakeWindow::fail_visibility_query(bool f) {
  std::lock_guard lock(mutex_);
  fail_visibility_ = f;
}
std::vector<std::string> FakeWindow::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

// --- dictation: capsule presentation

Status FakeWindow::set_background_color(host::Rgba c) {
  // Colours are not stored in the window, so the trace line is the place for a test to check them.
  return record(fmt::format("set_background_color {},{},{},{}", c.r, c.g, c.b, c.a));
}
Status FakeWindow::set_page_background_color(host::Rgba c) {
  return record(fmt::format("set_page_background_color {},{},{},{}", c.r, c.g, c.b, c.a));
}
Status FakeWindow::set_visible_shape(std::optional<host::WindowShape> shape) {
  {
    std::lock_guard lock(mutex_);
    // An empty optional removes the shape and is traced as "none", apart from a shape whose
    // numbers are zero.
    shape_ = shape;
  }
  if (!shape) return record("set_visible_shape none");
  return record(fmt::format("set_visible_shape {},{} {}x{} r{}", shape->x, shape->y, shape->width,
                            shape->height, shape->radius));
}
std::optional<host::WindowShape> FakeWindow::visible_shape() const {
  std::lock_guard lock(mutex_);
  return shape_;
}
void FakeWindow::fail_show(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // The error stays in force for later show() calls until an empty optional is passed.
  show_error_ = std::move(error);
}

// --- FakeShortcuts ---------------------------------------------------------

Status FakeShortcuts::parse(const std::string& accelerator) const {
  // Must come first, because front() and back() on an empty string are undefined behaviour.
  if (accelerator.empty()) return fail("empty shortcut");
  // Just a missing piece at either end is caught: "Ctrl+" and "+K" fail, while "Foo+Bar" passes,
  // as key names are not looked up.
  if (accelerator.back() == '+' || accelerator.front() == '+')
    return fail(fmt::format("Couldn't recognize \"{}\" as a valid key", accelerator));
  return ok();
}

Status FakeShortcuts::register_shortcut(const std::string& accelerator, host::ShortcutHandler handler) {
  if (auto parsed = parse(accelerator); !parsed) return parsed;
  {
    std::lock_guard lock(mutex_);
    // An accelerator that is both held elsewhere and missing from the keyboard gets this first
    // message. Either refusal returns before the handler is stored or a trace line written.
    if (held_elsewhere_.contains(accelerator))
      return fail(fmt::format("{} is already registered by another application", accelerator));
    if (keys_missing_.contains(accelerator))
      return fail(fmt::format("the key of {} is not on this keyboard", accelerator));
    // Registering the same accelerator again replaces its handler without an error.
    handlers_[accelerator] = std::move(handler);
  }
  host_.trace().add("shortcut:register " + accelerator);
  return ok();
}

Status FakeShortcuts::unregister(const std::string& accelerator) {
  {
    std::lock_guard lock(mutex_);
    // Erasing an accelerator that was never registered does nothing, yet the call still succeeds
    // and is traced.
    handlers_.erase(accelerator);
  }
  host_.trace().add("shortcut:unregister " + accelerator);
  return ok();
}

Status FakeShortcuts::unregister_all() {
  {
    std::lock_guard lock(mutex_);
    handlers_.clear();
  }
  host_.trace().add("shortcut:unregister_all");
  return ok();
}

bool FakeShortcuts::is_registered(const std::string& accelerator) const {
  std::lock_guard lock(mutex_);
  return handlers_.contains(accelerator);
}

bool FakeShortcuts::desktop_owns_shortcuts() const {
  std::lock_guard lock(mutex_);
  // Any stored answer counts, even a failed one, so a test can model a desktop that owns the
  // shortcuts but refuses to bind them.
  return desktop_answer_.has_value();
}

void FakeShortcuts::bind_desktop_shortcuts(
    std::vector<host::DesktopShortcut> shortcuts,
    std::function<void(const std::string&, host::ShortcutState)> on_event, std::function<void(Status)> done) {
  // The answer given when the test has not called own_desktop_shortcuts().
  Status answer = fail("this desktop has no shortcut portal");
  {
    std::lock_guard lock(mutex_);
    desktop_asked_ = std::move(shortcuts);
    if (desktop_answer_) answer = *desktop_answer_;
    // Events are connected only by a successful answer. The request itself is stored either way,
    // so desktop_asked() shows refused ones too.
    if (answer) desktop_handler_ = std::move(on_event);
  }
  // Called after the lock is released, so the callback may use this object again without deadlock.
  done(std::move(answer));
}

void FakeShortcuts::own_desktop_shortcuts(Status answer) {
  std::lock_guard lock(mutex_);
  desktop_answer_ = std::move(answer);
}

std::vector<host::DesktopShortcut> FakeShortcuts::desktop_asked() const {
  std::lock_guard lock(mutex_);
  return desktop_asked_;
}

void FakeShortcuts::desktop_event(const std::string& id, host::ShortcutState state) {
  std::function<void(const std::string&, host::ShortcutState)> handler;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called outside it, so the handler may bind again while it runs.
    // Until a bind has succeeded the copy is empty and the event is dropped.
    handler = desktop_handler_;
  }
  if (handler) handler(id, state);
}

bool FakeShortcuts::key_available(const std::string& accelerator) const {
  std::lock_guard lock(mutex_);
  return !keys_missing_.contains(accelerator);
}

void FakeShortcuts::lack_key_of(const std::string& accelerator) {
  std::lock_guard lock(mutex_);
  // Makes later registrations fail; an accelerator already registered keeps its handler and can
  // still be fired.
  keys_missing_.insert(accelerator);
}

void FakeShortcuts::hold_elsewhere(const std::string& accelerator) {
  std::lock_guard lock(mutex_);
  held_elsewhere_.insert(accelerator);
}

std::vector<std::string> FakeShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : handlers_) out.push_back(k);
  return out;
}

bool FakeShortcuts::fire(const std::string& accelerator, host::ShortcutState state) {
  host::ShortcutHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(accelerator);
    if (it == handlers_.end()) return false;
    // The copy keeps the handler alive if it unregisters its own accelerator while running, and
    // lets it call back without meeting the lock.
    handler = it->second;
  }
  handler(accelerator, state);
  return true;
}

bool FakeShortcuts::press(const std::string& a) {
  return fire(a, host::ShortcutState::Pressed);
}
bool FakeShortcuts::release(const std::string& a) {
  return fire(a, host::ShortcutState::Released);
}

// --- FakeTray --------------------------------------------------------------

void FakeTray::set_item_text(const std::string& item_id, const std::string& text) {
  std::lock_guard lock(mutex_);
  // Ids that the tray's configuration does not contain are stored as well, so a wrong id shows up
  // as an unchanged text on the right one.
  texts_[item_id] = text;
}

std::string FakeTray::item_text(const std::string& item_id) const {
  std::lock_guard lock(mutex_);
  // A text set later wins over the one the tray was created with; an id found in neither gives an
  // empty string.
  if (auto it = texts_.find(item_id); it != texts_.end()) return it->second;
  for (const auto& item : config_.items)
    if (item.id == item_id) return item.text;
  return {};
}

// --- FakeHost --------------------------------------------------------------

FakeHost::FakeHost() : platform_(trace_), shortcuts_(*this), main_thread_(std::this_thread::get_id()) {
  // Traces each report from the state store by type: "manage ConfigState" when the value was
  // inserted, "manage-ignored ConfigState" when it was not.
  states_.set_observer([this](const std::type_info& type, bool inserted) {
    trace_.add(fmt::format("{} {}", inserted ? "manage" : "manage-ignored", demangled(type)));
  });
  monitors_ = {host::Monitor{"primary", {0, 0}, {1920, 1080}, 1.0}};
}

FakeHost::~FakeHost() = default;

FakeHost& FakeHost::leaked() {
  // Kept for the rest of the process, where the leak checker still sees them.
  static auto* kept = new std::vector<std::unique_ptr<FakeHost>>();
  static std::mutex kept_mutex;
  std::lock_guard lock(kept_mutex);
  kept->push_back(std::make_unique<FakeHost>());
  return *kept->back();
}

bool recording_work_running() {
  // Work is recognised by thread name, so these strings must match the names the threads are
  // started under; a renamed thread would not be waited for.
  for (const char* name :
       {"zenuk-begin-recording", "zenuk-begin-preview", "zenuk-stt-transcribe", "zenuk-written-polish"})
    if (running_threads_named(name) > 0) return true;
  return false;
}

namespace {

// Each test starts with the process-wide state a fresh process has, so a
// test binary passes as one process in any order.
class ResetProcessState : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    // A recording or transcription an earlier test started may still be
    // deciding what to show: its capsule, toast and reopen steps would land
    // in this test. A test whose host still pumps lets them finish there
    // (DictationFixture does); the rest end on their own once their main
    // thread's limits pass. A microphone warm-up still on its way would
    // open its stream on this test's microphone.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Past the five-second deadline the resets below go ahead even if work is still running, so
    // one stuck thread can't hang the whole run.
    while ((recording_work_running() || running_threads_named("zenuk-mic-warmup") > 0) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Retires the late steps (begin threads, watchdogs, delayed capsule and
    // shortcut steps) that earlier tests left running on their hosts.
    overlay::reset_for_tests();
    ptt::reset_for_tests();
    audio::reset_for_tests();
    preview::focus::reset_for_tests();
    preview::reset_for_tests();
    tray::reset_for_tests();
    lib::reset_for_tests();
    zenuk_api::reset_for_tests();
    report::reset_for_tests();
    // The modules connected as the start-up connects them, whether or not
    // the test runs the set-up.
    lib::connect_modules();
  }
  // Detached threads of earlier tests (delayed steps, sign-in and update
  // workers) may still run when the tests are done; ending the process here,
  // as the application's own quit does, keeps them from meeting the static
  // destructors of a normal exit.
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    bool leaked = false;
#if defined(__SANITIZE_ADDRESS__)
    // _Exit skips the leak check a normal exit runs; threads still running
    // keep what their stacks reach, so only true leaks are reported.
    leaked = __lsan_do_recoverable_leak_check() != 0;
#endif
    // _Exit does not flush stdio buffers, so without these two calls the end of the test output
    // could be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    // Zero needs three things: the last round passed, no earlier round failed and no leak was
    // found.
    std::_Exit(unit.Passed() && !failed_ && !leaked ? 0 : 1);
  }
  // With --gtest_repeat the unit test reports only its last round, so a
  // failure in an earlier round is kept here.
  void OnTestIterationEnd(const ::testing::UnitTest& unit, int) override {
    // The flag is never cleared: with three rounds and a failure in the first, the exit code is
    // still 1 after two good ones.
    if (!unit.Passed()) failed_ = true;
  }
  bool failed_ = false;
};

// The initialiser runs before main and the bool exists just to trigger it. GoogleTest takes
// ownership of the appended listener, so nothing here deletes it.
[[maybe_unused]] const bool RESET_REGISTERED = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ResetProcessState);
  return true;
}();

}  // namespace

// Runs queued work on the calling thread until the queue is empty and returns how many items ran.
// Items that running work adds are handled in the same call, so work that always queues itself
// again would keep this from returning.
std::size_t FakeHost::pump() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, because the work may call run_on_main_thread(), which takes it.
    work();
    ++ran;
  }
}

bool FakeHost::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pump();
    // Tested before the deadline, so even a limit of zero pumps once and gives the condition one
    // chance.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    // New work ends the wait early. The 5 ms cap is for conditions that another thread makes true
    // without queueing anything; they are noticed at the next turn.
    queue_cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
  }
}

void FakeHost::pump_for(std::chrono::milliseconds duration) {
  // The condition never holds, so pumping goes on for the full duration and the false result
  // carries no meaning.
  pump_until([] { return false; }, duration);
}

void FakeHost::set_monitors(std::vector<host::Monitor> monitors, std::optional<std::size_t> primary) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
  // No value, or an index beyond the list, makes primary_monitor() report that there is no primary
  // monitor.
  primary_ = primary;
}

std::vector<EmittedEvent> FakeHost::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<EmittedEvent> FakeHost::emitted(const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : emitted_)
    if (e.event == event) out.push_back(e);
  return out;
}

std::shared_ptr<FakeWindow> FakeHost::fake_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  // An unknown label gives a null pointer, so a test should check it before use.
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<FakeTray> FakeHost::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<std::string> FakeHost::opened_urls() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

std::vector<DialogShown> FakeHost::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

std::shared_ptr<host::Window> FakeHost::window(const std::string& label) {
  return fake_window(label);
}

Result<std::shared_ptr<host::Window>> FakeHost::create_window(const host::WindowConfig& config) {
  std::shared_ptr<FakeWindow> created;
  {
    std::lock_guard lock(mutex_);
    // Both refusals leave the window map and the trace untouched, so "window:create" appears for
    // successful creations only.
    if (failing_windows_.contains(config.label)) return fail("failed to create window " + config.label);
    if (windows_.contains(config.label))
      return fail(fmt::format("a webview with label `{}` already exists", config.label));
    created = std::make_shared<FakeWindow>(*this, config);
    windows_[config.label] = created;
  }
  trace_.add("window:create " + config.label);
  return std::shared_ptr<host::Window>(created);
}

Status FakeHost::emit_all(const std::string& event, const host::Json& payload) {
  {
    std::lock_guard lock(mutex_);
    // The "*" label marks a broadcast and tells it apart from emit_to(), which stores the target's
    // label.
    emitted_.push_back({std::chrono::steady_clock::now(), "*", event, payload});
  }
  trace_.add("emit " + event);
  return ok();
}

Status FakeHost::emit_to(const std::string& label, const std::string& event, const host::Json& payload) {
  {
    std::lock_guard lock(mutex_);
    // The label is not checked against the existing windows, so an event to a window that was
    // never created is still recorded and succeeds.
    emitted_.push_back({std::chrono::steady_clock::now(), label, event, payload});
  }
  trace_.add(fmt::format("emit_to {} {}", label, event));
  return ok();
}

Status FakeHost::run_on_main_thread(std::function<void()> work) {
  // Once the loop counts as closed, the work is refused and never queued, so the caller has to
  // handle the failure.
  if (main_closed_) return fail("event loop is closed");
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  // Wakes a pump_until() waiting on the queue. The work itself runs on the thread that pumps, not
  // on this one.
  queue_cv_.notify_all();
  return ok();
}

void FakeHost::spawn_task(std::function<void()> work) {
  // Traced before the hold is looked at, so a held task shows up when it was requested, and
  // release_tasks() adds no second line.
  trace_.add("spawn_task");
  {
    std::lock_guard lock(mutex_);
    if (holding_tasks_) {
      held_tasks_.push_back(std::move(work));
      return;
    }
  }
  (void)spawn_detached(std::move(work));
}

Result<std::filesystem::path> FakeHost::app_data_dir() const {
  if (data_dir_.empty()) return fail("no data folder");
  return data_dir_;
}

std::vector<host::Monitor> FakeHost::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::optional<host::Monitor> FakeHost::primary_monitor() {
  std::lock_guard lock(mutex_);
  // Guards against an index left over from a longer list, or an empty one.
  if (!primary_ || *primary_ >= monitors_.size()) return std::nullopt;
  return monitors_[*primary_];
}

std::optional<host::Monitor> FakeHost::monitor_from_point(double x, double y) {
  std::lock_guard lock(mutex_);
  for (const auto& m : monitors_) {
    // The right and bottom edges are excluded: a 1920 wide monitor at x 0 covers 0 to just under
    // 1920, and 1920 belongs to a neighbour starting there. Where monitors overlap, the first in
    // the list wins.
    if (x >= m.position.x && y >= m.position.y && x < m.position.x + static_cast<double>(m.size.width) &&
        y < m.position.y + static_cast<double>(m.size.height))
      return m;
  }
  return std::nullopt;
}

Result<host::PhysicalPosition> FakeHost::cursor_position() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

Result<std::shared_ptr<host::Tray>> FakeHost::create_tray(host::TrayConfig config) {
  // Traced ahead of the scripted error, so a failed attempt is visible as well.
  trace_.add("tray:create");
  std::lock_guard lock(mutex_);
  if (tray_error_) return fail(*tray_error_);
  // The host keeps a share for tray(), so a test can look at the tray even after the caller lets
  // go. A later creation replaces it here.
  tray_ = std::make_shared<FakeTray>(std::move(config));
  return std::shared_ptr<host::Tray>(tray_);
}

void FakeHost::message_dialog(const std::string& title, const std::string& message, host::DialogKind kind) {
  trace_.add("dialog " + title);
  std::lock_guard lock(mutex_);
  dialogs_.push_back({title, message, kind});
}

Status FakeHost::open_url(const std::string& url) {
  trace_.add("open_url " + url);
  std::lock_guard lock(mutex_);
  urls_.push_back(url);
  return ok();
}

void FakeHost::exit(int code) {
  trace_.add(fmt::format("exit {}", code));
  // Just stores the code and returns, so code after an exit() call goes on running in a test, and
  // a second call overwrites the first code.
  exit_code_ = code;
}

void FakeHost::restart() {
  trace_.add("restart");
  ++restarts_;
}

// --- shell: commands that wait off the main thread

void FakeHost::hold_tasks() {
  std::lock_guard lock(mutex_);
  holding_tasks_ = true;
}

void FakeHost::release_tasks() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(mutex_);
    // Cleared in the same locked step as the swap, so a task arriving meanwhile is either in this
    // batch or starts directly, and none is left behind.
    holding_tasks_ = false;
    work.swap(held_tasks_);
  }
  // Each task gets its own detached thread, so the order in which they were held is not the order
  // in which they finish.
  for (auto& w : work) (void)spawn_detached(std::move(w));
}

void FakeHost::drop_held_tasks() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(mutex_);
    // holding_tasks_ is left as it is, so tasks spawned after the drop are still held until
    // release_tasks().
    work.swap(held_tasks_);
  }
  work.clear();  // outside the lock: dropping may run destructors that reply
}

std::size_t FakeHost::held_tasks() const {
  std::lock_guard lock(mutex_);
  return held_tasks_.size();
}

// --- FakeBuilder -----------------------------------------------------------

void FakeBuilder::plugin_single_instance(host::SecondLaunchFn f) {
  trace_.add("plugin:single-instance");
  // This and the setters below keep the callback in a member, where a test can call it directly in
  // place of the shell. A second call replaces the first callback.
  second_launch = std::move(f);
}
void FakeBuilder::plugin_deep_link(host::DeepLinkFn f) {
  trace_.add("plugin:deep-link");
  deep_link = std::move(f);
}
void FakeBuilder::setup(host::SetupFn f) {
  trace_.add("builder:setup");
  setup_fn = std::move(f);
}
void FakeBuilder::on_window_event(host::WindowEventFn f) {
  trace_.add("builder:on_window_event");
  window_event = std::move(f);
}
void FakeBuilder::invoke_handler(host::CommandFn f) {
  trace_.add("builder:invoke_handler");
  command = std::move(f);
}
Result<std::unique_ptr<host::Runner>> FakeBuilder::build(host::Context context) {
  trace_.add("builder:build");
  // Kept before the refusal, so a test can examine the context although no runner is ever
  // returned.
  built_context = std::move(context);
  return fail("the fake builder does not run an event loop");
}

// --- CapturedReply ---------------------------------------------------------

void CapturedReply::resolve(host::Json value) {
  std::lock_guard lock(mutex_);
  // Counts before the early return, so a command that answers twice gives replies() of 2, while
  // the stored result stays the first one.
  ++count_;
  if (result_) return;
  result_ = Result<host::Json>(std::move(value));
  cv_.notify_all();
}

void CapturedReply::reject(std::string error) {
  std::lock_guard lock(mutex_);
  ++count_;
  if (result_) return;
  // Shares the slot with resolve(): whichever is called first decides the outcome, and a later one
  // just raises the count.
  result_ = Result<host::Json>(std::unexpected(std::move(error)));
  cv_.notify_all();
}

std::optional<Result<host::Json>> CapturedReply::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so an answer that already arrived returns at once;
  // after a timeout the result is still empty.
  cv_.wait_for(lock, limit, [&] { return result_.has_value(); });
  return result_;
}

bool CapturedReply::done() const {
  std::lock_guard lock(mutex_);
  return result_.has_value();
}

int CapturedReply::replies() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace quorvel::testing

namespace quorvel::host {
// Test programs are always the only instance.
void hand_over_second_launch(const std::string&) {}

// The fake host shows nothing, so it needs no display.
void require_display() {}

// Test programs have no desktop; the builder records and refuses to run.
std::unique_ptr<Builder> make_builder() {
  // Static, so the trace handed to the builder outlives this call.
  static testing::Trace trace;
  return std::make_unique<testing::FakeBuilder>(trace);
}
}  // namespace quorvel::host

// --- Linux host adapter: test programs embed no page and no icons.
#include "manifest/assets.hpp"

namespace quorvel::manifest {
std::span<const host::AssetFile> embedded_assets() {
  // An empty span is a valid range, so loops over the assets simply find nothing.
  return {};
}
std::span<const host::AssetFile> embedded_icons() {
  return {};
}
}  // namespace quorvel::manifest
