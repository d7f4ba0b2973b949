// Crash records on disk: where they are kept, reading one safely, and
// sending those earlier processes left until the service has taken them.

#include "shell/crash_internal.hpp"

#include "build_settings.hpp"
#include "support/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace quorvel::crash_reporting {

namespace {

constexpr std::size_t MAX_TRIES = 10;
constexpr std::chrono::hours MAX_RECORD_AGE{24 * 7};

// Adds lines to a kept record; false when they could not be written.
bool append_to_record(const std::filesystem::path& file, const std::string& lines) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < lines.size()) {
    ssize_t n = ::write(fd, lines.data() + done, lines.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == lines.size();
}

enum class EntryKind { Missing, File, Folder, Other };

EntryKind entry_kind(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return EntryKind::Missing;
  if (S_ISREG(info.st_mode)) return EntryKind::File;
  if (S_ISDIR(info.st_mode)) return EntryKind::Folder;
  return EntryKind::Other;
}

// Anything in the place of a record that is not a plain file: a folder is
// moved out of the way, so it is mentioned once and not at every start;
// anything else (a FIFO, a socket, a link) is removed.
void clear_non_record(const std::filesystem::path& dir, const std::filesystem::path& path, EntryKind kind) {
  std::error_code ec;
  std::string name = path.filename().string();
  if (kind == EntryKind::Folder) {
    auto aside = dir / fmt::format("set-aside-{}-{}-{}", name, static_cast<long long>(std::time(nullptr)),
                                   static_cast<long long>(::getpid()));
    std::filesystem::rename(path, aside, ec);
    if (ec)
      log::err("[quorvel] crash record {} skipped: a folder, not a record ({})", name, ec.message());
    else
      log::err("[quorvel] crash record {} set aside as {}: a folder, not a record", name,
               aside.filename().string());
    return;
  }
  std::filesystem::remove(path, ec);
  log::err("[quorvel] crash record {} removed: not a regular file", name);
}

}  // namespace

// Records left by earlier processes: the newest crash and any that the
// service did not accept before. Each stays on disk until the service takes
// it or refuses it for good, or until it has been tried for long enough.
void send_pending_crashes(Client& client, const std::filesystem::path& dir) {
  std::error_code ec;
  auto fresh = dir / CRASH_FILE_NAME;
  if (EntryKind kind = entry_kind(fresh); kind == EntryKind::File) {
    // Out of the crash handler's way, so a crash of this process cannot
    // overwrite a record that is still on its way.
    for (int n = 0; n < 100; ++n) {
      auto kept =
          dir / fmt::format("{}.{}-{}-{}", CRASH_FILE_NAME, static_cast<long long>(std::time(nullptr)),
                            static_cast<long long>(::getpid()), n);
      if (std::filesystem::exists(std::filesystem::symlink_status(kept, ec))) continue;
      std::filesystem::rename(fresh, kept, ec);
      break;
    }
  } else if (kind != EntryKind::Missing) {
    // The crash handler could not write its record there.
    clear_non_record(dir, fresh, kind);
  }
  std::vector<std::filesystem::path> pending;
  const std::string prefix = std::string(CRASH_FILE_NAME) + ".";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) pending.push_back(it->path());
  }
  std::ranges::sort(pending);
  const auto now = std::chrono::system_clock::now();
  const std::int64_t now_secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (const auto& file : pending) {
    std::string name = file.filename().string();
    if (EntryKind kind = entry_kind(file); kind != EntryKind::File) {
      if (kind != EntryKind::Missing) clear_non_record(dir, file, kind);
      continue;
    }
    auto text = read_crash_record_file(file);
    auto record = text ? parse_crash_record(*text) : Result<CrashRecord>(fail(text.error()));
    if (!record) {
      log::err("[quorvel] crash record {} discarded: {}", name, record.error());
      std::filesystem::remove(file, ec);
      continue;
    }
    // Counted from the first try, not from the crash: a record that waited
    // for the next start has not been retried yet.
    std::int64_t since = record->attempts.empty() ? now_secs : record->attempts.front();
    if (record->attempts.size() >= MAX_TRIES) {
      log::err("[quorvel] crash record {} dropped: not accepted after {} tries", name, MAX_TRIES);
      std::filesystem::remove(file, ec);
      continue;
    }
    if (now_secs - since > std::chrono::duration_cast<std::chrono::seconds>(MAX_RECORD_AGE).count()) {
      log::err("[quorvel] crash record {} dropped: not accepted within {} days", name,
               MAX_RECORD_AGE.count() / 24);
      std::filesystem::remove(file, ec);
      continue;
    }
    // Records of releases that made no id get one now, kept with them, so
    // that a send whose answer was lost is known again when it comes back.
    std::string lines;
    if (record->event_id.empty()) {
      record->event_id = new_event_id();
      lines += "event_id=" + record->event_id + "\n";
    }
    lines += fmt::format("attempt={}\n", now_secs);
    (void)append_to_record(file, lines);
    Json event = crash_event(client, *record);
    client.enqueue({record->event_id, "event", to_text(event), [file, name](int status) {
                      std::error_code gone;
                      if (status >= 200 && status < 300) {
                        std::filesystem::remove(file, gone);
                      } else if (status >= 400 && status < 500 && status != 429) {
                        log::err("[quorvel] crash record {} dropped: the service refused it (status {})",
                                 name, status);
                        std::filesystem::remove(file, gone);
                      }
                    }});
  }
}

Result<std::string> read_crash_record_file(const std::filesystem::path& file) {
  // Never blocks: a FIFO put where a record belongs is refused, not waited on.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(errno == ELOOP ? "not a regular file" : "cannot be read");
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  std::string text(MAX_CRASH_RECORD_BYTES + 1, '\0');
  std::size_t done = 0;
  bool failed = false;
  while (done < text.size()) {
    ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return fail("cannot be read");
  text.resize(done);
  if (text.size() > MAX_CRASH_RECORD_BYTES)
    return fail(fmt::format("larger than {} bytes", MAX_CRASH_RECORD_BYTES));
  return text;
}

// init runs before the host exists, so it finds the per-user cache folder
// the way the desktop adapter finds the per-application data folder.
std::filesystem::path default_crash_dir() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path base;
  if (cache && *cache == '/') {
    base = cache;
  } else if (home && *home == '/') {
    base = std::filesystem::path(home) / ".cache";
  } else {
    return {};
  }
  return base / build_settings::BUNDLE_ID;
}

}  // namespace quorvel::crash_reporting
