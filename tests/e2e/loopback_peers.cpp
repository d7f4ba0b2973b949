// The backend and the auth service as the tests fake them, on one loopback
// port, for trying the application by hand on one machine: a build whose
// settings point at that port (scripts/loopback-settings.cmake) signs in
// with the account printed here and dictates against the fake backend.
// The fake recognises no speech: every upload is answered with one fixed
// transcript. Runs until interrupted.

#include "support/fake_auth_service.hpp"
#include "support/fake_backend.hpp"
#include "support/port_front.hpp"
#include "support/signed_in_app.hpp"

#include <nlohmann/json.hpp>

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using quorvel::testing::FakeAuthService;
using quorvel::testing::FakeBackend;
using quorvel::testing::PortFront;
using quorvel::testing::Scripted;

// The values scripts/loopback-settings.cmake compiles in.
constexpr int DEFAULT_PORT = 8790;
constexpr const char* ANON_KEY = "quorvel-loopback-anon-key";
constexpr const char* EMAIL = "dev@example.com";
constexpr const char* PASSWORD = "loopback-password";
constexpr const char* USER_ID = "0b7d1c3e-5a2f-4c1b-9e8d-6f4a2b1c0d9e";
constexpr const char* TRANSCRIPT = "Dictated against the loopback backend.";

int usage() {
  std::fprintf(stderr, "usage: quorvel_loopback_peers [--port N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = DEFAULT_PORT;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value <= 0 || value > 65535) return usage();
      port = static_cast<int>(value);
    } else {
      return usage();
    }
  }

  // Wait for the end on a signal that nothing else handles.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  FakeBackend backend;
  // No live grant: every recording goes up as a clip.
  backend.set_default("POST", "/v1/stt-token", Scripted::json(200, R"({"mode":"proxy","token":""})"));
  backend.set_default("POST", "/v1/dictate",
                      Scripted::json(200, nlohmann::json{{"transcript_native", TRANSCRIPT},
                                                         {"polished_english", TRANSCRIPT},
                                                         {"request_id", "req-loopback"}}
                                              .dump()));
  FakeAuthService auth(ANON_KEY);
  auth.add_account(EMAIL, {USER_ID, PASSWORD});
  PortFront front(port, quorvel::testing::loopback_port_of(backend.url()).value(),
                  quorvel::testing::loopback_port_of(auth.url()).value());
  if (!front.bound()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d (in use?); pick another with --port\n", port);
    return 1;
  }

  std::printf("backend and auth service on http://127.0.0.1:%d\n", port);
  std::printf("sign in with %s / %s\n", EMAIL, PASSWORD);
  std::printf("every dictation pastes: %s\n", TRANSCRIPT);
  std::printf("Ctrl+C ends\n");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&ending, &signal);
  // What the application sent that the real peers would refuse.
  for (const auto& problem : backend.problems()) std::fprintf(stderr, "backend: %s\n", problem.c_str());
  return 0;
}
