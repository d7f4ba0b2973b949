// Windows on an X desktop as EWMH and the X server name them: the ones the
// window manager lists, their class and process, who holds a selection, and
// which window a paste noted at the start of a run may go to.

#include "platform/linux/desktop_internal.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform::linux_desktop {

std::optional<unsigned long> window_property(Display* dpy, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, window, XInternAtom(dpy, name, False), 0, 1, False, type, &actual, &format,
                         &items, &after, &data) != Success)
    return std::nullopt;
  std::optional<unsigned long> out;
  if (data && items >= 1 && format == 32) out = reinterpret_cast<unsigned long*>(data)[0];
  if (data) XFree(data);
  return out;
}

std::vector<Window> client_list(Display* dpy) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Window> out;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_CLIENT_LIST", False), 0, 4096,
                         False, XA_WINDOW, &actual, &format, &items, &after, &data) == Success &&
      data && format == 32) {
    auto* windows = reinterpret_cast<unsigned long*>(data);
    out.assign(windows, windows + items);
  }
  if (data) XFree(data);
  return out;
}

std::optional<std::string> window_class(Display* dpy, Window window) {
  XClassHint hint{};
  if (!XGetClassHint(dpy, window, &hint)) return std::nullopt;
  std::optional<std::string> out;
  if (hint.res_class && *hint.res_class) out = hint.res_class;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

// The windows the window manager lists, with their class and process.
std::vector<WindowFacts> open_windows(Display* dpy) {
  std::vector<WindowFacts> out;
  for (Window w : client_list(dpy)) {
    WindowFacts facts;
    facts.window = w;
    facts.wm_class = window_class(dpy, w).value_or("");
    if (auto pid = window_property(dpy, w, "_NET_WM_PID", XA_CARDINAL))
      facts.pid = static_cast<std::int64_t>(*pid);
    out.push_back(std::move(facts));
  }
  return out;
}

namespace {

// The child of the root window that holds this window (a window manager's
// frame, or the window itself).
Window top_level_of(Display* dpy, Window window) {
  Window root = DefaultRootWindow(dpy);
  for (int depth = 0; depth < 64 && window != None && window != root; ++depth) {
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, window, &root_return, &parent, &children, &n)) return None;
    if (children) XFree(children);
    if (parent == root) return window;
    window = parent;
  }
  return None;
}

}  // namespace

OwnerFacts owner_facts(Display* dpy, Window window) {
  OwnerFacts facts;
  facts.top_level = top_level_of(dpy, window);
  int event = 0, error = 0;
  if (XResQueryExtension(dpy, &event, &error)) {
    XResClientIdSpec spec{window, XRES_CLIENT_ID_XID_MASK | XRES_CLIENT_ID_PID_MASK};
    long n = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(dpy, 1, &spec, &n, &ids) == Success) {
      for (long i = 0; i < n; ++i) {
        if (ids[i].spec.mask & XRES_CLIENT_ID_XID_MASK) facts.client = ids[i].spec.client;
        if (ids[i].spec.mask & XRES_CLIENT_ID_PID_MASK) {
          pid_t pid = XResGetClientPid(&ids[i]);
          if (pid > 0) facts.pid = pid;
        }
      }
      XResClientIdsDestroy(n, ids);
    }
  }
  if (facts.pid == 0) {
    if (auto pid = window_property(dpy, window, "_NET_WM_PID", XA_CARDINAL))
      facts.pid = static_cast<std::int64_t>(*pid);
  }
  return facts;
}

std::optional<std::uint64_t> paste_window_for(const NotedWindow& noted, std::string_view wm_class,
                                              const std::vector<WindowFacts>& open_windows) {
  std::vector<const WindowFacts*> of_class;
  for (const auto& w : open_windows)
    if (w.wm_class == wm_class) of_class.push_back(&w);
  bool gone = noted.destroyed;
  for (const auto* w : of_class) {
    if (w->window != noted.window) continue;
    // The id of a closed window, given to a new client's.
    if (noted.pid != 0 && w->pid != 0 && w->pid != noted.pid) gone = true;
    if (!gone) return w->window;
  }
  // Gone: a stand-in only where nothing else of the program can be meant.
  if (noted.pid == 0 || noted.class_windows.size() != 1 || of_class.size() != 1) return std::nullopt;
  const WindowFacts& only = *of_class.front();
  bool seen_before = std::find(noted.class_windows.begin(), noted.class_windows.end(), only.window) !=
                     noted.class_windows.end();
  if (only.pid != noted.pid || seen_before) return std::nullopt;
  return only.window;
}

bool same_owner(const OwnerFacts& selection_owner, const OwnerFacts& window) {
  return selection_owner.top_level != 0 && selection_owner.top_level == window.top_level;
}

}  // namespace quorvel::platform::linux_desktop
