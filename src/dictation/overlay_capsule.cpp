// The capsule ("overlay") and toast windows: creation, phases, presentation
// with its re-present schedules, and toasts with their pending copy for the
// toast page.

#include "dictation/overlay.hpp"

#include "platform/platform.hpp"
#include "support/log.hpp"
#include "support/threads.hpp"
#include "transcript/preview.hpp"

#include <fmt/format.h>

#include <future>
#include <thread>

namespace quorvel::overlay {

std::atomic<bool> CAPSULE_CONCEALED{false};
std::atomic<std::uint64_t> CAPSULE_LAYOUT_GEN{0};
std::atomic<std::uint64_t> TOAST_GENERATION{0};

namespace {

// Moved by the test reset, so a priming step an earlier test left asleep
// does nothing once it wakes.
std::atomic<std::uint64_t> PRIME_GEN{0};

// The phase the page was last told, whose pill the capsule window shows.
std::atomic<CapsulePhase> CAPSULE_PHASE{CapsulePhase::Idle};
// Moved with every phase set. The lock keeps a phase and its sending
// together, so the page is told the phases in the order they were set.
std::atomic<std::uint64_t> PHASE_GEN{0};
std::mutex PHASE_MUTEX;

using std::chrono::steady_clock;

constexpr std::string_view OVERLAY_LABEL = "overlay";
constexpr std::string_view TOAST_LABEL = "toast";
constexpr double CAPSULE_WIDTH = 60;
constexpr double CAPSULE_HEIGHT = 16;
constexpr double TOAST_WIDTH = 360;
constexpr double TOAST_HEIGHT = 80;
constexpr host::Rgba CLEAR{0, 0, 0, 0};

// Some compositors leave a freshly shown transparent page hidden until it is
// forced to lay out again.
constexpr std::string_view REVEAL_SCRIPT =
    "(() => { document.documentElement.style.visibility='visible'; "
    "document.documentElement.style.opacity='1'; document.body && "
    "(document.body.style.visibility='visible'); document.body && document.body.offsetHeight; var el = "
    "document.querySelector('.capsule'); if (el) { el.style.display='flex'; el.offsetHeight; } return true; "
    "})()";

std::mutex PENDING_TOAST_MUTEX;
std::optional<PendingToast> PENDING_TOAST;
// The toast sent last, kept after its page took it: the page's report that it
// painted it puts it on screen and starts its time there, however late.
std::optional<PendingToast> CURRENT_TOAST;
// The generation the page last took with toast_take_pending: a report that
// names none is of that toast.
std::uint64_t TAKEN_GENERATION = 0;
// The newest generation on screen; a window that shows none sits off screen.
std::atomic<std::uint64_t> TOAST_ON_SCREEN{0};
std::atomic<bool> TOAST_STAGED{false};

// Far off every screen: mapped there, the page lays out and paints while the
// user sees nothing, not even the black of a window not yet drawn.
constexpr host::PhysicalPosition TOAST_STAGE{-30000, -30000};

Result<std::shared_ptr<host::Window>> get_or_create(host::App& app, const host::WindowConfig& config,
                                                    std::string_view failure) {
  if (auto existing = app.window(config.label)) return existing;
  auto created = app.create_window(config);
  if (!created) {
    log::err("{}{}", failure, created.error());
    return fail(created.error());
  }
  return *created;
}

void anchor_capsule(host::App& app, host::Window& window, double width, double height) {
  if (auto anchor = capture_indicator_anchor_from_cursor(app)) {
    store_indicator_anchor(app, *anchor);
    position_window_at_indicator_anchor(window, *anchor, width, height);
  } else {
    log::err("[zenuk] no monitor found for cursor position; leaving overlay at default position");
  }
}

std::string visibility_text(const Result<bool>& visible) {
  if (visible) return fmt::format("Ok({})", *visible);
  return fmt::format("Err({})", visible.error());
}

// Presents the recording capsule again a little later: a window shown while
// the compositor is busy may not appear the first time.
void start_recording_represent(host::App& app, std::shared_ptr<host::Window> window, std::uint64_t session) {
  auto delays = timings().recording_represent;
  (void)spawn_detached([&app, window, session, delays] {
    for (auto delay : delays) {
      std::this_thread::sleep_for(delay);
      if (RECORDING_SESSION.load() != session) return;
      (void)app.run_on_main_thread([&app, window, session] {
        if (RECORDING_SESSION.load() != session) return;
        (void)present_overlay_window(app, *window);
      });
    }
  });
}

// The main-thread step of show_overlay_blocking.
Status present_recording_capsule(host::App& app, std::uint64_t session) {
  // A start that was given up or replaced while this step waited shows
  // nothing; the begin thread sees the moved session and cleans up.
  if (RECORDING_SESSION.load() != session) return ok();
  CAPSULE_CONCEALED = false;
  set_overlay_logical_size(app);
  CAPSULE_LAYOUT_GEN.fetch_add(1);
  bool existed = app.window(std::string(OVERLAY_LABEL)) != nullptr;
  auto window = get_or_create_overlay_window(app);
  if (!window) return fail(window.error());
  set_capsule_phase(app, CapsulePhase::Recording);
  if (auto presented = present_overlay_window(app, **window); !presented) return fail(presented.error());
  log::out("[zenuk] overlay shown (existed={}, visible={})", existed,
           visibility_text((*window)->is_visible()));
  start_recording_represent(app, *window, session);
  return ok();
}

// Dispatches the phase in the capsule's page; the page answers whether a
// listener heard it.
std::string phase_delivery(CapsulePhase phase) {
  host::Json message = {{"event", "capsule:phase"}, {"payload", {{"phase", std::string(to_string(phase))}}}};
  return "return window.__quorvelDispatch ? window.__quorvelDispatch(" +
         message.dump(-1, ' ', true, host::Json::error_handler_t::replace) + ") === true : false;";
}

// An event reaches only the listeners a page has at that moment, and the
// capsule's view listens only once its page has loaded and mounted, which
// on a busy desktop comes well after the window was made (and after a
// recording that starts at once). The page asks for nothing, so the phase
// goes to it again until it has heard it or a newer phase is set.
void deliver_phase_until_heard(host::App& app, std::uint64_t generation, int attempts_left) {
  std::lock_guard lock(PHASE_MUTEX);
  if (PHASE_GEN.load() != generation) return;
  auto window = app.window(std::string(OVERLAY_LABEL));
  if (!window) return;
  window->evaluate(phase_delivery(CAPSULE_PHASE.load()),
                   [&app, generation, attempts_left](Result<std::string> heard) {
                     // False: nothing listens yet. An error: the page was between documents.
                     if (heard && *heard != "false") return;
                     if (attempts_left <= 1) {
                       log::err("[zenuk] the capsule's page never listened for its phase");
                       return;
                     }
                     auto delay = timings().phase_resend;
                     (void)spawn_detached([&app, generation, attempts_left, delay] {
                       std::this_thread::sleep_for(delay);
                       if (PHASE_GEN.load() != generation) return;
                       (void)app.run_on_main_thread([&app, generation, attempts_left] {
                         deliver_phase_until_heard(app, generation, attempts_left - 1);
                       });
                     });
                   });
}

void present_capsule_on_main(host::App& app, std::uint64_t generation) {
  if (CAPSULE_LAYOUT_GEN.load() != generation) return;
  if (auto window = app.window(std::string(OVERLAY_LABEL))) (void)present_overlay_window(app, *window);
}

}  // namespace

std::string_view to_string(CapsulePhase phase) {
  switch (phase) {
    case CapsulePhase::Idle: return "idle";
    case CapsulePhase::Recording: return "recording";
    case CapsulePhase::Processing: return "processing";
  }
  return "idle";
}

// Both floating windows start hidden, transparent and unfocused above
// everything else.
host::WindowConfig floating_window_config(std::string_view label, double width, double height) {
  host::WindowConfig c;
  c.label = std::string(label);
  c.title = "Quorvel";
  c.url = "index.html";
  c.width = width;
  c.height = height;
  c.resizable = false;
  c.minimizable = false;
  c.maximizable = false;
  c.visible = false;
  c.transparent = true;
  c.decorations = false;
  c.always_on_top = true;
  c.focused = false;
  c.shadow = false;
  return c;
}

host::WindowConfig overlay_window_config() {
  host::WindowConfig c = floating_window_config(OVERLAY_LABEL, CAPSULE_WIDTH, CAPSULE_HEIGHT);
  c.visible_on_all_workspaces = true;
  c.background_color = CLEAR;
  // The capsule shows what dictation does over whatever the user types in,
  // a full-screen editor included.
  c.overlay_layer = true;
  return c;
}

host::WindowConfig toast_window_config() {
  host::WindowConfig c = floating_window_config(TOAST_LABEL, TOAST_WIDTH, TOAST_HEIGHT);
  // Its page asks for the pending toast when it starts, so until a first
  // toast it need not run at all.
  c.load_on_first_show = true;
  return c;
}

Result<std::shared_ptr<host::Window>> get_or_create_overlay_window(host::App& app) {
  return get_or_create(app, overlay_window_config(), "[zenuk] overlay window creation failed: ");
}

Result<std::shared_ptr<host::Window>> get_or_create_toast_window(host::App& app) {
  return get_or_create(app, toast_window_config(), "[zenuk] toast window creation failed: ");
}

host::WindowShape capsule_pill(CapsulePhase phase) {
  if (phase == CapsulePhase::Idle) {
    return {(CAPSULE_WIDTH - CAPSULE_IDLE_PILL_WIDTH) / 2, CAPSULE_HEIGHT - CAPSULE_IDLE_PILL_HEIGHT,
            CAPSULE_IDLE_PILL_WIDTH, CAPSULE_IDLE_PILL_HEIGHT, CAPSULE_IDLE_PILL_HEIGHT / 2};
  }
  return {0, 0, CAPSULE_WIDTH, CAPSULE_HEIGHT, CAPSULE_HEIGHT / 2};
}

void set_capsule_phase(host::App& app, CapsulePhase phase) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(PHASE_MUTEX);
    CAPSULE_PHASE = phase;
    generation = PHASE_GEN.fetch_add(1) + 1;
    host::Json payload = {{"phase", std::string(to_string(phase))}};
    (void)app.emit_to(std::string(OVERLAY_LABEL), "capsule:phase", payload);
    (void)app.emit_all("capsule:phase", payload);
  }
  // A phase changed without a new presentation (recording to processing)
  // still changes what the window shows. The step reads the phase when it
  // runs, so the newest phase wins.
  int attempts = timings().phase_resend_attempts;
  (void)app.run_on_main_thread([&app, generation, attempts] {
    if (auto window = app.window(std::string(OVERLAY_LABEL)))
      (void)window->set_visible_shape(capsule_pill(CAPSULE_PHASE.load()));
    deliver_phase_until_heard(app, generation, attempts);
  });
}

Status show_overlay_blocking(host::App& app, std::uint64_t session) {
  auto reply = std::make_shared<std::promise<Status>>();
  auto answer = reply->get_future();
  auto posted = app.run_on_main_thread(
      [&app, session, reply] { reply->set_value(present_recording_capsule(app, session)); });
  if (!posted) return fail(fmt::format("dispatch show_overlay: {}", posted.error()));
  reply.reset();
  if (answer.wait_for(timings().show_capsule_limit) != std::future_status::ready)
    return fail("timed out showing recording indicator");
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The loop dropped the step without running it.
    return fail("timed out showing recording indicator");
  }
}

void show_processing_capsule(host::App& app) {
  CAPSULE_CONCEALED = false;
  set_overlay_logical_size(app);
  set_capsule_phase(app, CapsulePhase::Processing);
  dispatch_overlay_window(app, CAPSULE_LAYOUT_GEN.fetch_add(1) + 1);
}

void show_idle_capsule(host::App& app) {
  CAPSULE_CONCEALED = false;
  set_capsule_phase(app, CapsulePhase::Idle);
  set_overlay_logical_size(app);
  std::uint64_t generation = CAPSULE_LAYOUT_GEN.fetch_add(1) + 1;
  dispatch_overlay_window(app, generation);
  auto delays = timings().idle_retries;
  (void)spawn_detached([&app, generation, delays] {
    for (auto delay : delays) {
      std::this_thread::sleep_for(delay);
      if (CAPSULE_LAYOUT_GEN.load() != generation) return;
      dispatch_overlay_window(app, generation);
    }
  });
}

void conceal_capsule(host::App& app) {
  CAPSULE_CONCEALED = true;
  set_capsule_phase(app, CapsulePhase::Idle);
  std::uint64_t generation = CAPSULE_LAYOUT_GEN.fetch_add(1) + 1;
  auto posted = app.run_on_main_thread([&app, generation] {
    if (CAPSULE_LAYOUT_GEN.load() != generation) return;
    if (auto window = app.window(std::string(OVERLAY_LABEL))) (void)window->hide();
  });
  if (!posted) log::err("[zenuk] overlay: failed to dispatch to main thread: {}", posted.error());
}

void prime_overlay_window(host::App& app) {
  auto delay = timings().prime_delay;
  std::uint64_t generation = PRIME_GEN.load();
  std::uint64_t phase_generation = PHASE_GEN.load();
  (void)spawn_detached([&app, delay, generation, phase_generation] {
    std::this_thread::sleep_for(delay);
    if (PRIME_GEN.load() != generation) return;
    // A recording begun right after start has already shown the capsule:
    // priming it as idle then would leave the recording's capsule idle.
    if (PHASE_GEN.load() != phase_generation) {
      log::out("[zenuk] overlay priming skipped: the capsule already shows");
      return;
    }
    show_idle_capsule(app);
    log::out("[zenuk] overlay compositor primed");
  });
}

Status present_overlay_window(host::App& app, host::Window& window) {
  auto [width, height] = overlay_logical_size(app);
  (void)window.set_size({width, height});
  (void)window.set_visible_shape(capsule_pill(CAPSULE_PHASE.load()));
  (void)window.set_always_on_top(true);
  (void)window.set_visible_on_all_workspaces(true);
  if (window.set_background_color(CLEAR)) (void)window.set_page_background_color(CLEAR);
  // Clicks pass through the capsule to whatever lies below it.
  (void)window.set_ignore_cursor_events(true);
  anchor_capsule(app, window, width, height);
  macos_configure_floating_window(app, window, std::string(OVERLAY_LABEL));
  if (auto shown = window.show(); !shown) return shown;
  // Showing may move the window to the default place; anchor it once more.
  anchor_capsule(app, window, width, height);
  macos_configure_floating_window(app, window, std::string(OVERLAY_LABEL));
  (void)window.eval(std::string(REVEAL_SCRIPT));
  return ok();
}

void dispatch_overlay_window(host::App& app, std::uint64_t generation) {
  auto posted = app.run_on_main_thread([&app, generation] { present_capsule_on_main(app, generation); });
  if (!posted) log::err("[zenuk] overlay: failed to dispatch to main thread: {}", posted.error());
}

void macos_configure_floating_window(host::App& app, host::Window& window, const std::string& label) {
  platform::FloatingWindowSettings settings;
  settings.opaque = false;
  settings.clear_background = true;
  settings.level = 25;  // the status-window level
  // Collection behaviour: all spaces, transient, stationary, full-screen auxiliary.
  settings.join_all_spaces = true;
  settings.transient = true;
  settings.stationary = true;
  settings.full_screen_auxiliary = true;
  settings.ignores_cycle = false;
  settings.hides_on_deactivate = false;
  settings.alpha = 1.0;
  settings.order_front_regardless = true;
  if (auto applied = app.platform().configure_floating_window(window.label(), settings); !applied)
    log::err("[zenuk] {} ns_window failed: {}", label, applied.error());
}

std::pair<double, double> overlay_logical_size(host::App& app) {
  auto size = app.state<OverlayLogicalSize>();
  if (!size) return {CAPSULE_WIDTH, CAPSULE_HEIGHT};
  std::lock_guard lock(size->mutex);
  return {size->width, size->height};
}

void set_overlay_logical_size(host::App& app) {
  auto size = app.state<OverlayLogicalSize>();
  if (!size) return;
  std::lock_guard lock(size->mutex);
  size->width = CAPSULE_WIDTH;
  size->height = CAPSULE_HEIGHT;
}

void emit_toast_for(host::App& app, const std::string& message, std::uint64_t duration_ms) {
  log::out("[zenuk] toast:show \"{}\"", message);
  std::uint64_t generation = TOAST_GENERATION.fetch_add(1) + 1;
  {
    std::lock_guard lock(PENDING_TOAST_MUTEX);
    PENDING_TOAST = PendingToast{message, steady_clock::now(), generation, duration_ms};
    CURRENT_TOAST = PENDING_TOAST;
  }
  auto posted = app.run_on_main_thread([&app, message] { show_toast_window(app, message); });
  if (!posted) {
    log::err("[zenuk] emit_toast: failed to dispatch to main thread: {}", posted.error());
    return;
  }
  // Until its page has painted the text the window shows nothing the user
  // could read (black, or the text before), so it stays off screen however
  // long the page takes; the log says once that it waits.
  auto wait = timings().toast_report_notice;
  (void)spawn_detached([generation, wait] {
    std::this_thread::sleep_for(wait);
    if (TOAST_GENERATION.load() != generation || TOAST_ON_SCREEN.load() == generation) return;
    {
      std::lock_guard lock(PENDING_TOAST_MUTEX);
      if (!CURRENT_TOAST || CURRENT_TOAST->generation != generation) return;
    }
    log::err("[zenuk] the toast page has not painted its text yet; the toast waits off screen for it");
  });
}

void withdraw_toast(host::App& app, const std::string& message) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(PENDING_TOAST_MUTEX);
    if (!CURRENT_TOAST || CURRENT_TOAST->message != message) return;
    generation = CURRENT_TOAST->generation;
    // Its page, a late report of its frame and a page loading now all find
    // no text to show.
    CURRENT_TOAST.reset();
    PENDING_TOAST.reset();
  }
  log::out("[zenuk] toast:withdrawn \"{}\"", message);
  schedule_toast_hide(app, generation, 0);
}

void show_toast_window(host::App& app, const std::string& message) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(PENDING_TOAST_MUTEX);
    // A newer toast is on its way, or this one was withdrawn.
    if (!CURRENT_TOAST || CURRENT_TOAST->message != message) return;
    generation = CURRENT_TOAST->generation;
  }
  bool existed = app.window(std::string(TOAST_LABEL)) != nullptr;
  auto window = get_or_create_toast_window(app);
  if (!window) {
    log::err("[zenuk] failed to show toast window: {}", window.error());
    return;
  }
  double height = toast_logical_height();
  (void)(*window)->set_size({TOAST_WIDTH, height});
  (void)(*window)->set_visible_shape(preview::chip_shape(TOAST_WIDTH, height));
  // Every toast waits off screen until its page has painted its text: the
  // window shows the text before until then, or nothing yet.
  TOAST_STAGED = true;
  (void)(*window)->set_position(TOAST_STAGE);
  if (auto shown = (*window)->show(); !shown) {
    log::err("[zenuk] failed to show toast window: {}", shown.error());
    return;
  }
  // A page that was only just created needs longer before it listens.
  auto t = timings();
  auto delay = existed ? t.toast_emit_existing : t.toast_emit_after_create;
  (void)spawn_detached([&app, message, generation, delay] {
    std::this_thread::sleep_for(delay);
    {
      // A newer toast came meanwhile (its wait can be the shorter one): only
      // it goes to the page, or the page would paint and report a toast that
      // is no longer shown.
      std::lock_guard lock(PENDING_TOAST_MUTEX);
      if (!CURRENT_TOAST || CURRENT_TOAST->generation != generation) return;
    }
    // The generation tells the page that the same text again is a show of
    // its own, to paint and report again.
    host::Json payload = {{"message", message}, {"generation", generation}};
    (void)app.emit_to(std::string(TOAST_LABEL), "toast:show", payload);
    (void)app.emit_all("toast:show", payload);
  });
}

bool toast_staged() {
  return TOAST_STAGED.load();
}

void put_toast_on_screen(host::App& app, std::uint64_t generation) {
  std::uint64_t duration_ms = DEFAULT_TOAST_MS;
  {
    std::lock_guard lock(PENDING_TOAST_MUTEX);
    if (!CURRENT_TOAST || CURRENT_TOAST->generation != generation) return;
    duration_ms = CURRENT_TOAST->duration_ms;
  }
  if (TOAST_ON_SCREEN.exchange(generation) == generation) return;
  auto window = app.window(std::string(TOAST_LABEL));
  if (!window) return;
  TOAST_STAGED = false;
  position_toast_over_cursor_monitor(app, *window);
  (void)window->show();
  schedule_toast_hide(app, generation, duration_ms);
}

void toast_painted(host::App& app, const std::string& message, std::optional<std::uint64_t> shown) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(PENDING_TOAST_MUTEX);
    generation = shown.value_or(TAKEN_GENERATION);
    // A report of an earlier toast: the newest is still on its way.
    if (!CURRENT_TOAST || CURRENT_TOAST->generation != generation || CURRENT_TOAST->message != message)
      return;
  }
  if (TOAST_ON_SCREEN.load() == generation) return;
  log::out("[zenuk] toast:painted \"{}\"", message);
  put_toast_on_screen(app, generation);
}

void schedule_toast_hide(host::App& app, std::uint64_t generation, std::uint64_t duration_ms) {
  (void)spawn_detached([&app, generation, duration_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(duration_ms));
    if (TOAST_GENERATION.load() != generation) return;
    auto posted = app.run_on_main_thread([&app, generation] {
      // A toast that came while this step was on its way keeps the window.
      if (TOAST_GENERATION.load() != generation) return;
      if (auto window = app.window(std::string(TOAST_LABEL))) (void)window->hide();
    });
    if (!posted) log::err("[zenuk] failed to hide toast window: {}", posted.error());
  });
}

std::optional<std::string> toast_take_pending(host::App& /*app*/) {
  std::optional<PendingToast> toast;
  {
    std::lock_guard lock(PENDING_TOAST_MUTEX);
    toast = std::move(PENDING_TOAST);
    PENDING_TOAST.reset();
  }
  if (!toast) return std::nullopt;
  // However late the page comes, the newest toast is still to be shown: its
  // time on screen starts only once the page has painted it.
  if (toast->generation != TOAST_GENERATION.load()) return std::nullopt;
  {
    std::lock_guard lock(PENDING_TOAST_MUTEX);
    TAKEN_GENERATION = toast->generation;
  }
  log::out("[zenuk] toast:pending delivered on mount \"{}\"", toast->message);
  return toast->message;
}

namespace detail {
void reset_capsule_for_tests() {
  CAPSULE_CONCEALED = false;
  CAPSULE_PHASE = CapsulePhase::Idle;
  PRIME_GEN.fetch_add(1);
  PHASE_GEN.fetch_add(1);
  TOAST_ON_SCREEN = 0;
  TOAST_STAGED = false;
  std::lock_guard lock(PENDING_TOAST_MUTEX);
  PENDING_TOAST.reset();
  CURRENT_TOAST.reset();
  TAKEN_GENERATION = 0;
}
}  // namespace detail

}  // namespace quorvel::overlay
