#pragma once

// The one blocking HTTP client of the process: every backend request shares
// its connection pool, TLS session cache and time limits.

#include "support/result.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::http_client {

struct Settings {
  std::chrono::milliseconds connect_timeout{15'000};
  // Connecting, sending and reading the whole response.
  std::chrono::milliseconds overall_timeout{600'000};
  // A pooled connection unused for this long is closed.
  std::chrono::milliseconds idle_timeout{90'000};
  std::size_t max_idle_per_host = 4;
  // Idle time before the first keep-alive probe.
  std::chrono::seconds tcp_keepalive_idle{30};
};

struct Header {
  std::string name;
  std::string value;
};

struct Body {
  std::string bytes;
  std::string content_type;
};

// One part of a multipart/form-data body: a plain field, or a file sent
// from memory when `file_name` is set.
struct Part {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::string content_type;  // empty: none sent

  static Part field(std::string name, std::string value) {
    return {std::move(name), std::move(value), {}, {}};
  }
  static Part file(std::string name, std::string file_name, std::string content_type, std::string data) {
    return {std::move(name), std::move(data), std::move(file_name), std::move(content_type)};
  }
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<Body> body;
  // Non-empty: the body is multipart/form-data made of these parts.
  std::vector<Part> multipart;
  // A limit of this request's own; never longer than the client's overall one.
  std::optional<std::chrono::milliseconds> timeout;
  // A connection limit of this request's own, in place of the client's.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Fails the request once fewer than `bytes_per_second` arrive for `period`,
  // so a peer that stops sending cannot hold the caller for ever.
  struct LowSpeed {
    long bytes_per_second = 1;
    std::chrono::seconds period{60};
  };
  std::optional<LowSpeed> low_speed;
  // With a low-speed limit set: not the client's overall limit but only
  // `timeout` (none when unset), which may then be longer, so a large body
  // on a slow but living connection is not cut off early.
  bool no_overall_limit = false;
  // Receives the body piece by piece, with the response's status and
  // headers, instead of collecting it in Response::body.
  std::function<void(long status, const std::vector<Header>& headers, std::string_view chunk)> on_body;
  // Non-zero: a body longer than this many bytes ends the request with a
  // transport error instead of being read on.
  std::size_t max_body = 0;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;
  std::string body;

  // The first header of that name, compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class TransportErrorKind { ConnectTimeout, Timeout, Connect, Other };

// The request got no HTTP response: the kind, and libcurl's own text.
struct TransportError {
  TransportErrorKind kind = TransportErrorKind::Other;
  std::string message;
};

using Outcome = std::expected<Response, TransportError>;

class Pool;

// A cheap handle; all copies use the same pool. Any thread may send with it;
// a request blocks the calling thread until it completes or times out.
class Client {
 public:
  explicit Client(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  Outcome send(const Request& request) const;
  const Settings& settings() const;
  bool same_client(const Client& other) const { return pool_ == other.pool_; }

 private:
  std::shared_ptr<Pool> pool_;
};

// Builds a client with its own pool; only the shared one is used in the
// application, tests build others with shorter limits.
Result<Client> make_client(const Settings& settings);

// A once-filled slot: the first successful build is kept and never replaced
// or released; a failed build leaves it empty, so the next call tries again.
// Concurrent first calls build once and the others wait for that build.
class ClientSlot {
 public:
  Result<Client> get(const std::function<Result<Client>()>& build);

 private:
  std::mutex build_mutex_;
  // Points at a heap copy that is never freed: threads still sending while
  // the process exits keep a valid client.
  std::atomic<const Client*> client_{nullptr};
};

// The process-wide slot behind `shared_client`.
extern ClientSlot HTTP_CLIENT;

// The shared client with the default settings, built on first use.
Result<Client> shared_client();

}  // namespace quorvel::http_client
