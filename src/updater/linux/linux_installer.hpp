#pragma once

// The update installer on Linux. A package is a gzip-compressed tar archive
// of one top-level folder holding an installation tree, made by
// `cmake --install` into that folder. The install rules list every file
// they install in share/quorvel/install-manifest (paths relative to the
// prefix); an update replaces exactly the files of that list and nothing
// else in the prefix.

#include "updater/installer.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::updater::linux_installer {

// Where the install rules put their own records, relative to the prefix.
inline constexpr std::string_view MANIFEST_PATH = "share/quorvel/install-manifest";
inline constexpr std::string_view VERSION_PATH = "share/quorvel/VERSION";
inline constexpr std::string_view JOURNAL_PATH = "share/quorvel/.update-journal";
inline constexpr std::string_view PROGRAM_PATH = "bin/quorvel";
// Names the updater gives its own files and folders in the prefix; no
// package may list a path through one.
inline constexpr std::string_view NEW_MARK = ".quorvel-new-";
inline constexpr std::string_view OLD_MARK = ".quorvel-old-";
inline constexpr std::string_view WORK_MARK = ".quorvel-work-";

struct Limits {
  std::uint64_t max_entries = 10'000;
  std::uint64_t max_unpacked_bytes = 2ull << 30;
};

struct Settings {
  std::string public_key;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::seconds stall_period{60};
  long low_speed_bytes = 1024;
  std::chrono::milliseconds download_limit{30 * 60 * 1000};
  std::uint64_t max_package_bytes = 512ull << 20;
  int max_redirects = 5;
  Limits limits;
  // Plain http is refused unless it goes to this loopback origin.
  std::string loopback_http_origin;
  // Owner-only folder for downloads and unpacking.
  std::filesystem::path work_dir;
  // The installation prefix; empty means the one of the running program.
  std::filesystem::path prefix;
  // Where the privilege helper is looked for, in order. What it runs is
  // always the prefix's own libexec/quorvel/quorvel-update-helper.
  std::vector<std::filesystem::path> pkexec_candidates{"/usr/bin/pkexec", "/bin/pkexec"};
  // Where dpkg's query tool is looked for: a copy whose files its database
  // lists belongs to the package manager.
  std::vector<std::filesystem::path> dpkg_query_candidates{"/usr/bin/dpkg-query"};
  // Whether a folder can be changed without help; the default asks the system.
  std::function<bool(const std::filesystem::path&)> writable;
};

// The prefix of the running program, found from the installed layout: the
// application runs from <prefix>/libexec/quorvel/ beside <prefix>/bin/quorvel.
Result<std::filesystem::path> running_prefix();
// The same for a given executable path.
Result<std::filesystem::path> prefix_of(const std::filesystem::path& executable);

// Unpacks a package file into `into`, which must exist and be empty,
// dropping the one top-level folder. Only regular files, folders and links
// that stay inside are accepted; modes keep at most 0755. An entry that is
// absolute, climbs with "..", would reach outside through a link, or passes
// a limit refuses the whole package; nothing is written outside `into`.
Status extract_package(const std::filesystem::path& package, const std::filesystem::path& into,
                       const Limits& limits = {});

// A file list: one path per line, relative to the prefix.
Result<std::vector<std::string>> read_file_list(const std::filesystem::path& file);

// Test hook: called after each step that changes the prefix during an apply.
using StepHook = std::function<void(std::string_view step)>;

struct ApplyOptions {
  // Files and folders made are given to root (the privileged helper).
  bool owned_by_root = false;
  StepHook after_step;
};

// Puts the listed files of the unpacked tree `staged` in place of those of
// the installed list in `prefix`: each new file is copied beside its target,
// then renamed over it with the old one kept; files of the old list absent
// from the new one are taken away. Any failure puts every old file back. A
// journal in the prefix lets `recover` finish the roll-back after a kill.
Status apply_tree(const std::filesystem::path& staged, const std::filesystem::path& prefix,
                  const ApplyOptions& options = {});

// Rolls back an apply that was cut short and removes its leftovers.
Status recover(const std::filesystem::path& prefix);

// Checks an unpacked tree before anything in the prefix changes: its file
// list, the program, and that it is the release `version`.
Status check_unpacked(const std::filesystem::path& staged, std::string_view version);

// The argument vector that asks, through `pkexec`, the helper installed in
// a prefix to install the package file as the release `update` names. It
// carries no prefix and nothing unpacked: the helper checks the package
// itself, with its own key, in a folder only it can change.
std::vector<std::string> privileged_install_argv(const std::filesystem::path& pkexec,
                                                 const std::filesystem::path& helper,
                                                 const std::filesystem::path& package,
                                                 const AvailableUpdate& update);

// The helper's own entry: `install <package file> <version> <signature>`;
// 0 on success.
int helper_main(int argc, char** argv);

std::shared_ptr<Installer> make(Settings settings);

}  // namespace quorvel::updater::linux_installer
