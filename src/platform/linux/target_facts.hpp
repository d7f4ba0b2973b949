#pragma once

// What the desktop tells about a paste target beyond its window's class:
// which X client and process a window or a selection request comes from
// (the X server's resource extension), whether a process is a terminal
// (it holds a pseudo-terminal master that some process has as its
// terminal), and whether a window was destroyed since it was noted (the X
// server hands a closed client's ids to the next client, so an id alone
// does not name a window for long).

#include "host/gtk/x11.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform::linux_desktop {

// The X client that made a resource (its resource base) and that client's
// process; zero where the server does not say.
struct ClientFacts {
  std::uint64_t client = 0;
  std::int64_t pid = 0;
};
ClientFacts client_of(Display* dpy, XID resource);

// Whose read of our selection this is, for the target the paste went to.
enum class Reader {
  Target,   // the target's own X client or process
  Other,    // someone else: a clipboard manager, another window
  Unknown,  // the server did not say who asked, or the target is unknown
};
Reader reader_of(const ClientFacts& requestor, const ClientFacts& target);

// The window that asked for the selection GTK is serving right now (its
// current selection request); 0 outside one. Main loop only.
XID current_selection_requestor();

// The pseudo-terminal numbers (N of /dev/pts/N) of the masters the process
// holds open; `proc` is the proc file system's root.
std::vector<int> pty_masters_of(std::int64_t pid, const std::string& proc = "/proc");

// Whether the process is a terminal: it holds a pseudo-terminal master and
// some process runs with that terminal's slave as its terminal. Only the
// user's own processes can be read; others are no terminal by this sign.
bool runs_terminal(std::int64_t pid, const std::string& proc = "/proc");

// Windows whose end we hear of: once one is destroyed, a window that later
// gets its id is another one. Used under the caller's lock of `dpy`.
class DestroyWatch {
 public:
  // Starts listening; false when the window is gone already.
  bool watch(Display* dpy, Window window);
  // Whether the watched window was destroyed since `watch`. A window never
  // watched is taken as it is.
  bool destroyed(Display* dpy, Window window);
  void forget(Window window);

 private:
  void drain(Display* dpy);
  std::set<Window> watched_, gone_;
};

}  // namespace quorvel::platform::linux_desktop
