#pragma once

// The session of the one signed-in account: the access token in memory, the
// refresh token on disk, the refresh against the hosted auth service, binding
// the session to the user's local data, the sign-in roads and the notices
// that send sign-in problems to the settings window.

#include "account/speech.hpp"
#include "host/host.hpp"
#include "support/http_client.hpp"
#include "support/retry_thread.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

namespace auth {

// One result handed from the Google sign-in listener thread to whoever waits
// for it: the code, or an error text. Delivered at most once.
class LoopbackResult {
 public:
  void deliver(Result<std::string> result);
  // The result, or nullopt when none came within `limit`.
  std::optional<Result<std::string>> wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Result<std::string>> result_;
};

// Concurrent callers of one refresh share its outcome.
struct RefreshFlight;

}  // namespace auth

// One pending Google sign-in: the receiving end of its listener's result and
// the listener's port.
struct GoogleLoopbackWait {
  std::shared_ptr<auth::LoopbackResult> result;
  std::uint16_t port = 0;
};

struct GoogleLoopbackStart {
  std::uint16_t port = 0;
};

// The account state. Each field has its own lock, held only to copy or
// replace the value.
struct AuthState {
  mutable std::mutex access_token_mutex;
  std::optional<std::string> access_token;
  mutable std::mutex supabase_url_mutex;
  std::string supabase_url;
  mutable std::mutex supabase_anon_key_mutex;
  std::string supabase_anon_key;
  mutable std::mutex google_loopback_mutex;
  std::optional<GoogleLoopbackWait> google_loopback;

  // A renewed refresh token that could not be written yet. The service has
  // already spent the one on disk, so this one is the session until a later
  // write succeeds.
  mutable std::mutex unsaved_refresh_token_mutex;
  std::optional<std::string> unsaved_refresh_token;
  // The file it is for, so that a later try needs nothing else.
  std::filesystem::path unsaved_refresh_token_path;
  // While one is kept, a thread tries it again every interval; it ends once
  // it is written, dropped, or the state goes. Guarded by the mutex above.
  RetryThread token_retry;
  // Serialises every write and removal of the token file with keeping one:
  // an older token is never written over a newer one.
  std::mutex token_file_mutex;

  // The refresh requests under way, one per refresh token, and the bearer's
  // refresh road, so that concurrent callers wait for the one running and a
  // rotating token is never spent twice.
  mutable std::mutex flights_mutex;
  std::shared_ptr<auth::RefreshFlight> refresh_flight;
  std::shared_ptr<auth::RefreshFlight> bearer_flight;

  // The last token file refused for its kind or contents, so that a file
  // read again and again (every status check reads it) is reported once.
  mutable std::mutex refused_token_file_mutex;
  std::string refused_token_file;

  // The session (its generation) whose preferences were last pulled: each
  // session pulls once, however often the settings window asks for it.
  mutable std::mutex pulled_session_mutex;
  std::optional<std::uint64_t> pulled_session;

  AuthState() = default;
  AuthState(AuthState&& other) noexcept
      : access_token(std::move(other.access_token)),
        supabase_url(std::move(other.supabase_url)),
        supabase_anon_key(std::move(other.supabase_anon_key)),
        token_retry(other.token_retry.interval) {}
  ~AuthState();
};

// The session as the pages see it.
struct AuthSessionView {
  bool logged_in = false;
  std::optional<std::string> email;
  std::optional<std::string> user_id;
  bool cloud_mode = true;
};

struct AuthSessionStatus {
  bool cloud_mode = true;
  bool supabase_configured = false;
  bool has_access_token = false;
  bool has_refresh_token = false;
  bool access_token_expired = false;
};

// The token endpoint's reply to a successful grant.
struct RefreshResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
};

// The auth service's error body; every field may be missing.
struct GotrueErrorBody {
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  std::optional<std::string> msg;
  std::optional<std::string> message;
  std::optional<std::string> error_code;
};

enum class SettingsNoticeKind { Auth };

struct SettingsNoticePayload {
  SettingsNoticeKind kind = SettingsNoticeKind::Auth;
  std::string message;
};

namespace auth {

// Begins every failure that comes from an unreachable or failing service.
inline constexpr std::string_view CANT_REACH =
    "Can't reach the sign-in service right now. Check your connection and try again.";
inline constexpr std::string_view NOT_CONFIGURED = "Supabase is not configured.";
inline constexpr std::string_view SIGNED_IN_ELSEWHERE =
    "You've been signed out because this account was signed in on another device.";
inline constexpr std::string_view SESSION_REVOKED_EVENT = "auth:session-revoked";
// The error of a request whose session was signed out, revoked or replaced
// before its reply came; the reply changed nothing.
inline constexpr std::string_view SESSION_MOVED_ON = "The session changed while the request was under way.";

// The token file: what is read of it at most, and the longest token taken.
inline constexpr std::size_t TOKEN_FILE_READ_LIMIT = 4096;
inline constexpr std::size_t TOKEN_LENGTH_LIMIT = 2048;

// Waits and time limits; tests shrink them.
struct Timings {
  std::chrono::milliseconds refresh_timeout{30'000};
  std::chrono::milliseconds password_timeout{20'000};
  std::chrono::milliseconds password_resend_delay{400};
  std::chrono::milliseconds claim_timeout{15'000};
  std::chrono::milliseconds exchange_timeout{25'000};
  std::chrono::milliseconds google_wait{300'000};
  std::chrono::milliseconds google_shutdown_wait{500};
  std::chrono::milliseconds browser_read_limit{5'000};
};
Timings timings();
void set_timings(const Timings& timings);

// --- state and refresh-token store

Result<std::optional<std::string>> load_refresh_token(host::App& app);
// The token a token file's contents hold, or why they are refused.
Result<std::string> refresh_token_from_file_text(std::string_view contents);
Status store_refresh_token(host::App& app, const std::string& token);
// Writes a renewed refresh token that could only be kept in memory; run
// whenever the process or the session is about to end. Ok when none is kept.
Status write_kept_refresh_token(host::App& app);
// What a full disk kept in memory (history entries, a renewed refresh token)
// written now; failures are logged. Run at every end of the process or the
// session.
void write_everything_kept(host::App& app);
Status clear_refresh_token(host::App& app);
std::optional<std::string> access_token(host::App& app);
void invalidate_access_token(host::App& app);

std::optional<nlohmann::json> jwt_payload_json(std::string_view token);
bool access_token_expired(std::string_view token);
std::optional<std::string> decode_user_id(std::string_view token);
bool supabase_is_configured(std::string_view url, std::string_view key);

Result<RefreshResponse> read_refresh_response(std::string_view body);

// --- session

// Stores the service address and key and restores a saved session.
void init(host::App& app, std::string supabase_url, std::string supabase_anon_key);

// True for the texts of an unreachable or failing service, which never end
// a saved session.
bool is_transient_error(std::string_view error);

// With a generation, the renewed refresh token is stored only while the
// session is still that one; otherwise the reply is dropped and the error is
// SESSION_MOVED_ON.
Result<std::string> refresh_access_token(host::App& app, const std::string& refresh_token,
                                         std::optional<std::uint64_t> generation = std::nullopt);

// An access token and the session generation it belongs to.
struct SessionBearer {
  std::string access_token;
  std::uint64_t generation = 0;
};
Result<SessionBearer> session_bearer(host::App& app);
Result<std::string> bearer_or_refresh(host::App& app);
Status bind_session_user(host::App& app, const std::string& access_token);
void rollback_session(host::App& app, AuthState& state);
// The service no longer honours the session: forget it locally, put the data
// in the signed-out state and tell the pages.
void revoke_session(host::App& app);
// revoke_session for the session of `generation` only: false, with nothing
// changed, when another session is current by now.
bool revoke_session_if_current(host::App& app, std::uint64_t generation);
// invalidate_access_token for the session of `generation` only.
bool invalidate_access_token_if_current(host::App& app, std::uint64_t generation);
AuthSessionView session_view(const std::optional<std::string>& access_token, bool signed_in);
bool is_locally_logged_in(host::App& app);

// --- settings notices

std::optional<SettingsNoticeKind> settings_notice_kind_for_error(const SpeechError& error);
std::optional<SettingsNoticeKind> settings_notice_kind_for_message(std::string_view message);
// Closes an active preview, presents settings and shows the notice there.
void open_settings_with_notice(host::App& app, SettingsNoticeKind kind, const std::string& message);
// The newest notice, kept until the settings page takes it: one sent while
// the page still loads reaches it all the same.
std::optional<SettingsNoticePayload> take_settings_notice();

// What a notice asks of the modules above the session: closing the preview
// under way and, on the main thread, bringing the settings window forward.
// The start-up connects both; an unconnected step does nothing.
struct NoticeLink {
  std::function<void(host::App&)> close_preview;
  std::function<void(host::App&)> present_settings;
};
void connect(NoticeLink link);

// Where the preference pull that ends a sign-in or restore runs. The
// start-up hands it to a thread of its own, so the session reaches the page
// as soon as the user is bound; unconnected, it runs on the caller's thread.
void connect_preference_pull(std::function<void(host::App&)> run);

// --- sign-in roads

// The token pair of a password grant.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

Result<TokenPair> gotrue_password_grant(const std::string& supabase_url, const std::string& anon_key,
                                        const std::string& email, const std::string& password);
std::optional<GotrueErrorBody> read_gotrue_error_body(std::string_view body);
std::optional<std::string> gotrue_auth_error_message(const GotrueErrorBody& body);

Result<std::string> handoff_code_from_http_request(std::string_view request);
void shutdown_google_loopback(GoogleLoopbackWait wait);

Status claim_session_best_effort(const std::string& access_token);

// The status as "503 Service Unavailable", or "599 <unknown status code>".
std::string status_with_reason(long status);

// Pieces the account sources share.
namespace detail {
// A client of its own for one sign-in request, limited to `limit` overall.
Result<http_client::Client> make_client(std::chrono::milliseconds limit);
// The service address without trailing '/', then the token endpoint.
std::string token_endpoint(std::string_view supabase_url, std::string_view grant);
// 408, 429 and 5xx: the service is failing, not refusing.
bool is_upstream_failure(long status);
}  // namespace detail

// --- command handlers

Result<host::Json> auth_get_config(AuthState& state);
AuthSessionView auth_get_session(host::App& app, AuthState& state);
AuthSessionStatus auth_session_status(host::App& app, AuthState& state);
Result<AuthSessionView> auth_try_restore(host::App& app);
Result<AuthSessionView> auth_set_session(host::App& app, AuthState& state, const std::string& access_token,
                                         const std::string& refresh_token);
Result<AuthSessionView> auth_sign_in_password(host::App& app, const std::string& email,
                                              const std::string& password);
Result<AuthSessionView> auth_exchange_handoff(host::App& app, AuthState& state, const std::string& code);
Result<GoogleLoopbackStart> auth_start_google_loopback(AuthState& state);
Result<std::string> auth_wait_google_loopback(AuthState& state);
void auth_cancel_google_loopback(AuthState& state);
Status auth_logout(host::App& app, AuthState& state);

host::Json to_json(const AuthSessionView& view);
host::Json to_json(const AuthSessionStatus& status);
host::Json to_json(const GoogleLoopbackStart& start);
host::Json to_json(const SettingsNoticePayload& payload);
std::string_view to_string(SettingsNoticeKind kind);

}  // namespace auth
}  // namespace quorvel
