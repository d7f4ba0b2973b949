#pragma once

// The client of the maker's backend and of the batch recognition provider:
// the bearer step, the senders and the one error policy, the recognition
// grant, dictation, completion and polish, the mode catalog and the desktop
// preferences, and the connection keep-alive.

#include "account/api_records.hpp"
#include "account/desktop_prefs.hpp"
#include "account/speech.hpp"
#include "data/config.hpp"
#include "host/host.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// One recognition grant, or the lack of one.
struct CachedGrant {
  enum class Kind { Empty, Pending, Direct, Live, Unavailable };
  Kind kind = Kind::Empty;
  // Direct and Live only: the provider token as sent, and the model to use.
  std::string token;
  std::string model;

  static CachedGrant direct(std::string token, std::string model) {
    return {Kind::Direct, std::move(token), std::move(model)};
  }
  static CachedGrant live(std::string token, std::string model) {
    return {Kind::Live, std::move(token), std::move(model)};
  }
  bool operator==(const CachedGrant&) const = default;
};

// The cached recognition grant of the process. Lock `mutex` only to look
// at, take or replace the grant.
struct SttTokenSlot {
  using Kind = CachedGrant::Kind;
  mutable std::mutex mutex;
  Kind kind = Kind::Empty;
  // The provider token and model of a Direct or Live grant.
  std::string token;
  std::string model;
  // Moves at every prefetch; a grant thread stores its outcome only while
  // the slot still carries the generation it was started for.
  std::uint64_t generation = 0;

  SttTokenSlot() = default;
  SttTokenSlot(SttTokenSlot&& other) noexcept
      : kind(other.kind),
        token(std::move(other.token)),
        model(std::move(other.model)),
        generation(other.generation) {}

  // With `mutex` held.
  CachedGrant grant_locked() const { return {kind, token, model}; }
  void set_locked(CachedGrant grant) {
    kind = grant.kind;
    token = std::move(grant.token);
    model = std::move(grant.model);
  }

  CachedGrant look() const {
    std::lock_guard lock(mutex);
    return grant_locked();
  }
  void set(CachedGrant grant) {
    std::lock_guard lock(mutex);
    set_locked(std::move(grant));
  }
};

namespace zenuk_api {

template <typename T>
using SpeechResult = std::expected<T, SpeechError>;

// Where the requests go. The defaults are the build settings; tests point
// them at loopback peers.
struct Endpoints {
  // https origin without a trailing slash.
  std::string backend_url;
  // The provider's origin followed by "/v1/speech-to-text".
  std::string batch_url;
  // Host name of the live recognition WebSocket.
  std::string live_host;
};
Endpoints endpoints();
void set_endpoints(Endpoints endpoints);

// Waits and limits; tests shrink them.
struct Timings {
  std::chrono::milliseconds pause_resend{1000};
  std::chrono::milliseconds pending_grant_wait{800};
  std::chrono::milliseconds pending_grant_poll{40};
  std::chrono::milliseconds keepalive_period{45'000};
  std::chrono::milliseconds health_timeout{5'000};
  std::chrono::milliseconds put_timeout{20'000};
  // The preference pull after a sign-in: never the shared client's long
  // limit, so a held backend cannot keep a session waiting for its settings.
  std::chrono::milliseconds pull_timeout{20'000};
  std::chrono::milliseconds batch_timeout{120'000};
};
Timings timings();
void set_timings(Timings timings);
// Ends the keep-alive loops started so far, so one test's loop never pings
// the next test's backend.
void reset_for_tests();

// Messages of the error policy.
inline constexpr std::string_view SIGN_IN_TO_USE = "Sign in to use Quorvel.";
inline constexpr std::string_view SIGNED_OUT_ELSEWHERE =
    "You've been signed out because this account was signed in on another device.";
inline constexpr std::string_view CANT_REACH_SIGN_IN =
    "Can't reach the sign-in service right now. Check your connection and try again.";
inline constexpr std::string_view NO_CONNECTION = "No connection. Your recording was discarded.";
// For requests that carry no recording.
inline constexpr std::string_view NO_CONNECTION_PLAIN = "No connection. Check your network and try again.";
inline constexpr std::string_view SERVER_ERROR = "Something went wrong on our side. Try again.";
inline constexpr std::string_view SIGN_IN_AGAIN = "Please sign in again.";
inline constexpr std::string_view RATE_LIMITED = "Too many requests. Wait a few seconds.";
inline constexpr std::string_view AUDIO_TOO_LONG =
    "Recording too long. The transcription service could not process this clip.";
inline constexpr std::string_view CONFIRM_EMAIL =
    "Confirm your email address before using Quorvel. Open the link we sent you, then sign in again.";

// A status and body text; the body is empty when it could not be read.
struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

// --- requests and error policy

// The access token for one backend call, or the sign-in error.
SpeechResult<std::string> bearer(host::App& app);
// One authorised request; a request without reply is sent once more at once.
SpeechResult<Reply> send_json(const std::string& token, const std::string& method, const std::string& url,
                              const std::optional<std::string>& body);
// One authorised GET, never resent; within `timeout` when one is given.
SpeechResult<Reply> send_get(const std::string& token, const std::string& url,
                             std::optional<std::chrono::milliseconds> timeout = std::nullopt);
// One authorised PUT with a JSON body, within its own time limit, never resent.
SpeechResult<Reply> send_put_json(const std::string& token, const std::string& url,
                                  const nlohmann::json& body);

// The error of a reply whose status is not 2xx.
SpeechError parse_error_response(std::uint16_t status, std::string_view body);
// The error for one of the backend's error codes.
SpeechError map_api_error(std::string_view code, std::string_view message);
// True when the error says the session was ended elsewhere or the e-mail
// address is not confirmed.
bool is_revoked_session(const SpeechError& error);
// Ends the local session for a revoked-session error; gives the error back.
// With a generation, only that session is ended: a late answer to a request
// of an earlier session leaves the current one alone.
SpeechError handle_auth_error(host::App& app, SpeechError error,
                              std::optional<std::uint64_t> generation = std::nullopt);
// The same error, with the no-connection text that speaks of no recording.
SpeechError without_recording(SpeechError error);

void start_connection_keepalive();
void ping_api_health();

// --- recognition grant

// Marks the slot pending and fetches a grant on "quorvel-stt-token";
// returns at once.
void prefetch_stt_token(host::App& app);
// A Direct or Live grant, none, or the request's error.
SpeechResult<std::optional<CachedGrant>> fetch_stt_token(host::App& app);

// --- dictation, completion and polish

SpeechResult<DictateResult> dictate(host::App& app, const std::vector<std::uint8_t>& wav,
                                    const Profile& profile);
SpeechResult<DictateResult> dictate_proxy(host::App& app, const std::vector<std::uint8_t>& wav,
                                          const Profile& profile, bool prefer_fallback);
SpeechResult<Reply> send_dictate(const std::string& token, const std::string& url,
                                 const std::vector<std::uint8_t>& wav, const Profile& profile,
                                 bool prefer_fallback);
SpeechResult<DictateResult> complete_dictate(host::App& app, const Profile& profile,
                                             const std::string& transcript, std::uint32_t sample_count,
                                             std::optional<double> audio_duration_seconds,
                                             std::uint64_t stt_ms, const std::string& default_stt_model,
                                             bool skip_polish);
SpeechResult<DictateResult> complete_from_live_transcript(host::App& app, const Profile& profile,
                                                          const std::string& transcript,
                                                          std::uint32_t sample_count,
                                                          double audio_duration_seconds,
                                                          const std::string& live_model,
                                                          std::uint64_t live_stt_ms, bool skip_polish);
SpeechResult<polish::PolishResult> polish_written(host::App& app, const Profile& profile,
                                                  const std::string& text);
DictateResult dictate_result_from_body(const DictateResponse& reply, std::optional<std::uint64_t> stt_ms,
                                       std::string route, const std::string& default_stt_provider,
                                       const std::string& default_stt_model);
// The text trimmed of white space, or the default when nothing remains.
std::string nonempty(std::string_view text, const std::string& fallback);

// --- direct batch recognition

struct ScribeOutcome {
  std::optional<double> speech_duration_seconds;
  std::string transcript;
  std::uint64_t request_ms = 0;
  std::uint32_t sample_count = 1;
  std::uint64_t conversion_ms = 0;
};
SpeechResult<ScribeOutcome> scribe_direct(const std::vector<std::uint8_t>& wav, const Profile& profile,
                                          const std::string& token, const std::string& model);
bool direct_stt_fallbackable(const SpeechError& error);
// The `language_code` form value for a profile language, or none.
std::optional<std::string> batch_language_code(std::string_view language);

// --- mode catalog and desktop preferences

SpeechResult<std::vector<ModeCatalogEntry>> fetch_mode_catalog(host::App& app);
host::Json to_json(const ModeCatalogEntry& entry);

// The stored preferences of the signed-in user (a 404 is a reply without
// payload).
SpeechResult<DesktopPrefsResponse> fetch_desktop_prefs(host::App& app);
// Sends this machine's preferences; with a generation, only under that
// session (the body was taken from its configuration).
SpeechResult<DesktopPrefsResponse> put_desktop_prefs(host::App& app, const DesktopPrefsPut& body,
                                                     std::optional<std::uint64_t> generation = std::nullopt);

}  // namespace zenuk_api
}  // namespace quorvel
