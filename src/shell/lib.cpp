#include "shell/lib.hpp"

#include "account/auth.hpp"
#include "account/desktop_prefs.hpp"
#include "account/zenuk_api.hpp"
#include "audio/audio.hpp"
#include "build_settings.hpp"
#include "data/config.hpp"
#include "data/history.hpp"
#include "data/user_data.hpp"
#include "dictation/overlay.hpp"
#include "dictation/ptt.hpp"
#include "manifest/manifest.hpp"
#include "platform/platform.hpp"
#include "recognition/live_stt.hpp"
#include "shell/crash_reporting.hpp"
#include "shell/leftovers.hpp"
#include "shell/tray.hpp"
#include "support/log.hpp"
#include "support/report.hpp"
#include "support/text.hpp"
#include "support/threads.hpp"
#include "transcript/preview.hpp"
#include "transcript/preview_focus.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel {
namespace lib {
namespace {

// Set by every second launch; set-up takes it at its end, so a launch that
// raced set-up still finds the settings window shown.
std::atomic<bool> SETTINGS_ASKED_FOR{false};
// Set when set-up has returned: what a launch asks of the dictation needs
// the modules set-up registers.
std::atomic<bool> SET_UP{false};

// Links of our scheme, kept until the settings page takes them: the page
// hears an event only once it listens, and a link from a second launch or
// from the first launch's own arguments may come while it still loads.
// Each carries a one-time code, so only the latest few are worth keeping.
constexpr std::size_t HELD_LINKS_LIMIT = 4;
std::mutex HELD_LINKS_MUTEX;
std::vector<std::string> HELD_LINKS;

void hold_link(const std::string& url) {
  std::lock_guard lock(HELD_LINKS_MUTEX);
  HELD_LINKS.push_back(url);
  if (HELD_LINKS.size() > HELD_LINKS_LIMIT)
    HELD_LINKS.erase(HELD_LINKS.begin(), HELD_LINKS.end() - HELD_LINKS_LIMIT);
}

void bring_settings_forward(host::App& app) {
  (void)app.run_on_main_thread([&app] {
    auto window = app.window("main");
    if (!window) return;
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
  });
}

// What the process still holds in memory reaches the disk before the session
// or the machine ends.
struct SessionEndWatch {
  platform::SubscriptionPtr subscription;
};

void watch_session_end(host::App& app) {
  auto watch = app.platform().on_session_ending([&app] {
    log::out("[quorvel] the session is ending; writing what is kept");
    auth::write_everything_kept(app);
  });
  if (!watch) {
    log::err("[quorvel] the session's end is not watched: {}", watch.error());
    return;
  }
  app.manage(SessionEndWatch{std::move(*watch)});
}

// Waits for Accessibility trust after start-up and applies push-to-talk
// once it arrives.
void start_ptt_retry(host::App& app, std::string startup_key, const SetupTimings& timings) {
  auto interval = timings.ptt_retry_interval;
  int attempts = timings.ptt_retry_attempts;
  (void)spawn_named("zenuk-ax-ptt-retry", [&app, startup_key = std::move(startup_key), interval, attempts] {
    for (int attempt = 0; attempt < attempts; ++attempt) {
      std::this_thread::sleep_for(interval);
      if (!app.platform().ax_is_trusted()) continue;
      // The key configured now, not the one loaded at start-up: the user
      // may have changed it while trust was pending.
      std::string key = startup_key;
      if (auto config = app.state<ConfigState>()) key = config->snapshot().push_to_talk_hotkey;
      (void)ptt::apply_with_permission_mode(app, true, key, false);
      return;
    }
  });
}

}  // namespace

void connect_modules() {
  user_data::connect_shortcut_applier(overlay::apply_config_shortcuts);
  auth::connect({.close_preview = preview::abort_and_close, .present_settings = [](host::App& app) {
                   tray::present_settings_window(app);
                   tray::schedule_settings_present_retry(app);
                 }});
  preview::connect({.show_idle_capsule = overlay::show_idle_capsule,
                    .show_processing_capsule = overlay::show_processing_capsule,
                    .conceal_capsule = overlay::conceal_capsule,
                    .emit_toast_for = overlay::emit_toast_for,
                    .withdraw_toast = overlay::withdraw_toast,
                    .defer_shortcut_op = overlay::defer_shortcut_op,
                    .is_recording = overlay::is_recording,
                    .place_at_capsule_monitor =
                        [](host::App& app, host::Window& window, double width, double height) {
                          if (overlay::position_window_at_stored_indicator_anchor(app, window, width, height))
                            return true;
                          auto anchor = overlay::capture_indicator_anchor_from_cursor(app);
                          if (!anchor) return false;
                          overlay::store_indicator_anchor(app, *anchor);
                          overlay::position_window_at_indicator_anchor(window, *anchor, width, height);
                          return true;
                        },
                    .configure_floating_window = overlay::macos_configure_floating_window,
                    .open_accessibility_settings = ptt::mac::open_accessibility_privacy_settings_debounced});
  overlay::connect_recording_indicator(tray::set_recording_active);
  // A relaunch after an update writes what a quit writes, by the same road.
  updater::connect_before_relaunch(
      [](host::App& app) { on_run_event(app, host::RunEvent{host::RunEventKind::Exit}); });
  report::connect({.bind_request_id = crash_reporting::bind_request_id,
                   .begin_dictation = crash_reporting::begin_dictation,
                   .set_server_request_id = crash_reporting::set_server_request_id,
                   .finish_dictation = crash_reporting::finish_dictation,
                   .capture_paste_error = crash_reporting::capture_paste_error,
                   .capture_message = crash_reporting::capture_message,
                   .start_paste_span = []() -> std::function<void()> {
                     auto span = crash_reporting::detail::start_paste_span();
                     if (!span) return {};
                     return [span = std::move(*span)]() mutable {
                       crash_reporting::detail::finish_paste_span(std::move(span));
                     };
                   }});
}

void setup(host::App& app, const SetupTimings& timings) {
  connect_modules();
  // Connected here rather than with the modules: its thread may outlive a
  // test's host, so only a program that runs the set-up pulls on its own
  // thread.
  auth::connect_preference_pull(desktop_prefs::schedule_sync_after_auth);
  app.manage(ActiveUserState{});
  app.manage(AuthState{});
  app.manage(HistoryState{});
  watch_session_end(app);
  auth::init(app, std::string(build_settings::SUPABASE_URL), std::string(build_settings::SUPABASE_ANON_KEY));
  auto [config, config_path, config_problem] = config::load_checked(app);
  preview::init(app);
  (void)preview::focus::ensure_accessibility_permission(app);
  (void)audio::ensure_microphone_permission(app);
  overlay::init(app, config);
  app.manage(LiveSttSlot{});
  app.manage(SttTokenSlot{});
  zenuk_api::start_connection_keepalive();
  start_ptt_retry(app, config.push_to_talk_hotkey, timings);
  app.manage(ConfigState{std::move(config), std::move(config_path), std::move(config_problem)});
  if (auto tray_status = tray::init(app); !tray_status) {
    log::err("[zenuk] tray init failed: {}", tray_status.error());
    // Without a tray the settings window is the way in, and it offers the
    // tray's Quit, About and update check.
    tray::show_settings(app);
  }
  app.manage(UpdaterState{});
  updater::start_background_checks(app, timings.update_checks);
  // Only one instance runs per user, and set-up runs in that one: what a
  // killed or crashed run left is nobody's now.
  leftovers::schedule_sweep(app);
  SET_UP = true;
  if (SETTINGS_ASKED_FOR.exchange(false)) bring_settings_forward(app);
}

void reset_for_tests() {
  SETTINGS_ASKED_FOR = false;
  (void)take_links();
  (void)auth::take_settings_notice();
  auth::connect_preference_pull(nullptr);
  SET_UP = false;
}

void on_window_event(host::App& app, host::WindowEvent& event) {
  if (event.kind != host::WindowEventKind::CloseRequested || event.label != "main") return;
  if (event.prevent_close) *event.prevent_close = true;
  // The settings window lives for the whole process; its page stays loaded.
  if (auto window = app.window(event.label)) (void)window->hide();
}

void on_run_event(host::App& app, const host::RunEvent& event) {
  if (event.kind == host::RunEventKind::Exit) {
    auth::write_everything_kept(app);
    return;
  }
  if (event.kind != host::RunEventKind::Reopen) return;
  (void)spawn_named("zenuk-dock-reopen", [&app] {
    (void)app.run_on_main_thread([&app] {
      // A dictation or a presentation a moment ago owns the screen.
      if (preview::is_active(app)) return;
      if (text::unix_ms_or_zero() < preview::SUPPRESS_REOPEN_UNTIL_MS.load()) return;
      if (text::unix_ms_or_zero() < tray::SUPPRESS_SETTINGS_REOPEN_UNTIL_MS.load()) return;
      tray::show_settings(app);
    });
  });
}

namespace {
constexpr std::string_view AUTH_URL_PREFIX = "quorvel://";
}  // namespace

namespace {

// A path as one word of a shell command line, quoted only when it must be.
std::string shell_word(const std::string& word) {
  constexpr std::string_view PLAIN =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@%";
  if (!word.empty() && word.find_first_not_of(PLAIN) == std::string::npos) return word;
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

host::Json desktop_shortcuts_json(host::App& app) {
  bool owns = false;
  std::optional<bool> portal_bound;
  if (auto state = app.state<overlay::DesktopShortcutsState>()) {
    std::lock_guard lock(state->mutex);
    owns = state->desktop_owns;
    portal_bound = state->portal_bound;
  }
  auto launcher = app.launcher_path();
  std::string program = shell_word(launcher ? launcher->string() : std::string("quorvel"));
  host::Json commands = host::Json::object();
  static constexpr std::array<std::string_view, 5> KEYS{"toggle", "push_to_talk_press",
                                                        "push_to_talk_release", "cancel", "polish"};
  for (std::size_t i = 0; i < LAUNCH_ACTIONS.size(); ++i)
    commands[std::string(KEYS[i])] = program + " " + std::string(LAUNCH_ACTIONS[i].option);
  host::Json out = host::Json::object();
  out["desktop_binds"] = owns && portal_bound != true;
  out["notice"] = owns && portal_bound == false ? host::Json(std::string(overlay::PORTAL_FALLBACK_NOTICE))
                                                : host::Json(nullptr);
  out["commands"] = std::move(commands);
  return out;
}

std::optional<LaunchAction> launch_action(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    for (const auto& known : LAUNCH_ACTIONS)
      if (args[i] == known.option) return known;
  }
  return std::nullopt;
}

void on_second_launch(host::App& app, std::vector<std::string> args, std::string) {
  if (std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), QUIT_OPTION) != args.end()) {
    log::out("[quorvel] second launch: {}", QUIT_OPTION);
    // Posted: one that comes while set-up runs ends the program once it is done.
    (void)app.run_on_main_thread([&app] { tray::quit(app); });
    return;
  }
  if (auto action = launch_action(args)) {
    // A shortcut pressed while the app still starts does nothing, as the
    // first launch's own action does not.
    if (!SET_UP) {
      log::out("[quorvel] second launch: {} ignored, Quorvel is still starting", action->option);
      return;
    }
    log::out("[quorvel] second launch: {}", action->option);
    overlay::desktop_action(app, action->action, action->state);
    return;
  }
  for (const auto& arg : args) {
    if (!arg.starts_with(AUTH_URL_PREFIX)) continue;
    hold_link(arg);
    (void)app.emit_all("quorvel-auth-url", host::Json(arg));
    // The link carries a sign-in code: the line names the event only.
    log::out("[quorvel] second launch: \"quorvel-auth-url\" sent to the page");
    break;
  }
  SETTINGS_ASKED_FOR = true;
  bring_settings_forward(app);
}

void on_deep_link(host::App& app, std::vector<std::string> urls) {
  host::Json links = host::Json::array();
  for (auto& url : urls)
    if (url.starts_with("quorvel:")) links.push_back(std::move(url));
  if (links.empty()) return;
  for (const auto& link : links) hold_link(link.get<std::string>());
  (void)app.emit_all("deep-link://new-url", links);
}

std::vector<std::string> take_links() {
  std::lock_guard lock(HELD_LINKS_MUTEX);
  return std::exchange(HELD_LINKS, {});
}

void handle_invocation(host::App& app, host::Invocation invocation) {
  if (dispatch(app, invocation)) return;
  if (invocation.reply) invocation.reply->reject(fmt::format("command {} not found", invocation.command));
}

void assemble(host::Builder& builder, SetupTimings timings) {
  builder.plugin_single_instance(on_second_launch);
  builder.plugin_opener();
  builder.plugin_global_shortcut();
  builder.plugin_updater();
  builder.plugin_process();
  builder.plugin_dialog();
  builder.plugin_deep_link(on_deep_link);
  builder.setup([timings](host::App& app) { setup(app, timings); });
  builder.on_window_event(on_window_event);
  builder.invoke_handler(handle_invocation);
}

}  // namespace lib

namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<host::Context> context;
};

void* build_context_thread(void* raw) {
  ScopedSignalStack signal_stack;
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->context = manifest::run_inner();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to create the application context: %s\n", e.what());
    std::exit(101);
  } catch (...) {
    std::fprintf(stderr, "failed to create the application context\n");
    std::exit(101);
  }
  return nullptr;
}

[[noreturn]] void fatal(const std::string& message) {
  log::err("{}", message);
  crash_reporting::record_fatal_error(message);
  std::abort();
}

}  // namespace

void run() {
  // A second launch only hands its arguments over: it starts no crash
  // reporting, page or toolkit it would not use.
  host::hand_over_second_launch(std::string(build_settings::BUNDLE_ID));
  // Nor does a start that has no display for its windows.
  host::require_display();
  // Two heaps serve the app's threads: none of them allocates in a hot loop.
  limit_malloc_arenas(2);
  crash_reporting::init();

  auto builder = host::make_builder();
  lib::assemble(*builder);

  // The context holds the embedded page and the manifest; building it needs
  // more stack than a default thread may have.
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, CONTEXT_STACK_BYTES) != 0 ||
      pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
    fatal("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);

  auto runner = builder->build(std::move(*job.context));
  if (!runner) fatal("error while building the Quorvel application: " + runner.error());
  crash_reporting::reassert_crash_handlers();
  (*runner)->run(lib::on_run_event);
  std::abort();  // the loop never returns
}

}  // namespace quorvel
