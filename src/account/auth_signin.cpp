// The three sign-in roads (password grant, Google in the browser through a
// loopback listener, the one-time code exchange) and the session claim.

#include "account/auth.hpp"
#include "account/zenuk_api.hpp"
#include "support/json_read.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/threads.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace quorvel::auth {
namespace {

// Turns a sign-in attempt into a token pair and hands it to auth_set_session. A password goes
// straight to the token endpoint. Google sign-in starts a one-shot listener on a loopback port,
// whose thread puts a code or an error into a shared LoopbackResult; the waiter takes that code,
// and auth_exchange_handoff trades it for tokens. The pending attempt lives in AuthState under
// google_loopback_mutex, so start must run before wait or cancel, and whichever of these takes it
// out leaves nothing for the next.
constexpr std::string_view BROWSER_DID_NOT_FINISH =
    "Sign-in from the browser did not finish. Try Continue with Google again.";
constexpr std::string_view EXCHANGE_FAILED = "Could not finish Google sign-in. Try again from the app.";
constexpr std::string_view CONFIRM_EMAIL =
    "Confirm your email address before using Quorvel. Open the link we sent you, then sign in again.";
// Counted in bytes after form decoding or trimming. A shorter code is treated as a browser sign-in
// that did not finish, so no exchange request is sent for it.
constexpr std::size_t MIN_CODE_BYTES = 16;
// Size of the one buffer the request is read into; the same buffer later takes the bytes dropped
// during the linger.
constexpr std::size_t BROWSER_READ_BYTES = 4096;
// After the answer is written, what the browser still sends is read and
// dropped for this long, so that closing does not reset the connection
// before the browser has the page.
constexpr std::chrono::milliseconds ANSWER_LINGER{200};

// Sent only when a code was found in the request. Its size() is a byte count, which is what
// Content-Length needs.
constexpr std::string_view ANSWER_PAGE =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"/><title>Quorvel</title></head><body "
    "style=\"font-family:system-ui;padding:2.5rem;text-align:center;color:#111\"><h1 "
    "style=\"font-size:1.25rem;"
    "margin:0 0 .5rem\">You're signed in</h1><p style=\"margin:0;color:#555\">You can close this tab and "
    "return to "
    "Quorvel.</p></body></html>";

// Takes the error number as an argument so that the caller reads errno before another system call
// can replace it.
std::string errno_text(int error) {
  return std::system_category().message(error);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 0x7F.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_2xx(long status) {
  return status >= 200 && status <= 299;
}

// Invalid UTF-8 becomes U+FFFD, one for each maximal invalid piece, as
// browsers and most libraries decode it.
std::string utf8_lossy(std::string_view in) {
  // U+FFFD in its three UTF-8 bytes.
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(in[at]); };
  while (i < in.size()) {
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Range allowed for the first continuation byte. Some lead bytes narrow it below; later
    // continuation bytes use the full 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII; they fall
    // to the last branch and are replaced one byte at a time.
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
      // would encode a surrogate. Neither is valid UTF-8.
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      // The same idea for four bytes: after 0xF0 the bound keeps out overlong forms, after 0xF4 it
      // keeps out code points above U+10FFFF.
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      out.append(REPLACEMENT);
      ++i;
      continue;
    }
    // Counts the lead byte and the continuation bytes accepted so far, so a broken sequence is
    // skipped only up to the byte that broke it. For E2 82 41, taken reaches 2, one U+FFFD is
    // written, and 41 is read next as 'A'.
    std::size_t taken = 1;
    bool whole = true;
    for (std::size_t k = 0; k < need; ++k) {
      std::size_t at = i + 1 + k;
      unsigned char want_lo = k == 0 ? lo : 0x80, want_hi = k == 0 ? hi : 0xBF;
      if (at >= in.size() || byte(at) < want_lo || byte(at) > want_hi) {
        whole = false;
        break;
      }
      ++taken;
    }
    if (whole)
      out.append(in.substr(i, taken));
    else
      out.append(REPLACEMENT);
    i += taken;
  }
  return out;
}

// Returns -1 for a character that is no hex digit, which form_decode uses to tell a real escape
// from a stray '%'.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes to raw bytes first and repairs UTF-8 only at the end, because one character may span
// several escapes: "%C3%A9" gives two bytes that are valid only together. "a%2Fb+c" becomes "a/b
// c". A '%' without two hex digits after it stays as it is.
std::string form_decode(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
               hex_value(value[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
      // Skips the two digits; the loop's own step then passes the '%'.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return utf8_lossy(out);
}

// Owns one socket and closes it on scope exit. It moves but does not copy, so two owners never
// close the same number; a moved-from Fd holds -1, which the destructor ignores. Code that closes
// early must also set -1, as run_listener does with std::exchange, or a number the system has
// since reused could be closed.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// INADDR_LOOPBACK keeps the listener reachable from this machine only. Port 0 asks the system to
// pick a free port. Both values go in network byte order.
sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A connection that is closed at once: it wakes a listener blocked in accept.
void poke_listener(std::uint16_t port) {
  // Failures are ignored here: if the listener has already closed, there is nothing left to wake.
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return;
  auto addr = loopback_address(port);
  (void)::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

void set_read_limit(int fd, std::chrono::milliseconds limit) {
  // SO_RCVTIMEO takes seconds and microseconds apart: 1500 ms becomes 1 s and 500000 us. A limit
  // of 0 would mean no timeout at all, so a receive could block for good.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a connection the browser has closed into an error return
    // instead of a SIGPIPE, which would by default end the whole process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Gives up silently; the page is only a courtesy, and the code already read is still
    // delivered.
    if (n <= 0) return;
    // send may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string answer() {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      ANSWER_PAGE.size(), ANSWER_PAGE);
}

// Serves exactly one connection; the listener closes as soon as it is taken.
void run_listener(Fd listener, std::shared_ptr<LoopbackResult> result, std::chrono::milliseconds read_limit) {
  // Runs on its own thread and owns the listening socket. Each path through it ends in deliver,
  // which is what lets auth_wait_google_loopback and shutdown_google_loopback stop waiting before
  // their limit.
  int conn = -1;
  do {
    conn = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (conn < 0 && errno == EINTR);
  if (conn < 0) {
    // The text is built before the close below, since close may change errno.
    auto error = fail(fmt::format("Could not finish Google sign-in: {}", errno_text(errno)));
    ::close(std::exchange(listener.fd, -1));
    result->deliver(std::move(error));
    return;
  }
  // One connection only: whoever comes next is refused, also while this one
  // is still being served.
  ::close(std::exchange(listener.fd, -1));
  Fd connection(conn);
  // Set before the first receive, so that a client which connects and sends nothing cannot hold
  // the thread beyond the limit.
  set_read_limit(connection.fd, read_limit);
  std::array<char, BROWSER_READ_BYTES> buffer{};
  ssize_t n = -1;
  do {
    n = ::recv(connection.fd, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  // A timeout, an error or a closed connection leaves an empty view. No code is found in it, so a
  // poke from poke_listener ends as an ordinary failed result.
  std::string_view bytes(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  auto code = handoff_code_from_http_request(utf8_lossy(bytes));
  // Without a code the connection is closed with no answer, so the page saying the user is signed
  // in is not shown.
  if (code) {
    write_all(connection.fd, answer());
    (void)::shutdown(connection.fd, SHUT_WR);
    // The write side is already shut, which tells the browser that the answer is complete. The
    // loop below ends when the browser closes, a read fails, or no data comes within the shorter
    // limit.
    set_read_limit(connection.fd, ANSWER_LINGER);
    while (::recv(connection.fd, buffer.data(), buffer.size(), 0) > 0) {
    }
  }
  ::close(std::exchange(connection.fd, -1));
  // Delivered after both sockets are closed, so whoever wakes on the result finds the port
  // released.
  result->deliver(std::move(code));
}

}  // namespace

// --- shared pieces

namespace detail {

Result<http_client::Client> make_client(std::chrono::milliseconds limit) {
  http_client::Settings settings;
  settings.overall_timeout = limit;
  // Keeps the connect limit from exceeding the overall one when a caller asks for a short limit.
  settings.connect_timeout = std::min(settings.connect_timeout, limit);
  return http_client::make_client(settings);
}

std::string token_endpoint(std::string_view supabase_url, std::string_view grant) {
  while (supabase_url.ends_with('/')) supabase_url.remove_suffix(1);
  return fmt::format("{}/auth/v1/token?grant_type={}", supabase_url, grant);
}

bool is_upstream_failure(long status) {
  // Callers put CANT_REACH in front of these failures, which marks them as temporary rather than
  // as a refusal of the account.
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

}  // namespace detail

std::string status_with_reason(long status) {
  static constexpr std::pair<long, std::string_view> REASONS[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A linear search is enough for this short table. A status it lacks, such as 599, gets the
  // "<unknown status code>" text.
  for (const auto& [code, reason] : REASONS)
    if (code == status) return fmt::format("{} {}", status, reason);
  return fmt::format("{} <unknown status code>", status);
}

// --- password sign-in

std::optional<GotrueErrorBody> read_gotrue_error_body(std::string_view body) {
  // Nullopt covers a body that does not parse, does not open as the expected object, or has a
  // field that opt_text rejects. Callers then fall back to the raw body or the status.
  auto value = json_read::parse_strict(body);
  if (!value) return std::nullopt;
  static constexpr std::array<std::string_view, 5> NAMES{"error", "error_description", "msg", "message",
                                                         "error_code"};
  auto fields = json_read::Fields::open(*value, "struct GotrueErrorBody", NAMES);
  if (!fields) return std::nullopt;
  GotrueErrorBody out;
  if (!fields->opt_text("error", out.error) ||
      !fields->opt_text("error_description", out.error_description) || !fields->opt_text("msg", out.msg) ||
      !fields->opt_text("message", out.message) || !fields->opt_text("error_code", out.error_code))
    return std::nullopt;
  return out;
}

std::optional<std::string> gotrue_auth_error_message(const GotrueErrorBody& body) {
  // The first field present decides, from the most descriptive to the bare error. A blank one ends
  // the search with nullopt instead of passing to the next, and the caller then shows the status.
  for (const auto* field : {&body.error_description, &body.msg, &body.message, &body.error}) {
    if (!*field) continue;
    if (text::is_blank(**field)) return std::nullopt;
    return **field;
  }
  return std::nullopt;
}

Result<TokenPair> gotrue_password_grant(const std::string& supabase_url, const std::string& anon_key,
                                        const std::string& email, const std::string& password) {
  // Checked before the configuration, so an empty form gets this message even when no service is
  // set up.
  if (email.empty() || password.empty()) return fail("Enter your email and password.");
  if (!supabase_is_configured(supabase_url, anon_key)) return fail(std::string(NOT_CONFIGURED));

  // One copy of the timings serves the whole call, so the client limit and the resend delay come
  // from the same set.
  const Timings limits = timings();
  auto client = detail::make_client(limits.password_timeout);
  if (!client) return fail(fmt::format("{} (client: {})", CANT_REACH, client.error()));

  http_client::Request request;
  request.method = "POST";
  request.url = detail::token_endpoint(supabase_url, "password");
  request.headers = {{"apikey", anon_key}, {"Content-Type", "application/json"}};
  request.body =
      http_client::Body{host::Json{{"email", email}, {"password", password}}.dump(), "application/json"};

  auto outcome = client->send(request);
  // Only a transport error is sent again, once, after the delay. A reply with any HTTP status
  // counts as an outcome and is not repeated.
  if (!outcome) {
    log::err("[quorvel] password grant transport error (attempt 1): {}", outcome.error().message);
    std::this_thread::sleep_for(limits.password_resend_delay);
    outcome = client->send(request);
    if (!outcome) {
      log::err("[quorvel] password grant transport error (attempt 2): {}", outcome.error().message);
      return fail(fmt::format("{} (transport: {})", CANT_REACH, outcome.error().message));
    }
  }

  long status = outcome->status;
  const std::string& body = outcome->body;
  if (is_2xx(status)) {
    auto reply = read_refresh_response(body);
    // A success status with an unreadable body is reported as a service failure, not as wrong
    // credentials.
    if (!reply) return fail(fmt::format("{} (bad body: {})", CANT_REACH, reply.error()));
    // The refresh token is optional in RefreshResponse but needed here, because a TokenPair must
    // hold both tokens for auth_set_session.
    if (!reply->refresh_token || text::is_blank(*reply->refresh_token))
      return fail("Sign-in did not return a session. Try again.");
    return TokenPair{reply->access_token, *reply->refresh_token};
  }

  // The body can echo the e-mail address, so only its size is logged.
  log::err("[quorvel] password grant failed: {} (body: {} bytes)", status_with_reason(status), body.size());
  auto error_body = read_gotrue_error_body(body);
  // Gathers the parsed fields and the raw body into one lowercase text, so the checks below work
  // whichever field carries the reason and even when the body is not the expected JSON. The space
  // keeps words of neighbouring fields from joining.
  std::string search;
  if (error_body) {
    for (const auto* field : {&error_body->error_code, &error_body->error_description, &error_body->msg,
                              &error_body->message, &error_body->error}) {
      if (!*field) continue;
      search += **field;
      search += ' ';
    }
  }
  search = lower_ascii(search + body);
  // Tested before the credentials texts: a reply that names both an unconfirmed address and
  // invalid_grant must lead the user to confirm, not to retype the password.
  if (search.find("email not confirmed") != std::string::npos ||
      search.find("email_not_confirmed") != std::string::npos)
    return fail("Email not confirmed");
  if (search.find("invalid login credentials") != std::string::npos ||
      search.find("invalid_credentials") != std::string::npos ||
      search.find("invalid_grant") != std::string::npos)
    return fail("Invalid login credentials");
  // Comes after the known texts, so a recognised reason wins over the status. A 429 without one
  // becomes CANT_REACH with "upstream 429 Too Many Requests".
  if (detail::is_upstream_failure(status))
    return fail(fmt::format("{} (upstream {})", CANT_REACH, status_with_reason(status)));
  if (error_body)
    if (auto message = gotrue_auth_error_message(*error_body)) return fail(*message);
  return fail(fmt::format("Sign-in failed ({}).", status_with_reason(status)));
}

Result<AuthSessionView> auth_sign_in_password(host::App& app, const std::string& email,
                                              const std::string& password) {
  auto state = app.state<AuthState>();
  // Both stay empty when there is no state. The grant still runs its input checks first, and the
  // missing state is tested before it would be used.
  std::string url, key;
  if (state) {
    {
      // Each lock covers one copy and is released before the request, so a slow sign-in does not
      // block other readers of the address or key.
      std::lock_guard lock(state->supabase_url_mutex);
      url = state->supabase_url;
    }
    std::lock_guard lock(state->supabase_anon_key_mutex);
    key = state->supabase_anon_key;
  }
  // Only the e-mail is trimmed; spaces in a password may be part of it.
  auto tokens = gotrue_password_grant(url, key, std::string(text::trim(email)), password);
  if (!tokens) return fail(tokens.error());
  if (!state) return fail(std::string(NOT_CONFIGURED));
  return auth_set_session(app, *state, tokens->access_token, tokens->refresh_token);
}

// --- Google sign-in through a loopback listener

void LoopbackResult::deliver(Result<std::string> result) {
  {
    std::lock_guard lock(mutex_);
    // The first result wins and later ones are dropped, so a waiter cannot see the value change.
    if (result_) return;
    result_ = std::move(result);
  }
  cv_.notify_all();
}

std::optional<Result<std::string>> LoopbackResult::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate covers a result delivered before the wait began, which returns at once, and
  // wake-ups without a result, which go on waiting until the limit.
  if (!cv_.wait_for(lock, limit, [this] { return result_.has_value(); })) return std::nullopt;
  // Returns a copy and keeps the stored one, so a second waiter on the same object gets it too.
  return result_;
}

Result<std::string> handoff_code_from_http_request(std::string_view request) {
  // Only the request line counts; headers and body are ignored. With no newline, find gives npos
  // and the whole text is taken as the line.
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.size() < request.size() && line.ends_with('\r')) line.remove_suffix(1);

  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  // Second whitespace-separated piece of the line. For "GET /?code=abc HTTP/1.1" it is
  // "/?code=abc"; with fewer than two pieces it stays empty and the sign-in counts as unfinished.
  std::string_view target;
  {
    std::size_t at = 0, piece = 0;
    while (at < line.size()) {
      while (at < line.size() && is_space(line[at])) ++at;
      std::size_t start = at;
      while (at < line.size() && !is_space(line[at])) ++at;
      if (at == start) break;
      if (++piece == 2) {
        target = line.substr(start, at - start);
        break;
      }
    }
  }

  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    // A second '?' ends the query, so in "/?code=abc?x=1" the value is "abc".
    query = query.substr(0, query.find('?'));
  }

  std::optional<std::string_view> raw_code;
  // The first parameter named exactly "code" is used. In "state=1&code=abc" the first piece ends
  // at the '&', start moves past it, and the second piece matches. An empty query runs once with
  // an empty piece and then stops.
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    if (name == "code") {
      // A bare "code" without '=' counts as present but empty, and then fails the length check
      // below.
      raw_code = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      break;
    }
    start = end + 1;
  }
  if (!raw_code) return fail(std::string(BROWSER_DID_NOT_FINISH));
  // Decoded only after splitting, so an escaped '&' or '=' inside the value cannot be taken for a
  // separator.
  std::string code = form_decode(*raw_code);
  if (code.size() < MIN_CODE_BYTES) return fail(std::string(BROWSER_DID_NOT_FINISH));
  return code;
}

// The poke makes a blocked accept return; the listener thread then reads nothing and delivers a
// failure. Waiting for that result gives the thread time to close its socket, but only up to
// google_shutdown_wait, so a stuck connection cannot hold the caller for long.
void shutdown_google_loopback(GoogleLoopbackWait wait) {
  poke_listener(wait.port);
  if (wait.result) (void)wait.result->wait_for(timings().google_shutdown_wait);
}

Result<GoogleLoopbackStart> auth_start_google_loopback(AuthState& state) {
  {
    std::lock_guard lock(state.google_loopback_mutex);
    // An earlier attempt is ended before a new one begins, so AuthState holds at most one. Its
    // waiting entry is removed in the same step.
    if (state.google_loopback) shutdown_google_loopback(*std::exchange(state.google_loopback, std::nullopt));
  }

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return fail(fmt::format("Could not start Google sign-in: {}", errno_text(errno)));
  auto addr = loopback_address(0);
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.fd, 1) != 0)
    return fail(fmt::format("Could not start Google sign-in: {}", errno_text(errno)));
  // The bind asked for port 0, so the port actually chosen must be read back; the caller gets it
  // in GoogleLoopbackStart.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return fail(fmt::format("Could not start Google sign-in: {}", errno_text(errno)));
  const std::uint16_t port = ntohs(bound.sin_port);

  auto result = std::make_shared<LoopbackResult>();
  // Fd cannot be copied, so the lambda holds it through a shared_ptr, which keeps the lambda
  // itself copyable. The thread moves the socket out of it into run_listener.
  auto owned = std::make_shared<Fd>(std::move(listener));
  const auto read_limit = timings().browser_read_limit;
  auto spawned =
      spawn_detached([owned, result, read_limit] { run_listener(std::move(*owned), result, read_limit); });
  // Without its thread the listener would stay open with nobody to serve it;
  // dropping `owned` here closes it.
  if (!spawned) return fail(fmt::format("Could not start Google sign-in: {}", spawned.error()));

  {
    std::lock_guard lock(state.google_loopback_mutex);
    // Stored only once the thread runs, so a failed start leaves no pending attempt to wait for.
    // The thread shares the result object, so a code that arrives before this line is kept.
    state.google_loopback = GoogleLoopbackWait{result, port};
  }
  return GoogleLoopbackStart{port};
}

Result<std::string> auth_wait_google_loopback(AuthState& state) {
  std::optional<GoogleLoopbackWait> wait;
  {
    std::lock_guard lock(state.google_loopback_mutex);
    // Takes the attempt out of the state, so the long wait below runs without the lock and each
    // attempt is waited for once. A second call finds none and asks the user to start again.
    wait = std::exchange(state.google_loopback, std::nullopt);
  }
  if (!wait) return fail("Google sign-in was not started. Try again.");
  if (auto result = wait->result->wait_for(timings().google_wait)) return *result;
  // After a timeout the listener may still sit in accept; the poke lets its thread finish and
  // close the port.
  poke_listener(wait->port);
  return fail("Google sign-in timed out. Try Continue with Google again.");
}

void auth_cancel_google_loopback(AuthState& state) {
  std::lock_guard lock(state.google_loopback_mutex);
  // Does nothing when no attempt is stored, so cancelling twice is harmless.
  if (state.google_loopback) shutdown_google_loopback(*std::exchange(state.google_loopback, std::nullopt));
}

// --- code exchange and session claim

Result<AuthSessionView> auth_exchange_handoff(host::App& app, AuthState& state, const std::string& raw_code) {
  std::string code(text::trim(raw_code));
  // The same minimum as in the listener's parser, checked again because the code comes in here as
  // an argument and need not have passed through it.
  if (code.size() < MIN_CODE_BYTES) return fail(std::string(BROWSER_DID_NOT_FINISH));

  auto client = detail::make_client(timings().exchange_timeout);
  if (!client) return fail(fmt::format("Could not finish Google sign-in: {}", client.error()));
  http_client::Request request;
  request.method = "POST";
  request.url = zenuk_api::endpoints().backend_url + "/v1/session/handoff/exchange";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = http_client::Body{nlohmann::json{{"code", code}}.dump(), "application/json"};
  auto outcome = client->send(request);
  if (!outcome) return fail(fmt::format("Could not finish Google sign-in: {}", outcome.error().message));

  if (!is_2xx(outcome->status)) {
    // The body may carry the code or tokens, so only its size is logged.
    log::err("[quorvel] handoff exchange failed: {} (body: {} bytes)", status_with_reason(outcome->status),
             outcome->body.size());
    return fail(std::string(EXCHANGE_FAILED));
  }
  auto value = json_read::parse_strict(outcome->body);
  // From here on, a reply that cannot be read gives the same message as a refused exchange; the
  // user's way forward is the same, to start again from the app.
  if (!value) return fail(std::string(EXCHANGE_FAILED));
  static constexpr std::array<std::string_view, 2> NAMES{"access_token", "refresh_token"};
  auto fields = json_read::Fields::open(*value, "struct Tokens", NAMES);
  if (!fields) return fail(std::string(EXCHANGE_FAILED));
  TokenPair tokens;
  using Need = json_read::Fields::Need;
  // Both tokens are required; a reply with only one must not reach auth_set_session.
  if (!fields->text("access_token", tokens.access_token, Need::Required) ||
      !fields->text("refresh_token", tokens.refresh_token, Need::Required))
    return fail(std::string(EXCHANGE_FAILED));
  return auth_set_session(app, state, tokens.access_token, tokens.refresh_token);
}

Status claim_session_best_effort(const std::string& token) {
  auto client = detail::make_client(timings().claim_timeout);
  if (!client) {
    log::err("[quorvel] session claim client error: {}", client.error());
    // Failing to create the client or reach the service returns ok, so a claim that cannot be made
    // does not stop the sign-in.
    return ok();
  }
  http_client::Request request;
  request.method = "POST";
  request.url = zenuk_api::endpoints().backend_url + "/v1/session/claim";
  request.headers = {{"Authorization", "Bearer " + token}};
  auto outcome = client->send(request);
  if (!outcome) {
    log::err("[quorvel] session claim network error: {}", outcome.error().message);
    return ok();
  }
  if (is_2xx(outcome->status)) {
    log::err("[quorvel] session claimed as active");
    return ok();
  }
  log::err("[quorvel] session claim failed: {} (body: {} bytes)", status_with_reason(outcome->status),
           outcome->body.size());
  // The one outcome that fails the claim: status 403 together with this marker in the body. Other
  // refusals are logged and pass as ok. The match is case-sensitive, unlike the one in the
  // password grant.
  if (outcome->status == 403 && outcome->body.find("EMAIL_NOT_CONFIRMED") != std::string::npos)
    return fail(std::string(CONFIRM_EMAIL));
  return ok();
}

}  // namespace quorvel::auth
