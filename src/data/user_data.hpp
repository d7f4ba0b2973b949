#pragma once

#include "host/host.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct ZenukConfig;  // data/config.hpp

// The signed-in user, if any. Registered empty at start-up.
struct ActiveUserState {
  mutable std::mutex mutex;
  std::optional<std::string> user_id;
  // The session generation: it moves at every sign-in, sign-out, restore,
  // revocation and user switch, never at a refresh of the same session. A
  // reply may change state only while it still holds the value its request
  // started with.
  std::uint64_t generation = 0;
  // Held across one whole session change, and across applying a reply, so
  // that a reply never lands halfway through a sign-out or a switch. Taken
  // before `mutex`; nothing that waits on the main thread runs under it.
  std::mutex session_mutex;

  ActiveUserState() = default;
  ActiveUserState(ActiveUserState&& other) noexcept
      : user_id(std::move(other.user_id)), generation(other.generation) {}
};

namespace user_data {

// The support folder, created owner-only; moves an older folder into place.
Result<std::filesystem::path> support_root(host::App& app);

std::optional<std::string> active_user_id(host::App& app);
// Moves the session generation when the user changes.
void set_active_user_id(host::App& app, std::optional<std::string> user_id);

// --- The session generation

std::uint64_t session_generation(host::App& app);
// Runs `change` (a sign-in, sign-out or revocation) with no other session
// change or reply applied meanwhile, then moves the generation; returns the
// new one.
std::uint64_t change_session(host::App& app, const std::function<void()>& change);
// Runs `apply` only while the session is still that of `generation`, with no
// session change meanwhile; false, with nothing run, when it moved on.
bool apply_if_current(host::App& app, std::uint64_t generation, const std::function<void()>& apply);
// change_session, but only while the session is still that of `generation`:
// the new generation, or nullopt (nothing run) when it moved on.
std::optional<std::uint64_t> change_session_if_current(host::App& app, std::uint64_t generation,
                                                       const std::function<void()>& change);
// Runs `apply` only while `user_id` (nullopt: nobody) is the bound user, with
// no session change meanwhile; false, with nothing run, otherwise.
bool apply_while_bound(host::App& app, const std::optional<std::string>& user_id,
                       const std::function<void()>& apply);

// The trimmed id, or nullopt when it cannot name a folder.
std::optional<std::string> sanitize_user_id(std::string_view raw);

Result<std::filesystem::path> user_dir(host::App& app, const std::string& user_id);
Result<std::filesystem::path> resolve_config_path(host::App& app);
Result<std::filesystem::path> resolve_history_path(host::App& app);

// The one-time move of the old top-level configuration and history.
Status migrate_legacy_if_needed(host::App& app, const std::string& user_id);

// Puts the local data in the signed-out state.
void unbind_user(host::App& app);
// The two halves of unbind_user, for a caller inside a session change: the
// data (user, configuration and its path) under the change, the shortcuts of
// the configuration it returns once the change let go (they wait on the main
// thread).
ZenukConfig unbind_user_data(host::App& app);
void apply_config_shortcuts(host::App& app, const ZenukConfig& config);

// Dictation control applies the shortcuts of a configuration it did not set
// itself (a user switch, pulled preferences); the start-up connects it.
void connect_shortcut_applier(std::function<Status(host::App&, const ZenukConfig&)> apply);
// The configuration's shortcuts through the connected applier (none: ok);
// an error text is meant for the log.
Status apply_shortcuts(host::App& app, const ZenukConfig& config);

// Whether write_private_file makes the file's folder owner-only. Folders
// outside the support folder (a developer's working folder) keep their mode.
enum class FolderAccess { OwnerOnly, Unchanged };

// What write_private_file does with what is already at the path. Follow:
// a link's target is rewritten and an existing file keeps its permission
// bits. OwnFile: the path becomes a regular 0600 file of its own, whatever
// stood there (a link is replaced, never followed; no mode is copied).
enum class Existing { Follow, OwnFile };

// Writes a whole file owner-only: never half a file, even after a crash.
// The text goes to a temporary file beside it, is flushed and renamed into
// place; a new file gets 0600, an existing one keeps its permission bits.
Status write_private_file(const std::filesystem::path& path, std::string_view contents,
                          FolderAccess folder = FolderAccess::OwnerOnly,
                          Existing existing = Existing::Follow);

// Removes the temporary files write_private_file left in `dir` when its
// process died mid-write (those of `target_name` only, when given); a live
// process's are left alone. How many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir, std::string_view target_name = {});

// Whether the file was moved.
Result<bool> move_file_if_present(const std::filesystem::path& from, const std::filesystem::path& to);

Status migrate_legacy_support_dir(const std::filesystem::path& data_root,
                                  const std::filesystem::path& support);
void remove_empty_dir_if_present(const std::filesystem::path& dir);

// True when `path` is `root` or lies below it (compared lexically).
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace user_data
}  // namespace quorvel
