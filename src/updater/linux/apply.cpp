// Putting an unpacked release in place of the installed one, file by file,
// so that nothing but Quorvel's own files changes and a failure at any step
// leaves the old files in place. Every step in the prefix works from the
// folder descriptors it opened on its way down, never from a path read
// again later, so renaming a folder meanwhile cannot send a step elsewhere.

#include "updater/linux/linux_installer.hpp"

#include "support/log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace quorvel::updater::linux_installer {

namespace fs = std::filesystem;

// Takes the descriptor over and leaves -1 in the other object, so one Folder alone closes it. The
// descriptor held until now is closed first; without the self check, assigning a folder to itself
// would close the descriptor it goes on using.
Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

// For calls that want a path and not a descriptor. Descriptor 7 gives /proc/self/fd/7, which leads
// to the opened folder even after it was renamed, but only as long as this Folder lives.
fs::path Folder::path() const {
  return fs::path("/proc/self/fd") / std::to_string(fd_);
}

namespace {

constexpr std::string_view JOURNAL_HEAD = "quorvel-update-journal 1";
constexpr std::string_view LOCK_NAME = ".update-lock";
constexpr std::string_view OWN_FOLDER = "libexec/quorvel";
// An O_PATH descriptor needs no read permission on the folder and is enough as a starting point
// for the calls ending in "at". It cannot be listed, synced or given an owner or mode, so the
// functions that do this open a second, readable descriptor.
constexpr int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The default argument reads errno at the place of the call. Where a close or an unlink comes in
// between, the caller must save errno first and pass it in.
std::string os_error(int err = errno) {
  return std::strerror(err);
}

// Guards the paths of file lists and journals before they are joined to a prefix. Control
// characters are refused because both formats hold one entry per line, which also refuses a list
// whose lines end in a carriage return. A part with one of the updater's own marks is refused, so
// a listed file cannot pass for a staged or kept copy. "share/a b" is accepted; "/a", "a/", "a//b"
// and "a/../b" are not.
bool valid_relative(std::string_view text) {
  if (text.empty() || text.starts_with('/') || text.ends_with('/')) return false;
  for (unsigned char c : text)
    if (c < 32 || c == 127) return false;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || part.starts_with(NEW_MARK) ||
        part.starts_with(OLD_MARK) || part.starts_with(WORK_MARK))
      return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

// Two 32-bit values give 16 hex digits. The token becomes part of file names, so it must not hold
// a slash; parse_journal insists on that too.
std::string random_token() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

// The name is the mark, the token, a dash and the real name. It lies in the same folder as the
// real file, so going from one to the other is a rename within a folder and needs no copying. The
// sweep goes by the mark alone, while roll_back and finish rebuild the exact name from the
// journal's token.
std::string beside(std::string_view name, std::string_view mark, const std::string& token) {
  return std::string(mark) + token + "-" + std::string(name);
}

// The folder part and the last name of a relative path.
std::pair<fs::path, std::string> split(const std::string& rel) {
  fs::path p(rel);
  return {p.parent_path(), p.filename().string()};
}

// A link counts as itself, even when it points nowhere. Every failure gives false, so a caller
// that must tell a missing name from a refused look has to compare errno with ENOENT right after
// the call.
bool exists_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Fails with EEXIST when the new name is taken, where a plain rename would silently overwrite it.
// Like the usual calls it gives 0, or -1 with errno set.
int rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  return static_cast<int>(
      ::syscall(SYS_renameat2, from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE));
}

enum class Owner { Safe, SharedSticky, Unsafe };

// Whether only root (or this process's owner) can change the folder: its
// owner, and no write bit for anyone else but root's group. A folder that
// everyone may write but whose sticky bit keeps each one's names their own
// is told apart, as a folder above a prefix may be one (/tmp).
Owner owner_of(const struct stat& st, uid_t owner) {
  if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != owner)) return Owner::Unsafe;
  // A root folder with mode 0775 is Safe when its group is root and Unsafe when it is another
  // group. Mode 1777 passes this line because of its write bit for everyone and becomes
  // SharedSticky below, while 0777 without the sticky bit becomes Unsafe.
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0 && !(st.st_mode & S_IWOTH)) return Owner::Unsafe;
  if (st.st_mode & S_IWOTH) return (st.st_mode & S_ISVTX) ? Owner::SharedSticky : Owner::Unsafe;
  return Owner::Safe;
}

std::string changeable(const fs::path& shown) {
  return fmt::format("{} can be changed by users other than root; the update is not installed there",
                     shown.string());
}

// One step down: the folder `name` inside `from`. Under `owned_only` it
// must be a real folder that only root may change; otherwise a link to a
// folder is the owner's own layout and taken as it is.
Result<Folder> step_into(const Folder& from, const std::string& name, const fs::path& shown, bool owned_only,
                         uid_t owner) {
  // The name is looked at without following it, because the flags for opening depend on whether it
  // is a link.
  struct stat st {};
  if (::fstatat(from.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(fmt::format("{}: {}", shown.string(), os_error()));
  int flags = FOLDER_FLAGS;
  if (S_ISLNK(st.st_mode)) {
    if (owned_only)
      return fail(
          fmt::format("{} is a link; the update helper works only through real folders", shown.string()));
    flags &= ~O_NOFOLLOW;
  }
  int fd = ::openat(from.fd(), name.c_str(), flags);
  if (fd < 0) {
    // O_DIRECTORY makes the open fail this way when a plain file has the name, for example a file
    // share/x where the update needs share/x/y.
    if (errno == ENOTDIR)
      return fail(fmt::format("{} is in the way of a folder of the update", shown.string()));
    return fail(fmt::format("{}: {}", shown.string(), os_error()));
  }
  Folder folder(fd);
  if (owned_only) {
    // The owner and mode are read from the opened descriptor and not from the name again, so the
    // folder that is judged is the very one the later steps work in.
    if (::fstat(fd, &st) != 0) return fail(fmt::format("{}: {}", shown.string(), os_error()));
    if (owner_of(st, owner) != Owner::Safe) return fail(changeable(shown));
  }
  return folder;
}

// Follows links, also at the end of the path, and checks no owner; open_tree takes this way when
// owned_only is off.
Result<Folder> open_plain(const fs::path& path) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("{}: {}", path.string(), os_error()));
  return Folder(fd);
}

// The strictness is stored in the tree, so each later step_into applies the same rule as the
// opening did. With owned_only the effective user counts as a proper owner beside root.
Result<PrefixTree> open_tree(const fs::path& prefix, bool owned_only) {
  if (owned_only) return open_owned_prefix(prefix, ::geteuid());
  auto dir = open_plain(prefix);
  if (!dir) return fail(dir.error());
  return PrefixTree{std::move(*dir), prefix, false, ::geteuid()};
}

// The whole text of a regular file, read through its folder.
Result<std::string> read_at(const Folder& dir, const std::string& name, const fs::path& shown) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the check for a
  // regular file then refuses the pipe.
  int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("{}: {}", shown.string(), os_error()));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(fmt::format("{} is not a file", shown.string()));
  }
  std::string text;
  char buffer[1 << 14];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The close that follows may overwrite errno, so the reason is saved first.
      int err = errno;
      ::close(fd);
      return fail(fmt::format("{}: {}", shown.string(), os_error(err)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<std::vector<std::string>> parse_file_list(const std::string& text, const fs::path& shown) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    if (!valid_relative(line))
      return fail(fmt::format("{}: line {} is not a path inside the prefix", shown.string(), number));
    if (seen.insert(line).second) out.push_back(line);
  }
  return out;
}

// A file of the prefix, read through the folders of the tree.
Result<std::string> read_in(const PrefixTree& tree, const std::string& rel) {
  auto [dir, name] = split(rel);
  auto folder = open_in_prefix(tree, dir);
  if (!folder) return fail(folder.error());
  return read_at(*folder, name, tree.shown / rel);
}

Result<std::vector<std::string>> installed_list(const PrefixTree& tree) {
  auto text = read_in(tree, std::string(MANIFEST_PATH));
  if (!text) return fail(text.error());
  return parse_file_list(*text, tree.shown / MANIFEST_PATH);
}

// The plan of one update, written out before the first change and read back by recover_at after an
// interruption. The names of staged and kept files are not stored, since they follow from the
// token and the paths.
struct Journal {
  struct Put {
    std::string path;
    // Whether the path existed before the update. Only when it did not may roll_back delete what
    // now stands under the name.
    bool had_old = false;
  };
  std::string token;
  std::vector<std::string> dirs;  // folders the update makes, outermost first
  std::vector<Put> puts;
  // Files of the old list that the new list no longer has. They are moved aside first and deleted
  // only once the update is committed.
  std::vector<std::string> drops;
  // Set once every file is in place: from then on a kill is finished
  // forwards (the kept copies go), never rolled back.
  bool committed = false;
};

// One entry per line, with the path last so that it may hold spaces. A replaced file gives "put 1
// bin/a", a new one "put 0 bin/b". The texts and their widths must match what parse_journal cuts
// off.
std::string format_journal(const Journal& j) {
  std::string out = fmt::format("{}\ntoken {}\n", JOURNAL_HEAD, j.token);
  for (const auto& d : j.dirs) out += fmt::format("dir {}\n", d);
  for (const auto& p : j.puts) out += fmt::format("put {} {}\n", p.had_old ? 1 : 0, p.path);
  for (const auto& d : j.drops) out += fmt::format("drop {}\n", d);
  if (j.committed) out += "committed\n";
  return out;
}

Result<Journal> parse_journal(const std::string& text, const fs::path& shown) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != JOURNAL_HEAD)
    return fail(fmt::format("{} is not an update journal", shown.string()));
  Journal j;
  auto bad = [&] { return fail(fmt::format("{} is damaged at: {}", shown.string(), line)); };
  while (std::getline(in, line)) {
    std::string_view l = line;
    if (l.starts_with("token ")) {
      j.token = std::string(l.substr(6));
    } else if (l.starts_with("dir ") && valid_relative(l.substr(4))) {
      j.dirs.emplace_back(l.substr(4));
    } else if ((l.starts_with("put 0 ") || l.starts_with("put 1 ")) && valid_relative(l.substr(6))) {
      // In "put 1 bin/a b" the digit is at index 4 and the path starts at index 6 and runs to the
      // end of the line, spaces included.
      j.puts.push_back({std::string(l.substr(6)), l[4] == '1'});
    } else if (l.starts_with("drop ") && valid_relative(l.substr(5))) {
      j.drops.emplace_back(l.substr(5));
    } else if (l == "committed") {
      j.committed = true;
    } else {
      // A line that is not understood spoils the whole journal. Recovery then stops with an error
      // and does not act on half a plan.
      return bad();
    }
  }
  // The token goes into the names that are renamed and deleted, so a slash in it could lead out of
  // the folder. A journal without a token cannot name its copies at all.
  if (j.token.empty() || j.token.find('/') != std::string::npos) return bad();
  return j;
}

Status sync_folder(const Folder& dir) {
  // fsync refuses an O_PATH descriptor, so the folder is opened again for reading, through "." of
  // the one already held.
  int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error());
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(os_error(err));
  return ok();
}

// Writes the whole text and makes it durable before it counts as written.
Status write_durably(const Folder& dir, const std::string& name, const std::string& text,
                     const fs::path& shown) {
  // The text is built up under a second name and then renamed, so the real name holds either the
  // earlier text or the whole new one, never a part. A leftover of that name is removed first
  // because O_EXCL would refuse it.
  const std::string tmp = name + ".tmp";
  (void)::unlinkat(dir.fd(), tmp.c_str(), 0);
  int fd = ::openat(dir.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fmt::format("{}.tmp: {}", shown.string(), os_error()));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing sets no errno, so it is reported as a full disk; trying again
      // could loop forever.
      int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlinkat(dir.fd(), tmp.c_str(), 0);
      return fail(fmt::format("{}.tmp: {}", shown.string(), os_error(err)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return fail(fmt::format("{}.tmp: {}", shown.string(), os_error(err)));
  }
  if (::renameat(dir.fd(), tmp.c_str(), dir.fd(), name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return fail(fmt::format("{}: {}", shown.string(), os_error(err)));
  }
  // Syncing the file made its content durable, but the rename is a change to the folder and needs
  // a sync of its own.
  return sync_folder(dir);
}

// A copy of one file or link of the unpacked tree at `to` in `dir`, which
// must not exist. Links are made anew, never followed.
Status copy_entry(const fs::path& from, const Folder& dir, const std::string& to, const fs::path& shown,
                  bool root) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return fail(fmt::format("{}: {}", from.string(), os_error()));
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto target = fs::read_symlink(from, ec);
    if (ec) return fail(fmt::format("{}: {}", from.string(), ec.message()));
    if (::symlinkat(target.c_str(), dir.fd(), to.c_str()) != 0)
      return fail(fmt::format("{}: {}", shown.string(), os_error()));
    // A link has only an owner to set, no mode. When that fails the link is removed again, so a
    // failed copy leaves nothing under the new name.
    if (root && ::fchownat(dir.fd(), to.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      ::unlinkat(dir.fd(), to.c_str(), 0);
      return fail(fmt::format("{}: {}", shown.string(), os_error(err)));
    }
    return ok();
  }
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is neither a file nor a link", from.string()));
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fail(fmt::format("{}: {}", from.string(), os_error()));
  // O_EXCL makes sure the bytes go into a file created here and not into one that was already
  // there. It stays at 0600 until its content and owner are complete.
  int out = ::openat(dir.fd(), to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(fmt::format("{}: {}", shown.string(), os_error(err)));
  }
  // The error comes in as an argument because closing and unlinking may change errno. Both
  // descriptors must still be open when this is called, so the steps after the first close below
  // do their own cleaning up.
  auto failed = [&](int err) {
    ::close(in);
    ::close(out);
    ::unlinkat(dir.fd(), to.c_str(), 0);
    return fail(fmt::format("{}: {}", shown.string(), os_error(err)));
  };
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    // A write may take less than it was given. If 40000 of 65536 bytes go out, the next round
    // starts at 40000 with the remaining 25536.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return failed(w < 0 ? errno : ENOSPC);
      done += w;
    }
  }
  if (root && ::fchown(out, 0, 0) != 0) return failed(errno);
  // The mask removes write permission for group and others as well as the setuid, setgid and
  // sticky bits: 0775 and 4755 both become 0755, while 0644 stays. Setting the mode on the
  // descriptor is not cut down by the umask.
  if (::fchmod(out, st.st_mode & 0755) != 0) return failed(errno);
  // The content must be on the disk before the file takes over its real name; otherwise a power
  // cut could leave that name on an empty or partial file.
  if (::fsync(out) != 0) return failed(errno);
  ::close(in);
  if (::close(out) != 0) {
    int err = errno;
    ::unlinkat(dir.fd(), to.c_str(), 0);
    return fail(fmt::format("{}: {}", shown.string(), os_error(err)));
  }
  return ok();
}

// Records the folders above `rel` that are missing and would be made,
// outermost first, once each; refuses a file standing where one must be.
Status plan_parents(const PrefixTree& tree, const std::string& rel, std::set<std::string>& planned,
                    std::vector<std::string>& dirs) {
  // Holds the folder reached so far, while current points either to the tree's own folder or to
  // this one. The tree's descriptor is only borrowed and stays open.
  Folder at;
  const Folder* current = &tree.dir;
  fs::path relative;
  bool missing = false;
  for (const auto& part : fs::path(rel).parent_path()) {
    relative /= part;
    // Below a missing folder everything is missing, so the disk is not asked again. If only share
    // exists, share/q/icons/a records share/q and share/q/icons; a later share/q/b finds share/q
    // in planned and records nothing. The set is shared between the calls for this reason.
    if (missing || planned.contains(relative.string())) {
      missing = true;
      if (planned.insert(relative.string()).second) dirs.push_back(relative.string());
      continue;
    }
    if (!exists_at(current->fd(), part.string())) {
      // Only a name that is truly absent may be planned. After any other error the folder might
      // exist, and the journal would wrongly claim that the update made it.
      if (errno != ENOENT) return fail(fmt::format("{}: {}", (tree.shown / relative).string(), os_error()));
      missing = true;
      planned.insert(relative.string());
      dirs.push_back(relative.string());
      continue;
    }
    auto next = step_into(*current, part.string(), tree.shown / relative, tree.owned_only, tree.owner);
    if (!next) return fail(next.error());
    at = std::move(*next);
    current = &at;
  }
  return ok();
}

// Opens the folder above `rel`, making what is missing of it.
Result<Folder> make_parents(const PrefixTree& tree, const std::string& rel, bool root) {
  auto current = open_in_prefix(tree, ".");
  if (!current) return current;
  fs::path relative;
  for (const auto& part : fs::path(rel).parent_path()) {
    relative /= part;
    const fs::path shown = tree.shown / relative;
    if (!exists_at(current->fd(), part.string())) {
      if (::mkdirat(current->fd(), part.c_str(), 0755) != 0)
        return fail(fmt::format("{}: {}", shown.string(), os_error()));
      // Changing owner and mode needs a real descriptor, not an O_PATH one.
      int fd = ::openat(current->fd(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return fail(fmt::format("{}: {}", shown.string(), os_error()));
      Folder made(fd);
      // The mode given to mkdirat is cut by the umask: with 077 the folder would end up as 0700
      // and other users could not reach the program. Setting it again gives 0755 in each case.
      if ((root && ::fchown(fd, 0, 0) != 0) || ::fchmod(fd, 0755) != 0)
        return fail(fmt::format("{}: {}", shown.string(), os_error()));
    }
    // New and existing folders both go through step_into, so the link and owner rules of the tree
    // hold for a folder made a moment ago as well.
    auto next = step_into(*current, part.string(), shown, tree.owned_only, tree.owner);
    if (!next) return next;
    current = std::move(next);
  }
  return current;
}

// Takes away the folders above `rel` that are empty now, nearest first,
// never the prefix itself.
void remove_emptied(const PrefixTree& tree, const std::string& rel) {
  // For share/q/a this holds the prefix, share and share/q, one entry more than names. Removing a
  // folder takes its parent's descriptor, which is why the whole way down is kept.
  std::vector<Folder> chain;
  std::vector<std::string> names;
  auto top = open_in_prefix(tree, ".");
  if (!top) return;
  chain.push_back(std::move(*top));
  fs::path relative;
  for (const auto& part : fs::path(rel).parent_path()) {
    relative /= part;
    auto next = step_into(chain.back(), part.string(), tree.shown / relative, tree.owned_only, tree.owner);
    if (!next) break;
    chain.push_back(std::move(*next));
    names.push_back(part.string());
  }
  // chain[i + 1] is names[i] inside chain[i].
  for (std::size_t i = names.size(); i-- > 0;) {
    chain.pop_back();
    // The system refuses to remove a folder that still has something in it. The loop ends there,
    // since the folders above then hold at least this one.
    if (::unlinkat(chain[i].fd(), names[i].c_str(), AT_REMOVEDIR) != 0) break;
  }
}

// Every old file back where it was; what the update added, gone.
Status roll_back(const PrefixTree& tree, const Journal& j) {
  std::vector<std::string> errors;
  // Works from what is on the disk and not from how far the update got, so it can run after any
  // step and run again after being cut short itself. The reverse order puts the file list, which
  // was placed last, back first.
  for (auto it = j.puts.rbegin(); it != j.puts.rend(); ++it) {
    auto [dir, name] = split(it->path);
    auto found = find_in_prefix(tree, dir);
    // One file that cannot be reached does not stop the others from being put back. The error is
    // remembered and keeps the journal in place at the end.
    if (!found) {
      errors.push_back(found.error());
      continue;
    }
    // A folder the update was still to make: nothing of it is there.
    if (!*found) continue;
    const int fd = (*found)->fd();
    const std::string kept = beside(name, OLD_MARK, j.token);
    const std::string fresh = beside(name, NEW_MARK, j.token);
    const fs::path shown = tree.shown / it->path;
    // A kept copy means the old file was set aside, whether or not the new one has taken its name
    // yet; renaming it back is right in both cases. For a path that existed and has no kept copy,
    // the name was not touched and stays as it is.
    if (exists_at(fd, kept)) {
      if (::renameat(fd, kept.c_str(), fd, name.c_str()) != 0)
        errors.push_back(fmt::format("{}: {}", shown.string(), os_error()));
      // Renaming one link of a file over another leaves both in place.
      else if (exists_at(fd, kept))
        ::unlinkat(fd, kept.c_str(), 0);
    } else if (!it->had_old && !exists_at(fd, fresh)) {
      // The path is new and its staged copy is gone, so the file was either placed or not staged
      // yet. In the first case the name holds the update's file and goes; in the second there is
      // nothing there, which ENOENT lets pass. While a staged copy still exists, the name was not
      // taken by the update and is left alone.
      if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT)
        errors.push_back(fmt::format("{}: {}", shown.string(), os_error()));
    }
    if (::unlinkat(fd, fresh.c_str(), 0) != 0 && errno != ENOENT)
      errors.push_back(fmt::format("{}: {}", (tree.shown / dir / fresh).string(), os_error()));
  }
  for (const auto& rel : j.drops) {
    auto [dir, name] = split(rel);
    auto found = find_in_prefix(tree, dir);
    if (!found || !*found) continue;
    const int fd = (*found)->fd();
    const std::string kept = beside(name, OLD_MARK, j.token);
    // A dropped file was moved aside and nothing was put in its place, so its name should be free.
    // The rename refuses to overwrite a file that has appeared there since.
    if (exists_at(fd, kept) && rename_noreplace(fd, kept, fd, name) != 0)
      errors.push_back(fmt::format("{}: {}", (tree.shown / rel).string(), os_error()));
  }
  // Innermost folders go first, since the journal lists them outermost first. A folder that
  // somebody has put other files into is not empty and simply stays.
  for (auto it = j.dirs.rbegin(); it != j.dirs.rend(); ++it) {
    auto [dir, name] = split(*it);
    if (auto found = find_in_prefix(tree, dir); found && *found)
      (void)::unlinkat((*found)->fd(), name.c_str(), AT_REMOVEDIR);
  }
  // With an error the journal is kept, so the next recovery finds the same plan and tries again.
  // It may only go once the old files are back, because nothing else records which copies belong
  // where.
  if (!errors.empty()) return fail(errors.front());
  auto [jdir, jname] = split(std::string(JOURNAL_PATH));
  auto folder = open_in_prefix(tree, jdir);
  if (!folder) return fail(folder.error());
  if (::unlinkat(folder->fd(), jname.c_str(), 0) != 0 && errno != ENOENT)
    return fail(fmt::format("{}: {}", (tree.shown / JOURNAL_PATH).string(), os_error()));
  return ok();
}

// The end of a committed update: the kept copies go, then the folders that
// only held dropped files, then the journal.
void finish(const PrefixTree& tree, const Journal& j, const StepHook& after_step) {
  auto step = [&](const std::string& what) {
    if (after_step) after_step(what);
  };
  // A copy that cannot be removed is passed over, as is a new file that never had one. The release
  // is already in place, so a leftover copy is no reason to fail; a later sweep can take it.
  auto discard = [&](const std::string& rel) {
    auto [dir, name] = split(rel);
    auto folder = open_in_prefix(tree, dir);
    if (folder && ::unlinkat(folder->fd(), beside(name, OLD_MARK, j.token).c_str(), 0) == 0)
      step("discarded " + rel);
  };
  for (const auto& p : j.puts) discard(p.path);
  for (const auto& rel : j.drops) {
    discard(rel);
    remove_emptied(tree, rel);
  }
  // The journal goes last. If the run is killed before this, recover_at reads "committed" and
  // calls finish again, where copies already gone do no harm.
  auto [jdir, jname] = split(std::string(JOURNAL_PATH));
  if (auto folder = open_in_prefix(tree, jdir); folder && ::unlinkat(folder->fd(), jname.c_str(), 0) == 0)
    (void)sync_folder(*folder);
}

// Removes the staged and kept files an earlier attempt left in the folders
// of these paths. Only names the updater makes are touched.
void sweep(const PrefixTree& tree, const std::vector<std::string>& paths) {
  // Paths share folders, so they are gathered in a set and each folder is listed once. This may
  // run only after the journal has been dealt with: it goes by the marks alone and would delete
  // kept copies that a rollback still needs.
  std::set<fs::path> dirs;
  for (const auto& rel : paths) dirs.insert(fs::path(rel).parent_path());
  for (const auto& dir : dirs) {
    auto folder = open_in_prefix(tree, dir);
    if (!folder) continue;
    // Listing needs a readable descriptor, which the O_PATH one is not.
    int fd = ::openat(folder->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    // On success the listing owns the descriptor and closedir closes it; only on failure must it
    // be closed by hand.
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
      ::close(fd);
      continue;
    }
    // The names are collected first and deleted after the listing is closed, so the folder does
    // not change while it is being read.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(listing)) {
      std::string_view name = e->d_name;
      if (name.starts_with(NEW_MARK) || name.starts_with(OLD_MARK)) names.emplace_back(name);
    }
    ::closedir(listing);
    for (const auto& name : names) {
      struct stat st {};
      // Staged and kept copies are files or links, so a folder with a marked name is left alone.
      if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        ::unlinkat(folder->fd(), name.c_str(), 0);
    }
  }
  auto [jdir, jname] = split(std::string(JOURNAL_PATH));
  // write_durably can be killed before its rename, which leaves its temporary file. That name
  // carries no mark, so the loop above does not find it.
  if (auto folder = open_in_prefix(tree, jdir)) ::unlinkat(folder->fd(), (jname + ".tmp").c_str(), 0);
}

}  // namespace

// Walks from the root folder to the prefix one part at a time and judges each folder on the way,
// because whoever can change a folder above the prefix could exchange everything below it. Links
// and ".." are refused. The result holds the descriptor reached by this walk, so later steps do
// not resolve the path again.
Result<PrefixTree> open_owned_prefix(const fs::path& prefix, uid_t owner) {
  if (!prefix.is_absolute()) return fail(fmt::format("{} is not an absolute path", prefix.string()));
  int fd = ::open("/", FOLDER_FLAGS);
  if (fd < 0) return fail(fmt::format("/: {}", os_error()));
  Folder current(fd);
  struct stat st {};
  if (::fstat(current.fd(), &st) != 0) return fail(fmt::format("/: {}", os_error()));
  Owner above = owner_of(st, owner);
  if (above == Owner::Unsafe) return fail(changeable("/"));
  fs::path shown = "/";
  for (const auto& part : prefix.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(fmt::format("{} climbs with ..", prefix.string()));
    shown /= part;
    if (::fstatat(current.fd(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(fmt::format("{}: {}", shown.string(), os_error()));
    if (S_ISLNK(st.st_mode))
      return fail(
          fmt::format("{} is a link; the update helper works only through real folders", shown.string()));
    fd = ::openat(current.fd(), part.c_str(), FOLDER_FLAGS);
    if (fd < 0) return fail(fmt::format("{}: {}", shown.string(), os_error()));
    current = Folder(fd);
    if (::fstat(current.fd(), &st) != 0) return fail(fmt::format("{}: {}", shown.string(), os_error()));
    // Below a shared folder with its sticky bit only the owner of a name
    // can rename it, and this one must be root's anyway.
    above = owner_of(st, owner);
    if (above == Owner::Unsafe) return fail(changeable(shown));
  }
  // A shared sticky folder is accepted on the way, such as /tmp above /tmp/q, but not as the
  // prefix itself, since everyone could add names there.
  if (above != Owner::Safe) return fail(changeable(shown));
  return PrefixTree{std::move(current), prefix, true, owner};
}

// Opens a folder below the prefix under the tree's link and owner rules. An empty path or "."
// gives the prefix itself. A missing folder is an error here; find_in_prefix is for callers to
// whom that is a normal answer.
Result<Folder> open_in_prefix(const PrefixTree& tree, const fs::path& relative) {
  // The result must own its descriptor, so the tree's is duplicated; closing the result leaves the
  // tree usable.
  int fd = ::fcntl(tree.dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("{}: {}", tree.shown.string(), os_error()));
  Folder current(fd);
  fs::path shown = tree.shown;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    shown /= part;
    if (part == "..") return fail(fmt::format("{} climbs with ..", shown.string()));
    auto next = step_into(current, part.string(), shown, tree.owned_only, tree.owner);
    if (!next) return next;
    current = std::move(*next);
  }
  return current;
}

// Has three outcomes: the folder, an empty optional when some part of the way does not exist, and
// an error for everything else, such as a refused look or a file in the way. Rolling back relies
// on the difference between the last two.
Result<std::optional<Folder>> find_in_prefix(const PrefixTree& tree, const fs::path& relative) {
  auto top = open_in_prefix(tree, ".");
  if (!top) return fail(top.error());
  Folder current = std::move(*top);
  fs::path shown = tree.shown;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    shown /= part;
    if (!exists_at(current.fd(), part.string())) {
      if (errno == ENOENT) return std::optional<Folder>();
      return fail(fmt::format("{}: {}", shown.string(), os_error()));
    }
    auto next = step_into(current, part.string(), shown, tree.owned_only, tree.owner);
    if (!next) return fail(next.error());
    current = std::move(*next);
  }
  return std::optional<Folder>(std::move(current));
}

// The lock belongs to the open file and not to its presence on the disk, so the lock file is left
// in place and a killed process holds nothing back. It lasts as long as the returned object keeps
// the descriptor open.
Result<UpdateLock> lock_prefix(const PrefixTree& tree, std::chrono::milliseconds wait) {
  auto own = open_in_prefix(tree, OWN_FOLDER);
  if (!own) return fail(own.error());
  const fs::path shown = tree.shown / OWN_FOLDER / LOCK_NAME;
  const std::string name(LOCK_NAME);
  // Root's lock is root's alone: a file that anyone else could open would
  // let them hold every update back.
  const mode_t mode = tree.owned_only ? 0600 : 0644;
  int fd = -1;
  // The first round may find an unfit lock file and remove it; the second then makes a new one. If
  // that one is unfit too, the function gives up.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::openat(own->fd(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    // A lock file that belongs to another user may be readable only. That is enough, since flock
    // asks for no write access.
    if (fd < 0 && errno == EACCES && !tree.owned_only)
      fd = ::openat(own->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("{}: {}", shown.string(), os_error()));
    struct stat st {};
    // The file must be a regular one of this user, closed to group and others, and with no second
    // name, through which it could be reached from another folder.
    if (tree.owned_only && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
                            (st.st_mode & 077) != 0 || st.st_nlink != 1)) {
      ::close(fd);
      fd = -1;
      if (::unlinkat(own->fd(), name.c_str(), 0) != 0)
        return fail(fmt::format("{}: {}", shown.string(), os_error()));
    }
  }
  if (fd < 0) return fail(fmt::format("{} cannot be made", shown.string()));
  UpdateLock lock{Folder(fd)};
  // A wait of zero still makes one attempt, as the time is compared only after flock was refused.
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto until = std::chrono::steady_clock::now() + wait;
  bool told = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(fmt::format("{}: {}", shown.string(), os_error()));
    // apply_tree and recover recognise this case by the words "Another update" at the start of the
    // message, so a change to the wording has to be made there too.
    if (std::chrono::steady_clock::now() >= until)
      return fail(fmt::format("Another update of {} is still running; try again once it has finished",
                              tree.shown.string()));
    if (!told) {
      log::err("[zenuk] update install: another update of {} is running; waiting for it to end",
               tree.shown.string());
      told = true;
    }
    // flock has no time limit of its own, so a longer wait is made of attempts 100 ms apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return lock;
}

// A look without a lock or any change: a journal, or a marked work folder in the program's own
// folder, counts as a sign. It is also true while another process is in the middle of an update. A
// folder that cannot be listed counts as having no leftovers.
bool interrupted_update_in(const fs::path& prefix) {
  struct stat st {};
  if (::lstat((prefix / JOURNAL_PATH).c_str(), &st) == 0) return true;
  std::error_code ec;
  for (auto it = fs::directory_iterator(prefix / OWN_FOLDER, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().starts_with(WORK_MARK)) return true;
  return false;
}

// Takes the first line without trailing spaces and carriage returns, the same trimming
// check_unpacked applies, so both give the same text for the same file.
Result<std::string> installed_version(const PrefixTree& tree) {
  auto text = read_in(tree, std::string(VERSION_PATH));
  if (!text) return fail(text.error());
  std::string named = text->substr(0, text->find('\n'));
  while (!named.empty() && (named.back() == '\r' || named.back() == ' ')) named.pop_back();
  return named;
}

Result<std::vector<std::string>> read_file_list(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("{}: {}", file.string(), os_error()));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(fmt::format("{}: {}", file.string(), os_error()));
  return parse_file_list(std::move(text).str(), file);
}

// Checks the unpacked package before the prefix is touched: the program and the file list must be
// there, each listed path must be a file or a link, and the first line of the version file must
// equal the wanted version exactly. "1.2" and "1.2.0" are different releases here.
Status check_unpacked(const fs::path& staged, std::string_view version) {
  std::error_code ec;
  if (!fs::is_regular_file(staged / PROGRAM_PATH, ec))
    return fail(fmt::format("The update package holds no {}", PROGRAM_PATH));
  if (!fs::is_regular_file(staged / MANIFEST_PATH, ec))
    return fail(fmt::format("The update package holds no {}", MANIFEST_PATH));
  auto list = read_file_list(staged / MANIFEST_PATH);
  if (!list) return fail("The update package's file list is unreadable: " + list.error());
  for (const auto& rel : *list) {
    struct stat st {};
    if (::lstat((staged / rel).c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
      return fail(fmt::format("The update package lists {} but does not hold it", rel));
  }
  std::ifstream in(staged / VERSION_PATH, std::ios::binary);
  std::string named;
  if (!in || !std::getline(in, named))
    return fail(fmt::format("The update package does not name its version (no {})", VERSION_PATH));
  while (!named.empty() && (named.back() == '\r' || named.back() == ' ')) named.pop_back();
  if (named != version)
    return fail(fmt::format("The update package is release {}, not the {} the update server offered", named,
                            version));
  return ok();
}

Status apply_tree(const fs::path& staged, const fs::path& prefix, const ApplyOptions& options) {
  auto tree = open_tree(prefix, options.owned_only);
  if (!tree) return fail(tree.error());
  // A prefix without Quorvel's own folder has no lock to take; the apply
  // refuses it below for its missing list anyway.
  std::optional<UpdateLock> lock;
  if (exists_at(tree->dir.fd(), "libexec")) {
    auto taken = lock_prefix(*tree, options.lock_wait);
    // A lock held by another run ends the attempt. Other lock failures are passed on to the checks
    // in apply_tree_at.
    if (!taken && taken.error().starts_with("Another update")) return fail(taken.error());
    if (taken) lock = std::move(*taken);
  }
  return apply_tree_at(staged, *tree, options);
}

// Goes through fixed phases: settle leftovers, plan, write the journal, stage, replace, drop,
// commit, clean up. Until the journal exists a failure simply returns; from staging up to the
// commit it goes through undo. This function takes no lock itself, so the caller has to hold it,
// as apply_tree does. The step hook is told after each change.
Status apply_tree_at(const fs::path& staged, const PrefixTree& tree, const ApplyOptions& options) {
  auto step = [&](std::string_view what) {
    if (options.after_step) options.after_step(what);
  };
  {
    // This comes before the recovery, so a folder that is not an install is refused without being
    // changed.
    auto [mdir, mname] = split(std::string(MANIFEST_PATH));
    auto found = find_in_prefix(tree, mdir);
    if (!found) return fail(found.error());
    if (!*found || !exists_at((*found)->fd(), mname))
      return fail(
          fmt::format("{} holds no {}: only a prefix made by Quorvel's own install rules can be updated",
                      tree.shown.string(), MANIFEST_PATH));
  }
  // What an earlier attempt left is put right first (for a prefix only the
  // helper may change, this is the first chance to).
  if (auto recovered = recover_at(tree); !recovered)
    return fail("An earlier update could not be undone: " + recovered.error());
  // Read only after the recovery, which may have put another release's list in place.
  auto old_list = installed_list(tree);
  if (!old_list) return fail(old_list.error());
  auto new_list = read_file_list(staged / MANIFEST_PATH);
  if (!new_list) return fail("The update package's file list is unreadable: " + new_list.error());

  // The list itself goes last, so until the very end it names the old files.
  std::vector<std::string> puts;
  for (const auto& rel : *new_list)
    if (rel != MANIFEST_PATH) puts.push_back(rel);
  puts.emplace_back(MANIFEST_PATH);
  // Looks up whether a path of the old list lives on in the new one; what is not in here gets
  // dropped.
  const std::set<std::string> kept_paths(puts.begin(), puts.end());

  Journal j;
  j.token = random_token();
  // Everything the update makes is in the journal before it is made, so a
  // kill at any point leaves the record of what to take away.
  std::set<std::string> planned;
  for (const auto& rel : puts) {
    struct stat st {};
    if (::lstat((staged / rel).c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
      return fail(fmt::format("The update package lists {} but does not hold it", rel));
    if (auto plan = plan_parents(tree, rel, planned, j.dirs); !plan)
      return fail("The update could not be written: " + plan.error());
    bool had_old = false;
    auto [dir, name] = split(rel);
    // A folder that is only planned does not exist yet, so nothing old can be in it and opening it
    // would fail. An empty folder part means the file lies directly in the prefix.
    if (dir.empty() || !planned.contains(dir.string())) {
      auto folder = open_in_prefix(tree, dir);
      if (folder && ::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
          return fail(
              fmt::format("{} is a folder, where the update has a file", (tree.shown / rel).string()));
        had_old = true;
      }
    }
    j.puts.push_back({rel, had_old});
  }
  // With an old list of a, b and a new one of a, c, the puts are a with an old file, c without one
  // and then the list itself, and b is dropped. A listed file that the user has already deleted is
  // skipped, since there is nothing to move aside.
  for (const auto& rel : *old_list) {
    if (kept_paths.contains(rel)) continue;
    auto [dir, name] = split(rel);
    auto folder = open_in_prefix(tree, dir);
    if (folder && exists_at(folder->fd(), name)) j.drops.push_back(rel);
  }
  auto [jdir, jname] = split(std::string(JOURNAL_PATH));
  auto journal_dir = open_in_prefix(tree, jdir);
  if (!journal_dir) return fail("The update could not be written: " + journal_dir.error());
  const fs::path journal_shown = tree.shown / JOURNAL_PATH;
  if (auto written = write_durably(*journal_dir, jname, format_journal(j), journal_shown); !written)
    return fail("The update could not be written: " + written.error());
  step("journal");

  // Takes back what was done so far and passes the original error on. When the rollback fails too,
  // the message says so, and the journal stays for the next recovery.
  auto undo = [&](std::string error) {
    if (auto back = roll_back(tree, j); !back) {
      log::err("[zenuk] update install: putting the old files back failed: {}", back.error());
      return fail(error + "; the old files could not all be put back, the next check tries again");
    }
    return fail(std::move(error));
  };
  // Staging: every new file is written next to its target first, so a full
  // disk or a refused folder shows before anything is replaced. The
  // folders are opened once here and used for every later step.
  std::vector<Folder> folders;
  // folders gets one entry per put in the same order, so folders[i] belongs to j.puts[i] in the
  // replacing loop.
  for (const auto& p : j.puts) {
    auto folder = make_parents(tree, p.path, options.owned_by_root);
    if (!folder) return undo("The update could not be written: " + folder.error());
    auto [dir, name] = split(p.path);
    if (auto copied = copy_entry(staged / p.path, *folder, beside(name, NEW_MARK, j.token),
                                 tree.shown / dir / beside(name, NEW_MARK, j.token), options.owned_by_root);
        !copied)
      return undo("The update could not be written: " + copied.error());
    folders.push_back(std::move(*folder));
    step("staged " + p.path);
  }
  step("staged");

  // The file list is the last of the puts, so it changes only after the other files are in place.
  for (std::size_t i = 0; i < j.puts.size(); ++i) {
    const auto& p = j.puts[i];
    const int fd = folders[i].fd();
    auto [dir, name] = split(p.path);
    const fs::path target = tree.shown / p.path;
    const std::string kept = beside(name, OLD_MARK, j.token);
    if (p.had_old) {
      // A second link keeps the old file while the new one takes its name in
      // one step; where links are not allowed, the old one is moved aside.
      if (::linkat(fd, name.c_str(), fd, kept.c_str(), 0) != 0) {
        int err = errno;
        // The second way is tried only where the file system does not allow another link. Between
        // this rename and the next one the real name is missing for a moment; roll_back finds the
        // kept copy and restores it.
        if ((err != EPERM && err != EMLINK && err != EOPNOTSUPP) || rename_noreplace(fd, name, fd, kept) != 0)
          return undo(fmt::format("The update could not keep {}: {}", target.string(), os_error()));
      }
      step("kept " + p.path);
    }
    // The rename takes over the name in one step and does not write into the old file, so a
    // program that is running from it keeps its content.
    if (::renameat(fd, beside(name, NEW_MARK, j.token).c_str(), fd, name.c_str()) != 0)
      return undo(fmt::format("The update could not replace {}: {}", target.string(), os_error()));
    step("placed " + p.path);
  }
  for (const auto& rel : j.drops) {
    auto [dir, name] = split(rel);
    auto folder = open_in_prefix(tree, dir);
    if (!folder)
      return undo(
          fmt::format("The update could not remove {}: {}", (tree.shown / rel).string(), folder.error()));
    // Here the name itself has to disappear, so the file is moved and not linked. It is not
    // deleted yet because a later failure must still be able to bring it back.
    if (rename_noreplace(folder->fd(), name, folder->fd(), beside(name, OLD_MARK, j.token)) != 0)
      return undo(fmt::format("The update could not remove {}: {}", (tree.shown / rel).string(), os_error()));
    step("dropped " + rel);
  }
  // The journal marked committed is the moment the new release counts as
  // installed; what remains is only taking the old copies away.
  j.committed = true;
  if (auto written = write_durably(*journal_dir, jname, format_journal(j), journal_shown); !written) {
    j.committed = false;
    return undo("The update could not finish: " + written.error());
  }
  step("committed");
  // The result is ok whatever the cleaning up manages, since the new release is already in place.
  finish(tree, j, options.after_step);
  return ok();
}

// Settles leftovers without installing anything. It does not wait for the lock: a journal seen
// while another run holds it describes work in progress, and undoing that would pull files away
// from under that run.
Status recover(const fs::path& prefix, const ApplyOptions& options) {
  auto tree = open_tree(prefix, options.owned_only);
  if (!tree) return fail(tree.error());
  std::optional<UpdateLock> lock;
  if (exists_at(tree->dir.fd(), "libexec")) {
    auto taken = lock_prefix(*tree, std::chrono::milliseconds(0));
    // Another run is at work: what it left is not a leftover yet.
    if (!taken && taken.error().starts_with("Another update")) return ok();
    if (taken) lock = std::move(*taken);
  }
  return recover_at(*tree);
}

// A committed journal is carried forwards, any other is rolled back, and only then are stray
// copies swept. An error in reading the journal or rolling back returns before the sweep, which
// would otherwise delete the kept copies. Without a journal only the sweep is done. The caller
// holds the lock.
Status recover_at(const PrefixTree& tree) {
  std::vector<std::string> paths;
  auto [jdir, jname] = split(std::string(JOURNAL_PATH));
  auto found = find_in_prefix(tree, jdir);
  if (!found) return fail(found.error());
  if (!*found) return ok();
  const Folder& journal_dir = **found;
  if (exists_at(journal_dir.fd(), jname)) {
    auto text = read_at(journal_dir, jname, tree.shown / JOURNAL_PATH);
    if (!text) return fail(text.error());
    auto j = parse_journal(*text, tree.shown / JOURNAL_PATH);
    if (!j) return fail(j.error());
    if (j->committed) {
      finish(tree, *j, {});
      log::err("[zenuk] update install: an interrupted update was finished");
    } else {
      if (auto back = roll_back(tree, *j); !back) return back;
      log::err("[zenuk] update install: an interrupted update was undone");
    }
    // The installed list names the files of one release only. The journal's paths add the folders
    // that just the other release used, so copies left there are found as well.
    for (const auto& p : j->puts) paths.push_back(p.path);
    paths.insert(paths.end(), j->drops.begin(), j->drops.end());
  }
  // An unreadable list is no failure here; the sweep then covers the folders known from the
  // journal and the list's own folder.
  if (auto list = installed_list(tree)) paths.insert(paths.end(), list->begin(), list->end());
  paths.emplace_back(MANIFEST_PATH);
  sweep(tree, paths);
  return ok();
}

// Goes up from the program file: /opt/q/libexec/quorvel/app lies in /opt/q/libexec/quorvel, and
// two folders above that is the prefix /opt/q. Both folder names must match and the program path
// must exist below the prefix.
Result<fs::path> prefix_of(const fs::path& executable) {
  fs::path dir = executable.parent_path();
  fs::path prefix = dir.parent_path().parent_path();
  std::error_code ec;
  // Only an installed tree is replaced, never whatever folder a developer
  // runs a build from.
  if (dir.filename() != "quorvel" || dir.parent_path().filename() != "libexec" ||
      !fs::is_regular_file(prefix / PROGRAM_PATH, ec))
    return fail(
        fmt::format("{} is not an installed copy (<prefix>/libexec/quorvel/ beside <prefix>/bin/quorvel); "
                    "it cannot update itself",
                    executable.string()));
  return prefix;
}

Result<fs::path> running_prefix() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the running program: " + ec.message());
  std::string text = exe.string();
  // Linux adds this text, 10 characters with its leading space, to the link once the running file
  // has been replaced or deleted, as happens after an update. Without it the path names the
  // installed program again.
  if (text.ends_with(" (deleted)")) exe = text.substr(0, text.size() - 10);
  return prefix_of(exe);
}

}  // namespace quorvel::updater::linux_installer
