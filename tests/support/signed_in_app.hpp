#pragma once

// What the real executable needs to run signed in on a desktop of its own:
// the backend and the auth service as loopback fakes on the port the build
// compiled in, a window manager, user folders holding a previous session's
// refresh token, and the wait until it has restored that session and armed
// its shortcuts. The compiled port is a closed one of the machine, so all of
// it runs inside a private network namespace (tests/e2e/in_private_network.sh).
// Every step returns why it failed instead of asserting.

#include "support/fake_auth_service.hpp"
#include "support/fake_backend.hpp"
#include "support/port_front.hpp"
#include "support/process.hpp"

#include "build_settings.hpp"

#include <ifaddrs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

inline std::optional<int> loopback_port_of(std::string_view url) {
  constexpr std::string_view PREFIX = "http://127.0.0.1:";
  if (!url.starts_with(PREFIX)) return std::nullopt;
  auto rest = url.substr(PREFIX.size());
  int port = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    port = port * 10 + (c - '0');
  }
  return port > 0 ? std::optional<int>(port) : std::nullopt;
}

// True inside a network namespace other than the machine's: the first
// process's namespace differs from ours or, where that cannot be read (a user
// namespace), loopback is the only device. Serving the compiled port outside
// one would answer every other program on the machine that expects it closed.
inline bool in_private_network() {
  char ours[64] = {}, first[64] = {};
  ssize_t a = ::readlink("/proc/self/ns/net", ours, sizeof ours - 1);
  ssize_t b = ::readlink("/proc/1/ns/net", first, sizeof first - 1);
  if (a > 0 && b > 0) return std::string_view(ours, a) != std::string_view(first, b);
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return false;
  bool only_loopback = true;
  for (auto* i = all; i; i = i->ifa_next)
    if (std::string_view(i->ifa_name) != "lo") only_loopback = false;
  ::freeifaddrs(all);
  return only_loopback;
}

// The backend and the auth service on the one loopback port the build points
// both at, with one account.
struct CompiledPeers {
  FakeBackend backend;
  std::unique_ptr<FakeAuthService> auth;
  std::unique_ptr<PortFront> front;

  // Empty once both listen on the compiled port; else why not.
  std::string start(const std::string& email, const std::string& user_id) {
    auto backend_port = loopback_port_of(build_settings::BACKEND_URL);
    auto auth_port = loopback_port_of(build_settings::SUPABASE_URL);
    if (!backend_port || !auth_port || build_settings::SUPABASE_ANON_KEY.empty())
      return "the build must point the backend and the auth service at loopback ports and give the "
             "auth service a public key (scripts/test-settings.cmake does)";
    if (*backend_port != *auth_port)
      return "the build must give the backend and the auth service one loopback port";
    auth = std::make_unique<FakeAuthService>(std::string(build_settings::SUPABASE_ANON_KEY));
    auth->add_account(email, {user_id, "unused-password"});
    front = std::make_unique<PortFront>(*backend_port, loopback_port_of(backend.url()).value(),
                                        loopback_port_of(auth->url()).value());
    if (!front->bound())
      return "cannot listen on 127.0.0.1:" + std::to_string(*backend_port) +
             ": run this in a network namespace of its own (tests/e2e/in_private_network.sh)";
    return {};
  }
};

// Starts openbox on the display and waits until it manages it (without a
// window manager there is no active window to paste into). Empty on success.
inline std::string start_window_manager(std::unique_ptr<Process>& wm, std::chrono::milliseconds limit) {
  wm = std::make_unique<Process>(std::vector<std::string>{"openbox", "--sm-disable"});
  if (!wm->started()) return "openbox did not start";
  auto managed = [] {
    auto check = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    return check.first == 0 && check.second.find("window id #") != std::string::npos;
  };
  if (!eventually(managed, limit)) return "openbox did not take over the display";
  return {};
}

// User folders under `home` as a previous signed-in session left them, and
// the environment that points the executable at them and at the sound server.
struct SignedInHome {
  std::filesystem::path home;
  // The program's data folder (history, the refresh token).
  std::filesystem::path support;
  std::vector<std::string> env;

  SignedInHome(const std::filesystem::path& home_dir, const std::string& refresh_token,
               const std::string& pulse_address)
      : home(home_dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> vars{{"HOME", home.string()},
                                            {"XDG_RUNTIME_DIR", (home / "run").string()},
                                            {"XDG_DATA_HOME", (home / "data").string()},
                                            {"XDG_CACHE_HOME", (home / "cache").string()},
                                            {"XDG_CONFIG_HOME", (home / "config").string()},
                                            {"PULSE_SERVER", pulse_address}};
    for (const auto& [k, v] : vars) {
      if (k == "PULSE_SERVER") continue;
      fs::create_directories(v);
      fs::permissions(v, fs::perms::owner_all);
    }
    // The refresh token where the program keeps it.
    support = home / "data" / "Quorvel";
    fs::create_directories(support);
    fs::permissions(support, fs::perms::owner_all);
    { std::ofstream(support / "supabase_refresh_token") << refresh_token; }
    fs::permissions(support / "supabase_refresh_token", fs::perms::owner_read | fs::perms::owner_write);

    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto key = kv.substr(0, kv.find('='));
      if (key.starts_with("XDG_") || key.starts_with("PULSE_") || vars.contains(key)) continue;
      env.push_back(kv);
    }
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  }
};

// Waits until the program has restored its session through the fake auth
// service (which had seen `requests_before` requests when it started), armed
// its shortcuts and warmed up the microphone. Empty on success.
inline std::string wait_until_armed(Process& program, const FakeAuthService& auth,
                                    std::size_t requests_before, std::chrono::milliseconds limit) {
  if (!eventually([&] { return !program.running() || auth.requests() > requests_before; }, limit) ||
      !program.running())
    return "the program did not restore its session:\n" + program.output();
  for (const char* line :
       {"Push to Talk key monitor installed", "registered global hotkey", "mic warm-up complete"}) {
    if (!program.wait_containing(line, limit))
      return "the program did not arm its shortcuts and warm up the microphone:\n" + program.output();
  }
  return {};
}

}  // namespace quorvel::testing
