/*
 * Sends HTTP requests through libcurl, blocking the calling thread until the transfer ends. A
 * request is checked, borrows an easy handle from the pool under its origin, is translated into
 * libcurl options and performed, and the handle goes back whether or not the transfer worked.
 * Meanwhile libcurl's callbacks write headers and body into locals of the sending function, so the
 * handle must forget those pointers before that function returns. A failed transfer comes back as
 * an error value with a kind, while an HTTP status such as 404 is an ordinary response.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

namespace quorvel::http_client {

// Constant initialisation makes the slot ready before any dynamic initialiser runs, so start-up
// code in another source file can already ask for the shared client.
constinit ClientSlot HTTP_CLIENT;

namespace {

using Clock = std::chrono::steady_clock;

// libcurl wants its global set-up done before any handle exists; a failure
// is tried again on the next build.
Status ensure_curl_global() {
  // The lock keeps two threads that build their first clients at once from entering
  // curl_global_init together, and it guards the flag below.
  static std::mutex mutex;
  static bool done = false;
  std::lock_guard lock(mutex);
  if (done) return ok();
  if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return fail(std::string("libcurl initialisation failed: ") + curl_easy_strerror(rc));
  done = true;
  return ok();
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Ranges of different length are unequal, so "Content" does not match "Content-Type". The
  // unsigned parameters matter because tolower is undefined for negative char values.
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

bool has_line_break_or_nul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; without it the view would end before
  // that character. A line break inside a value would start a further header line, and a NUL would
  // cut the text short at c_str().
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

TransportError other_error(std::string message) {
  return {TransportErrorKind::Other, std::move(message)};
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct CurlPartText {
  void operator()(char* text) const { curl_free(text); }
};

// "scheme://host:port", the key of the idle pool. The URL itself is never
// put into an error text: a query may carry a token.
Result<std::string> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return fail("out of memory");
  // With no flags libcurl does not guess a scheme, so "example.com/x" is refused here.
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return fail("invalid URL");
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(parsed.get(), which, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
    // libcurl allocates the part, so it must be freed with curl_free; the caller gets a copy.
    std::unique_ptr<char, CurlPartText> owned(raw);
    return std::string(raw);
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return fail("invalid URL");
  if (*scheme != "http" && *scheme != "https") return fail("unsupported URL scheme " + *scheme);
  return *scheme + "://" + *host + ":" + *port;
}

// What the body callbacks need during one transfer. The pointers are borrowed from the running
// send, so the struct must not outlive it.
struct StreamTarget {
  CURL* handle;
  const std::vector<Header>* headers;
  const Request* request;
  std::string* body;
  std::size_t received = 0;
  bool too_large = false;
};

// Counts the body against the request's limit; false ends the transfer.
bool within_limit(StreamTarget& stream, std::size_t length) {
  // The chunk is counted before it is stored. With a limit of 10, chunks of 6 and 4 bytes pass,
  // but after 6 a chunk of 5 makes 11 and is dropped whole. A limit of 0 means none.
  stream.received += length;
  if (stream.request->max_body == 0 || stream.received <= stream.request->max_body) return true;
  stream.too_large = true;
  return false;
}

size_t append_body(char* data, size_t size, size_t count, void* target) {
  auto* stream = static_cast<StreamTarget*>(target);
  // Taking fewer bytes than were handed over makes libcurl abort with a write error; too_large
  // later tells send that the limit was the cause.
  if (!within_limit(*stream, size * count)) return 0;
  stream->body->append(data, size * count);
  return size * count;
}

size_t stream_body(char* data, size_t size, size_t count, void* target) {
  auto* stream = static_cast<StreamTarget*>(target);
  if (!within_limit(*stream, size * count)) return 0;
  // The status line and headers arrive before the body, so both are known by the first chunk. The
  // text passed on points into libcurl's buffer and is valid only during the call, and the
  // response's own body stays empty on this road.
  long status = 0;
  curl_easy_getinfo(stream->handle, CURLINFO_RESPONSE_CODE, &status);
  stream->request->on_body(status, *stream->headers, std::string_view(data, size * count));
  return size * count;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Keeps the headers of the last response only: an interim 100 or a proxy's
// CONNECT answer starts a new status line.
size_t collect_header(char* data, size_t size, size_t count, void* target) {
  auto* headers = static_cast<std::vector<Header>*>(target);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    headers->push_back(
        {std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))});
  }
  return size * count;
}

}  // namespace

// Gives the first header of that name when it occurs more than once. The view points into this
// response, which must stay alive and unchanged while it is used.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equals_ignoring_case(h.name, name)) return h.value;
  return std::nullopt;
}

// libcurl cannot share one connection cache between threads that transfer at
// the same time (CURL_LOCK_DATA_CONNECT is documented as unsupported for
// that), so the pool keeps idle easy handles instead: each holds at most one
// connection in its own cache, and a request takes the most recently used
// idle handle of its origin, whichever thread used it last. That reuses
// connections across threads and bounds idle connections per host exactly.
// DNS results and TLS sessions, which libcurl does share safely with lock
// callbacks, live in one share handle for all of them.
class Pool {
 public:
  explicit Pool(const Settings& settings) : settings_(settings) {}
  // The share handle keeps this object's address for its lock callbacks, so a pool must stay where
  // it was when start ran.
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Must succeed before the first send, which hands the share to its easy handle. It is apart from
  // the constructor so that a failure can be returned as a status.
  Status start() {
    share_.reset(curl_share_init());
    CURLSH* share = share_.get();
    if (!share) return fail("libcurl share handle could not be created");
    if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock_data) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock_data) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
      return fail("libcurl share handle could not be set up");
    return ok();
  }

  const Settings& settings() const { return settings_; }

  Outcome send(const Request& request);

 private:
  struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
  };
  using Easy = std::unique_ptr<CURL, EasyDeleter>;

  // An easy handle waiting for its next request, with the time it was put back, from which its
  // expiry is counted.
  struct Idle {
    Easy handle;
    Clock::time_point since;
  };

  static void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // Each kind of shared data has its own mutex, so a DNS lookup does not wait for a TLS session.
    // The requested access type is ignored: readers lock exclusively too, which lets one unlock
    // call serve both.
    static_cast<Pool*>(self)->share_locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock_data(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->share_locks_.at(static_cast<std::size_t>(data)).unlock();
  }

  // Takes out handles idle for longer than the limit, to be closed outside
  // the lock; libcurl itself would only notice at their next use.
  std::vector<Easy> take_expired_locked(Clock::time_point now) {
    // The caller must hold idle_mutex_. A handle idle for exactly the limit already counts as
    // expired.
    std::vector<Easy> expired;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& handles = it->second;
      std::erase_if(handles, [&](Idle& idle) {
        if (now - idle.since < settings_.idle_timeout) return false;
        expired.push_back(std::move(idle.handle));
        return true;
      });
      // Drops origins without handles, so the map does not keep an entry for every host ever
      // contacted.
      it = handles.empty() ? idle_.erase(it) : std::next(it);
    }
    return expired;
  }

  Easy acquire(const std::string& origin) {
    // Declared before the lock guard on purpose: locals are destroyed in reverse, so the mutex is
    // released first and closing old connections does not hold up other threads.
    std::vector<Easy> expired;
    std::lock_guard lock(idle_mutex_);
    expired = take_expired_locked(Clock::now());
    if (auto it = idle_.find(origin); it != idle_.end() && !it->second.empty()) {
      Easy handle = std::move(it->second.back().handle);
      it->second.pop_back();
      return handle;
    }
    // May be null when libcurl cannot create a handle; send checks for it.
    return Easy(curl_easy_init());
  }

  void release(const std::string& origin, Easy handle) {
    // Drops every pointer into this request's buffers; the connection stays.
    curl_easy_reset(handle.get());
    std::vector<Easy> expired;
    std::lock_guard lock(idle_mutex_);
    auto now = Clock::now();
    expired = take_expired_locked(now);
    auto& handles = idle_[origin];
    // When the origin already has its full number, the handle stays in the parameter and is closed
    // on return, after the lock is gone.
    if (handles.size() < settings_.max_idle_per_host) handles.push_back({std::move(handle), now});
  }

  // Destroyed in reverse: idle handles go before the share they use, and the
  // share before the locks its clean-up may take.
  Settings settings_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  std::unique_ptr<CURLSH, ShareDeleter> share_;
  std::mutex idle_mutex_;
  // Within one origin the handles stand in order of release, oldest first, which is why acquire
  // takes from the back.
  std::map<std::string, std::vector<Idle>> idle_;
};

Outcome Pool::send(const Request& request) {
  auto origin = origin_of(request.url);
  if (!origin) return std::unexpected(other_error(origin.error()));
  // The checks up to the method come before acquire, so their early returns have no handle to give
  // back.
  for (const auto& h : request.headers) {
    if (h.name.empty() || h.name.find(':') != std::string::npos || has_line_break_or_nul(h.name) ||
        has_line_break_or_nul(h.value))
      return std::unexpected(other_error("invalid request header"));
  }
  if (request.body && !request.multipart.empty())
    return std::unexpected(other_error("a request has either a body or multipart parts"));

  // Upper case lets "get" match the comparisons below. A space is refused because it would end the
  // method within the request line.
  std::string method = request.method;
  std::ranges::transform(method, method.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (method.empty() || has_line_break_or_nul(method) || method.find(' ') != std::string::npos)
    return std::unexpected(other_error("invalid request method"));

  Easy easy = acquire(*origin);
  if (!easy) return std::unexpected(other_error("libcurl easy handle could not be created"));
  CURL* handle = easy.get();

  bool ok_setup = true;
  // Remembers the first failure and lets set-up run on, so there is a single check before the
  // transfer and the handle still reaches release.
  auto set = [&](CURLcode rc) { ok_setup = ok_setup && rc == CURLE_OK; };

  // A header that cannot be added fails the request rather than going out
  // without it.
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    // On failure the old list is untouched and still owned. On success libcurl returns the list's
    // head, usually the same pointer, so ownership is released before reset; otherwise reset would
    // free the list it had just been given.
    if (!grown) {
      ok_setup = false;
      return;
    }
    (void)header_list.release();
    header_list.reset(grown);
  };
  for (const auto& h : request.headers) add_header(h.name + ": " + h.value);
  // A server that never answers 100 would otherwise cost a second per upload.
  add_header("Expect:");

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  bool has_body = request.body.has_value() || !request.multipart.empty();

  if (method == "GET" && !has_body) {
    set(curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L));
  } else if (method == "HEAD" && !has_body) {
    set(curl_easy_setopt(handle, CURLOPT_NOBODY, 1L));
  } else {
    if (!request.multipart.empty()) {
      mime.reset(curl_mime_init(handle));
      if (!mime) ok_setup = false;
      for (const auto& part : request.multipart) {
        if (!mime) break;
        curl_mimepart* p = curl_mime_addpart(mime.get());
        if (!p) {
          ok_setup = false;
          break;
        }
        set(curl_mime_name(p, part.name.c_str()));
        set(curl_mime_data(p, part.data.data(), part.data.size()));
        if (part.file_name) set(curl_mime_filename(p, part.file_name->c_str()));
        if (!part.content_type.empty()) set(curl_mime_type(p, part.content_type.c_str()));
      }
      if (mime) set(curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime.get()));
    } else if (request.body) {
      set(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body->bytes.size())));
      set(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->bytes.data()));
      // An empty type removes libcurl's form-encoding default.
      add_header("Content-Type: " + request.body->content_type);
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
      set(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)));
      set(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, ""));
      add_header("Content-Type:");
    }
    // The body options above imply POST, so other methods replace the word on the request line. A
    // PUT with a body is set up like a POST and sent as "PUT".
    if (method != "POST") set(curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str()));
  }

  auto overall = settings_.overall_timeout;
  // A request can shorten the client's limit but not extend it: against 60 s, a request's 5 s
  // gives 5 s and its 120 s gives 60 s.
  if (request.timeout) overall = std::min(overall, *request.timeout);
  overall = std::max(overall, std::chrono::milliseconds(1));  // 0 would mean no limit to libcurl
  // libcurl counts whole seconds; the pool itself closes handles on time.
  long idle_secs = std::max(
      1L, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(settings_.idle_timeout).count()));

  Response response;
  char error_text[CURL_ERROR_SIZE] = {};
  set(curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(handle, CURLOPT_SHARE, share_.get()));
  set(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(
      handle, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(request.connect_timeout.value_or(settings_.connect_timeout).count())));
  if (request.low_speed) {
    set(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, request.low_speed->bytes_per_second));
    set(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                         std::max(1L, static_cast<long>(request.low_speed->period.count()))));
  }
  // Without the client's overall limit only the request's own one, if any, holds.
  long overall_ms = static_cast<long>(overall.count());
  // The client's limit is lifted only when a low-speed rule can still end a stalled transfer. Then
  // a request timeout of 120 s holds even against a client limit of 60 s, and no timeout gives 0,
  // which libcurl reads as unlimited.
  if (request.no_overall_limit && request.low_speed)
    overall_ms = request.timeout ? std::max(1L, static_cast<long>(request.timeout->count())) : 0L;
  set(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, overall_ms));
  set(curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, idle_secs));
  set(curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L));
  set(curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE,
                       static_cast<long>(settings_.tcp_keepalive_idle.count())));
  set(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get()));
  StreamTarget stream{handle, &response.headers, &request, &response.body};
  set(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, request.on_body ? &stream_body : &append_body));
  set(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &stream));
  set(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &collect_header));
  set(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response.headers));
  set(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text));

  Outcome outcome;
  if (!ok_setup) {
    outcome = std::unexpected(other_error("the request could not be prepared"));
  } else if (CURLcode rc = curl_easy_perform(handle); rc != CURLE_OK && stream.too_large) {
    outcome = std::unexpected(
        other_error(fmt::format("the response body is larger than {} bytes", request.max_body)));
  } else if (rc != CURLE_OK) {
    // The buffer was zeroed, so an empty first character means libcurl left no detail and the
    // general text for the code is used.
    std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    TransportErrorKind kind = TransportErrorKind::Other;
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // Nothing was sent yet: the limit struck while connecting (TCP, TLS or proxy).
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      // Once the pretransfer time is set the server may already have acted on the request, which
      // matters to a caller who thinks of sending it again.
      kind = pretransfer == 0 ? TransportErrorKind::ConnectTimeout : TransportErrorKind::Timeout;
    } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
               rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_SSL_CONNECT_ERROR ||
               rc == CURLE_PEER_FAILED_VERIFICATION) {
      kind = TransportErrorKind::Connect;
    }
    outcome = std::unexpected(TransportError{kind, std::move(text)});
  } else {
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    outcome = std::move(response);
  }
  // Failed transfers come through here too. The reset inside release must happen while the
  // response, stream and error buffer still exist, since the handle points at them.
  release(*origin, std::move(easy));
  return outcome;
}

Outcome Client::send(const Request& request) const {
  return pool_->send(request);
}

const Settings& Client::settings() const {
  return pool_->settings();
}

Result<Client> make_client(const Settings& settings) {
  if (auto global = ensure_curl_global(); !global) return fail("http client: " + global.error());
  auto pool = std::make_shared<Pool>(settings);
  if (auto started = pool->start(); !started) return fail("http client: " + started.error());
  return Client(std::move(pool));
}

Result<Client> ClientSlot::get(const std::function<Result<Client>()>& build) {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the finished client, and later calls take no lock.
  if (const Client* client = client_.load(std::memory_order_acquire)) return *client;
  std::lock_guard lock(build_mutex_);
  // Another thread may have built the client while this one waited for the lock.
  if (const Client* client = client_.load(std::memory_order_acquire)) return *client;
  // Runs under the lock, so build must not ask the same slot for its client. A failure stores
  // nothing and the next call builds again.
  auto built = build();
  if (!built) return fail(built.error());
  // Never deleted: readers use the pointer without a lock, and code that runs during process exit
  // can still reach it.
  const Client* kept = new Client(std::move(*built));
  client_.store(kept, std::memory_order_release);
  return *kept;
}

Result<Client> shared_client() {
  return HTTP_CLIENT.get([] { return make_client(Settings{}); });
}

}  // namespace quorvel::http_client
