#pragma once

#include "host/host.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel {

// A release newer than the running one, as the update server described it.
struct AvailableUpdate {
  std::string version;          // semantic-version form, no leading "v"
  std::string current_version;  // the running application's version
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as received
  std::string target;                   // the operating-system name of the query
  std::string download_url;
  std::string signature;
  host::Json manifest;  // the whole manifest as received
};

// Everything the update dialog draws for one phase.
struct UpdateDialogPayload {
  std::string phase;
  std::string title;
  std::string detail;
  std::string version;
  std::string current_version;
  std::string notes;
  std::int32_t progress = -1;
  bool auto_install = false;
  bool show_ok = false;

  static UpdateDialogPayload make(std::string phase, std::string title, std::string detail);
  // The page's record: nine camelCase keys in a fixed order.
  host::Json to_json() const;
  bool operator==(const UpdateDialogPayload&) const = default;
};

struct UpdatePrefs {
  bool auto_install = false;
  std::string skipped_version;
  std::int64_t remind_after = 0;  // seconds since the Unix epoch
  bool operator==(const UpdatePrefs&) const = default;
};

// The pending update, the state the dialog last received and the busy flag
// shared by checks and downloads. Each slot has its own lock, held only for
// a copy in or out.
struct UpdaterState {
  mutable std::mutex pending_mutex;
  std::optional<AvailableUpdate> pending;
  mutable std::mutex shown_mutex;
  std::optional<UpdateDialogPayload> shown;
  std::atomic<bool> busy{false};

  UpdaterState() = default;
  UpdaterState(UpdaterState&& other) noexcept
      : pending(std::move(other.pending)), shown(std::move(other.shown)), busy(other.busy.load()) {}
};

namespace updater {

// Where the updater looks and what it trusts. The program uses the build
// settings; a test registers its own record in the state registry first.
struct Config {
  std::vector<std::string> endpoints;
  std::string pubkey;           // base64 of a minisign public-key file
  std::string current_version;  // semantic version of the running program
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string bundle_type = "app";
  // Neither a check nor a download may hold the busy flag for ever: a
  // transfer slower than `low_speed_bytes` a second for `stall_period`
  // fails, and a package download ends after `download_limit` in any case.
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::seconds stall_period{60};
  long low_speed_bytes = 1024;
  std::chrono::milliseconds download_limit{30 * 60 * 1000};
  std::uint64_t max_package_bytes = 512ull << 20;
  std::chrono::milliseconds relaunch_delay{250};
  // Only https is accepted, except plain http to this loopback origin
  // ("http://127.0.0.1" or with a port), which only the tests' build names.
  std::string loopback_http_origin;
};

// A manifest larger than this is refused unread.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;

// Whether the updater may fetch from this address: https, or plain http to
// the configured loopback origin; the refusal names the address.
Status check_update_address(std::string_view url, const Config& config);

Config config(host::App& app);
// "name/version" of the update component, sent as the User-Agent.
std::string user_agent(const Config& config);

struct CheckTimings {
  std::chrono::milliseconds first_delay{20'000};
  std::chrono::milliseconds interval{21'600'000};
};

// --- state and preferences
std::optional<UpdatePrefs> parse_prefs(std::string_view text);
std::string format_prefs(const UpdatePrefs& prefs);
UpdatePrefs load_prefs(host::App& app);
void save_prefs(host::App& app, const UpdatePrefs& prefs);

// --- release manifest and query
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
  std::string text() const;
};
// Leading "v" characters are dropped before the semantic version is read.
Result<Version> parse_version(std::string_view text);
// Negative, zero or positive as a sorts before, with or after b; build
// metadata counts after the pre-release.
int compare_versions(const Version& a, const Version& b);

// The endpoint with every placeholder filled, encoded forms first.
std::string fill_endpoint(std::string_view endpoint, const Config& config);
// The platform keys looked up in a manifest, in order.
std::vector<std::string> platform_keys(const Config& config);

struct ReleaseManifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<host::Json> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};
// The update server's reply as JSON; nesting deeper than the strict reader's
// limit is refused like any other undecodable body.
Result<host::Json> parse_release_body(std::string_view body);
Result<ReleaseManifest> read_release_manifest(const host::Json& json);

struct NoNewerRelease {};
using QueryOutcome = std::variant<NoNewerRelease, AvailableUpdate>;
// Asks each endpoint in turn; a failure text, no newer release, or the update.
Result<QueryOutcome> query_update_server(host::App& app);

// --- checks
void start_background_checks(host::App& app, CheckTimings timings = {});
// One check, run as a task on the host's pool; nobody waits for it.
void run_check(host::App& app, bool silent);
void report_check_error(host::App& app, bool silent, const std::string& error);
std::string friendly_error(std::string_view error);

// --- download and install
// Whole percent of a download, halves away from zero, kept within 0..100.
std::int32_t progress_percent(std::uint64_t received, std::uint64_t total);
void start_download(host::App& app);
void fail(host::App& app, const std::string& error);
// Lets the installer put right an interrupted install; the caller holds the busy flag.
void tidy(host::App& app);
// The error-value helper stays reachable beside the failure report.
using quorvel::fail;

// --- the dialog window
host::LogicalSize dialog_size(std::string_view phase);
// The outer position that centres a window of `size` logical points on the monitor.
host::PhysicalPosition centred_on(const host::Monitor& monitor, host::LogicalSize size);
void show_dialog(host::App& app, const UpdateDialogPayload& payload);
Status show_dialog_window(host::App& app, const UpdateDialogPayload& payload);
void emit_state(host::App& app, const UpdateDialogPayload& payload);
void close_dialog(host::App& app);
void clear_pending(UpdaterState& state);

// --- commands
std::optional<host::Json> update_dialog_state(UpdaterState& state);
void update_remind_later(host::App& app, UpdaterState& state);
void update_skip_version(host::App& app, UpdaterState& state);
void update_set_auto_install(host::App& app, UpdaterState& state, bool enabled);
void update_dialog_close(host::App& app);
// Restarts into the installed program once no dictation is recording or
// being processed, after writing what the program writes when it quits.
void update_relaunch(host::App& app);
// What the program writes to disk when it quits (kept history entries and
// the like); the relaunch runs it before it replaces the process. Without
// it, what a full disk kept back (history entries, a renewed session).
void connect_before_relaunch(std::function<void(host::App&)> write_kept);

}  // namespace updater
}  // namespace quorvel
