#pragma once

// The executable started signed in on the test suite's fakes, for the
// benches that measure it at rest, recording or dictating: its start, the
// wait until it has armed and gone quiet, and its end with everything
// below it.

#include "support/fake_auth_service.hpp"
#include "support/process.hpp"
#include "support/signed_in_app.hpp"
#include "support/test_util.hpp"

#include "process_tree.hpp"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::bench {

// Ends the program and everything below it, then reaps it.
inline void end_program(testing::Process& program) {
  if (!program.started()) return;
  auto all = tree(program.pid());
  for (pid_t p : all) ::kill(p, SIGTERM);
  testing::eventually([&] { return !program.running(); }, std::chrono::seconds(3));
  for (pid_t p : all) ::kill(p, SIGKILL);
  program.wait_exit();
}

// The executable at `path` with `env` (folders holding a previous session),
// ended when this goes.
class SignedInRun {
 public:
  SignedInRun(const std::string& path, const std::vector<std::string>& env,
              const testing::FakeAuthService& auth)
      : auth_(auth), refreshes_(auth.requests()), start_(Clock::now()), program({path}, env) {}
  ~SignedInRun() {
    end_program(program);
    if (!keep_log.empty()) std::ofstream(keep_log) << program.output();
  }
  SignedInRun(const SignedInRun&) = delete;
  SignedInRun& operator=(const SignedInRun&) = delete;

  // Empty once it has restored its session, armed its shortcuts and gone
  // quiet; else why not.
  std::string settle(std::chrono::milliseconds limit) {
    if (auto why = testing::wait_until_armed(program, auth_, refreshes_, limit); !why.empty()) return why;
    if (!until_quiet(program.pid(), start_)) return "the signed-in program never went quiet within 60 s";
    return {};
  }

 private:
  const testing::FakeAuthService& auth_;
  // The auth service serves every run: this run's refresh is the next request.
  const std::size_t refreshes_;
  const Clock::time_point start_;

 public:
  testing::Process program;
  // Where its output goes once it has ended, when named.
  std::string keep_log;
};

}  // namespace quorvel::bench
