// Where the capsule, the toast and the preview sit: the bottom centre of the
// monitor under the pointer, and the watcher that places them again when
// monitors come, go, move or change scale.

#include "dictation/overlay.hpp"

#include "platform/platform.hpp"
#include "support/log.hpp"
#include "support/threads.hpp"
#include "transcript/preview.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace quorvel::overlay {

std::atomic<std::uint64_t> DISPLAY_RELAYOUT_REMAINING{0};
std::atomic<bool> DISPLAYS_DIRTY{false};

namespace {

constexpr double ANCHOR_MARGIN = 8;
constexpr double TOAST_WIDTH = 360;
constexpr double TOAST_HEIGHT = 80;
constexpr double TOAST_MARGIN = 40;
constexpr std::uint64_t RELAYOUT_PASSES = 3;
// Without a notification the layout is still compared once a second.
constexpr std::uint64_t FORCED_CHECK_EVERY = 4;

std::mutex LAST_DISPLAY_LAYOUT_MUTEX;
std::optional<DisplayLayoutFingerprint> LAST_DISPLAY_LAYOUT;

// The screen-parameters observer, registered once and kept for good.
struct DisplayObserverState {
  platform::SubscriptionPtr subscription;
};
std::mutex DISPLAY_OBSERVER_MUTEX;
std::unique_ptr<DisplayObserverState> DISPLAY_OBSERVER;

// Moves only when a test retires the watcher of an earlier host.
std::atomic<std::uint64_t> WATCHER_EPOCH{0};

// Large text (a raised font scale) needs more than the toast's 80 pixels;
// the page reports how much.
std::atomic<double> TOAST_FITTED_HEIGHT{TOAST_HEIGHT};

std::optional<host::Monitor> toast_monitor(host::App& app) {
  std::optional<host::Monitor> monitor;
  if (auto cursor = app.cursor_position()) monitor = app.monitor_from_point(cursor->x, cursor->y);
  if (!monitor) monitor = app.primary_monitor();
  return monitor;
}

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

bool same_rect(const host::Monitor& a, const host::Monitor& b) {
  return a.position == b.position && a.size == b.size;
}

bool contains(const host::Monitor& m, double x, double y) {
  double left = m.position.x;
  double top = m.position.y;
  return left <= x && x < left + static_cast<double>(m.size.width) && top <= y &&
         y < top + static_cast<double>(m.size.height);
}

// The bottom-centre position of a box of w × h physical pixels with a margin
// above the bottom edge of the area.
host::PhysicalPosition bottom_centre(std::int32_t x, std::int32_t y, std::uint32_t width,
                                     std::uint32_t height, std::int32_t w, std::int32_t h,
                                     std::int32_t margin) {
  std::int64_t px = std::int64_t{x} + (std::int64_t{width} - w) / 2;
  std::int64_t py = std::int64_t{y} + std::int64_t{height} - (std::int64_t{h} + margin);
  return {clamp32(px), clamp32(py)};
}

void reposition_visible_toast(host::App& app) {
  auto toast = app.window("toast");
  if (!toast) return;
  auto visible = toast->is_visible();
  if (visible && *visible && !toast_staged()) position_toast_over_cursor_monitor(app, *toast);
}

void reanchor_visible_windows(host::App& app) {
  if (CAPSULE_CONCEALED) {
    preview::reposition_if_visible(app);
    reposition_visible_toast(app);
    return;
  }
  if (auto capsule = app.window("overlay")) (void)present_overlay_window(app, *capsule);
  reposition_visible_toast(app);
  preview::reposition_if_visible(app);
}

}  // namespace

std::int32_t nearest(double value) {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);  // halves away from zero
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(rounded);
}

std::optional<IndicatorAnchor> capture_indicator_anchor_from_cursor(host::App& app) {
  auto monitors = app.monitors();
  std::optional<host::Monitor> chosen;
  if (auto cursor = app.cursor_position()) {
    double x = cursor->x;
    double y = cursor->y;
    if (auto at_point = app.monitor_from_point(x, y)) {
      for (const auto& m : monitors)
        if (same_rect(m, *at_point)) {
          chosen = *at_point;
          break;
        }
    }
    if (!chosen) {
      for (const auto& m : monitors)
        if (contains(m, x, y)) {
          chosen = m;
          break;
        }
    }
  }
  if (!chosen) chosen = app.primary_monitor();
  if (!chosen && !monitors.empty()) chosen = monitors.front();
  if (!chosen) return std::nullopt;
  return IndicatorAnchor{chosen->scale_factor, chosen->position.x,  chosen->position.y,
                         chosen->size.width,   chosen->size.height, chosen->work_area};
}

void store_indicator_anchor(host::App& app, const IndicatorAnchor& anchor) {
  auto stored = app.state<StoredIndicatorAnchor>();
  if (!stored) return;
  std::lock_guard lock(stored->mutex);
  stored->anchor = anchor;
}

void clear_indicator_anchor(host::App& app) {
  auto stored = app.state<StoredIndicatorAnchor>();
  if (!stored) return;
  std::lock_guard lock(stored->mutex);
  stored->anchor.reset();
}

void position_window_at_indicator_anchor(host::Window& window, const IndicatorAnchor& anchor, double width,
                                         double height) {
  const double s = anchor.scale_factor;
  // Above the panels, not on them: the work area's bottom edge.
  host::Monitor monitor;
  monitor.position = {anchor.x, anchor.y};
  monitor.size = {anchor.width, anchor.height};
  monitor.work_area = anchor.area;
  auto area = host::work_area_of(monitor);
  auto position = bottom_centre(area.x, area.y, area.width, area.height, nearest(width * s),
                                nearest(height * s), nearest(ANCHOR_MARGIN * s));
  if (auto placed = window.set_position(position); !placed)
    log::err("[zenuk] failed to set window position: {}", placed.error());
}

bool position_window_at_stored_indicator_anchor(host::App& app, host::Window& window, double width,
                                                double height) {
  auto stored = app.state<StoredIndicatorAnchor>();
  if (!stored) return false;
  std::optional<IndicatorAnchor> anchor;
  {
    std::lock_guard lock(stored->mutex);
    anchor = stored->anchor;
  }
  if (!anchor) return false;
  // Only the rectangle identifies the monitor: a changed scale alone keeps it.
  for (const auto& m : app.monitors()) {
    if (m.position.x == anchor->x && m.position.y == anchor->y && m.size.width == anchor->width &&
        m.size.height == anchor->height) {
      // Panels may have come or gone since; the scale stays the stored one.
      anchor->area = m.work_area;
      position_window_at_indicator_anchor(window, *anchor, width, height);
      return true;
    }
  }
  clear_indicator_anchor(app);
  return false;
}

void position_toast_over_cursor_monitor(host::App& app, host::Window& window) {
  auto monitor = toast_monitor(app);
  if (!monitor) {
    log::err("[zenuk] no monitor found for toast; leaving at default position");
    return;
  }
  const double s = monitor->scale_factor;
  auto area = host::work_area_of(*monitor);
  auto position = bottom_centre(area.x, area.y, area.width, area.height, nearest(TOAST_WIDTH * s),
                                nearest(toast_logical_height() * s), nearest(TOAST_MARGIN * s));
  if (auto placed = window.set_position(position); !placed)
    log::err("[zenuk] failed to set toast position: {}", placed.error());
}

double toast_logical_height() {
  return TOAST_FITTED_HEIGHT.load();
}

std::optional<double> fitted_toast_height(double content_height, double page_width, double area_height) {
  if (!std::isfinite(content_height) || !std::isfinite(page_width) || content_height < 0 || page_width <= 0)
    return std::nullopt;
  // A zoomed page lays out in fewer, larger CSS pixels than the window has.
  double height = std::ceil(content_height * (TOAST_WIDTH / page_width));
  // Never past the top of the work area: text beyond that is clipped.
  double tallest = std::max(TOAST_HEIGHT, std::floor(area_height - TOAST_MARGIN));
  return std::clamp(height, TOAST_HEIGHT, tallest);
}

Status fit_toast_to_content(host::App& app, double content_height, double page_width) {
  double area_height = std::numeric_limits<double>::infinity();
  if (auto monitor = toast_monitor(app); monitor && monitor->scale_factor > 0)
    area_height = static_cast<double>(host::work_area_of(*monitor).height) / monitor->scale_factor;
  auto height = fitted_toast_height(content_height, page_width, area_height);
  if (!height) return fail(std::string("the toast's content size is not a size"));
  if (TOAST_FITTED_HEIGHT.exchange(*height) == *height) return ok();
  auto window = app.window("toast");
  if (!window) return ok();
  if (auto sized = window->set_size({TOAST_WIDTH, *height}); !sized) return sized;
  (void)window->set_visible_shape(preview::chip_shape(TOAST_WIDTH, *height));
  // Growing upwards: the bottom edge stays where the shorter toast had it.
  // One still off screen is placed when its page has painted.
  if (!toast_staged()) position_toast_over_cursor_monitor(app, *window);
  return ok();
}

DisplayLayoutFingerprint display_layout_fingerprint(host::App& app) {
  DisplayLayoutFingerprint layout;
  for (const auto& m : app.monitors()) {
    // A panel that comes or goes changes where the windows belong too.
    auto area = host::work_area_of(m);
    layout.push_back({m.position.x, m.position.y, clamp32(m.size.width), clamp32(m.size.height),
                      nearest(m.scale_factor * 100), area.x, area.y, clamp32(area.width),
                      clamp32(area.height)});
  }
  std::sort(layout.begin(), layout.end());
  return layout;
}

void start_display_layout_watcher(host::App& app) {
  const std::uint64_t epoch = WATCHER_EPOCH.load();
  (void)spawn_named("zenuk-display-layout", [&app, epoch] {
    (void)app.run_on_main_thread([&app] {
      auto layout = display_layout_fingerprint(app);
      std::lock_guard lock(LAST_DISPLAY_LAYOUT_MUTEX);
      LAST_DISPLAY_LAYOUT = std::move(layout);
    });
    for (std::uint64_t tick = 1;; ++tick) {
      std::this_thread::sleep_for(timings().display_tick);
      if (WATCHER_EPOCH.load() != epoch) return;
      bool notified = DISPLAYS_DIRTY.exchange(false);
      bool passes_due = DISPLAY_RELAYOUT_REMAINING.load() > 0;
      if (notified || passes_due || tick % FORCED_CHECK_EVERY == 0)
        (void)app.run_on_main_thread([&app, notified] { check_display_layout(app, notified); });
    }
  });
}

void check_display_layout(host::App& app, bool notified) {
  auto current = display_layout_fingerprint(app);
  bool changed;
  {
    std::lock_guard lock(LAST_DISPLAY_LAYOUT_MUTEX);
    changed = !LAST_DISPLAY_LAYOUT || *LAST_DISPLAY_LAYOUT != current;
    if (changed) LAST_DISPLAY_LAYOUT = std::move(current);
  }
  // A monitor that comes or goes settles over a moment: place the windows
  // three times, one tick apart.
  if (changed || notified) DISPLAY_RELAYOUT_REMAINING = RELAYOUT_PASSES;
  std::uint64_t remaining = DISPLAY_RELAYOUT_REMAINING.load();
  if (remaining == 0) return;
  DISPLAY_RELAYOUT_REMAINING = remaining - 1;
  log::out("[zenuk] display layout changed; re-anchoring overlay to a live monitor");
  clear_indicator_anchor(app);
  reanchor_visible_windows(app);
}

void register_display_change_observer(host::App& app) {
  std::lock_guard lock(DISPLAY_OBSERVER_MUTEX);
  if (DISPLAY_OBSERVER) return;
  DISPLAY_OBSERVER = std::make_unique<DisplayObserverState>();
  // Without the notification the polling still notices changes.
  if (auto subscription = app.platform().on_screen_parameters_changed([] { DISPLAYS_DIRTY = true; }))
    DISPLAY_OBSERVER->subscription = std::move(*subscription);
}

bool display_watcher_settled_for_tests(host::App& app) {
  auto current = display_layout_fingerprint(app);
  std::lock_guard lock(LAST_DISPLAY_LAYOUT_MUTEX);
  return LAST_DISPLAY_LAYOUT == current && DISPLAY_RELAYOUT_REMAINING.load() == 0 && !DISPLAYS_DIRTY.load();
}

namespace detail {
void reset_anchor_for_tests() {
  WATCHER_EPOCH.fetch_add(1);
  TOAST_FITTED_HEIGHT = TOAST_HEIGHT;
  DISPLAYS_DIRTY = false;
  DISPLAY_RELAYOUT_REMAINING = 0;
  {
    std::lock_guard lock(LAST_DISPLAY_LAYOUT_MUTEX);
    LAST_DISPLAY_LAYOUT.reset();
  }
  // The subscription may belong to a host that is gone.
  std::lock_guard lock(DISPLAY_OBSERVER_MUTEX);
  if (DISPLAY_OBSERVER) (void)DISPLAY_OBSERVER->subscription.release();
  DISPLAY_OBSERVER.reset();
}
}  // namespace detail

}  // namespace quorvel::overlay
