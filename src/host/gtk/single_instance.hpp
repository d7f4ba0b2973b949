#pragma once

// One process per user and application: the second launch hands its
// arguments and working folder to the first one and ends. Free of the
// toolkit, so that the launcher can use it without loading it.

#include "support/result.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::host::gtk {

namespace single_instance {

struct Paths {
  std::filesystem::path dir;
  std::filesystem::path lock;
  std::filesystem::path socket;
};
Result<Paths> paths_for(const std::string& identifier);

enum class Role { Primary, Forwarded };
// Takes the instance lock (kept for the life of the process) or, when
// another process holds it, forwards the launch to that process.
Result<Role> claim_or_forward(const Paths& paths, const std::vector<std::string>& args,
                              const std::string& cwd);
// Listens for later launches; `on_launch` runs on the listener thread.
Status serve(const Paths& paths, std::function<void(std::vector<std::string>, std::string)> on_launch);
// The second process's half.
Status forward(const std::filesystem::path& socket, const std::vector<std::string>& args,
               const std::string& cwd);

// Ends this process after a hand-over: status 0 when the running instance
// took the launch, else one line on standard error and status 1.
[[noreturn]] void end_second_launch(const Result<Role>& role);
// The launcher's check: when another process holds the instance lock, hands
// this launch to it and ends this process; otherwise returns without
// keeping the lock, which the application then takes.
void hand_over_if_running(const std::string& identifier);

}  // namespace single_instance

// <runtime folder>/<identifier>, created owner-only.
Result<std::filesystem::path> private_runtime_dir(const std::string& identifier);

// The process's own command line (argv[0] first).
std::vector<std::string> own_command_line();

// The working folder, or "" when it cannot be read.
std::string working_folder();

}  // namespace quorvel::host::gtk
