#include "support/fake_update_server.hpp"
#include "update_fixtures.hpp"
#include "updater/linux/linux_installer.hpp"
#include "updater_fixture.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

extern char** environ;

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using host::Json;
using testing::FakeReply;
using testing::FakeUpdateServer;
using testing::MinisignKey;
using testing::PackageEntry;
using testing::UpdaterFixture;
namespace li = updater::linux_installer;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything below a folder: relative path, kind and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "dir";
    else
      out[rel] = read_file(it->path());
  }
  return out;
}

// An installed tree of the running version under <tmp>/opt/quorvel.
struct InstallFixture : UpdaterFixture {
  fs::path opt = dir.path() / "opt";
  fs::path prefix = opt / "quorvel";
  MinisignKey key;

  InstallFixture() {
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share");
    std::ofstream(prefix / "bin" / "quorvel") << "#!/bin/sh\necho old\n";
    fs::permissions(prefix / "bin" / "quorvel", fs::perms::owner_all);
    std::ofstream(prefix / "share" / "VERSION") << "0.1.22\n";
    std::ofstream(prefix / "share" / "only-in-old") << "x";
  }

  li::Settings settings() {
    li::Settings s;
    s.public_key = key.public_key_file_base64();
    s.user_agent = "quorvel-updater/0.1.22";
    s.prefix = prefix;
    s.connect_timeout = std::chrono::milliseconds(2000);
    s.stall_period = std::chrono::seconds(1);
    return s;
  }
  std::shared_ptr<updater::Installer> installer(li::Settings s) {
    auto inst = li::make(std::move(s));
    host.states().manage_shared<updater::Installer>(inst);
    return inst;
  }
  // Whatever is beside the prefix, and outside the test's opt/ folder.
  std::map<std::string, std::string> world() { return snapshot(dir.path()); }
};

std::vector<PackageEntry> with_program(std::vector<PackageEntry> extra) {
  std::vector<PackageEntry> entries{testing::dir_entry("quorvel-0.1.23/"),
                                    testing::dir_entry("quorvel-0.1.23/bin/"),
                                    testing::file_entry("quorvel-0.1.23/bin/quorvel", "#!/bin/sh\n", 0755),
                                    testing::dir_entry("quorvel-0.1.23/share/")};
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

TEST(UpdatePackage, EscapingEntriesRefuseThePackageAndLeaveTheTreeAlone) {
  using testing::file_entry;
  using testing::hardlink_entry;
  using testing::symlink_entry;
  struct Case {
    const char* name;
    std::vector<PackageEntry> entries;
    const char* error_start;
  };
  InstallFixture probe;  // only for its temporary root in the absolute cases
  const std::string outside = (probe.dir.path() / "escaped").string();
  const std::vector<Case> cases = {
      {"dot-dot entry", with_program({file_entry("quorvel-0.1.23/../../escaped", "x")}),
       "The update package holds a path that leaves its folder"},
      {"dot-dot inside", with_program({file_entry("quorvel-0.1.23/share/../../../escaped", "x")}),
       "The update package holds a path that leaves its folder"},
      {"absolute entry", with_program({file_entry(outside, "x")}),
       "The update package holds an absolute path"},
      {"escaping link", with_program({symlink_entry("quorvel-0.1.23/share/out", "../../../escaped")}),
       "The update package holds a link that leaves its folder"},
      {"absolute link", with_program({symlink_entry("quorvel-0.1.23/share/out", outside)}),
       "The update package holds a link that leaves its folder"},
      {"hard link out", with_program({hardlink_entry("quorvel-0.1.23/share/h", "quorvel-0.1.23/../escaped")}),
       "The update package holds a path that leaves its folder"},
      {"links that leave together",
       with_program({testing::dir_entry("quorvel-0.1.23/x/"), symlink_entry("quorvel-0.1.23/x/up", ".."),
                     symlink_entry("quorvel-0.1.23/share/l", "../x/up/..")}),
       "The update package holds a link that leaves its folder"},
      {"writing through a link",
       with_program(
           {symlink_entry("quorvel-0.1.23/lib", "share"), file_entry("quorvel-0.1.23/lib/evil", "x")}),
       "The update package cannot be unpacked at lib/evil"},
      {"no program",
       {testing::dir_entry("q/"), file_entry("q/share/VERSION", "1")},
       "The update package holds no bin/quorvel"},
      {"not an archive", {}, "The update package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    auto before = f.world();
    auto inst = li::make(f.settings());
    std::string package = c.entries.empty() ? std::string("not a tar.gz") : testing::make_package(c.entries);
    auto installed = inst->install(package);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with(c.error_start)) << installed.error();
    EXPECT_EQ(f.world(), before);
  }
}

TEST(UpdatePackage, LinksInsideTheTreeAreKept) {
  InstallFixture f;
  auto package = testing::make_package(
      with_program({testing::file_entry("quorvel-0.1.23/share/a.txt", "a"),
                    testing::symlink_entry("quorvel-0.1.23/share/b", "a.txt"),
                    testing::symlink_entry("quorvel-0.1.23/bin/share", "../share"),
                    testing::hardlink_entry("quorvel-0.1.23/share/c", "quorvel-0.1.23/share/a.txt")}));
  ASSERT_TRUE(li::make(f.settings())->install(package));
  EXPECT_EQ(read_file(f.prefix / "share" / "b"), "a");
  EXPECT_EQ(read_file(f.prefix / "share" / "c"), "a");
  EXPECT_EQ(read_file(f.prefix / "bin" / "share" / "a.txt"), "a");
}

TEST(UpdateInstall, RenamesTheNewTreeIntoPlace) {
  InstallFixture f;
  ASSERT_TRUE(li::make(f.settings())->install(testing::make_app_package("0.1.23")));
  EXPECT_EQ(read_file(f.prefix / "share" / "VERSION"), "0.1.23\n");
  EXPECT_FALSE(fs::exists(f.prefix / "share" / "only-in-old"));
  EXPECT_TRUE((fs::status(f.prefix / "bin" / "quorvel").permissions() & fs::perms::owner_exec) !=
              fs::perms::none);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(f.opt)) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"quorvel"});
}

// A stand-in for the privilege helper, written at test time.
fs::path helper(const fs::path& dir, const std::string& body) {
  auto path = dir / "pkexec-stand-in";
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(UpdateInstall, PrivilegedMoveThroughAnArgumentVector) {
  struct Case {
    const char* name;
    std::optional<std::string> helper_body;  // nullopt: no helper on the machine
    bool succeeds;
  };
  for (const auto& c : std::vector<Case>{{"granted", "exec \"$@\"", true},
                                         {"refused", "exit 127", false},
                                         {"cancelled", "exit 126", false},
                                         {"missing", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    auto s = f.settings();
    s.writable = [](const fs::path&) { return false; };
    fs::path tools = f.dir.path() / "tools";
    fs::create_directories(tools);
    s.pkexec_candidates = {c.helper_body ? helper(tools, *c.helper_body) : tools / "none"};
    auto before = snapshot(f.opt);
    auto installed = li::make(s)->install(testing::make_app_package("0.1.23"));
    EXPECT_EQ(installed.has_value(), c.succeeds);
    if (c.succeeds) {
      EXPECT_EQ(read_file(f.prefix / "share" / "VERSION"), "0.1.23\n");
      EXPECT_EQ(std::distance(fs::directory_iterator(f.opt), fs::directory_iterator()), 1);
    } else {
      EXPECT_EQ(installed.error(), "Failed to move the new app into place");
      EXPECT_EQ(snapshot(f.opt), before);
    }
  }
}

TEST(UpdateInstall, PrivilegedStepsNeedNoShell) {
  auto argv = li::privileged_swap_argv("/usr/bin/pkexec", "/tmp/new dir", "/opt/my app", "/opt/.old");
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[0], "/usr/bin/pkexec");
  EXPECT_TRUE(argv[1].ends_with("/find"));
  EXPECT_NE(std::ranges::find(argv, "/opt/my app"), argv.end());  // one argument, spaces and all
  EXPECT_TRUE(li::privileged_swap_argv("/usr/bin/pkexec", "/tmp/{}", "/opt/q", "/opt/.old").empty());
}

struct DownloadFixture : InstallFixture {
  FakeUpdateServer server;
  const std::string path = "/download/quorvel-0.1.23.tar.gz";
  std::string package = testing::make_app_package("0.1.23");

  DownloadFixture() { register_config(); }
  void offer(FakeReply reply, std::optional<std::string> signature = {}) {
    server.set(path, std::move(reply));
    std::lock_guard lock(state->pending_mutex);
    state->pending = testing::update_for("0.1.23", server.url(path), signature.value_or(key.sign(package)));
  }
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
  reply.piece = 512;
  reply.pause = std::chrono::milliseconds(2);
  f.offer(reply);
  updater::start_download(f.host);
  ASSERT_TRUE(f.settle_on("ready"));

  auto seen = f.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["Accept"], "application/octet-stream");
  EXPECT_EQ(seen[0].headers["User-Agent"], "quorvel-updater/0.1.22");

  auto progress = f.progress();
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0);  // the "downloading" show itself
  EXPECT_EQ(progress.back(), 100);
  for (std::size_t i = 2; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]) << i;
  auto phases = f.phases();
  EXPECT_NE(std::ranges::find(phases, "extracting"), phases.end());
  auto ready = *f.shown();
  EXPECT_EQ(ready.title, "Ready to Install");
  EXPECT_EQ(ready.detail, "Quorvel 0.1.23 will be used the next time the app starts.");
  EXPECT_EQ(ready.progress, 100);
  EXPECT_FALSE(ready.show_ok);
  EXPECT_EQ(f.host.fake_window("update-dialog")->size(), (host::LogicalSize{460, 158}));
  EXPECT_EQ(read_file(f.prefix / "share" / "VERSION"), "0.1.23\n");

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
  EXPECT_EQ(read_file(f.opt / "quorvel.relaunched"),
            "0.1.23\n" + f.prefix.string() + "\n--minimized\ntwo words\n");
}

TEST(UpdateDownload, TamperedPackageIsNeverUnpacked) {
  DownloadFixture f;
  f.installer(f.settings());
  auto before = f.world();
  std::string tampered = f.package;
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
}

TEST(UpdateDownload, FailuresEndInTheErrorPhase) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string detail;  // empty: any
  };
  FakeReply stall = FakeReply::package(std::string(4096, 'x'));
  stall.piece = 1;  // the body starts, then stops
  stall.stall = true;
  MinisignKey other;
  const std::vector<Case> cases = {
      {"503", FakeReply::json("busy", 503), "`Download request failed with status: 503 Service Unavailable`"},
      {"404", FakeReply::json("gone", 404),
       "The update service isn't responding right now. Please try again in a few minutes."},
      {"stalled body", stall, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFixture f;
    f.installer(f.settings());
    testing::LogCapture logs;
    f.offer(c.reply);
    updater::start_download(f.host);
    ASSERT_TRUE(f.settle_on("error"));
    if (!c.detail.empty()) {
      EXPECT_EQ(f.shown()->detail, c.detail);
    }
    EXPECT_TRUE(logs.has_prefix(log::Stream::Err, "[zenuk] update download/install failed: "));
    EXPECT_EQ(read_file(f.prefix / "share" / "VERSION"), "0.1.22\n");
    // The update is gone: the next install asks the server first.
    updater::start_download(f.host);
    EXPECT_TRUE(f.host.pump_until([&] {
      auto phases = f.phases();
      return std::ranges::find(phases, "checking") != phases.end() && f.shown()->phase == "error" &&
             !f.state->busy.load();
    }));
  }
}

TEST(UpdateDownload, AnotherKeysSignatureIsRefused) {
  DownloadFixture f;
  f.installer(f.settings());
  MinisignKey other;
  f.offer(FakeReply::package(f.package), other.sign(f.package));
  updater::start_download(f.host);
  ASSERT_TRUE(f.settle_on("error"));
  EXPECT_EQ(f.shown()->detail, "The signature was created with a different key than the one provided");
}

TEST(UpdateDownload, WithoutALengthNoProgressIsSent) {
  DownloadFixture f;
  f.installer(f.settings());
  FakeReply reply = FakeReply::package(f.package);
  reply.content_length = false;
  f.offer(reply);
  updater::start_download(f.host);
  ASSERT_TRUE(f.settle_on("ready"));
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
    EXPECT_EQ(emits, c.sends + 1);
  }
}

TEST(UpdateDownload, PercentRounding) {
  struct Case {
    std::uint64_t received, total;
    int percent;
  };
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
