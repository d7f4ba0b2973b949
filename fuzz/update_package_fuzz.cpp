#include "updater/linux/linux_installer.hpp"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The input is the tar stream; it is wrapped in gzip here, since the
// unpacker takes nothing else and mutating compressed bytes reaches little.
std::string gzip(std::string_view tar) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, tar.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(tar.data()));
  z.avail_in = static_cast<uInt>(tar.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Kept for the whole run, so the clean-up at exit still finds its name.
const fs::path& work_dir() {
  static const fs::path* dir = [] {
    std::string pattern = (fs::temp_directory_path() / "fuzz-update-package-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    auto* made = new fs::path(pattern);
    // A run that ends with a finding leaves the folder to look at.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(work_dir(), ignored);
    });
    return made;
  }();
  return *dir;
}

}  // namespace

// An update package's entries: whatever it holds, nothing may be written
// outside the folder it is unpacked into.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view tar(reinterpret_cast<const char*>(data), size);
  const fs::path& dir = work_dir();
  const fs::path package = dir / "package.tar.gz";
  const fs::path into = dir / "into";
  {
    std::ofstream out(package, std::ios::binary | std::ios::trunc);
    const std::string bytes = gzip(tar);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
  }
  std::error_code ec;
  fs::create_directory(into, ec);
  quorvel::updater::linux_installer::Limits limits;
  limits.max_entries = 64;
  limits.max_unpacked_bytes = 1 << 20;
  (void)quorvel::updater::linux_installer::extract_package(package, into, limits);
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path() != package && entry.path() != into) std::abort();
  }
  // Folders may have lost their write bit to the package's own modes.
  for (auto it = fs::recursive_directory_iterator(into, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(into, ec);
  if (ec) std::abort();
  return 0;
}
