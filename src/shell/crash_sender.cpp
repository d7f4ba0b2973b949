// The report address and the client that sends envelopes to the service
// from one background thread.

#include "shell/crash_internal.hpp"

#include "build_settings.hpp"
#include "support/http_client.hpp"
#include "support/threads.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/utsname.h>

#include <cctype>
#include <ctime>

// ---- the client: a bounded queue and one sender thread -----------------------

namespace quorvel::crash_reporting {

namespace {

// Whole seconds and milliseconds come from the same clock reading, so they cannot disagree. The
// remainder is padded to three digits: 5,042 ms after the epoch ends in "05.042Z", where an
// unpadded 42 would read as 420 ms.
std::string rfc3339_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:03}Z", text, millis);
}

Json os_and_device_contexts() {
  Json contexts = Json::object();
  utsname info{};
  if (uname(&info) == 0) {
    contexts["os"] = {{"name", info.sysname}, {"kernel_version", info.release}};
    contexts["device"] = {{"arch", info.machine}};
  }
  return contexts;
}

// The IPv6 form keeps its brackets because curl's URL parser returns such hosts with them.
bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

// A capacity of 0 becomes 1, since otherwise enqueue() would drop every report. The auth header
// reads the member `dsn_`, not the parameter that was moved from, so `dsn_` must be declared
// before `auth_` in the class.
Client::Client(Dsn dsn, const Options& options)
    : dsn_(std::move(dsn)),
      capacity_(std::max<std::size_t>(options.queue_capacity, 1)),
      send_timeout_(options.send_timeout),
      auth_(fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client=quorvel/{}", dsn_.public_key,
                        build_settings::VERSION)),
      contexts_(os_and_device_contexts()) {}

Status Client::start() {
  return spawn_named("quorvel-report-sender", [this] { run(); });
}

void Client::enqueue(Envelope envelope) {
  {
    std::lock_guard lock(mutex_);
    // A full queue drops the new report instead of making the caller wait, and a dropped report's
    // `on_answer` never runs. The envelope being sent has already left the queue and does not
    // count towards the capacity.
    if (stopping_ || queue_.size() >= capacity_) return;
    queue_.push_back(std::move(envelope));
  }
  work_.notify_one();
}

bool Client::flush(std::chrono::milliseconds timeout) {
  // The sender cannot wait for itself (a crash on that thread).
  if (std::this_thread::get_id() == sender_id_.load()) return false;
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: run() takes an envelope out before sending it, so the last
  // report may still be on the network. `exited_` ends the wait because nothing more will be sent
  // after it.
  return idle_.wait_for(lock, timeout, [&] { return exited_ || (queue_.empty() && !in_flight_); });
}

// Waits for a send already under way, but reports still queued are discarded. Must not be called
// from the sender thread, which would then wait for its own exit.
void Client::stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_.notify_all();
  idle_.wait(lock, [&] { return exited_; });
}

Json Client::base_event(const std::string& event_id, double timestamp) const {
  return {{"event_id", event_id},       {"timestamp", timestamp},
          {"platform", "native"},       {"release", RELEASE},
          {"environment", ENVIRONMENT}, {"sdk", {{"name", SDK_NAME}, {"version", build_settings::VERSION}}},
          {"contexts", contexts_}};
}

void Client::run() {
  sender_id_.store(std::this_thread::get_id());
  for (;;) {
    Envelope next;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      next = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop; otherwise flush() could find the queue empty and
      // nothing in flight while this report is still unsent.
      in_flight_ = true;
    }
    try {
      // Sent without the lock, so enqueue() never waits for the network. The callback runs on this
      // thread before `in_flight_` is cleared, so a flush() that saw the queue drain also waited
      // for the callback.
      int status = send(next);
      if (next.on_answer) next.on_answer(status);
    } catch (...) {
      // Best effort: a report that cannot be built or sent is dropped.
    }
    {
      std::lock_guard lock(mutex_);
      in_flight_ = false;
    }
    idle_.notify_all();
  }
  // Notified under the lock: once stop() sees `exited_` the client may be
  // deleted, so nothing here touches it after the unlock.
  std::lock_guard lock(mutex_);
  queue_.clear();
  exited_ = true;
  idle_.notify_all();
}

// Returns the HTTP status, or 0 when there was no client or no response. The crash record callback
// deletes nothing on 0, so that record is tried again at a later start.
int Client::send(const Envelope& envelope) {
  auto http = http_client::shared_client();
  if (!http) return 0;
  nlohmann::ordered_json header = {
      {"event_id", envelope.event_id}, {"dsn", dsn_.text}, {"sent_at", rfc3339_now()}};
  // The length counts the payload's bytes without the newline that follows it: a payload of
  // {"a":1} gives 7.
  nlohmann::ordered_json item = {{"type", envelope.item_type}, {"length", envelope.payload.size()}};
  std::string body = to_text(header) + "\n" + to_text(item) + "\n" + envelope.payload + "\n";
  auto response = http->send({.method = "POST",
                              .url = dsn_.envelope_url,
                              .headers = {{"X-Sentry-Auth", auth_}},
                              .body = http_client::Body{std::move(body), "application/x-sentry-envelope"},
                              .timeout = send_timeout_});
  return response ? response->status : 0;
}
// Splits the address with curl's parser and rebuilds it from the checked parts. A path of
// "/base/42/" loses its last slash and gives prefix "/base" and project "42", so envelopes go to
// "/base/api/42/envelope/".
Result<Dsn> parse_dsn(std::string_view address) {
  struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return fail("out of memory");
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(address).c_str(), 0) != CURLUE_OK)
    return fail("not a URL");
  // A missing part comes back as an empty string, which the checks below refuse where the part is
  // required. Curl allocates the text, so it is copied and then released with curl_free.
  auto part = [&](CURLUPart which) -> std::string {
    char* raw = nullptr;
    if (curl_url_get(url.get(), which, &raw, 0) != CURLUE_OK || !raw) return {};
    std::string text(raw);
    curl_free(raw);
    return text;
  };
  std::string scheme = part(CURLUPART_SCHEME);
  std::string key = part(CURLUPART_USER);
  std::string host = part(CURLUPART_HOST);
  std::string port = part(CURLUPART_PORT);
  std::string path = part(CURLUPART_PATH);

  if (scheme != "https" && !(scheme == "http" && is_loopback_host(host)))
    return fail("the scheme must be https");
  if (key.size() != 32 || !std::ranges::all_of(key, [](unsigned char c) { return std::isxdigit(c) != 0; }))
    return fail("the public key must be 32 hexadecimal digits");
  if (host.empty()) return fail("no host");
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  std::string project = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash);  // "" or "/base"
  // A bare "/" leaves an empty project and is refused here. The characters are taken as unsigned
  // because isdigit is undefined for negative values other than EOF.
  if (project.empty() || !std::ranges::all_of(project, [](unsigned char c) { return std::isdigit(c) != 0; }))
    return fail("the path must end in the project number");

  std::string authority = host + (port.empty() ? "" : ":" + port);
  Dsn dsn;
  dsn.public_key = key;
  // Put together from the parts rather than copied from the input, which leaves out a password,
  // query or fragment.
  dsn.text = scheme + "://" + key + "@" + authority + prefix + "/" + project;
  dsn.envelope_url = scheme + "://" + authority + prefix + "/api/" + project + "/envelope/";
  return dsn;
}

}  // namespace quorvel::crash_reporting
