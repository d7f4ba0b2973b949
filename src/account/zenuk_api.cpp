/*
 * Sends recordings, transcripts and account requests to the backend, and audio straight to a
 * recognition provider when a grant allows it. A background fetch fills the shared grant slot;
 * dictate takes a direct grant from it, recognises the clip and has the backend complete the text,
 * or sends the whole clip to the backend. Backend calls obtain a session bearer first, then pass a
 * sender to one of two resend policies, which turn a final bad status into a SpeechError.
 * Endpoints, timings and the keep-alive generation are shared by threads behind one mutex and
 * handed out as copies.
 */
#include "account/zenuk_api.hpp"

#include "account/auth.hpp"
#include "audio/audio.hpp"
#include "build_settings.hpp"
#include "data/user_data.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/threads.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

namespace quorvel::zenuk_api {
namespace {

using Clock = std::chrono::steady_clock;

// Detached threads (the keep-alive, grant and push threads) may still read
// these while the process exits, so they are never destroyed.
struct Settings {
  // Guards every field below. It is not recursive, so code that holds it must call
  // endpoints_locked() and never endpoints() or timings(), which would lock it again.
  std::mutex mutex;
  // Empty until set_endpoints is called; until then the build settings supply the addresses.
  std::optional<Endpoints> endpoints;
  Timings timings;
  // A keep-alive loop runs while this is the value it started with.
  std::uint64_t keepalive_generation = 0;
};
// The function-local static is initialised once even when several threads arrive together, and the
// pointer is never deleted, so no destructor runs at exit.
Settings& settings() {
  static Settings* kept = new Settings;
  return *kept;
}
// With the settings' mutex held.
Endpoints endpoints_locked() {
  // An override replaces all the addresses as a set. A field left empty in it stays empty and is
  // not filled from the build settings.
  if (settings().endpoints) return *settings().endpoints;
  return {std::string(build_settings::BACKEND_URL),
          std::string(build_settings::ELEVENLABS_ORIGIN) + "/v1/speech-to-text",
          std::string(build_settings::SONIOX_HOST)};
}

// Builds an error the client found itself, hence no backend code.
SpeechError error_of(std::string_view message, bool terminal) {
  return SpeechError{std::string(message), std::nullopt, terminal};
}
// The text matters as well as the flag: dictate_proxy compares against NO_CONNECTION to recognise
// a missing reply, and without_recording replaces it for calls that carry no audio.
SpeechError no_connection() {
  return error_of(NO_CONNECTION, true);
}
// Not terminal, so the user may be offered another attempt.
SpeechError server_error() {
  return error_of(SERVER_ERROR, false);
}

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}
// The statuses that earn a pause resend. 429 is not among them, so a rate-limited request is not
// sent again.
bool is_pause_status(std::uint16_t status) {
  return status == 408 || (status >= 500 && status <= 599);
}

// "503 Service Unavailable", the form the retry lines use.
std::string status_text(std::uint16_t status) {
  return auth::status_with_reason(status);
}

std::string bearer_header(const std::string& token) {
  return "Bearer " + token;
}

// Clamps before narrowing, because a plain cast would wrap: 65736 would become 200 and pass for
// success. Negative values become 0.
std::uint16_t status_of(long status) {
  return static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
}

// Both readings come from the steady clock, so a change of the system time cannot make the
// difference negative.
std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Joins without adding a separator, so the path must start with a slash.
std::string backend(std::string_view path) {
  return endpoints().backend_url + std::string(path);
}

// The reason is logged here because the callers drop it: transmit reports the caller's own error
// instead, and the health ping just gives up.
Result<http_client::Client> client() {
  auto c = http_client::shared_client();
  if (!c) log::err("[quorvel] {}", c.error());
  return c;
}

// One transmission on the shared client; no reply is the error.
SpeechResult<Reply> transmit(const http_client::Request& request, SpeechError on_no_reply) {
  // Any HTTP status counts as a reply here, even a 500. Only a client that could not be set up or
  // a send without an outcome gives on_no_reply, so callers must still check the status.
  auto c = client();
  if (!c) return std::unexpected(on_no_reply);
  auto outcome = c->send(request);
  if (!outcome) return std::unexpected(on_no_reply);
  return Reply{status_of(outcome->status), std::move(outcome->body)};
}

// nlohmann throws when a string is not valid UTF-8. Catching it here turns bad text into an
// ordinary failure, which matters in the prefetch thread, where an escaping exception would end
// the process.
Result<std::string> dump(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// The bearer of one request with the session it belongs to: what the reply
// does to the session (a revocation, a sign-in resend) it does only while
// that session is still current.
SpeechResult<auth::SessionBearer> session_bearer(host::App& app);

using Sender = std::function<SpeechResult<Reply>(const std::string& token)>;
using PauseLine = std::function<void(std::uint16_t status)>;

// The common resend policy once the first transmission has an outcome:
// one pause resend for 408 and 5xx (unless it was already spent), one
// sign-in resend with a fresh token for "Please sign in again.".
SpeechResult<Reply> apply_policy(host::App& app, const auth::SessionBearer& bearer, const Sender& send,
                                 SpeechResult<Reply> first, bool pause_allowed, const PauseLine& pause_line) {
  // A missing reply is final at this point, since the senders or their callers have already made
  // their own transport retries.
  if (!first) return first;
  if (is_success(first->status)) return first;
  const std::string& token = bearer.access_token;
  std::uint16_t status = first->status;
  SpeechError error = parse_error_response(status, first->body);
  // A caller that already paused and resent passes pause_allowed as false, which counts as having
  // spent the one pause.
  bool pause_spent = !pause_allowed;
  // Runs at most twice, because only the pause branch continues and it can be taken once. For
  // example, a 503 leads to a pause and a resend; if that returns 401, the second round takes the
  // sign-in branch, which always returns.
  for (;;) {
    // Checked first, since neither a pause nor a fresh token helps once the backend has ended the
    // session.
    if (is_revoked_session(error))
      return std::unexpected(handle_auth_error(app, std::move(error), bearer.generation));
    // Compares the message rather than the status, so a 401 with an unreadable body and a reply
    // whose code is UNAUTHORIZED both lead here.
    if (error.message == SIGN_IN_AGAIN) {
      // A request of an ended session is never resent under the next one.
      if (!auth::invalidate_access_token_if_current(app, bearer.generation)) return std::unexpected(error);
      // The old token was just invalidated, so this has to obtain another one. The session may
      // also change in between, which is why the generation is compared again before sending.
      auto fresh = session_bearer(app);
      if (!fresh) return std::unexpected(fresh.error());
      if (fresh->generation != bearer.generation) return std::unexpected(error);
      auto again = send(fresh->access_token);
      if (!again || is_success(again->status)) return again;
      // The outcome of the sign-in resend is final: a 503 here gets no pause even if none was
      // spent. The revocation is tied to the fresh bearer's generation.
      return std::unexpected(
          handle_auth_error(app, parse_error_response(again->status, again->body), fresh->generation));
    }
    // Looks at the HTTP status, not at the mapped error, so a 5xx is resent even when its body
    // carries a backend code.
    if (is_pause_status(status) && !pause_spent) {
      pause_spent = true;
      if (pause_line) pause_line(status);
      std::this_thread::sleep_for(timings().pause_resend);
      auto again = send(token);
      if (!again || is_success(again->status)) return again;
      // Both must be replaced together, because the next round judges the resend and no longer the
      // first reply.
      status = again->status;
      error = parse_error_response(status, again->body);
      continue;
    }
    return std::unexpected(std::move(error));
  }
}

// The policy of the catalog and preference requests: success as the caller
// says, one sign-in resend, never a pause resend.
SpeechResult<Reply> account_policy(host::App& app, const Sender& send,
                                   const std::function<bool(std::uint16_t)>& succeeded,
                                   bool revoke_after_resend, std::optional<std::uint64_t> generation) {
  auto token = session_bearer(app);
  if (!token) return std::unexpected(token.error());
  // The caller's data belongs to one session; under another it is not sent.
  if (generation && token->generation != *generation) return std::unexpected(error_of(SIGN_IN_TO_USE, true));
  // The caller's predicate decides what success is; fetch_desktop_prefs, for one, accepts 404 and
  // reads it itself.
  auto reply = send(token->access_token);
  if (!reply || succeeded(reply->status)) return reply;
  // An unlisted status with an unreadable body maps to the NO_CONNECTION text meant for dictation,
  // so it is swapped for the plain wording before the user sees it.
  SpeechError error = without_recording(parse_error_response(reply->status, reply->body));
  if (is_revoked_session(error))
    return std::unexpected(handle_auth_error(app, std::move(error), token->generation));
  if (error.message != SIGN_IN_AGAIN) return std::unexpected(std::move(error));
  if (!auth::invalidate_access_token_if_current(app, token->generation)) return std::unexpected(error);
  auto fresh = session_bearer(app);
  if (!fresh) return std::unexpected(fresh.error());
  if (fresh->generation != token->generation) return std::unexpected(error);
  auto again = send(fresh->access_token);
  if (!again || succeeded(again->status)) return again;
  SpeechError last = without_recording(parse_error_response(again->status, again->body));
  // With revoke_after_resend false, a revocation reported only by the second reply is returned as
  // an error but leaves the session alone. The mode catalog asks for that; both preference calls
  // pass true.
  if (revoke_after_resend) last = handle_auth_error(app, std::move(last), fresh->generation);
  return std::unexpected(std::move(last));
}

// Folds only A to Z, so the result does not depend on the locale. Texts of different length
// compare unequal.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Keeps the unreserved URL characters and writes every other byte as a percent sign and two
// upper-case hex digits: a plus sign, byte 0x2B, becomes %2B. The loop variable must stay
// unsigned, or bytes from 0x80 up would give negative table indexes.
std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

// Copies by iterator range, so zero bytes inside audio are kept.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// --- settings

Endpoints endpoints() {
  std::lock_guard lock(settings().mutex);
  return endpoints_locked();
}

// Affects requests whose address is built afterwards. A running keep-alive loop picks it up on its
// next round.
void set_endpoints(Endpoints e) {
  std::lock_guard lock(settings().mutex);
  settings().endpoints = std::move(e);
}

Timings timings() {
  std::lock_guard lock(settings().mutex);
  return settings().timings;
}

void set_timings(Timings t) {
  std::lock_guard lock(settings().mutex);
  settings().timings = t;
}

// Ends running keep-alive loops by making their generation stale. It does not wait for them, and
// it leaves the endpoints and timings as they were set.
void reset_for_tests() {
  std::lock_guard lock(settings().mutex);
  ++settings().keepalive_generation;
}

// --- requests and error policy

SpeechResult<std::string> bearer(host::App& app) {
  auto token = session_bearer(app);
  if (!token) return std::unexpected(token.error());
  return std::move(token->access_token);
}

namespace {

// Turns the sign-in layer's error text into one of three terminal errors. CANT_REACH_SIGN_IN is
// matched as a prefix, so any detail after it reaches the log but not the user; every unrecognised
// text becomes SIGN_IN_TO_USE.
SpeechResult<auth::SessionBearer> session_bearer(host::App& app) {
  auto token = auth::session_bearer(app);
  if (token) return std::move(*token);
  const std::string& text = token.error();
  log::err("[quorvel] API auth: {}", text);
  if (text == SIGNED_OUT_ELSEWHERE) return std::unexpected(error_of(SIGNED_OUT_ELSEWHERE, true));
  if (text.starts_with(CANT_REACH_SIGN_IN)) return std::unexpected(error_of(CANT_REACH_SIGN_IN, true));
  return std::unexpected(error_of(SIGN_IN_TO_USE, true));
}

}  // namespace

// Retries at once when no reply came, but returns any HTTP status to the policy untouched. Under
// apply_policy the first send, the pause resend and the sign-in resend can each use two
// transmissions, so one call may transmit up to six times.
SpeechResult<Reply> send_json(const std::string& token, const std::string& method, const std::string& url,
                              const std::optional<std::string>& body) {
  http_client::Request request{
      .method = method, .url = url, .headers = {{"Authorization", bearer_header(token)}}};
  if (body) request.body = http_client::Body{*body, "application/json"};
  auto first = transmit(request, no_connection());
  if (first) return first;
  log::err("[quorvel] {} transport error; retrying once", url);
  return transmit(request, no_connection());
}

// A single transmission with no transport retry, unlike send_json. The plain wording is used
// because no recording is at stake.
SpeechResult<Reply> send_get(const std::string& token, const std::string& url,
                             std::optional<std::chrono::milliseconds> timeout) {
  http_client::Request request{
      .method = "GET", .url = url, .headers = {{"Authorization", bearer_header(token)}}, .timeout = timeout};
  return transmit(request, error_of(NO_CONNECTION_PLAIN, true));
}

// Sent once per call; a body that cannot be serialised fails before anything is transmitted.
SpeechResult<Reply> send_put_json(const std::string& token, const std::string& url,
                                  const nlohmann::json& body) {
  auto text = dump(body);
  if (!text) return std::unexpected(server_error());
  http_client::Request request{.method = "PUT",
                               .url = url,
                               .headers = {{"Authorization", bearer_header(token)}},
                               .body = http_client::Body{std::move(*text), "application/json"},
                               .timeout = timings().put_timeout};
  return transmit(request, error_of(NO_CONNECTION_PLAIN, true));
}

// A readable backend error body wins over the status, which is used only as a fallback. Without
// such a body, 401 asks for sign-in, 502 gives the retryable server error, and 404 falls through
// to the terminal connection error.
SpeechError parse_error_response(std::uint16_t status, std::string_view body) {
  if (auto read = read_error_body(body)) return map_api_error(read->error.code, read->error.message);
  switch (status) {
    case 401: return map_api_error("UNAUTHORIZED", "Unauthorized");
    // A 403 whose body is not the backend's own (a proxy, a captive portal)
    // says nothing about the account, so it must not end the session.
    case 403: return server_error();
    case 429: return map_api_error("RATE_LIMITED", body);
    default: break;
  }
  if (status >= 500 && status <= 599) return server_error();
  return no_connection();
}

// Starts as a terminal server error; known codes replace only the text, and an unknown code keeps
// the text but becomes retryable. VALIDATION_ERROR shows the backend's message unchanged, while
// RATE_LIMITED, UNAUTHORIZED and AUDIO_TOO_LONG ignore it.
SpeechError map_api_error(std::string_view code, std::string_view message) {
  SpeechError e{std::string(SERVER_ERROR), std::string(code), true};
  if (code == "RATE_LIMITED") {
    e.message = RATE_LIMITED;
  } else if (code == "UNAUTHORIZED") {
    e.message = SIGN_IN_AGAIN;
  } else if (code == "AUDIO_TOO_LONG") {
    e.message = AUDIO_TOO_LONG;
  } else if (code == "VALIDATION_ERROR") {
    e.message = message;
  } else if (code == "SESSION_SUPERSEDED") {
    e.message = text::is_blank(message) ? std::string(SIGNED_OUT_ELSEWHERE) : std::string(message);
  } else if (code == "EMAIL_NOT_CONFIRMED") {
    e.message = text::is_blank(message) ? std::string(CONFIRM_EMAIL) : std::string(message);
  } else {
    e.terminal = false;
  }
  return e;
}

// Searches for phrases instead of comparing whole texts, because map_api_error may pass on the
// backend's own sentence. The code field is not consulted. direct_stt_fallbackable looks for the
// same phrases, so change both together.
bool is_revoked_session(const SpeechError& error) {
  return error.message.find("signed in on another device") != std::string::npos ||
         error.message.find("Confirm your email address") != std::string::npos;
}

// Returns the error unchanged in every case; ending the session is a side effect. Without a
// generation the request is taken to belong to the session that is current now, so callers that
// hold a bearer should pass its generation.
SpeechError handle_auth_error(host::App& app, SpeechError error, std::optional<std::uint64_t> generation) {
  if (!is_revoked_session(error)) return error;
  // The backend answers a request of an earlier session this way because a
  // newer sign-in superseded it: that newer session stays.
  (void)auth::revoke_session_if_current(app, generation.value_or(user_data::session_generation(app)));
  return error;
}

SpeechError without_recording(SpeechError error) {
  if (error.message == NO_CONNECTION) error.message = NO_CONNECTION_PLAIN;
  return error;
}

namespace {

// Carries no bearer and reports nothing to the caller: a failed ping or a bad status is only
// logged, and the loop goes on.
void ping_health_at(const std::string& url) {
  auto c = client();
  if (!c) return;
  auto outcome = c->send({.method = "GET", .url = url, .timeout = timings().health_timeout});
  if (!outcome) {
    log::err("[quorvel] api keep-alive failed: {}", outcome.error().message);
  } else if (!is_success(status_of(outcome->status))) {
    log::err("[quorvel] api keep-alive status={}", outcome->status);
  }
}

// The address to ping, read together with the check that the loop is still
// current, so a loop that was ended never reaches the endpoints set after.
std::optional<std::string> keepalive_url(std::uint64_t generation) {
  std::lock_guard lock(settings().mutex);
  if (settings().keepalive_generation != generation) return std::nullopt;
  // The mutex is already held, so the locked variant has to be used here.
  return endpoints_locked().backend_url + "/health";
}

}  // namespace

// Pings once on the calling thread, which may block for up to the health timeout.
void ping_api_health() {
  ping_health_at(backend("/health"));
}

// Each call starts another loop and does not end an earlier one, since the generation changes only
// in reset_for_tests.
void start_connection_keepalive() {
  // libcurl's (and OpenSSL's) one-time set-up runs here, on the starting
  // thread, rather than in the new thread while the process may be exiting.
  (void)client();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(settings().mutex);
    // Read before the thread starts, so a reset that comes in between already makes the new loop
    // stale and it leaves without a ping.
    generation = settings().keepalive_generation;
  }
  (void)spawn_named("quorvel-api-keepalive", [generation] {
    for (;;) {
      auto url = keepalive_url(generation);
      if (!url) return;
      ping_health_at(*url);
      // Warms the resolver's cache for the live recognition host.
      std::string host = endpoints().live_host;
      addrinfo hints{};
      // Without a socket type the resolver may list each address several times, once per type.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      // The addresses themselves are not used, so the list is freed at once. An empty host skips
      // the lookup.
      if (!host.empty() && ::getaddrinfo(host.c_str(), "443", &hints, &found) == 0 && found)
        ::freeaddrinfo(found);
      // A loop that has been ended notices it only after this sleep, so its thread can linger for
      // up to one period.
      std::this_thread::sleep_for(timings().keepalive_period);
    }
  });
}

// --- recognition grant

void prefetch_stt_token(host::App& app) {
  // Marks the slot pending and fetches in the background. The thread keeps a reference to app,
  // which must therefore outlive the fetch.
  auto slot = app.state<SttTokenSlot>();
  if (!slot) return;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(slot->mutex);
    // Setting Pending and raising the generation under one lock makes dictate wait for this fetch
    // and stops an older fetch from storing its result.
    slot->set_locked(CachedGrant{CachedGrant::Kind::Pending, {}, {}});
    generation = ++slot->generation;
  }
  (void)spawn_named("quorvel-stt-token", [&app, slot, generation] {
    // Begins as Unavailable so that a failed fetch, or one that brings no grant, still replaces
    // Pending. Otherwise dictate would wait until its deadline.
    CachedGrant outcome{CachedGrant::Kind::Unavailable, {}, {}};
    auto fetched = fetch_stt_token(app);
    if (!fetched) {
      log::err("[quorvel] stt-token prefetch: {}", fetched.error().message);
    } else if (*fetched) {
      outcome = std::move(**fetched);
    }
    std::lock_guard lock(slot->mutex);
    // A newer prefetch owns the slot now; this grant is stale.
    if (slot->generation != generation) return;
    slot->set_locked(std::move(outcome));
  });
}

// Has three outcomes: an error, a grant, or an empty optional when the backend answers with no
// token or with a mode not handled here. The prefetch treats the last like a failure but does not
// log it.
SpeechResult<std::optional<CachedGrant>> fetch_stt_token(host::App& app) {
  std::string language = "auto";
  if (auto config = app.state<ConfigState>()) {
    // Held only while the language is copied, so the network request below does not block users of
    // the configuration.
    std::lock_guard lock(config->config_mutex);
    std::string stored = config->config.active_profile().language;
    if (!text::is_blank(stored)) language = std::move(stored);
  }
  auto body = dump(nlohmann::json{{"language", language}});
  if (!body) return std::unexpected(server_error());
  auto token = session_bearer(app);
  if (!token) return std::unexpected(token.error());
  std::string url = backend("/v1/stt-token");
  Sender send = [&](const std::string& t) { return send_json(t, "POST", url, *body); };
  // The empty pause line makes a pause resend silent here.
  auto reply = apply_policy(app, *token, send, send(token->access_token), true, {});
  if (!reply) return std::unexpected(reply.error());
  auto read = read_stt_token_response(reply->body);
  if (!read) return std::unexpected(server_error());
  if (read->token.empty()) return std::nullopt;
  if (read->mode == "direct") return CachedGrant::direct(read->token, nonempty(read->stt_model, "scribe_v2"));
  if (read->mode == "soniox_rt")
    return CachedGrant::live(read->token, nonempty(read->stt_model, "stt-rt-v5"));
  return std::nullopt;
}

// --- dictation, completion and polish

SpeechResult<DictateResult> dictate(host::App& app, const std::vector<std::uint8_t>& wav,
                                    const Profile& profile) {
  // Without a slot there can be no grant, so the clip goes to the backend at once.
  auto slot = app.state<SttTokenSlot>();
  if (!slot) return dictate_proxy(app, wav, profile, false);
  // One copy serves the whole wait, so a change of the timings cannot mix an old deadline with a
  // new polling interval.
  const Timings t = timings();
  const auto deadline = Clock::now() + t.pending_grant_wait;
  std::optional<CachedGrant> direct;
  for (;;) {
    {
      // The lock covers one look at the slot and is released before the sleep; otherwise the
      // prefetch thread could not store the grant being waited for.
      std::lock_guard lock(slot->mutex);
      auto kind = slot->kind;
      if (kind == CachedGrant::Kind::Direct) {
        direct = slot->grant_locked();
        // The token works only once, so it is removed in the same locked step that reads it and a
        // second dictation cannot pick it up.
        slot->set_locked(CachedGrant{});
        break;
      }
      // Clears the failed outcome and goes on to the backend. A live grant is left in the slot and
      // also leads to the backend route.
      if (kind == CachedGrant::Kind::Unavailable) slot->set_locked(CachedGrant{});
      if (kind != CachedGrant::Kind::Pending) break;
    }
    // Tested after the slot, so a grant that arrives during the last sleep is still used. On
    // timeout the slot stays pending and the fetch may still fill it for a later dictation.
    if (Clock::now() >= deadline) {
      log::err("[quorvel] stt-token still pending after {}ms; using /v1/dictate",
               t.pending_grant_wait.count());
      break;
    }
    std::this_thread::sleep_for(t.pending_grant_poll);
  }
  if (!direct) return dictate_proxy(app, wav, profile, false);

  SpeechError failure;
  auto scribed = scribe_direct(wav, profile, direct->token, direct->model);
  if (scribed) {
    auto completed =
        complete_dictate(app, profile, scribed->transcript, scribed->sample_count,
                         scribed->speech_duration_seconds, scribed->request_ms, direct->model, false);
    if (completed) {
      completed->pcm_write_ms = scribed->conversion_ms;
      return completed;
    }
    failure = std::move(completed.error());
  } else {
    failure = std::move(scribed.error());
  }
  // Covers failures of recognition and of completion alike, so a transcript that could not be
  // completed is discarded and the clip is recognised again by the backend.
  if (!direct_stt_fallbackable(failure)) return std::unexpected(std::move(failure));
  log::err("[quorvel] direct STT failed; falling back to /v1/dictate: {}", failure.message);
  return dictate_proxy(app, wav, profile, true);
}

// Rebuilds the multipart body, with a full copy of the clip, on each transmission. It makes no
// transport retry of its own; dictate_proxy does that after a pause.
SpeechResult<Reply> send_dictate(const std::string& token, const std::string& url,
                                 const std::vector<std::uint8_t>& wav, const Profile& profile,
                                 bool prefer_fallback) {
  auto payload = profile_payload_text(ProfilePayload::from(profile));
  if (!payload) return std::unexpected(server_error());
  http_client::Request request{
      .method = "POST", .url = url, .headers = {{"Authorization", bearer_header(token)}}};
  request.multipart.push_back(http_client::Part::file("audio", "clip.wav", "audio/wav", as_text(wav)));
  request.multipart.push_back(http_client::Part::field("profile", std::move(*payload)));
  if (prefer_fallback) request.multipart.push_back(http_client::Part::field("prefer_fallback", "true"));
  return transmit(request, no_connection());
}

SpeechResult<DictateResult> dictate_proxy(host::App& app, const std::vector<std::uint8_t>& wav,
                                          const Profile& profile, bool prefer_fallback) {
  std::string url = backend("/v1/dictate");
  auto token = session_bearer(app);
  if (!token) return std::unexpected(token.error());
  Sender send = [&](const std::string& t) { return send_dictate(t, url, wav, profile, prefer_fallback); };
  auto first = send(token->access_token);
  bool pause_allowed = true;
  // Only a missing reply is retried. A profile that could not be serialised also gives an error,
  // but a server error, and would fail the same way again.
  if (!first && first.error().message == NO_CONNECTION) {
    log::err("[quorvel] dictate transport error — retrying once");
    std::this_thread::sleep_for(timings().pause_resend);
    first = send(token->access_token);
    // The transport retry uses up the pause, so a 503 on the second transmission is final, while a
    // sign-in resend is still possible. One dictation therefore transmits the clip at most three
    // times.
    pause_allowed = false;
  }
  auto reply = apply_policy(app, *token, send, std::move(first), pause_allowed, [](std::uint16_t status) {
    log::err("[quorvel] dictate {} — retrying once", status_text(status));
  });
  if (!reply) return std::unexpected(reply.error());
  auto read = read_dictate_response(reply->body);
  if (!read) {
    log::err("[quorvel] dictate response parse failed: {}; body_len={}", read.error(), reply->body.size());
    return std::unexpected(server_error());
  }
  // On this route the recognition time is the one the backend reports, and it stays empty when the
  // reply has no timings.
  std::optional<std::uint64_t> stt_ms;
  if (read->timings_ms) stt_ms = read->timings_ms->stt;
  return dictate_result_from_body(*read, stt_ms, "proxy", "", "");
}

// Sends a transcript recognised elsewhere for completion. stt_ms is not sent; it is only carried
// into the result. The defaults written at the end suit the direct route, and
// complete_from_live_transcript overwrites them.
SpeechResult<DictateResult> complete_dictate(host::App& app, const Profile& profile,
                                             const std::string& transcript, std::uint32_t sample_count,
                                             std::optional<double> audio_duration_seconds,
                                             std::uint64_t stt_ms, const std::string& default_stt_model,
                                             bool skip_polish) {
  nlohmann::json value = {{"transcript_native", transcript},
                          {"transcript_english_raw", ""},
                          {"sample_count", sample_count},
                          {"profile", profile_payload_value(ProfilePayload::from(profile))},
                          {"skip_polish", skip_polish}};
  // The key is always present: JSON has no form for NaN or infinity, so an unknown or non-finite
  // duration is sent as null.
  if (audio_duration_seconds && std::isfinite(*audio_duration_seconds)) {
    value["audio_duration_seconds"] = *audio_duration_seconds;
  } else {
    value["audio_duration_seconds"] = nullptr;
  }
  // Serialised once, so every resend carries the same bytes and only the bearer differs.
  auto body = dump(value);
  if (!body) return std::unexpected(server_error());
  auto token = session_bearer(app);
  if (!token) return std::unexpected(token.error());
  std::string url = backend("/v1/dictate/complete");
  Sender send = [&](const std::string& t) { return send_json(t, "POST", url, *body); };
  auto reply = apply_policy(app, *token, send, send(token->access_token), true, [](std::uint16_t status) {
    log::err("[quorvel] dictate/complete {} — retrying once", status_text(status));
  });
  if (!reply) return std::unexpected(reply.error());
  auto read = read_dictate_response(reply->body);
  if (!read) {
    log::err("[quorvel] dictate/complete parse failed: {}; body_len={}", read.error(), reply->body.size());
    return std::unexpected(server_error());
  }
  return dictate_result_from_body(*read, stt_ms, "direct", "elevenlabs", default_stt_model);
}

SpeechResult<DictateResult> complete_from_live_transcript(host::App& app, const Profile& profile,
                                                          const std::string& transcript,
                                                          std::uint32_t sample_count,
                                                          double audio_duration_seconds,
                                                          const std::string& live_model,
                                                          std::uint64_t live_stt_ms, bool skip_polish) {
  // A count of zero is raised to 1, the same floor that scribe_direct applies.
  auto result = complete_dictate(app, profile, transcript, sample_count == 0 ? 1 : sample_count,
                                 audio_duration_seconds, live_stt_ms, live_model, skip_polish);
  if (!result) return result;
  result->route = "soniox_rt";
  result->stt_provider = "soniox";
  // Replaces whatever model the reply named; the live model wins, with the fixed name used only
  // when it is blank.
  result->stt_model = nonempty(live_model, "stt-rt-v5");
  return result;
}

// Reuses the transcript field for the selected text and marks it with the source value. Only the
// polished text and the request id are kept from the reply.
SpeechResult<polish::PolishResult> polish_written(host::App& app, const Profile& profile,
                                                  const std::string& text) {
  auto body = dump(nlohmann::json{{"transcript_native", text},
                                  {"transcript_english_raw", ""},
                                  {"profile", profile_payload_value(ProfilePayload::from(profile))},
                                  {"source", "written"}});
  if (!body) return std::unexpected(server_error());
  auto token = session_bearer(app);
  if (!token) return std::unexpected(token.error());
  std::string url = backend("/v1/polish");
  Sender send = [&](const std::string& t) { return send_json(t, "POST", url, *body); };
  auto reply = apply_policy(app, *token, send, send(token->access_token), true, [](std::uint16_t status) {
    log::err("[quorvel] /v1/polish {} — retrying once", status_text(status));
  });
  if (!reply) return std::unexpected(reply.error());
  auto read = read_polish_response(reply->body);
  if (!read) {
    log::err("[quorvel] /v1/polish parse failed: {}; body_len={}", read.error(), reply->body.size());
    return std::unexpected(server_error());
  }
  return polish::PolishResult{std::move(read->polished_english), std::move(read->request_id)};
}

// The recognition time comes from the caller because its source differs by route: the backend's
// timings or the client's own measurement. pcm_write_ms stays empty here and is filled in by
// dictate after a direct recognition.
DictateResult dictate_result_from_body(const DictateResponse& reply, std::optional<std::uint64_t> stt_ms,
                                       std::string route, const std::string& default_stt_provider,
                                       const std::string& default_stt_model) {
  DictateResult r;
  r.stt_ms = stt_ms;
  if (reply.timings_ms) r.polish_ms = reply.timings_ms->polish;
  r.transcript_native = reply.transcript_native;
  r.transcript_english_raw = reply.transcript_english_raw;
  r.polished_english = reply.polished_english;
  r.request_id = reply.request_id;
  r.stt_request_id = reply.stt_request_id;
  r.polish_request_id = reply.polish_request_id;
  r.stt_provider = nonempty(reply.stt_provider, default_stt_provider);
  r.stt_model = nonempty(reply.stt_model, default_stt_model);
  r.llm_provider = nonempty(reply.llm_provider, "?");
  r.llm_model = nonempty(reply.llm_model, "?");
  r.route = std::move(route);
  r.unknown_language_fallback = reply.unknown_language_fallback;
  return r;
}

// A value of only white space counts as empty. The chosen value is returned trimmed, the fallback
// as it was given.
std::string nonempty(std::string_view value, const std::string& fallback) {
  std::string_view trimmed = text::trim(value);
  return trimmed.empty() ? fallback : std::string(trimmed);
}

// --- direct batch recognition

std::optional<std::string> batch_language_code(std::string_view language) {
  // No code means the language field is left out of the request.
  if (text::is_blank(language) || equals_ignoring_ascii_case(language, "auto")) return std::nullopt;
  // Keeps the part before the first separator: pt-BR gives pt and EN_us gives en. Without a
  // separator find_first_of returns npos and the whole text is kept.
  std::string code(language.substr(0, language.find_first_of("_-")));
  for (char& c : code)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return code;
}

// Uploads raw PCM when the clip converts and the original WAV when it does not, so a failed
// conversion does not fail the dictation.
SpeechResult<ScribeOutcome> scribe_direct(const std::vector<std::uint8_t>& wav, const Profile& profile,
                                          const std::string& token, const std::string& model) {
  ScribeOutcome outcome;
  auto converting = Clock::now();
  auto pcm = audio::wav_to_pcm_s16le_16(wav);
  outcome.conversion_ms = ms_since(converting);
  // A sample is two bytes. Without PCM the count is estimated by assuming a 44-byte header: a
  // 32044-byte clip gives 16000. The size check keeps the unsigned subtraction from wrapping on
  // shorter input.
  std::size_t samples = pcm ? pcm->size() / 2 : (wav.size() < 44 ? 0 : (wav.size() - 44) / 2);
  // Limits the count before it is narrowed to 32 bits, so a huge clip gives the maximum instead of
  // a wrapped small number.
  samples = std::min<std::size_t>(samples, std::numeric_limits<std::uint32_t>::max());
  outcome.sample_count = samples == 0 ? 1 : static_cast<std::uint32_t>(samples);

  auto requesting = Clock::now();
  // The grant's single-use token travels in the query: the provider takes
  // no Authorization header for these tokens.
  http_client::Request request{.method = "POST",
                               .url = endpoints().batch_url + "?token=" + percent_encode(token),
                               .timeout = timings().batch_timeout};
  if (pcm) {
    request.multipart.push_back(
        http_client::Part::file("file", "clip.pcm", "application/octet-stream", as_text(*pcm)));
  } else {
    request.multipart.push_back(http_client::Part::file("file", "clip.wav", "audio/wav", as_text(wav)));
  }
  request.multipart.push_back(http_client::Part::field("model_id", model));
  // Raw PCM has no header to describe itself, so its format is named here; a WAV describes itself.
  if (pcm) request.multipart.push_back(http_client::Part::field("file_format", "pcm_s16le_16"));
  if (auto code = batch_language_code(profile.language))
    request.multipart.push_back(http_client::Part::field("language_code", *code));

  // Sent once, since the token is spent by use. The caller falls back to the backend instead.
  auto reply = transmit(request, no_connection());
  if (!reply) return std::unexpected(reply.error());
  // The provider's status deliberately does not go through parse_error_response: a 401 would
  // become SIGN_IN_AGAIN, which concerns the user's session and would also rule out the fallback.
  if (!is_success(reply->status)) {
    log::err("[quorvel] Scribe status={} body_len={}", reply->status, reply->body.size());
    return std::unexpected(server_error());
  }
  auto read = read_scribe_body(reply->body);
  if (!read) return std::unexpected(server_error());
  // Takes the largest end time, not the last one, and skips words without one: ends of 0.4, 1.9
  // and none give 1.9. With no end times the duration stays empty and is later sent as null.
  for (const auto& word : read->words)
    if (word.end && (!outcome.speech_duration_seconds || *word.end > *outcome.speech_duration_seconds))
      outcome.speech_duration_seconds = word.end;
  outcome.transcript = std::move(read->text);
  // Covers building the request, the upload and reading the reply, but not the conversion, which
  // is timed separately.
  outcome.request_ms = ms_since(requesting);
  return outcome;
}

// Rules out the errors that the backend route would meet again: a sign-in problem, an ended
// session or a clip that is too long. The terminal flag is ignored, so a terminal connection error
// still allows the fallback.
bool direct_stt_fallbackable(const SpeechError& error) {
  const std::string& m = error.message;
  if (m == SIGN_IN_AGAIN || m == AUDIO_TOO_LONG) return false;
  if (m.find("signed in on another device") != std::string::npos) return false;
  if (m.find("Confirm your email address") != std::string::npos) return false;
  return true;
}

// --- mode catalog and desktop preferences

SpeechResult<std::vector<ModeCatalogEntry>> fetch_mode_catalog(host::App& app) {
  // Passes no timeout of its own and no generation, so the catalog is read under whichever session
  // is current.
  std::string url = backend("/v1/mode-catalog");
  auto reply = account_policy(
      app, [&](const std::string& t) { return send_get(t, url); }, is_success, false, std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  auto read = read_mode_catalog_response(reply->body);
  if (!read) {
    log::err("[quorvel] mode-catalog parse failed: {}; body_len={}", read.error(), reply->body.size());
    return std::unexpected(server_error());
  }
  return std::move(read->modes);
}

// Keys are written out by hand, so a field added to ModeCatalogEntry appears in the output only
// when it is added here too.
host::Json to_json(const ModeCatalogEntry& e) {
  host::Json j = host::Json::object();
  j["id"] = e.id;
  j["slug"] = e.slug;
  j["name"] = e.name;
  j["description"] = e.description;
  j["default_tone"] = e.default_tone;
  j["prompt_template"] = e.prompt_template;
  j["sort_order"] = e.sort_order;
  return j;
}

SpeechResult<DesktopPrefsResponse> fetch_desktop_prefs(host::App& app) {
  std::string url = backend("/v1/desktop-prefs");
  auto reply = account_policy(
      app, [&](const std::string& t) { return send_get(t, url, timings().pull_timeout); },
      [](std::uint16_t status) { return is_success(status) || status == 404; }, true, std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  // A 404 is accepted as an answer and gives a default response without parsing. If the predicate
  // did not admit it, an unreadable 404 body would surface as a connection error.
  if (reply->status == 404) return DesktopPrefsResponse{};
  auto read = desktop_prefs::read_response(reply->body);
  if (!read) {
    log::err("[quorvel] /v1/desktop-prefs parse failed: {}; body_len={}", read.error(), reply->body.size());
    return std::unexpected(server_error());
  }
  return std::move(*read);
}

// The generation ties the preferences to the session they came from: if another session is current
// by now, nothing is sent and SIGN_IN_TO_USE is returned.
SpeechResult<DesktopPrefsResponse> put_desktop_prefs(host::App& app, const DesktopPrefsPut& body,
                                                     std::optional<std::uint64_t> generation) {
  std::string url = backend("/v1/desktop-prefs");
  nlohmann::json value = desktop_prefs::to_json(body);
  auto reply = account_policy(
      app, [&](const std::string& t) { return send_put_json(t, url, value); }, is_success, true, generation);
  if (!reply) return std::unexpected(reply.error());
  auto read = desktop_prefs::read_response(reply->body);
  // The status has already reported success, so an unreadable body gives a default response and
  // not an error, which would make an accepted write look failed.
  if (!read) return DesktopPrefsResponse{};
  return std::move(*read);
}

}  // namespace quorvel::zenuk_api
