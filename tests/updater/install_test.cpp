/*
 * Exercises the installer, the privileged helper and the download on real files in temporary
 * folders. InstallFixture lays out an installed 0.1.22 release next to another program's files;
 * RootPrefix adds the built helper with a signed package, and DownloadFixture adds a local server
 * offering one. A typical test records world(), runs an install, a kill or a helper call, and then
 * compares world() and leftovers() with what must remain. Failures and kills are placed through
 * ApplyOptions::after_step, so the step names written here must match the ones the installer
 * reports. Tests that change owners or become another user need root, and they fail without it
 * instead of being skipped.
 */
#include "support/fake_update_server.hpp"
#include "update_fixtures.hpp"
#include "updater/linux/linux_installer.hpp"
#include "updater_fixture.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <linux/fs.h>
#include <sched.h>
#include <fstream>
#include <set>

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawn where a
// child should inherit the test's own environment.
extern char** environ;

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using host::Json;
using testing::AppPackage;
using testing::FakeReply;
using testing::FakeUpdateServer;
using testing::MinisignKey;
using testing::PackageEntry;
using testing::UpdaterFixture;
namespace li = updater::linux_installer;

// A file that cannot be opened reads as an empty string, without an error. Where a missing file
// matters, tests therefore check for its existence or compare with text that is not empty.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mode is set after writing, so the umask has no part in it. The stream is a temporary that
// closes at the end of its statement, so the content is on the file before the mode changes and
// before a script written this way is run.
void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

// Uses lstat, so a link is described by itself and not by its target. The mask 07777 keeps the
// setuid, setgid and sticky bits, which the checks on 02775 and 04777 depend on.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A file's content, or for a large one (a program) its length and a
// digest, so that a difference reads well.
std::string digest_of_large(const std::string& content) {
  // Up to 4096 bytes the content itself is kept, so a failed comparison prints it. std::hash is
  // only fit for comparing within one run of the program, which is how snapshots are used.
  if (content.size() <= 4096) return content;
  return fmt::format("{} bytes, digest {:016x}", content.size(), std::hash<std::string>{}(content));
}

// Everything below a folder: relative path, kind, mode and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The root is entered under ".", because the iterator gives only what lies below it. Without
  // this entry a changed mode of the prefix itself would go unnoticed.
  out["."] = fmt::format("dir {:o}", mode_of(root));
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), root).string();
    auto mode = fmt::format("{:o} ", mode_of(it->path()));
    // The link test has to come first: is_directory follows links, so a link to a folder would
    // otherwise be recorded as a folder and its target be lost.
    if (it->is_symlink())
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "dir " + mode;
    else
      out[rel] = mode + digest_of_large(read_file(it->path()));
  }
  return out;
}

// Runs a program and gives what it printed, or nullopt when it did not
// end with status 0.
std::optional<std::string> run(const fs::path& program) {
  // The quotes keep a path with spaces in one piece. Standard error is dropped, so the returned
  // text is standard output alone.
  std::string command = "'" + program.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose gives the wait status, so a program ended by a signal counts as a failure just like a
  // nonzero exit.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// A prefix holding the running release (laid out as the install rules lay
// it out, with its list) and another program's files, under <tmp>/usr.
struct InstallFixture : UpdaterFixture {
  fs::path prefix = dir.path() / "usr";
  fs::path cache = dir.path() / "cache";
  MinisignKey key;
  // The files the installed release calls its own, the list itself included. Compared with the
  // next release, only-in-old and the icon are the entries that get dropped; files in the prefix
  // that are missing here belong to others and must survive an update.
  std::vector<std::string> old_list{"bin/quorvel",
                                    "libexec/quorvel/quorvel-app",
                                    "share/quorvel/VERSION",
                                    "share/quorvel/only-in-old",
                                    "share/icons/hicolor/32x32/apps/quorvel.png",
                                    "share/quorvel/install-manifest"};

  InstallFixture() {
    write_file(prefix / "bin" / "quorvel", "#!/bin/sh\necho old\n", fs::perms(0755));
    write_file(prefix / "libexec" / "quorvel" / "quorvel-app", "app 0.1.22\n", fs::perms(0755));
    write_file(prefix / "share" / "quorvel" / "VERSION", "0.1.22\n");
    write_file(prefix / "share" / "quorvel" / "only-in-old", "x");
    // Dropped by the next release, in folders that hold nothing else.
    write_file(prefix / "share" / "icons" / "hicolor" / "32x32" / "apps" / "quorvel.png", "icon");
    std::string list;
    for (const auto& p : old_list) list += p + "\n";
    write_file(prefix / "share" / "quorvel" / "install-manifest", list);
    // Another program in the same prefix, and the prefix's own mode.
    write_file(prefix / "bin" / "othertool", "#!/bin/sh\necho other\n", fs::perms(0755));
    // The unusual mode 0640 would show if an update touched the permissions of files it does not
    // own.
    write_file(prefix / "share" / "othertool" / "data.txt", "other data", fs::perms(0640));
    write_file(prefix / "share" / "quorvel-notes.txt", "not ours either");
    // A folder that was empty before the update. Clearing away folders emptied by dropped files
    // must not take this one too.
    fs::create_directories(prefix / "share" / "empty-of-other");
    ::chmod(prefix.c_str(), 02775);
  }

  // Settings for an install into the fixture's prefix. The key is the fixture's own, which checks
  // downloads; the helper has the build's key compiled in, so packages for it are signed by
  // sign_with_build_key() instead. The short connect and stall times keep the failure tests quick.
  li::Settings settings() {
    li::Settings s;
    s.public_key = key.public_key_file_base64();
    s.user_agent = "quorvel-updater/0.1.22";
    s.prefix = prefix;
    s.work_dir = cache;
    // The origin has no port and so admits the test server on whichever port it got. Without it
    // the plain http address would be refused before a connection is made.
    s.loopback_http_origin = "http://127.0.0.1";
    s.connect_timeout = std::chrono::milliseconds(2000);
    s.stall_period = std::chrono::seconds(1);
    return s;
  }
  // The built helper, installed where an installed tree has it.
  fs::path install_helper() {
    // The helper takes its place beside quorvel-app, from where it finds the prefix it may change.
    // It is not in old_list, so tests that take a snapshot do so after this call.
    fs::path to = prefix / "libexec" / "quorvel" / "quorvel-update-helper";
    fs::copy_file(QUORVEL_UPDATE_HELPER, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
    return to;
  }
  // Registers the installer with the host, where updater functions such as start_download,
  // run_check and tidy look for it. Tests that call install() directly make one with li::make and
  // skip this step.
  std::shared_ptr<updater::Installer> installer(li::Settings s) {
    auto inst = li::make(std::move(s));
    host.states().manage_shared<updater::Installer>(inst);
    return inst;
  }
  // A package written where a download would leave it.
  fs::path package_file(const std::string& bytes) {
    fs::create_directories(cache);
    // The counter gives each package its own name within a fixture. The "package-" start is one
    // that leftovers() looks for, so a download that is not removed after an install is noticed.
    fs::path p = cache / ("package-test" + std::to_string(++packages));
    write_file(p, bytes, fs::perms(0600));
    return p;
  }
  // A package outside the cache, for the steps below the installer.
  fs::path loose_package(const std::string& bytes) {
    // Neither the name nor the place is one leftovers() looks at, so this file does not disturb
    // those checks when a test unpacks it by itself.
    fs::path p = dir.path() / "next.tar.gz";
    write_file(p, bytes);
    return p;
  }
  // Goes the unprivileged way with an update that carries no signature: at this level the package
  // counts as already verified by the download. The tests of the privileged way pass one, because
  // the helper verifies the package again.
  Status install(const std::string& bytes, const std::string& version = "0.1.23") {
    return li::make(settings())->install(package_file(bytes), testing::update_for(version));
  }
  // The prefix's files; the helper's lock file is its own and stays.
  std::map<std::string, std::string> world() {
    // Snapshots are comparable as long as no update is running. The lock file is taken out because
    // the first update creates it and it is kept from then on, so a comparison with the state
    // before would otherwise fail.
    auto out = snapshot(prefix);
    out.erase("libexec/quorvel/.update-lock");
    return out;
  }
  // Names an update makes beside files or in the cache, left anywhere.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    // Both places are searched: staged and kept copies lie beside their targets in the prefix,
    // packages and unpacked trees in the cache. The cache is absent until something is written
    // there, hence the check.
    for (const auto& root : {prefix, cache}) {
      if (!fs::exists(root)) continue;
      for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto name = it->path().filename().string();
        if (name.starts_with(".quorvel-") || name.starts_with("package-") || name.starts_with("stage-") ||
            name.starts_with(".update-journal"))
          out.push_back(it->path().string());
      }
    }
    return out;
  }
  int packages = 0;
};

// base64 of a minisign signature by the tests' build's own key, the one
// the helper is built with.
std::string sign_with_build_key(const std::string& bytes) {
  // Package and signature live in a folder of their own that goes when the function returns; the
  // caller gets the signature as text.
  testing::TempDir dir;
  write_file(dir.path() / "p", bytes);
  std::string command = std::string("'") + QUORVEL_MINISIGN_TOOL + "' -S -s '" + QUORVEL_TEST_KEY_DIR +
                        "/minisign.key' -m '" + (dir.path() / "p").string() + "' -x '" +
                        (dir.path() / "p.minisig").string() + "' -t 'quorvel test' >/dev/null";
  // Throws instead of returning an empty signature. Otherwise tests that expect a refusal would
  // pass for the wrong reason when the key or the tool is missing.
  if (std::string(QUORVEL_TEST_KEY_DIR).empty() || std::system(command.c_str()) != 0)
    throw std::runtime_error(
        std::string("cannot sign with the build's test key in '") + QUORVEL_TEST_KEY_DIR +
        "': it must be readable, the build configured with -C scripts/test-settings.cmake, and minisign "
        "installed (scripts/setup does)");
  return updater::minisign::base64_encode(read_file(dir.path() / "p.minisig"));
}

// Starts from a complete, valid package and appends the given entries, so that a refusal comes
// from those entries and not from a missing program, version or list.
std::vector<PackageEntry> with_program(std::vector<PackageEntry> extra) {
  AppPackage p;
  auto entries = testing::app_entries(p);
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

TEST(UpdatePackage, RefusedPackagesLeaveTheInstalledFilesAsTheyWere) {
  using testing::dir_entry;
  using testing::file_entry;
  using testing::hardlink_entry;
  using testing::symlink_entry;
  using Kind = PackageEntry::Kind;
  // One refused package. The error is compared by its start, because some messages go on with
  // details of the entry or the archive.
  struct Case {
    const char* name;
    std::string package;
    const char* error_start;
    std::string version = "0.1.23";
  };
  InstallFixture probe;  // only for its temporary root in the absolute cases
  // The absolute entries point into the probe's temporary folder. If one were ever unpacked, the
  // file would land there, where the check at the end of the loop finds it, and not somewhere on
  // the machine.
  const std::string outside = (probe.dir.path() / "escaped").string();
  const std::string top = "quorvel-0.1.23/";
  auto pkg = [](const std::vector<PackageEntry>& e, bool gzip = true) {
    return testing::make_package(e, gzip);
  };
  auto app = [](AppPackage p) { return testing::make_app_package(p); };
  AppPackage other_version;
  other_version.named_version = "0.1.0";
  AppPackage no_version;
  no_version.with_version_file = false;
  AppPackage no_list;
  no_list.with_list = false;
  AppPackage listed_missing;
  listed_missing.extra = {file_entry("share/quorvel/a", "a")};
  auto missing_entries = testing::app_entries(listed_missing);
  // The list inside the package was made while the file was still among the entries, so removing
  // the entry afterwards gives a package that lists a file it does not hold.
  std::erase_if(missing_entries, [](const PackageEntry& e) { return e.path.ends_with("share/quorvel/a"); });
  std::vector<PackageEntry> at_top;
  for (auto e : testing::app_entries(AppPackage{})) {
    // Replaces the top folder by "./", so "quorvel-0.1.23/bin/quorvel" becomes "./bin/quorvel":
    // the same tree without the one folder it must lie in.
    e.path = "./" + e.path.substr(top.size());
    at_top.push_back(e);
  }
  std::vector<PackageEntry> two_tops = with_program({dir_entry("other/"), file_entry("other/bin/x", "x")});
  // In "links that leave together" each link looks harmless by its text. x/up points to "..",
  // which is the top folder. share/l points to "../x/up/..", which as plain text is x; followed
  // for real, x/up leads to the top folder and the last ".." goes above it. The check must
  // therefore resolve links through the links already in the package.
  const std::vector<Case> cases = {
      {"dot-dot entry", pkg(with_program({file_entry(top + "../../escaped", "x")})),
       "The update package holds a path that leaves its folder"},
      {"dot-dot inside", pkg(with_program({file_entry(top + "share/../../../escaped", "x")})),
       "The update package holds a path that leaves its folder"},
      {"absolute entry", pkg(with_program({file_entry(outside, "x")})),
       "The update package holds an absolute path"},
      {"escaping link", pkg(with_program({symlink_entry(top + "share/out", "../../../escaped")})),
       "The update package holds a link that leaves its folder"},
      {"absolute link", pkg(with_program({symlink_entry(top + "share/out", outside)})),
       "The update package holds a link that leaves its folder"},
      {"hard link out", pkg(with_program({hardlink_entry(top + "share/h", top + "../escaped")})),
       "The update package holds a path that leaves its folder"},
      {"links that leave together",
       pkg(with_program({dir_entry(top + "x/"), symlink_entry(top + "x/up", ".."),
                         symlink_entry(top + "share/l", "../x/up/..")})),
       "The update package holds a link that leaves its folder: share/l"},
      {"writing through a link",
       pkg(with_program({symlink_entry(top + "lib", "share"), file_entry(top + "lib/evil", "x")})),
       "The update package cannot be unpacked at lib/evil"},
      // Only files, folders and links.
      {"fifo", pkg(with_program({testing::special_entry(Kind::Fifo, top + "share/pipe")})),
       "The update package holds quorvel-0.1.23/share/pipe, which is neither a file, a folder nor a link"},
      {"device node", pkg(with_program({testing::special_entry(Kind::CharDevice, top + "share/null")})),
       "The update package holds quorvel-0.1.23/share/null, which is neither a file, a folder nor a link"},
      // The package's form.
      {"two top folders", pkg(two_tops),
       "The update package holds more than one top folder: quorvel-0.1.23 and other"},
      {"files at the top", pkg(at_top),
       "The update package must hold one folder with the installation tree; ./ lies at its top"},
      {"a file beside the folder", pkg(with_program({file_entry("README", "x")})),
       "The update package must hold one folder with the installation tree; README lies at its top"},
      {"uncompressed tar", pkg(testing::app_entries(AppPackage{}), false),
       "The update package is not gzip-compressed"},
      {"not an archive", "not a tar.gz", "The update package cannot be read"},
      {"no program", pkg({dir_entry("q/"), file_entry("q/share/quorvel/VERSION", "0.1.23")}),
       "The update package holds no bin/quorvel"},
      {"no file list", app(no_list), "The update package holds no share/quorvel/install-manifest"},
      {"a listed file missing", pkg(missing_entries),
       "The update package lists share/quorvel/a but does not hold it"},
      // Replay of another correctly signed release.
      {"older release", app(other_version),
       "The update package is release 0.1.0, not the 0.1.23 the update server offered"},
      {"offered as newer", app(AppPackage{}),
       "The update package is release 0.1.23, not the 9.9.9 the update server offered", "9.9.9"},
      {"no version", app(no_version), "The update package does not name its version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh prefix and cache, so a file left by one refusal cannot hide in the
    // next snapshot.
    InstallFixture f;
    auto before = f.world();
    auto installed = f.install(c.package, c.version);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with(c.error_start)) << installed.error();
    // The refusal must come before the first change in the prefix, not be a change that was
    // undone; the contents, modes and names all have to match.
    EXPECT_EQ(f.world(), before);
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(probe.dir.path() / "escaped"));
  }
}

TEST(UpdatePackage, LimitsOnEntriesAndSize) {
  // Each set of extras breaks one limit by itself: 30 files against 20 entries, and one file of
  // 8192 bytes against 4096 unpacked bytes. The other limit of the pair is set high enough not to
  // interfere.
  struct Case {
    const char* name;
    li::Limits limits;
    std::vector<PackageEntry> extra;
    const char* error;
  };
  std::vector<PackageEntry> many;
  for (int i = 0; i < 30; ++i) many.push_back(testing::file_entry(fmt::format("share/quorvel/f{}", i), "x"));
  const std::vector<Case> cases = {
      {"too many entries",
       {.max_entries = 20, .max_unpacked_bytes = 1 << 20},
       many,
       "The update package holds more than 20 entries"},
      {"too large unpacked",
       {.max_entries = 100, .max_unpacked_bytes = 4096},
       {testing::file_entry("share/quorvel/big", std::string(8192, 'b'))},
       "The update package unpacks to more than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    auto before = f.world();
    AppPackage p;
    p.extra = c.extra;
    auto s = f.settings();
    // The lowered limits replace the defaults for this installer alone; the package goes through
    // the same install() as a real one.
    s.limits = c.limits;
    auto installed =
        li::make(s)->install(f.package_file(testing::make_app_package(p)), testing::update_for("0.1.23"));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(f.world(), before);
  }
}

TEST(UpdatePackage, LinksInsideTheTreeAreKept) {
  InstallFixture f;
  AppPackage p;
  // Three links that stay inside the tree: one beside its target, one that climbs a folder and
  // comes down again, and a hard link. The hard link names its target from the top of the tree,
  // unlike the symbolic ones, which are relative to their own folder.
  p.extra = {testing::file_entry("share/quorvel/a.txt", "a"),
             testing::symlink_entry("share/quorvel/b", "a.txt"),
             testing::symlink_entry("bin/quorvel-share", "../share/quorvel"),
             testing::hardlink_entry("share/quorvel/c", "share/quorvel/a.txt")};
  ASSERT_TRUE(f.install(testing::make_app_package(p)));
  EXPECT_EQ(read_file(f.prefix / "share" / "quorvel" / "b"), "a");
  EXPECT_EQ(read_file(f.prefix / "share" / "quorvel" / "c"), "a");
  // Reads through the folder link, so both the link and the folder it leads to must have been
  // installed in their right places.
  EXPECT_EQ(read_file(f.prefix / "bin" / "quorvel-share" / "a.txt"), "a");
}

TEST(UpdateInstall, ReplacesOnlyQuorvelsOwnFiles) {
  InstallFixture f;
  auto before = f.world();
  AppPackage p;
  p.extra = {testing::file_entry("share/quorvel/new-in-new", "n"),
             // Modes are kept within 0755: no setuid bit, nothing writable by others.
             testing::file_entry("libexec/quorvel/tool", "t", 04777),
             testing::file_entry("share/quorvel/wide", "w", 0666)};
  // The path is kept in a variable because the test checks later that a successful install has
  // removed the package.
  auto package = f.package_file(testing::make_app_package(p));
  ASSERT_TRUE(li::make(f.settings())->install(package, testing::update_for("0.1.23")));

  EXPECT_EQ(read_file(f.prefix / "share" / "quorvel" / "VERSION"), "0.1.23\n");
  EXPECT_EQ(read_file(f.prefix / "libexec" / "quorvel" / "quorvel-app"), "app 0.1.23\n");
  EXPECT_EQ(read_file(f.prefix / "share" / "quorvel" / "new-in-new"), "n");
  EXPECT_FALSE(fs::exists(f.prefix / "share" / "quorvel" / "only-in-old"));
  EXPECT_EQ(mode_of(f.prefix / "bin" / "quorvel"), 0755u);
  // Modes are cut down with 0755: 04777 loses the setuid bit and the write bits of group and
  // others and becomes 0755, and 0666 becomes 0644.
  EXPECT_EQ(mode_of(f.prefix / "libexec" / "quorvel" / "tool"), 0755u);
  EXPECT_EQ(mode_of(f.prefix / "share" / "quorvel" / "wide"), 0644u);
  EXPECT_NE(read_file(f.prefix / "share" / "quorvel" / "install-manifest").find("share/quorvel/new-in-new\n"),
            std::string::npos);
  // Everything that is not Quorvel's is as it was, the prefix's mode too.
  auto after = f.world();
  // Only entries outside Quorvel's list are compared, since its own files are meant to differ.
  // Indexing a map adds an empty value for a missing key, so a file lost in the update fails the
  // comparison instead of being skipped.
  for (const auto& key : {".", "bin", "bin/othertool", "share", "share/othertool", "share/othertool/data.txt",
                          "share/quorvel-notes.txt"})
    EXPECT_EQ(after[key], before[key]) << key;
  EXPECT_EQ(mode_of(f.prefix), 02775u);
  EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(package));
  // The new program prints nothing, while the old one printed "old". An empty string thus means
  // the new one ran and ended well; nullopt would mean that it failed.
  EXPECT_EQ(run(f.prefix / "bin" / "quorvel"), std::optional<std::string>(""));
  // The folders only the dropped icon was in go with it; an empty folder
  // that was there before stays.
  EXPECT_FALSE(fs::exists(f.prefix / "share" / "icons")) << "an emptied folder is left";
  EXPECT_TRUE(fs::is_directory(f.prefix / "share" / "empty-of-other"));
}

TEST(UpdateInstall, APrefixWithoutItsFileListIsRefused) {
  InstallFixture f;
  // Without the list the installer cannot tell its own files from those of other programs, so it
  // has nothing to go by when replacing or dropping files and must refuse.
  fs::remove(f.prefix / "share" / "quorvel" / "install-manifest");
  auto before = f.world();
  auto installed = f.install(testing::make_app_package("0.1.23"));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(),
            f.prefix.string() +
                " holds no share/quorvel/install-manifest: only a prefix made by Quorvel's own "
                "install rules can be updated");
  EXPECT_EQ(f.world(), before);
}

TEST(UpdateInstall, ThePrefixComesFromTheInstalledLayout) {
  testing::TempDir dir;
  fs::path prefix = dir.path() / "usr" / "local";
  write_file(prefix / "bin" / "quorvel", "", fs::perms(0755));
  write_file(prefix / "libexec" / "quorvel" / "quorvel-app", "", fs::perms(0755));
  write_file(dir.path() / "build" / "quorvel-app", "", fs::perms(0755));
  write_file(dir.path() / "build" / "bin" / "quorvel-app", "", fs::perms(0755));
  struct Case {
    fs::path exe;
    std::optional<fs::path> prefix;
  };
  // The prefix is only derived from a path ending in libexec/quorvel/quorvel-app. Builds, the
  // launcher in bin and a path of the right shape with no installed tree around it give an error.
  // The last case is of that kind: nothing was written at that place.
  for (const auto& c :
       std::vector<Case>{{prefix / "libexec" / "quorvel" / "quorvel-app", prefix},
                         {dir.path() / "build" / "quorvel-app", std::nullopt},
                         {dir.path() / "build" / "bin" / "quorvel-app", std::nullopt},
                         {prefix / "bin" / "quorvel", std::nullopt},
                         {dir.path() / "libexec" / "quorvel" / "quorvel-app", std::nullopt}}) {
    SCOPED_TRACE(c.exe.string());
    auto found = li::prefix_of(c.exe);
    EXPECT_EQ(found.has_value(), c.prefix.has_value());
    // Both sides are checked before they are read, as the expectation above does not stop the test
    // when only one of them holds a value.
    if (found && c.prefix) {
      EXPECT_EQ(*found, *c.prefix);
    }
    if (!found) {
      EXPECT_TRUE(found.error().ends_with("it cannot update itself")) << found.error();
    }
  }
  // The test program itself runs from a build folder.
  EXPECT_FALSE(li::running_prefix());
}

// A package of the next release with a few files more, one less and a
// changed program.
std::string next_release() {
  // Besides the added file there is one in share/applications, a folder the installed tree lacks.
  // An update therefore has to create a folder, and undoing it has to remove that folder again.
  // The files only-in-old and the icon are missing here, so they are the ones dropped.
  AppPackage p;
  p.extra = {testing::file_entry("share/quorvel/added", "added"),
             testing::file_entry("share/applications/quorvel.desktop", "[Desktop Entry]\n")};
  return testing::make_app_package(p);
}

TEST(UpdateInstall, AFailedStepPutsEveryOldFileBack) {
  // Each case breaks the install after the named step by taking away the
  // file the next step moves.
  for (const std::string after :
       {"staged", "placed bin/quorvel", "kept libexec/quorvel/quorvel-app",
        "placed share/applications/quorvel.desktop", "placed share/quorvel/VERSION"}) {
    SCOPED_TRACE(after);
    InstallFixture f;
    auto before = f.world();
    fs::path stage = f.dir.path() / "stage";
    fs::create_directories(stage);
    // The package is unpacked outside the prefix first; apply_tree is then given the finished
    // tree. This leaves out download and package checks, so that the steps of the replacement can
    // be disturbed one by one.
    ASSERT_TRUE(li::extract_package(f.loose_package(next_release()), stage));
    li::ApplyOptions options;
    bool broke = false;
    options.after_step = [&](std::string_view step) {
      // Acts once. Without the flag the callback could fire again at a later step with the same
      // name, and the way back would be disturbed as well as the way forward.
      if (step != after || broke) return;
      broke = true;
      // Whatever is staged next disappears, so its rename fails.
      for (auto it = fs::recursive_directory_iterator(f.prefix); it != fs::recursive_directory_iterator();
           ++it)
        if (it->path().filename().string().starts_with(".quorvel-new-")) {
          // Removes one staged file and stops, since a single missing file is enough for a later
          // rename to fail.
          fs::remove(it->path());
          break;
        }
    };
    auto applied = li::apply_tree(stage, f.prefix, options);
    // Makes sure that the named step was reached. If a step were renamed in the installer, the
    // case would otherwise break nothing, and this points to the reason.
    ASSERT_TRUE(broke);
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().starts_with("The update could not replace")) << applied.error();
    // Undoing restores contents, modes and folders: the new share/applications must be gone and
    // the dropped files be back.
    EXPECT_EQ(f.world(), before);
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
  }
}

TEST(UpdateInstall, AKillMidwayLeavesARunnableTreeThatTheNextCheckPutsRight) {
  struct Case {
    // The step after which the process is killed, spelled as the installer reports it.
    std::string after;
    bool new_tree;  // what the tree is once put right
  };
  // The tree an update that ran to its end leaves.
  std::map<std::string, std::string> updated;
  {
    // An update that is not disturbed gives the tree to compare with. The fixture is local to this
    // block, so only the snapshot outlives it; paths in it are relative, which makes it fit for
    // other prefixes.
    InstallFixture f;
    fs::path stage = f.dir.path() / "stage";
    fs::create_directories(stage);
    ASSERT_TRUE(li::extract_package(f.loose_package(next_release()), stage));
    ASSERT_TRUE(li::apply_tree(stage, f.prefix));
    updated = f.world();
  }
  // The commit is the turning point. A kill at any of the steps listed before "committed" is
  // answered by putting the old files back, from "journal" to the last drop; from "committed" on
  // the new tree stays and only the remaining kept copies are removed.
  for (const auto& c : std::vector<Case>{{"journal", false},
                                         // Staging: a new folder is made, then files beside their targets.
                                         {"staged bin/quorvel", false},
                                         {"staged share/applications/quorvel.desktop", false},
                                         {"staged", false},
                                         {"kept bin/quorvel", false},
                                         {"placed bin/quorvel", false},
                                         {"kept libexec/quorvel/quorvel-app", false},
                                         {"placed share/quorvel/install-manifest", false},
                                         {"dropped share/quorvel/only-in-old", false},
                                         {"dropped share/icons/hicolor/32x32/apps/quorvel.png", false},
                                         {"committed", true},
                                         // After the commit, while the kept copies go.
                                         {"discarded bin/quorvel", true},
                                         {"discarded share/quorvel/only-in-old", true}}) {
    SCOPED_TRACE(c.after);
    InstallFixture f;
    auto before = f.world();
    fs::path stage = f.dir.path() / "stage";
    fs::create_directories(stage);
    ASSERT_TRUE(li::extract_package(f.loose_package(next_release()), stage));
    // The install runs in a child so that it can be killed for real. After SIGKILL no destructor
    // and no undoing runs, so what lies on the disk is what a crash at that step would leave.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      li::ApplyOptions options;
      options.after_step = [&](std::string_view step) {
        // The child kills itself inside the callback, which places the stop exactly after the
        // step; a signal from the parent would come at some uncertain moment.
        if (step == c.after) ::raise(SIGKILL);
      };
      (void)li::apply_tree(stage, f.prefix, options);
      ::_exit(3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child exits with 3 when the step never came up. Checking for death by SIGKILL keeps such
    // a case from passing as a recovered one.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the install ran to its end";

    // Every file the program needs is there, old or new, so it starts.
    for (const auto& rel : {"bin/quorvel", "libexec/quorvel/quorvel-app", "share/quorvel/VERSION",
                            "share/quorvel/install-manifest"})
      EXPECT_TRUE(fs::exists(f.prefix / rel)) << rel;
    // An optional counts as true when it holds a value, even an empty text. Old and new launcher
    // print different things, and here either is accepted as long as it ends with status 0.
    EXPECT_TRUE(run(f.prefix / "bin" / "quorvel"));

    // The next check (or start) puts it right and sweeps the leftovers.
    auto s = f.settings();
    // Recovery works from the journal in the prefix alone. This installer is new and shares
    // nothing with the killed child.
    ASSERT_TRUE(f.installer(s)->tidy());
    // Put right means exactly one of the two trees: no staged or kept copy,
    // no folder the update made or emptied, and the journal gone.
    if (c.new_tree) {
      EXPECT_EQ(read_file(f.prefix / "share" / "quorvel" / "VERSION"), "0.1.23\n");
      EXPECT_EQ(f.world(), updated);
    } else {
      // Before the commit the staged copies are of no use any more: the old tree must come back
      // without new files or folders.
      EXPECT_EQ(f.world(), before);
    }
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
  }
}

// Runs `body` in a child with a mount namespace of its own, where a small
// tmpfs may be mounted; gives the child's report, empty when all held.
std::string in_own_mounts(const std::function<std::string()>& body) {
  // The child's expectations would be lost with it, so the body returns a text that travels
  // through this pipe. An empty text means success.
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    // The way for a caller without root. The ids are read before unshare, because inside the new
    // namespace they have no mapping until the map files are written.
    auto as_user_namespace = [] {
      uid_t uid = ::geteuid();
      gid_t gid = ::getegid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
      // The kernel accepts a gid map from an unprivileged process only after setgroups has been
      // denied, so this has to come before gid_map.
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
      return true;
    };
    // Tries a plain mount namespace first, which works for root, and goes on to a user namespace
    // when that is refused. The mounts are then made private, so that nothing mounted by the body
    // spreads to the rest of the machine.
    if (::unshare(CLONE_NEWNS) != 0 && !as_user_namespace())
      report = "cannot make a mount namespace for the full-disk case (needs root or user namespaces)";
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      report = std::string("cannot make mounts private: ") + std::strerror(errno);
    else
      report = body();
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[512];
  // Reads to the end of the pipe before waiting for the child. In the other order a report larger
  // than the pipe's buffer would block both sides. The end is only reached because the parent has
  // closed its own writing end.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that died by a signal may have written nothing. The text added here keeps an empty
  // report from being taken for success.
  if (!WIFEXITED(status)) return "the child died: " + report;
  return report;
}

TEST(UpdateInstall, AFullFileSystemLeavesTheOldFiles) {
  testing::TempDir dir;
  fs::path mount_point = dir.path() / "small";
  fs::create_directories(mount_point);
  // Everything that touches the small file system happens in the child, and each check returns a
  // text instead of using an expectation.
  std::string report = in_own_mounts([&]() -> std::string {
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
      return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    // The installed tree on the small file system, almost full.
    fs::path prefix = mount_point / "usr";
    // The tree is written by hand and not by InstallFixture, because it has to lie on the tmpfs,
    // which exists only inside the child.
    write_file(prefix / "bin" / "quorvel", "#!/bin/sh\necho old\n", fs::perms(0755));
    write_file(prefix / "libexec" / "quorvel" / "quorvel-app", "app 0.1.22\n", fs::perms(0755));
    write_file(prefix / "share" / "quorvel" / "VERSION", "0.1.22\n");
    write_file(
        prefix / "share" / "quorvel" / "install-manifest",
        "bin/quorvel\nlibexec/quorvel/quorvel-app\nshare/quorvel/VERSION\nshare/quorvel/install-manifest\n");
    write_file(prefix / "share" / "othertool" / "data.txt", "other");
    // Room for a few small files, not for the release's large one.
    write_file(mount_point / "filler", std::string(200 * 1024, 'f'));
    auto before = snapshot(prefix);
    // Unpacking takes place outside the tmpfs. It therefore succeeds, and the space runs out only
    // when files are staged beside their targets in the prefix.
    fs::path stage = dir.path() / "stage";
    fs::create_directories(stage);
    AppPackage p;
    // Of 256 KiB the filler takes 200, which leaves at most 56 KiB for the old tree and the staged
    // files. The 128 KiB file cannot fit whatever the order of staging.
    p.extra = {testing::file_entry("share/quorvel/large", std::string(128 * 1024, 'L'))};
    write_file(dir.path() / "p.tar.gz", testing::make_app_package(p));
    if (auto x = li::extract_package(dir.path() / "p.tar.gz", stage); !x) return "extract: " + x.error();
    auto applied = li::apply_tree(stage, prefix);
    if (applied) return "the install succeeded on a full file system";
    // The reason must be the full disk. Another failure would also leave the old files alone and
    // prove nothing about this case.
    if (applied.error().find("No space left on device") == std::string::npos)
      return "error: " + applied.error();
    auto after = snapshot(prefix);
    // This prefix is not a fixture's, so the lock file is taken out by hand, as world() does.
    after.erase("libexec/quorvel/.update-lock");
    if (after != before) return "the installed files changed";
    for (auto it = fs::recursive_directory_iterator(prefix); it != fs::recursive_directory_iterator(); ++it)
      if (it->path().filename().string().starts_with(".quorvel-")) return "left over: " + it->path().string();
    return "";
  });
  EXPECT_EQ(report, "");
}

// A stand-in for the privilege helper, written at test time.
fs::path helper(const fs::path& dir, const std::string& body) {
  auto path = dir / "pkexec-stand-in";
  // The script is the body after a shell line, and it receives the arguments pkexec would. The
  // stream closes at the end of the statement, before the script is run; Linux refuses to start a
  // file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  // Only the owner may run it. A test in which another user runs the script has to widen the mode
  // itself.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(UpdateInstall, PrivilegedInstallThroughTheHelper) {
  // One answer to the password prompt. The body "exec \"$@\"" runs the request just as it was
  // given, and a bare exit status plays a prompt that was turned down.
  struct Case {
    const char* name;
    std::optional<std::string> helper_body;  // nullopt: no helper on the machine
    bool succeeds;
    bool blocked = false;  // a folder stands where the update has a file
  };
  for (const auto& c : std::vector<Case>{{"granted", "exec \"$@\"", true},
                                         {"refused", "exit 127", false},
                                         {"cancelled", "exit 126", false},
                                         {"missing", std::nullopt, false},
                                         {"a step of the helper fails", "exec \"$@\"", false, true}}) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    f.install_helper();
    // The next release has a file at share/quorvel/added. A file cannot be renamed onto a folder,
    // so the helper starts its work, fails at this step and has to put everything back.
    if (c.blocked) fs::create_directories(f.prefix / "share" / "quorvel" / "added");
    auto s = f.settings();
    // Claims that the prefix cannot be written, which sends the installer to the helper even when
    // the tests run as root and could write there.
    s.writable = [](const fs::path&) { return false; };
    fs::path tools = f.dir.path() / "tools";
    fs::create_directories(tools);
    s.pkexec_candidates = {c.helper_body ? helper(tools, *c.helper_body) : tools / "none"};
    auto before = f.world();
    const std::string package = next_release();
    // The signature is made with the build's key because the helper checks the package itself. One
    // by the fixture's key would be refused there.
    auto installed = li::make(s)->install(f.package_file(package),
                                          testing::update_for("0.1.23", "", sign_with_build_key(package)));
    EXPECT_EQ(installed.has_value(), c.succeeds);
    if (c.succeeds) {
      EXPECT_EQ(read_file(f.prefix / "share" / "quorvel" / "VERSION"), "0.1.23\n");
      EXPECT_FALSE(fs::exists(f.prefix / "share" / "quorvel" / "only-in-old"));
      EXPECT_EQ(mode_of(f.prefix), 02775u);
      EXPECT_EQ(read_file(f.prefix / "bin" / "othertool"), "#!/bin/sh\necho other\n");
      // The script passes the request on without a change of user, so the new folder belongs to
      // root only when the test does. In that case its owner and its mode of 0755 are checked too.
      if (::geteuid() == 0) {
        struct stat st {};
        ::lstat((f.prefix / "share" / "applications").c_str(), &st);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
      }
    } else {
      // A refused prompt, a missing pkexec and a failing helper all end in the same text, so the
      // user sees one message whatever went wrong behind it.
      EXPECT_EQ(installed.error(), "Failed to move the new app into place");
      EXPECT_EQ(f.world(), before);
    }
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
  }
}

TEST(UpdateInstall, PrivilegedStepsNeedNoShell) {
  // The request is a list of arguments and not a command line: the folder "a b" stays part of one
  // argument without any quoting. The prefix is not among them, since the helper finds it from its
  // own place.
  auto update = testing::update_for("0.1.23", "", "c2lnbmF0dXJl");
  auto argv = li::privileged_install_argv("/usr/bin/pkexec", "/usr/libexec/quorvel/quorvel-update-helper",
                                          "/home/a b/.cache/package-1", update);
  EXPECT_EQ(argv,
            (std::vector<std::string>{"/usr/bin/pkexec", "/usr/libexec/quorvel/quorvel-update-helper",
                                      "install", "/home/a b/.cache/package-1", "0.1.23", "c2lnbmF0dXJl"}));
}

// Runs a program with these arguments and gives its exit status (-1: it
// did not exit by itself).
int run_status(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // posix_spawn takes pointers to char that are not const but does not write through them. The
  // strings in args have to live until the call, as only their addresses are stored, and the list
  // must end with a null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The first argument must be a path: this form of the call does not search PATH. A program that
  // cannot be started gives -1, like one ended by a signal.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UpdateHelper, RunDirectlyItInstallsOnlyASignedReleaseIntoItsOwnPrefix) {
  // Whoever can start the helper (any user, through pkexec) chooses its
  // arguments: none of them may choose what it installs or where.
  struct Case {
    const char* name;
    // The arguments after the helper's path; {package}, {signature}, {stage}
    // and {elsewhere} are filled in.
    std::vector<std::string> args;
    // Status 2 stands for arguments of the wrong form, such as an extra one, a relative path or a
    // malformed version. Status 1 stands for a well-formed request that is turned down because of
    // the package or the helper's own place.
    int status;  // 0: installed
    bool from_build_folder = false;
    bool folder_open_to_all = false;  // the helper's own folder writable by everyone
  };
  const std::vector<Case> cases = {
      {"the signed release", {"install", "{package}", "0.1.23", "{signature}"}, 0},
      {"an unpacked tree to copy", {"apply", "{stage}", "{prefix}"}, 2},
      {"a prefix named", {"install", "{package}", "0.1.23", "{signature}", "{elsewhere}"}, 2},
      {"an unsigned package", {"install", "{unsigned}", "0.1.23", "{signature}"}, 1},
      {"a package signed by another key", {"install", "{unsigned}", "0.1.23", "{other signature}"}, 1},
      {"another signed release than the one asked for", {"install", "{package}", "0.1.24", "{signature}"}, 1},
      {"a link to the package", {"install", "{link}", "0.1.23", "{signature}"}, 1},
      {"a pipe for the package", {"install", "{pipe}", "0.1.23", "{signature}"}, 1},
      {"a relative package path", {"install", "package.tar.gz", "0.1.23", "{signature}"}, 2},
      {"a version that is no release number", {"install", "{package}", "../0.1.23", "{signature}"}, 2},
      {"a helper outside an installed tree", {"install", "{package}", "0.1.23", "{signature}"}, 1, true},
      {"a helper whose folder anyone may change",
       {"install", "{package}", "0.1.23", "{signature}"},
       1,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    // Hides the function helper() within the loop; from here on the name means the path of the
    // installed helper.
    fs::path helper = f.install_helper();
    const std::string package = next_release();
    fs::path package_file = f.package_file(package);
    // The same release as far as its files go, but not the bytes that were signed.
    const std::string unsigned_package = testing::make_app_package(AppPackage{});
    // A valid release with the expected version, but different bytes from those signed. It fails
    // on the signature alone, with the signature of the other package as well as with one by the
    // fixture's key.
    fs::path unsigned_file = f.loose_package(unsigned_package);
    fs::path stage = f.dir.path() / "stage";
    fs::create_directories(stage);
    ASSERT_TRUE(li::extract_package(package_file, stage));
    fs::path elsewhere = f.dir.path() / "elsewhere";
    // A second complete prefix, which would be a fit target if the helper let an argument choose
    // one. It is compared at the end of each case.
    ASSERT_EQ(::system(("cp -a '" + f.prefix.string() + "' '" + elsewhere.string() + "'").c_str()), 0);
    fs::create_symlink(package_file, f.dir.path() / "link.tar.gz");
    ASSERT_EQ(::mkfifo((f.dir.path() / "pipe").c_str(), 0600), 0);
    // The keys stand for paths and signatures that differ from case to case, as each has a fixture
    // of its own.
    std::map<std::string, std::string> fill{{"{package}", package_file.string()},
                                            {"{unsigned}", unsigned_file.string()},
                                            {"{signature}", sign_with_build_key(package)},
                                            {"{other signature}", f.key.sign(unsigned_package)},
                                            {"{stage}", stage.string()},
                                            {"{prefix}", f.prefix.string()},
                                            {"{elsewhere}", elsewhere.string()},
                                            {"{link}", (f.dir.path() / "link.tar.gz").string()},
                                            {"{pipe}", (f.dir.path() / "pipe").string()}};
    std::vector<std::string> args{c.from_build_folder ? std::string(QUORVEL_UPDATE_HELPER) : helper.string()};
    // An argument that is not a key is passed as it stands, for example the version or the
    // relative path.
    for (const auto& a : c.args) args.push_back(fill.contains(a) ? fill[a] : a);
    // The mode is changed before the snapshot is taken, so that world() compares equal after the
    // refusal.
    if (c.folder_open_to_all) ::chmod(helper.parent_path().c_str(), 0777);
    auto before = f.world();
    auto elsewhere_before = snapshot(elsewhere);
    EXPECT_EQ(run_status(args), c.status);
    if (c.status == 0) {
      EXPECT_EQ(read_file(f.prefix / "share" / "quorvel" / "VERSION"), "0.1.23\n");
      EXPECT_EQ(read_file(f.prefix / "share" / "quorvel" / "added"), "added");
    } else {
      EXPECT_EQ(f.world(), before);
    }
    EXPECT_EQ(snapshot(elsewhere), elsewhere_before);
    // The package remains after success and refusal alike: it belongs to the caller, and the
    // helper works on a copy. Nothing else may be left.
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{fs::path(package_file).string()});
  }
}

TEST(UpdateInstall, AReadOnlyPrefixIsReportedWithoutAPasswordPrompt) {
  InstallFixture f;
  f.install_helper();
  auto s = f.settings();
  fs::path tools = f.dir.path() / "tools";
  fs::create_directories(tools);
  const fs::path asked = f.dir.path() / "asked";
  // The script leaves a mark before it passes the request on, so a prompt would be noticed even if
  // the install failed afterwards.
  s.pkexec_candidates = {helper(tools, "touch '" + asked.string() + "'\nexec \"$@\"")};
  const std::string package = next_release();
  const fs::path file = f.package_file(package);
  const auto update = testing::update_for("0.1.23", "", sign_with_build_key(package));
  auto before = f.world();
  // The prefix bind-mounted read-only over itself, in mounts of the child's
  // own. A remount keeps the flags the mount already has: in a user
  // namespace they cannot be dropped.
  struct statvfs mounted {};
  ASSERT_EQ(::statvfs(f.prefix.c_str(), &mounted), 0);
  // Collects the mount flags the prefix already has, translated from the names statvfs uses to
  // those mount expects. For a prefix on a nosuid mount, ST_NOSUID adds MS_NOSUID. Without them
  // the remount is refused in a user namespace.
  unsigned long kept = 0;
  for (auto [st, ms] : std::vector<std::pair<unsigned long, unsigned long>>{{ST_NOSUID, MS_NOSUID},
                                                                            {ST_NODEV, MS_NODEV},
                                                                            {ST_NOEXEC, MS_NOEXEC},
                                                                            {ST_NOATIME, MS_NOATIME},
                                                                            {ST_NODIRATIME, MS_NODIRATIME},
                                                                            {ST_RELATIME, MS_RELATIME}})
    if (mounted.f_flag & st) kept |= ms;
  std::string report = in_own_mounts([&]() -> std::string {
    // Two calls are needed, because Linux ignores the read-only flag when the bind mount is made
    // and applies it only on the remount.
    if (::mount(f.prefix.c_str(), f.prefix.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount(nullptr, f.prefix.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kept, nullptr) != 0)
      return std::string("cannot bind-mount the prefix read-only: ") + std::strerror(errno);
    auto installed = li::make(s)->install(file, update);
    return installed ? "installed on a read-only file system" : "error: " + installed.error();
  });
  ASSERT_TRUE(report.starts_with("error: ")) << report;
  // The install ran in the child, so its host's state is lost with it. The error is handed to the
  // parent's updater here, without the 7 characters of "error: ", to see what the dialog makes of
  // it.
  updater::fail(f.host, report.substr(7));
  ASSERT_TRUE(f.settle_on("error"));
  EXPECT_EQ(f.shown()->title, "Update failed");
  EXPECT_EQ(f.shown()->detail,
            f.prefix.string() + " is on a read-only file system; the update cannot be installed there");
  EXPECT_FALSE(fs::exists(asked)) << "an administrator's password was asked for";
  EXPECT_EQ(f.world(), before);
  // The prefix is writable again here, because the mount existed only in the child. The package is
  // gone as well, though the install failed.
  EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
}

// Reads NUL-ended fields from a descriptor until `done` holds or `limit`
// passes; false when the other end went away or the time ran out.
bool read_fields(int fd, std::vector<std::string>& fields, const std::function<bool()>& done,
                 std::chrono::milliseconds limit) {
  // Holds the part of a field that has come in without its end. From "2", NUL, "install", NUL,
  // "/ho" the first two become fields, and "/ho" waits for the next read.
  std::string pending;
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout and an interrupted poll are treated alike: the loop goes round, and the time left
    // decides whether to go on.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\0'); end != std::string::npos; end = pending.find('\0')) {
      fields.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  return true;
}

// Forks a child that becomes `user` (no other groups) and runs `body`;
// gives its pid.
pid_t as_user(const passwd& user, const std::function<int()>& body) {
  pid_t pid = ::fork();
  // The parent returns here, also with -1 when the fork failed; only the child goes on.
  if (pid != 0) return pid;
  // The order matters: groups first, then the group, then the user. Once the user id is changed,
  // the process no longer has the right to change the others. The child leaves through _exit, so
  // it neither runs the test program's teardown nor removes the fixture's folder.
  if (::setgroups(0, nullptr) != 0 || ::setgid(user.pw_gid) != 0 || ::setuid(user.pw_uid) != 0) ::_exit(120);
  ::_exit(body());
}

TEST(UpdatePrivileged, AUserRacingThePromptGetsNothingOfItsOwnInstalled) {
  // A prefix owned by root, the app running as the ordinary user nobody,
  // and a process of that user at work while the password prompt waits.
  // No polkit agent runs here, so pkexec is a stand-in that hands its
  // request to this test, which plays the agent: it lets the racer do its
  // work while the "prompt" is up, then runs the installed helper as root
  // with exactly the arguments the app gave, as pkexec would.
  ASSERT_EQ(::geteuid(), 0u)
      << "this test needs root: it makes a root-owned prefix and runs the app as nobody";
  passwd* found = ::getpwnam("nobody");
  ASSERT_NE(found, nullptr) << "the user nobody is needed to run the app as an ordinary user";
  // Copied because getpwnam returns static storage that a later call may overwrite. Only the two
  // ids are used afterwards, not the strings.
  const passwd user = *found;
  // What the second process changes while the prompt is open: an unpacked tree in the cache, the
  // package under its name, the bytes of the same file, or the name turned into a link.
  enum class Race { Unpacked, Unsigned, InPlace, Link };
  struct Case {
    const char* name;
    Race race;
    // Only the swapped unpacked copy leaves the install standing, because the helper is given the
    // package and its signature and never reads that copy. In the other cases the package itself
    // no longer matches the signature.
    bool installs;
  };
  for (const auto& c :
       std::vector<Case>{{"the unpacked copy swapped", Race::Unpacked, true},
                         {"the package replaced by an unsigned one", Race::Unsigned, false},
                         {"the package rewritten in place", Race::InPlace, false},
                         {"the package replaced by a link to a root-only file", Race::Link, false}}) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    f.install_helper();
    ::chmod(f.prefix.c_str(), 0755);
    const fs::path home = f.dir.path() / "home";
    // Has to be set before package_file() and settings() are called, as both take the cache's path
    // from this member.
    f.cache = home / "cache";
    fs::create_directories(f.cache);
    for (const auto& d : {home, f.cache}) ASSERT_EQ(::chown(d.c_str(), user.pw_uid, user.pw_gid), 0);
    const std::string package = next_release();
    const fs::path package_file = f.package_file(package);
    ASSERT_EQ(::chown(package_file.c_str(), user.pw_uid, user.pw_gid), 0);
    // What the racer brings: its own program and an `ls` for root to run.
    AppPackage evil;
    // Adds a bin/ls that no signed release has. If it turns up in the prefix, files from the wrong
    // package were installed.
    evil.extra = {testing::file_entry("bin/ls", "#!/bin/sh\necho owned\n", 0755)};
    const fs::path evil_file = f.dir.path() / "evil.tar.gz";
    write_file(evil_file, testing::make_app_package(evil));
    const fs::path secret = f.dir.path() / "secret";
    // Readable by root alone. A helper that followed the link would open it with rights the user
    // does not have.
    write_file(secret, "root only\n", fs::perms(0600));

    // The stand-in pkexec and its two pipes to this test.
    const fs::path request = f.dir.path() / "request", answer = f.dir.path() / "answer";
    for (const auto& p : {request, answer}) {
      // mkfifo cuts the mode down by the umask, so it is widened in a second step; the script runs
      // as nobody and must read one pipe and write the other.
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
      ::chmod(p.c_str(), 0666);
    }
    fs::path tools = f.dir.path() / "tools";
    fs::create_directories(tools);
    auto s = f.settings();
    // The script writes the number of its arguments and then each of them, every one ended by NUL,
    // so spaces and line breaks survive. It then waits for a line with a number and exits with it,
    // which is how the app learns the result.
    s.pkexec_candidates = {helper(tools, "printf '%s\\0' \"$#\" \"$@\" > '" + request.string() +
                                             "'\nread code < '" + answer.string() + "'\nexit \"$code\"")};
    // helper() gives the right to run the script to its owner alone, and here the app that starts
    // it is nobody.
    fs::permissions(s.pkexec_candidates[0], fs::perms(0755));
    // Both held open here, so neither side ever blocks on opening them.
    int request_fd = ::open(request.c_str(), O_RDWR | O_CLOEXEC);
    int answer_fd = ::open(answer.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(request_fd, 0);
    ASSERT_GE(answer_fd, 0);
    int result_pipe[2];
    ASSERT_EQ(::pipe2(result_pipe, O_CLOEXEC), 0);
    auto before = f.world();

    // The app, as the user: unpacks and checks, then asks.
    const auto update = testing::update_for("0.1.23", "", sign_with_build_key(package));
    // The result is written with a closing NUL, which is what read_fields() needs to see a
    // complete field. An error text from install() is passed on in the same way as "ok".
    pid_t app = as_user(user, [&] {
      auto installed = li::make(s)->install(package_file, update);
      std::string out = installed ? std::string("ok") : installed.error();
      out.push_back('\0');
      return ::write(result_pipe[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
    });
    ASSERT_GT(app, 0);
    ::close(result_pipe[1]);

    // The prompt is up once the request is in.
    std::vector<std::string> asked;
    // The first field is the number of arguments that follow. The request has 5, the helper's
    // path, "install", the package, the version and the signature, so it is complete at 6 fields.
    ASSERT_TRUE(read_fields(
        request_fd, asked, [&] { return !asked.empty() && asked.size() == std::stoul(asked[0]) + 1; },
        std::chrono::seconds(120)))
        << "the app never asked for the administrator's password";
    // Without the count the list is an argument list that begins with the helper's path.
    asked.erase(asked.begin());

    // The racer swaps what it can reach while the prompt waits.
    pid_t racer = as_user(user, [&]() -> int {
      std::error_code ec;
      switch (c.race) {
        case Race::Unpacked: {
          // Whatever unpacked copy the user can write: the app's, or one
          // made for a helper that would read it.
          std::vector<fs::path> stages;
          for (const auto& e : fs::directory_iterator(f.cache, ec))
            if (e.path().filename().string().starts_with("stage-")) stages.push_back(e.path());
          // When the app has left no unpacked tree, the process makes one under a name that fits,
          // so the case still has something to offer to a helper that would look for it.
          if (stages.empty()) stages.push_back(f.cache / "stage-race");
          for (const auto& stage : stages) {
            fs::create_directories(stage, ec);
            if (!li::extract_package(evil_file, stage)) return 2;
          }
          return 0;
        }
        case Race::Unsigned:
          // Removing and copying gives a new file under the old name. A descriptor opened earlier
          // would still see the old content.
          fs::remove(package_file, ec);
          fs::copy_file(evil_file, package_file, ec);
          return ec ? 2 : 0;
        case Race::InPlace: {
          // Opened for reading and writing, so the file is not cut to zero and stays the same
          // file. A descriptor already open on it sees the changed bytes, unlike in the case
          // above.
          std::ofstream out(package_file, std::ios::binary | std::ios::in | std::ios::out);
          out.seekp(0);
          out << read_file(evil_file);
          return out ? 0 : 2;
        }
        case Race::Link:
          fs::remove(package_file, ec);
          fs::create_symlink(secret, package_file, ec);
          return ec ? 2 : 0;
      }
      return 3;
    });
    int racer_status = 0;
    ASSERT_EQ(::waitpid(racer, &racer_status, 0), racer);
    // Without this check a swap that failed would leave the right package in place, and the case
    // would not test what its name says.
    ASSERT_TRUE(WIFEXITED(racer_status) && WEXITSTATUS(racer_status) == 0)
        << "the racer could not do its work";

    // Granted: the request runs as root, with pkexec's bare environment.
    ASSERT_FALSE(asked.empty());
    std::vector<char*> argv;
    for (auto& a : asked) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is PATH and nothing else, so the helper cannot rely on variables such as
    // HOME.
    std::string path_var = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path_var.data(), nullptr};
    pid_t run = 0;
    // This process is root, so the helper runs as root without a further step.
    ASSERT_EQ(posix_spawn(&run, argv[0], nullptr, nullptr, argv.data(), envp), 0) << asked[0];
    int run_status = 0;
    ::waitpid(run, &run_status, 0);
    // Turns the end of the helper into the script's exit status. One that was killed is reported
    // as 127, like a refused prompt. The line break is needed because the shell's read waits for a
    // whole line.
    std::string code = std::to_string(WIFEXITED(run_status) ? WEXITSTATUS(run_status) : 127) + "\n";
    ASSERT_EQ(::write(answer_fd, code.data(), code.size()), static_cast<ssize_t>(code.size()));

    std::vector<std::string> result;
    // Waits for the app's result with a limit, so an app that hangs ends the test instead of
    // blocking it.
    ASSERT_TRUE(read_fields(
        result_pipe[0], result, [&] { return !result.empty(); }, std::chrono::seconds(120)));
    int app_status = 0;
    ::waitpid(app, &app_status, 0);
    for (int fd : {request_fd, answer_fd, result_pipe[0]}) ::close(fd);

    if (c.installs) {
      EXPECT_EQ(result[0], "ok");
      // Exactly the signed release's files, all root's.
      fs::path signed_tree = f.dir.path() / "signed";
      fs::create_directories(signed_tree);
      ASSERT_TRUE(li::extract_package(f.loose_package(package), signed_tree));
      // The names come from the list in the signed package and the contents are compared with it,
      // so the prefix cannot confirm itself.
      auto listed = li::read_file_list(signed_tree / "share" / "quorvel" / "install-manifest");
      ASSERT_TRUE(listed);
      for (const auto& rel : *listed) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(read_file(f.prefix / rel), read_file(signed_tree / rel));
      }
    } else {
      EXPECT_EQ(result[0], "Failed to move the new app into place");
      EXPECT_EQ(f.world(), before);
      // Hands the text to the updater of this process, since the app's own run was in a child
      // without the dialog.
      updater::fail(f.host, result[0]);
      ASSERT_TRUE(f.settle_on("error"));
      EXPECT_EQ(f.shown()->title, "Update failed");
    }
    // Checked in each case, including the one that installs.
    EXPECT_FALSE(fs::exists(f.prefix / "bin" / "ls"));
    for (auto it = fs::recursive_directory_iterator(f.prefix); it != fs::recursive_directory_iterator();
         ++it) {
      // Goes over the whole prefix and not just the listed files, so a file or folder that came to
      // belong to nobody is found wherever it lies. The search for copies is limited to the
      // prefix, because the second process may leave trees in the cache.
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      EXPECT_EQ(st.st_uid, 0u) << it->path();
      EXPECT_FALSE(it->path().filename().string().starts_with(".quorvel-")) << it->path();
    }
  }
}

TEST(UpdateInstall, LeftoversOfEarlierAttemptsGoAtTheNextCheck) {
  InstallFixture f;
  auto before = f.world();
  // A kill during unpacking, one during staging, and an unpacked tree that
  // an earlier version's installer left beside the prefix.
  write_file(f.cache / "package-abc", "partial");
  // The folder's name begins with "stage-", which marks an unpacked tree in the cache; the staged
  // file in the next line is marked by its ".quorvel-new-" start.
  write_file(f.cache / "stage-abc" / "bin" / "quorvel", "partial");
  write_file(f.prefix / "bin" / ".quorvel-new-0123-quorvel", "partial");
  write_file(f.dir.path() / ".quorvel-update-XYZ" / "bin" / "quorvel", "partial");
  write_file(f.dir.path() / ".quorvel-old-XYZ" / "bin" / "othertool", "maybe the only copy");
  UpdaterFixture& u = f;
  // No server answers at this address, so the check itself fails. The leftovers must go all the
  // same.
  u.config.endpoints = {testing::unreachable_url("/latest.json")};
  u.register_config();
  f.installer(f.settings());
  updater::run_check(f.host, true);
  // The check goes on while the host is pumped, so both conditions are waited for: the check is
  // over and the sweep has happened.
  ASSERT_TRUE(f.host.pump_until([&] { return !f.state->busy.load() && f.leftovers().empty(); }));
  EXPECT_EQ(f.world(), before);
  // The two folders beside the prefix are treated differently. An unpacked tree can be made again
  // and is removed, while the old copy may hold another program's only files and stays.
  EXPECT_FALSE(fs::exists(f.dir.path() / ".quorvel-update-XYZ"));
  EXPECT_TRUE(fs::exists(f.dir.path() / ".quorvel-old-XYZ" / "bin" / "othertool"));
}

// A run of the helper whose standard error is read as it comes.
class HelperRun {
 public:
  // The caller decides the whole environment; by default it is PATH alone. If the pipe cannot be
  // made, the object keeps pid -1 and finish() gives -1.
  HelperRun(const std::vector<std::string>& args, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both ends of the pipe close when the helper starts; the copy made here as its standard error
    // does not. The parent then closes its own writing end, without which reading would never
    // reach the end.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    err_fd_ = fds[0];
  }
  ~HelperRun() {
    // Covers a test that stops early: the helper is ended and waited for before the fixture's
    // folder goes. After finish() the pid is -1, so a number the system may have given to another
    // process is not signalled.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  pid_t pid() const { return pid_; }
  // Reads standard error until it holds `text` or the helper ends.
  bool said(std::string_view text) {
    // What was read is kept, so a text that has already come in is found without reading again,
    // and err() still holds everything.
    while (err_.find(text) == std::string::npos) {
      char buffer[4096];
      ssize_t n = ::read(err_fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      err_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  // The exit status once it ended, with all it wrote.
  int finish() {
    if (pid_ <= 0) return -1;
    // The text asked for is one the helper does not write, so the call reads to the end and
    // returns false. Emptying the pipe before waitpid keeps a helper with much to say from
    // blocking on it.
    while (said("\x01never\x01")) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& err() const { return err_; }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string err_;
};

passwd ordinary_user() {
  passwd* found = ::getpwnam("nobody");
  // Throws because a function that returns a value cannot use the fatal assertions; the test then
  // fails with this text.
  if (!found) throw std::runtime_error("the user nobody is needed to play an ordinary user");
  return *found;
}

// A root-owned fixture prefix with the installed helper and a signed package
// of the next release in the cache.
struct RootPrefix : InstallFixture {
  fs::path helper;
  // The members are initialised in the order they stand here, and the signature is made from the
  // package, so the package must stay above it.
  std::string package = next_release();
  fs::path package_path;
  std::string signature = sign_with_build_key(package);
  RootPrefix() {
    helper = install_helper();
    ::chmod(prefix.c_str(), 0755);
    package_path = package_file(package);
  }
  // The signature is always the member's. A test that passes another package and wants it accepted
  // as signed has to set that member first.
  std::vector<std::string> install_args(const fs::path& file, const std::string& version = "0.1.23") {
    return {helper.string(), "install", file.string(), version, signature};
  }
  std::vector<std::string> install_args() { return install_args(package_path); }
};

// The tree one uninterrupted run of the helper leaves.
std::map<std::string, std::string> tree_after_one_update() {
  RootPrefix f;
  // Uses the real helper, so the result includes the owners' and modes' effects of a privileged
  // run. Tests compare the outcome of interrupted or doubled runs with it.
  HelperRun run(f.install_args());
  EXPECT_EQ(run.finish(), 0) << run.err();
  return f.world();
}

TEST(UpdateHelper, WorksOnlyInATreeThatRootAloneCanChange) {
  ASSERT_EQ(::geteuid(), 0u) << "this test needs root: it runs the helper as root against a user's folders";
  const passwd user = ordinary_user();
  // Who may change what: the prefix, the folder above it, one folder inside it, a prefix whose
  // user has prepared a list and a link, and one where a folder is exchanged during the run.
  enum class Setup { UsersPrefix, UsersParent, UsersShare, PlantedListAndLink, LibexecSwappedWhileRunning };
  struct Case {
    const char* name;
    Setup setup;
    std::string named;  // the folder the refusal names, below the fixture's folder
  };
  for (const auto& c : std::vector<Case>{
           {"the prefix is the user's", Setup::UsersPrefix, "usr"},
           {"a folder above the prefix is the user's", Setup::UsersParent, ""},
           {"share is the user's", Setup::UsersShare, "usr/share"},
           {"a planted list and a link out", Setup::PlantedListAndLink, "usr"},
           {"libexec swapped while the helper runs", Setup::LibexecSwappedWhileRunning, "usr"}}) {
    SCOPED_TRACE(c.name);
    RootPrefix f;
    // Lies outside the prefix and stands for a file the helper must not reach through links or
    // lists. It is read again at the end of each case.
    const fs::path victim = f.dir.path() / "victim";
    write_file(victim / "secret", "root only\n", fs::perms(0600));
    // Gives one path to the user, not what lies below it. The folders deeper down remain root's,
    // so each case tests the owner of just the folders named.
    auto give = [&](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), user.pw_uid, user.pw_gid), 0); };
    switch (c.setup) {
      case Setup::UsersPrefix: give(f.prefix); break;
      case Setup::UsersParent: give(f.dir.path()); break;
      case Setup::UsersShare: give(f.prefix / "share"); break;
      case Setup::PlantedListAndLink:
      case Setup::LibexecSwappedWhileRunning:
        give(f.prefix);
        give(f.prefix / "share");
        break;
    }
    if (c.setup == Setup::PlantedListAndLink) {
      // The user's own list in a share/quorvel of its own, naming a file
      // through a link to a root-only folder elsewhere.
      pid_t planter = as_user(user, [&] {
        std::error_code ec;
        // The user owns share and may therefore rename the folder in it, although share/quorvel
        // itself is root's. That is how a list of the user's own gets to the place where the
        // helper reads it.
        fs::rename(f.prefix / "share" / "quorvel", f.prefix / "share" / "quorvel-was", ec);
        if (ec) return 2;
        fs::create_directories(f.prefix / "share" / "quorvel", ec);
        std::ofstream(f.prefix / "share" / "quorvel" / "install-manifest")
            << "bin/quorvel\nv/secret\nshare/quorvel/install-manifest\n";
        std::ofstream(f.prefix / "share" / "quorvel" / "VERSION") << "0.1.22\n";
        // With this link the entry "v/secret" of the planted list leads out of the prefix to the
        // file in victim. An update that went by the list would replace or drop that file.
        fs::create_symlink(victim, f.prefix / "v", ec);
        return ec ? 2 : 0;
      });
      int status = 0;
      ::waitpid(planter, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the user could not plant its files";
    }
    fs::path evil = f.prefix / "libexec-evil";
    if (c.setup == Setup::LibexecSwappedWhileRunning) {
      // A second libexec with its own quorvel-app, all of it the user's. It is the other half of
      // the exchange below.
      write_file(evil / "quorvel" / "quorvel-app", "evil\n", fs::perms(0755));
      for (const auto& p : {evil, evil / "quorvel", evil / "quorvel" / "quorvel-app"}) give(p);
    }
    auto before = f.world();
    pid_t racer = -1;
    if (c.setup == Setup::LibexecSwappedWhileRunning)
      racer = as_user(user, [&] {
        // Swaps until the test stops it; at least once.
        for (long i = 0;; ++i)
          (void)::syscall(SYS_renameat2, AT_FDCWD, (f.prefix / "libexec").c_str(), AT_FDCWD, evil.c_str(),
                          RENAME_EXCHANGE);
        return 0;
      });
    // Started from the file itself, whichever name it has at the moment.
    auto args = f.install_args();
    // The descriptor keeps pointing to the helper's file whatever its path is at the moment. A
    // path could lead to the other folder, which holds no helper, when the program is started.
    int exe = ::open(f.helper.c_str(), O_PATH);
    ASSERT_GE(exe, 0);
    if (racer > 0) args[0] = "/proc/self/fd/" + std::to_string(exe);
    HelperRun run(args);
    // Waits for the helper before the other process is stopped, so the exchange goes on during the
    // whole run.
    const int status = run.finish();
    ::close(exe);
    if (racer > 0) {
      ::kill(racer, SIGKILL);
      ::waitpid(racer, nullptr, 0);
    }
    EXPECT_EQ(status, 1) << run.err();
    const fs::path named = c.named.empty() ? f.dir.path() : f.dir.path() / c.named;
    // A swap at the very start leaves the helper running from the user's
    // folder, which is no installed tree either.
    const bool swapped_at_start =
        c.setup == Setup::LibexecSwappedWhileRunning &&
        run.err().find("libexec-evil/quorvel/quorvel-update-helper is not an installed copy") !=
            std::string::npos;
    if (!swapped_at_start) {
      EXPECT_NE(run.err().find(named.string() + " can be changed by users other than root"),
                std::string::npos)
          << run.err();
    }
    // Neither read nor replaced through the link: the content must be as it was written.
    EXPECT_EQ(read_file(victim / "secret"), "root only\n");
    if (c.setup == Setup::LibexecSwappedWhileRunning) {
      // Whichever way round the racer left them, nothing new is in either.
      for (const auto& dir : {f.prefix, evil})
        for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
          EXPECT_FALSE(it->path().filename().string().starts_with(".quorvel-")) << it->path();
      EXPECT_FALSE(fs::exists(f.prefix / "share" / "quorvel" / "added"));
    } else {
      EXPECT_EQ(f.world(), before);
    }
  }
}

TEST(UpdateInstall, ATreeTheHelperWouldRefuseIsReportedWithoutAPasswordPrompt) {
  // The user's own share/ in a prefix whose libexec/quorvel is root's: the
  // app, which runs as the user, tells before anyone types a password.
  ASSERT_EQ(::geteuid(), 0u) << "this test needs root: it makes a root-owned prefix with a user's folder";
  const passwd user = ordinary_user();
  RootPrefix f;
  // share becomes the user's, while libexec/quorvel, where the helper lies, stays root's. Looking
  // at the helper's folder alone would find nothing wrong.
  ASSERT_EQ(::chown((f.prefix / "share").c_str(), user.pw_uid, user.pw_gid), 0);
  auto s = f.settings();
  s.writable = [](const fs::path&) { return false; };
  fs::path tools = f.dir.path() / "tools";
  fs::create_directories(tools);
  const fs::path asked = f.dir.path() / "asked";
  // As in the read-only test, the script leaves a mark when it is started, so a prompt cannot go
  // unnoticed.
  s.pkexec_candidates = {helper(tools, "touch '" + asked.string() + "'\nexec \"$@\"")};
  auto before = f.world();
  auto installed = li::make(s)->install(f.package_path, testing::update_for("0.1.23", "", f.signature));
  ASSERT_FALSE(installed);
  // The folder named is share and not the prefix, so the user learns which one to put right.
  EXPECT_EQ(installed.error(),
            (f.prefix / "share").string() +
                " can be changed by users other than root; the update is not installed there");
  EXPECT_FALSE(fs::exists(asked)) << "an administrator's password was asked for";
  EXPECT_EQ(f.world(), before);
}

TEST(UpdateHelper, RefusesAReleaseThatIsNotNewerThanTheInstalledOne) {
  // An older release, the same one and a pre-release of it, which ranks below the release itself.
  // "Not newer" thus includes equal.
  for (const std::string version : {"0.1.21", "0.1.22", "0.1.22-rc.1"}) {
    SCOPED_TRACE(version);
    RootPrefix f;
    const std::string old_package = testing::make_app_package(version);
    // Signed with the right key and asked for under its own version, so signature and name are in
    // order and the refusal can only come from the comparison with the installed version.
    f.signature = sign_with_build_key(old_package);
    auto before = f.world();
    HelperRun run(f.install_args(f.package_file(old_package), version));
    EXPECT_EQ(run.finish(), 1);
    EXPECT_NE(run.err().find("The update package is release " + version +
                             ", which is not newer than the installed 0.1.22"),
              std::string::npos)
        << run.err();
    EXPECT_EQ(f.world(), before);
    EXPECT_EQ(read_file(f.prefix / "share" / "quorvel" / "VERSION"), "0.1.22\n");
  }
}

TEST(UpdateHelper, TwoHelpersOnOnePrefixMakeOneUpdate) {
  // Made first, in a prefix of its own, as the result both parts below must reach.
  const auto updated = tree_after_one_update();
  {
    SCOPED_TRACE("both started at once");
    RootPrefix f;
    HelperRun first(f.install_args());
    HelperRun second(f.install_args());
    // Which of the two gets the lock first is open, so the statuses are compared without regard to
    // order: one installs, and the other then finds 0.1.23 already there.
    std::multiset<int> statuses{first.finish(), second.finish()};
    EXPECT_EQ(statuses, (std::multiset<int>{0, 1})) << first.err() << second.err();
    EXPECT_NE((first.err() + second.err()).find("which is not newer than the installed 0.1.23"),
              std::string::npos)
        << first.err() << second.err();
    EXPECT_EQ(f.world(), updated);
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{f.package_path.string()});
  }
  {
    SCOPED_TRACE("the second starts while the first is staging");
    RootPrefix f;
    fs::path stage = f.dir.path() / "stage";
    fs::create_directories(stage);
    ASSERT_TRUE(li::extract_package(f.loose_package(f.package), stage));
    // One pipe for each direction: the child reports through "staged" that it has stopped, and the
    // test lets it go on through "go".
    int go[2], staged[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(staged), 0);
    // The first run: holds the lock and a work folder, and stops after
    // staging until the test lets it go on.
    pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
      auto tree = li::open_owned_prefix(f.prefix, 0);
      if (!tree) ::_exit(10);
      // A wait of zero gives up at once. Nothing else holds the lock yet, so a failure here is a
      // fault in the setup, and the exit codes 10, 11 and 12 tell the steps apart.
      auto lock = li::lock_prefix(*tree, std::chrono::milliseconds(0));
      if (!lock) ::_exit(11);
      // A folder such as a running helper has. If the second run swept leftovers before it had the
      // lock, this one would be gone.
      fs::create_directories(f.prefix / "libexec" / "quorvel" / ".quorvel-work-first" / "tree");
      li::ApplyOptions options;
      options.owned_by_root = true;
      options.owned_only = true;
      options.after_step = [&](std::string_view step) {
        // Stops once all files are staged and before the first one is replaced, with the journal
        // written and the lock held.
        if (step != "staged") return;
        char c = 's';
        (void)!::write(staged[1], &c, 1);
        (void)!::read(go[0], &c, 1);
      };
      auto applied = li::apply_tree_at(stage, *tree, options);
      // Removed by hand, because the child calls the installer's functions directly and no helper
      // clears the folder for it.
      fs::remove_all(f.prefix / "libexec" / "quorvel" / ".quorvel-work-first");
      ::_exit(applied ? 0 : 12);
    }
    char c = 0;
    ASSERT_EQ(::read(staged[0], &c, 1), 1) << "the first run never staged";
    HelperRun second(f.install_args());
    // Returns as soon as the message is there, so the checks below are made while the second run
    // is waiting.
    ASSERT_TRUE(second.said("another update of " + f.prefix.string() + " is running; waiting"))
        << second.err();
    // While it waits, the first run's work is untouched.
    EXPECT_TRUE(fs::exists(f.prefix / "libexec" / "quorvel" / ".quorvel-work-first" / "tree"));
    EXPECT_TRUE(fs::exists(f.prefix / "share" / "quorvel" / ".update-journal"));
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    int status = 0;
    ::waitpid(first, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The waiting run looks at the installed version after it gets the lock. The first run has
    // made it 0.1.23 by then, so there is nothing newer to install.
    EXPECT_EQ(second.finish(), 1);
    EXPECT_NE(second.err().find("which is not newer than the installed 0.1.23"), std::string::npos)
        << second.err();
    for (int fd : {go[0], go[1], staged[0], staged[1]}) ::close(fd);
    EXPECT_EQ(f.world(), updated);
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{f.package_path.string()});
  }
}

TEST(UpdateHelper, LoadsNoOpenSSLConfigurationOfItsCaller) {
  testing::TempDir dir;
  const fs::path module = dir.path() / "probe.so";
  fs::copy_file(QUORVEL_OPENSSL_PROBE, module);
  const fs::path conf = dir.path() / "openssl.cnf";
  // Tells OpenSSL to load the probe module as a provider when it starts, for a program that takes
  // its configuration from the environment.
  write_file(conf,
             "openssl_conf = init\n[init]\nproviders = providers\n[providers]\nprobe = probe\n"
             "[probe]\nmodule = " +
                 module.string() + "\nactivate = 1\n");
  // The module leaves a file with the process id in its name, so loads by the openssl program and
  // by the helper can be told apart.
  auto loaded_by = [&](pid_t pid) {
    return fs::exists(module.string() + ".loaded-by-" + std::to_string(pid));
  };
  // The configuration does load the module into a program that reads it.
  HelperRun reader({"/usr/bin/openssl", "version"}, {"OPENSSL_CONF=" + conf.string()});
  // Kept now because finish() resets the pid, and the file is looked for after the program has
  // ended.
  const pid_t reader_pid = reader.pid();
  reader.finish();
  ASSERT_TRUE(loaded_by(reader_pid)) << "the probe module is not loaded by the configuration (is openssl "
                                        "installed?); the test proves nothing";

  RootPrefix f;
  // The same variable that worked for openssl, together with the folder the module lies in, is
  // given to the helper. The install must succeed without the module.
  HelperRun run(f.install_args(), {"PATH=/usr/bin:/bin", "OPENSSL_CONF=" + conf.string(),
                                   "OPENSSL_MODULES=" + dir.path().string()});
  const pid_t pid = run.pid();
  EXPECT_EQ(run.finish(), 0) << run.err();
  EXPECT_FALSE(loaded_by(pid)) << "the helper loaded a module its caller named";
  EXPECT_EQ(read_file(f.prefix / "share" / "quorvel" / "VERSION"), "0.1.23\n");
}

TEST(UpdateHelper, EveryUnsuitablePackageGetsOneTextAndOnlyFilesAreOpened) {
  ASSERT_EQ(::geteuid(), 0u) << "this test needs root: it makes root-only files and a device node";
  // The whole output is compared. Since a missing path and an existing file in a root-only folder
  // give the same words, the answer does not tell a caller which of the two it was.
  const std::string one_text =
      "[zenuk] update helper: The update package is not a readable file signed with the release key\n";
  // Outlives the loop because the cases refer to its root-only folder, while each case also gets a
  // prefix of its own.
  RootPrefix probe;
  const fs::path root_only = probe.dir.path() / "root-only";
  fs::create_directories(root_only);
  ::chmod(root_only.c_str(), 0700);
  struct Case {
    const char* name;
    std::function<fs::path(RootPrefix&)> make;
    // False where a watch would not fit: a missing path cannot be watched, and a watch on a link
    // would follow it to the signed package.
    bool watch_opens = true;
  };
  const std::vector<Case> cases = {
      {"a pipe",
       [](RootPrefix& f) {
         fs::path p = f.dir.path() / "pipe";
         EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
         return p;
       }},
      {"a device",
       [](RootPrefix& f) {
         fs::path p = f.dir.path() / "null";
         EXPECT_EQ(::mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0) << std::strerror(errno);
         return p;
       }},
      {"a missing path in a root-only folder", [&](RootPrefix&) { return root_only / "missing"; }, false},
      {"an unsigned file in a root-only folder",
       [&](RootPrefix&) {
         fs::path p = root_only / "present";
         write_file(p, testing::make_app_package(AppPackage{}), fs::perms(0600));
         return p;
       }},
      {"an unsigned file",
       [](RootPrefix& f) { return f.loose_package(testing::make_app_package(AppPackage{})); }},
      {"a link to the signed package",
       [](RootPrefix& f) {
         fs::path p = f.dir.path() / "link.tar.gz";
         fs::create_symlink(f.package_path, p);
         return p;
       },
       false},
      {"a sparse file beyond the size limit",
       [](RootPrefix& f) {
         fs::path p = f.dir.path() / "huge.tar.gz";
         write_file(p, "");
         // Sets the length to 100 GiB without writing data, so the file takes almost no space. A
         // helper that copied before looking at the size would be busy for long.
         fs::resize_file(p, 100ull << 30);
         return p;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RootPrefix f;
    const fs::path package = c.make(f);
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is set before the helper starts, so an opening at the very beginning is recorded
    // too. If it cannot be set, the check on openings is left out for that case.
    const bool watched = c.watch_opens && ::inotify_add_watch(watch, package.c_str(), IN_OPEN) >= 0;
    auto before = f.world();
    HelperRun run(f.install_args(package));
    EXPECT_EQ(run.finish(), 1);
    EXPECT_EQ(run.err(), one_text);
    EXPECT_EQ(f.world(), before);
    // An ordinary file has to be opened to check its signature, so the two cases with one are
    // exempt.
    if (watched && std::string(c.name) != "an unsigned file" &&
        std::string(c.name) != "an unsigned file in a root-only folder") {
      char buffer[4096];
      // The watch does not block: with no event waiting, read gives -1 at once. A positive number
      // would mean that the pipe, the device or the oversized file was opened.
      EXPECT_LT(::read(watch, buffer, sizeof buffer), 0) << "the helper opened what is not a file to copy";
    }
    ::close(watch);
  }
}

TEST(UpdatePrivileged, AnUpdateOfARootPrefixKilledMidwayIsPutRightAtTheNextStart) {
  ASSERT_EQ(::geteuid(), 0u) << "this test needs root: the killed run is root's, in a root-owned prefix";
  const auto updated = tree_after_one_update();
  struct Case {
    const char* name;
    // The step after which the run is killed; new_tree says whether that is past the commit, as in
    // the unprivileged test above.
    std::string killed_after;
    bool granted;
    bool new_tree;
  };
  for (const auto& c :
       std::vector<Case>{{"killed while placing", "placed bin/quorvel", true, false},
                         {"killed after the commit", "committed", true, true},
                         {"the password refused", "placed libexec/quorvel/quorvel-app", false, false}}) {
    SCOPED_TRACE(c.name);
    RootPrefix f;
    auto before = f.world();
    fs::path stage = f.dir.path() / "stage";
    fs::create_directories(stage);
    ASSERT_TRUE(li::extract_package(f.loose_package(f.package), stage));
    // A helper's run, with its work folder, killed at the step.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Does what the helper does, in the same order: open the prefix, take the lock, make a work
      // folder and apply the tree. The lock goes with the process, so the recovery later is not
      // held up by it.
      auto tree = li::open_owned_prefix(f.prefix, 0);
      if (!tree) ::_exit(10);
      auto lock = li::lock_prefix(*tree, std::chrono::milliseconds(0));
      if (!lock) ::_exit(11);
      write_file(f.prefix / "libexec" / "quorvel" / ".quorvel-work-killed" / "package", f.package);
      li::ApplyOptions options;
      options.owned_by_root = true;
      options.owned_only = true;
      options.after_step = [&](std::string_view step) {
        if (step == c.killed_after) ::raise(SIGKILL);
      };
      (void)li::apply_tree_at(stage, *tree, options);
      ::_exit(3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the run was not killed";
    ASSERT_TRUE(li::interrupted_update_in(f.prefix));
    // The half-finished state. When the password is refused, the prefix must stay exactly like
    // this, so that a later try still finds the journal.
    auto killed = f.world();

    // The next start, as the user, who cannot change the prefix.
    auto s = f.settings();
    // Keeps the app from repairing the prefix itself, which it could do here because the tests run
    // as root.
    s.writable = [](const fs::path&) { return false; };
    fs::path tools = f.dir.path() / "tools";
    fs::create_directories(tools);
    const fs::path asked = f.dir.path() / "asked";
    // Adds to the file instead of replacing it, so a second prompt would show as further lines.
    // The answer is either to run the request or to exit with 126.
    s.pkexec_candidates = {helper(tools, "printf '%s\\n' \"$@\" >> '" + asked.string() + "'\n" +
                                             (c.granted ? "exec \"$@\"" : "exit 126"))};
    f.installer(s);
    testing::LogCapture logs;
    updater::tidy(f.host);
    // The request is the helper with "recover" and nothing more: which prefix and what to restore
    // is found by the helper itself.
    EXPECT_EQ(read_file(asked), f.helper.string() + "\nrecover\n");
    if (c.granted) {
      // The same rule as without the helper: old files before the commit, the new tree after it.
      EXPECT_EQ(f.world(), c.new_tree ? updated : before);
      // The work folder, the kept and staged copies, and the download too.
      EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
      EXPECT_FALSE(li::interrupted_update_in(f.prefix));
      EXPECT_FALSE(f.shown());
    } else {
      // A refused recovery is shown in the dialog and logged, because the installed files are a
      // mixture until it is done.
      ASSERT_TRUE(f.settle_on("error"));
      EXPECT_EQ(f.shown()->title, "An update was interrupted");
      EXPECT_TRUE(
          f.shown()->detail.starts_with("An update of Quorvel was interrupted and could not be put right"))
          << f.shown()->detail;
      EXPECT_TRUE(logs.has_prefix(log::Stream::Err, "[zenuk] An update of Quorvel was interrupted"));
      EXPECT_EQ(f.world(), killed);
    }
    // Asked once per run of the program, not at every check.
    updater::tidy(f.host);
    // Still one request in the file although tidy() ran twice, after a granted prompt as well as
    // after a refused one.
    EXPECT_EQ(read_file(asked), f.helper.string() + "\nrecover\n");
  }
}

TEST(UpdateAddress, HttpsOnlyBesidesTheTestsLoopbackOrigin) {
  struct Case {
    const char* url;
    std::string origin;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{"https://releases.example/p.tar.gz", "", true},
                                         {"http://releases.example/p.tar.gz", "", false},
                                         {"http://127.0.0.1:8080/p.tar.gz", "", false},
                                         {"http://127.0.0.1:8080/p.tar.gz", "http://127.0.0.1", true},
                                         {"http://127.0.0.1:8080/p.tar.gz", "http://127.0.0.1:9", false},
                                         {"http://127.0.0.1:9/p.tar.gz", "http://127.0.0.1:9", true},
                                         {"http://releases.example/p.tar.gz", "http://127.0.0.1", false},
                                         {"http://10.0.0.1/p.tar.gz", "http://10.0.0.1", false},
                                         {"ftp://127.0.0.1/p.tar.gz", "http://127.0.0.1", false},
                                         {"not an address", "http://127.0.0.1", false}}) {
    SCOPED_TRACE(std::string(c.url) + " with " + c.origin);
    updater::Config config;
    config.loopback_http_origin = c.origin;
    auto checked = updater::check_update_address(c.url, config);
    EXPECT_EQ(checked.has_value(), c.allowed);
    if (!checked) {
      // The address is repeated as it was given, also when it cannot be parsed as one.
      EXPECT_EQ(checked.error(), std::string("Update addresses must use https: ") + c.url);
    }
  }
}

// An offered update with a server behind it. The configuration is registered in the constructor;
// the installer is not, so that a test can adjust the settings first.
struct DownloadFixture : InstallFixture {
  FakeUpdateServer server;
  const std::string path = "/download/quorvel-0.1.23.tar.gz";
  std::string package = next_release();

  DownloadFixture() { register_config(); }
  void offer(FakeReply reply, std::optional<std::string> signature = {},
             std::optional<std::string> url = {}) {
    // The reply is in place before the update is made pending, so a download cannot find the
    // address empty. Without other values the address is the server's own and the signature fits
    // the unchanged package, whatever the reply holds.
    server.set(path, std::move(reply));
    std::lock_guard lock(state->pending_mutex);
    state->pending =
        testing::update_for("0.1.23", url.value_or(server.url(path)), signature.value_or(key.sign(package)));
  }
  // The progress of the "downloading" payloads in the order they were sent, the first show with
  // its 0 included.
  std::vector<int> progress() const {
    std::vector<int> out;
    for (const auto& p : sent())
      if (p["phase"] == "downloading") out.push_back(p["progress"].get<int>());
    return out;
  }
};

TEST(UpdateDownload, DownloadsVerifiesInstallsAndRelaunches) {
  DownloadFixture f;
  f.installer(f.settings());
  FakeReply reply = FakeReply::package(f.package);
  // Small pieces with a pause make the download last long enough to report several steps.
  reply.piece = 512;
  reply.pause = std::chrono::milliseconds(2);
  f.offer(reply);
  updater::start_download(f.host);
  ASSERT_TRUE(f.settle_on("ready"));

  auto seen = f.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["Accept"], "application/octet-stream");
  EXPECT_EQ(seen[0].headers["User-Agent"], "quorvel-updater/0.1.22");

  // The "downloading" show (progress 0) goes through the main thread, the
  // progress steps straight from the download, so the show may come later.
  auto progress = f.progress();
  auto shown_at = std::ranges::find(progress, 0);
  ASSERT_NE(shown_at, progress.end());
  // Takes out one 0, that of the show, wherever it came in. What remains are the steps of the
  // download itself, which must rise strictly and end at 100.
  progress.erase(shown_at);
  ASSERT_GE(progress.size(), 1u);
  EXPECT_EQ(progress.back(), 100);
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]) << i;
  auto phases = f.phases();
  EXPECT_NE(std::ranges::find(phases, "extracting"), phases.end());
  auto ready = *f.shown();
  EXPECT_EQ(ready.title, "Ready to Install");
  EXPECT_EQ(ready.detail, "Quorvel 0.1.23 will be used the next time the app starts.");
  EXPECT_EQ(ready.progress, 100);
  EXPECT_FALSE(ready.show_ok);
  EXPECT_EQ(f.host.fake_window("update-dialog")->size(), (host::LogicalSize{460, 158}));
  EXPECT_EQ(read_file(f.prefix / "share" / "quorvel" / "VERSION"), "0.1.23\n");
  EXPECT_EQ(f.leftovers(), std::vector<std::string>{});

  // The old program, started with arguments, relaunches into the new one.
  std::vector<std::string> args{QUORVEL_RELAUNCH_PROBE, f.prefix.string(), "--minimized", "two words"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0)
      << "the relaunch probe is missing: " << QUORVEL_RELAUNCH_PROBE;
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The file is written by the new program, so its version proves which release was started; the
  // old arguments follow, each on a line.
  EXPECT_EQ(read_file(f.dir.path() / "usr.relaunched"),
            "0.1.23\n" + f.prefix.string() + "\n--minimized\ntwo words\n");
}

TEST(UpdateDownload, ThePackageGoesToAnOwnerOnlyFile) {
  DownloadFixture f;
  f.server.set(f.path, FakeReply::package(f.package));
  auto inst = li::make(f.settings());
  // Calls the installer directly, with both callbacks left empty, and without an install after it,
  // so the file is still there to look at.
  auto file =
      inst->download(testing::update_for("0.1.23", f.server.url(f.path), f.key.sign(f.package)), {}, {});
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->parent_path(), f.cache);
  // The cache does not exist before, so its mode is the one the download gave it. Folder and file
  // are closed to other users.
  EXPECT_EQ(mode_of(f.cache), 0700u);
  EXPECT_EQ(mode_of(*file), 0600u);
  EXPECT_EQ(read_file(*file), f.package);
}

TEST(UpdateDownload, TamperedPackageIsNeverUnpacked) {
  DownloadFixture f;
  f.installer(f.settings());
  auto before = f.world();
  std::string tampered = f.package;
  // Changes one bit in the middle and keeps the length, so nothing but the signature can tell the
  // difference.
  tampered[tampered.size() / 2] ^= 0x20;
  f.offer(FakeReply::package(tampered), f.key.sign(f.package));
  updater::start_download(f.host);
  ASSERT_TRUE(f.settle_on("error"));
  auto error = *f.shown();
  EXPECT_EQ(error.title, "Update failed");
  EXPECT_EQ(error.detail, "The signature verification failed");
  EXPECT_TRUE(error.show_ok);
  EXPECT_EQ(error.version, "");
  EXPECT_EQ(f.world(), before);
  // The refused download is removed too, not just left unused.
  EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
}

TEST(UpdateDownload, FailuresEndInTheErrorPhase) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string detail;  // empty: any
    std::function<void(li::Settings&)> adjust = {};
    // The word "plain" is a mark, not a path: the loop replaces it by the plain http address.
    std::string url_path = {};  // empty: the package's own address
  };
  FakeReply stall = FakeReply::package(std::string(4096, 'x'));
  stall.piece = 1;  // the body starts, then stops
  stall.stall = true;
  // 20 bytes a second: alive, but far below the low-speed limit.
  FakeReply trickle = FakeReply::package(std::string(4096, 'x'));
  // One byte every 50 ms is 20 bytes a second, so the body would take about 205 seconds. The case
  // raises the overall limit to 60 seconds and the wait below ends at 20, so it is the low speed
  // that must end the download.
  trickle.piece = 1;
  trickle.pause = std::chrono::milliseconds(50);
  // Fast enough for the low-speed limit, longer than the overall one.
  FakeReply long_body = FakeReply::package(std::string(64 * 1024, 'x'));
  // 64 KiB in pieces of 2048 bytes are 32 pieces, about 3.2 seconds with the pauses. That is more
  // than the 1500 ms the case allows in total.
  long_body.piece = 2048;
  long_body.pause = std::chrono::milliseconds(100);
  // In "six redirects" the address points back to itself, so only the limit ends it. In "plain
  // http to another origin" the allowed origin has port 9 while the address has none.
  const std::vector<Case> cases = {
      {"503", FakeReply::json("busy", 503), "`Download request failed with status: 503 Service Unavailable`"},
      {"404", FakeReply::json("gone", 404),
       "The update service isn't responding right now. Please try again in a few minutes."},
      {"stalled body", stall, ""},
      {"trickle", trickle, "", [](li::Settings& s) { s.download_limit = std::chrono::seconds(60); }},
      {"overall limit", long_body, "",
       [](li::Settings& s) { s.download_limit = std::chrono::milliseconds(1500); }},
      {"larger than the limit", FakeReply::package(std::string(70'000, 'x')),
       "The update package is larger than 65536 bytes", [](li::Settings& s) { s.max_package_bytes = 65536; }},
      {"plain http to another origin", FakeReply::package("x"),
       "Update addresses must use https: http://127.0.0.1/download/quorvel-0.1.23.tar.gz",
       [](li::Settings& s) { s.loopback_http_origin = "http://127.0.0.1:9"; }, "plain"},
      {"redirect to plain http", FakeReply::redirect("http://releases.example/p.tar.gz"),
       "Update addresses must use https: http://releases.example/p.tar.gz"},
      {"six redirects", FakeReply::redirect("/download/quorvel-0.1.23.tar.gz"),
       "The update package's address redirects more than 5 times"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFixture f;
    auto s = f.settings();
    if (c.adjust) c.adjust(s);
    f.installer(s);
    testing::LogCapture logs;
    std::optional<std::string> url;
    if (c.url_path == "plain") url = "http://127.0.0.1/download/quorvel-0.1.23.tar.gz";
    f.offer(c.reply, {}, url);
    auto before = f.world();
    updater::start_download(f.host);
    ASSERT_TRUE(f.settle_on("error", std::chrono::seconds(20)));
    // The cases that end by time leave the text open; for them the error phase, the log line and
    // the untouched files count.
    if (!c.detail.empty()) {
      EXPECT_EQ(f.shown()->detail, c.detail);
    }
    EXPECT_TRUE(logs.has_prefix(log::Stream::Err, "[zenuk] update download/install failed: "));
    EXPECT_EQ(f.world(), before);
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
    // The update is gone: the next install asks the server first.
    updater::start_download(f.host);
    // After a failure nothing is pending any more. The second install therefore passes through
    // "checking", which the first did not need, and ends in an error again.
    EXPECT_TRUE(f.host.pump_until([&] {
      auto phases = f.phases();
      return std::ranges::find(phases, "checking") != phases.end() && f.shown()->phase == "error" &&
             !f.state->busy.load();
    }));
  }
}

TEST(UpdateDownload, RedirectsAreFollowedUpToFive) {
  for (int hops : {1, 5}) {
    SCOPED_TRACE(hops);
    DownloadFixture f;
    f.installer(f.settings());
    f.server.set("/final.tar.gz", FakeReply::package(f.package));
    std::string next = "/final.tar.gz";
    // Builds the chain from its end. For 5 hops /hop4 leads to the final address and /hop1 to
    // /hop2; the offered address, set after the loop, is the fifth redirect. For 1 hop the loop
    // does not run.
    for (int i = hops - 1; i >= 1; --i) {
      std::string at = fmt::format("/hop{}", i);
      // Odd steps use a full address with status 301 and even ones a bare path with 307, so both
      // forms are followed within one chain.
      f.server.set(at, FakeReply::redirect(i % 2 ? f.server.url(next) : next, i % 2 ? 301 : 307));
      next = at;
    }
    f.offer(FakeReply::redirect(next));
    updater::start_download(f.host);
    ASSERT_TRUE(f.settle_on("ready"));
    // One request for each redirect and one for the package itself.
    EXPECT_EQ(f.server.requests().size(), static_cast<std::size_t>(hops + 1));
    EXPECT_EQ(read_file(f.prefix / "share" / "quorvel" / "VERSION"), "0.1.23\n");
  }
}

TEST(UpdateDownload, AnotherKeysSignatureIsRefused) {
  DownloadFixture f;
  f.installer(f.settings());
  // A valid signature by a key the installer does not know. The text differs from that for changed
  // bytes, so the two causes can be told apart.
  MinisignKey other;
  f.offer(FakeReply::package(f.package), other.sign(f.package));
  updater::start_download(f.host);
  ASSERT_TRUE(f.settle_on("error"));
  EXPECT_EQ(f.shown()->detail, "The signature was created with a different key than the one provided");
}

TEST(UpdateDownload, APrefixWithoutItsListEndsInTheErrorPhase) {
  DownloadFixture f;
  // The same refusal as in the direct install, here after a complete download: it must reach the
  // dialog instead of being lost on the way.
  fs::remove(f.prefix / "share" / "quorvel" / "install-manifest");
  f.installer(f.settings());
  f.offer(FakeReply::package(f.package));
  updater::start_download(f.host);
  ASSERT_TRUE(f.settle_on("error"));
  EXPECT_TRUE(f.shown()->detail.ends_with("only a prefix made by Quorvel's own install rules can be updated"))
      << f.shown()->detail;
}

TEST(UpdateDownload, WithoutALengthNoProgressIsSent) {
  DownloadFixture f;
  f.installer(f.settings());
  FakeReply reply = FakeReply::package(f.package);
  reply.content_length = false;
  f.offer(reply);
  updater::start_download(f.host);
  ASSERT_TRUE(f.settle_on("ready"));
  // Without a length there is no percentage, so the 0 of the first show is the single value sent.
  EXPECT_EQ(f.progress(), std::vector<int>{0});
}

TEST(UpdateDownload, ProgressSteps) {
  struct Case {
    const char* name;
    std::size_t pieces;
    std::optional<std::uint64_t> total;
    std::vector<std::pair<std::size_t, int>> after;  // bytes received -> last progress shown
    std::size_t sends;                               // progress payloads beyond the first show
  };
  // Values are sent when the percentage changes, not for each piece: 1000 bytes give 0 to 100,
  // which is 101 payloads. At 4 of 1000 bytes the value is still 0, at 5 it is 0.5 and rounds up
  // to 1, and at 995 it is 99.5 and shows as 100. A length of 0 is treated like none.
  const std::vector<Case> cases = {
      {"1000 single bytes", 1000, 1000, {{1, 0}, {4, 0}, {5, 1}, {994, 99}, {995, 100}, {1000, 100}}, 101},
      {"longer than its length", 1100, 1000, {{1100, 100}}, 101},
      {"length 0", 50, 0, {{50, 0}}, 0},
      {"no length", 50, std::nullopt, {{50, 0}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterFixture f;
    f.register_config();
    auto inst = f.fake_installer();
    inst->pieces.assign(c.pieces, {1, c.total});
    std::map<std::size_t, int> shown_after;
    // The index counts from 0 and each piece is one byte, so i + 1 is the number of bytes received
    // so far.
    inst->after_piece = [&](std::size_t i) { shown_after[i + 1] = f.shown()->progress; };
    {
      std::lock_guard lock(f.state->pending_mutex);
      f.state->pending = testing::update_for("0.1.23");
    }
    updater::start_download(f.host);
    ASSERT_TRUE(f.settle_on("ready"));
    for (auto [bytes, value] : c.after) EXPECT_EQ(shown_after[bytes], value) << bytes;
    std::size_t emits = 0;
    for (const auto& p : f.sent()) emits += p["phase"] == "downloading";
    // The extra one is the payload of the first show, which comes before the download reports
    // anything.
    EXPECT_EQ(emits, c.sends + 1);
  }
}

TEST(UpdateDownload, PercentRounding) {
  struct Case {
    std::uint64_t received, total;
    int percent;
  };
  // Halves round up: 15 of 1000 is 1.5 and gives 2. More than the total stays at 100, and the
  // largest 64-bit number checks that scaling by 100 does not overflow on the way.
  for (const auto& c : std::vector<Case>{{1, 1000, 0},
                                         {5, 1000, 1},
                                         {15, 1000, 2},
                                         {994, 1000, 99},
                                         {995, 1000, 100},
                                         {2000, 1000, 100},
                                         {UINT64_MAX, 1, 100},
                                         {1, 3, 33},
                                         {2, 3, 67}})
    EXPECT_EQ(updater::progress_percent(c.received, c.total), c.percent) << c.received << "/" << c.total;
}

}  // namespace
}  // namespace quorvel
