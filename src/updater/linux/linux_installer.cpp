/*
 * Downloads a signed update package, checks it, and puts its tree over the installed prefix,
 * either directly or through a root helper started with pkexec. The path runs from download, which
 * gives a verified file in the private work folder, to install, which unpacks that file beside it
 * and then picks the direct or the privileged route. Tidy clears leftovers in the work folder and
 * puts an interrupted update right, and relaunch replaces the process with the installed program.
 * Settings are fixed at construction, and two atomic flags keep repeated tidy calls from repeating
 * a password prompt or a failure message.
 */
#include "updater/linux/linux_installer.hpp"

#include "support/http_client.hpp"
#include "support/log.hpp"
#include "updater/minisign.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>

// Handed to posix_spawn, so child programs get this process's environment unchanged.
extern char** environ;

namespace quorvel::updater::linux_installer {
namespace {

namespace fs = std::filesystem;

// One text for every failure of the privileged route, whether pkexec is missing, could not be
// started or gave a non-zero exit code. The log holds the difference.
constexpr std::string_view MOVE_FAILED = "Failed to move the new app into place";

// Used only for the text of a failed download. A status outside the list still gets a printable
// phrase, so the message keeps its shape.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

// Digits only, with an optional leading "+": anything else gives no total.
std::optional<std::uint64_t> content_length(const std::vector<http_client::Header>& headers) {
  for (const auto& h : headers) {
    // Header names are compared without regard to case, and the length test keeps a longer name
    // with the same beginning from matching. The first match decides: if its value is malformed
    // the answer is no total, even if another such header follows.
    if (h.name.size() != 14 || strncasecmp(h.name.c_str(), "content-length", 14) != 0) continue;
    std::string_view v = h.value;
    if (v.starts_with('+')) v.remove_prefix(1);
    // A lone "+" ends here, since nothing is left after the sign. "+12" goes on to give 12, while
    // "++1" fails at the second sign in the loop.
    if (v.empty()) return std::nullopt;
    std::uint64_t total = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, because unsigned overflow would wrap silently. With total
      // 1844674407370955161, a next digit 5 passes and gives exactly UINT64_MAX, while a 6 lowers
      // the bound to 1844674407370955160 and is refused.
      if (total > (UINT64_MAX - digit) / 10) return std::nullopt;
      total = total * 10 + digit;
    }
    return total;
  }
  return std::nullopt;
}

bool default_writable(const fs::path& path) {
  return ::access(path.c_str(), W_OK) == 0;
}

// Order is preference: the first candidate this user may execute wins, and later ones are not
// looked at.
std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates)
    if (::access(c.c_str(), X_OK) == 0) return c;
  return std::nullopt;
}

// Runs a program from an argument vector (no shell) and gives its exit code.
Result<int> run_program(const std::vector<std::string>& args) {
  // These pointers refer to the strings in `args`, which must stay unchanged until the spawn is
  // done. `args` must not be empty, and its first entry must be a path, because posix_spawn does
  // not search PATH.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so the message is made from `rc` and not from
  // errno.
  if (int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0)
    return fail(std::strerror(rc));
  int status = 0;
  // Blocks until the child ends. A signal arriving in this process only interrupts the wait, so it
  // is taken up again; giving up there would leave the child unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::strerror(errno));
  }
  if (!WIFEXITED(status)) return fail("the helper was stopped by a signal");
  // A non-zero exit code is still a successful Result here. Callers have to test both that a code
  // was obtained and that it is 0.
  return WEXITSTATUS(status);
}

// The kernel separates the arguments with NUL bytes, so spaces and empty arguments survive: "app",
// "" and "--x" come back as three entries. If the file cannot be read the list is empty, which
// relaunch allows for.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

struct CurlText {
  void operator()(char* text) const { curl_free(text); }
};
struct CurlUrl {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A redirect's Location read against the address that gave it.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  std::unique_ptr<CURLU, CurlUrl> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a URL on a handle that already holds one makes libcurl resolve it as relative: with a
  // base path of /a/b, the location "c" gives /a/c, and an absolute address replaces the base
  // altogether. The temporary string supplies the terminating NUL that a string_view does not
  // promise.
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  // libcurl allocated this text, so it has to go back through curl_free; the owner does that after
  // the copy is made.
  std::unique_ptr<char, CurlText> owned(raw);
  return std::string(raw);
}

// A read-only view of a whole file, mapped rather than read, so a large
// package is not copied into the process's memory to be verified.
class MappedFile {
 public:
  explicit MappedFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // mmap refuses a length of zero, so an empty file stays unmapped and ok() is false, just as
    // for a file that cannot be opened. The descriptor can be closed afterwards because a mapping
    // outlives it.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      size_ = static_cast<std::size_t>(st.st_size);
      void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      data_ = at == MAP_FAILED ? nullptr : at;
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }
  // Copying is barred because two objects would unmap the same address.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  bool ok() const { return data_ != nullptr; }
  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Makes a uniquely named file or folder and gives its path, or an empty path with the cause left
// in errno for the caller to read at once. For a file, `fd_out` must not be null: the open
// descriptor is handed over through it and the caller has to close it.
fs::path make_temp(const fs::path& in, std::string_view stem, bool folder, int* fd_out = nullptr) {
  // mkdtemp and mkostemp write the chosen name over the six X characters in this buffer, so it
  // must be a modifiable string, and it holds the real path afterwards.
  std::string pattern = (in / (std::string(stem) + "XXXXXX")).string();
  if (folder) return ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return {};
  *fd_out = fd;
  return pattern;
}

class LinuxInstaller final : public Installer {
 public:
  explicit LinuxInstaller(Settings settings) : settings_(std::move(settings)) {
    // Filled in once here, so the methods can call it without testing for an empty function.
    if (!settings_.writable) settings_.writable = default_writable;
  }

  Result<fs::path> download(const AvailableUpdate& update, const ChunkFn& on_chunk,
                            const FinishFn& on_finish) override {
    // Only the loopback exception is carried over. The same `allowed` is used again for each
    // redirect target, so a redirect cannot lead to an address that would have been refused at the
    // start.
    Config allowed;
    allowed.loopback_http_origin = settings_.loopback_http_origin;
    if (auto checked = check_update_address(update.download_url, allowed); !checked)
      return fail(checked.error());
    auto work = work_dir();
    if (!work) return fail(work.error());
    auto client = http_client::shared_client();
    if (!client) return fail(client.error());

    int fd = -1;
    fs::path file = make_temp(*work, "package-", false, &fd);
    if (file.empty())
      return fail(
          fmt::format("cannot create a file for the update in {}: {}", work->string(), std::strerror(errno)));
    // Each failure after the file exists has to leave through this, or a partial package stays
    // behind. It closes `fd` only while it is not negative, so `fd` must be set to -1 once it has
    // been closed elsewhere.
    auto discard = [&](std::string error) {
      if (fd >= 0) ::close(fd);
      ::unlink(file.c_str());
      return fail(std::move(error));
    };

    std::string url = update.download_url;
    http_client::Outcome response;
    for (int redirects = 0;; ++redirects) {
      // Each hop starts with an empty file and the offset at 0. Truncating alone would leave the
      // offset where it was, and the next write would put a hole of zero bytes in front.
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
        return discard(fmt::format("{}: {}", file.string(), std::strerror(errno)));
      int write_error = 0;
      // The outer optional says whether the headers were looked at, the inner one whether they
      // gave a usable length. That way a missing length is also worked out only once, at the first
      // chunk.
      std::optional<std::optional<std::uint64_t>> total;
      http_client::Request request;
      request.url = url;
      request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", settings_.user_agent}};
      request.connect_timeout = settings_.connect_timeout;
      request.low_speed = http_client::Request::LowSpeed{settings_.low_speed_bytes, settings_.stall_period};
      // Longer than the shared client's own limit: a package may take a
      // while on a slow line, but not for ever.
      request.no_overall_limit = true;
      request.timeout = settings_.download_limit;
      request.max_body = settings_.max_package_bytes;
      request.on_body = [&](long status, const std::vector<http_client::Header>& headers,
                            std::string_view chunk) {
        // Bodies of redirects and error answers are neither stored nor counted as progress.
        if (status < 200 || status > 299) return;
        if (!total) total = content_length(headers);
        // A write may take only part of the chunk, so the loop goes on with the rest. After a
        // failure `write_error` stays set, and later chunks of this response are no longer
        // written.
        for (std::string_view rest = chunk; !rest.empty() && !write_error;) {
          ssize_t n = ::write(fd, rest.data(), rest.size());
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0)
            write_error = n < 0 ? errno : ENOSPC;
          else
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (on_chunk) on_chunk(chunk.size(), *total);
      };
      response = client->send(request);
      // Looked at before the response itself, so a full disk is reported as such even if the
      // transfer also failed or went through.
      if (write_error)
        return discard(
            fmt::format("cannot write the update to {}: {}", file.string(), std::strerror(write_error)));
      if (!response) {
        // The size limit is recognised by the beginning of the client's message, so the two texts
        // have to change together.
        if (response.error().message.starts_with("the response body is larger"))
          return discard(
              fmt::format("The update package is larger than {} bytes", settings_.max_package_bytes));
        return discard(fmt::format("error sending request: {} for url ({})", response.error().message, url));
      }
      long status = response->status;
      // Other 3xx answers, such as 300 or 304, are not followed; they leave the loop and fail the
      // 2xx test below, as does a redirect without a Location.
      if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) break;
      auto location = response->header("Location");
      if (!location) break;
      // `redirects` counts the hops already followed. With a limit of 3, three redirects are
      // followed and a fourth redirect answer is refused.
      if (redirects >= settings_.max_redirects)
        return discard(fmt::format("The update package's address redirects more than {} times",
                                   settings_.max_redirects));
      auto next = resolve_location(url, *location);
      if (!next)
        return discard(fmt::format("The update server redirects to an invalid address: {}", *location));
      if (auto checked = check_update_address(*next, allowed); !checked) return discard(checked.error());
      url = std::move(*next);
    }
    if (response->status < 200 || response->status > 299)
      return discard(fmt::format("`Download request failed with status: {} {}`", response->status,
                                 reason_phrase(response->status)));
    // A delayed write error may show up only at the flush or the close, so the package counts as
    // written only when both succeed.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      fd = -1;
      return discard(fmt::format("cannot write the update to {}: {}", file.string(), std::strerror(errno)));
    }
    fd = -1;
    if (on_finish) on_finish();
    {
      // Verification reads the file back from disk, so it covers what was stored and not just what
      // was received. An unmapped file is verified as empty content, which keeps the error coming
      // from the verifier; on failure the package is deleted.
      MappedFile mapped(file);
      Status verified = mapped.ok() ? minisign::verify(mapped.view(), update.signature, settings_.public_key)
                                    : minisign::verify("", update.signature, settings_.public_key);
      if (!verified) return discard(verified.error());
    }
    return file;
  }

  Status install(const fs::path& package, const AvailableUpdate& update) override {
    // The package is used up by this call: it is deleted on success and on every early return, so
    // another try needs a new download. It lasts until the return because the helper reads it by
    // its path.
    struct RemovePackage {
      const fs::path& path;
      ~RemovePackage() { ::unlink(path.c_str()); }
    } remove_package{package};
    if (auto reason = cannot_update()) return fail(*reason);
    // `this->` is needed because the new local variable already hides the method of the same name
    // in its own initialiser.
    auto prefix = this->prefix();
    if (!prefix) return fail(prefix.error());
    auto work = work_dir();
    if (!work) return fail(work.error());
    fs::path staged = make_temp(*work, "stage-", true);
    if (staged.empty())
      return fail(fmt::format("cannot create a folder for the update: {}", std::strerror(errno)));
    struct RemoveStaged {
      const fs::path& path;
      ~RemoveStaged() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
      }
    } remove_staged{staged};

    if (auto extracted = extract_package(package, staged, settings_.limits); !extracted) return extracted;
    if (auto checked = check_unpacked(staged, update.version); !checked) return checked;
    // Three outcomes: an error when the file system is read-only, true for the direct route, false
    // for the route through the helper.
    auto writable = writable_without_help(*prefix, staged);
    if (!writable) return fail(writable.error());
    if (*writable) return apply_tree(staged, *prefix);
    // A tree the helper would refuse is reported before anyone is asked
    // for a password.
    if (auto owned = helper_would_work(*prefix, staged); !owned) return owned;
    // The helper reads nothing of this unpacked copy: it checks the package
    // itself, so whatever this user changes here meanwhile is never installed.
    std::error_code ignored;
    fs::remove_all(staged, ignored);
    return privileged_install(package, update, *prefix);
  }

  // Must not run while a download or install uses the same work folder: entries are matched by
  // name alone, so one in use would be removed too.
  Status tidy() override {
    if (auto work = work_dir()) {
      std::error_code ec;
      for (auto it = fs::directory_iterator(*work, ec); !ec && it != fs::directory_iterator();
           it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.starts_with("package-") || name.starts_with("stage-")) {
          std::error_code ignored;
          fs::remove_all(it->path(), ignored);
        }
      }
    }
    // A prefix no update may touch (a package's) is never tidied either.
    if (cannot_update()) return ok();
    auto prefix = this->prefix();
    if (!prefix) return ok();
    std::error_code ec;
    if (!fs::exists(*prefix / MANIFEST_PATH, ec)) return ok();
    // The writability of this one folder decides who does the recovery: this process itself, or
    // the helper with an administrator's permission.
    if (!settings_.writable(*prefix / "share" / "quorvel")) return recover_with_help(*prefix);
    Status put_right = ok();
    if (auto recovered = recover(*prefix); !recovered) {
      log::err("[zenuk] update install: an interrupted update could not be undone: {}", recovered.error());
      // The log gets each failed attempt, but only the first is returned to the caller; later
      // calls report success so the same message is not shown again.
      if (!told_interrupted_.exchange(true))
        put_right =
            fail("An update of Quorvel was interrupted and could not be undone: " + recovered.error());
    }
    // Unpacked trees that installs of earlier versions left beside the prefix.
    // Their old trees (".quorvel-old-") may hold the only copy of other
    // programs' files and are left for the owner to look at.
    fs::path parent = prefix->parent_path();
    if (!settings_.writable(parent)) return put_right;
    for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (!it->path().filename().string().starts_with(".quorvel-update-")) continue;
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
    return put_right;
  }

  // No value means the prefix may be updated; otherwise the text is the reason for the user. Each
  // call may start dpkg-query and wait for it.
  std::optional<std::string> cannot_update() override {
    auto prefix = this->prefix();
    if (!prefix) return prefix.error();
    std::error_code ec;
    if (!fs::exists(*prefix / MANIFEST_PATH, ec))
      return fmt::format("{} holds no {}: only a prefix made by Quorvel's own install rules can be updated",
                         prefix->string(), MANIFEST_PATH);
    fs::path app = *prefix / "libexec" / "quorvel" / "quorvel-app";
    if (owned_by_package(app))
      return fmt::format("{} belongs to a package of the system's package manager: update Quorvel through it",
                         app.string());
    struct statvfs fs_info {};
    if (::statvfs((*prefix / "share" / "quorvel").c_str(), &fs_info) == 0 && (fs_info.f_flag & ST_RDONLY))
      return fmt::format("{} is on a read-only file system; the update cannot be installed there",
                         prefix->string());
    return std::nullopt;
  }

  Status relaunch() override {
    auto prefix = this->prefix();
    if (!prefix) return fail(prefix.error());
    fs::path program = *prefix / PROGRAM_PATH;
    auto args = own_arguments();
    if (args.empty()) args.emplace_back();
    args[0] = program.string();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // execv replaces the process without flushing stdio buffers, so pending output would be lost.
    // The call returns only when it fails, hence the plain return of an error after it.
    std::fflush(nullptr);
    ::execv(program.c_str(), argv.data());
    return fail(fmt::format("{}: {}", program.string(), std::strerror(errno)));
  }

 private:
  Result<fs::path> prefix() const {
    if (!settings_.prefix.empty()) return settings_.prefix;
    return running_prefix();
  }

  Result<fs::path> work_dir() const {
    if (settings_.work_dir.empty()) return fail("no folder for update downloads");
    std::error_code ec;
    fs::create_directories(settings_.work_dir, ec);
    if (ec) return fail(fmt::format("{}: {}", settings_.work_dir.string(), ec.message()));
    // Set on each call, so a folder that existed before with wider permissions is narrowed as
    // well.
    if (::chmod(settings_.work_dir.c_str(), 0700) != 0)
      return fail(fmt::format("{}: {}", settings_.work_dir.string(), std::strerror(errno)));
    return settings_.work_dir;
  }

  // Whether every folder the update writes in (the prefix's list, old and
  // new) can be changed by this user; a read-only file system is refused,
  // as no password would help there.
  Result<bool> writable_without_help(const fs::path& prefix, const fs::path& staged) const {
    // Both lists count, because old files may have to go and new ones be added. The set keeps a
    // folder shared by many files from being tested more than once.
    std::set<fs::path> dirs{prefix};
    for (const auto& list : {prefix / MANIFEST_PATH, staged / MANIFEST_PATH}) {
      auto paths = read_file_list(list);
      if (!paths) continue;
      for (const auto& rel : *paths) {
        // The nearest folder that exists is where a missing one would be made.
        fs::path dir = (prefix / rel).parent_path();
        // If share/quorvel exists and the new list has share/quorvel/new/x, the climb stops at
        // share/quorvel. It goes no higher than the prefix.
        std::error_code ec;
        while (dir != prefix && !fs::exists(dir, ec)) dir = dir.parent_path();
        dirs.insert(dir);
      }
    }
    for (const auto& d : dirs) {
      struct statvfs fs_info {};
      if (::statvfs(d.c_str(), &fs_info) == 0 && (fs_info.f_flag & ST_RDONLY))
        return fail(fmt::format("{} is on a read-only file system; the update cannot be installed there",
                                d.string()));
    }
    // Reached only when no folder was found read-only. A single folder this user cannot write to
    // sends the whole update to the helper, so the direct route is not started on a tree it could
    // change only in part.
    return std::ranges::all_of(dirs, [&](const fs::path& d) { return settings_.writable(d); });
  }

  // Whether the helper would work on this prefix: root owns every folder
  // from / down to it and every folder the update writes in.
  static Status helper_would_work(const fs::path& prefix, const fs::path& staged) {
    // 0 is root's user ID, the owner required of the tree.
    auto tree = open_owned_prefix(prefix, 0);
    if (!tree) return fail(tree.error());
    std::set<fs::path> dirs{"libexec/quorvel"};
    for (const auto& list : {prefix / MANIFEST_PATH, staged / MANIFEST_PATH})
      if (auto paths = read_file_list(list))
        for (const auto& rel : *paths) dirs.insert(fs::path(rel).parent_path());
    for (const auto& dir : dirs)
      if (auto found = find_in_prefix(*tree, dir); !found) return fail(found.error());
    return ok();
  }

  // An update of a prefix only root may change that was cut short can be
  // put right only by the helper; it is asked once per run of the program,
  // and what it cannot do is said once.
  Status recover_with_help(const fs::path& prefix) {
    // The order matters: the flag is taken only when there is an interrupted update. It is set
    // before the attempt, so a declined password prompt is not shown again at the next tidy.
    if (!interrupted_update_in(prefix) || recover_asked_.exchange(true)) return ok();
    log::err("[zenuk] update install: an update of {} was interrupted; asking to put it right",
             prefix.string());
    auto cannot = [](std::string why) {
      return fail("An update of Quorvel was interrupted and could not be put right: " + std::move(why));
    };
    // Recovery has no unpacked tree, so the prefix stands in for both and its own list is read
    // twice.
    if (auto owned = helper_would_work(prefix, prefix); !owned) return cannot(owned.error());
    auto pkexec = first_existing(settings_.pkexec_candidates);
    if (!pkexec) return cannot("no privilege helper was found");
    fs::path helper = prefix / "libexec" / "quorvel" / "quorvel-update-helper";
    auto code = run_program(privileged_recover_argv(*pkexec, helper));
    if (!code || *code != 0) {
      log::err("[zenuk] update install: the recovery ended with {}",
               code ? fmt::format("exit code {}", *code) : code.error());
      return cannot("the administrator's permission was not given, or the helper failed");
    }
    log::err("[zenuk] update install: the interrupted update of {} was put right", prefix.string());
    return ok();
  }

  Status privileged_install(const fs::path& package, const AvailableUpdate& update,
                            const fs::path& prefix) const {
    auto pkexec = first_existing(settings_.pkexec_candidates);
    if (!pkexec) {
      log::err("[zenuk] update install: no privilege helper found");
      return fail(std::string(MOVE_FAILED));
    }
    // Always the helper of the installed tree: it finds its prefix from
    // where it lies and checks with the key it was built with.
    fs::path helper = prefix / "libexec" / "quorvel" / "quorvel-update-helper";
    auto code = run_program(privileged_install_argv(*pkexec, helper, package, update));
    if (!code || *code != 0) {
      log::err("[zenuk] update install: privileged install ended with {}",
               code ? fmt::format("exit code {}", *code) : code.error());
      return fail(std::string(MOVE_FAILED));
    }
    return ok();
  }

  // Whether dpkg's database lists the file (dpkg-query -S answers 0).
  bool owned_by_package(const fs::path& file) const {
    auto query = first_existing(settings_.dpkg_query_candidates);
    if (!query) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's output and error text are discarded, as only its exit code is used.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = query->string(), option = "-S", path = file.string();
    char* argv[] = {program.data(), option.data(), path.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Anything that prevents an answer, including a missing dpkg-query, counts as not owned, so
    // systems without dpkg can still update.
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  Settings settings_;
  // Taken with exchange, so when calls overlap exactly one of them sees false and acts.
  std::atomic<bool> recover_asked_{false};
  std::atomic<bool> told_interrupted_{false};
};

}  // namespace

std::vector<std::string> privileged_install_argv(const fs::path& pkexec, const fs::path& helper,
                                                 const fs::path& package, const AvailableUpdate& update) {
  // The order is fixed by helper_main, which sees the helper's path as argument 0 and expects
  // exactly five: path, "install", package, version, signature. No prefix is passed, since the
  // helper works it out from its own location.
  return {pkexec.string(), helper.string(), "install", package.string(), update.version, update.signature};
}

std::vector<std::string> privileged_recover_argv(const fs::path& pkexec, const fs::path& helper) {
  return {pkexec.string(), helper.string(), "recover"};
}

std::shared_ptr<Installer> make(Settings settings) {
  return std::make_shared<LinuxInstaller>(std::move(settings));
}

}  // namespace quorvel::updater::linux_installer

namespace quorvel::updater {

std::shared_ptr<Installer> make_installer(const Config& config, std::filesystem::path work_dir) {
  // Fields not set here keep the defaults of Settings, among them the redirect limit and the
  // candidate paths for pkexec and dpkg-query.
  linux_installer::Settings s;
  s.public_key = config.pubkey;
  s.user_agent = user_agent(config);
  s.connect_timeout = config.connect_timeout;
  s.stall_period = config.stall_period;
  s.low_speed_bytes = config.low_speed_bytes;
  s.download_limit = config.download_limit;
  s.max_package_bytes = config.max_package_bytes;
  s.loopback_http_origin = config.loopback_http_origin;
  s.work_dir = std::move(work_dir);
  return linux_installer::make(std::move(s));
}

}  // namespace quorvel::updater
