// Unpacking an update package without ever writing outside the fresh folder.

#include "updater/linux/linux_installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <memory>
#include <optional>

namespace quorvel::updater::linux_installer {
namespace {

namespace fs = std::filesystem;

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string(fallback);
}

// An entry's path split into its top folder and the path below it, or the
// refusal of a path that is absolute or climbs. Empty parts and "." are
// skipped, except that "." as the top folder is kept, so a tree packed with
// its files at the top is told apart.
struct EntryPath {
  std::string top;
  fs::path inner;
};

Result<EntryPath> entry_path(std::string_view name) {
  if (name.starts_with('/')) return fail(fmt::format("The update package holds an absolute path: {}", name));
  EntryPath out;
  bool first = true;
  for (const auto& part : fs::path(name)) {
    if (part == "..")
      return fail(fmt::format("The update package holds a path that leaves its folder: {}", name));
    if (first) {
      if (part.empty()) continue;
      out.top = part.string();
      first = false;
      continue;
    }
    if (part.empty() || part == ".") continue;
    out.inner /= part;
  }
  return out;
}

// Whether a link at `link` (inside the tree) pointing at `target` stays
// inside the tree, read without following anything on disk.
bool link_stays_inside(const fs::path& link, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  int depth = 0;
  for (const auto& part : link.parent_path()) {
    if (!part.empty() && part != ".") ++depth;
  }
  for (const auto& part : fs::path(target)) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

bool within(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// A link whose target lies inside on paper can still leave through another
// link; the tree is checked once more with every link resolved.
Status check_links_resolved(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    auto resolved = fs::weakly_canonical(it->path(), ec);
    if (ec || !within(root, resolved))
      // Named as it lies in the package: relative() would resolve the link.
      return fail(fmt::format("The update package holds a link that leaves its folder: {}",
                              it->path().lexically_relative(root).string()));
  }
  if (ec) return fail(ec.message());
  return ok();
}

}  // namespace

Status extract_package(const fs::path& package, const fs::path& into_given, const Limits& limits) {
  std::error_code ec;
  // Secure extraction refuses a path through any link, the folder's own
  // ancestors included, so the folder is named by its real path.
  fs::path into = fs::canonical(into_given, ec);
  if (ec) return fail(ec.message());

  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) return fail("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // No owner is taken from the archive: what the helper writes belongs to
  // root, what the program writes to the user.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail("The update package cannot be read: " +
                archive_text(in.get(), "not a gzip-compressed tar archive"));

  auto written_fail = [&](const fs::path& inner) {
    return fail(fmt::format("The update package cannot be unpacked at {}: {}", inner.string(),
                            archive_text(out.get(), "write failed")));
  };
  std::optional<std::string> top;
  std::uint64_t entries = 0, unpacked = 0;
  bool any = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN)
      return fail("The update package cannot be read: " + archive_text(in.get(), "bad entry"));
    if (!top) {
      // Only a gzip stream around the tar is taken: the outer filter is
      // gzip and nothing else.
      if (archive_filter_count(in.get()) != 2 || archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP)
        return fail("The update package is not gzip-compressed");
    }
    if (++entries > limits.max_entries)
      return fail(fmt::format("The update package holds more than {} entries", limits.max_entries));
    const char* name = archive_entry_pathname(entry);
    if (!name) return fail("The update package holds an entry without a name");
    auto path = entry_path(name);
    if (!path) return fail(path.error());
    const bool is_hardlink = archive_entry_hardlink(entry) != nullptr;
    const auto type = archive_entry_filetype(entry);
    if (path->top.empty() || path->top == "." || (path->inner.empty() && type != AE_IFDIR))
      return fail(fmt::format(
          "The update package must hold one folder with the installation tree; {} lies at its top", name));
    if (top && *top != path->top)
      return fail(
          fmt::format("The update package holds more than one top folder: {} and {}", *top, path->top));
    top = path->top;
    if (path->inner.empty()) continue;  // the top-level folder itself
    if (!is_hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return fail(
          fmt::format("The update package holds {}, which is neither a file, a folder nor a link", name));

    if (is_hardlink) {
      auto target = entry_path(archive_entry_hardlink(entry));
      if (!target) return fail(target.error());
      if (target->inner.empty() || target->top != *top)
        return fail(fmt::format("The update package holds a link that leaves its folder: {}", name));
      archive_entry_set_hardlink(entry, (into / target->inner).c_str());
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(path->inner, target))
        return fail(fmt::format("The update package holds a link that leaves its folder: {}", name));
    }
    // No setuid, setgid or sticky bit, nothing writable by others.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_pathname(entry, (into / path->inner).c_str());

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return written_fail(path->inner);
    if (archive_entry_size(entry) > 0 && !is_hardlink) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN)
          return fail("The update package cannot be read: " + archive_text(in.get(), "bad data"));
        unpacked += size;
        if (unpacked > limits.max_unpacked_bytes)
          return fail(
              fmt::format("The update package unpacks to more than {} bytes", limits.max_unpacked_bytes));
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
          return written_fail(path->inner);
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return written_fail(path->inner);
    any = true;
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return fail(archive_text(out.get(), "write failed"));
  if (!any) return fail("The update package is empty");
  return check_links_resolved(into);
}

}  // namespace quorvel::updater::linux_installer
