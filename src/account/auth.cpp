/*
 * Keeps one sign-in session: an access token held in memory and a refresh token in a private file
 * that buys new ones. A request for a bearer goes through session_bearer, which uses the held
 * token or loads the saved one, exchanges it over HTTP and binds the local data to the user the
 * token names. The session generation is read before slow work and checked again when the outcome
 * is applied, so a reply to an ended session is dropped. The token file lock comes before the lock
 * of the unsaved token, and shortcuts are applied after the session change has ended.
 */
#include "account/auth.hpp"

#include "account/desktop_prefs.hpp"
#include "build_settings.hpp"
#include "data/config.hpp"
#include "data/history.hpp"
#include "data/user_data.hpp"
#include "support/hook.hpp"
#include "support/json_read.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace quorvel::auth {
namespace fs = std::filesystem;

namespace {

// Name of the token file under the support root. Loading, storing, keeping and clearing build
// their path from it, so a new name would leave tokens saved under the old one unfound.
constexpr const char* REFRESH_TOKEN_FILE = "supabase_refresh_token";
// Seconds by which a token counts as expired before its real end, so one about to run out is
// renewed rather than sent.
constexpr std::int64_t EXPIRY_MARGIN_S = 30;

constexpr std::string_view MISSING_ACCOUNT_ID = "Session is missing a valid account id. Sign in again.";
constexpr std::string_view MISSING_TOKENS = "Session tokens were missing. Sign in again.";

// Guards TIMINGS, which set_timings may replace while a refresh on another thread reads its
// timeout.
std::mutex TIMINGS_MUTEX;
Timings TIMINGS;

std::string errno_text(int error) {
  return std::system_category().message(error);
}

// The copy is made before the guard is released, so the caller owns a value that later writers
// cannot change. Returning a reference here would let the value be read without its lock.
template <typename T>
T copy_locked(std::mutex& mutex, const T& value) {
  std::lock_guard lock(mutex);
  return value;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, and a plain char above 0x7F may be negative.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// base64url: no padding allowed when `padded` is false; with it, the input
// must come in whole groups of four with at most two '=' at the end. Bits
// left over after the last byte must be zero in both forms.
std::optional<std::string> decode_base64url(std::string_view in, bool padded) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // At most two '=' are stripped. A third stays in the input and is refused by value_of, so "A==="
  // fails although its length is a multiple of four.
  if (padded) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::size_t pads = 0;
    while (pads < in.size() && pads < 2 && in[in.size() - 1 - pads] == '=') ++pads;
    in.remove_suffix(pads);
  }
  // A single leftover character carries 6 bits, too few for a byte, so no valid input has this
  // length. Two leftover characters give one byte and three give two.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v = value_of(c);
    if (v < 0) return std::nullopt;
    // For "TWE" the values 19, 22 and 4 make 18 bits: 'M' comes out after the second character,
    // 'a' after the third, and 2 zero bits remain. Older bits shifted off the top of the buffer do
    // no harm, since at most 12 are ever pending.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Refusing non-zero leftovers gives each byte string a single accepted spelling: "TWE" decodes
  // to "Ma", while "TWF", which differs only in the leftover bits, is refused.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Concurrent callers with the same key share one run of `work`; a caller
// with another key waits until the running one is done and then runs its own.
// `carried`, when given, is a value the run leaves behind (the session
// generation after it), handed to the callers that shared it.
template <typename Work>
Result<std::string> run_shared(AuthState& state, std::shared_ptr<RefreshFlight> AuthState::*slot,
                               const std::string& key, Work work, std::uint64_t* carried = nullptr);

}  // namespace

// One run of shared work and the place its waiters collect the outcome. The slot in AuthState and
// each participant hold it by shared_ptr, so it outlives the slot being cleared while callers
// still wait.
struct RefreshFlight {
  std::string key;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<std::string>> result;
  std::uint64_t carried = 0;

  // Blocks until finish has set a result. The result is copied rather than moved out, because
  // several waiters may read the same one.
  Result<std::string> wait(std::uint64_t* carried_out) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return result.has_value(); });
    if (carried_out) *carried_out = carried;
    return *result;
  }
  // The result and the carried value are set under one lock, so a waiter that sees the result also
  // sees the generation that belongs to it.
  void finish(Result<std::string> value, std::uint64_t carried_value) {
    {
      std::lock_guard lock(mutex);
      result = std::move(value);
      carried = carried_value;
    }
    cv.notify_all();
  }
};

namespace {

// The caller that finds the slot empty puts its own flight there and runs the work; the others
// wait on the flight they found. The work must not enter run_shared again on the same slot, or it
// would wait for itself.
template <typename Work>
Result<std::string> run_shared(AuthState& state, std::shared_ptr<RefreshFlight> AuthState::*slot,
                               const std::string& key, Work work, std::uint64_t* carried) {
  for (;;) {
    std::shared_ptr<RefreshFlight> running;
    auto mine = std::make_shared<RefreshFlight>();
    mine->key = key;
    {
      std::lock_guard lock(state.flights_mutex);
      // Looking at the slot and filling it happen under one lock. Otherwise two callers could both
      // find it empty and both spend the same refresh token.
      running = state.*slot;
      if (!running) state.*slot = mine;
    }
    if (running) {
      std::uint64_t left = 0;
      auto shared = running->wait(&left);
      // A waiter with another key leaves its own carried value untouched and goes round again,
      // since neither the result nor the generation of that run is its own.
      if (running->key == key && carried) *carried = left;
      if (running->key == key) return shared;
      continue;
    }
    Result<std::string> result = fail("the refresh ended without a result");
    try {
      result = work();
    } catch (const std::exception& e) {
      // The CANT_REACH prefix makes a thrown error count as transient, so the saved session is
      // kept. Catching here also lets the slot be cleared and the waiters be woken.
      result = fail(std::string(CANT_REACH) + " (transport: " + e.what() + ")");
    }
    {
      // The slot is emptied before the waiters wake. In the other order, a waiter with a different
      // key could loop round, find the finished flight again and spin until the slot was cleared.
      std::lock_guard lock(state.flights_mutex);
      if (state.*slot == mine) (state.*slot).reset();
    }
    mine->finish(result, carried ? *carried : 0);
    return result;
  }
}

bool is_revoking(std::string_view error) {
  // A build without a service address cannot tell whether the session is
  // still good, so the saved token is kept for a build that can. A reply
  // that came after its session ended says nothing about the current one.
  return !is_transient_error(error) && error != NOT_CONFIGURED && error != SESSION_MOVED_ON;
}

// Passing nullopt drops the token from memory and leaves the refresh token file alone. It takes
// the access token lock itself, so callers must not hold it.
void set_access_token(AuthState& state, std::optional<std::string> token) {
  std::lock_guard lock(state.access_token_mutex);
  state.access_token = std::move(token);
}

}  // namespace

// --- timings and addresses

Timings timings() {
  std::lock_guard lock(TIMINGS_MUTEX);
  return TIMINGS;
}

void set_timings(const Timings& value) {
  std::lock_guard lock(TIMINGS_MUTEX);
  TIMINGS = value;
}

// --- refresh-token store

namespace {

// Reports a refused token file once per file and reason: status checks read
// the file again and again. The contents are never logged.
void note_refused_token_file(host::App& app, const struct stat& st, std::string_view reason) {
  // Device, inode, size, modification time and reason form the key, so a replaced or edited file
  // is reported anew. Just the last key is remembered.
  std::string key =
      fmt::format("{}:{}:{}:{}:{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, reason);
  if (auto state = app.state<AuthState>()) {
    std::lock_guard lock(state->refused_token_file_mutex);
    if (state->refused_token_file == key) return;
    state->refused_token_file = std::move(key);
  }
  log::err("[quorvel] refresh token file {}; treating it as no saved session", reason);
}

}  // namespace

// Gives the token to refresh with: an empty optional means there is no usable saved session, an
// error means the file could not be read. Callers must keep the two apart, because a read error is
// no proof that the user signed out.
Result<std::optional<std::string>> load_refresh_token(host::App& app) {
  if (auto state = app.state<AuthState>()) {
    // A kept token wins over the file, whose token the service has already spent. The copy
    // releases its lock before write_kept_refresh_token runs, which takes the file lock first and
    // then this one.
    auto unsaved = copy_locked(state->unsaved_refresh_token_mutex, state->unsaved_refresh_token);
    if (unsaved) {
      if (auto stored = write_kept_refresh_token(app); !stored)
        log::err("[quorvel] renewed refresh token still not saved ({}); keeping it in memory",
                 stored.error());
      return unsaved;
    }
  }
  auto root = user_data::support_root(app);
  if (!root) return fail(root.error());
  fs::path path = *root / REFRESH_TOKEN_FILE;
  // Non-blocking, so a FIFO in its place cannot stall start-up; only a
  // regular file is read at all. A link is never followed: the token sent
  // must be one this program wrote into its own owner-only folder.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file is the ordinary signed-out state, so it is neither an error nor logged.
    if (errno == ENOENT) return std::optional<std::string>{};
    struct stat link {};
    if (errno == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      note_refused_token_file(app, link, "is a symbolic link");
      return std::optional<std::string>{};
    }
    return fail(fmt::format("read refresh token file: {}", errno_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    int error = errno;
    ::close(fd);
    return fail(fmt::format("read refresh token file: {}", errno_text(error)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    note_refused_token_file(app, st, "is not a regular file");
    return std::optional<std::string>{};
  }
  if (st.st_size > static_cast<off_t>(TOKEN_FILE_READ_LIMIT)) {
    ::close(fd);
    note_refused_token_file(app, st, fmt::format("is too large ({} bytes)", st.st_size));
    return std::optional<std::string>{};
  }
  // One byte more than the limit tells a file that grew since fstat.
  std::string contents;
  std::array<char, TOKEN_FILE_READ_LIMIT + 1> buffer{};
  // Each read lands at the start of the buffer and is then appended, asking for no more than what
  // is still allowed. Contents therefore stop at the limit plus one byte, which
  // refresh_token_from_file_text refuses as too large. Short reads just go round again.
  while (contents.size() < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size() - contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return fail(fmt::format("read refresh token file: {}", errno_text(error)));
    }
    if (n == 0) break;
    contents.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Malformed contents are reported and then treated as no session, unlike the read failures
  // above, which are returned as errors.
  auto token = refresh_token_from_file_text(contents);
  if (!token) {
    note_refused_token_file(app, st, token.error());
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(std::move(*token));
}

// The error texts finish the sentence "refresh token file ..." in the log, and they give sizes but
// not contents. Surrounding whitespace is trimmed, so a trailing newline is accepted.
Result<std::string> refresh_token_from_file_text(std::string_view contents) {
  if (contents.size() > TOKEN_FILE_READ_LIMIT) return fail("is too large");
  std::string_view token = text::trim(contents);
  if (token.empty()) return fail("is empty");
  if (token.size() > TOKEN_LENGTH_LIMIT) return fail(fmt::format("holds a token of {} bytes", token.size()));
  // Accepts '!' to '~', which rules out spaces and line breaks inside the token. Bytes from 0x80
  // up fail one of the two comparisons whether char is signed or not.
  if (!std::ranges::all_of(token, [](char c) { return c > ' ' && c < 0x7f; }))
    return fail("holds more than printable ASCII");
  return std::string(token);
}

namespace {

// Always a regular 0600 file of its own: a link in its place would hand
// the token to whatever it points at, with that file's permissions.
Status write_token_file(const fs::path& path, std::string_view token) {
  return user_data::write_private_file(path, text::trim(token), user_data::FolderAccess::OwnerOnly,
                                       user_data::Existing::OwnFile);
}

// Callers hold the unsaved token's lock.
void drop_unsaved(AuthState& state) {
  // Token and path go together, since the retry writes the one to the other. The wake comes after
  // the reset, so a retry that looks again finds nothing left to save.
  state.unsaved_refresh_token.reset();
  state.unsaved_refresh_token_path.clear();
  state.token_retry.wake();
}

// Writes the kept token, if any; the file lock is held by the caller.
Status write_kept(AuthState& state) {
  // Token and path are copied out so that the unsaved token's lock is not held during the disk
  // write. Readers such as load_refresh_token can then still get at the kept token.
  std::optional<std::string> token;
  fs::path path;
  {
    std::lock_guard lock(state.unsaved_refresh_token_mutex);
    token = state.unsaved_refresh_token;
    path = state.unsaved_refresh_token_path;
  }
  if (!token) return ok();
  QUORVEL_TRY(write_token_file(path, *token));
  {
    std::lock_guard lock(state.unsaved_refresh_token_mutex);
    // Dropped only if it is still the token just written; a different one kept since then has yet
    // to reach the disk.
    if (state.unsaved_refresh_token == token) drop_unsaved(state);
  }
  log::err("[quorvel] the renewed refresh token kept in memory is saved now");
  return ok();
}

// The kept token is tried again on a timer. A try that fails again stays
// quiet; the first failure said what is kept. Callers hold the unsaved
// token's lock.
void start_token_retry(AuthState& state) {
  // The callbacks refer to state directly, so the retry must end before AuthState does; the
  // destructor sees to that. The condition reads the kept token, which is why the retry is given
  // that token's mutex.
  auto started = state.token_retry.start(
      "quorvel-token-retry", state.unsaved_refresh_token_mutex,
      [&state] { return state.unsaved_refresh_token.has_value(); },
      [&state](std::unique_lock<std::mutex>& lock) {
        // The file lock comes first everywhere else.
        lock.unlock();
        {
          std::lock_guard file(state.token_file_mutex);
          (void)write_kept(state);
        }
        lock.lock();
      });
  if (!started) log::err("[quorvel] refresh token retry not started: {}", started.error());
}

// Stores a renewed token, or keeps it in memory when the file cannot take
// it. The service has spent the one on disk already: losing this one would
// sign the user out at the next start.
void store_or_keep(host::App& app, AuthState& state, const std::string& token) {
  // Held from the write to the bookkeeping, so no other store or clear can come between a failed
  // write and the decision to keep the token.
  std::lock_guard file(state.token_file_mutex);
  auto root = user_data::support_root(app);
  Status stored = root ? write_token_file(*root / REFRESH_TOKEN_FILE, token) : fail(root.error());
  std::lock_guard lock(state.unsaved_refresh_token_mutex);
  if (stored) {
    drop_unsaved(state);
    return;
  }
  log::err("[quorvel] could not save the renewed refresh token ({}); keeping it in memory", stored.error());
  if (!root) return;
  // Trimmed just as write_token_file would trim it, so memory and file hold the same text. The
  // path is kept as well because write_kept has no app from which to find the root.
  state.unsaved_refresh_token = std::string(text::trim(token));
  state.unsaved_refresh_token_path = *root / REFRESH_TOKEN_FILE;
  start_token_retry(state);
}

}  // namespace

// Saves a token given from outside, such as at sign-in. A failed write is returned to the caller
// and the token is not kept in memory, in contrast to store_or_keep.
Status store_refresh_token(host::App& app, const std::string& token) {
  auto root = user_data::support_root(app);
  if (!root) return fail(root.error());
  auto state = app.state<AuthState>();
  // Without an AuthState this stays an empty lock, and the file is written unguarded.
  std::unique_lock<std::mutex> file;
  if (state) file = std::unique_lock(state->token_file_mutex);
  QUORVEL_TRY(write_token_file(*root / REFRESH_TOKEN_FILE, token));
  if (state) {
    std::lock_guard lock(state->unsaved_refresh_token_mutex);
    // The new token replaces any kept one. Were the old one left, the retry would later write it
    // over the token just stored.
    drop_unsaved(*state);
  }
  return ok();
}

// Takes the file lock and then lets write_kept do the work. Success also covers having nothing to
// write, so callers need not check first.
Status write_kept_refresh_token(host::App& app) {
  auto state = app.state<AuthState>();
  if (!state) return ok();
  std::lock_guard file(state->token_file_mutex);
  return write_kept(*state);
}

// Both kinds of pending data are attempted. A token that still cannot be saved is logged rather
// than returned, and it stays in memory.
void write_everything_kept(host::App& app) {
  history::write_pending(app);
  if (auto written = write_kept_refresh_token(app); !written)
    log::err("[quorvel] the renewed refresh token kept in memory could not be saved: {}", written.error());
}

Status clear_refresh_token(host::App& app) {
  auto root = user_data::support_root(app);
  if (!root) return fail(root.error());
  auto state = app.state<AuthState>();
  std::unique_lock<std::mutex> file;
  if (state) file = std::unique_lock(state->token_file_mutex);
  std::error_code ec;
  // A file that is already gone is not an error for fs::remove, so clearing twice succeeds.
  fs::remove(*root / REFRESH_TOKEN_FILE, ec);
  if (ec) return fail(fmt::format("remove refresh token file: {}", ec.message()));
  if (state) {
    std::lock_guard lock(state->unsaved_refresh_token_mutex);
    // The kept token must go too, or load_refresh_token would still return it and the retry would
    // write it back after sign-out. If the removal above failed, the kept token stays.
    drop_unsaved(*state);
  }
  return ok();
}

std::optional<std::string> access_token(host::App& app) {
  auto state = app.state<AuthState>();
  if (!state) return std::nullopt;
  return copy_locked(state->access_token_mutex, state->access_token);
}

// Clears only the access token in memory. The refresh token remains, so the next session_bearer
// call can fetch a new one without a sign-in.
void invalidate_access_token(host::App& app) {
  if (auto state = app.state<AuthState>()) set_access_token(*state, std::nullopt);
}

// --- token payload

std::optional<nlohmann::json> jwt_payload_json(std::string_view token) {
  // Takes the piece after the first dot, up to the second dot or the end. Header and signature are
  // not examined, so the claims are just what the token says of itself.
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view piece = token.substr(first + 1);
  if (auto second = piece.find('.'); second != std::string_view::npos) piece = piece.substr(0, second);

  // The unpadded form is tried first, and a piece containing '=' goes straight to the padded one.
  // A piece of 5 characters fails both ways: filled up to 8 it has three '=', of which one remains
  // as an invalid character.
  auto bytes = piece.find('=') == std::string_view::npos ? decode_base64url(piece, false) : std::nullopt;
  if (!bytes) {
    std::string padded(piece);
    while (padded.size() % 4 != 0) padded.push_back('=');
    bytes = decode_base64url(padded, true);
  }
  if (!bytes) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value instead of a throw.
  auto value = nlohmann::json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Compares the "exp" claim with the clock. A token without a readable integer claim counts as not
// expired, so such a token is used as it is instead of being refreshed on each call.
bool access_token_expired(std::string_view token) {
  auto payload = jwt_payload_json(token);
  if (!payload || !payload->is_object()) return false;
  auto it = payload->find("exp");
  if (it == payload->end() || !it->is_number_integer()) return false;
  std::int64_t exp = 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    // A value beyond the signed range would turn negative in the cast and look long expired; it is
    // treated as lying in the far future instead.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    exp = static_cast<std::int64_t>(u);
  } else {
    exp = it->get<std::int64_t>();
  }
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t now =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  // At now = 1000 a token with exp 1030 already counts as expired, since 1030 >= 1030, while one
  // with exp 1031 does not.
  return now + EXPIRY_MARGIN_S >= exp;
}

std::optional<std::string> decode_user_id(std::string_view token) {
  auto payload = jwt_payload_json(token);
  if (!payload || !payload->is_object()) return std::nullopt;
  auto it = payload->find("sub");
  if (it == payload->end() || !it->is_string()) return std::nullopt;
  // The "sub" claim passes through sanitize_user_id before anything uses it to choose the user's
  // local data.
  return user_data::sanitize_user_id(it->get<std::string>());
}

// Tells real settings from blanks and template placeholders. "your_project" is found anywhere in
// the address in any letter case; "your-anon-key" must be the whole key, and "YOUR_ANON" matches
// in capitals only.
bool supabase_is_configured(std::string_view url, std::string_view key) {
  url = text::trim(url);
  key = text::trim(key);
  if (url.empty() || key.empty()) return false;
  if (lower_ascii(url).find("your_project") != std::string::npos) return false;
  if (lower_ascii(key) == "your-anon-key") return false;
  if (key.find("YOUR_ANON") != std::string_view::npos) return false;
  return true;
}

// The access token is required and the refresh token optional. refresh_access_token turns an error
// from here into a transient one, so a garbled reply does not end the session.
Result<RefreshResponse> read_refresh_response(std::string_view body) {
  auto value = json_read::parse_strict(body);
  if (!value) return fail(value.error());
  static constexpr std::array<std::string_view, 2> NAMES{"access_token", "refresh_token"};
  auto fields = json_read::Fields::open(*value, "struct RefreshResponse", NAMES);
  if (!fields) return fail(fields.error());
  RefreshResponse out;
  if (auto s = fields->text("access_token", out.access_token, json_read::Fields::Need::Required); !s)
    return fail(s.error());
  if (auto s = fields->opt_text("refresh_token", out.refresh_token); !s) return fail(s.error());
  return out;
}

Result<host::Json> auth_get_config(AuthState& state) {
  auto url = copy_locked(state.supabase_url_mutex, state.supabase_url);
  auto key = copy_locked(state.supabase_anon_key_mutex, state.supabase_anon_key);
  return host::Json{{"supabase_url", url},
                    {"supabase_anon_key", key},
                    {"site_url", std::string(build_settings::SITE_URL)},
                    {"cloud_mode", true}};
}

// --- refresh and restore

bool is_transient_error(std::string_view error) {
  return error.starts_with(CANT_REACH);
}

namespace {

void log_dropped(std::string_view what) {
  log::err("[quorvel] {} reply dropped: the session changed while it was under way", what);
}

// The data half of binding the token's user: the configuration whose
// shortcuts the caller applies once it left the session change, or nullopt
// when the user was bound already.
Result<std::optional<ZenukConfig>> bind_user_data(host::App& app, const std::string& token) {
  auto user_id = decode_user_id(token);
  if (!user_id) return fail(std::string(MISSING_ACCOUNT_ID));
  // The same user again needs no migration or reload. The empty optional tells the caller that
  // there are no shortcuts to apply.
  if (user_data::active_user_id(app) == user_id) {
    history::scrub_cloud_history(app);
    return std::optional<ZenukConfig>{};
  }
  // Migration comes before the user becomes active. If it fails, the function returns with the
  // earlier binding still in place.
  if (auto moved = user_data::migrate_legacy_if_needed(app, *user_id); !moved) {
    log::err("[quorvel] failed to bind user data: {}", moved.error());
    return fail(moved.error());
  }
  user_data::set_active_user_id(app, *user_id);
  std::optional<ZenukConfig> loaded;
  if (auto config_state = app.state<ConfigState>()) {
    auto found = config::load_checked(app);
    // The configuration is still needed for the return value, so it is handed over here as an
    // lvalue and moved from only on the next line.
    config_state->replace_with_path(found.config, std::move(found.path), std::move(found.problem));
    loaded = std::move(found.config);
  }
  log::err("[quorvel] bound local data to user {}", *user_id);
  history::scrub_cloud_history(app);
  return loaded;
}

// The data half of rollback_session; the caller holds the session change.
ZenukConfig rollback_data(host::App& app, AuthState& state) {
  (void)clear_refresh_token(app);
  // Runs even if the token file could not be removed: the result of clearing is ignored so that
  // memory and user binding are reset in any case.
  set_access_token(state, std::nullopt);
  return user_data::unbind_user_data(app);
}

void rollback_if_current(host::App& app, AuthState& state, std::uint64_t generation) {
  ZenukConfig fresh;
  auto mine =
      user_data::change_session_if_current(app, generation, [&] { fresh = rollback_data(app, state); });
  if (!mine) {
    log_dropped("rollback");
    return;
  }
  // Another session may have started since the change ended. Its shortcuts must not be overwritten
  // with those of the unbound configuration.
  if (user_data::session_generation(app) == *mine) user_data::apply_config_shortcuts(app, fresh);
}

// Binds the token's user (and, with `set_token`, makes it the access token)
// while the session is still that of `generation`. The generation after it,
// nullopt when the session had moved on (nothing changed), or the binding's
// error.
Result<std::optional<std::uint64_t>> commit_access(host::App& app, AuthState& state, std::uint64_t generation,
                                                   const std::string& token, bool set_token,
                                                   std::string_view what) {
  Status bound = ok();
  std::optional<ZenukConfig> shortcuts;
  std::uint64_t after = generation;
  bool applied = user_data::apply_if_current(app, generation, [&] {
    // The token is set before the binding is tried, so after a binding error it is still in
    // memory. Callers that pass set_token answer such an error with rollback_if_current.
    if (set_token) set_access_token(state, token);
    auto rebound = bind_user_data(app, token);
    if (!rebound) {
      bound = fail(rebound.error());
      return;
    }
    shortcuts = std::move(*rebound);
    // Read inside the guarded step, so it is the generation this binding left behind and not that
    // of a session that began afterwards.
    after = user_data::session_generation(app);
  });
  if (!applied) {
    log_dropped(what);
    return std::optional<std::uint64_t>{};
  }
  // A failed binding still counts as applied, so it has to be checked separately from the session
  // having moved on.
  if (!bound) return fail(bound.error());
  if (shortcuts && user_data::session_generation(app) == after)
    user_data::apply_config_shortcuts(app, *shortcuts);
  return std::optional<std::uint64_t>(after);
}

}  // namespace

Result<std::string> refresh_access_token(host::App& app, const std::string& refresh_token,
                                         std::optional<std::uint64_t> generation) {
  auto state = app.state<AuthState>();
  if (!state) return fail(std::string(NOT_CONFIGURED));
  auto url = copy_locked(state->supabase_url_mutex, state->supabase_url);
  auto key = copy_locked(state->supabase_anon_key_mutex, state->supabase_anon_key);
  if (!supabase_is_configured(url, key)) return fail(std::string(NOT_CONFIGURED));

  // The refresh token is the key, so simultaneous callers holding the same one send a single
  // request. That matters because the service may spend a token on first use.
  return run_shared(*state, &AuthState::refresh_flight, refresh_token, [&]() -> Result<std::string> {
    auto client = detail::make_client(timings().refresh_timeout);
    if (!client) return fail(client.error());
    http_client::Request request;
    request.method = "POST";
    request.url = detail::token_endpoint(url, "refresh_token");
    request.headers = {{"apikey", key}, {"Content-Type", "application/json"}};
    request.body =
        http_client::Body{nlohmann::json{{"refresh_token", refresh_token}}.dump(), "application/json"};
    auto outcome = client->send(request);
    if (!outcome) return fail(fmt::format("{} (transport: {})", CANT_REACH, outcome.error().message));
    long status = outcome->status;
    if (status < 200 || status > 299) {
      // The text chosen here decides the fate of the session: errors beginning with CANT_REACH are
      // transient, while "Refresh failed" counts as revoking in is_revoking and makes callers
      // clear the saved token.
      if (status == 401 || status == 403) return fail(std::string(SIGNED_IN_ELSEWHERE));
      if (detail::is_upstream_failure(status))
        return fail(fmt::format("{} (upstream {})", CANT_REACH, status_with_reason(status)));
      return fail(fmt::format("Refresh failed: {}", status_with_reason(status)));
    }
    auto reply = read_refresh_response(outcome->body);
    if (!reply) return fail(fmt::format("{} (bad body: {})", CANT_REACH, reply.error()));
    // Without a new refresh token in the reply there is nothing to store, and the saved one stays
    // in place.
    if (!reply->refresh_token) return reply->access_token;
    auto keep = [&] { store_or_keep(app, *state, *reply->refresh_token); };
    // With no generation given the renewed token is stored unconditionally. Otherwise it is stored
    // inside the session check, so a sign-out cannot slip in between the check and the write.
    if (!generation) {
      keep();
    } else if (!user_data::apply_if_current(app, *generation, keep)) {
      // Signed out or switched meanwhile: the renewed token belongs to a
      // session the user ended, so it is neither stored nor used.
      log_dropped("refresh");
      return fail(std::string(SESSION_MOVED_ON));
    }
    return reply->access_token;
  });
}

// Stores the service settings and then tries to restore the saved session. Failures are logged
// rather than returned. Preferences are not pulled here; auth_try_restore does that later for the
// same generation.
void init(host::App& app, std::string supabase_url, std::string supabase_anon_key) {
  auto state = app.state<AuthState>();
  if (!state) return;
  {
    std::lock_guard lock(state->supabase_url_mutex);
    state->supabase_url = supabase_url;
  }
  {
    std::lock_guard lock(state->supabase_anon_key_mutex);
    state->supabase_anon_key = supabase_anon_key;
  }
  bool configured = supabase_is_configured(supabase_url, supabase_anon_key);
  if (!configured)
    log::err(
        "[quorvel] cloud build has missing or placeholder QUORVEL_SUPABASE_* (empty or YOUR_PROJECT) — "
        "sign-in and "
        "dictation will fail. Set the CMake cache variables QUORVEL_SUPABASE_URL and "
        "QUORVEL_SUPABASE_ANON_KEY "
        "and rebuild (see docs/local-dev-cloud.md).");

  // Taken before the token is read and the request is sent, so a sign-in during the refresh makes
  // this restore give way.
  std::uint64_t generation = user_data::session_generation(app);
  auto saved = load_refresh_token(app);
  // A read error ends the restore just like a missing token, but the file is left as it is for a
  // later try.
  if (!saved || !*saved) return;
  if (!configured) return;

  auto refreshed = refresh_access_token(app, **saved, generation);
  if (!refreshed) {
    // Checked apart from the transient errors, whose log line would wrongly blame the connection.
    // The newer session is left untouched.
    if (refreshed.error() == SESSION_MOVED_ON) return;
    if (!is_revoking(refreshed.error())) {
      log::err("[quorvel] startup refresh could not reach auth ({}); keeping saved session",
               refreshed.error());
      return;
    }
    log::err("[quorvel] startup refresh failed ({}); clearing saved session", refreshed.error());
    if (!user_data::change_session_if_current(app, generation, [&] { (void)clear_refresh_token(app); }))
      log_dropped("startup refresh");
    return;
  }
  auto user_id = decode_user_id(*refreshed);
  if (!user_id) {
    log::err(
        "[quorvel] restored session missing valid account id (JWT sub); clearing saved session so config is "
        "not "
        "loaded unbound");
    if (!user_data::change_session_if_current(app, generation, [&] {
          (void)clear_refresh_token(app);
          set_access_token(*state, std::nullopt);
        }))
      log_dropped("startup refresh");
    return;
  }
  bool applied = user_data::apply_if_current(app, generation, [&] {
    // A failed migration is only logged here and the user is still made active, whereas
    // bind_user_data stops at that point.
    if (auto moved = user_data::migrate_legacy_if_needed(app, *user_id); !moved)
      log::err("[quorvel] legacy data migrate failed: {}", moved.error());
    user_data::set_active_user_id(app, *user_id);
    set_access_token(*state, *refreshed);
  });
  if (!applied) log_dropped("startup refresh");
}

Status bind_session_user(host::App& app, const std::string& token) {
  auto rebound = bind_user_data(app, token);
  if (!rebound) return fail(rebound.error());
  if (*rebound) user_data::apply_config_shortcuts(app, **rebound);
  return ok();
}

// Resets whichever session is current. Code acting on an earlier session must use
// rollback_if_current instead, or it could sign out a newer one.
void rollback_session(host::App& app, AuthState& state) {
  ZenukConfig fresh;
  std::uint64_t mine = user_data::change_session(app, [&] { fresh = rollback_data(app, state); });
  if (user_data::session_generation(app) == mine) user_data::apply_config_shortcuts(app, fresh);
}

void revoke_session(host::App& app) {
  (void)revoke_session_if_current(app, user_data::session_generation(app));
}

// Ends the session and announces it, provided it is still that of the given generation. False
// means that nothing was changed and no event was sent.
bool revoke_session_if_current(host::App& app, std::uint64_t generation) {
  ZenukConfig fresh;
  auto mine = user_data::change_session_if_current(app, generation, [&] {
    (void)clear_refresh_token(app);
    invalidate_access_token(app);
    fresh = user_data::unbind_user_data(app);
  });
  if (!mine) {
    log_dropped("revocation");
    return false;
  }
  if (user_data::session_generation(app) == *mine) user_data::apply_config_shortcuts(app, fresh);
  (void)app.emit_all(std::string(SESSION_REVOKED_EVENT), host::Json(nullptr));
  return true;
}

bool invalidate_access_token_if_current(host::App& app, std::uint64_t generation) {
  // The generation check protects a token from a newer sign-in: a request rejected under the old
  // session must not throw the new token away.
  if (user_data::apply_if_current(app, generation, [&] { invalidate_access_token(app); })) return true;
  log_dropped("sign-in resend");
  return false;
}

Result<std::string> bearer_or_refresh(host::App& app) {
  auto bearer = session_bearer(app);
  if (!bearer) return fail(bearer.error());
  return std::move(bearer->access_token);
}

Result<SessionBearer> session_bearer(host::App& app) {
  auto state = app.state<AuthState>();
  if (!state) return fail("Not logged in.");

  // Missing, empty and expired tokens are all unusable. The checks run in this order so that the
  // optional is not read while empty.
  auto usable = [](const std::optional<std::string>& token) {
    return token && !token->empty() && !access_token_expired(*token);
  };
  // Taken before the token is looked at: whatever this road applies later
  // must still belong to this session.
  std::uint64_t generation = user_data::session_generation(app);
  auto held = access_token(app);
  if (!held) {
    log::err("[quorvel] bearer_or_refresh: no in-memory access token");
  } else if (!held->empty()) {
    if (!access_token_expired(*held)) {
      // Even a fresh token goes through commit_access, which makes sure its user is bound and that
      // the session has not changed since the generation was read. The token is already in place,
      // hence set_token is false.
      auto committed = commit_access(app, *state, generation, *held, false, "bearer");
      if (!committed) return fail(committed.error());
      if (!*committed) return fail("Not logged in.");
      return SessionBearer{*held, **committed};
    }
    log::err("[quorvel] bearer_or_refresh: access token expired; refreshing");
  }

  // Every caller of one session that finds the token missing at once waits
  // for one road and takes its outcome, so the revocation, the event and the
  // binding happen once. A caller of a later session runs a road of its own.
  std::uint64_t after = generation;
  auto token = run_shared(
      *state, &AuthState::bearer_flight, std::to_string(generation),
      [&]() -> Result<std::string> {
        // A road that ended just before this one may have left a fresh token.
        if (auto fresh = access_token(app); usable(fresh) && *fresh != held.value_or(std::string())) {
          auto committed = commit_access(app, *state, generation, *fresh, false, "bearer");
          if (!committed) return fail(committed.error());
          if (!*committed) return fail("Not logged in.");
          after = **committed;
          return *fresh;
        }
        auto saved = load_refresh_token(app);
        if (!saved) return fail(saved.error());
        if (!*saved) {
          log::err("[quorvel] bearer_or_refresh: no refresh token (app config file)");
          return fail("Not logged in.");
        }
        // This enters run_shared again, which works because refresh_flight and bearer_flight are
        // separate slots. In one shared slot this road would wait for its own end.
        auto refreshed = refresh_access_token(app, **saved, generation);
        if (!refreshed) {
          if (refreshed.error() == SESSION_MOVED_ON) return fail("Not logged in.");
          log::err("[quorvel] bearer_or_refresh: refresh failed: {}", refreshed.error());
          // Transient failures leave the session alone so a later call can try again. A revoking
          // one ends it, but only if no newer session has taken its place.
          if (is_revoking(refreshed.error())) revoke_session_if_current(app, generation);
          return fail(refreshed.error());
        }
        auto committed = commit_access(app, *state, generation, *refreshed, true, "refresh");
        if (!committed) {
          rollback_if_current(app, *state, generation);
          return fail(committed.error());
        }
        if (!*committed) return fail("Not logged in.");
        // Must be set before returning: run_shared reads it right after the work and hands it to
        // the callers that waited.
        after = **committed;
        return *refreshed;
      },
      &after);
  if (!token) return fail(token.error());
  return SessionBearer{std::move(*token), after};
}

// Builds the view from the token's own claims, without a request. A token without a valid user id
// is shown as not logged in even when signed_in is true.
AuthSessionView session_view(const std::optional<std::string>& token, bool signed_in) {
  AuthSessionView view;
  if (!token) return view;
  view.user_id = decode_user_id(*token);
  if (auto payload = jwt_payload_json(*token); payload && payload->is_object()) {
    auto it = payload->find("email");
    if (it != payload->end() && it->is_string()) view.email = it->get<std::string>();
  }
  view.logged_in = signed_in && view.user_id.has_value();
  return view;
}

// Answers without contacting the service. An expired access token still counts, as does a saved
// refresh token alone; a token file that cannot be read counts as not logged in.
bool is_locally_logged_in(host::App& app) {
  if (auto token = access_token(app); token && !text::is_blank(*token)) return true;
  auto saved = load_refresh_token(app);
  return saved && saved->has_value();
}

namespace {
Hook<void(host::App&)> PREFERENCE_PULL;

void pull_preferences(host::App& app) {
  if (auto state = app.state<AuthState>()) {
    std::lock_guard lock(state->pulled_session_mutex);
    // Marked before the pull runs, so auth_try_restore does not start a second one for the same
    // generation.
    state->pulled_session = user_data::session_generation(app);
  }
  // A connected hook replaces the default sync; the two do not both run.
  if (PREFERENCE_PULL.is_set())
    PREFERENCE_PULL(app);
  else
    desktop_prefs::sync_after_auth(app);
}
}  // namespace

void connect_preference_pull(std::function<void(host::App&)> run) {
  PREFERENCE_PULL.set(std::move(run));
}

// --- session commands

Result<AuthSessionView> auth_set_session(host::App& app, AuthState& state, const std::string& access,
                                         const std::string& refresh) {
  // Both checks come before the session change, so unusable input leaves the current session as it
  // was.
  if (text::is_blank(access) || text::is_blank(refresh)) return fail(std::string(MISSING_TOKENS));
  if (!decode_user_id(access)) return fail(std::string(MISSING_ACCOUNT_ID));
  // One session change: a reply of the session before (a refresh, a pull, a
  // revocation) either lands before it or is dropped after it.
  Status stored = ok();
  Status bound = ok();
  std::optional<ZenukConfig> shortcuts;
  std::uint64_t mine = user_data::change_session(app, [&] {
    // The refresh token is saved first. If that fails, the access token and the user binding are
    // not touched.
    stored = store_refresh_token(app, refresh);
    if (!stored) return;
    set_access_token(state, access);
    auto rebound = bind_user_data(app, access);
    if (!rebound) {
      bound = fail(rebound.error());
      // Undone inside the same session change, so no other session can see the half-made one. The
      // shortcuts then come from the unbound configuration.
      shortcuts = rollback_data(app, state);
      return;
    }
    shortcuts = std::move(*rebound);
  });
  if (shortcuts && user_data::session_generation(app) == mine)
    user_data::apply_config_shortcuts(app, *shortcuts);
  if (!stored) return fail(stored.error());
  if (!bound) return fail(bound.error());
  // Claimed after the session change has ended. A failed claim undoes the sign-in, unless another
  // session has replaced it by then.
  if (auto claimed = claim_session_best_effort(access); !claimed) {
    rollback_if_current(app, state, mine);
    return fail(claimed.error());
  }
  pull_preferences(app);
  log::err("[quorvel] session saved (refresh token persisted)");
  return session_view(access, true);
}

Result<AuthSessionView> auth_try_restore(host::App& app) {
  auto state = app.state<AuthState>();
  if (!state) return fail("No saved session.");
  std::uint64_t generation = user_data::session_generation(app);
  // A session that is already active and fresh (the sign-in that just ended,
  // a window opened again) is shown as it is: refreshing would rotate the
  // token and pull the preferences a second time for nothing.
  if (auto held = access_token(app); held && !text::is_blank(*held) && !access_token_expired(*held)) {
    auto id = decode_user_id(*held);
    // The held token must belong to the user whose data is active. Otherwise the refresh below
    // runs and binds the data to the right user.
    if (id && user_data::active_user_id(app) == id) {
      // The session restored at start-up has not pulled yet: this is its pull.
      bool pulled = copy_locked(state->pulled_session_mutex, state->pulled_session) == generation;
      if (!pulled) pull_preferences(app);
      return session_view(*held, true);
    }
  }
  auto saved = load_refresh_token(app);
  if (!saved) return fail(saved.error());
  if (!*saved) return fail("No saved session.");
  auto refreshed = refresh_access_token(app, **saved, generation);
  if (!refreshed) {
    // When the service cannot be reached the saved token stays, so the user gets an error now but
    // can still be restored later.
    if (is_revoking(refreshed.error())) rollback_if_current(app, *state, generation);
    return fail(refreshed.error());
  }
  if (!decode_user_id(*refreshed)) {
    rollback_if_current(app, *state, generation);
    return fail(std::string(MISSING_ACCOUNT_ID));
  }
  // Sets the token and binds its user in one guarded step. An error means the token may already be
  // set, hence the rollback below; an empty result means a newer session won, and nothing is
  // undone.
  auto committed = commit_access(app, *state, generation, *refreshed, true, "restore");
  if (!committed) {
    rollback_if_current(app, *state, generation);
    return fail(committed.error());
  }
  if (!*committed) return fail(std::string(SESSION_MOVED_ON));
  pull_preferences(app);
  return session_view(*refreshed, true);
}

AuthSessionView auth_get_session(host::App&, AuthState& state) {
  // Expiry is not considered: a token past its end is still shown as logged in, because it can be
  // renewed on the next use.
  return session_view(copy_locked(state.access_token_mutex, state.access_token), true);
}

// Each value is copied under its own lock, so a change during the call can give a mix of old and
// new. Having no access token is reported as expired too.
AuthSessionStatus auth_session_status(host::App& app, AuthState& state) {
  auto url = copy_locked(state.supabase_url_mutex, state.supabase_url);
  auto key = copy_locked(state.supabase_anon_key_mutex, state.supabase_anon_key);
  auto token = copy_locked(state.access_token_mutex, state.access_token);
  auto saved = load_refresh_token(app);
  AuthSessionStatus s;
  s.supabase_configured = supabase_is_configured(url, key);
  s.has_access_token = token && !text::is_blank(*token);
  s.has_refresh_token = saved && saved->has_value();
  s.access_token_expired = !token || access_token_expired(*token);
  return s;
}

Status auth_logout(host::App& app, AuthState& state) {
  Status cleared = ok();
  ZenukConfig fresh;
  std::uint64_t mine = user_data::change_session(app, [&] {
    cleared = clear_refresh_token(app);
    // If the file cannot be removed the user stays signed in and gets the error. Clearing only
    // memory would let the next start restore the session from that file.
    if (!cleared) return;
    set_access_token(state, std::nullopt);
    fresh = user_data::unbind_user_data(app);
  });
  if (!cleared) return cleared;
  if (user_data::session_generation(app) == mine) user_data::apply_config_shortcuts(app, fresh);
  return ok();
}

// --- settings notices

std::optional<SettingsNoticeKind> settings_notice_kind_for_error(const SpeechError& error) {
  // Known codes decide first. With any other code, or none, the message text is examined.
  if (error.code && (*error.code == "UNAUTHORIZED" || *error.code == "SESSION_SUPERSEDED" ||
                     *error.code == "EMAIL_NOT_CONFIRMED"))
    return SettingsNoticeKind::Auth;
  return settings_notice_kind_for_message(error.message);
}

std::optional<SettingsNoticeKind> settings_notice_kind_for_message(std::string_view message) {
  // Two messages must match exactly, while the two below may be part of a longer text. Rewording
  // any of them where they are produced would stop the notice from appearing.
  if (message == "Please sign in again." || message == "Sign in to use Quorvel.")
    return SettingsNoticeKind::Auth;
  if (message.find("Confirm your email address") != std::string_view::npos ||
      message.find("signed in on another device") != std::string_view::npos)
    return SettingsNoticeKind::Auth;
  return std::nullopt;
}

namespace {

Hook<void(host::App&)> CLOSE_PREVIEW;
Hook<void(host::App&)> PRESENT_SETTINGS;

// Guards the single held notice, which one thread may set while another takes it. A newer notice
// replaces one not yet taken.
std::mutex HELD_NOTICE_MUTEX;
std::optional<SettingsNoticePayload> HELD_NOTICE;

}  // namespace

void connect(NoticeLink link) {
  CLOSE_PREVIEW.set(std::move(link.close_preview));
  PRESENT_SETTINGS.set(std::move(link.present_settings));
}

void open_settings_with_notice(host::App& app, SettingsNoticeKind kind, const std::string& message) {
  {
    std::lock_guard lock(HELD_NOTICE_MUTEX);
    // The notice travels two ways: it is held here for take_settings_notice and also sent as an
    // event. Holding it first means a settings window that was not yet listening can still fetch
    // it.
    HELD_NOTICE = SettingsNoticePayload{kind, message};
  }
  CLOSE_PREVIEW(app);
  host::App* target = &app;
  // Kind and message are captured by value because the task may run after this function has
  // returned. The app is captured as a pointer and must still exist then.
  auto posted = app.run_on_main_thread([target, kind, message] {
    PRESENT_SETTINGS(*target);
    const std::string event = "settings:show-notice";
    if (auto emitted = target->emit_all(event, to_json(SettingsNoticePayload{kind, message})); !emitted)
      log::err("[quorvel] failed to emit {}: {}", event, emitted.error());
  });
  if (!posted)
    log::err("[zenuk] open_settings_with_notice: failed to dispatch to main thread: {}", posted.error());
}

std::optional<SettingsNoticePayload> take_settings_notice() {
  std::lock_guard lock(HELD_NOTICE_MUTEX);
  // The exchange empties the slot under the lock, so each held notice is handed out once.
  return std::exchange(HELD_NOTICE, std::nullopt);
}

std::string_view to_string(SettingsNoticeKind kind) {
  switch (kind) {
    case SettingsNoticeKind::Auth: return "auth";
  }
  // Reached only by a value outside the enumerators; the return keeps the function defined for it.
  return "auth";
}

host::Json to_json(const SettingsNoticePayload& p) {
  return host::Json{{"kind", std::string(to_string(p.kind))}, {"message", p.message}};
}

host::Json to_json(const AuthSessionView& v) {
  // A missing email or user id is written as null instead of being left out, so the reader finds
  // the same keys each time.
  return host::Json{{"logged_in", v.logged_in},
                    {"email", v.email ? host::Json(*v.email) : host::Json(nullptr)},
                    {"user_id", v.user_id ? host::Json(*v.user_id) : host::Json(nullptr)},
                    {"cloud_mode", v.cloud_mode}};
}

host::Json to_json(const AuthSessionStatus& s) {
  return host::Json{{"cloud_mode", s.cloud_mode},
                    {"supabase_configured", s.supabase_configured},
                    {"has_access_token", s.has_access_token},
                    {"has_refresh_token", s.has_refresh_token},
                    {"access_token_expired", s.access_token_expired}};
}

host::Json to_json(const GoogleLoopbackStart& s) {
  return host::Json{{"port", s.port}};
}

}  // namespace quorvel::auth

namespace quorvel {

AuthState::~AuthState() {
  // The retry callbacks use this object and its mutexes, so the retry is stopped here, before any
  // member is destroyed.
  std::unique_lock lock(unsaved_refresh_token_mutex);
  token_retry.stop(lock);
}

}  // namespace quorvel
