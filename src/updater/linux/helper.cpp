// The privileged half of an update. It is given only the package file, the
// release asked for and that release's signature, and trusts none of them:
// it copies the package into a folder of its own that only it can enter,
// checks the signature there with the key it was built with, unpacks and
// checks the tree there, and installs into the prefix it lies in itself.
// Nothing the asking user can still change between the request and the
// install is ever read again.

#include "build_settings.hpp"
#include "updater/linux/linux_installer.hpp"
#include "updater/minisign.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorvel::updater::linux_installer {
namespace {

namespace fs = std::filesystem;

const std::uint64_t MAX_PACKAGE_BYTES = Settings{}.max_package_bytes;

std::string os_error(int err = errno) {
  return std::strerror(err);
}

bool plain_text(std::string_view text, std::string_view allowed_marks) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!std::isalnum(c) && allowed_marks.find(static_cast<char>(c)) == std::string_view::npos) return false;
  return true;
}

// The folder the helper itself lies in must be one nobody else can change,
// or its private work folder and the helper itself could be swapped.
Status check_own_folder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("{}: {}", dir.string(), os_error()));
  const bool others_write = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0);
  if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) || others_write)
    return fail(fmt::format("{} can be changed by other users; the update is not installed from there",
                            dir.string()));
  return ok();
}

// Copies the package, a regular file, into `to` (which must not exist).
Status copy_package(const fs::path& from, const fs::path& to) {
  // Not a link, and never a pipe or device that would block or never end.
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0)
    return fail(fmt::format("The update package cannot be read: {}: {}", from.string(), os_error()));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return fail(fmt::format("The update package {} is not a file", from.string()));
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(fmt::format("{}: {}", to.string(), os_error(err)));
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
    if (n < 0) return failed(fmt::format("The update package cannot be read: {}", os_error()));
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    if (copied > MAX_PACKAGE_BYTES)
      return failed(fmt::format("The update package is larger than {} bytes", MAX_PACKAGE_BYTES));
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return failed(fmt::format("{}: {}", to.string(), os_error(w < 0 ? errno : ENOSPC)));
      done += w;
    }
  }
  ::close(in);
  if (::close(out) != 0) return fail(fmt::format("{}: {}", to.string(), os_error()));
  return ok();
}

Status verify_file(const fs::path& file, std::string_view signature) {
  if (build_settings::UPDATE_PUBKEY.empty()) return fail("This build carries no update signing key");
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("{}: {}", file.string(), os_error()));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
    ::close(fd);
    return minisign::verify("", signature, build_settings::UPDATE_PUBKEY);
  }
  auto size = static_cast<std::size_t>(st.st_size);
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (at == MAP_FAILED) return fail(fmt::format("{}: {}", file.string(), os_error()));
  Status verified =
      minisign::verify({static_cast<const char*>(at), size}, signature, build_settings::UPDATE_PUBKEY);
  ::munmap(at, size);
  return verified;
}

Status install_package(const fs::path& package, std::string_view version, std::string_view signature) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the helper's own file: " + ec.message());
  auto prefix = prefix_of(exe);
  if (!prefix) return fail(prefix.error());
  const fs::path own = exe.parent_path();
  if (auto safe = check_own_folder(own); !safe) return safe;

  // Work folders that a killed run left; only this helper makes them.
  for (auto it = fs::directory_iterator(own, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().starts_with(WORK_MARK)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }

  std::string pattern = (own / (std::string(WORK_MARK) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    return fail(fmt::format("cannot create a folder for the update in {}: {}", own.string(), os_error()));
  const fs::path work = pattern;
  struct RemoveWork {
    const fs::path& path;
    ~RemoveWork() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_work{work};

  if (auto copied = copy_package(package, work / "package"); !copied) return copied;
  if (auto verified = verify_file(work / "package", signature); !verified) return verified;
  const fs::path tree = work / "tree";
  if (::mkdir(tree.c_str(), 0700) != 0) return fail(fmt::format("{}: {}", tree.string(), os_error()));
  if (auto extracted = extract_package(work / "package", tree); !extracted) return extracted;
  if (auto checked = check_unpacked(tree, version); !checked) return checked;
  ApplyOptions options;
  options.owned_by_root = ::geteuid() == 0;
  return apply_tree(tree, *prefix, options);
}

}  // namespace

int helper_main(int argc, char** argv) {
  // The prefix is never an argument: it is the one this helper is installed in.
  if (argc != 5 || std::string_view(argv[1]) != "install") {
    std::fprintf(stderr, "usage: %s install <package file> <version> <signature>\n",
                 argc > 0 ? argv[0] : "quorvel-update-helper");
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
  ::umask(022);
  if (auto installed = install_package(package, version, signature); !installed) {
    std::fprintf(stderr, "[zenuk] update helper: %s\n", installed.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace quorvel::updater::linux_installer
