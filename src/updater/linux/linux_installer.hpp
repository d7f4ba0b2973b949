#pragma once

// The update installer on Linux. A package is a gzip-compressed tar archive
// of one top-level folder holding an installation tree, made by
// `cmake --install` into that folder. The install rules list every file
// they install in share/quorvel/install-manifest (paths relative to the
// prefix); an update replaces exactly the files of that list and nothing
// else in the prefix.

#include "updater/installer.hpp"

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// An open folder, closed with this object. Work done below it by name
// relative to the descriptor stays in this folder whatever is renamed
// above it later.
class Folder {
 public:
  Folder() = default;
  explicit Folder(int fd) : fd_(fd) {}
  Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();
  int fd() const { return fd_; }
  // A path that reaches this very folder through its descriptor.
  std::filesystem::path path() const;

 private:
  int fd_ = -1;
};

// An installed prefix, open, as the steps below work on it. With
// `owned_only` every folder they pass through must be root's (or this
// process's owner's) and writable by no one else, and no link is followed.
struct PrefixTree {
  Folder dir;
  std::filesystem::path shown;  // its path, for messages
  bool owned_only = false;
  uid_t owner = 0;  // who besides root may own the folders
};

// Opens an absolute path after proving that root (or this process's owner)
// owns every folder from / down to it and nobody else can write there; a
// folder on the way that everyone may write counts only with its sticky
// bit. The refusal names the first folder that fails. `owner` may own
// folders besides root: the helper's own user; root alone for the app,
// which asks before a password prompt whether the helper would work.
Result<PrefixTree> open_owned_prefix(const std::filesystem::path& prefix, uid_t owner);
// A folder below the prefix, walked to name by name under the tree's rules.
Result<Folder> open_in_prefix(const PrefixTree& tree, const std::filesystem::path& relative);
// The same, or nothing when a folder on the way is not there.
Result<std::optional<Folder>> find_in_prefix(const PrefixTree& tree, const std::filesystem::path& relative);

// Held while an update or a recovery works on a prefix: an exclusive lock
// on a file in its libexec/quorvel. Whoever holds it is the only one at
// work there, so what it finds left over is a dead run's.
struct UpdateLock {
  Folder file;
};
// Waits at most `wait` for another run to end; with the tree's
// `owned_only`, the lock file is root's and only root may open it.
Result<UpdateLock> lock_prefix(const PrefixTree& tree, std::chrono::milliseconds wait);
// Whether a run that was cut short left its journal or work folder in the
// prefix, read without changing anything.
bool interrupted_update_in(const std::filesystem::path& prefix);

// The release the prefix holds now (its share/quorvel/VERSION).
Result<std::string> installed_version(const PrefixTree& tree);

// Test hook: called after each step that changes the prefix during an apply.
using StepHook = std::function<void(std::string_view step)>;

struct ApplyOptions {
  // Files and folders made are given to root (the privileged helper).
  bool owned_by_root = false;
  // Work only in folders that root owns (see `PrefixTree`).
  bool owned_only = false;
  // How long an apply waits for another one on the same prefix.
  std::chrono::milliseconds lock_wait{120'000};
  StepHook after_step;
};

// Puts the listed files of the unpacked tree `staged` in place of those of
// the installed list in `prefix`: each new file is copied beside its target,
// then renamed over it with the old one kept; files of the old list absent
// from the new one are taken away. Any failure puts every old file back. A
// journal in the prefix lets `recover` finish the roll-back after a kill.
// Takes the prefix's lock for its run.
Status apply_tree(const std::filesystem::path& staged, const std::filesystem::path& prefix,
                  const ApplyOptions& options = {});
// The same on an open prefix whose lock the caller holds.
Status apply_tree_at(const std::filesystem::path& staged, const PrefixTree& tree,
                     const ApplyOptions& options = {});

// Rolls back an apply that was cut short and removes its leftovers. While
// another run holds the prefix's lock it does nothing.
Status recover(const std::filesystem::path& prefix, const ApplyOptions& options = {});
// The same on an open prefix whose lock the caller holds.
Status recover_at(const PrefixTree& tree);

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

// The argument vector that asks the helper to finish or undo, from its own
// journal, an update that was cut short, and nothing else.
std::vector<std::string> privileged_recover_argv(const std::filesystem::path& pkexec,
                                                 const std::filesystem::path& helper);

// The helper's own entry: `install <package file> <version> <signature>`
// or `recover`; 0 on success.
int helper_main(int argc, char** argv);

std::shared_ptr<Installer> make(Settings settings);

}  // namespace quorvel::updater::linux_installer
