#pragma once

#include "host/host.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The signed-in user, if any. Registered empty at start-up.
struct ActiveUserState {
  mutable std::mutex mutex;
  std::optional<std::string> user_id;

  ActiveUserState() = default;
  ActiveUserState(ActiveUserState&& other) noexcept : user_id(std::move(other.user_id)) {}
};

namespace user_data {

// The support folder, created owner-only; moves an older folder into place.
Result<std::filesystem::path> support_root(host::App& app);

std::optional<std::string> active_user_id(host::App& app);
void set_active_user_id(host::App& app, std::optional<std::string> user_id);

// The trimmed id, or nullopt when it cannot name a folder.
std::optional<std::string> sanitize_user_id(std::string_view raw);

Result<std::filesystem::path> user_dir(host::App& app, const std::string& user_id);
Result<std::filesystem::path> resolve_config_path(host::App& app);
Result<std::filesystem::path> resolve_history_path(host::App& app);

// The one-time move of the old top-level configuration and history.
Status migrate_legacy_if_needed(host::App& app, const std::string& user_id);

// Puts the local data in the signed-out state.
void unbind_user(host::App& app);

// Whether write_private_file makes the file's folder owner-only. Folders
// outside the support folder (a developer's working folder) keep their mode.
enum class FolderAccess { OwnerOnly, Unchanged };

// Writes a whole file owner-only: never half a file, even after a crash.
// The text goes to a temporary file beside it, is flushed and renamed into
// place; a new file gets 0600, an existing one keeps its permission bits.
Status write_private_file(const std::filesystem::path& path, std::string_view contents,
                          FolderAccess folder = FolderAccess::OwnerOnly);

// Whether the file was moved.
Result<bool> move_file_if_present(const std::filesystem::path& from, const std::filesystem::path& to);

Status migrate_legacy_support_dir(const std::filesystem::path& data_root,
                                  const std::filesystem::path& support);
void remove_empty_dir_if_present(const std::filesystem::path& dir);

// True when `path` is `root` or lies below it (compared lexically).
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace user_data
}  // namespace quorvel
