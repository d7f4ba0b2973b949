/*
 * Deletes what dead processes left in the clip folder and the support folder. Clips are picked by
 * name and kept if /proc shows a process holding them open, while temporary files of writes are
 * left to user_data's own check. The folders are looked up through the app first and passed on as
 * plain paths, so the same sweep can run on the caller's thread or on one of its own. A folder
 * that cannot be found or listed is passed over without an error, and the rest of the sweep goes
 * on.
 */
#include "shell/leftovers.hpp"

#include "audio/audio.hpp"
#include "data/user_data.hpp"
#include "support/log.hpp"
#include "support/threads.hpp"

#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <system_error>

namespace quorvel::leftovers {
namespace fs = std::filesystem;

namespace {

// Every file some process holds open, as far as this user may look: the
// processes of other users hide their descriptors, and their files are
// not in this user's folders anyway.
std::set<fs::path> open_files() {
  std::set<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string name = proc->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Separate from `ec`, so a process that exits meanwhile or hides its descriptors ends only its
    // own listing, not the walk over the others.
    std::error_code fd_error;
    for (fs::directory_iterator fd(proc->path() / "fd", fd_error), fd_end; !fd_error && fd != fd_end;
         fd.increment(fd_error)) {
      std::error_code link_error;
      fs::path target = fs::read_symlink(fd->path(), link_error);
      if (!link_error) out.insert(std::move(target));
    }
  }
  return out;
}

}  // namespace

// Candidates are listed before the open files are read. In the opposite order, a clip created in
// between would be listed but not known to be open, and would be deleted while recording.
std::size_t remove_unused_files(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  std::set<fs::path> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length check stops prefix and suffix from sharing characters: with "ab" and "bc", the
    // name "abc" has 3 characters where 4 are needed.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
      continue;
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    // The links in /proc hold resolved paths. Without the same form here, a folder reached through
    // a symbolic link would never match, and a clip in use would look unused.
    fs::path full = fs::canonical(it->path(), kind);
    if (!kind) candidates.insert(full);
  }
  if (candidates.empty()) return 0;
  // A recording under way holds its clip open until it has read it back.
  const auto in_use = open_files();
  std::size_t removed = 0;
  for (const auto& path : candidates) {
    if (in_use.contains(path)) continue;
    std::error_code remove_error;
    // remove() returns false for a file that is already gone, so only files deleted here are
    // counted.
    if (fs::remove(path, remove_error)) ++removed;
  }
  return removed;
}

namespace {

// An empty member means the folder could not be determined; sweep_folders() then skips that part.
struct Folders {
  std::optional<fs::path> clips;
  std::optional<fs::path> support;
};

Folders folders_of(host::App& app) {
  Folders f;
  if (auto clips = audio::clip_temp_folder()) f.clips = *clips;
  if (auto root = user_data::support_root(app)) f.support = *root;
  return f;
}

std::size_t sweep_folders(const Folders& folders) {
  std::size_t removed = 0;
  if (folders.clips) {
    std::size_t clips_removed = remove_unused_files(*folders.clips, "zenuk-", ".wav");
    if (clips_removed > 0)
      log::out("[quorvel] removed {} recording{} an earlier run left in {}", clips_removed,
               clips_removed == 1 ? "" : "s", folders.clips->string());
    removed += clips_removed;
  }
  if (!folders.support) return removed;
  const fs::path& root = *folders.support;
  std::size_t temporaries = user_data::remove_stale_temporaries(root);
  std::error_code ec;
  for (fs::directory_iterator it(root / "users", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // is_directory() follows links, so links are excluded separately to keep the sweep from
    // leaving the support folder through one.
    if (it->is_directory(kind) && !it->is_symlink(kind))
      temporaries += user_data::remove_stale_temporaries(it->path());
  }
  if (temporaries > 0)
    log::out("[quorvel] removed {} unfinished write{} an earlier run left in {}", temporaries,
             temporaries == 1 ? "" : "s", root.string());
  return removed + temporaries;
}

}  // namespace

std::size_t sweep(host::App& app) {
  return sweep_folders(folders_of(app));
}

void schedule_sweep(host::App& app) {
  // The folders are found here, so that the thread needs nothing of the app.
  if (auto started =
          spawn_named("quorvel-leftovers", [folders = folders_of(app)] { (void)sweep_folders(folders); });
      !started)
    log::err("[quorvel] leftovers of earlier runs not swept: {}", started.error());
}

}  // namespace quorvel::leftovers
