// Putting an unpacked release in place of the installed one, file by file,
// so that nothing but Quorvel's own files changes and a failure at any step
// leaves the old files in place.

#include "updater/linux/linux_installer.hpp"

#include "support/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace quorvel::updater::linux_installer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view JOURNAL_HEAD = "quorvel-update-journal 1";

std::string os_error(int err = errno) {
  return std::strerror(err);
}

bool exists_here(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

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

std::string random_token() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

fs::path beside(const fs::path& target, std::string_view mark, const std::string& token) {
  return target.parent_path() / (std::string(mark) + token + "-" + target.filename().string());
}

struct Journal {
  struct Put {
    std::string path;
    bool had_old = false;
  };
  std::string token;
  std::vector<std::string> dirs;  // folders the update makes, outermost first
  std::vector<Put> puts;
  std::vector<std::string> drops;
  // Set once every file is in place: from then on a kill is finished
  // forwards (the kept copies go), never rolled back.
  bool committed = false;
};

std::string format_journal(const Journal& j) {
  std::string out = fmt::format("{}\ntoken {}\n", JOURNAL_HEAD, j.token);
  for (const auto& d : j.dirs) out += fmt::format("dir {}\n", d);
  for (const auto& p : j.puts) out += fmt::format("put {} {}\n", p.had_old ? 1 : 0, p.path);
  for (const auto& d : j.drops) out += fmt::format("drop {}\n", d);
  if (j.committed) out += "committed\n";
  return out;
}

Result<Journal> read_journal(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("{}: {}", file.string(), os_error()));
  std::string line;
  if (!std::getline(in, line) || line != JOURNAL_HEAD)
    return fail(fmt::format("{} is not an update journal", file.string()));
  Journal j;
  auto bad = [&] { return fail(fmt::format("{} is damaged at: {}", file.string(), line)); };
  while (std::getline(in, line)) {
    std::string_view l = line;
    if (l.starts_with("token ")) {
      j.token = std::string(l.substr(6));
    } else if (l.starts_with("dir ") && valid_relative(l.substr(4))) {
      j.dirs.emplace_back(l.substr(4));
    } else if ((l.starts_with("put 0 ") || l.starts_with("put 1 ")) && valid_relative(l.substr(6))) {
      j.puts.push_back({std::string(l.substr(6)), l[4] == '1'});
    } else if (l.starts_with("drop ") && valid_relative(l.substr(5))) {
      j.drops.emplace_back(l.substr(5));
    } else if (l == "committed") {
      j.committed = true;
    } else {
      return bad();
    }
  }
  if (j.token.empty() || j.token.find('/') != std::string::npos) return bad();
  return j;
}

Status sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error());
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(os_error(err));
  return ok();
}

// Writes the whole text and makes it durable before it counts as written.
Status write_durably(const fs::path& file, const std::string& text) {
  fs::path tmp = file;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fmt::format("{}: {}", tmp.string(), os_error()));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(fmt::format("{}: {}", tmp.string(), os_error(err)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("{}: {}", tmp.string(), os_error(err)));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("{}: {}", file.string(), os_error(err)));
  }
  return sync_dir(file.parent_path());
}

// A copy of one file or link of the unpacked tree at `to`, which must not
// exist. Links are made anew, never followed.
Status copy_entry(const fs::path& from, const fs::path& to, bool root) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return fail(fmt::format("{}: {}", from.string(), os_error()));
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto target = fs::read_symlink(from, ec);
    if (ec) return fail(fmt::format("{}: {}", from.string(), ec.message()));
    if (::symlink(target.c_str(), to.c_str()) != 0)
      return fail(fmt::format("{}: {}", to.string(), os_error()));
    if (root && ::lchown(to.c_str(), 0, 0) != 0) {
      int err = errno;
      ::unlink(to.c_str());
      return fail(fmt::format("{}: {}", to.string(), os_error(err)));
    }
    return ok();
  }
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is neither a file nor a link", from.string()));
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fail(fmt::format("{}: {}", from.string(), os_error()));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(fmt::format("{}: {}", to.string(), os_error(err)));
  }
  auto failed = [&](int err) {
    ::close(in);
    ::close(out);
    ::unlink(to.c_str());
    return fail(fmt::format("{}: {}", to.string(), os_error(err)));
  };
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return failed(w < 0 ? errno : ENOSPC);
      done += w;
    }
  }
  if (root && ::fchown(out, 0, 0) != 0) return failed(errno);
  if (::fchmod(out, st.st_mode & 0755) != 0) return failed(errno);
  if (::fsync(out) != 0) return failed(errno);
  ::close(in);
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    return fail(fmt::format("{}: {}", to.string(), os_error(err)));
  }
  return ok();
}

// Records the folders above `rel` that are missing and would be made,
// outermost first, once each; refuses a file standing where one must be.
Status plan_parents(const fs::path& prefix, const std::string& rel, std::set<std::string>& planned,
                    std::vector<std::string>& dirs) {
  fs::path at = prefix;
  fs::path relative;
  bool missing = false;
  for (const auto& part : fs::path(rel).parent_path()) {
    at /= part;
    relative /= part;
    if (planned.contains(relative.string())) {
      missing = true;
      continue;
    }
    struct stat st {};
    if (!missing && ::lstat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      // A link to a folder is the owner's own layout and taken as it is.
      if (S_ISLNK(st.st_mode) && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail(fmt::format("{} is in the way of a folder of the update", at.string()));
    }
    if (!missing && errno != ENOENT) return fail(fmt::format("{}: {}", at.string(), os_error()));
    missing = true;
    planned.insert(relative.string());
    dirs.push_back(relative.string());
  }
  return ok();
}

// Makes the folders above `rel` that are missing.
Status make_parents(const fs::path& prefix, const std::string& rel, bool root) {
  fs::path at = prefix;
  for (const auto& part : fs::path(rel).parent_path()) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      if (S_ISLNK(st.st_mode) && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail(fmt::format("{} is in the way of a folder of the update", at.string()));
    }
    if (::mkdir(at.c_str(), 0755) != 0) return fail(fmt::format("{}: {}", at.string(), os_error()));
    if ((root && ::chown(at.c_str(), 0, 0) != 0) || ::chmod(at.c_str(), 0755) != 0)
      return fail(fmt::format("{}: {}", at.string(), os_error()));
  }
  return ok();
}

// Takes away the folders above `rel` that are empty now, nearest first,
// never the prefix itself.
void remove_emptied(const fs::path& prefix, const std::string& rel) {
  for (fs::path dir = fs::path(rel).parent_path(); !dir.empty(); dir = dir.parent_path())
    if (::rmdir((prefix / dir).c_str()) != 0) break;
}

// Every old file back where it was; what the update added, gone.
Status roll_back(const fs::path& prefix, const Journal& j) {
  std::vector<std::string> errors;
  for (auto it = j.puts.rbegin(); it != j.puts.rend(); ++it) {
    fs::path target = prefix / it->path;
    fs::path kept = beside(target, OLD_MARK, j.token);
    fs::path fresh = beside(target, NEW_MARK, j.token);
    if (exists_here(kept)) {
      if (::rename(kept.c_str(), target.c_str()) != 0)
        errors.push_back(fmt::format("{}: {}", target.string(), os_error()));
      // Renaming one link of a file over another leaves both in place.
      else if (exists_here(kept))
        ::unlink(kept.c_str());
    } else if (!it->had_old && !exists_here(fresh)) {
      if (::unlink(target.c_str()) != 0 && errno != ENOENT)
        errors.push_back(fmt::format("{}: {}", target.string(), os_error()));
    }
    if (::unlink(fresh.c_str()) != 0 && errno != ENOENT)
      errors.push_back(fmt::format("{}: {}", fresh.string(), os_error()));
  }
  for (const auto& rel : j.drops) {
    fs::path target = prefix / rel;
    fs::path kept = beside(target, OLD_MARK, j.token);
    if (exists_here(kept) && ::rename(kept.c_str(), target.c_str()) != 0)
      errors.push_back(fmt::format("{}: {}", target.string(), os_error()));
  }
  for (auto it = j.dirs.rbegin(); it != j.dirs.rend(); ++it) (void)::rmdir((prefix / *it).c_str());
  if (!errors.empty()) return fail(errors.front());
  fs::path journal = prefix / JOURNAL_PATH;
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT)
    return fail(fmt::format("{}: {}", journal.string(), os_error()));
  return ok();
}

// The end of a committed update: the kept copies go, then the folders that
// only held dropped files, then the journal.
void finish(const fs::path& prefix, const Journal& j, const StepHook& after_step) {
  auto step = [&](const std::string& what) {
    if (after_step) after_step(what);
  };
  for (const auto& p : j.puts) {
    fs::path kept = beside(prefix / p.path, OLD_MARK, j.token);
    if (::unlink(kept.c_str()) == 0) step("discarded " + p.path);
  }
  for (const auto& rel : j.drops) {
    fs::path kept = beside(prefix / rel, OLD_MARK, j.token);
    if (::unlink(kept.c_str()) == 0) step("discarded " + rel);
    remove_emptied(prefix, rel);
  }
  fs::path journal = prefix / JOURNAL_PATH;
  if (::unlink(journal.c_str()) == 0) (void)sync_dir(journal.parent_path());
}

// Removes the staged and kept files an earlier attempt left in the folders
// of these paths. Only names the updater makes are touched.
void sweep(const fs::path& prefix, const std::vector<std::string>& paths) {
  std::set<fs::path> dirs;
  for (const auto& rel : paths) dirs.insert((prefix / rel).parent_path());
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      auto name = it->path().filename().string();
      if (!name.starts_with(NEW_MARK) && !name.starts_with(OLD_MARK)) continue;
      if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
      ::unlink(it->path().c_str());
    }
  }
  fs::path journal_tmp = prefix / JOURNAL_PATH;
  journal_tmp += ".tmp";
  ::unlink(journal_tmp.c_str());
}

}  // namespace

Result<std::vector<std::string>> read_file_list(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("{}: {}", file.string(), os_error()));
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    if (!valid_relative(line))
      return fail(fmt::format("{}: line {} is not a path inside the prefix", file.string(), number));
    if (seen.insert(line).second) out.push_back(line);
  }
  if (in.bad()) return fail(fmt::format("{}: {}", file.string(), os_error()));
  return out;
}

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
  auto step = [&](std::string_view what) {
    if (options.after_step) options.after_step(what);
  };
  const fs::path old_manifest = prefix / MANIFEST_PATH;
  if (!exists_here(old_manifest))
    return fail(
        fmt::format("{} holds no {}: only a prefix made by Quorvel's own install rules can be updated",
                    prefix.string(), MANIFEST_PATH));
  // What an earlier attempt left is put right first (for a prefix only the
  // helper may change, this is the first chance to).
  if (auto recovered = recover(prefix); !recovered)
    return fail("An earlier update could not be undone: " + recovered.error());
  auto old_list = read_file_list(old_manifest);
  if (!old_list) return fail(old_list.error());
  auto new_list = read_file_list(staged / MANIFEST_PATH);
  if (!new_list) return fail("The update package's file list is unreadable: " + new_list.error());

  // The list itself goes last, so until the very end it names the old files.
  std::vector<std::string> puts;
  for (const auto& rel : *new_list)
    if (rel != MANIFEST_PATH) puts.push_back(rel);
  puts.emplace_back(MANIFEST_PATH);
  const std::set<std::string> kept_paths(puts.begin(), puts.end());

  for (const auto& rel : puts) {
    struct stat st {};
    if (::lstat((staged / rel).c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
      return fail(fmt::format("The update package lists {} but does not hold it", rel));
    if (::lstat((prefix / rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return fail(fmt::format("{} is a folder, where the update has a file", (prefix / rel).string()));
  }

  Journal j;
  j.token = random_token();
  // Everything the update makes is in the journal before it is made, so a
  // kill at any point leaves the record of what to take away.
  std::set<std::string> planned;
  for (const auto& rel : puts) {
    if (auto plan = plan_parents(prefix, rel, planned, j.dirs); !plan)
      return fail("The update could not be written: " + plan.error());
    j.puts.push_back({rel, exists_here(prefix / rel)});
  }
  for (const auto& rel : *old_list)
    if (!kept_paths.contains(rel) && exists_here(prefix / rel)) j.drops.push_back(rel);
  const fs::path journal = prefix / JOURNAL_PATH;
  if (auto written = write_durably(journal, format_journal(j)); !written)
    return fail("The update could not be written: " + written.error());
  step("journal");

  auto undo = [&](std::string error) {
    if (auto back = roll_back(prefix, j); !back) {
      log::err("[zenuk] update install: putting the old files back failed: {}", back.error());
      return fail(error + "; the old files could not all be put back, the next check tries again");
    }
    return fail(std::move(error));
  };
  // Staging: every new file is written next to its target first, so a full
  // disk or a refused folder shows before anything is replaced.
  for (const auto& p : j.puts) {
    fs::path target = prefix / p.path;
    if (auto made = make_parents(prefix, p.path, options.owned_by_root); !made)
      return undo("The update could not be written: " + made.error());
    if (auto copied = copy_entry(staged / p.path, beside(target, NEW_MARK, j.token), options.owned_by_root);
        !copied)
      return undo("The update could not be written: " + copied.error());
    step("staged " + p.path);
  }
  step("staged");

  for (const auto& p : j.puts) {
    fs::path target = prefix / p.path;
    fs::path kept = beside(target, OLD_MARK, j.token);
    if (p.had_old) {
      // A second link keeps the old file while the new one takes its name in
      // one step; where links are not allowed, the old one is moved aside.
      if (::link(target.c_str(), kept.c_str()) != 0) {
        int err = errno;
        if ((err != EPERM && err != EMLINK && err != EOPNOTSUPP) ||
            ::rename(target.c_str(), kept.c_str()) != 0)
          return undo(fmt::format("The update could not keep {}: {}", target.string(), os_error()));
      }
      step("kept " + p.path);
    }
    if (::rename(beside(target, NEW_MARK, j.token).c_str(), target.c_str()) != 0)
      return undo(fmt::format("The update could not replace {}: {}", target.string(), os_error()));
    step("placed " + p.path);
  }
  for (const auto& rel : j.drops) {
    fs::path target = prefix / rel;
    if (::rename(target.c_str(), beside(target, OLD_MARK, j.token).c_str()) != 0)
      return undo(fmt::format("The update could not remove {}: {}", target.string(), os_error()));
    step("dropped " + rel);
  }
  // The journal marked committed is the moment the new release counts as
  // installed; what remains is only taking the old copies away.
  j.committed = true;
  if (auto written = write_durably(journal, format_journal(j)); !written) {
    j.committed = false;
    return undo("The update could not finish: " + written.error());
  }
  step("committed");
  finish(prefix, j, options.after_step);
  return ok();
}

Status recover(const fs::path& prefix) {
  std::vector<std::string> paths;
  fs::path journal = prefix / JOURNAL_PATH;
  if (exists_here(journal)) {
    auto j = read_journal(journal);
    if (!j) return fail(j.error());
    if (j->committed) {
      finish(prefix, *j, {});
      log::err("[zenuk] update install: an interrupted update was finished");
    } else {
      if (auto back = roll_back(prefix, *j); !back) return back;
      log::err("[zenuk] update install: an interrupted update was undone");
    }
    for (const auto& p : j->puts) paths.push_back(p.path);
    paths.insert(paths.end(), j->drops.begin(), j->drops.end());
  }
  if (auto list = read_file_list(prefix / MANIFEST_PATH))
    paths.insert(paths.end(), list->begin(), list->end());
  paths.emplace_back(MANIFEST_PATH);
  sweep(prefix, paths);
  return ok();
}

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
  if (text.ends_with(" (deleted)")) exe = text.substr(0, text.size() - 10);
  return prefix_of(exe);
}

}  // namespace quorvel::updater::linux_installer
