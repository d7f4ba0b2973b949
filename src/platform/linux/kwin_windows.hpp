#pragma once

// KWin's windows as its scripting interface reports them to a session
// client. KWin lists no windows over Wayland to an ordinary client (its
// window-management protocol is kept for its own shell), but any client on
// the session bus may load a script: ours reads KWin's window list and its
// active window and calls back with them over the bus. Only a call from the
// bus name KWin owns, carrying the nonce of the script we loaded, is taken.

#include "platform/linux/wayland_client.hpp"

#include <memory>

namespace quorvel::platform::linux_desktop {

class KwinWindows {
 public:
  virtual ~KwinWindows() = default;
  // The top-level windows KWin manages now, the active one marked; `id` is
  // ours, kept for each window while this object lasts. [any thread]
  virtual Result<std::vector<NativeToplevel>> toplevels() = 0;
};

// KWin's scripting on the session bus; none where KWin is not there.
std::unique_ptr<KwinWindows> connect_kwin_windows();

}  // namespace quorvel::platform::linux_desktop
