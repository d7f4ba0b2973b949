// The remote-desktop portal's keyboard on a real KDE Wayland desktop (KWin
// headless, the desktop portal with its KDE backend): the session starts
// without a dialog and a word typed through it lands in a native GTK
// window, which no X11 client can type into there. And KWin's window list
// as our script reports it.

#include "platform/linux/kwin_windows.hpp"
#include "platform/linux/portal_keyboard.hpp"

#include "support/headless_kwin.hpp"
#include "support/test_util.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quorvel::platform::linux_desktop {
namespace {

using testing::HeadlessKwin;
using testing::Process;
using testing::TempDir;

// The session's keyboard, started: a seat without one gives a new window
// no focus. Empty on success.
std::string start_keyboard(PortalKeyboard& keyboard, bool& asked, const HeadlessKwin& kwin) {
  if (!keyboard.offered()) return "the desktop portal offers no keyboard:\n" + kwin.output();
  Status started = fail("not tried");
  // The KDE backend takes its bus name before it has heard of KWin's
  // screens, and until then ends every Start ("no screen to select"): a
  // headless start-up's race, which a desktop that runs for a while never
  // shows.
  (void)testing::eventually(
      [&] {
        started = keyboard.start([&] { asked = true; }, testing::WAIT_LIMIT);
        return started || !started.error().ends_with("(answer 2 to Start)");
      },
      testing::WAIT_LIMIT);
  if (!started) return started.error() + "\n" + kwin.output();
  return {};
}

TEST(PortalKeyboardOnKwin, TypesAWordIntoANativeWindowWithoutADialog) {
  TempDir scratch;
  HeadlessKwin kwin;
  auto why = kwin.start(scratch.path() / "kwin", scratch.path() / "run", testing::WAIT_LIMIT);
  ASSERT_EQ(why, "") << kwin.output();
  auto keyboard = make_portal_keyboard();
  bool asked = false;
  ASSERT_EQ(start_keyboard(*keyboard, asked, kwin), "");
  EXPECT_TRUE(asked);

  Process field({QUORVEL_FIELD_WINDOW}, kwin.native_env());
  ASSERT_TRUE(field.wait_exact("ready", testing::WAIT_LIMIT)) << field.output();
  ASSERT_TRUE(field.wait_exact("focused", testing::WAIT_LIMIT)) << field.output() << kwin.output();

  for (std::uint32_t keysym : {XK_h, XK_e, XK_l, XK_l, XK_o}) {
    ASSERT_TRUE(keyboard->key(keysym, true));
    ASSERT_TRUE(keyboard->key(keysym, false));
  }
  EXPECT_TRUE(field.wait_exact("changed:hello", testing::WAIT_LIMIT)) << field.output();
}

// Another client's scripts, one unloaded below the last: KWin then gives
// our next script the number the last one holds. The list still comes,
// with the active window marked, each window under the same id of ours.
TEST(KwinWindowsOnKwin, TheListComesAlsoWhenKwinGivesOurScriptAnotherScriptsNumber) {
  TempDir scratch;
  HeadlessKwin kwin;
  auto why = kwin.start(scratch.path() / "kwin", scratch.path() / "run", testing::WAIT_LIMIT);
  ASSERT_EQ(why, "") << kwin.output();
  auto keyboard = make_portal_keyboard();
  bool asked = false;
  ASSERT_EQ(start_keyboard(*keyboard, asked, kwin), "");
  Process field({QUORVEL_FIELD_WINDOW}, kwin.native_env());
  ASSERT_TRUE(field.wait_exact("focused", testing::WAIT_LIMIT)) << field.output() << kwin.output();

  // Our script goes into the runtime folder, which KWin shares.
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", (scratch.path() / "run").c_str(), 1), 0);
  auto windows = connect_kwin_windows();
  ASSERT_TRUE(windows) << "KWin's scripting is not on the session bus";
  auto active_of = [&]() -> Result<std::uint64_t> {
    auto listed = windows->toplevels();
    if (!listed) return fail(listed.error());
    for (const auto& w : *listed)
      if (w.activated) return w.id;
    return fail("no window is marked active");
  };
  auto before = active_of();
  ASSERT_TRUE(before) << before.error();

  auto first = kwin.load_script("another-client-1", "");
  auto second = kwin.load_script("another-client-2", "");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(kwin.unload_script("another-client-1"));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto now = active_of();
    ASSERT_TRUE(now) << now.error();
    EXPECT_EQ(*now, *before);
  }
}

}  // namespace
}  // namespace quorvel::platform::linux_desktop
