#pragma once

// What the files of the desktop services share among themselves and with
// nothing else: the main-loop hand-over, the X connection and its window
// queries, the accessibility reader, the chords of terminals, the key
// injectors and the X selections. The services' own interface is
// desktop_services.hpp.

#include "platform/linux/desktop_services.hpp"

// Xlib's headers all here, before the one that takes its clashing macros
// back out: one included after it would find its "Status" gone.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <atspi/atspi-constants.h>
#include <gdk/gdk.h>
#include <glib.h>
#include "host/gtk/x11.hpp"
#include "platform/linux/target_facts.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::platform::linux_desktop {

// The macOS virtual key codes of the keys the core presses in its chords.
constexpr std::uint16_t MAC_COMMAND = 0x37, MAC_SHIFT = 0x38, MAC_OPTION = 0x3A, MAC_CONTROL = 0x3B;
constexpr std::uint16_t MAC_C = 8, MAC_V = 9;

// --- The chords (chords.cpp)

// WM_CLASS class names (lower case) of terminal emulators and the chords
// that paste and copy in them. Control+V and Control+C are never right in a
// terminal: the first inserts a literal ^V, the second interrupts the job.
enum class TerminalKind {
  NotTerminal,
  // xterm and its kin: Shift+Insert pastes PRIMARY; no copy keystroke, the
  // selected text is PRIMARY already.
  ShiftInsert,
  // Control+Shift+V pastes the clipboard, Control+Shift+C copies.
  ControlShift,
};

TerminalKind terminal_kind(std::string_view wm_class);

// X keysyms for the macOS key codes the core sends; empty when the key has
// no counterpart in this window.
std::vector<KeySym> keysyms_for(std::uint16_t mac, TerminalKind terminal);

// --- Keys (key_injectors.cpp)

// Keys into an X window through XTest, on `dpy`, which the injector closes.
std::unique_ptr<KeyInjector> make_xtest_injector(Display* dpy, TerminalKind terminal);

// Keys into a native window through a keyboard of the Wayland session,
// which `key` presses or releases by X keysym.
using RoadKey = std::function<Status(std::uint32_t keysym, bool down)>;
std::unique_ptr<KeyInjector> make_road_injector(RoadKey key, TerminalKind terminal);

// --- The main loop

// GTK and the accessibility reader are used from GTK's main loop only;
// callers on other threads wait for it there.
template <typename T>
T on_gtk_main(std::function<T()> work) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) return work();
  struct Job {
    std::function<T()> work;
    std::promise<T> done;
  };
  auto* job = new Job{std::move(work), {}};
  auto future = job->done.get_future();
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->done.set_value(j->work());
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
  return future.get();
}

// --- The accessibility reader (accessibility_reader.cpp)

// An object on the accessibility bus: its application's name there and its
// path, and which of our connections to the bus found it. A restarted bus
// hands the same names to other applications, so an object of an earlier
// connection is nobody's on this one. Plain values: nothing of the bus's
// library is held between calls.
struct AccessibleRef {
  std::string bus;
  std::string path;
  std::uint64_t connection = 0;
  explicit operator bool() const { return !bus.empty() && !path.empty(); }
};

// Accessibility objects of the active application, found fresh each time
// over a connection of our own to the accessibility bus, opened again when
// the bus restarted. Main loop only.
class Accessibility {
 public:
  // The focused element of the application with this pid (0: any application
  // with an active frame).
  static AccessibleRef focused(std::int64_t pid);

  static AccessibleRef application(std::int64_t pid);

  static bool has_state(const AccessibleRef& object, AtspiStateType state);

  // The object's role as the bus numbers it, and as it names it.
  static std::optional<std::uint32_t> role(const AccessibleRef& object);
  static std::optional<std::string> role_name(const AccessibleRef& object);

  // Whether the object offers the bus's Text interface.
  static bool has_text(const AccessibleRef& object);

  // The application with an active frame, other than the process `own`:
  // where the keyboard is while a native window of a Wayland desktop has
  // it.
  static std::optional<std::pair<FrontmostApplication, NotedFrame>> active_frame(std::int64_t own);

  // Whether objects found by this connection to the bus are still ours to
  // ask: the bus has not restarted since.
  static bool still_connected(std::uint64_t connection);

  // The frames of the application with this pid as they are now.
  static std::vector<FrameFacts> frames_of(std::int64_t pid);

  // Whether the session bus has (or can start) the accessibility bus. Any thread.
  static bool bus_offered();

  // Turns on the desktop's accessibility (org.a11y.Status IsEnabled), as
  // an assistive technology does: browsers and Qt applications show their
  // fields on the bus only then. True when it was off and is on now. Any thread.
  static Result<bool> turn_on();

 private:
  // Hands `visit` each application on the desktop with this pid (0: every
  // one) until it answers true.
  template <typename Visit>
  static void for_each_application(std::int64_t pid, Visit visit);

  // Depth first, inside active frames only when no pid narrowed the search.
  static AccessibleRef search(const AccessibleRef& node, int& budget, bool active_frames_only);

  static bool holds_text(const AccessibleRef& object);

  // Qt marks every container on the way to the focused widget focused too
  // (a container hands its focus on to the widget inside it): Konsole's
  // window body is focused, and within it the split view of the tab in
  // front and that tab's terminal. The element the keys reach is the
  // innermost focused one, the only one that tells one tab from another.
  static AccessibleRef innermost_focused(AccessibleRef outer);
};

std::optional<std::string> selected_text_of(const AccessibleRef& object);

bool is_editable(const AccessibleRef& object);

// Whether the element's application left the bus (closed, or ended).
bool accessible_disposed(const AccessibleRef& object);
// Whether the element's application answers on the bus at all: a busy one
// answers nothing, and its elements are not closed for that; nor does one
// on a bus that restarted since the element was found.
bool application_answers(const AccessibleRef& object);
// Whether an element of an application that answers is gone (its tab or
// document closed).
bool accessible_gone(const AccessibleRef& object);
// Whether two elements are the same object of the same application.
bool same_accessible(const AccessibleRef& a, const AccessibleRef& b);

// Puts `text` in at the caret of the focused element of the application
// with this pid, over its selection; the new text is left selected or the
// caret after it. Main loop only.
Status insert_at_caret(std::int64_t pid, const std::string& text, bool leave_selected);

// --- X11 windows (x11_windows.cpp)

// One X connection of our own for the EWMH queries, used under a lock.
class X11Session {
 public:
  X11Session() = default;
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;
  // Services made and dropped (as each test does) would otherwise leave a
  // connection to the X server open for every one.
  ~X11Session() {
    if (display_) XCloseDisplay(display_);
  }
  Display* display() {
    if (!display_) {
      GdkDisplay* gdk = gdk_display_get_default();
      display_ = XOpenDisplay(gdk ? gdk_display_get_name(gdk) : nullptr);
    }
    return display_;
  }
  std::mutex mutex;

 private:
  Display* display_ = nullptr;
};

std::optional<unsigned long> window_property(Display* dpy, Window window, const char* name, Atom type);

std::vector<Window> client_list(Display* dpy);

std::optional<std::string> window_class(Display* dpy, Window window);

// The windows the window manager lists, with their class and process.
std::vector<WindowFacts> open_windows(Display* dpy);

OwnerFacts owner_facts(Display* dpy, Window window);

// --- X selections (x11_selections.cpp)

// What became of the contents we last put on one selection. Shared with the
// GTK callbacks, which may outlive the services that set them.
struct SelectionRecord {
  std::mutex mutex;
  std::condition_variable changed;  // told of every change below
  std::uint64_t generation = 0;
  bool owned = false;
  std::uint64_t served = 0;
};

enum class Wanted { TextOnly, Restorable };

Result<ClipboardContents> read_selection(GdkAtom selection, Wanted wanted);

Result<std::optional<std::string>> text_of(GdkAtom selection);

// Only reads by `reader` count as served where the X server says who read
// (a target unknown counts every read).
Status set_selection(GdkAtom selection, const std::shared_ptr<SelectionRecord>& record,
                     const ClipboardContents& contents, ClientFacts reader = {});

}  // namespace quorvel::platform::linux_desktop
