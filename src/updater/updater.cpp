/*
 * Runs the update cycle of the app: silent and user-requested checks, download and install, the
 * dialog that reports them, the saved preferences and the relaunch. A check goes from run_check
 * through check_once to query_update_server; a found update is parked in the pending field of
 * UpdaterState, where start_download picks it up, either at once or after the user agreed. The
 * busy flag admits one check or download at a time, so whoever claims it must give it back before
 * the next step can start. pending and shown are each guarded by their own mutex, and shown keeps
 * the latest dialog payload for later queries.
 */
#include "updater/updater.hpp"

#include "account/auth.hpp"
#include "build_settings.hpp"
#include "data/user_data.hpp"
#include "dictation/overlay.hpp"
#include "support/hook.hpp"
#include "support/json_read.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/threads.hpp"
#include "transcript/preview.hpp"
#include "updater/installer.hpp"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace quorvel::updater {
namespace {

// Creating, finding, messaging and closing the window all go through this label, so there is at
// most one dialog to reuse.
constexpr std::string_view DIALOG_LABEL = "update-dialog";
constexpr std::string_view STATE_EVENT = "update-dialog:state";
constexpr std::string_view PREFS_FILE = "update-prefs.json";
// 86,400 seconds are 24 hours.
constexpr std::int64_t REMIND_DELAY_SECS = 86'400;

// Empty items are dropped, so "a;;b;" gives "a" and "b". An empty list gives no endpoints, which
// query_update_server reports as an error.
std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto semi = list.find(';');
    if (auto item = list.substr(0, semi); !item.empty()) out.emplace_back(item);
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  return out;
}

std::int64_t now_secs_or_zero() {
  return static_cast<std::int64_t>(text::unix_ms_or_zero() / 1000);
}

std::string current_version_text(host::App& app) {
  return config(app).current_version;
}

}  // namespace

// --- settings ------------------------------------------------------------

Config config(host::App& app) {
  // A Config registered in the app's state replaces the build settings as a whole; the two are not
  // merged.
  if (auto registered = app.state<Config>()) return *registered;
  Config c;
  c.endpoints = split_list(build_settings::UPDATE_ENDPOINTS);
  c.pubkey = std::string(build_settings::UPDATE_PUBKEY);
  c.current_version = std::string(build_settings::VERSION);
  c.loopback_http_origin = std::string(build_settings::UPDATE_TEST_ORIGIN);
  return c;
}

std::string user_agent(const Config& config) {
  return "quorvel-updater/" + config.current_version;
}

// --- records -------------------------------------------------------------

}  // namespace quorvel::updater

namespace quorvel {

// Sets the three texts that each phase needs; the remaining fields keep their defaults until the
// caller sets them.
UpdateDialogPayload UpdateDialogPayload::make(std::string phase, std::string title, std::string detail) {
  UpdateDialogPayload p;
  p.phase = std::move(phase);
  p.title = std::move(title);
  p.detail = std::move(detail);
  return p;
}

// The keys are the contract with the dialog page and differ from the member names where those have
// two words, as in current_version and "currentVersion".
host::Json UpdateDialogPayload::to_json() const {
  host::Json j = host::Json::object();
  j["phase"] = phase;
  j["title"] = title;
  j["detail"] = detail;
  j["version"] = version;
  j["currentVersion"] = current_version;
  j["notes"] = notes;
  j["progress"] = progress;
  j["autoInstall"] = auto_install;
  j["showOk"] = show_ok;
  return j;
}

}  // namespace quorvel

namespace quorvel::updater {

// --- preferences ---------------------------------------------------------

std::optional<UpdatePrefs> parse_prefs(std::string_view text) {
  // All or nothing: one field that the reader rejects discards the whole text, and load_prefs then
  // uses the defaults for all three values.
  auto json = json_read::parse_strict(text);
  if (!json || !json->is_object()) return std::nullopt;
  static constexpr std::array<std::string_view, 3> NAMES{"auto_install", "skipped_version", "remind_after"};
  auto fields = json_read::Fields::open(*json, "struct UpdatePrefs", NAMES);
  if (!fields) return std::nullopt;
  UpdatePrefs prefs;
  if (!fields->boolean("auto_install", prefs.auto_install)) return std::nullopt;
  if (!fields->text("skipped_version", prefs.skipped_version)) return std::nullopt;
  if (!fields->i64("remind_after", prefs.remind_after)) return std::nullopt;
  return prefs;
}

// The doubled braces are literal braces for fmt. The version goes through the JSON writer to be
// quoted and escaped, with invalid UTF-8 replaced, because the writer would otherwise throw on it.
std::string format_prefs(const UpdatePrefs& prefs) {
  return fmt::format("{{\n  \"auto_install\": {},\n  \"skipped_version\": {},\n  \"remind_after\": {}\n}}",
                     prefs.auto_install ? "true" : "false",
                     host::Json(prefs.skipped_version)
                         .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                     prefs.remind_after);
}

// Any problem, from a missing file to invalid UTF-8, ends in default preferences and never in an
// error, so a damaged file cannot stop a check.
UpdatePrefs load_prefs(host::App& app) {
  auto root = user_data::support_root(app);
  if (!root) return {};
  std::ifstream in(*root / PREFS_FILE, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  std::string contents = std::move(text).str();
  if (!text::is_valid_utf8(contents)) return {};
  return parse_prefs(contents).value_or(UpdatePrefs{});
}

// Writes all preferences at once, so a caller that changes one value loads the others first.
// Failure is only logged; an error from creating the folder is ignored because the write after it
// reports the problem.
void save_prefs(host::App& app, const UpdatePrefs& prefs) {
  auto root = user_data::support_root(app);
  if (!root) return;
  std::error_code ignored;
  std::filesystem::create_directories(*root, ignored);
  if (auto written = user_data::write_private_file(*root / PREFS_FILE, format_prefs(prefs)); !written)
    log::err("[zenuk] failed to save update prefs: {}", written.error());
}

// --- checks --------------------------------------------------------------

void start_background_checks(host::App& app, CheckTimings timings) {
  // A build without self-update starts no thread at all.
  if constexpr (!build_settings::SELF_UPDATE) return;
  (void)spawn_named("quorvel-update-check", [&app, timings] {
    // An install cut short in an earlier run is put right before anything
    // else, under the flag, so no download runs meanwhile.
    if (auto state = app.state<UpdaterState>(); state && !state->busy.exchange(true)) {
      tidy(app);
      state->busy.store(false);
    }
    std::this_thread::sleep_for(timings.first_delay);
    for (;;) {
      // The check runs as a task while this thread only sleeps, so a slow check does not shift the
      // schedule; one that meets a running check or download is dropped by the busy flag. The loop
      // has no exit, so app must live as long as the process.
      app.spawn_task([&app] { run_check(app, true); });
      std::this_thread::sleep_for(timings.interval);
    }
  });
}

namespace {

// A copy that could not install an update is never offered one: nothing is
// asked of the server or downloaded; a check the user asked for says why.
bool update_possible(host::App& app, bool silent) {
  std::optional<std::string> reason;
  if constexpr (!build_settings::SELF_UPDATE)
    reason = "This copy of Quorvel is updated by the system's package manager, never by itself.";
  else
    reason = installer(app)->cannot_update();
  if (!reason) return true;
  log::out("[quorvel] update check left out (silent={}): {}", silent ? "true" : "false", *reason);
  if (!silent) {
    auto p = UpdateDialogPayload::make("error", "Quorvel can't update itself here", *reason);
    p.show_ok = true;
    show_dialog(app, p);
  }
  return false;
}

// Steps 2 to 8 of a check; true when the found update is to be downloaded
// at once.
bool check_once(host::App& app, UpdaterState& state, bool silent) {
  // Asked before the "checking" dialog appears, so a copy that cannot update goes straight to its
  // explanation.
  if (!update_possible(app, silent)) return false;
  std::string current = current_version_text(app);
  if (!silent)
    show_dialog(app, UpdateDialogPayload::make("checking", "Checking for updates",
                                               "Looking for a newer Quorvel release\u2026"));
  auto outcome = query_update_server(app);
  if (!outcome) {
    report_check_error(app, silent, outcome.error());
    return false;
  }
  if (std::holds_alternative<NoNewerRelease>(*outcome)) {
    if (!silent) {
      auto p = UpdateDialogPayload::make(
          "up_to_date", "You're up to date!",
          fmt::format("Quorvel {} is currently the newest version available.", current));
      p.show_ok = true;
      show_dialog(app, p);
    }
    return false;
  }
  auto update = std::get<AvailableUpdate>(std::move(*outcome));
  UpdatePrefs prefs = load_prefs(app);
  // These three filters hold back silent checks only; a check the user asked for shows the release
  // regardless. They come before pending is set, so a release that is held back leaves nothing
  // behind to install.
  if (silent) {
    // Only this exact version is suppressed; the next release is offered again.
    if (update.version == prefs.skipped_version) return false;
    if (now_secs_or_zero() < prefs.remind_after) return false;
    if (preview::is_active(app)) return false;
  }
  // Copied now because update is moved into pending below and must not be read afterwards.
  std::string version = update.version;
  std::string notes = update.notes.value_or("");
  {
    std::lock_guard lock(state.pending_mutex);
    state.pending = std::move(update);
  }
  // With automatic install on, no question is asked: run_check starts the download itself as soon
  // as it has released the busy flag.
  if (prefs.auto_install) return true;
  auto p = UpdateDialogPayload::make(
      "available", "A new version of Quorvel is available!",
      fmt::format("Quorvel {} is now available\u2014you have {}. Would you like to install it now?", version,
                  current));
  p.version = version;
  p.current_version = current;
  p.notes = notes;
  show_dialog(app, p);
  return false;
}

}  // namespace

// Returns without a word when a check or download is already running, even if the user asked for
// this one.
void run_check(host::App& app, bool silent) {
  auto state = app.state<UpdaterState>();
  if (!state) return;
  if (state->busy.exchange(true)) return;
  // Declared outside the try block so that the decision survives until the flag is back; it stays
  // false when the check throws.
  bool download = false;
  try {
    tidy(app);
    download = check_once(app, *state, silent);
  } catch (const std::exception& e) {
    // A check that dies must still give the flag back.
    report_check_error(app, silent, e.what());
  }
  // The flag has to be released first, because start_download claims it itself and would return at
  // once if it were still set.
  state->busy.store(false);
  if (download) start_download(app);
}

// The full error always goes to the log; the dialog appears only for a check the user asked for
// and carries the friendlier text.
void report_check_error(host::App& app, bool silent, const std::string& error) {
  log::err("[zenuk] update check failed (silent={}): {}", silent ? "true" : "false", error);
  if (silent) return;
  auto p = UpdateDialogPayload::make("error", "Couldn't check for updates", friendly_error(error));
  p.show_ok = true;
  show_dialog(app, p);
}

// The groups are tried in order, so a message with both "404" and "connection" gets the first
// answer. Text that matches neither is shown as it is, up to 160 characters.
std::string friendly_error(std::string_view error) {
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(error.data(), static_cast<int32_t>(error.size())));
  std::string lowered;
  // Lowercasing changes the string in place, so it works on a copy; text keeps its original case
  // for the shortened message.
  icu::UnicodeString(text).toLower().toUTF8String(lowered);
  auto has_any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (lowered.find(w) != std::string::npos) return true;
    return false;
  };
  // "release json" matches the final error of query_update_server when no endpoint delivered a
  // manifest.
  if (has_any({"release json", "latest.json", "404", "not found"}))
    return "The update service isn't responding right now. Please try again in a few minutes.";
  if (has_any({"network", "timed out", "connection", "dns"}))
    return "Couldn't reach the update server. Check your connection and try again.";
  if (text.countChar32() <= 160) return std::string(error);
  std::string cut;
  // Keeps 157 code points and adds an ellipsis. moveIndex32 turns that count into a UTF-16 index,
  // so a character made of two units is not cut in half.
  text.tempSubString(0, text.moveIndex32(0, 157)).toUTF8String(cut);
  return cut + "\u2026";
}

// --- download and install ------------------------------------------------

std::int32_t progress_percent(std::uint64_t received, std::uint64_t total) {
  // Rounds to the nearest whole percent: 1 of 300 bytes is 0.33 and gives 0, 2 of 300 is 0.67 and
  // gives 1. More bytes than announced are held at 100.
  double p = std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  if (!(p >= 1.0)) return 0;  // NaN counts as nothing received
  if (p > 100.0) return 100;
  return static_cast<std::int32_t>(p);
}

namespace {

// Runs with the busy flag already claimed by start_download. Each way out gives it back, either
// through updater::fail or just before the "ready" dialog.
void download_task(host::App& app, AvailableUpdate update) {
  const std::string version = update.version;
  auto base = UpdateDialogPayload::make("downloading", "Downloading update",
                                        fmt::format("Quorvel {} is on the way\u2026", version));
  base.version = version;
  base.progress = 0;
  show_dialog(app, base);

  std::uint64_t received = 0;
  // Starts at -1, a value no percentage has, so the first computed one is always sent, even 0.
  std::int32_t last_sent = -1;
  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    received += length;
    // Without a known total there is no percentage to compute, so the dialog stays at the 0 it was
    // opened with.
    if (!total || *total == 0) return;
    std::int32_t p = progress_percent(received, *total);
    // Many chunks fall within the same percent; skipping repeats keeps the page from being flooded
    // with identical events.
    if (p == last_sent) return;
    last_sent = p;
    auto step = base;
    step.progress = p;
    // emit_state changes the content only. show_dialog would resize, move and focus the window
    // again at every step.
    emit_state(app, step);
  };
  auto on_finish = [&] {
    auto p = UpdateDialogPayload::make("extracting", "Extracting update\u2026",
                                       fmt::format("Unpacking Quorvel {}.", version));
    p.version = version;
    emit_state(app, p);
  };

  auto inst = installer(app);
  // Begins as a failure, so a missing installer takes the same error path as a failed download and
  // inst is not used further down.
  Result<std::filesystem::path> package = fail("the update installer is not available");
  try {
    if (inst) package = inst->download(update, on_chunk, on_finish);
  } catch (const std::exception& e) {
    package = quorvel::fail(e.what());
  }
  // updater::fail ends the task for the user by logging, releasing the flag and showing the error,
  // while quorvel::fail only builds an error value.
  if (!package) return updater::fail(app, package.error());

  // The task already runs on a pool thread that may block, so the install
  // runs right here; a worker that dies is a failure like any other.
  Status installed = ok();
  try {
    installed = inst->install(*package, update);
  } catch (const std::exception& e) {
    installed = quorvel::fail(e.what());
  }
  if (!installed) return updater::fail(app, installed.error());

  if (auto state = app.state<UpdaterState>()) state->busy.store(false);
  auto ready = UpdateDialogPayload::make(
      "ready", "Ready to Install",
      fmt::format("Quorvel {} will be used the next time the app starts.", version));
  ready.version = version;
  ready.progress = 100;
  show_dialog(app, ready);
}

}  // namespace

void start_download(host::App& app) {
  auto state = app.state<UpdaterState>();
  if (!state) return;
  // The claim made here passes to download_task, which releases it when the work is over.
  if (state->busy.exchange(true)) return;
  std::optional<AvailableUpdate> update;
  {
    std::lock_guard lock(state->pending_mutex);
    update = std::move(state->pending);
    // A moved-from optional still counts as filled, so without the reset a second call would find
    // an emptied update and try to download it.
    state->pending.reset();
  }
  // Nothing is waiting, for instance after the pending update was cleared, so an ordinary visible
  // check runs instead. The flag goes back first because run_check claims it again.
  if (!update) {
    state->busy.store(false);
    app.spawn_task([&app] { run_check(app, false); });
    return;
  }
  app.spawn_task([&app, update = std::move(*update)]() mutable { download_task(app, std::move(update)); });
}

// The flag is released before the dialog appears, so a retry from there is not turned away.
void fail(host::App& app, const std::string& error) {
  log::err("[zenuk] update download/install failed: {}", error);
  if (auto state = app.state<UpdaterState>()) state->busy.store(false);
  auto p = UpdateDialogPayload::make("error", "Update failed", friendly_error(error));
  p.show_ok = true;
  show_dialog(app, p);
}

// Called with the busy flag held, so it cannot remove files from under a running download. A
// returned failure is shown to the user even during a silent check; an exception is only logged.
void tidy(host::App& app) {
  Status tidied = ok();
  try {
    if (auto inst = installer(app)) tidied = inst->tidy();
  } catch (const std::exception& e) {
    log::err("[zenuk] update leftovers could not be removed: {}", e.what());
  }
  if (tidied) return;
  log::err("[zenuk] {}", tidied.error());
  auto p = UpdateDialogPayload::make("error", "An update was interrupted", friendly_error(tidied.error()));
  p.show_ok = true;
  show_dialog(app, p);
}

// Built on first use. An installer registered beforehand takes precedence and is returned as it
// is.
std::shared_ptr<Installer> installer(host::App& app) {
  if (auto registered = app.state<Installer>()) return registered;
  // Downloads go to the user's cache folder, or where the host has none, to
  // the owner-only support folder.
  std::filesystem::path work_dir;
  if (auto cache = app.app_cache_dir())
    work_dir = *cache / "updates";
  else if (auto root = user_data::support_root(app))
    work_dir = *root / "updates";
  (void)app.states().manage_shared<Installer>(make_installer(config(app), std::move(work_dir)));
  // Read back from the state instead of returning the object just made, so callers share the
  // registered one.
  return app.state<Installer>();
}

// --- the dialog window ---------------------------------------------------

host::LogicalSize dialog_size(std::string_view phase) {
  // Sizes are logical units, chosen by phase. Phases not named here, such as "up_to_date" and
  // "ready", get the last size.
  if (phase == "checking" || phase == "downloading" || phase == "extracting") return {460, 118};
  if (phase == "error") return {460, 186};
  if (phase == "available") return {540, 468};
  return {460, 158};
}

host::PhysicalPosition centred_on(const host::Monitor& monitor, host::LogicalSize size) {
  auto pw = static_cast<std::int64_t>(std::llround(size.width * monitor.scale_factor));
  auto ph = static_cast<std::int64_t>(std::llround(size.height * monitor.scale_factor));
  auto mw = static_cast<std::int64_t>(monitor.size.width);
  auto mh = static_cast<std::int64_t>(monitor.size.height);
  return {static_cast<std::int32_t>(monitor.position.x + (mw - pw) / 2),
          static_cast<std::int32_t>(monitor.position.y + (mh - ph) / 2)};
}

namespace {

// Keeps a copy of what the dialog shows; update_dialog_state, update_skip_version and
// update_relaunch read it later.
void store_shown(host::App& app, const UpdateDialogPayload& payload) {
  if (auto state = app.state<UpdaterState>()) {
    std::lock_guard lock(state->shown_mutex);
    state->shown = payload;
  }
}

host::WindowConfig dialog_window_config(host::LogicalSize size) {
  host::WindowConfig c;
  c.label = std::string(DIALOG_LABEL);
  c.title = std::string(build_settings::PRODUCT_NAME);
  c.url = "index.html";
  c.width = size.width;
  c.height = size.height;
  c.resizable = false;
  c.minimizable = false;
  c.maximizable = false;
  // Created hidden so that it does not flash at a default place; show_dialog_window shows it once
  // size and position are set.
  c.visible = false;
  c.transparent = true;
  c.decorations = false;
  c.always_on_top = true;
  c.focused = true;
  c.shadow = true;
  return c;
}

}  // namespace

// Can be called from any thread, as the window work is posted to the main thread. The payload is
// stored first, so update_dialog_state can answer before the window exists, and it is captured by
// value because the caller's object may be gone by then.
void show_dialog(host::App& app, const UpdateDialogPayload& payload) {
  store_shown(app, payload);
  auto posted = app.run_on_main_thread([&app, payload] {
    if (auto shown = show_dialog_window(app, payload); !shown)
      log::err("[zenuk] update dialog failed: {}", shown.error());
  });
  if (!posted) log::err("[zenuk] update dialog dispatch failed: {}", posted.error());
}

Status show_dialog_window(host::App& app, const UpdateDialogPayload& payload) {
  auto size = dialog_size(payload.phase);
  auto window = app.window(std::string(DIALOG_LABEL));
  // An open dialog is reused, so moving from one phase to the next resizes the same window.
  if (!window) {
    auto built = app.create_window(dialog_window_config(size));
    if (!built) {
      log::err("[zenuk] update dialog creation failed: {}", built.error());
      return quorvel::fail(built.error());
    }
    window = *built;
  }
  (void)window->set_size(size);
  std::optional<host::Monitor> monitor;
  // The dialog goes to the monitor under the cursor, or else to the primary one; if neither is
  // known, the position is left alone.
  if (auto cursor = app.cursor_position())
    monitor = app.monitor_from_point(static_cast<double>(cursor->x), static_cast<double>(cursor->y));
  if (!monitor) monitor = app.primary_monitor();
  if (monitor) (void)window->set_position(centred_on(*monitor, size));
  (void)window->show();
  (void)window->set_focus();
  (void)app.emit_to(std::string(DIALOG_LABEL), std::string(STATE_EVENT), payload.to_json());
  return ok();
}

// Updates the stored payload and notifies the page without touching the window, so a dialog the
// user has moved stays where it is.
void emit_state(host::App& app, const UpdateDialogPayload& payload) {
  store_shown(app, payload);
  (void)app.emit_to(std::string(DIALOG_LABEL), std::string(STATE_EVENT), payload.to_json());
}

void close_dialog(host::App& app) {
  if (auto state = app.state<UpdaterState>()) {
    std::lock_guard lock(state->shown_mutex);
    // Cleared even when there is no window, so a later query does not bring back an old state.
    state->shown.reset();
  }
  auto window = app.window(std::string(DIALOG_LABEL));
  if (!window) return;
  // The window handle is captured by value to stay valid until a posted call runs. If closing is
  // refused, hiding at least takes the dialog off the screen.
  auto close = [window] {
    if (!window->close()) (void)window->hide();
  };
  if (app.is_main_thread()) {
    close();
  } else if (!app.run_on_main_thread(close)) {
    // The loop is gone; nothing is left to close.
  }
}

// Affects only an update still waiting for a decision; start_download has already moved out one
// that is being downloaded.
void clear_pending(UpdaterState& state) {
  std::lock_guard lock(state.pending_mutex);
  state.pending.reset();
}

// --- commands ------------------------------------------------------------

std::optional<host::Json> update_dialog_state(UpdaterState& state) {
  // Lets a page that opened after the event was sent fetch the current payload; nullopt means that
  // no dialog is showing.
  std::lock_guard lock(state.shown_mutex);
  if (!state.shown) return std::nullopt;
  return state.shown->to_json();
}

void update_remind_later(host::App& app, UpdaterState& state) {
  UpdatePrefs prefs = load_prefs(app);
  // At second 1,000,000 this stores 1,086,400; silent checks find nothing to offer before then,
  // while a check the user asks for still does.
  prefs.remind_after = now_secs_or_zero() + REMIND_DELAY_SECS;
  save_prefs(app, prefs);
  clear_pending(state);
  close_dialog(app);
}

void update_skip_version(host::App& app, UpdaterState& state) {
  std::string version;
  {
    std::lock_guard lock(state.shown_mutex);
    // The version is taken from the dialog, so what is skipped is what the user saw. The lock
    // covers only this copy, because close_dialog takes the same mutex below.
    if (state.shown) version = state.shown->version;
  }
  // Phases such as "error" carry no version; nothing is saved for them, but the dialog still
  // closes.
  if (!version.empty()) {
    UpdatePrefs prefs = load_prefs(app);
    prefs.skipped_version = version;
    save_prefs(app, prefs);
  }
  clear_pending(state);
  close_dialog(app);
}

void update_set_auto_install(host::App& app, UpdaterState& state, bool enabled) {
  UpdatePrefs prefs = load_prefs(app);
  prefs.auto_install = enabled;
  save_prefs(app, prefs);
  std::lock_guard lock(state.shown_mutex);
  // The stored payload is kept in step so that a page asking for the state again sees the new
  // choice. No download starts from here.
  if (state.shown) state.shown->auto_install = enabled;
}

void update_dialog_close(host::App& app) {
  // Unlike the remind and skip commands this keeps the pending update, so start_download can still
  // use it.
  close_dialog(app);
}

namespace {

// Replaces auth::write_everything_kept as the last write before a relaunch when it is set.
Hook<void(host::App&)> WRITE_KEPT;
std::atomic<bool> RELAUNCH_WAITING{false};

// A recording, or a dictation still on its way to the paste, would be lost
// with the process.
bool dictation_in_progress(host::App& app) {
  return overlay::is_recording(app) || preview::is_active(app);
}

}  // namespace

void connect_before_relaunch(std::function<void(host::App&)> write_kept) {
  WRITE_KEPT.set(std::move(write_kept));
}

void update_relaunch(host::App& app) {
  // A second press while the first waits for a dictation changes nothing.
  if (RELAUNCH_WAITING.exchange(true)) return;
  auto delay = config(app).relaunch_delay;
  auto started = spawn_detached([&app, delay] {
    // The wait happens on its own thread, so the command returns at once.
    std::this_thread::sleep_for(delay);
    if (dictation_in_progress(app)) {
      UpdateDialogPayload waiting;
      if (auto state = app.state<UpdaterState>()) {
        std::lock_guard lock(state->shown_mutex);
        // Starts from the payload on screen so that phase and version stay the same and only the
        // detail line changes. With no dialog open the phase is empty and a plain "ready" payload
        // is used.
        if (state->shown) waiting = *state->shown;
      }
      if (waiting.phase.empty()) waiting = UpdateDialogPayload::make("ready", "Ready to Install", "");
      waiting.detail = "Quorvel restarts as soon as the dictation in progress is finished.";
      show_dialog(app, waiting);
      log::err("[zenuk] relaunch waits for the dictation in progress");
      while (dictation_in_progress(app)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // What a quit writes, written now: exec does not come back to write it.
    if (WRITE_KEPT.is_set())
      WRITE_KEPT(app);
    else
      auth::write_everything_kept(app);
    // The installed executable, not the image this process was started
    // from: after an install that one is the old program.
    if (auto inst = installer(app)) {
      auto relaunched = inst->relaunch();
      if (!relaunched) log::err("[zenuk] relaunch of the installed program failed: {}", relaunched.error());
    }
    // Reached when relaunch came back or there is no installer. The flag is released and the app's
    // own restart is the fallback.
    RELAUNCH_WAITING.store(false);
    app.restart();
  });
  // Without the thread nobody else would reset the flag, and every later press would be ignored.
  if (!started) RELAUNCH_WAITING.store(false);
}

}  // namespace quorvel::updater
