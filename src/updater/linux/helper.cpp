// The privileged half of an update. It is given only the package file, the
// release asked for and that release's signature, and trusts none of them:
// it copies the package into a folder of its own that only it can enter,
// checks the signature there with the key it was built with, unpacks and
// checks the tree there, and installs into the prefix it lies in itself.
// It works only in a tree that root alone can change, from the folders it
// opened once, so nothing the asking user can still change between the
// request and the install is ever read again.

#include "build_settings.hpp"
#include "support/log.hpp"
#include "updater/linux/linux_installer.hpp"
#include "updater/minisign.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvel::updater::linux_installer {
namespace {

namespace fs = std::filesystem;

const std::uint64_t MAX_PACKAGE_BYTES = Settings{}.max_package_bytes;
constexpr std::chrono::milliseconds LOCK_WAIT{120'000};

// Every package that cannot be read, is not a plain file, is too large or
// is not signed gets this one text: the helper reads paths as root, and
// its answers must not tell the asking user what lies where it cannot look.
constexpr std::string_view UNSUITABLE =
    "The update package is not a readable file signed with the release key";

std::string os_error(int err = errno) {
  return std::strerror(err);
}

bool plain_text(std::string_view text, std::string_view allowed_marks) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!std::isalnum(c) && allowed_marks.find(static_cast<char>(c)) == std::string_view::npos) return false;
  return true;
}

// The tree the helper lies in, proven root's, and its own folder in it.
struct OwnTree {
  PrefixTree tree;
  Folder own;
};

Result<OwnTree> open_own_tree() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the helper's own file: " + ec.message());
  auto prefix = prefix_of(exe);
  if (!prefix) return fail(prefix.error());
  auto tree = open_owned_prefix(*prefix, ::geteuid());
  if (!tree) return fail(tree.error());
  auto own = open_in_prefix(*tree, "libexec/quorvel");
  if (!own) return fail(own.error());
  // The folder opened is the one this very program was started from.
  struct stat self {
  }, there{};
  if (::stat("/proc/self/exe", &self) != 0 ||
      ::fstatat(own->fd(), exe.filename().c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      self.st_dev != there.st_dev || self.st_ino != there.st_ino)
    return fail(
        fmt::format("{} is not the folder this helper runs from", (*prefix / "libexec/quorvel").string()));
  return OwnTree{std::move(*tree), std::move(*own)};
}

// Work folders of runs that died; whoever holds the lock is the only one
// that could be using one.
void sweep_dead_work(const Folder& own) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(own.path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().starts_with(WORK_MARK)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
}

// Copies the package, a regular file no larger than the limit, into `name`
// in `dir`. What the path names is looked at before anything opens it, so
// a device or a pipe is never opened.
Status copy_package(const fs::path& from, const Folder& dir, const std::string& name) {
  int probe = ::open(from.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (probe < 0) return fail(std::string(UNSUITABLE));
  struct stat st {};
  bool suitable = ::fstat(probe, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                  static_cast<std::uint64_t>(st.st_size) <= MAX_PACKAGE_BYTES;
  // The same file, now opened for reading: it was a regular one.
  int in = suitable ? ::open(fmt::format("/proc/self/fd/{}", probe).c_str(),
                             O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)
                    : -1;
  ::close(probe);
  if (in < 0) return fail(std::string(UNSUITABLE));
  const fs::path shown = dir.path() / name;
  int out = ::openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(fmt::format("cannot keep a copy of the update package: {}", os_error(err)));
  }
  auto failed = [&](std::string error) {
    ::close(in);
    ::close(out);
    return fail(std::move(error));
  };
  std::vector<char> buffer(1 << 16);
  std::uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(std::string(UNSUITABLE));
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // It may grow after it was looked at.
    if (copied > MAX_PACKAGE_BYTES) return failed(std::string(UNSUITABLE));
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        return failed(
            fmt::format("cannot keep a copy of the update package: {}", os_error(w < 0 ? errno : ENOSPC)));
      done += w;
    }
  }
  ::close(in);
  if (::close(out) != 0) return fail(fmt::format("cannot keep a copy of the update package: {}", os_error()));
  return ok();
}

Status verify_copy(const Folder& dir, const std::string& name, std::string_view signature) {
  if (build_settings::UPDATE_PUBKEY.empty()) return fail("This build carries no update signing key");
  int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot read the copy of the update package: {}", os_error()));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
    ::close(fd);
    return fail(std::string(UNSUITABLE));
  }
  auto size = static_cast<std::size_t>(st.st_size);
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (at == MAP_FAILED)
    return fail(fmt::format("cannot read the copy of the update package: {}", os_error()));
  Status verified =
      minisign::verify({static_cast<const char*>(at), size}, signature, build_settings::UPDATE_PUBKEY);
  ::munmap(at, size);
  if (!verified) return fail(std::string(UNSUITABLE));
  return ok();
}

// Only a release after the installed one: an older signed release may
// carry a flaw that was fixed since, whatever the caller asks for.
Status check_newer(const PrefixTree& tree, std::string_view version) {
  auto installed = installed_version(tree);
  if (!installed) return fail("The installed release cannot be told: " + installed.error());
  auto have = parse_version(*installed);
  if (!have) return fail(fmt::format("The installed release {} is not a release number", *installed));
  auto want = parse_version(version);
  if (!want) return fail(fmt::format("{} is not a release number", version));
  if (compare_versions(*want, *have) <= 0)
    return fail(fmt::format("The update package is release {}, which is not newer than the installed {}",
                            version, *installed));
  return ok();
}

Status install_package(const fs::path& package, std::string_view version, std::string_view signature) {
  auto own = open_own_tree();
  if (!own) return fail(own.error());
  auto lock = lock_prefix(own->tree, LOCK_WAIT);
  if (!lock) return fail(lock.error());
  sweep_dead_work(own->own);

  std::string pattern = (own->own.path() / (std::string(WORK_MARK) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    return fail(fmt::format("cannot create a folder for the update in {}: {}",
                            (own->tree.shown / "libexec/quorvel").string(), os_error()));
  const std::string work_name = fs::path(pattern).filename().string();
  struct RemoveWork {
    const Folder& own;
    const std::string& name;
    ~RemoveWork() {
      std::error_code ignored;
      fs::remove_all(own.path() / name, ignored);
    }
  } remove_work{own->own, work_name};
  int work_fd = ::openat(own->own.fd(), work_name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (work_fd < 0) return fail(fmt::format("cannot open the folder for the update: {}", os_error()));
  const Folder work(work_fd);

  if (auto copied = copy_package(package, work, "package"); !copied) return copied;
  if (auto verified = verify_copy(work, "package", signature); !verified) return verified;
  if (::mkdirat(work.fd(), "tree", 0700) != 0)
    return fail(fmt::format("cannot create a folder for the update: {}", os_error()));
  const fs::path tree = work.path() / "tree";
  if (auto extracted = extract_package(work.path() / "package", tree); !extracted) return extracted;
  if (auto checked = check_unpacked(tree, version); !checked) return checked;
  if (auto newer = check_newer(own->tree, version); !newer) return newer;
  ApplyOptions options;
  options.owned_by_root = ::geteuid() == 0;
  options.owned_only = true;
  return apply_tree_at(tree, own->tree, options);
}

Status recover_only() {
  auto own = open_own_tree();
  if (!own) return fail(own.error());
  auto lock = lock_prefix(own->tree, LOCK_WAIT);
  if (!lock) return fail(lock.error());
  sweep_dead_work(own->own);
  return recover_at(own->tree);
}

}  // namespace

int helper_main(int argc, char** argv) {
  // Nothing of the caller's environment reaches the libraries below: a
  // variable naming a configuration or module would run as root.
  ::clearenv();
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  ::umask(022);
  const char* self = argc > 0 ? argv[0] : "quorvel-update-helper";
  // The prefix is never an argument: it is the one this helper is installed in.
  if (argc == 2 && std::string_view(argv[1]) == "recover") {
    if (auto recovered = recover_only(); !recovered) {
      log::err("[zenuk] update helper: {}", recovered.error());
      return 1;
    }
    return 0;
  }
  if (argc != 5 || std::string_view(argv[1]) != "install") {
    std::fprintf(stderr, "usage: %s install <package file> <version> <signature>\n       %s recover\n", self,
                 self);
    return 2;
  }
  const fs::path package = argv[2];
  const std::string_view version = argv[3], signature = argv[4];
  if (!package.is_absolute() || !plain_text(version, ".+-") || version.size() > 128 ||
      !plain_text(signature, "+/=") || signature.size() > 8192) {
    std::fprintf(stderr,
                 "[zenuk] update helper: the package must be an absolute path, the version a "
                 "release number and the signature base64 text\n");
    return 2;
  }
  if (auto installed = install_package(package, version, signature); !installed) {
    log::err("[zenuk] update helper: {}", installed.error());
    return 1;
  }
  return 0;
}

}  // namespace quorvel::updater::linux_installer
