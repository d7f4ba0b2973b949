#include "dictation/overlay.hpp"

#include "dictation_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace quorvel {
namespace {

using host::Monitor;
using host::PhysicalPosition;
using testing::DictationFixture;
using testing::FakeWindow;
using testing::in_order;
using namespace std::chrono_literals;

const Monitor LAPTOP{"laptop", {0, 0}, {2880, 1800}, 2.0};
const Monitor LEFT{"left", {-1920, 0}, {1920, 1080}, 1.0};

TEST(Placement, NearestRoundsHalvesAwayFromZeroAndSaturates) {
  struct Case {
    double in;
    std::int32_t out;
  } cases[] = {
      {2.5, 3},
      {-2.5, -3},
      {0.5, 1},
      {-0.5, -1},
      {0.49, 0},
      {75.0, 75},
      {76.25, 76},
      {1e12, std::numeric_limits<std::int32_t>::max()},
      {-1e12, std::numeric_limits<std::int32_t>::min()},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay::nearest(c.in), c.out) << c.in;
}

TEST(Placement, WindowSitsAtTheBottomCentreOfTheAnchorWithItsMargin) {
  testing::FakeHost host;
  auto window = *host.create_window(overlay::overlay_window_config());
  auto& fake = *host.fake_window("overlay");

  overlay::position_window_at_indicator_anchor(*window, {2.0, 0, 0, 2880, 1800}, 60, 16);
  EXPECT_EQ(fake.position(), (PhysicalPosition{1380, 1752}));

  // Scale 1.25: 60 logical pixels are 75 physical, 61 are nearest(76.25) = 76;
  // the margin is nearest(10.0) = 10 and the height nearest(20.0) = 20.
  overlay::position_window_at_indicator_anchor(*window, {1.25, 100, 50, 1000, 800}, 60, 16);
  EXPECT_EQ(fake.position(), (PhysicalPosition{100 + (1000 - 75) / 2, 50 + 800 - 30}));
  overlay::position_window_at_indicator_anchor(*window, {1.25, 100, 50, 1000, 800}, 61, 16);
  EXPECT_EQ(fake.position(), (PhysicalPosition{100 + (1000 - 76) / 2, 50 + 800 - 30}));
  // Odd leftovers are halved toward zero, also left of the origin.
  overlay::position_window_at_indicator_anchor(*window, {1.0, -1921, 0, 1921, 1080}, 60, 16);
  EXPECT_EQ(fake.position(), (PhysicalPosition{-1921 + 930, 1080 - 24}));
}

TEST(Placement, AnchorIsTheMonitorUnderThePointer) {
  testing::FakeHost host;
  host.set_monitors({LEFT, LAPTOP}, 1);
  host.set_cursor({-5, 10});
  EXPECT_EQ(overlay::capture_indicator_anchor_from_cursor(host),
            (IndicatorAnchor{1.0, -1920, 0, 1920, 1080}));
  // The right edge belongs to the next monitor.
  host.set_cursor({0, 10});
  EXPECT_EQ(overlay::capture_indicator_anchor_from_cursor(host), (IndicatorAnchor{2.0, 0, 0, 2880, 1800}));
  // Off every monitor: the primary one; without one, the first listed.
  host.set_cursor({-1920, 5000});
  EXPECT_EQ(overlay::capture_indicator_anchor_from_cursor(host)->x, 0);
  host.set_monitors({LEFT, LAPTOP}, std::nullopt);
  EXPECT_EQ(overlay::capture_indicator_anchor_from_cursor(host)->x, -1920);
  host.set_monitors({}, std::nullopt);
  EXPECT_EQ(overlay::capture_indicator_anchor_from_cursor(host), std::nullopt);
}

TEST(Placement, ToastSitsAboveTheBottomOfThePointersMonitor) {
  testing::FakeHost host;
  testing::LogCapture logs;
  host.set_monitors({LEFT, LAPTOP}, 1);
  auto window = *host.create_window(overlay::toast_window_config());
  host.set_cursor({-100, 100});
  overlay::position_toast_over_cursor_monitor(host, *window);
  EXPECT_EQ(host.fake_window("toast")->position(), (PhysicalPosition{-1140, 960}));
  // Pointer nowhere: the primary monitor (720 × 160 with an 80-pixel margin at scale 2).
  host.set_cursor({99999, 99999});
  overlay::position_toast_over_cursor_monitor(host, *window);
  EXPECT_EQ(host.fake_window("toast")->position(), (PhysicalPosition{1080, 1800 - 240}));
  host.set_monitors({}, std::nullopt);
  overlay::position_toast_over_cursor_monitor(host, *window);
  EXPECT_TRUE(logs.has(log::Stream::Err, "[zenuk] no monitor found for toast; leaving at default position"));
}

// A 48-pixel panel along the bottom of a 1920 × 1080 monitor, and one of 24
// along the top of the laptop (at scale 2).
const Monitor PANELLED{"panelled", {0, 0}, {1920, 1080}, 1.0, host::PhysicalRect{0, 0, 1920, 1032}};

TEST(Placement, WindowsSitAboveTheBottomOfTheWorkAreaNotOnThePanels) {
  testing::FakeHost host;
  const Monitor top_panel{"laptop", {0, 0}, {2880, 1800}, 2.0, host::PhysicalRect{0, 48, 2880, 1752}};
  host.set_monitors({PANELLED, top_panel}, 0);
  auto capsule = *host.create_window(overlay::overlay_window_config());
  auto toast = *host.create_window(overlay::toast_window_config());

  host.set_cursor({100, 100});
  auto anchor = overlay::capture_indicator_anchor_from_cursor(host);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(*anchor, (IndicatorAnchor{1.0, 0, 0, 1920, 1080, host::PhysicalRect{0, 0, 1920, 1032}}));
  overlay::position_window_at_indicator_anchor(*capsule, *anchor, 60, 16);
  EXPECT_EQ(host.fake_window("overlay")->position(), (PhysicalPosition{930, 1032 - 24}));
  overlay::position_toast_over_cursor_monitor(host, *toast);
  EXPECT_EQ(host.fake_window("toast")->position(), (PhysicalPosition{780, 1032 - 120}));

  // A panel along the top leaves the bottom where it was.
  host.set_cursor({2000, 100});
  overlay::position_window_at_indicator_anchor(*capsule, *overlay::capture_indicator_anchor_from_cursor(host),
                                               60, 16);
  EXPECT_EQ(host.fake_window("overlay")->position(), (PhysicalPosition{1380, 1752}));

  // A stored anchor takes in the panels of its monitor as they are now.
  host.manage(StoredIndicatorAnchor{});
  overlay::store_indicator_anchor(host, {1.0, 0, 0, 1920, 1080});
  EXPECT_TRUE(overlay::position_window_at_stored_indicator_anchor(host, *capsule, 60, 16));
  EXPECT_EQ(host.fake_window("overlay")->position(), (PhysicalPosition{930, 1032 - 24}));
}

TEST(Placement, ToastHeightFollowsItsTextWithinTheWorkArea) {
  struct Case {
    double content, page_width, area_height;
    std::optional<double> height;
  } cases[] = {
      {40, 360, 1080, 80},      // short text: the window's own 80
      {80, 360, 1080, 80},      // exactly full
      {132.4, 360, 1080, 133},  // rounded up: a clipped pixel row would show
      {90, 180, 1080, 180},     // a zoomed page's CSS pixels are larger
      {5000, 360, 1032, 992},   // no higher than the work area less the margin
      {5000, 360, 60, 80},      // a tiny work area still gets the 80
      {std::nan(""), 360, 1080, std::nullopt},
      {100, 0, 1080, std::nullopt},
      {-1, 360, 1080, std::nullopt},
      {std::numeric_limits<double>::infinity(), 360, 1080, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(overlay::fitted_toast_height(c.content, c.page_width, c.area_height), c.height)
        << c.content << " at " << c.page_width << " in " << c.area_height;
}

TEST(Placement, TallerToastKeepsItsWidthAndBottomEdge) {
  // The fitted height is the process's: no other test sees this one's.
  struct Reset {
    Reset() { overlay::reset_for_tests(); }
    ~Reset() { overlay::reset_for_tests(); }
  } reset;
  testing::FakeHost host;
  const Monitor right_laptop{"laptop", {1920, 0}, {2880, 1800}, 2.0};
  host.set_monitors({PANELLED, right_laptop}, 0);
  host.set_cursor({100, 100});
  auto toast = *host.create_window(overlay::toast_window_config());
  auto& fake = *host.fake_window("toast");
  overlay::position_toast_over_cursor_monitor(host, *toast);
  EXPECT_EQ(fake.position(), (PhysicalPosition{780, 1032 - 120}));

  // Four lines of large text need 150 pixels: the top moves up by 70.
  ASSERT_TRUE(overlay::fit_toast_to_content(host, 150, 360));
  EXPECT_EQ(fake.size(), (host::LogicalSize{360, 150}));
  EXPECT_EQ(fake.visible_shape(), (host::WindowShape{0, 0, 360, 150, 2}));
  EXPECT_EQ(fake.position(), (PhysicalPosition{780, 1032 - 40 - 150}));
  EXPECT_EQ(overlay::toast_logical_height(), 150);

  // At scale 2 every logical pixel is two: the bottom margin is 80.
  host.set_cursor({2000, 100});
  ASSERT_TRUE(overlay::fit_toast_to_content(host, 151, 360));
  EXPECT_EQ(fake.position(), (PhysicalPosition{1920 + (2880 - 720) / 2, 1800 - 80 - 302}));

  // The next, shorter toast shrinks it back to 80; a report of no size
  // leaves it as it is.
  ASSERT_TRUE(overlay::fit_toast_to_content(host, 20, 360));
  EXPECT_EQ(fake.size(), (host::LogicalSize{360, 80}));
  EXPECT_FALSE(overlay::fit_toast_to_content(host, std::nan(""), 360));
  EXPECT_EQ(fake.size(), (host::LogicalSize{360, 80}));
  // The pill fills the window at every height.
  EXPECT_EQ(fake.visible_shape(), (host::WindowShape{0, 0, 360, 80, 2}));
}

TEST(Placement, StoredAnchorIsKeptWhileItsMonitorIsConnected) {
  DictationFixture f;
  f.host.set_monitors({LEFT, LAPTOP}, 1);
  auto window = f.host.window("overlay");
  overlay::store_indicator_anchor(f.host, {2.0, 0, 0, 2880, 1800});
  // The monitor changed only its scale: still the same monitor, placed with
  // the stored scale.
  f.host.set_monitors({LEFT, Monitor{"laptop", {0, 0}, {2880, 1800}, 1.0}}, 1);
  EXPECT_TRUE(overlay::position_window_at_stored_indicator_anchor(f.host, *window, 60, 16));
  EXPECT_EQ(f.host.fake_window("overlay")->position(), (PhysicalPosition{1380, 1752}));
  // Unplugged: the anchor is forgotten.
  f.host.set_monitors({LEFT}, 0);
  EXPECT_FALSE(overlay::position_window_at_stored_indicator_anchor(f.host, *window, 60, 16));
  EXPECT_EQ(f.host.state<StoredIndicatorAnchor>()->anchor, std::nullopt);
}

TEST(Capsule, PresentationPlacesShowsAndConfiguresInOrder) {
  DictationFixture f;
  f.host.set_monitors({LEFT, LAPTOP}, 0);
  f.host.set_cursor({500, 500});
  f.host.trace().clear();
  overlay::show_idle_capsule(f.host);
  ASSERT_TRUE(f.pump_until([&] { return f.host.trace().contains("window:overlay:eval"); }));
  EXPECT_TRUE(in_order(
      f.host.trace().lines(),
      {"emit_to overlay capsule:phase", "emit capsule:phase", "window:overlay:set_size 60x16",
       "window:overlay:set_always_on_top true", "window:overlay:set_visible_on_all_workspaces true",
       "window:overlay:set_background_color 0,0,0,0", "window:overlay:set_page_background_color 0,0,0,0",
       "window:overlay:set_ignore_cursor_events true", "window:overlay:set_position 1380,1752",
       "platform:configure_floating_window overlay", "window:overlay:show",
       "window:overlay:set_position 1380,1752", "platform:configure_floating_window overlay",
       "window:overlay:eval"}));
  auto settings = f.platform().floating_windows().at("overlay");
  EXPECT_EQ(settings.level, 25);
  EXPECT_FALSE(settings.opaque);
  EXPECT_TRUE(settings.join_all_spaces && settings.transient && settings.stationary &&
              settings.full_screen_auxiliary);
  EXPECT_FALSE(settings.ignores_cycle);
  EXPECT_FALSE(settings.hides_on_deactivate);
  EXPECT_EQ(f.host.state<StoredIndicatorAnchor>()->anchor, (IndicatorAnchor{2.0, 0, 0, 2880, 1800}));
  EXPECT_EQ(f.last_phase(), "idle");
}

TEST(Capsule, WindowShowsThePillOfEachPhase) {
  // The page's pill: 40 x 6 at the bottom centre at rest, the whole 60 x 16
  // window while busy, round at both ends.
  const host::WindowShape idle{10, 10, 40, 6, 3}, busy{0, 0, 60, 16, 8};
  DictationFixture f;
  f.host.set_monitors({LAPTOP}, 0);
  auto& window = *f.host.fake_window("overlay");
  auto recording = [&] {
    Status shown = fail("not run");
    std::thread begin(
        [&] { shown = overlay::show_overlay_blocking(f.host, overlay::RECORDING_SESSION.load()); });
    f.pump_until([&] { return window.visible_shape() == busy; });
    begin.join();
    ASSERT_TRUE(shown) << shown.error();
  };
  struct Step {
    const char* what;
    std::function<void()> run;
    host::WindowShape pill;
  } steps[] = {
      {"idle", [&] { overlay::show_idle_capsule(f.host); }, idle},
      {"recording", recording, busy},
      {"concealed for a chip", [&] { overlay::conceal_capsule(f.host); }, idle},
      {"recording again", recording, busy},
      // Stopping switches the capsule on screen without presenting it.
      {"processing", [&] { overlay::set_capsule_phase(f.host, overlay::CapsulePhase::Processing); }, busy},
      {"idle after processing", [&] { overlay::show_idle_capsule(f.host); }, idle},
      {"processing from idle", [&] { overlay::show_processing_capsule(f.host); }, busy},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    EXPECT_TRUE(f.pump_until([&] { return window.visible_shape() == step.pill; }));
    f.host.pump_for(30ms);  // nothing later puts another shape back
    EXPECT_EQ(window.visible_shape(), step.pill);
  }
  EXPECT_EQ(window.size(), (host::LogicalSize{60, 16}));
}

TEST(Capsule, StartUpPrimesTheCapsuleAsIdle) {
  auto timings = testing::fast_timings();
  timings.prime_delay = 1ms;
  DictationFixture f({.timings = timings});
  ASSERT_TRUE(
      f.pump_until([&] { return f.logs.has(log::Stream::Out, "[zenuk] overlay compositor primed"); }));
  ASSERT_TRUE(f.pump_until([&] { return f.host.fake_window("overlay")->visible(); }));
  EXPECT_EQ(f.phases(), std::vector<std::string>{"idle"});
}

TEST(Capsule, ARecordingBegunBeforeThePrimeKeepsItsCapsule) {
  const host::WindowShape busy{0, 0, 60, 16, 8};
  auto timings = testing::fast_timings();
  timings.prime_delay = 1s;  // long after the recording below has begun
  DictationFixture f({.timings = timings});
  auto& window = *f.host.fake_window("overlay");
  Status shown = fail("not run");
  std::thread begin(
      [&] { shown = overlay::show_overlay_blocking(f.host, overlay::RECORDING_SESSION.load()); });
  ASSERT_TRUE(f.pump_until([&] { return window.visible_shape() == busy; }));
  begin.join();
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_TRUE(f.pump_until([&] {
    return f.logs.has(log::Stream::Out, "[zenuk] overlay priming skipped: the capsule already shows");
  }));
  f.host.pump_for(30ms);  // nothing the skipped prime queued turns it idle
  EXPECT_EQ(f.last_phase(), "recording");
  EXPECT_EQ(window.visible_shape(), busy);
  EXPECT_FALSE(f.logs.has(log::Stream::Out, "[zenuk] overlay compositor primed"));
}

TEST(Capsule, ProcessingWithoutAWindowOnlyEmitsThePhase) {
  DictationFixture f({.init = false});
  overlay::show_processing_capsule(f.host);
  f.host.pump_for(10ms);
  EXPECT_EQ(f.phases(), std::vector<std::string>{"processing"});
  EXPECT_EQ(f.host.window("overlay"), nullptr);
}

TEST(Capsule, ConcealRightAfterIdleEndsHidden) {
  auto timings = testing::fast_timings();
  timings.idle_retries = {10ms, 10ms, 10ms};
  DictationFixture f({.timings = timings});
  overlay::show_idle_capsule(f.host);
  overlay::conceal_capsule(f.host);
  EXPECT_TRUE(overlay::CAPSULE_CONCEALED);
  f.host.pump_for(60ms);
  EXPECT_FALSE(f.host.fake_window("overlay")->visible());
  EXPECT_FALSE(f.host.trace().contains("window:overlay:show"));
}

TEST(Capsule, RecordingPresentationStopsRepresentingOnceTheSessionMoves) {
  auto timings = testing::fast_timings();
  timings.recording_represent = {15ms, 15ms, 15ms};
  DictationFixture f({.timings = timings});
  auto session = overlay::RECORDING_SESSION.load();
  Status shown = fail("not run");
  std::thread begin([&] { shown = overlay::show_overlay_blocking(f.host, session); });
  ASSERT_TRUE(f.pump_until([&] { return f.host.trace().contains("window:overlay:eval"); }));
  begin.join();
  ASSERT_TRUE(shown);
  overlay::RECORDING_SESSION.fetch_add(1);  // stopped right away
  auto shows = f.count_trace("window:overlay:show");
  f.host.pump_for(80ms);
  EXPECT_EQ(f.count_trace("window:overlay:show"), shows);
  EXPECT_EQ(f.last_phase(), "recording");
}

TEST(Capsule, RecordingPresentationReportsItsFailures) {
  DictationFixture f;
  f.host.fake_window("overlay")->fail_show("window is gone");
  auto session = overlay::RECORDING_SESSION.load();
  Status shown = ok();
  std::atomic<bool> done{false};
  std::thread begin([&] {
    shown = overlay::show_overlay_blocking(f.host, session);
    done = true;
  });
  ASSERT_TRUE(f.pump_until([&] { return done.load(); }));
  begin.join();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "window is gone");

  f.host.close_main_thread();
  auto posted = overlay::show_overlay_blocking(f.host, session);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(), "dispatch show_overlay: event loop is closed");
}

// What the toast page does once a frame has drawn a show of a toast: the
// show of `generation`, or with none the toast it took when it loaded.
void report_painted(DictationFixture& f, const std::string& message,
                    std::optional<std::uint64_t> generation = std::nullopt) {
  ASSERT_TRUE(f.host.run_on_main_thread(
      [&f, message, generation] { overlay::toast_painted(f.host, message, generation); }));
}

// The page reports the newest show it was sent.
void report_newest(DictationFixture& f) {
  auto sent = f.host.emitted("toast:show");
  ASSERT_FALSE(sent.empty());
  const auto& payload = sent.back().payload;
  ASSERT_TRUE(payload.contains("generation")) << payload.dump();
  report_painted(f, payload.value("message", ""), payload["generation"].get<std::uint64_t>());
}

bool on_a_screen(DictationFixture& f, const FakeWindow& window) {
  auto at = window.position();
  return f.host.monitor_from_point(at.x + 180.0, at.y + 40.0).has_value();
}

TEST(Toast, ShowsOnThePointersMonitorAndOnlyTheNewestHides) {
  DictationFixture f;
  f.host.set_monitors({LEFT, LAPTOP}, 1);
  f.host.set_cursor({-100, 100});
  // The first lasts long enough to be looked at on a busy machine, the
  // second well past the first's end.
  constexpr auto FIRST = 1000ms;
  overlay::emit_toast_for(f.host, "first", FIRST.count());
  ASSERT_TRUE(f.pump_until([&] { return f.toasts() == std::vector<std::string>{"first"}; }));
  auto toast = f.host.fake_window("toast");
  EXPECT_TRUE(toast->visible());
  EXPECT_TRUE(f.host.trace().contains("emit_to toast toast:show"));
  const auto first_shown = std::chrono::steady_clock::now();
  report_newest(f);
  ASSERT_TRUE(f.pump_until([&] { return toast->position() == PhysicalPosition{-1140, 960}; }));

  // Past the first toast's time, its hide does nothing.
  overlay::emit_toast_for(f.host, "second", 4000);
  ASSERT_TRUE(f.pump_until([&] { return f.toasts().size() == 2; }));
  report_newest(f);
  f.host.pump_for(std::chrono::duration_cast<std::chrono::milliseconds>(first_shown + FIRST + 300ms -
                                                                        std::chrono::steady_clock::now()));
  EXPECT_TRUE(toast->visible());
  ASSERT_TRUE(f.pump_until([&] { return !toast->visible(); }));
  EXPECT_EQ(f.toasts(), (std::vector<std::string>{"first", "second"}));
}

TEST(Toast, ComesOnScreenWhenItsPageHasPaintedItsNewestText) {
  DictationFixture f;
  f.host.set_monitors({LEFT, LAPTOP}, 1);
  f.host.set_cursor({-100, 100});
  constexpr auto SHORT = 200ms;
  overlay::emit_toast_for(f.host, "older", SHORT.count());
  const auto older = overlay::TOAST_GENERATION.load();
  overlay::emit_toast_for(f.host, "newer", SHORT.count());
  // The older text reaches the page only if it gets there first.
  ASSERT_TRUE(f.pump_until([&] {
    auto shown = f.toasts();
    return !shown.empty() && shown.back() == "newer";
  }));
  f.host.pump();
  EXPECT_EQ(f.toasts().back(), "newer");
  auto toast = f.host.fake_window("toast");
  // Mapped, where no one sees it, while a slow page loads: the toast's time
  // has not begun, so it is still there well past it.
  f.host.pump_for(3 * SHORT);
  EXPECT_TRUE(toast->visible());
  EXPECT_FALSE(on_a_screen(f, *toast));

  // A frame of the toast it no longer shows brings nothing on screen.
  report_painted(f, "older", older);
  f.host.pump_for(SHORT / 2);
  EXPECT_FALSE(on_a_screen(f, *toast));
  EXPECT_FALSE(f.logs.has(log::Stream::Out, "[zenuk] toast:painted \"older\""));

  report_newest(f);
  ASSERT_TRUE(f.pump_until([&] { return toast->position() == PhysicalPosition{-1140, 960}; }));
  EXPECT_TRUE(f.logs.has(log::Stream::Out, "[zenuk] toast:painted \"newer\""));
  // Its time counts from there; a second report does not restart it.
  report_newest(f);
  ASSERT_TRUE(f.pump_until([&] { return !toast->visible(); }));
  auto lines = f.logs.lines();
  EXPECT_EQ(
      std::ranges::count_if(lines, [](const auto& l) { return l.text == "[zenuk] toast:painted \"newer\""; }),
      1);

  // The next toast waits off screen again.
  overlay::emit_toast_for(f.host, "again", 60000);
  ASSERT_TRUE(f.pump_until([&] { return toast->visible(); }));
  EXPECT_FALSE(on_a_screen(f, *toast));
}

// A page that has not painted its text keeps the toast off screen, however
// long it takes; the log says so once, and a page that comes at last takes
// the toast and shows it for its whole time.
TEST(Toast, AToastWaitsOffScreenForItsPageHoweverLate) {
  auto timings = testing::fast_timings();
  timings.toast_report_notice = 50ms;
  DictationFixture f({.timings = timings});
  f.host.set_monitors({LEFT, LAPTOP}, 1);
  f.host.set_cursor({-100, 100});
  constexpr auto TIME = 300ms;
  overlay::emit_toast_for(f.host, "unreported", TIME.count());
  const std::string waiting =
      "[zenuk] the toast page has not painted its text yet; the toast waits off screen for it";
  ASSERT_TRUE(f.pump_until([&] { return f.logs.has(log::Stream::Err, waiting); }));
  auto toast = f.host.fake_window("toast");
  f.host.pump_for(4 * TIME);
  EXPECT_TRUE(toast->visible());
  EXPECT_FALSE(on_a_screen(f, *toast));
  EXPECT_EQ(std::ranges::count(f.logs.lines(), waiting, [](const auto& l) { return l.text; }), 1);

  // The page loads only now: the toast is still its to show.
  EXPECT_EQ(overlay::toast_take_pending(f.host), "unreported");
  report_painted(f, "unreported");
  ASSERT_TRUE(f.pump_until([&] { return on_a_screen(f, *toast); }));
  const auto on_screen = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.pump_until([&] { return !toast->visible(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - on_screen, TIME);
}

// The same text twice is two toasts: the second leaves the screen until its
// own show is painted, and a late report of the first does not bring it.
// So does a different text after one on screen.
TEST(Toast, EveryShowWaitsForItsOwnPaintEvenWithTheSameText) {
  DictationFixture f;
  f.host.set_monitors({LEFT, LAPTOP}, 1);
  f.host.set_cursor({-100, 100});
  const std::string same = "Select the text you want to polish.";
  for (const std::string& next : {same, std::string("Nothing to polish yet.")}) {
    SCOPED_TRACE(next);
    overlay::emit_toast_for(f.host, same, 60000);
    const auto first = overlay::TOAST_GENERATION.load();
    ASSERT_TRUE(f.pump_until([&] {
      auto sent = f.host.emitted("toast:show");
      return !sent.empty() && sent.back().payload.value("generation", std::uint64_t{0}) == first;
    }));
    auto toast = f.host.fake_window("toast");
    report_newest(f);
    ASSERT_TRUE(f.pump_until([&] { return on_a_screen(f, *toast); }));

    overlay::emit_toast_for(f.host, next, 60000);
    const auto second = overlay::TOAST_GENERATION.load();
    ASSERT_TRUE(f.pump_until([&] { return !on_a_screen(f, *toast); }))
        << "the next toast showed the text before while its page had not painted its own";
    ASSERT_TRUE(f.pump_until([&] {
      auto sent = f.host.emitted("toast:show");
      return !sent.empty() && sent.back().payload.value("generation", std::uint64_t{0}) == second;
    }));
    EXPECT_EQ(f.host.emitted("toast:show").back().payload.value("message", ""), next);
    report_painted(f, same, first);
    f.host.pump_for(100ms);
    EXPECT_FALSE(on_a_screen(f, *toast));
    report_newest(f);
    ASSERT_TRUE(f.pump_until([&] { return on_a_screen(f, *toast); }));
    overlay::withdraw_toast(f.host, next);
    ASSERT_TRUE(f.pump_until([&] { return !toast->visible(); }));
  }
}

// A toast whose text no longer holds (the desktop answered what it said it
// asks) leaves before its time; a newer toast is not the one withdrawn.
TEST(Toast, AWithdrawnToastLeavesAtOnceAndANewerOneStays) {
  DictationFixture f;
  f.host.set_monitors({LEFT, LAPTOP}, 1);
  f.host.set_cursor({-100, 100});
  overlay::emit_toast_for(f.host, "asking", 60000);
  ASSERT_TRUE(f.pump_until([&] { return f.toasts() == std::vector<std::string>{"asking"}; }));
  auto toast = f.host.fake_window("toast");
  report_newest(f);
  ASSERT_TRUE(f.pump_until([&] { return on_a_screen(f, *toast); }));
  overlay::withdraw_toast(f.host, "asking");
  ASSERT_TRUE(f.pump_until([&] { return !toast->visible(); }));
  EXPECT_TRUE(f.logs.has(log::Stream::Out, "[zenuk] toast:withdrawn \"asking\""));

  // Withdrawn before its page painted it: a late report, or a page that
  // loads only now, brings it back nowhere.
  overlay::emit_toast_for(f.host, "asking", 60000);
  ASSERT_TRUE(f.pump_until([&] { return toast->visible(); }));
  const auto withdrawn = overlay::TOAST_GENERATION.load();
  overlay::withdraw_toast(f.host, "asking");
  ASSERT_TRUE(f.pump_until([&] { return !toast->visible(); }));
  report_painted(f, "asking", withdrawn);
  f.host.pump_for(100ms);
  EXPECT_FALSE(toast->visible());
  EXPECT_EQ(overlay::toast_take_pending(f.host), std::nullopt);

  overlay::emit_toast_for(f.host, "asking", 60000);
  overlay::emit_toast_for(f.host, "newer", 60000);
  overlay::withdraw_toast(f.host, "asking");
  ASSERT_TRUE(f.pump_until([&] {
    auto shown = f.toasts();
    return !shown.empty() && shown.back() == "newer";
  }));
  report_newest(f);
  ASSERT_TRUE(f.pump_until([&] { return on_a_screen(f, *toast); }));
  f.host.pump_for(100ms);
  EXPECT_TRUE(toast->visible());
  EXPECT_EQ(std::ranges::count(f.logs.lines(), std::string("[zenuk] toast:withdrawn \"asking\""),
                               [](const auto& l) { return l.text; }),
            2);
}

TEST(Toast, CreatesItsWindowWhenMissing) {
  DictationFixture f({.init = false});
  overlay::emit_toast_for(f.host, "hello", 5000);
  ASSERT_TRUE(f.pump_until([&] { return f.toasts() == std::vector<std::string>{"hello"}; }));
  auto config = f.host.fake_window("toast")->config();
  EXPECT_EQ(config.width, 360);
  EXPECT_EQ(f.host.fake_window("toast")->visible_shape(), (host::WindowShape{0, 0, 360, 80, 2}));
  EXPECT_FALSE(config.focused);
  EXPECT_TRUE(config.always_on_top);
}

TEST(Toast, PendingToastIsTakenOnce) {
  DictationFixture f;
  EXPECT_EQ(overlay::toast_take_pending(f.host), std::nullopt);

  overlay::emit_toast_for(f.host, "fresh", 5000);
  EXPECT_EQ(overlay::toast_take_pending(f.host), "fresh");
  EXPECT_TRUE(f.logs.has(log::Stream::Out, "[zenuk] toast:pending delivered on mount \"fresh\""));
  EXPECT_EQ(overlay::toast_take_pending(f.host), std::nullopt);
}

class DisplayWatcher : public ::testing::Test {
 protected:
  static overlay::Timings watcher_timings() {
    auto t = testing::fast_timings();
    t.display_tick = 5ms;
    return t;
  }
  // Passes since the set-up settled.
  std::size_t passes() {
    std::size_t n = 0;
    for (const auto& l : f.logs.lines())
      n += l.text == "[zenuk] display layout changed; re-anchoring overlay to a live monitor";
    return n - baseline;
  }
  void SetUp() override {
    f.host.set_monitors({LEFT, LAPTOP}, 1);
    f.host.set_cursor({100, 100});
    overlay::show_idle_capsule(f.host);
    ASSERT_TRUE(f.pump_until([&] {
      return f.host.fake_window("overlay")->position() == PhysicalPosition{1380, 1752};
    }));
    // The watcher may have seen the fake's default monitor first and still
    // have to notice the switch to these two (on a busy machine its ticks
    // come late): wait until it has taken them in.
    ASSERT_TRUE(f.pump_until([&] { return overlay::display_watcher_settled_for_tests(f.host); }));
    baseline = passes();
    f.host.pump_for(30ms);
    ASSERT_EQ(passes(), 0u);
  }

  std::size_t baseline = 0;

  DictationFixture f{{.timings = watcher_timings()}};
};

TEST_F(DisplayWatcher, UnpluggedMonitorMovesVisibleWindowsThreeTimes) {
  overlay::emit_toast_for(f.host, "note", 60000);
  ASSERT_TRUE(f.pump_until([&] { return !f.host.emitted("toast:show").empty(); }));
  report_newest(f);
  ASSERT_TRUE(f.pump_until([&] { return f.logs.has(log::Stream::Out, "[zenuk] toast:painted \"note\""); }));

  f.host.set_monitors({LEFT}, 0);
  f.host.set_cursor({-500, 500});
  ASSERT_TRUE(f.pump_until([&] { return passes() == 3; }));
  f.host.pump_for(40ms);
  EXPECT_EQ(passes(), 3u);
  EXPECT_EQ(f.host.fake_window("overlay")->position(), (PhysicalPosition{-1920 + 930, 1080 - 24}));
  EXPECT_EQ(f.host.fake_window("toast")->position(), (PhysicalPosition{-1140, 960}));
  EXPECT_EQ(f.host.state<StoredIndicatorAnchor>()->anchor, (IndicatorAnchor{1.0, -1920, 0, 1920, 1080}));
}

TEST_F(DisplayWatcher, APanelThatAppearsMovesTheCapsuleAboveIt) {
  f.host.set_monitors(
      {LEFT, Monitor{"laptop", {0, 0}, {2880, 1800}, 2.0, host::PhysicalRect{0, 0, 2880, 1704}}}, 1);
  ASSERT_TRUE(f.pump_until([&] { return passes() == 3; }));
  EXPECT_EQ(f.host.fake_window("overlay")->position(), (PhysicalPosition{1380, 1704 - 48}));
}

TEST_F(DisplayWatcher, NotificationWithoutChangeStillRunsThreePasses) {
  f.platform().fire_screen_parameters_changed();
  ASSERT_TRUE(f.pump_until([&] { return passes() == 3; }));
  f.host.pump_for(40ms);
  EXPECT_EQ(passes(), 3u);
}

TEST_F(DisplayWatcher, ConcealedCapsuleIsNotPresentedAgain) {
  overlay::conceal_capsule(f.host);
  f.host.pump_for(10ms);
  auto shows = f.count_trace("window:overlay:show");
  f.host.set_monitors({LEFT}, 0);
  ASSERT_TRUE(f.pump_until([&] { return passes() == 3; }));
  EXPECT_EQ(f.count_trace("window:overlay:show"), shows);
  EXPECT_FALSE(f.host.fake_window("overlay")->visible());
}

}  // namespace
}  // namespace quorvel
