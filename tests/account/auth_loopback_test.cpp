/*
 * Drives the one-shot local listener that receives the browser's redirect after a Google sign-in,
 * over real sockets on 127.0.0.1. The tests play the browser with a blocking client, and the wait
 * for the code runs either beside it or after it has finished. Start, wait and cancel share one
 * AuthState per test, so they act on the same pending sign-in. The timings are process-wide, so
 * each listener test shortens them and puts the defaults back at its end. Parsing of the request
 * line is tested apart, without a socket.
 */
#include "account/auth.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

namespace quorvel {
namespace {

const std::string NOT_FINISHED = "Sign-in from the browser did not finish. Try Continue with Google again.";

const std::string PAGE =
    R"(<!DOCTYPE html><html><head><meta charset="utf-8"/><title>Quorvel</title></head><body style="font-family:system-ui;padding:2.5rem;text-align:center;color:#111"><h1 style="font-size:1.25rem;margin:0 0 .5rem">You're signed in</h1><p style="margin:0;color:#555">You can close this tab and return to Quorvel.</p></body></html>)";

// What a browser does: connect, send the request, read until the listener
// closes. An empty optional means the connection was refused.
std::optional<std::string> browse(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Tells a listener that is gone (nullopt) from one that accepted and closed without a word (an
  // empty string); the tests below rely on the difference.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program. An empty request sends nothing and keeps the connection open,
  // which plays a silent browser.
  if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[1024];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// The probe is a real connection with an acceptable code: a listener that is still open would take
// it as its one browser. Use it only where the port should be closed or the listener is no longer
// needed.
bool refuses(std::uint16_t port) {
  return !browse(port, "GET /?code=abcdefghijklmnop HTTP/1.1\r\n\r\n").has_value();
}

struct Loopback : ::testing::Test {
  AuthState state;
  Loopback() {
    auth::Timings quick;
    quick.google_wait = std::chrono::milliseconds(1500);
    quick.browser_read_limit = std::chrono::milliseconds(200);
    auth::set_timings(quick);
  }
  // Cancelling first closes a listener that a failed assertion left pending, while the state it
  // uses still exists.
  ~Loopback() override {
    auth::auth_cancel_google_loopback(state);
    auth::set_timings(auth::Timings{});
  }
  // A failed start is reported without ending the test and gives port 0.
  std::uint16_t start() {
    auto started = auth::auth_start_google_loopback(state);
    EXPECT_TRUE(started) << started.error();
    return started ? started->port : 0;
  }
};

TEST(LoopbackRequest, CodeIsTakenFromTheFirstLine) {
  struct Case {
    std::string request;
    std::optional<std::string> code;
  };
  // A code of 16 characters passes and one of 15 does not. The first "code" parameter decides, so
  // "short" is refused although a longer one follows. Names match exactly, without decoding; in
  // values %2F becomes "/" and "+" a space, while a broken escape such as %zz stays as it is. The
  // lone byte %E9 becomes the three bytes of U+FFFD: 14 letters and 3 bytes pass, though that is
  // only 15 characters.
  const Case cases[] = {
      {"GET /?code=abcdefghijklmnop HTTP/1.1\r\nHost: x\r\n\r\n", "abcdefghijklmnop"},
      {"GET /?state=1&code=ab%2Fcd+ef%zz0123456789 HTTP/1.1\r\n", "ab/cd ef%zz0123456789"},
      {"GET /?code=abcdefghijklmno HTTP/1.1\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\n", std::nullopt},
      {"GET /?code HTTP/1.1\r\n", std::nullopt},
      {"GET /?code=short&code=abcdefghijklmnopqrst HTTP/1.1\r\n", std::nullopt},
      {"GET /?Code=abcdefghijklmnop HTTP/1.1\r\n", std::nullopt},
      {"GET /?%63ode=abcdefghijklmnop HTTP/1.1\r\n", std::nullopt},
      {"GET /?code=abcdefghijklmnop=x?y=z HTTP/1.1\r\n", "abcdefghijklmnop=x"},
      {"GET    /?code=abcdefghijklmnopq\tHTTP/1.1", "abcdefghijklmnopq"},
      {"GET\r\n/?code=abcdefghijklmnop HTTP/1.1\r\n", std::nullopt},
      {"GET /?code=abcdefghijklmn%E9 HTTP/1.1\r\n", "abcdefghijklmn\xEF\xBF\xBD"},
      {"GET /?code=abcdefghijklmnop%4 HTTP/1.1\r\n", "abcdefghijklmnop%4"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto code = auth::handoff_code_from_http_request(c.request);
    if (c.code) {
      ASSERT_TRUE(code) << c.request;
      EXPECT_EQ(*code, *c.code) << c.request;
    } else {
      ASSERT_FALSE(code) << c.request;
      EXPECT_EQ(code.error(), NOT_FINISHED) << c.request;
    }
  }
}

TEST_F(Loopback, BrowserGetsThePageAndTheWaitGetsTheCode) {
  std::uint16_t port = start();
  ASSERT_NE(port, 0);
  auto wait = std::async(std::launch::async, [this] { return auth::auth_wait_google_loopback(state); });
  auto answer = browse(port, "GET /?code=abcdefghijklmnop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(answer);
  // Ties the literal Content-Length below to the page: a change to its text means changing both
  // numbers.
  EXPECT_EQ(PAGE.size(), 321u);
  EXPECT_EQ(*answer,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 321\r\n"
            "Connection: close\r\n\r\n" +
                PAGE);
  auto code = wait.get();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "abcdefghijklmnop");
  // One connection only, and one wait.
  EXPECT_TRUE(refuses(port));
  // The first wait used up the pending sign-in, so this one fails at once instead of waiting for
  // the limit.
  auto again = auth::auth_wait_google_loopback(state);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Google sign-in was not started. Try again.");
}

TEST_F(Loopback, RequestsWithoutACodeGetNoAnswer) {
  for (const std::string& request : {std::string("GET /favicon.ico HTTP/1.1\r\n\r\n"), std::string()}) {
    std::uint16_t port = start();
    // A browser that sends nothing is given up on after the read limit.
    auto answer = browse(port, request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "");
    // The browser has already gone by now, so the outcome must be kept until someone waits for it.
    auto code = auth::auth_wait_google_loopback(state);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error(), NOT_FINISHED);
  }
}

TEST_F(Loopback, WaitEndsAtItsLimitAndClosesTheListener) {
  // Starts from the timings in force, so the short read limit set by the fixture stays.
  auth::Timings quick = auth::timings();
  quick.google_wait = std::chrono::milliseconds(100);
  auth::set_timings(quick);
  std::uint16_t port = start();
  auto code = auth::auth_wait_google_loopback(state);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "Google sign-in timed out. Try Continue with Google again.");
  // The wake-up connection was the listener's one connection.
  for (int i = 0; i < 100 && !refuses(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The port may close a little after the wait returns, hence up to 100 tries 10 ms apart, about a
  // second; this last probe decides.
  EXPECT_TRUE(refuses(port));
}

TEST_F(Loopback, SecondStartReplacesTheFirst) {
  std::uint16_t first = start();
  std::uint16_t second = start();
  EXPECT_NE(first, second);
  EXPECT_TRUE(refuses(first));
  auto wait = std::async(std::launch::async, [this] { return auth::auth_wait_google_loopback(state); });
  ASSERT_TRUE(browse(second, "GET /?code=0123456789abcdefXYZ HTTP/1.1\r\n\r\n"));
  auto code = wait.get();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "0123456789abcdefXYZ");
}

// A cancelled sign-in leaves the same state as one that was not started, so both waits fail with
// the same text.
TEST_F(Loopback, WaitAndCancelWithNothingPending) {
  auth::auth_cancel_google_loopback(state);
  auto none = auth::auth_wait_google_loopback(state);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Google sign-in was not started. Try again.");

  std::uint16_t port = start();
  auth::auth_cancel_google_loopback(state);
  EXPECT_TRUE(refuses(port));
  auto after_cancel = auth::auth_wait_google_loopback(state);
  ASSERT_FALSE(after_cancel);
  EXPECT_EQ(after_cancel.error(), "Google sign-in was not started. Try again.");
}

}  // namespace
}  // namespace quorvel
