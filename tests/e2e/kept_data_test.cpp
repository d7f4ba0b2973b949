// What the user made survives what goes wrong around it, tried with the
// real executable as an ordinary user would meet it: a settings file the
// program cannot read, a save while the account's copy is on its way, a
// renewed session on a full disk, and the leftovers of a killed run. The
// program runs as the user nobody (so that a file's mode means something),
// on a desktop and in a network namespace of its own, with a small disk to
// fill (see its ctest command: tests/e2e/as_ordinary_user.sh).

#include "accessible_tree.hpp"
#include "x_desktop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quorvel::testing::eventually;
using quorvel::testing::Process;
using quorvel::testing::Scripted;
using quorvel::testing::SignedInHome;
using quorvel::testing::Snapshot;

constexpr auto LONG_WAIT = 90s;
const std::string EMAIL = "kept@example.com";
const std::string USER_ID = "3b2c1d0e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
const std::string PREFS = "/v1/desktop-prefs";

// The user's own configuration: shortcuts, switches, a mode, and a key of
// their own that the program does not know.
nlohmann::json user_config() {
  return {{"hotkey", "CmdOrCtrl+Shift+U"},
          {"push_to_talk_hotkey", "ControlRight"},
          {"cancel_hotkey", "F9"},
          {"polish_hotkey", "CmdOrCtrl+Shift+P"},
          {"language", "de"},
          {"tone", "casual"},
          {"copy_instead_of_paste", true},
          {"noise_removal", false},
          {"dictation_sounds", true},
          {"profiles",
           {{{"id", "p_mine"}, {"name", "Mine"}, {"language", "de"}, {"prompt_template", "Keep it short."}}}},
          {"active_profile_id", "p_mine"},
          {"provider_defaults_version", 5},
          {"my_own_key", 42}};
}

// The account's copy, which differs in everything it carries.
std::string server_copy() {
  nlohmann::json payload{{"v", 1},
                         {"profiles", {{{"id", "p_cloud"}, {"name", "Cloud"}}}},
                         {"active_profile_id", "p_cloud"},
                         {"copy_instead_of_paste", true},
                         {"noise_removal", true},
                         {"dictation_sounds", true},
                         {"hotkeys",
                          {{"macos",
                            {{"hotkey", "CmdOrCtrl+Shift+K"},
                             {"push_to_talk_hotkey", "AltRight"},
                             {"cancel_hotkey", "Escape"},
                             {"polish_hotkey", "CmdOrCtrl+Shift+E"}}}}}};
  return nlohmann::json{{"payload", payload}, {"updated_at", "2026-01-01T00:00:00Z"}}.dump();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Whether a check box of that name shows, ticked or not as asked.
bool box_is(const std::string& name, bool ticked) {
  Snapshot tree;
  for (const auto* e : tree.find("check box", name))
    if (e->checked == ticked) return true;
  return false;
}

::testing::AssertionResult press(const std::string& role, const std::string& name) {
  return quorvel::testing::press(role, name, LONG_WAIT);
}
::testing::AssertionResult shows(const std::string& role, const std::string& name) {
  return quorvel::testing::shows(role, name, LONG_WAIT);
}
::testing::AssertionResult shows_text(const std::string& part) {
  return quorvel::testing::shows_text(part, LONG_WAIT);
}

// Dictation sounds, ticked on the page, turned off and saved: the file
// says so once the save is done.
void save_without_dictation_sounds(const fs::path& file) {
  ASSERT_TRUE(press("check box", "Dictation sounds"));
  ASSERT_TRUE(eventually([] { return box_is("Dictation sounds", false); }, LONG_WAIT));
  ASSERT_TRUE(press("push button", "Save"));
  ASSERT_TRUE(eventually(
      [&] { return read_file(file).find("\"dictation_sounds\": false") != std::string::npos; }, LONG_WAIT))
      << read_file(file);
}

class KeptData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = std::make_unique<Desktop>(); }
  static void TearDownTestSuite() { desktop_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(desktop_->why_not.empty()) << desktop_->why_not;
    desktop_->peers.backend.set_default("GET", PREFS, Scripted::json(200, server_copy()));
    desktop_->peers.backend.set_default("PUT", PREFS, Scripted::json(200, server_copy()));
  }
  void TearDown() override { desktop_->program.reset(); }

  struct Desktop : quorvel::testing::XDesktop {
    Desktop() {
      if (::geteuid() == 0) {
        why_not =
            "this test runs as an ordinary user, where a file's mode keeps it from the program: run it "
            "through tests/e2e/as_ordinary_user.sh (its ctest command does)";
        return;
      }
      const char* disk = std::getenv("QUORVEL_SMALL_DISK");
      if (!disk || !fs::is_directory(disk)) {
        why_not = "no small disk: run this through tests/e2e/as_ordinary_user.sh (its ctest command does)";
        return;
      }
      small_disk = disk;
      why_not = XDesktop::start(
          {{"openbox", "pulseaudio", "xdotool", "xprop"}, true, quorvel::testing::accessibility_missing},
          EMAIL, USER_ID, LONG_WAIT);
    }

    // User folders under `folder` holding a live session, prepared by
    // `prepare` before the program starts. Empty once it has armed.
    std::string start(const std::string& folder, const std::function<void(SignedInHome&)>& prepare = {}) {
      program.reset();
      home = std::make_unique<SignedInHome>(scratch.path() / folder, peers.auth->issue_refresh_token(EMAIL),
                                            pulse->address());
      if (prepare) prepare(*home);
      return start_again();
    }
    // The program once more, in the same folders.
    std::string start_again() { return start_program(home->env, LONG_WAIT); }
    // The settings window brought forward, as a second launch does.
    std::string show_settings() { return launch_again(home->env); }
    fs::path user_config_file() const { return home->support / "users" / USER_ID / "config.json"; }

    fs::path small_disk;
    std::unique_ptr<SignedInHome> home;
    std::string why_not;
  };

  static inline std::unique_ptr<Desktop> desktop_;
};

// A config.json the program cannot take (unreadable, or one value of the
// wrong type) while the account holds a copy to pull: the start, the pull,
// the pages and Retry leave the file as it is and send the account nothing;
// the page says which file and why. Repaired, it loads, and a save keeps all
// the file held. Unreadable once more, a save through the page is refused.
TEST_F(KeptData, ASettingsFileTheProgramCannotReadIsNeverWrittenOver) {
  auto& d = *desktop_;
  struct Case {
    const char* name;
    bool unreadable;  // else a value of the wrong type
    const char* reason;
  };
  for (const Case& c : {Case{"mode 000", true, "Permission denied"},
                        Case{"a value of the wrong type", false, "the value of \"noise_removal\""}}) {
    SCOPED_TRACE(c.name);
    nlohmann::json mine = user_config();
    if (!c.unreadable) mine["noise_removal"] = "yes";
    const std::string text = mine.dump(2);
    const std::size_t puts = d.peers.backend.count("PUT", PREFS);
    const std::size_t pulls = d.peers.backend.count("GET", PREFS);
    ASSERT_EQ(d.start(c.unreadable ? "home-unreadable" : "home-wrong-type",
                      [&](SignedInHome& h) {
                        fs::path file = h.support / "users" / USER_ID / "config.json";
                        write_file(file, text);
                        fs::permissions(file, c.unreadable ? fs::perms::none : fs::perms(0600));
                      }),
              "");
    const fs::path file = d.user_config_file();
    ASSERT_TRUE(d.peers.backend.wait_for("GET", PREFS, pulls + 1, LONG_WAIT)) << d.program->output();
    EXPECT_TRUE(d.program->wait_containing("desktop prefs pull not applied: " + file.string(), LONG_WAIT))
        << d.program->output();
    EXPECT_TRUE(d.program->wait_containing("cannot read config at " + file.string() + ": " + c.reason, 1s))
        << d.program->output();

    ASSERT_EQ(d.show_settings(), "");
    ASSERT_TRUE(press("push button", "Configuration"));
    EXPECT_TRUE(shows_text("Your settings could not be read from " + file.string() + ": " + c.reason));
    ASSERT_TRUE(shows("push button", "Retry"));
    EXPECT_FALSE(Snapshot().has("push button", "Save")) << "the page offers to save the defaults";
    ASSERT_TRUE(press("push button", "Retry"));
    ASSERT_TRUE(shows("push button", "Retry"));
    EXPECT_TRUE(shows_text(c.reason));
    ASSERT_TRUE(press("push button", "Modes"));
    EXPECT_TRUE(shows_text("Your settings could not be read from " + file.string()));
    EXPECT_TRUE(shows("push button", "Retry"));

    EXPECT_EQ(d.peers.backend.count("PUT", PREFS), puts) << "the defaults were sent to the account";
    EXPECT_EQ(mode_of(file), c.unreadable ? 0u : 0600u);
    fs::permissions(file, fs::perms(0600));
    EXPECT_EQ(read_file(file), text);

    // Repaired, Retry takes the file; a save keeps what it held.
    write_file(file, user_config().dump(2));
    ASSERT_TRUE(press("push button", "Configuration"));
    ASSERT_TRUE(press("push button", "Retry"));
    ASSERT_TRUE(eventually([] { return box_is("Copy instead of paste", true); }, LONG_WAIT))
        << "the form does not show the file's values:\n"
        << Snapshot().describe();
    save_without_dictation_sounds(file);
    if (HasFatalFailure()) return;
    auto saved = nlohmann::json::parse(read_file(file));
    EXPECT_EQ(saved["dictation_sounds"], false);
    EXPECT_EQ(saved["my_own_key"], 42);
    EXPECT_EQ(saved["hotkey"], "CmdOrCtrl+Shift+U");
    ASSERT_EQ(saved["profiles"].size(), 1u);
    EXPECT_EQ(saved["profiles"][0]["prompt_template"], "Keep it short.");

    if (c.unreadable) {
      // The file goes unreadable under the running program: the next save
      // says so and leaves it.
      const std::string before = read_file(file);
      fs::permissions(file, fs::perms::none);
      const std::size_t mark = d.program->line_count();
      ASSERT_TRUE(press("check box", "Noise removal"));
      ASSERT_TRUE(press("push button", "Save"));
      EXPECT_TRUE(d.program->wait_containing(
          "cannot read config at " + file.string() + ": Permission denied; not saving over it", LONG_WAIT,
          mark))
          << d.program->output(mark);
      fs::permissions(file, fs::perms(0600));
      EXPECT_EQ(read_file(file), before);
    }
  }
}

// A killed run left a recording and unfinished writes: the next start
// removes them, and nothing a live process holds. That start's preference
// pull is held; a setting saved meanwhile survives its landing, and so does
// an edit the form holds unsaved.
TEST_F(KeptData, TheNextStartSweepsAKilledRunAndASaveDuringItsPullSurvivesIt) {
  auto& d = *desktop_;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {
    std::promise<void>& p;
    bool done = false;
    ~Release() {
      if (!done) p.set_value();
    }
  } releaser{release};
  d.peers.backend.on_next("GET", PREFS, [released] { released.wait(); });
  std::vector<fs::path> dead_files, live_files;
  std::unique_ptr<Process> holder;
  ASSERT_EQ(
      d.start("home-held-pull",
              [&](SignedInHome& h) {
                write_file(h.support / "users" / USER_ID / "config.json", user_config().dump(2));
                const fs::path run = h.home / "run";
                const fs::path user = h.support / "users" / USER_ID;
                // A run killed while it held its clip and wrote its files.
                Process killed({"sh", "-c",
                                "echo voice > \"$1/zenuk-k1LLed.wav\"; echo half > "
                                "\"$2/.history.json.tmp-$$-0\"; echo half > \"$2/.config.json.tmp-$$-3\"; "
                                "kill -9 $$",
                                "killed-run", run.string(), user.string()});
                (void)killed.wait_exit();
                for (const char* name : {".history.json.tmp-", ".config.json.tmp-"})
                  for (const auto& e : fs::directory_iterator(user))
                    if (e.path().filename().string().starts_with(name)) dead_files.push_back(e.path());
                dead_files.push_back(run / "zenuk-k1LLed.wav");
                // A process that still holds its clip, and writes on.
                holder = std::make_unique<Process>(std::vector<std::string>{
                    "sh", "-c",
                    "echo voice > \"$1/zenuk-live00.wav\"; exec 3<\"$1/zenuk-live00.wav\"; echo half > "
                    "\"$2/.history.json.tmp-$$-0\"; echo ready; exec sleep 600",
                    "live-run", run.string(), user.string()});
                if (holder->wait_exact("ready", LONG_WAIT)) {
                  live_files = {run / "zenuk-live00.wav",
                                user / (".history.json.tmp-" + std::to_string(holder->pid()) + "-0")};
                }
              }),
      "");
  ASSERT_EQ(dead_files.size(), 3u);
  ASSERT_EQ(live_files.size(), 2u);
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& f : dead_files)
          if (fs::exists(f)) return false;
        return true;
      },
      LONG_WAIT))
      << d.program->output();
  for (const auto& f : live_files) EXPECT_TRUE(fs::exists(f)) << f;
  holder.reset();

  const fs::path file = d.user_config_file();
  ASSERT_TRUE(d.peers.backend.wait_for("GET", PREFS, 1, LONG_WAIT));
  ASSERT_EQ(d.show_settings(), "");
  ASSERT_TRUE(press("push button", "Configuration"));
  ASSERT_TRUE(eventually([] { return box_is("Dictation sounds", true); }, LONG_WAIT))
      << Snapshot().describe();
  save_without_dictation_sounds(file);
  if (HasFatalFailure()) return;
  // An edit the form holds, not saved.
  ASSERT_TRUE(press("check box", "Copy instead of paste"));
  ASSERT_TRUE(eventually([] { return box_is("Copy instead of paste", false); }, LONG_WAIT));

  const std::size_t mark = d.program->line_count();
  releaser.done = true;
  release.set_value();
  ASSERT_TRUE(d.program->wait_containing(
      "desktop prefs pull kept the settings changed while it was under way", LONG_WAIT, mark))
      << d.program->output(mark);
  // The account's modes, not touched here, are taken; the saved switch and
  // shortcuts stay, on disk, on the page and at the account.
  EXPECT_TRUE(eventually(
      [&] {
        auto now = nlohmann::json::parse(read_file(file), nullptr, false);
        return now.is_object() && now["profiles"].size() == 1 && now["profiles"][0]["id"] == "p_cloud";
      },
      LONG_WAIT))
      << read_file(file);
  auto after = nlohmann::json::parse(read_file(file));
  EXPECT_EQ(after["dictation_sounds"], false);
  EXPECT_EQ(after["hotkey"], "CmdOrCtrl+Shift+U");
  EXPECT_EQ(after["my_own_key"], 42);
  EXPECT_TRUE(box_is("Dictation sounds", false)) << Snapshot().describe();
  EXPECT_TRUE(box_is("Copy instead of paste", false)) << "the pull replaced an unsaved edit";
  EXPECT_TRUE(eventually(
      [&] {
        auto sent = d.peers.backend.requests("PUT", PREFS);
        if (sent.empty()) return false;
        auto last = nlohmann::json::parse(sent.back().body, nullptr, false);
        return last.is_object() && last["dictation_sounds"] == false && last["profiles"].size() == 1 &&
               last["profiles"][0]["id"] == "p_cloud";
      },
      LONG_WAIT))
      << "the account was not sent what the machine holds";
}

// The auth service renews the session while the disk is full: the renewed
// token is kept in memory, and once space is back, SIGTERM (a logout) writes
// it, so that the next start signs in with it instead of the spent one.
TEST_F(KeptData, ARenewedSessionOnAFullDiskReachesTheNextStart) {
  auto& d = *desktop_;
  const fs::path filler = d.small_disk / "filler";
  std::string first_token;
  ASSERT_EQ(d.start("home-full-disk",
                    [&](SignedInHome& h) {
                      // The program's data folder lies on the small disk.
                      const fs::path data = d.small_disk / "data";
                      fs::create_directories(data / "Quorvel");
                      fs::permissions(data, fs::perms::owner_all);
                      fs::permissions(data / "Quorvel", fs::perms::owner_all);
                      first_token = read_file(h.support / "supabase_refresh_token");
                      write_file(data / "Quorvel" / "supabase_refresh_token", first_token);
                      h.support = data / "Quorvel";
                      for (auto& e : h.env)
                        if (e.starts_with("XDG_DATA_HOME=")) e = "XDG_DATA_HOME=" + data.string();
                      // Fill the disk to its last byte.
                      std::ofstream out(filler, std::ios::binary);
                      std::string block(4096, 'x');
                      while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
                      out.clear();
                      std::string byte(1, 'x');
                      while (out.write(byte.data(), 1)) out.flush();
                    }),
            "");
  ASSERT_TRUE(d.program->wait_containing("could not save the renewed refresh token", LONG_WAIT))
      << d.program->output();
  const fs::path token_file = d.home->support / "supabase_refresh_token";
  EXPECT_EQ(read_file(token_file), first_token);
  EXPECT_FALSE(d.peers.auth->is_live(first_token)) << "the service did not renew the session";

  fs::remove(filler);
  const std::size_t mark = d.program->line_count();
  ASSERT_EQ(::kill(d.program->pid(), SIGTERM), 0);
  EXPECT_EQ(d.program->wait_exit(), 0) << d.program->output(mark);
  const std::string renewed = read_file(token_file);
  EXPECT_NE(renewed, first_token);
  EXPECT_TRUE(d.peers.auth->is_live(renewed)) << "the file holds no live session";

  const std::size_t refreshes = d.peers.auth->requests();
  ASSERT_EQ(d.start_again(), "");
  auto received = d.peers.auth->received();
  ASSERT_GT(received.size(), refreshes);
  EXPECT_NE(received[refreshes].body.find(renewed), std::string::npos) << received[refreshes].body;
  // Signed in with it: the session was renewed once more and kept.
  EXPECT_TRUE(eventually(
      [&] {
        std::string now = read_file(token_file);
        return now != renewed && d.peers.auth->is_live(now);
      },
      LONG_WAIT))
      << d.program->output();
}

}  // namespace
