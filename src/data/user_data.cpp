/*
 * Works out which folder holds the current user's files, tracks which user is bound, and replaces
 * files in one step. The path resolvers go through support_root, which first brings in data from
 * older folder names, then pick a folder under users by the id in ActiveUserState. That state has
 * two locks: session_mutex spans a session change or guarded action, mutex covers short reads and
 * writes of id and generation, and session_mutex is taken first. A changed generation tells a
 * caller that the session moved on. Writes fill a temporary file beside the target and rename it
 * over the target.
 */
#include "data/user_data.hpp"

#include "data/config.hpp"
#include "support/hook.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fstream>
#include <system_error>

namespace quorvel::user_data {
namespace fs = std::filesystem;

namespace {

constexpr const char* SUPPORT_DIR_NAME = "Quorvel";
// Order matters: migrate_legacy_support_dir moves the first of these that exists and leaves the
// other where it is.
constexpr std::array<const char*, 2> OLDER_DIR_NAMES{"com.quorvel.app", "com.kavro.zenuk"};
constexpr const char* SIGNED_OUT_DIR = "_logged_out";
// Lies directly in users, not in one user's folder, so the old files go to one user and later
// users skip the migration.
constexpr const char* MARKER = ".legacy_migrated";

std::string errno_text(int error) {
  return std::system_category().message(error);
}

// A failure is ignored: the folder is still used with whatever mode it has.
void set_owner_only(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

Result<fs::path> in_user_folder(host::App& app, const char* file, const char* create_error) {
  auto root = support_root(app);
  if (!root) return root;
  if (auto id = active_user_id(app)) {
    auto dir = user_dir(app, *id);
    if (!dir) return dir;
    if (create_error) {
      std::error_code ec;
      fs::create_directories(*dir, ec);
      if (ec) return fail(fmt::format("{}: {}", create_error, ec.message()));
    }
    return *dir / file;
  }
  // This folder is not created here; history_path and write_private_file create missing parents
  // themselves.
  return *root / "users" / SIGNED_OUT_DIR / file;
}

// Loops because write may take just part of the buffer, and starts the call again when a signal
// interrupts it. On failure `error` holds the errno and part of the contents may already be in the
// file.
bool write_all(int fd, std::string_view contents, int& error) {
  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string temporary_prefix(const fs::path& target) {
  return "." + target.filename().string() + ".tmp-";
}

}  // namespace

std::size_t remove_stale_temporaries(const fs::path& dir, std::string_view target_name) {
  // An empty target name widens the match to temporaries of any file in the folder; the checks
  // below still demand the full name pattern.
  const std::string prefix =
      target_name.empty() ? std::string(".") : "." + std::string(target_name) + ".tmp-";
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // ".<file>.tmp-<pid>-<sequence>", as write_private_file names them.
    auto mark = name.rfind(".tmp-");
    // The last mark counts, so a target may have ".tmp-" in its own name. A position below 2 means
    // no file name stands between the leading dot and the mark.
    if (mark == std::string::npos || mark < 2) continue;
    // Skips the five characters of ".tmp-". For ".history.json.tmp-4711-3" the mark is at 13, the
    // rest is "4711-3", and parsing stops at the dash with pid 4711.
    std::string_view rest = std::string_view(name).substr(mark + 5);
    pid_t pid = 0;
    auto [ptr, parse_error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // Reading *ptr at the end of the digits is defined because the view ends where the string's
    // terminator sits. Files of this process are skipped since another thread may still be writing
    // one.
    if (parse_error != std::errc() || ptr == rest.data() || *ptr != '-' || pid <= 0 || pid == ::getpid())
      continue;
    // A writer that died mid-save leaves its temporary file; once that
    // process is gone the file is of no use to anyone.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    if (!it->is_regular_file(ec)) continue;
    // Has its own error code because a failed removal stored in `ec` would end the folder loop.
    std::error_code remove_error;
    if (fs::remove(it->path(), remove_error)) ++removed;
  }
  return removed;
}

namespace {}  // namespace

Result<fs::path> support_root(host::App& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return fail(fmt::format("app data dir: {}", data_dir.error()));
  // A root path is its own parent, so the second test catches it.
  if (!data_dir->has_parent_path() || data_dir->parent_path() == *data_dir)
    return fail("app data dir has no parent");
  fs::path data_root = data_dir->parent_path();
  fs::path support = data_root / SUPPORT_DIR_NAME;
  // Must come before the folder is created: the migration does nothing once `support` exists, and
  // the older data would stay behind.
  if (auto moved = migrate_legacy_support_dir(data_root, support); !moved) return fail(moved.error());
  remove_empty_dir_if_present(*data_dir);
  std::error_code ec;
  fs::create_directories(support, ec);
  if (ec) return fail(fmt::format("create app support dir: {}", ec.message()));
  set_owner_only(support);
  return support;
}

// Returns a copy, so the binding may change as soon as the lock is released. Work that depends on
// it staying the same goes through apply_while_bound.
std::optional<std::string> active_user_id(host::App& app) {
  auto state = app.state<ActiveUserState>();
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mutex);
  return state->user_id;
}

void set_active_user_id(host::App& app, std::optional<std::string> user_id) {
  auto state = app.state<ActiveUserState>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  // Binding the same user again leaves the generation alone, so work begun under it still counts
  // as current.
  if (state->user_id != user_id) ++state->generation;
  state->user_id = std::move(user_id);
}

std::uint64_t session_generation(host::App& app) {
  auto state = app.state<ActiveUserState>();
  if (!state) return 0;
  std::lock_guard lock(state->mutex);
  return state->generation;
}

// `change` runs under session_mutex but without `mutex`, because callbacks such as
// unbind_user_data take `mutex` through set_active_user_id. The generation rises even when the
// user stays the same.
std::uint64_t change_session(host::App& app, const std::function<void()>& change) {
  auto state = app.state<ActiveUserState>();
  if (!state) {
    change();
    return 0;
  }
  std::lock_guard session(state->session_mutex);
  change();
  std::lock_guard lock(state->mutex);
  return ++state->generation;
}

namespace {

// Runs `apply` under the session lock when `holds` is true of the state
// (read under its own lock); without a state there is no session to move.
bool apply_when(host::App& app, const std::function<bool(const ActiveUserState&)>& holds,
                const std::function<void()>& apply) {
  auto state = app.state<ActiveUserState>();
  if (!state) {
    apply();
    return true;
  }
  // Held across both the test and `apply`, so no change_session can slip in between them.
  std::lock_guard session(state->session_mutex);
  {
    std::lock_guard lock(state->mutex);
    if (!holds(*state)) return false;
  }
  apply();
  return true;
}

}  // namespace

bool apply_if_current(host::App& app, std::uint64_t generation, const std::function<void()>& apply) {
  return apply_when(
      app, [generation](const ActiveUserState& s) { return s.generation == generation; }, apply);
}

// Returns no value, without running `change`, when the session has moved on since `generation` was
// read. Without a state it runs unconditionally and returns 0, as session_generation does.
std::optional<std::uint64_t> change_session_if_current(host::App& app, std::uint64_t generation,
                                                       const std::function<void()>& change) {
  auto state = app.state<ActiveUserState>();
  if (!state) {
    change();
    return 0;
  }
  std::lock_guard session(state->session_mutex);
  {
    std::lock_guard lock(state->mutex);
    if (state->generation != generation) return std::nullopt;
  }
  change();
  std::lock_guard lock(state->mutex);
  return ++state->generation;
}

// An empty user_id matches the state with nobody bound. append_for_user takes the history file
// lock inside `apply`, so code holding that lock must not wait for session_mutex, or the two could
// deadlock.
bool apply_while_bound(host::App& app, const std::optional<std::string>& user_id,
                       const std::function<void()>& apply) {
  return apply_when(
      app, [&user_id](const ActiveUserState& s) { return s.user_id == user_id; }, apply);
}

// The result is fit to be one folder name: dots and slashes are refused, so "a/b" and ".." give
// nothing. Length is checked after trimming, and 128 bytes still pass.
std::optional<std::string> sanitize_user_id(std::string_view raw) {
  std::string_view id = text::trim(raw);
  if (id.empty() || id.size() > 128) return std::nullopt;
  for (char c : id) {
    bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return std::nullopt;
  }
  return std::string(id);
}

// Expects an id that is already a single path component, such as sanitize_user_id returns; the
// text is not checked here.
Result<fs::path> user_dir(host::App& app, const std::string& user_id) {
  auto root = support_root(app);
  if (!root) return root;
  fs::path dir = *root / "users" / user_id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("create user data dir: {}", ec.message()));
  return dir;
}

Result<fs::path> resolve_config_path(host::App& app) {
  return in_user_folder(app, "config.json", nullptr);
}

Result<fs::path> resolve_history_path(host::App& app) {
  return in_user_folder(app, "history.json", "create user history dir");
}

Status migrate_legacy_if_needed(host::App& app, const std::string& user_id) {
  auto root = support_root(app);
  if (!root) return fail(root.error());
  fs::path users = *root / "users";
  fs::path marker = users / MARKER;
  std::error_code ec;
  if (fs::exists(marker, ec)) return ok();
  fs::create_directories(users, ec);
  if (ec) return fail(fmt::format("create users dir: {}", ec.message()));

  auto dir = user_dir(app, user_id);
  if (!dir) return fail(dir.error());
  fs::create_directories(*dir, ec);
  if (ec) return fail(fmt::format("create user history dir: {}", ec.message()));

  // A failed move returns before the marker is written, so the next call tries again. If
  // config.json moved but history.json failed, the second run finds no old config.json, gets false
  // for it and goes on to the history.
  auto config_moved = move_file_if_present(*root / "config.json", *dir / "config.json");
  if (!config_moved) return fail(config_moved.error());
  auto history_moved = move_file_if_present(*root / "history.json", *dir / "history.json");
  if (!history_moved) return fail(history_moved.error());

  {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    int error = errno;
    if (!out) return fail(fmt::format("write migration marker: {}", errno_text(error)));
    out << user_id;
    // Closing flushes the buffered id, so a full disk shows up in the stream state tested next.
    out.close();
    if (!out) return fail(fmt::format("write migration marker: {}", errno_text(errno)));
  }

  if (*config_moved || *history_moved)
    log::err("[quorvel] migrated legacy local data to users/{}/ (config={}, history={})", user_id,
             *config_moved, *history_moved);
  return ok();
}

ZenukConfig unbind_user_data(host::App& app) {
  // Must come first: resolve_config_path below reads the bound user, and would otherwise return
  // the old user's file.
  set_active_user_id(app, std::nullopt);
  ZenukConfig fresh;
  fresh.ensure_default_profile();
  fresh.migrate_provider_defaults();
  if (auto state = app.state<ConfigState>()) {
    fs::path path;
    // When no path can be resolved, the fresh config is installed with an empty path.
    if (auto resolved = resolve_config_path(app)) path = *resolved;
    state->replace_with_path(fresh, std::move(path));
  }
  log::err("[quorvel] unbound local user data");
  return fresh;
}

namespace {

// Filled at run time through connect_shortcut_applier, so this code needs no include of whatever
// applies the shortcuts.
Hook<Status(host::App&, const ZenukConfig&)> SHORTCUT_APPLIER;

}  // namespace

void connect_shortcut_applier(std::function<Status(host::App&, const ZenukConfig&)> apply) {
  SHORTCUT_APPLIER.set(std::move(apply));
}

Status apply_shortcuts(host::App& app, const ZenukConfig& config) {
  return SHORTCUT_APPLIER(app, config);
}

void apply_config_shortcuts(host::App& app, const ZenukConfig& config) {
  if (!app.state<ConfigState>()) return;
  (void)apply_shortcuts(app, config);
}

void unbind_user(host::App& app) {
  ZenukConfig fresh;
  std::uint64_t mine = change_session(app, [&] { fresh = unbind_user_data(app); });
  // Shortcuts are applied after the session lock is released, and skipped if another change came
  // in between. With a user bound at generation 5, set_active_user_id makes it 6 and
  // change_session returns 7; reading 8 here means this config is outdated.
  if (session_generation(app) == mine) apply_config_shortcuts(app, fresh);
}

// Readers see either the old file or the whole new one, since the contents reach the target's name
// by rename. A failure before the rename leaves the old file in place.
Status write_private_file(const fs::path& path, std::string_view contents, FolderAccess folder,
                          Existing existing_file) {
  std::error_code ec;
  fs::path target = path;
  // Rewrite what a link points at and keep the link, as writing in place would.
  if (existing_file == Existing::Follow && fs::is_symlink(target, ec)) {
    // A link whose target is missing cannot be resolved; `target` then stays the link itself, and
    // the rename replaces it.
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }

  fs::path dir = target.parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("create {}: {}", dir.string(), ec.message()));
  }
  // Only the folder the caller named is ours to restrict; a link's target may
  // lie anywhere, and its folder keeps its mode.
  if (folder == FolderAccess::OwnerOnly) {
    fs::path own = path.parent_path();
    // A linked folder is left alone because changing permissions follows the link.
    if (!own.empty() && !fs::is_symlink(own, ec)) set_owner_only(own);
  }

  struct stat existing {};
  bool existed = existing_file == Existing::Follow && ::stat(target.c_str(), &existing) == 0 &&
                 S_ISREG(existing.st_mode);

  static std::atomic<std::uint64_t> sequence{0};
  // Lies in the target's folder because rename cannot cross file systems. The pid tells processes
  // apart and the sequence tells calls within one process apart.
  fs::path temp = (dir.empty() ? fs::path(".") : dir) /
                  fmt::format("{}{}-{}", temporary_prefix(target), ::getpid(), sequence.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("open {}: {}", target.string(), errno_text(errno)));

  // Takes the error by value, as close and unlink may overwrite errno before the message is built.
  auto give_up = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(fmt::format("write {}: {}", target.string(), errno_text(error)));
  };
  // The new file replaces the old one, so it must be given the old mode. The mask drops the file
  // type bits: 0100644 becomes 0644. Without an existing file the mode stays 0600.
  if (existed && ::fchmod(fd, existing.st_mode & 07777) != 0) return give_up(errno);
  int error = 0;
  if (!write_all(fd, contents, error)) return give_up(error);
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) return give_up(errno);
  // give_up is not used here, because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    error = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("write {}: {}", target.string(), errno_text(error)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    error = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("write {}: {}", target.string(), errno_text(error)));
  }
  // Make the rename itself durable; a failure here leaves a whole file either way.
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  (void)remove_stale_temporaries(dir, target.filename().string());
  return ok();
}

// False means nothing moved: either the source is missing or the destination already exists, in
// which case both files stay as they are.
Result<bool> move_file_if_present(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::exists(from, ec)) return false;
  if (fs::exists(to, ec)) return false;
  if (to.has_parent_path()) {
    fs::create_directories(to.parent_path(), ec);
    if (ec) return fail(fmt::format("create parent: {}", ec.message()));
  }
  fs::rename(from, to, ec);
  if (!ec) return true;
  // Across volumes a rename fails; copy instead and drop the source.
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return fail(fmt::format("copy {}: {}", from.string(), ec.message()));
  // A source that cannot be removed is not an error; the copy is complete and the result is still
  // true.
  fs::remove(from, ec);
  return true;
}

Status migrate_legacy_support_dir(const fs::path& data_root, const fs::path& support) {
  std::error_code ec;
  if (fs::exists(support, ec)) return ok();
  for (const char* name : OLDER_DIR_NAMES) {
    fs::path older = data_root / name;
    if (!fs::exists(older, ec)) continue;
    fs::rename(older, support, ec);
    if (ec) return fail(fmt::format("move {} to {}: {}", older.string(), support.string(), ec.message()));
    log::err("[quorvel] moved local data {} → {}", name, SUPPORT_DIR_NAME);
    return ok();
  }
  return ok();
}

void remove_empty_dir_if_present(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // A folder with at least one entry is kept; a missing one already returned above.
  if (it != fs::directory_iterator()) return;
  fs::remove(dir, ec);
}

// Compares the path text by component and resolves no links. With root "/a/b", "/a/b/c" and "/a/b"
// itself are within, while "/a/bc" is not, because "bc" differs from "b".
bool is_within(const fs::path& root, const fs::path& path) {
  auto tidy = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    // A trailing slash leaves an empty last component, so "/a/b/" would fail to match "/a/b/c".
    // The root path has no file name either and is kept whole.
    if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
    return n;
  };
  fs::path r = tidy(root), p = tidy(path);
  auto [ri, pi] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  return ri == r.end();
}

}  // namespace quorvel::user_data
