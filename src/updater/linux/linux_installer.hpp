#pragma once

// The update installer on Linux. A package is a gzip-compressed tar archive
// of one top-level folder holding an installation tree (bin/quorvel,
// share/...), laid out as `cmake --install` lays out the prefix. The prefix
// replaced is the folder above the running executable's bin/.

#include "updater/installer.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::updater::linux_installer {

struct Settings {
  std::string public_key;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::seconds stall_period{60};
  // The installation prefix; empty means the one of the running executable.
  std::filesystem::path prefix;
  std::string executable_name = "quorvel";
  // Where the privilege helper is looked for, in order.
  std::vector<std::filesystem::path> pkexec_candidates{"/usr/bin/pkexec", "/bin/pkexec"};
  // Whether a folder can be changed without help; the default asks the system.
  std::function<bool(const std::filesystem::path&)> writable;
};

// The folder above the running executable's bin/.
Result<std::filesystem::path> running_prefix();

// Unpacks a package into `into`, which must exist and be empty, dropping
// each entry's first path component. An entry that is absolute, climbs with
// "..", or would reach outside `into` through a link refuses the whole
// package; nothing is written outside `into`.
Status extract_package(std::string_view package, const std::filesystem::path& into);

// The argument vector that runs `program` (a path) with privileges and swaps
// `fresh` in for `prefix`, keeping the old tree at `old` until it is removed.
std::vector<std::string> privileged_swap_argv(const std::filesystem::path& pkexec,
                                              const std::filesystem::path& fresh,
                                              const std::filesystem::path& prefix,
                                              const std::filesystem::path& old);

std::shared_ptr<Installer> make(Settings settings);

}  // namespace quorvel::updater::linux_installer
