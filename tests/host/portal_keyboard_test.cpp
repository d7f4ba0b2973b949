// The remote-desktop portal's keyboard against a fake portal on a bus of
// the test's own: the session starts only when every step is granted, a
// refusal, a silence or an answer of the wrong shape ends it with an error
// saying which, and the keys reach the portal in order, all released when
// the keyboard goes.

#include "platform/linux/portal_keyboard.hpp"

#include "support/fake_remote_desktop_portal.hpp"
#include "support/log.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::platform::linux_desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeRemoteDesktopPortal;
using Reply = FakeRemoteDesktopPortal::Reply;
using Key = FakeRemoteDesktopPortal::Key;

// A session bus of the test's own; the keyboard finds it as the session's.
class PrivateBus {
 public:
  PrivateBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) { g_test_dbus_up(bus_); }
  ~PrivateBus() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  std::string address() const { return g_test_dbus_get_bus_address(bus_); }

 private:
  GTestDBus* bus_;
};

TEST(PortalKeyboard, StartsOnlyWhenEveryStepIsGranted) {
  struct Case {
    const char* name;
    FakeRemoteDesktopPortal::Script script;
    std::string error;  // empty: started; else how it begins
    bool offered = true;
    bool asked = true;  // the caller heard that the desktop may ask
    std::chrono::milliseconds limit = testing::WAIT_LIMIT;
  };
  using S = FakeRemoteDesktopPortal::Script;
  const Case cases[] = {
      {"granted", S{}, ""},
      {"the user cancels the dialog", S{.start = Reply::Cancel},
       "the remote-desktop portal refused the keyboard: the user cancelled (answer 1 to Start)"},
      {"the desktop ends the request", S{.start = Reply::Other},
       "the remote-desktop portal refused the keyboard: the desktop ended the request (answer 2 to Start)"},
      {"no session for us", S{.create = Reply::Other},
       "the remote-desktop portal refused the keyboard: the desktop ended the request (answer 2 to "
       "CreateSession)",
       true, false},
      {"no devices for us", S{.select = Reply::Cancel},
       "the remote-desktop portal refused the keyboard: the user cancelled (answer 1 to SelectDevices)", true,
       false},
      {"the dialog is never answered", S{.start = Reply::Silent},
       "the remote-desktop portal timed out: no answer to Start", true, true, 3s},
      {"a session without its handle", S{.create = Reply::BadResults},
       "the remote-desktop portal's session came without its handle", true, false},
      {"an answer that is no answer", S{.create = Reply::BadSignal},
       "the remote-desktop portal answered in the shape (s)", true, false},
      {"a request that is no object", S{.select = Reply::BadMethodReply},
       "the remote-desktop portal failed SelectDevices: ", true, false},
      {"devices of the wrong type", S{.start = Reply::BadResults},
       "the remote-desktop portal's answer to Start names no devices"},
      {"a grant without the keyboard", S{.granted_devices = 2},
       "the remote-desktop portal refused the keyboard: the desktop granted no keyboard"},
      {"a portal without a keyboard", S{.device_types = 6},
       "no remote-desktop portal: the desktop's portal offers no keyboard", false, false},
      {"properties of the wrong type", S{.device_types_of_wrong_type = true},
       "no remote-desktop portal: its properties are not the interface's", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateBus bus;
    FakeRemoteDesktopPortal fake(bus.address(), c.script);
    ASSERT_EQ(fake.why_not(), "");
    auto keyboard = make_portal_keyboard();
    EXPECT_EQ(keyboard->offered(), c.offered);
    bool asked = false;
    auto started = keyboard->start([&] { asked = true; }, c.limit);
    if (c.error.empty()) {
      EXPECT_TRUE(started) << started.error();
      EXPECT_EQ(fake.calls(), (std::vector<std::string>{"CreateSession", "SelectDevices", "Start"}));
      ASSERT_EQ(fake.selected().size(), 1u);
      EXPECT_EQ(fake.selected()[0].types, 1u);
      EXPECT_TRUE(fake.closed().empty());
    } else {
      ASSERT_FALSE(started);
      EXPECT_TRUE(started.error().starts_with(c.error)) << started.error();
      // Nothing is left open at the desktop: a session that was handed to
      // us is closed, and so is a dialog nobody waits for.
      if (!fake.selected().empty()) {
        EXPECT_TRUE(fake.wait_for([&](const auto& f) {
          auto closed = f.closed();
          return std::find(closed.begin(), closed.end(), f.sessions()[0]) != closed.end();
        }));
      }
      if (c.script.start == Reply::Silent) {
        EXPECT_TRUE(fake.wait_for([](const auto& f) { return f.closed().size() == 2; }));
      }
      // Without a session no key goes anywhere.
      EXPECT_FALSE(keyboard->key(XK_v, true));
    }
    EXPECT_EQ(asked, c.asked);
    keyboard.reset();
    EXPECT_TRUE(fake.keys().empty());
  }
}

TEST(PortalKeyboard, NoPortalOnTheBus) {
  PrivateBus bus;
  auto keyboard = make_portal_keyboard();
  EXPECT_FALSE(keyboard->offered());
  bool asked = false;
  auto started = keyboard->start([&] { asked = true; }, testing::WAIT_LIMIT);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("no remote-desktop portal: ")) << started.error();
  EXPECT_FALSE(asked);
}

TEST(PortalKeyboard, KeysReachThePortalInOrderAndAreReleasedAtTheEnd) {
  struct Case {
    const char* name;
    bool keysym;
    const char* method;
    std::int32_t control, v, shift;
  } cases[] = {
      {"a portal that takes keysyms", true, "NotifyKeyboardKeysym", XK_Control_L, XK_v, XK_Shift_L},
      {"a portal that takes key codes", false, "NotifyKeyboardKeycode", KEY_LEFTCTRL, KEY_V, KEY_LEFTSHIFT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateBus bus;
    FakeRemoteDesktopPortal fake(bus.address(), {.keysym = c.keysym});
    ASSERT_EQ(fake.why_not(), "");
    auto keyboard = make_portal_keyboard();
    ASSERT_TRUE(keyboard->start(nullptr, testing::WAIT_LIMIT));
    ASSERT_EQ(fake.sessions().size(), 1u);
    const std::string session = fake.sessions()[0];
    // The chord, then a key the caller leaves down.
    for (auto [keysym, down] : {std::pair{XK_Control_L, true},
                                {XK_v, true},
                                {XK_v, false},
                                {XK_Control_L, false},
                                {XK_Shift_L, true}})
      ASSERT_TRUE(keyboard->key(keysym, down));
    if (!c.keysym) {
      auto unknown = keyboard->key(XK_EuroSign, true);
      ASSERT_FALSE(unknown);
      EXPECT_EQ(unknown.error(), "no key types the keysym 0x20ac in a us layout");
    }
    keyboard.reset();
    std::vector<Key> expected{
        {session, c.method, c.control, 1}, {session, c.method, c.v, 1},     {session, c.method, c.v, 0},
        {session, c.method, c.control, 0}, {session, c.method, c.shift, 1}, {session, c.method, c.shift, 0},
    };
    EXPECT_TRUE(fake.wait_for([&](const auto& f) { return f.keys().size() >= expected.size(); }));
    EXPECT_EQ(fake.keys(), expected);
    EXPECT_TRUE(
        fake.wait_for([&](const auto& f) { return f.closed() == std::vector<std::string>{session}; }));
  }
}

TEST(PortalKeyboard, AClosedSessionIsAskedForAgain) {
  std::mutex lines_mutex;
  std::condition_variable line_came;
  std::vector<std::string> lines;
  log::set_sink(
      [&](log::Stream, const std::string& line) {
        {
          std::lock_guard lock(lines_mutex);
          lines.push_back(line);
        }
        line_came.notify_all();
      },
      true);
  auto wait_for_line = [&](const std::string& line) {
    std::unique_lock lock(lines_mutex);
    return line_came.wait_for(lock, testing::WAIT_LIMIT,
                              [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  };
  PrivateBus bus;
  // A portal that can keep the consent hands out a token for the next
  // session.
  FakeRemoteDesktopPortal fake(bus.address(), {.version = 2, .restore_token = "consent-1"});
  ASSERT_EQ(fake.why_not(), "");
  auto keyboard = make_portal_keyboard();
  int asked = 0;
  ASSERT_TRUE(keyboard->start([&] { ++asked; }, testing::WAIT_LIMIT));
  // A running session is kept: no second dialog.
  ASSERT_TRUE(keyboard->start([&] { ++asked; }, testing::WAIT_LIMIT));
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(fake.sessions().size(), 1u);
  ASSERT_TRUE(keyboard->key(XK_Shift_L, true));

  fake.close_session(fake.sessions()[0]);
  const std::string closed_line =
      "[quorvel] the desktop closed the remote-desktop session; the next start asks again";
  ASSERT_TRUE(wait_for_line(closed_line));
  auto after_close = keyboard->key(XK_a, true);
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error(), "no remote-desktop session");

  ASSERT_TRUE(keyboard->start([&] { ++asked; }, testing::WAIT_LIMIT));
  EXPECT_EQ(asked, 2);
  ASSERT_EQ(fake.sessions().size(), 2u);
  const std::string second = fake.sessions()[1];
  ASSERT_TRUE(keyboard->key(XK_a, true));
  keyboard.reset();
  log::clear_sink();

  // The first session's held key went with it; the second's is released.
  const std::string first = fake.sessions()[0];
  std::vector<Key> expected{{first, "NotifyKeyboardKeysym", XK_Shift_L, 1},
                            {second, "NotifyKeyboardKeysym", XK_a, 1},
                            {second, "NotifyKeyboardKeysym", XK_a, 0}};
  EXPECT_TRUE(fake.wait_for([&](const auto& f) { return f.keys().size() >= expected.size(); }));
  EXPECT_EQ(fake.keys(), expected);
  // Version 2: the consent is kept while we run, and the second session
  // brings the first one's token.
  ASSERT_EQ(fake.selected().size(), 2u);
  EXPECT_TRUE(fake.selected()[0].has_persist_mode);
  EXPECT_EQ(fake.selected()[0].persist_mode, 1u);
  EXPECT_EQ(fake.selected()[0].restore_token, "");
  EXPECT_EQ(fake.selected()[1].restore_token, "consent-1");
  EXPECT_TRUE(fake.wait_for([&](const auto& f) { return f.closed() == std::vector<std::string>{second}; }));
}

TEST(PortalKeyboard, VersionOneIsNotAskedToKeepTheConsent) {
  PrivateBus bus;
  FakeRemoteDesktopPortal fake(bus.address(), {.version = 1, .restore_token = "never"});
  ASSERT_EQ(fake.why_not(), "");
  auto keyboard = make_portal_keyboard();
  ASSERT_TRUE(keyboard->start(nullptr, testing::WAIT_LIMIT));
  ASSERT_EQ(fake.selected().size(), 1u);
  EXPECT_FALSE(fake.selected()[0].has_persist_mode);
  EXPECT_EQ(fake.selected()[0].restore_token, "");
}

// The desktop's backend holds the session: when it ends, the front may
// say nothing and take keys on for a session that is gone. The next start
// opens a new session, whose keys reach the portal; a backend that serves
// no remote desktop ending changes nothing.
TEST(PortalKeyboard, ASessionWhoseBackendEndedIsAskedForAgain) {
  struct Case {
    const char* name;
    std::string ended;
    bool asked_again;
  };
  const std::vector<Case> cases{
      {"the remote desktop's backend", "org.freedesktop.impl.portal.desktop.fake", true},
      {"another backend", "org.freedesktop.impl.portal.desktop.files", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateBus bus;
    FakeRemoteDesktopPortal fake(bus.address(),
                                 {.version = 2,
                                  .restore_token = "consent-1",
                                  .backends = {{"org.freedesktop.impl.portal.desktop.fake", true},
                                               {"org.freedesktop.impl.portal.desktop.files", false}}});
    ASSERT_EQ(fake.why_not(), "");
    auto keyboard = make_portal_keyboard();
    int asked = 0;
    ASSERT_TRUE(keyboard->start([&] { ++asked; }, testing::WAIT_LIMIT));
    ASSERT_TRUE(keyboard->key(XK_v, true));
    ASSERT_TRUE(keyboard->key(XK_v, false));

    fake.end_backend(c.ended);
    // The bus told us of the name before it answers the start's own calls.
    ASSERT_TRUE(keyboard->start([&] { ++asked; }, testing::WAIT_LIMIT));
    EXPECT_EQ(asked, c.asked_again ? 2 : 1);
    ASSERT_EQ(fake.sessions().size(), c.asked_again ? 2u : 1u);
    const std::string now = fake.sessions().back();
    ASSERT_TRUE(keyboard->key(XK_v, true));
    ASSERT_TRUE(keyboard->key(XK_v, false));
    EXPECT_TRUE(fake.wait_for([&](const auto& f) { return f.keys().size() >= 4; }));
    const std::string first = fake.sessions()[0];
    std::vector<Key> expected{{first, "NotifyKeyboardKeysym", XK_v, 1},
                              {first, "NotifyKeyboardKeysym", XK_v, 0},
                              {now, "NotifyKeyboardKeysym", XK_v, 1},
                              {now, "NotifyKeyboardKeysym", XK_v, 0}};
    EXPECT_EQ(fake.keys(), expected);
    if (c.asked_again) {
      // Our half of the dead session is closed, and the kept consent is
      // brought to the new one.
      EXPECT_TRUE(fake.wait_for([&](const auto& f) {
        auto closed = f.closed();
        return std::find(closed.begin(), closed.end(), first) != closed.end();
      }));
      ASSERT_EQ(fake.selected().size(), 2u);
      EXPECT_EQ(fake.selected()[1].restore_token, "consent-1");
    }
  }
}

// Keys that reached no window: the session is taken for dead and the next
// start opens a new one; before any session there is nothing to drop.
TEST(PortalKeyboard, AbandonedKeysEndTheSession) {
  PrivateBus bus;
  FakeRemoteDesktopPortal fake(bus.address(), {.version = 2, .restore_token = "consent-1"});
  ASSERT_EQ(fake.why_not(), "");
  auto keyboard = make_portal_keyboard();
  keyboard->abandon();
  ASSERT_TRUE(keyboard->start(nullptr, testing::WAIT_LIMIT));
  ASSERT_EQ(fake.sessions().size(), 1u);
  const std::string first = fake.sessions()[0];
  ASSERT_TRUE(keyboard->key(XK_Control_L, true));
  keyboard->abandon();
  auto after = keyboard->key(XK_v, true);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "no remote-desktop session");
  ASSERT_TRUE(keyboard->start(nullptr, testing::WAIT_LIMIT));
  ASSERT_EQ(fake.sessions().size(), 2u);
  EXPECT_EQ(fake.selected()[1].restore_token, "consent-1");
  // The held key was handed back before the session closed.
  std::vector<Key> expected{{first, "NotifyKeyboardKeysym", XK_Control_L, 1},
                            {first, "NotifyKeyboardKeysym", XK_Control_L, 0}};
  EXPECT_TRUE(fake.wait_for([&](const auto& f) { return f.keys().size() >= expected.size(); }));
  EXPECT_EQ(fake.keys(), expected);
  EXPECT_TRUE(fake.wait_for([&](const auto& f) { return f.closed() == std::vector<std::string>{first}; }));
}

}  // namespace
}  // namespace quorvel::platform::linux_desktop
