// The remote-desktop portal's keyboard on a real KDE Wayland desktop (KWin
// headless, the desktop portal with its KDE backend): the session starts
// without a dialog and a word typed through it lands in a native GTK
// window, which no X11 client can type into there.

#include "platform/linux/portal_keyboard.hpp"

#include "support/headless_kwin.hpp"
#include "support/test_util.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <string>

namespace quorvel::platform::linux_desktop {
namespace {

using testing::HeadlessKwin;
using testing::Process;
using testing::TempDir;

TEST(PortalKeyboardOnKwin, TypesAWordIntoANativeWindowWithoutADialog) {
  TempDir scratch;
  HeadlessKwin kwin;
  auto why = kwin.start(scratch.path() / "kwin", scratch.path() / "run", testing::WAIT_LIMIT);
  ASSERT_EQ(why, "") << kwin.output();

  // The session's keyboard comes first: a seat without one gives a new
  // window no focus.
  auto keyboard = make_portal_keyboard();
  ASSERT_TRUE(keyboard->offered()) << kwin.output();
  bool asked = false;
  Status started = fail("not tried");
  // The KDE backend takes its bus name before it has heard of KWin's
  // screens, and until then ends every Start ("no screen to select"): a
  // headless start-up's race, which a desktop that runs for a while never
  // shows.
  (void)testing::eventually(
      [&] {
        started = keyboard->start([&] { asked = true; }, testing::WAIT_LIMIT);
        return started || !started.error().ends_with("(answer 2 to Start)");
      },
      testing::WAIT_LIMIT);
  ASSERT_TRUE(started) << started.error() << "\n" << kwin.output();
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

}  // namespace
}  // namespace quorvel::platform::linux_desktop
