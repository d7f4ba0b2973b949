#pragma once

// The desktop portal's remote-desktop keyboard
// (org.freedesktop.portal.RemoteDesktop): how a program types into native
// windows on GNOME and KDE, where nothing else may. The desktop may ask the
// user once per session, so the session starts at the first paste, never at
// start-up. GIO only; the portal's signals are heard on a thread of its own.

#include "support/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace quorvel::platform::linux_desktop {

class PortalKeyboard {
 public:
  virtual ~PortalKeyboard() = default;

  // Whether the session bus has the portal and it offers a keyboard; asks
  // the user nothing. [any thread]
  virtual bool offered() = 0;
  // Starts the session (CreateSession, SelectDevices with the keyboard,
  // Start) unless one is running; `asking` runs just before the step that
  // may show the desktop's dialog. `limit` bounds the whole start, the
  // user's answer included; a start that runs out closes what it opened.
  // A session the desktop closed, or whose backend ended, is started anew
  // (and may ask again). An error says refused (and whether by the user),
  // closed, timed out, or no portal. [any thread but the main thread]
  virtual Status start(const std::function<void()>& asking, std::chrono::milliseconds limit) = 0;
  // Presses or releases the key of this X keysym in the running session:
  // as a keysym where the portal takes them, else as the key that types it
  // in a us layout (the level modifier is the caller's). Keys still down
  // are released when the keyboard goes. [any thread]
  virtual Status key(std::uint32_t keysym, bool down) = 0;
  // The keys sent reached no window (what they asked for never came): a
  // session whose backend died may look alive to the front, so it is
  // closed, and the next start opens a new one (with the kept consent
  // where the portal offers one). [any thread]
  virtual void abandon() = 0;
};

// A client on the session bus.
std::unique_ptr<PortalKeyboard> make_portal_keyboard();

}  // namespace quorvel::platform::linux_desktop
