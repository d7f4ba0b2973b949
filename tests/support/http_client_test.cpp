/*
 * Checks the HTTP client over loopback sockets: what it sends, how it reports time limits and
 * other failures, when it keeps connections, and how one client is shared. A test registers its
 * routes on a LoopbackServer before starting it, then sends through a client, mostly one from
 * test_client. Handlers run on server threads, so the results they record sit behind a mutex.
 * Whether a connection was reused is judged from the server's side, by the remote port a request
 * came from.
 */
#include "support/http_client.hpp"
#include "support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using http_client::Part;
using http_client::Request;
using http_client::TransportErrorKind;
using testing::LoopbackServer;

http_client::Client test_client(http_client::Settings settings = {}) {
  auto client = http_client::make_client(settings);
  EXPECT_TRUE(client.has_value()) << client.error();
  return *client;
}

// Lets a handler stall until the test releases it.
class Gate {
 public:
  // The predicate is tested before sleeping, so an open() that came first is not missed. After 10
  // s the wait ends even with the gate still shut, so a handler cannot stay blocked forever.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_ and never set back, so once the gate is open later waits return at once.
  bool open_ = false;
};

// Answers what it saw of each request.
void add_echo_routes(httplib::Server& server) {
  // Returns what it saw of the headers as X-Seen-* headers and the body as the response body, so a
  // test needs no state shared with the handler. A header the request lacked comes back as an
  // empty value.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Method", req.method);
    res.set_header("X-Seen-Type", req.get_header_value("Content-Type"));
    res.set_header("X-Seen-Token", req.get_header_value("X-Token"));
    res.set_header("X-Seen-Length", req.get_header_value("Content-Length"));
    res.set_content(req.body, "text/plain");
  };
  server.Get("/echo", echo);
  server.Put("/echo", echo);
  server.Post("/echo", echo);
  server.Delete("/echo", echo);
  server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("{\"error\":\"nope\"}", "application/json");
  });
}

TEST(HttpClient, SendsMethodsHeadersAndBodies) {
  LoopbackServer srv;
  add_echo_routes(srv.server);
  srv.start();
  auto client = test_client();

  struct Case {
    std::string method;
    std::optional<http_client::Body> body;
    std::string seen_type;
    std::string seen_length;
  };
  // The lower-case put must arrive as PUT. The binary POST body holds a NUL, hence the explicit
  // length: 3 + 1 + 3 = 7 bytes, where the literal alone would stop after 3. Without a body, POST
  // still announces a length of 0, while GET and DELETE announce none.
  std::vector<Case> cases = {
      {"GET", std::nullopt, "", ""},
      {"put", http_client::Body{"{\"a\":1}", "application/json"}, "application/json", "7"},
      {"POST", http_client::Body{std::string("bin\0ary", 7), "application/octet-stream"},
       "application/octet-stream", "7"},
      // No body: no form-encoding type slips in.
      {"POST", std::nullopt, "", "0"},
      {"DELETE", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto outcome = client.send(
        {.method = c.method, .url = srv.url("/echo"), .headers = {{"X-Token", "abc"}}, .body = c.body});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->status, 200);
    std::string upper = c.method;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Set as X-Method by the server and asked for as x-method: header lookup must ignore case.
    EXPECT_EQ(outcome->header("x-method"), upper);
    EXPECT_EQ(outcome->header("X-SEEN-TYPE"), c.seen_type);
    EXPECT_EQ(outcome->header("X-Seen-Token"), "abc");
    EXPECT_EQ(outcome->header("X-Seen-Length"), c.seen_length);
    EXPECT_EQ(outcome->body, c.body ? c.body->bytes : "");
  }

  // An HTTP error status is a response, not a transport error.
  auto missing = client.send({.url = srv.url("/missing")});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->header("Content-Type"), "application/json");
  EXPECT_EQ(missing->body, "{\"error\":\"nope\"}");
}

TEST(HttpClient, SendsMultipartFieldsAndAFileFromMemory) {
  LoopbackServer srv;
  std::mutex mutex;
  std::vector<httplib::MultipartFormData> seen;
  std::string seen_type;
  srv.server.Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    seen_type = req.get_header_value("Content-Type");
    // httplib keeps the parts in a multimap sorted by field name, so the order they were sent in
    // is not seen here.
    for (const auto& [name, part] : req.files) seen.push_back(part);
    res.set_content("ok", "text/plain");
  });
  srv.start();

  std::string wav("RIFF\0\0\0\0WAVE", 12);
  auto outcome = test_client().send({.method = "POST",
                                     .url = srv.url("/upload"),
                                     .multipart = {Part::field("model_id", "scribe_v1"),
                                                   Part::file("file", "audio.wav", "audio/wav", wav)}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->status, 200);

  std::lock_guard lock(mutex);
  // The sender picks the boundary, so just the part before it can be compared.
  EXPECT_TRUE(seen_type.starts_with("multipart/form-data; boundary=")) << seen_type;
  // Counted before the map is built, which would hide a second part of the same name.
  ASSERT_EQ(seen.size(), 2u);
  std::map<std::string, httplib::MultipartFormData> by_name;
  for (const auto& p : seen) by_name[p.name] = p;
  EXPECT_EQ(by_name["model_id"].content, "scribe_v1");
  EXPECT_EQ(by_name["model_id"].filename, "");
  EXPECT_EQ(by_name["file"].content, wav);
  EXPECT_EQ(by_name["file"].filename, "audio.wav");
  EXPECT_EQ(by_name["file"].content_type, "audio/wav");
}

TEST(HttpClient, RequestTimeLimitStrikesWhileTheServerStalls) {
  LoopbackServer srv;
  Gate gate;
  srv.server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.set_content("late", "text/plain");
  });
  srv.start();

  auto outcome = test_client().send({.url = srv.url("/stall"), .timeout = 150ms});
  // Opened before the assertions: a failed ASSERT leaves the test at once, and the handler would
  // then sit out its 10 s.
  gate.open();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, TransportErrorKind::Timeout) << outcome.error().message;
  EXPECT_FALSE(outcome.error().message.empty());
}

// The overall limit counts the whole exchange, even while bytes keep coming.
TEST(HttpClient, OverallLimitStrikesWhileDataIsStillFlowing) {
  // Outlives the server, whose threads read it until they stop.
  std::atomic<bool> done = false;
  LoopbackServer srv;
  srv.server.Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    // httplib calls this again as long as it returns true, so one byte goes out about every 10 ms;
    // false ends the transfer.
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(10ms);
      if (done || !sink.write("x", 1)) return false;
      return true;
    });
  });
  srv.start();

  // With the request's own limit at one hour, a Timeout here has to come from the overall limit of
  // 150 ms.
  auto outcome = test_client({.overall_timeout = 150ms}).send({.url = srv.url("/trickle"), .timeout = 1h});
  done = true;
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, TransportErrorKind::Timeout) << outcome.error().message;
}

// A listener whose accept queue is full drops further SYNs, so connecting
// to it hangs until the connect limit.
TEST(HttpClient, ConnectLimitStrikesWhenTheHostDoesNotAccept) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // On Linux a backlog of 0 still lets one connection into the queue, and nothing here calls
  // accept to take it out.
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  // The first connection fills the queue and the second is spare. They are non-blocking because
  // connect would otherwise hang on the full queue; what it returns does not matter.
  for (int i = 0; i < 2; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(s);
  }
  std::this_thread::sleep_for(20ms);

  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto outcome = test_client({.connect_timeout = 150ms}).send({.url = url});
  for (int s : fillers) close(s);
  close(listener);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, TransportErrorKind::ConnectTimeout) << outcome.error().message;
}

TEST(HttpClient, ReportsRefusedConnectionsAndBadRequestsAsTransportErrors) {
  // Binding without listening yields a port number that the kernel had free; once the socket is
  // closed, a connection to that port is refused.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(s);  // nothing listens there now
  std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x?token=secret";

  struct Case {
    std::string name;
    Request request;
    TransportErrorKind kind;
  };
  // The header case aims at the closed port too, yet expects Other and not Connect: the line break
  // in the value must be refused before a connection is tried.
  std::vector<Case> cases = {
      {"refused", {.url = closed}, TransportErrorKind::Connect},
      {"not a URL", {.url = "not a url ?token=secret"}, TransportErrorKind::Other},
      {"other scheme", {.url = "file:///etc/passwd"}, TransportErrorKind::Other},
      {"header injection", {.url = closed, .headers = {{"X-A", "1\r\nX-B: 2"}}}, TransportErrorKind::Other},
  };
  auto client = test_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = client.send(c.request);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, c.kind) << outcome.error().message;
    // A query string may carry credentials, so its text must stay out of the message; the closed
    // and the malformed URL both contain the word.
    EXPECT_EQ(outcome.error().message.find("secret"), std::string::npos) << outcome.error().message;
  }
}

// Holds the client port of each request in the order the handlers recorded them. The same port in
// two requests stands for one kept connection.
struct PortRecorder {
  std::mutex mutex;
  std::vector<int> ports;
  void add(int port) {
    std::lock_guard lock(mutex);
    ports.push_back(port);
  }
  std::vector<int> all() {
    std::lock_guard lock(mutex);
    return ports;
  }
};

TEST(HttpClient, ReusesOneConnectionAcrossThreads) {
  LoopbackServer srv;
  PortRecorder seen;
  srv.server.Get("/ping", [&](const httplib::Request& req, httplib::Response& res) {
    seen.add(req.remote_port);
    res.set_content("pong", "text/plain");
  });
  srv.start();
  auto client = test_client();

  for (int i = 0; i < 2; ++i) {
    // Joined inside the loop, so the second request starts when the first is done and its
    // connection is idle. The two come from different threads, so a kept connection must not be
    // tied to the thread that opened it.
    std::thread([&] {
      auto outcome = client.send({.url = srv.url("/ping")});
      EXPECT_TRUE(outcome.has_value());
    }).join();
  }
  auto ports = seen.all();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]);
}

TEST(HttpClient, ClosesConnectionsIdleLongerThanTheLimit) {
  LoopbackServer srv;
  PortRecorder seen;
  srv.server.Get("/ping",
                 [&](const httplib::Request& req, httplib::Response&) { seen.add(req.remote_port); });
  srv.start();
  auto client = test_client({.idle_timeout = 40ms});

  ASSERT_TRUE(client.send({.url = srv.url("/ping")}).has_value());
  // Three times the idle limit, so the first connection has expired when the second request looks
  // for one.
  std::this_thread::sleep_for(120ms);
  ASSERT_TRUE(client.send({.url = srv.url("/ping")}).has_value());
  auto ports = seen.all();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
}

// Six requests at once open six connections; only four stay for the next round.
TEST(HttpClient, KeepsAtMostFourIdleConnectionsPerHost) {
  constexpr int kParallel = 6;
  LoopbackServer srv;
  PortRecorder seen;
  // A latch counts down once and cannot be reset, so each round makes a new one.
  std::unique_ptr<std::latch> all_arrived;
  srv.server.Get("/wide", [&](const httplib::Request& req, httplib::Response&) {
    seen.add(req.remote_port);
    // Holds each handler until all six are in, so no connection comes free within a round and the
    // six requests need six. The server must run six handlers at once for this.
    all_arrived->arrive_and_wait();
  });
  srv.start();
  auto client = test_client();
  EXPECT_EQ(client.settings().max_idle_per_host, 4u);

  auto round = [&] {
    all_arrived = std::make_unique<std::latch>(kParallel);
    std::vector<std::thread> threads;
    for (int i = 0; i < kParallel; ++i)
      threads.emplace_back(
          [&] { EXPECT_TRUE(client.send({.url = srv.url("/wide"), .timeout = 5s}).has_value()); });
    for (auto& t : threads) t.join();
  };
  round();
  auto first = seen.all();
  round();
  auto all = seen.all();
  ASSERT_EQ(all.size(), 2u * kParallel);
  std::set<int> first_ports(first.begin(), first.end());
  EXPECT_EQ(first_ports.size(), static_cast<std::size_t>(kParallel));
  int reused = 0;
  // Entries 0 to 5 are the first round and 6 to 11 the second. Four of the second must show a port
  // from the first; the other two come over new connections.
  for (std::size_t i = kParallel; i < all.size(); ++i) reused += first_ports.count(all[i]) ? 1 : 0;
  EXPECT_EQ(reused, 4);
}

TEST(HttpClient, SharedClientIsBuiltOnceWithTheDefaultLimits) {
  std::latch start(2);
  std::optional<Result<http_client::Client>> a, b;
  std::thread ta([&] {
    start.arrive_and_wait();
    a = http_client::shared_client();
  });
  std::thread tb([&] {
    start.arrive_and_wait();
    b = http_client::shared_client();
  });
  ta.join();
  tb.join();
  ASSERT_TRUE(a->has_value() && b->has_value());
  EXPECT_TRUE((*a)->same_client(**b));
  EXPECT_TRUE((*a)->same_client(*http_client::shared_client()));

  const auto& s = (*a)->settings();
  EXPECT_EQ(s.connect_timeout, 15s);
  EXPECT_EQ(s.overall_timeout, 600s);
  EXPECT_EQ(s.idle_timeout, 90s);
  EXPECT_EQ(s.max_idle_per_host, 4u);
  EXPECT_EQ(s.tcp_keepalive_idle, 30s);
}

TEST(HttpClient, SlotBuildsOnceUnderContentionAndRetriesAfterAFailure) {
  http_client::ClientSlot slot;
  // A failure goes back to the caller but is not kept, so the next get() runs its builder again.
  auto failed = slot.get([] { return Result<http_client::Client>(fail("no TLS backend")); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no TLS backend");

  std::atomic<int> builds = 0;
  auto build = [&] {
    ++builds;
    std::this_thread::sleep_for(20ms);  // widen the window for a second builder
    return http_client::make_client({});
  };
  std::latch start(4);
  std::vector<std::optional<http_client::Client>> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // Lines the four threads up so that they call get() together; one builds and the other three
      // must receive that same client.
      start.arrive_and_wait();
      if (auto c = slot.get(build)) got[i] = *c;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (const auto& c : got) {
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->same_client(*got[0]));
  }
}

}  // namespace
}  // namespace quorvel
