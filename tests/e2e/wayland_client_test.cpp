// The program's own Wayland client against a real compositor: headless
// sway with XWayland, a native GTK window with a text field focused, and
// the wl-clipboard tools as the other programs on the clipboard. Run in a
// session of its own (tests/support/in_private_session.sh, its ctest
// command).

#include "platform/linux/wayland_client.hpp"
#include "support/headless_sway.hpp"
#include "support/process.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quorvel::platform::ClipboardContents;
using quorvel::platform::Selection;
using quorvel::platform::SelectionOwnership;
using quorvel::platform::linux_desktop::connect_wayland;
using quorvel::platform::linux_desktop::WaylandClient;
using quorvel::testing::eventually;
using quorvel::testing::HeadlessSway;
using quorvel::testing::Process;
using quorvel::testing::TempDir;
using quorvel::testing::WAIT_LIMIT;

const std::string TEXT = "Grüße aus Köln — 3 € ✓";

std::string random_bytes(std::size_t size) {
  std::mt19937 gen(7);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The environment of one session, set in this process for connect_wayland
// and put back when it goes.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& values) {
    for (const auto& [key, value] : values) {
      const char* old = std::getenv(key.c_str());
      saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
      set(key, value);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second);
  }

 private:
  static void set(const std::string& key, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(key.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(key.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::vector<std::pair<std::string, std::optional<std::string>>> session_of(const HeadlessSway& sway) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto& kv : sway.client_env({"PATH=/usr/bin"})) {
    for (const char* key : {"WAYLAND_DISPLAY", "DISPLAY", "XDG_RUNTIME_DIR"})
      if (kv.starts_with(std::string(key) + "="))
        out.emplace_back(key, kv.substr(std::string(key).size() + 1));
  }
  return out;
}

class WaylandClientTest : public ::testing::Test {
 protected:
  struct Session {
    Session() { why_not = start(); }
    std::string start() {
      if (auto why = sway.start(scratch.path() / "sway", scratch.path() / "run", "", QUORVEL_VIRTUAL_KEYBOARD,
                                WAIT_LIMIT);
          !why.empty())
        return why;
      env = std::make_unique<ScopedEnv>(session_of(sway));
      field = std::make_unique<Process>(std::vector<std::string>{QUORVEL_FIELD_WINDOW}, sway.native_env());
      if (!field->wait_exact("ready", WAIT_LIMIT))
        return "the native field window did not start: " + field->output();
      auto connected = connect_wayland();
      if (!connected) return "connect_wayland: " + connected.error();
      client = std::move(*connected);
      return {};
    }

    TempDir scratch;
    HeadlessSway sway;
    std::unique_ptr<ScopedEnv> env;
    std::unique_ptr<Process> field;
    std::unique_ptr<WaylandClient> client;
    std::string why_not;
  };

  static void SetUpTestSuite() { session_ = std::make_unique<Session>(); }
  static void TearDownTestSuite() { session_.reset(); }

  void SetUp() override {
    ASSERT_EQ(session_->why_not, "");
    ASSERT_TRUE(session_->sway.focus(session_->field->pid(), WAIT_LIMIT)) << "the field window took no focus";
  }

  WaylandClient& client() { return *session_->client; }

  // A tool of the session run to its end: its status and its standard
  // output byte for byte.
  std::pair<int, std::string> tool(std::vector<std::string> args) {
    auto out = session_->scratch.path() / "tool-output";
    std::vector<std::string> all{"sh", "-c", "out=$1; shift; exec \"$@\" > \"$out\"", "sh", out.string()};
    all.insert(all.end(), args.begin(), args.end());
    Process p(all, session_->sway.client_env());
    int status = p.wait_exit();
    return {status, status == 0 ? read_file(out) : p.output()};
  }

  // Types `keys` as the client's presses, released in reverse.
  void chord(const std::vector<std::uint32_t>& keys) {
    for (auto k : keys) ASSERT_TRUE(client().key(k, true)) << k;
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) ASSERT_TRUE(client().key(*k, false)) << *k;
  }

  // Empties the field and waits until it has the keyboard focus.
  void fresh_field() {
    auto& field = *session_->field;
    std::size_t mark = field.line_count();
    ASSERT_TRUE(field.send("clear"));
    ASSERT_TRUE(field.wait_exact("cleared", WAIT_LIMIT, mark));
    ASSERT_TRUE(session_->sway.focus(field.pid(), WAIT_LIMIT));
  }

  static inline std::unique_ptr<Session> session_;
};

TEST_F(WaylandClientTest, TheCompositorOffersBothProtocolsAndTheSeatKeymap) {
  EXPECT_TRUE(client().has_data_control());
  EXPECT_TRUE(client().has_virtual_keyboard());
}

TEST_F(WaylandClientTest, OurTextReachesOtherProgramsAndEveryReadIsCounted) {
  struct Case {
    Selection which;
    std::vector<std::string> flags;
  };
  for (const Case& c : {Case{Selection::Clipboard, {}}, Case{Selection::Primary, {"--primary"}}}) {
    SCOPED_TRACE(c.flags.empty() ? "clipboard" : "primary");
    auto before = client().ownership(c.which);
    ASSERT_TRUE(client().set_contents(c.which, {{"text/plain;charset=utf-8", TEXT}}));
    auto set = client().ownership(c.which);
    EXPECT_TRUE(set.owned);
    EXPECT_EQ(set.served, 0u);
    EXPECT_GT(set.generation, before.generation);
    for (const char* type : {"text/plain;charset=utf-8", "UTF8_STRING"}) {
      std::vector<std::string> args{"wl-paste", "--no-newline", "--type", type};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      auto [status, bytes] = tool(args);
      ASSERT_EQ(status, 0) << bytes;
      EXPECT_EQ(bytes, TEXT) << type;
    }
    auto read = client().ownership(c.which);
    EXPECT_TRUE(read.owned);
    EXPECT_EQ(read.served, 2u);
    EXPECT_EQ(read.generation, set.generation);
    // Our own read is answered from memory and is not a paste.
    auto own = client().contents(c.which);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(*own, (ClipboardContents{{"text/plain;charset=utf-8", TEXT}}));
    EXPECT_EQ(client().ownership(c.which).served, 2u);
  }
}

TEST_F(WaylandClientTest, TheNativeWindowPastesOurClipboardThroughOurKeyboard) {
  ASSERT_NO_FATAL_FAILURE(fresh_field());
  // The window copies first and ours must end its copy. GTK copies with the
  // serial of the last key or click it had: at start, before it had any,
  // the compositor refused its copy, yet GTK takes itself for the owner
  // until it lets go.
  auto& field = *session_->field;
  ASSERT_NO_FATAL_FAILURE(chord({XKB_KEY_Shift_L}));
  std::size_t mark = field.line_count();
  ASSERT_TRUE(field.send("disown"));
  ASSERT_TRUE(field.wait_exact("disowned", WAIT_LIMIT, mark));
  ASSERT_TRUE(field.send("own"));
  ASSERT_TRUE(field.wait_exact("owned", WAIT_LIMIT, mark));
  std::string last;
  ASSERT_TRUE(eventually(
      [&] {
        auto text = client().text(Selection::Clipboard);
        last = !text ? "error " + text.error() : *text ? **text : "<none>";
        return text && *text == "former text";
      },
      WAIT_LIMIT))
      << last << " owned=" << client().ownership(Selection::Clipboard).owned << "\n"
      << session_->sway.sway().output();
  ASSERT_TRUE(client().set_contents(Selection::Clipboard, {{"text/plain;charset=utf-8", TEXT}}));
  auto seen = client().ownership(Selection::Clipboard);
  mark = session_->field->line_count();
  ASSERT_NO_FATAL_FAILURE(chord({XKB_KEY_Control_L, XKB_KEY_v}));
  EXPECT_TRUE(session_->field->wait_exact("changed:" + TEXT, WAIT_LIMIT, mark))
      << session_->field->output(mark);
  auto after = client().wait_ownership_change(Selection::Clipboard, seen, WAIT_LIMIT);
  EXPECT_GE(after.served, 1u);
}

TEST_F(WaylandClientTest, EveryFormatOfAMultiFormatSetComesBackByteForByte) {
  const ClipboardContents contents{{"text/plain;charset=utf-8", TEXT},
                                   {"text/html", "<b>" + TEXT + "</b>"},
                                   {"image/png", random_bytes(3u << 20)}};
  ASSERT_TRUE(client().set_contents(Selection::Clipboard, contents));
  auto [listed, types] = tool({"wl-paste", "--list-types"});
  ASSERT_EQ(listed, 0) << types;
  for (const char* type :
       {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING", "text/html", "image/png"})
    EXPECT_NE(("\n" + types).find(std::string("\n") + type + "\n"), std::string::npos) << type << " in\n"
                                                                                       << types;
  for (const auto& item : contents) {
    auto [status, bytes] = tool({"wl-paste", "--no-newline", "--type", item.format});
    ASSERT_EQ(status, 0) << bytes;
    EXPECT_EQ(bytes.size(), item.data.size()) << item.format;
    EXPECT_TRUE(bytes == item.data) << item.format;
  }
  EXPECT_EQ(client().ownership(Selection::Clipboard).served, contents.size());
}

TEST_F(WaylandClientTest, AnotherProgramsCopyEndsOursAndReadsBack) {
  struct Case {
    Selection which;
    std::string type;
    std::string bytes;
  };
  const std::vector<Case> cases{{Selection::Clipboard, "text/plain", "copied elsewhere ✓"},
                                {Selection::Clipboard, "image/png", random_bytes(5u << 20)},
                                {Selection::Primary, "text/plain", "selected elsewhere"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " of " + std::to_string(c.bytes.size()) + " bytes");
    ASSERT_TRUE(client().set_contents(c.which, {{"text/plain;charset=utf-8", "ours"}}));
    auto ours = client().ownership(c.which);
    ASSERT_TRUE(ours.owned);
    auto file = session_->scratch.path() / "copied";
    std::ofstream(file, std::ios::binary) << c.bytes;
    std::string primary = c.which == Selection::Primary ? "--primary " : "";
    Process copier(
        {"sh", "-c",
         "exec wl-copy --foreground " + primary + "--type '" + c.type + "' < '" + file.string() + "'"},
        session_->sway.client_env());
    auto after = client().wait_ownership_change(c.which, ours, WAIT_LIMIT);
    EXPECT_FALSE(after.owned);
    EXPECT_EQ(after.generation, ours.generation);
    // The other program's offer follows the end of ours.
    std::optional<ClipboardContents> got;
    EXPECT_TRUE(eventually(
        [&] {
          auto read = client().contents(c.which);
          if (!read) return false;
          got = *read;
          for (const auto& item : *read)
            if (item.data == c.bytes) return true;
          return false;
        },
        WAIT_LIMIT))
        << (got ? std::to_string(got->size()) + " formats" : "no read");
    if (got && c.type == "image/png") {
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->front().format, "image/png");
    }
    EXPECT_EQ(client().ownership(c.which).served, 0u);
  }
}

TEST_F(WaylandClientTest, OurKeyboardTypesWithTheSeatsOwnKeymap) {
  ASSERT_NO_FATAL_FAILURE(fresh_field());
  std::size_t mark = session_->field->line_count();
  ASSERT_NO_FATAL_FAILURE(chord({XKB_KEY_Shift_L, XKB_KEY_h}));
  for (std::uint32_t k : {XKB_KEY_i, XKB_KEY_space, XKB_KEY_t, XKB_KEY_o, XKB_KEY_period})
    ASSERT_NO_FATAL_FAILURE(chord({k}));
  EXPECT_TRUE(session_->field->wait_exact("changed:Hi to.", WAIT_LIMIT, mark))
      << session_->field->output(mark);

  // Ours is now the seat's active keyboard, and its map XWayland's: a small
  // map would have moved Space from 65 to 9.
  auto [status, map] = tool({"xmodmap", "-pke"});
  ASSERT_EQ(status, 0) << map;
  EXPECT_NE(map.find("keycode  65 = space"), std::string::npos) << map.substr(0, 2000);

  auto missing = client().key(XKB_KEY_Thai_kokai, true);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("Thai_kokai"), std::string::npos) << missing.error();
}

// sway's XWayland bridge hands ours to an X window while one has the focus
// (and takes the X clipboard from its X owner for it): such a paste reads
// through the bridge and counts as served.
TEST_F(WaylandClientTest, AnXWindowReadsOursThroughTheBridgeWhileItHasTheFocus) {
  auto x_env = session_->sway.client_env();
  x_env.push_back("GDK_BACKEND=x11");
  Process x_window({QUORVEL_FIELD_WINDOW}, x_env);
  ASSERT_TRUE(x_window.wait_exact("ready", WAIT_LIMIT)) << x_window.output();
  ASSERT_TRUE(session_->sway.focus(x_window.pid(), WAIT_LIMIT));
  ASSERT_EQ(session_->sway.focused()->shell, "xwayland");
  Process x_owner({"sh", "-c", "printf 'x copy' | xclip -in -selection clipboard -quiet; echo x-owner-done"},
                  session_->sway.client_env());
  ASSERT_TRUE(eventually(
      [&] {
        auto text = client().text(Selection::Clipboard);
        return text && *text == "x copy";
      },
      WAIT_LIMIT))
      << "the X copy did not reach Wayland while an X window had the focus";

  ASSERT_TRUE(client().set_contents(Selection::Clipboard, {{"text/plain;charset=utf-8", TEXT}}));
  EXPECT_TRUE(x_owner.wait_exact("x-owner-done", WAIT_LIMIT)) << "the X owner kept the X clipboard";
  auto [status, bytes] = tool({"xclip", "-out", "-selection", "clipboard", "-target", "UTF8_STRING"});
  ASSERT_EQ(status, 0) << bytes;
  EXPECT_EQ(bytes, TEXT);
  EXPECT_EQ(client().ownership(Selection::Clipboard).served, 1u);
}

// The seat's keymap is the one of the keyboard typed on last: another
// layout's keyboard makes ours take its map, and the full one's brings
// ours back.
TEST_F(WaylandClientTest, OurKeyboardFollowsTheSeatsKeymap) {
  ASSERT_NO_FATAL_FAILURE(fresh_field());
  auto german = session_->sway.extra_keyboard(QUORVEL_VIRTUAL_KEYBOARD, "de");
  ASSERT_TRUE(german) << "the German keyboard did not start";
  ASSERT_TRUE(HeadlessSway::tap_on(*german, {"Shift_L"}));
  EXPECT_TRUE(eventually([&] { return client().key(XKB_KEY_odiaeresis, true).has_value(); }, WAIT_LIMIT))
      << "no key for o-umlaut after the German keyboard's keymap became the seat's";
  std::size_t mark = session_->field->line_count();
  ASSERT_TRUE(client().key(XKB_KEY_odiaeresis, false));
  // GTK may hold a character typed right after a keymap change until the
  // next key comes.
  ASSERT_NO_FATAL_FAILURE(chord({XKB_KEY_a}));
  EXPECT_TRUE(session_->field->wait_exact("changed:öa", WAIT_LIMIT, mark)) << session_->field->output(mark);
  // Ours typed last: XWayland has its map, the German one, where Z sits on
  // the key of the Y of a US keyboard.
  auto [status, map] = tool({"xmodmap", "-pke"});
  ASSERT_EQ(status, 0) << map;
  EXPECT_NE(map.find("keycode  29 = z"), std::string::npos) << map.substr(0, 2000);

  german.reset();
  ASSERT_TRUE(session_->sway.tap({"Shift_L"}));
  EXPECT_TRUE(eventually([&] { return !client().key(XKB_KEY_odiaeresis, true); }, WAIT_LIMIT))
      << "still the German keymap after the US keyboard typed";
}

// A seat whose only layout has no Latin letters: the paste chord's letter
// is lent a spare key for the keystroke, the field pastes, and the seat's
// map comes back after it (XWayland, which follows our keyboard, has no
// key for "v" again).
TEST_F(WaylandClientTest, TheChordsLetterIsLentAKeyWhereNoLayoutHasIt) {
  ASSERT_NO_FATAL_FAILURE(fresh_field());
  auto russian = session_->sway.extra_keyboard(QUORVEL_VIRTUAL_KEYBOARD, "ru");
  ASSERT_TRUE(russian) << "the Russian keyboard did not start";
  ASSERT_TRUE(HeadlessSway::tap_on(*russian, {"Shift_L"}));
  std::size_t typed = session_->field->line_count();
  ASSERT_TRUE(eventually([&] { return client().key(XKB_KEY_Cyrillic_a, true).has_value(); }, WAIT_LIMIT))
      << "no key for Cyrillic a after the Russian keyboard's keymap became the seat's";
  ASSERT_TRUE(client().key(XKB_KEY_Cyrillic_a, false));
  // The letter reaches the field before it is cleared: one that came later
  // would stand before the pasted text.
  ASSERT_TRUE(session_->field->wait_exact("changed:\u0430", WAIT_LIMIT, typed))
      << session_->field->output(typed);
  ASSERT_NO_FATAL_FAILURE(fresh_field());
  // The window's own copy, made with a serial the compositor takes, is
  // what ours must end (GTK takes itself for the owner until it lets go).
  auto& field = *session_->field;
  ASSERT_NO_FATAL_FAILURE(chord({XKB_KEY_Shift_L}));
  std::size_t owned = field.line_count();
  ASSERT_TRUE(field.send("disown"));
  ASSERT_TRUE(field.wait_exact("disowned", WAIT_LIMIT, owned));
  ASSERT_TRUE(field.send("own"));
  ASSERT_TRUE(field.wait_exact("owned", WAIT_LIMIT, owned));
  ASSERT_TRUE(eventually(
      [&] {
        auto text = client().text(Selection::Clipboard);
        return text && *text && **text == "former text";
      },
      WAIT_LIMIT));
  ASSERT_TRUE(client().set_contents(Selection::Clipboard, {{"text/plain;charset=utf-8", TEXT}}));
  std::size_t mark = session_->field->line_count();
  ASSERT_NO_FATAL_FAILURE(chord({XKB_KEY_Control_L, XKB_KEY_v}));
  EXPECT_TRUE(session_->field->wait_exact("changed:" + TEXT, WAIT_LIMIT, mark))
      << session_->field->output(mark);
  std::string map;
  EXPECT_TRUE(eventually(
      [&] {
        auto [status, out] = tool({"xmodmap", "-pke"});
        map = out;
        return status == 0 && out.find("Cyrillic_a") != std::string::npos &&
               out.find("= v") == std::string::npos;
      },
      WAIT_LIMIT))
      << map.substr(0, 2000);
  // A key no layout has and that is no chord letter is still refused.
  EXPECT_FALSE(client().key(XKB_KEY_Thai_kokai, true));

  russian.reset();
  ASSERT_TRUE(session_->sway.tap({"Shift_L"}));
  EXPECT_TRUE(eventually([&] { return !client().key(XKB_KEY_Cyrillic_a, true); }, WAIT_LIMIT))
      << "still the Russian keymap after the US keyboard typed";
}

TEST_F(WaylandClientTest, ConnectingWithoutACompositorSaysWhy) {
  // A socket file nobody listens on any more.
  auto dead = session_->scratch.path() / "dead-socket";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", dead.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  struct Case {
    std::optional<std::string> display;
    std::string says;
  };
  for (const Case& c : {Case{std::nullopt, "WAYLAND_DISPLAY is not set"},
                        Case{dead.string(), "cannot reach the Wayland compositor at " + dead.string()},
                        Case{"wayland-nobody", "cannot reach the Wayland compositor at"}}) {
    SCOPED_TRACE(c.display.value_or("unset"));
    ScopedEnv env({{"WAYLAND_DISPLAY", c.display}});
    auto connected = connect_wayland();
    ASSERT_FALSE(connected);
    EXPECT_NE(connected.error().find(c.says), std::string::npos) << connected.error();
  }
}

TEST_F(WaylandClientTest, ACompositorThatEndsGivesErrorsNotAHang) {
  TempDir scratch;
  HeadlessSway second;
  {
    // sway would take this process's session for its own.
    ScopedEnv none(
        {{"WAYLAND_DISPLAY", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}, {"DISPLAY", std::nullopt}});
    ASSERT_EQ(second.start(scratch.path() / "sway", scratch.path() / "run", "", QUORVEL_VIRTUAL_KEYBOARD,
                           WAIT_LIMIT),
              "");
  }
  std::unique_ptr<WaylandClient> doomed;
  {
    ScopedEnv env(session_of(second));
    auto connected = connect_wayland();
    ASSERT_TRUE(connected) << connected.error();
    doomed = std::move(*connected);
  }
  ASSERT_TRUE(doomed->set_contents(Selection::Clipboard, {{"text/plain;charset=utf-8", TEXT}}));
  ASSERT_TRUE(doomed->key(XKB_KEY_Shift_L, true));
  auto seen = doomed->ownership(Selection::Clipboard);
  ASSERT_TRUE(seen.owned);

  ASSERT_EQ(::kill(second.sway().pid(), SIGKILL), 0);
  auto after = doomed->wait_ownership_change(Selection::Clipboard, seen, WAIT_LIMIT);
  EXPECT_FALSE(after.owned);
  auto read = doomed->contents(Selection::Clipboard);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("Wayland compositor"), std::string::npos) << read.error();
  EXPECT_FALSE(doomed->set_contents(Selection::Primary, {{"text/plain", "late"}}));
  EXPECT_FALSE(doomed->key(XKB_KEY_Shift_L, false));
  EXPECT_FALSE(doomed->has_data_control());
  doomed.reset();
  // The first session is unharmed.
  EXPECT_TRUE(client().set_contents(Selection::Clipboard, {{"text/plain;charset=utf-8", "still here"}}));
}

}  // namespace
