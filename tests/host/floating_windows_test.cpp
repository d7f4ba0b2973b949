// The capsule, the toast and the preview's chips on a real desktop: Xvfb with
// openbox, the real GTK host and page, the real placement code. GTK's loop
// owns the main thread; the tests run on a thread of their own and look at
// the X server through a connection of their own.

#include <gtest/gtest.h>

#include "dictation/overlay.hpp"
#include "host/gtk/gtk_host.hpp"
#include "manifest/manifest.hpp"
#include "shell/lib.hpp"
#include "transcript/preview.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include "host/gtk/x11.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::host::gtk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

GtkApp* APP = nullptr;
fs::path SCRATCH;

void on_command(App& app, Invocation inv) {
  if (inv.command == "toast_take_pending") {
    auto pending = overlay::toast_take_pending(app);
    return pending ? inv.reply->resolve(*pending) : inv.reply->resolve(nullptr);
  }
  if (inv.command == "toast_fit_content") {
    auto height = inv.args.value("height", -1.0), width = inv.args.value("width", 0.0);
    auto fitted = overlay::fit_toast_to_content(app, height, width);
    return fitted ? inv.reply->resolve(nullptr) : inv.reply->reject(fitted.error());
  }
  if (inv.command == "toast_painted") {
    overlay::toast_painted(app, inv.args.value("message", std::string()),
                           inv.args.contains("generation")
                               ? std::optional(inv.args["generation"].get<std::uint64_t>())
                               : std::nullopt);
    return inv.reply->resolve(nullptr);
  }
  if (inv.command == "preview_get_state") return inv.reply->resolve(Json{{"state", "idle"}});
  inv.reply->resolve(nullptr);
}

template <typename T>
T on_main(std::function<T()> work) {
  auto r = run_on_main_and_wait<T>(*APP, std::move(work), 10s);
  if (!r) throw std::runtime_error(r.error());
  return *r;
}
void on_main(std::function<void()> work) {
  on_main<bool>([&] {
    work();
    return true;
  });
}

// A compositor on a busy machine may take many seconds to paint a new
// window: the limit is the suite's usual one (WAIT_LIMIT), not a guess at
// this machine's speed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// This thread's own view of the X server.
struct X {
  Display* dpy = XOpenDisplay(nullptr);
  ~X() {
    if (dpy) XCloseDisplay(dpy);
  }
  ::Window root() const { return DefaultRootWindow(dpy); }
  Atom atom(const char* name) const { return XInternAtom(dpy, name, False); }

  std::vector<unsigned long> property(::Window w, const char* name, Atom type) const {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(dpy, w, atom(name), 0, 1024, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data && format == 32) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
  }

  // The child of the root that holds the window (its frame, when managed).
  ::Window top_of(::Window w) const {
    for (;;) {
      ::Window root_return = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, w, &root_return, &parent, &children, &n)) return 0;
      if (children) XFree(children);
      if (parent == root_return || parent == 0) return w;
      w = parent;
    }
  }

  // Position in the root's stacking order, bottom first; -1 when not there.
  int stacking_index(::Window w) const {
    ::Window top = top_of(w);
    ::Window root_return = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    int index = -1;
    if (XQueryTree(dpy, root(), &root_return, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i)
        if (children[i] == top) index = static_cast<int>(i);
      if (children) XFree(children);
    }
    return index;
  }

  bool viewable(::Window w) const {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
  }

  bool override_redirect(::Window w) const {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy, w, &a) && a.override_redirect;
  }

  ::Window active() const {
    auto v = property(root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return v.empty() ? 0 : static_cast<::Window>(v[0]);
  }
};

bool window_manager_running() {
  X x;
  return x.dpy && !x.property(x.root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
}

::Window xid_of(GtkWidget* widget) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  return gdk ? GDK_WINDOW_XID(gdk) : 0;
}

::Window xid_of(const std::string& label) {
  return on_main<::Window>([label] {
    auto w = APP->host_window(label);
    return w ? xid_of(GTK_WIDGET(w->gtk_window())) : ::Window{0};
  });
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

Rect rect_of(const std::string& label) {
  return on_main<Rect>([label] {
    auto w = APP->host_window(label);
    if (!w) return Rect{};
    auto pos = w->outer_position();
    auto size = w->outer_size();
    if (!pos || !size) return Rect{};
    return Rect{pos->x, pos->y, static_cast<int>(size->width), static_cast<int>(size->height)};
  });
}

// Runs `body` as an async function in a window's page; its result as JSON,
// null when the page did not answer.
Json page(const std::string& label, const std::string& body) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  (void)APP->run_on_main_thread([label, body, promise] {
    auto w = APP->host_window(label);
    if (!w) return promise->set_value(fail("no window " + label));
    w->evaluate(body, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
  });
  if (future.wait_for(10s) != std::future_status::ready) return nullptr;
  auto text = future.get();
  if (!text) return nullptr;
  return Json::parse(*text, nullptr, false);
}

using Colour = std::array<double, 3>;

gboolean paint(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* c = static_cast<Colour*>(data);
  cairo_set_source_rgb(cr, (*c)[0], (*c)[1], (*c)[2]);
  cairo_paint(cr);
  return TRUE;
}

void forget_colour(gpointer data, GClosure*) {
  delete static_cast<Colour*>(data);
}

// A plain GTK window of this process painted in one colour.
struct Painted {
  GtkWidget* window = nullptr;

  Painted(GtkWindowType type, double r, double g, double b) {
    on_main([&] {
      window = gtk_window_new(type);
      gtk_widget_set_app_paintable(window, TRUE);
      auto* colour = new Colour{r, g, b};
      g_signal_connect_data(window, "draw", G_CALLBACK(paint), colour, forget_colour, GConnectFlags{});
    });
  }
  ~Painted() {
    on_main([w = window] { gtk_widget_destroy(w); });
  }
  ::Window xid() const {
    return on_main<::Window>([w = window] { return xid_of(w); });
  }
};

// The screen's pixel at (x, y) as r, g, b.
std::array<int, 3> pixel(int x, int y) {
  auto png = SCRATCH / "screen.png";
  run("import -window root '" + png.string() + "' 2>&1");
  auto at = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
  auto text = run("convert '" + png.string() + "' -format '%[fx:int(255*" + at + ".r+0.5)] %[fx:int(255*" +
                  at + ".g+0.5)] %[fx:int(255*" + at + ".b+0.5)]' info: 2>/dev/null");
  std::array<int, 3> rgb{-1, -1, -1};
  std::sscanf(text.c_str(), "%d %d %d", &rgb[0], &rgb[1], &rgb[2]);
  return rgb;
}

void hide_all() {
  overlay::conceal_capsule(*APP);
  preview::hide_preview_window(*APP);
  on_main([] {
    if (auto toast = APP->window("toast")) (void)toast->hide();
  });
  std::this_thread::sleep_for(200ms);
}

class FloatingWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.dpy);
    // Start-up creates the capsule window before anything presents it.
    on_main([] { (void)overlay::get_or_create_overlay_window(*APP); });
  }
  void TearDown() override { hide_all(); }
  X x;
};

TEST_F(FloatingWindows, ShowAboveAFocusedFullScreenWindow) {
  // A full-screen window in pure blue that holds the focus, as an editor the
  // user dictates into would.
  Painted full(GTK_WINDOW_TOPLEVEL, 0, 0, 1);
  on_main([&] {
    gtk_window_set_title(GTK_WINDOW(full.window), "Full-screen editor");
    gtk_window_fullscreen(GTK_WINDOW(full.window));
    gtk_widget_show(full.window);
    gtk_window_present_with_time(GTK_WINDOW(full.window),
                                 gdk_x11_get_server_time(gtk_widget_get_window(full.window)));
  });
  ::Window editor = full.xid();
  ASSERT_NE(editor, 0u);
  ASSERT_TRUE(eventually([&] {
    auto state = x.property(editor, "_NET_WM_STATE", XA_ATOM);
    return x.active() == editor &&
           std::find(state.begin(), state.end(), x.atom("_NET_WM_STATE_FULLSCREEN")) != state.end();
  })) << "the full-screen window never held the focus";

  // A recording starts.
  auto shown = overlay::show_overlay_blocking(*APP, overlay::RECORDING_SESSION.load());
  ASSERT_TRUE(shown) << shown.error();
  overlay::emit_toast_for(*APP, "Recording is almost at its limit", 60000);
  std::this_thread::sleep_for(600ms);  // the recording capsule's re-presentations

  ::Window capsule = xid_of("overlay"), toast = xid_of("toast");
  ASSERT_TRUE(eventually([&] { return x.viewable(capsule) && x.viewable(toast); }));
  EXPECT_GT(x.stacking_index(capsule), x.stacking_index(editor));
  EXPECT_GT(x.stacking_index(toast), x.stacking_index(editor));
  EXPECT_EQ(x.active(), editor) << "a floating window took the focus";

  // On screen: the pill's dark padding, not the editor's blue.
  Rect r = rect_of("overlay");
  ASSERT_EQ(r.width, 60);
  std::array<int, 3> seen{};
  EXPECT_TRUE(eventually([&] {
    seen = pixel(r.x + 4, r.y + r.height / 2);
    return seen[2] < 100 && seen[0] < 100;
  })) << seen[0]
      << "," << seen[1] << "," << seen[2];

  // The message chip floats too; the error chip, which takes the focus, is
  // a window the window manager manages.
  ASSERT_TRUE(preview::show_preview_window(*APP, preview::WindowMode::ToastChip));
  ::Window chip = xid_of("preview");
  ASSERT_TRUE(eventually([&] { return x.viewable(chip); }));
  EXPECT_TRUE(x.override_redirect(chip));
  EXPECT_GT(x.stacking_index(chip), x.stacking_index(editor));
  ASSERT_TRUE(preview::show_preview_window(*APP, preview::WindowMode::ErrorChip));
  EXPECT_TRUE(eventually([&] { return x.viewable(chip) && x.active() == chip; }))
      << "the error chip did not take the focus";
  EXPECT_FALSE(x.override_redirect(chip));
}

TEST_F(FloatingWindows, SitAboveABottomPanel) {
  int screen_w = DisplayWidth(x.dpy, DefaultScreen(x.dpy)),
      screen_h = DisplayHeight(x.dpy, DefaultScreen(x.dpy));
  constexpr int PANEL = 48;
  Painted dock(GTK_WINDOW_TOPLEVEL, 0.5, 0.5, 0.5);
  on_main([&] {
    GtkWindow* w = GTK_WINDOW(dock.window);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_DOCK);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_default_size(w, screen_w, PANEL);
    gtk_window_move(w, 0, screen_h - PANEL);
    gtk_widget_realize(dock.window);
    GdkWindow* gdk = gtk_widget_get_window(dock.window);
    // left, right, top, bottom, then the start and end of each edge.
    long strut[12] = {0, 0, 0, PANEL, 0, 0, 0, 0, 0, 0, 0, screen_w - 1};
    XChangeProperty(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk),
                    gdk_x11_get_xatom_by_name("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(strut), 12);
    XChangeProperty(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), gdk_x11_get_xatom_by_name("_NET_WM_STRUT"),
                    XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(strut), 4);
    gtk_widget_show(dock.window);
  });
  ASSERT_TRUE(eventually([&] {
    auto monitors = on_main<std::vector<Monitor>>([] { return APP->monitors(); });
    return !monitors.empty() && monitors[0].work_area &&
           monitors[0].work_area->height == unsigned(screen_h - PANEL);
  })) << "the window manager never took in the panel";

  overlay::show_idle_capsule(*APP);
  overlay::emit_toast_for(*APP, "No voice found in recording", 60000);
  for (const char* label : {"overlay", "toast"}) {
    SCOPED_TRACE(label);
    // A toast still on screen from before keeps its place until its page has
    // painted the new text, so the wait is for the place, not a moment.
    Rect r{};
    EXPECT_TRUE(eventually([&] {
      if (!x.viewable(xid_of(label))) return false;
      r = rect_of(label);
      return r.y + r.height <= screen_h - PANEL && r.y + r.height > screen_h - PANEL - 60;
    })) << "bottom edge at "
        << r.y + r.height << " with the panel at " << screen_h - PANEL;
  }
  for (auto mode : {preview::WindowMode::ToastChip, preview::WindowMode::ErrorChip}) {
    SCOPED_TRACE(preview::debug_name(mode));
    ASSERT_TRUE(preview::show_preview_window(*APP, mode));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(eventually([&] { return x.viewable(xid_of("preview")); }));
    Rect r = rect_of("preview");
    EXPECT_LE(r.y + r.height, screen_h - PANEL);
    EXPECT_GT(r.y + r.height, screen_h - PANEL - 60);
  }
}

// Processes that spin on every core for as long as this lives: a machine as
// busy as one where eight builds run.
struct BusyMachine {
  std::vector<pid_t> spinners;
  explicit BusyMachine(unsigned per_core) {
    unsigned n = std::max(1u, std::thread::hardware_concurrency()) * per_core;
    for (unsigned i = 0; i < n; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) spinners.push_back(pid);
    }
  }
  ~BusyMachine() {
    for (pid_t pid : spinners) kill(pid, SIGKILL);
    for (pid_t pid : spinners) waitpid(pid, nullptr, 0);
  }
};

// What a grab of the toast on screen shows: pixels as light as its text,
// and whether it was all black.
struct ToastGrab {
  bool on_screen = false;
  long light = 0;
  int light_left = 1 << 20, light_right = -1;  // where the light pixels run
  bool black = false;
  int height = 0;
};

// A grab of the screen where a toast window lies, when all of it is on screen.
ToastGrab grab_toast_at(X& x, const Rect& r) {
  ToastGrab g;
  int screen_w = DisplayWidth(x.dpy, DefaultScreen(x.dpy)),
      screen_h = DisplayHeight(x.dpy, DefaultScreen(x.dpy));
  if (r.width <= 0 || r.height <= 0 || r.x < 0 || r.y < 0 || r.x + r.width > screen_w ||
      r.y + r.height > screen_h)
    return g;
  XImage* image = XGetImage(x.dpy, x.root(), r.x, r.y, static_cast<unsigned>(r.width),
                            static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
  if (!image) return g;
  g.on_screen = true;
  g.height = r.height;
  long lit = 0;
  for (int py = 0; py < r.height; ++py)
    for (int px = 0; px < r.width; ++px) {
      unsigned long v = XGetPixel(image, px, py);
      int red = static_cast<int>((v & image->red_mask) >> 16),
          green = static_cast<int>((v & image->green_mask) >> 8),
          blue = static_cast<int>(v & image->blue_mask);
      // The text is near-white on the near-black pill.
      if (red > 170 && green > 170 && blue > 170) {
        ++g.light;
        g.light_left = std::min(g.light_left, px);
        g.light_right = std::max(g.light_right, px);
      }
      if (red > 12 || green > 12 || blue > 12) ++lit;
    }
  g.black = lit == 0;
  XDestroyImage(image);
  return g;
}

ToastGrab grab_toast(X& x) {
  ::Window xid = xid_of("toast");
  if (!xid || !x.viewable(xid)) return {};
  return grab_toast_at(x, rect_of("toast"));
}

// The near-white of the text, in a grab that shows it.
constexpr long TEXT_PIXELS = 40;

TEST_F(FloatingWindows, ToastHoldsAllOfItsText) {
  // The longest toast there is, in whatever text size the desktop has.
  overlay::emit_toast_for(*APP, std::string(overlay::HOTKEY_IN_USE), 60000);
  // It waits off screen until its page has drawn the text.
  ASSERT_TRUE(eventually([&] { return grab_toast(x).on_screen; }));
  const std::string measure =
      "const t = document.querySelector('.toast-text');"
      "if (!t || t.textContent !== " +
      Json(std::string(overlay::HOTKEY_IN_USE)).dump() +
      ") return null;"
      "const r = t.getBoundingClientRect();"
      "return {top: r.top, bottom: r.bottom, inner: innerHeight, width: innerWidth};";
  Json seen;
  EXPECT_TRUE(eventually([&] {
    seen = page("toast", measure);
    return seen.is_object() && seen["top"].get<double>() >= 0 &&
           seen["bottom"].get<double>() <= seen["inner"].get<double>();
  })) << "the text runs past the toast's edges: "
      << seen.dump();

  // Grown upwards: the width and the bottom edge are those of the plain
  // toast.
  int screen_h = DisplayHeight(x.dpy, DefaultScreen(x.dpy));
  Rect r;
  EXPECT_TRUE(eventually([&] {
    r = rect_of("toast");
    return r.width == 360 && r.y + r.height == screen_h - 40;
  })) << "the toast sits at "
      << r.x << "," << r.y << ", " << r.width << " x " << r.height;
  const char* dpi = std::getenv("GDK_DPI_SCALE");
  if (dpi && std::string(dpi) == "2") {
    EXPECT_GT(r.height, 80);
  }
}

// The first toast of a session loads its page when it is first shown; on a
// busy machine that takes seconds, and the toast's time must not run out
// before its text is drawn.
TEST_F(FloatingWindows, TheFirstToastIsReadOnABusyMachine) {
  on_main([] {
    if (auto w = APP->host_window("toast")) (void)w->destroy();
  });
  ASSERT_TRUE(eventually([] { return on_main<bool>([] { return APP->window("toast") == nullptr; }); }));
  BusyMachine busy(3);
  ASSERT_FALSE(busy.spinners.empty()) << "no busy loop started";

  // Its time on screen is short, as a slow page load is long against it on
  // a busier machine than the test can make.
  constexpr std::uint64_t SHORT_MS = 800;
  overlay::emit_toast_for(*APP, std::string(overlay::HOTKEY_IN_USE), SHORT_MS);
  int grabs = 0, black = 0;
  ToastGrab read;
  bool seen = false, gone = false;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    auto g = grab_toast(x);
    if (!g.on_screen) {
      // Shown, then gone without its text ever read.
      if (grabs > 0) {
        gone = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
      continue;
    }
    ++grabs;
    black += g.black;
    if (g.light >= TEXT_PIXELS) {
      seen = true;
      read = g;
    }
  }
  EXPECT_TRUE(seen) << (gone ? "the toast left the screen" : "the toast stayed on screen") << " after "
                    << grabs << " grabs (" << black << " all black) without its text";
  const char* dpi = std::getenv("GDK_DPI_SCALE");
  if (seen && dpi && std::string(dpi) == "2") {
    EXPECT_GT(read.height, 80) << "the toast showed its large text without growing to it";
  }
}

// ---- toasts as the user sees them, on a busy machine --------------------------

// The screen's top-level windows as the X server reports them: each time a
// window of process `pid` whose role is `role` is mapped, moved or resized
// to lie whole on the screen, its pixels are grabbed at once, before
// anything else is asked of the server. Those are its first pixels there.
class OnScreenWatch {
 public:
  OnScreenWatch(pid_t pid, std::string role) : pid_(pid), role_(std::move(role)) {
    if (!x_.dpy) return;
    XSelectInput(x_.dpy, x_.root(), SubstructureNotifyMask);
    XSync(x_.dpy, False);
  }

  // The next time the window comes on screen (from off screen or unmapped),
  // its first grab; none within `limit`.
  std::optional<ToastGrab> next_arrival(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(x_.dpy)) {
        XEvent e;
        XNextEvent(x_.dpy, &e);
        ::Window w = 0;
        if (e.type == ConfigureNotify) w = e.xconfigure.window;
        if (e.type == MapNotify) w = e.xmap.window;
        if (e.type == UnmapNotify) w = e.xunmap.window;
        if (!w || !ours(w)) continue;
        XWindowAttributes a{};
        bool whole = e.type != UnmapNotify && XGetWindowAttributes(x_.dpy, w, &a) &&
                     a.map_state == IsViewable && inside_screen(a);
        if (whole && !on_screen_) {
          on_screen_ = true;
          auto grab = grab_toast_at(x_, Rect{a.x, a.y, a.width, a.height});
          if (grab.on_screen) return grab;
        }
        if (!whole) on_screen_ = false;
      }
      pollfd fd{ConnectionNumber(x_.dpy), POLLIN, 0};
      (void)::poll(&fd, 1, 100);
    }
    return std::nullopt;
  }

  // The window is off the screen or unmapped now, by the events seen so far.
  bool away() {
    (void)next_arrival(std::chrono::milliseconds(0));
    return !on_screen_;
  }

 private:
  bool ours(::Window w) {
    auto known = verdicts_.find(w);
    if (known != verdicts_.end()) return known->second;
    auto pids = x_.property(w, "_NET_WM_PID", XA_CARDINAL);
    bool mine = !pids.empty() && static_cast<pid_t>(pids[0]) == pid_ && role(w) == role_;
    // A window is judged once it has its properties (GTK sets them before mapping).
    if (!pids.empty()) verdicts_[w] = mine;
    return mine;
  }
  std::string role(::Window w) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(x_.dpy, w, x_.atom("WM_WINDOW_ROLE"), 0, 64, False, XA_STRING, &actual, &format,
                           &count, &after, &data) == Success &&
        data && format == 8)
      out.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return out;
  }
  bool inside_screen(const XWindowAttributes& a) {
    int screen_w = DisplayWidth(x_.dpy, DefaultScreen(x_.dpy)),
        screen_h = DisplayHeight(x_.dpy, DefaultScreen(x_.dpy));
    return a.x >= 0 && a.y >= 0 && a.x + a.width <= screen_w && a.y + a.height <= screen_h;
  }

  X x_;
  pid_t pid_;
  std::string role_;
  bool on_screen_ = false;
  std::map<::Window, bool> verdicts_;
};

// How wide a grab's near-white text runs, in pixels; 0 without any.
int text_extent(const ToastGrab& g) {
  return g.light_right >= g.light_left ? g.light_right - g.light_left + 1 : 0;
}

// How wide the page draws `message` in the toast window, once it shows it;
// -1 when it does not.
int drawn_width(const std::string& message) {
  Json width;
  (void)eventually([&] {
    width = page("toast",
                 "const t = document.querySelector('.toast-text');"
                 "if (!t || t.textContent !== " +
                     Json(message).dump() +
                     ") return null;"
                     "const r = document.createRange(); r.selectNodeContents(t);"
                     "return Math.round(r.getBoundingClientRect().width * devicePixelRatio);");
    return width.is_number();
  });
  return width.is_number() ? width.get<int>() : -1;
}

// Whether a grab shows `message` by its width as the page draws it: two
// texts of very different lengths tell each other apart.
::testing::AssertionResult shows_text(const ToastGrab& g, const std::string& message) {
  if (g.black) return ::testing::AssertionFailure() << "the toast came on screen all black";
  if (g.light < TEXT_PIXELS)
    return ::testing::AssertionFailure()
           << "the toast came on screen without its text (" << g.light << " light pixels)";
  int want = drawn_width(message), seen = text_extent(g);
  if (want < 0) return ::testing::AssertionFailure() << "the page never showed \"" << message << "\"";
  if (std::abs(want - seen) > 12)
    return ::testing::AssertionFailure() << "the toast came on screen with text " << seen
                                         << " pixels wide, \"" << message << "\" is " << want;
  return ::testing::AssertionSuccess();
}

class BusyToast : public FloatingWindows {};

// The same toast twice, then two different toasts one after the other, the
// second while the first is on screen: each comes on screen only with its
// own text drawn, on a machine with a busy loop on every core.
TEST_F(BusyToast, EachToastComesOnScreenWithItsOwnText) {
  BusyMachine busy(1);
  ASSERT_FALSE(busy.spinners.empty()) << "no busy loop started";
  const std::string polish = "Select the text you want to polish.", copied = "Copied to clipboard.";
  OnScreenWatch watch(::getpid(), "toast");
  ASSERT_TRUE(eventually([&] { return watch.away(); }));
  struct Step {
    const char* what;
    const std::string& message;
  } steps[] = {{"a toast", polish},
               {"the same toast again", polish},
               {"another toast while it shows", copied},
               {"the first again", polish}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    overlay::emit_toast_for(*APP, step.message, 60000);
    auto arrival = watch.next_arrival(120s);
    ASSERT_TRUE(arrival) << "the toast never came on screen";
    EXPECT_TRUE(shows_text(*arrival, step.message));
  }
}

// The real program, started afresh in folders of its own, beside this one.
struct Program {
  pid_t pid = -1;
  fs::path home;
  explicit Program(fs::path dir) : home(std::move(dir)) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!kv.starts_with("XDG_") && !kv.starts_with("HOME=")) env.push_back(kv);
    }
    for (const char* v : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      fs::create_directories(home / v);
      fs::permissions(home / v, fs::perms::owner_all);
      env.push_back(std::string(v) + "=" + (home / v).string());
    }
    env.push_back("HOME=" + home.string());
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    std::string log = (home / "output").string();
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    const char* argv[] = {QUORVEL_EXECUTABLE, nullptr};
    if (posix_spawn(&pid, QUORVEL_EXECUTABLE, &files, nullptr, const_cast<char**>(argv), envp.data()) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&files);
  }
  ~Program() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 30s)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string output() const {
    std::ifstream in(home / "output");
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// Another client holds the program's toggle shortcut (Ctrl+Shift+Space,
// whatever the lock keys), so the program says so at start with a toast.
struct HeldShortcut {
  X& x;
  KeyCode space;
  static constexpr unsigned MODIFIERS = ControlMask | ShiftMask;
  explicit HeldShortcut(X& x) : x(x), space(XKeysymToKeycode(x.dpy, XK_space)) {
    for (unsigned locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
      XGrabKey(x.dpy, space, MODIFIERS | locks, x.root(), False, GrabModeAsync, GrabModeAsync);
    XSync(x.dpy, False);
  }
  ~HeldShortcut() {
    XUngrabKey(x.dpy, space, AnyModifier, x.root());
    XSync(x.dpy, False);
  }
};

// Fresh starts of the real program on a busy machine: the first toast of
// each, which loads its page only then, comes on screen with its text
// already drawn, never black or empty while the page is still loading.
TEST_F(BusyToast, EveryFreshStartsFirstToastComesOnScreenWithItsText) {
  constexpr int STARTS = 6;  // each start loads the engine afresh beside the busy loops
  HeldShortcut held(x);
  BusyMachine busy(1);
  ASSERT_FALSE(busy.spinners.empty()) << "no busy loop started";
  for (int start = 0; start < STARTS; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    auto dir = SCRATCH / ("start-" + std::to_string(start));
    std::optional<ToastGrab> arrival;
    std::string output;
    {
      Program program(dir);
      ASSERT_GT(program.pid, 0) << "the program did not start";
      OnScreenWatch watch(program.pid, "toast");
      arrival = watch.next_arrival(150s);
      output = program.output();
    }
    ASSERT_TRUE(arrival) << "the first toast never came on screen:\n" << output;
    ASSERT_NE(output.find(std::string("[zenuk] toast:show \"") + std::string(overlay::HOTKEY_IN_USE)),
              std::string::npos)
        << output;
    EXPECT_FALSE(arrival->black) << "the toast came on screen all black";
    EXPECT_GE(arrival->light, TEXT_PIXELS) << "the toast came on screen without its text:\n" << output;
  }
}

// The root window painted in one colour for as long as this lives.
// The desktop in one colour, published as a wallpaper setter does: a
// compositor paints the desktop from the published picture, so the screen
// reads the same before and after the compositor's first frame (xcompmgr
// paints its own grey where none is published, and on a busy machine that
// first frame can come after a test has read the desktop).
struct RootColour {
  X& x;
  Pixmap tile;
  explicit RootColour(X& x, unsigned long rgb) : x(x) {
    const int screen = DefaultScreen(x.dpy);
    tile = XCreatePixmap(x.dpy, x.root(), 1, 1, static_cast<unsigned>(DefaultDepth(x.dpy, screen)));
    GC gc = XCreateGC(x.dpy, tile, 0, nullptr);
    XSetForeground(x.dpy, gc, rgb);
    XFillRectangle(x.dpy, tile, gc, 0, 0, 1, 1);
    XFreeGC(x.dpy, gc);
    XChangeProperty(x.dpy, x.root(), x.atom("_XROOTPMAP_ID"), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&tile), 1);
    XSetWindowBackgroundPixmap(x.dpy, x.root(), tile);
    XClearWindow(x.dpy, x.root());
    XSync(x.dpy, False);
  }
  ~RootColour() {
    XDeleteProperty(x.dpy, x.root(), x.atom("_XROOTPMAP_ID"));
    XSetWindowBackground(x.dpy, x.root(), BlackPixel(x.dpy, DefaultScreen(x.dpy)));
    XClearWindow(x.dpy, x.root());
    XFreePixmap(x.dpy, tile);
    XSync(x.dpy, False);
  }
};

// Stands in for a compositor that starts: the owner of the screen's
// compositing selection is how a compositor makes itself known.
struct CompositorSelection {
  X& x;
  ::Window owner;
  explicit CompositorSelection(X& x) : x(x) {
    owner = XCreateSimpleWindow(x.dpy, x.root(), -10, -10, 1, 1, 0, 0, 0);
    XSetSelectionOwner(x.dpy, x.atom("_NET_WM_CM_S0"), owner, CurrentTime);
    XSync(x.dpy, False);
  }
  ~CompositorSelection() {
    XDestroyWindow(x.dpy, owner);
    XSync(x.dpy, False);
  }
};

using Rgb = std::array<int, 3>;
constexpr Rgb GREEN{0, 255, 0};

std::string text(const Rgb& c) {
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

// The pills are near-black with a faint light border.
bool pill_colour(const Rgb& c) {
  return c[0] < 70 && c[1] < 70 && c[2] < 70;
}

struct Probe {
  const char* what;
  int dx, dy;    // from the window's top-left corner
  bool beneath;  // the desktop shows there, else the pill
};

// Every probe of a window reads as it should on screen now: the desktop's
// colour beneath it (within `tolerance` on each channel, for the edges a
// compositor blends), else the pill's.
bool screen_reads(X& x, const std::string& label, const std::vector<Probe>& probes, std::string& seen,
                  const Rgb& desktop = GREEN, int tolerance = 0) {
  Rect r = rect_of(label);
  seen.clear();
  int screen_w = DisplayWidth(x.dpy, DefaultScreen(x.dpy)),
      screen_h = DisplayHeight(x.dpy, DefaultScreen(x.dpy));
  if (r.width <= 0 || r.height <= 0 || r.x < 0 || r.y < 0 || r.x + r.width > screen_w ||
      r.y + r.height > screen_h) {
    seen = "no window on screen";
    return false;
  }
  // One read of the screen under the window: without a compositor the root
  // window's contents are what the screen shows.
  XImage* image = XGetImage(x.dpy, x.root(), r.x, r.y, static_cast<unsigned>(r.width),
                            static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
  if (!image) {
    seen = "no screen image";
    return false;
  }
  bool all = true;
  for (const auto& p : probes) {
    unsigned long v = XGetPixel(image, p.dx < 0 ? r.width + p.dx : p.dx, p.dy < 0 ? r.height + p.dy : p.dy);
    Rgb c{static_cast<int>((v & image->red_mask) >> 16), static_cast<int>((v & image->green_mask) >> 8),
          static_cast<int>(v & image->blue_mask)};
    auto near = [&](const Rgb& want) {
      return std::abs(c[0] - want[0]) <= tolerance && std::abs(c[1] - want[1]) <= tolerance &&
             std::abs(c[2] - want[2]) <= tolerance;
    };
    bool good = p.beneath ? near(desktop) : pill_colour(c);
    if (!good) seen += std::string(p.what) + " reads " + text(c) + "; ";
    all = all && good;
  }
  XDestroyImage(image);
  return all;
}

bool composited() {
  return on_main<bool>([] { return gdk_screen_is_composited(gdk_screen_get_default()) != FALSE; });
}

// A recording that starts before the capsule's page listens (the window
// made afresh, or a page that loads slowly on a busy desktop) still shows
// the recording look once the page is up: the phase is not lost on the way.
TEST_F(FloatingWindows, ACapsuleWhosePageListensLateShowsTheRecording) {
  on_main([] {
    if (auto w = APP->host_window("overlay")) (void)w->destroy();
  });
  ASSERT_TRUE(eventually([] { return on_main<bool>([] { return APP->window("overlay") == nullptr; }); }));
  auto shown = overlay::show_overlay_blocking(*APP, overlay::RECORDING_SESSION.load());
  ASSERT_TRUE(shown) << shown.error();
  Json phase;
  EXPECT_TRUE(eventually([&] {
    phase = page("overlay", "return document.querySelector('.capsule')?.dataset.phase ?? null;");
    return phase == Json("recording");
  })) << "the page shows the phase "
      << phase.dump();
}

// Where the desktop has no compositor, a translucent window shows black
// wherever its page is clear; the floating windows are cut to their pills,
// so the desktop shows around them.
TEST_F(FloatingWindows, WithoutACompositorOnlyThePillsShow) {
  ASSERT_FALSE(composited()) << "this desktop has a compositor; the test needs one without";
  RootColour green(x, 0x00ff00);

  // At rest: a 40 x 6 pill at the bottom centre of the 60 x 16 window.
  overlay::show_idle_capsule(*APP);
  ASSERT_TRUE(eventually([&] { return x.viewable(xid_of("overlay")); }));
  std::string seen;
  EXPECT_TRUE(eventually([&] {
    return screen_reads(x, "overlay",
                        {{"top-left corner", 0, 0, true},
                         {"margin above the pill", 30, 4, true},
                         {"margin beside the pill", 5, 13, true},
                         {"pill's rounded end", 10, 10, true},
                         {"pill", 30, 13, false},
                         {"pill's left end", 12, 12, false}},
                        seen);
  })) << "idle capsule: "
      << seen;

  // Recording: the pill fills the window, round at both ends.
  auto shown = overlay::show_overlay_blocking(*APP, overlay::RECORDING_SESSION.load());
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_TRUE(eventually([&] {
    return screen_reads(x, "overlay",
                        {{"top-left corner", 0, 0, true},
                         {"top-right corner", -1, 0, true},
                         {"bottom-left corner", 0, -1, true},
                         {"bottom-right corner", -1, -1, true},
                         {"pill's padding", 5, 8, false},
                         {"pill's top edge", 30, 1, false}},
                        seen);
  })) << "recording capsule: "
      << seen;

  // The toast: its pill fills the window, with 2 px corners.
  overlay::emit_toast_for(*APP, "No voice found in recording", 60000);
  ASSERT_TRUE(eventually([&] { return x.viewable(xid_of("toast")); }));
  EXPECT_TRUE(eventually([&] {
    return screen_reads(x, "toast",
                        {{"top-left corner", 0, 0, true},
                         {"top-right corner", -1, 0, true},
                         {"bottom-left corner", 0, -1, true},
                         {"bottom-right corner", -1, -1, true},
                         {"pill's padding", 6, 40, false},
                         {"pill beside the corner", 2, 2, false}},
                        seen);
  })) << "toast: "
      << seen;

  // A compositor that starts shows the pages' own transparency: the
  // windows are whole again, and cut once more when it goes.
  auto cut = [](const char* label) {
    return on_main<bool>([label] {
      auto w = APP->host_window(label);
      return w && w->cut_to_shape();
    });
  };
  // The capsule's page eases its pill between sizes only in a whole window.
  auto marked = [] {
    return page("overlay", "return document.documentElement.hasAttribute('data-window-cut');") == Json(true);
  };
  EXPECT_TRUE(eventually(marked));
  {
    CompositorSelection compositor(x);
    ASSERT_TRUE(eventually([] { return composited(); })) << "the toolkit never saw the compositor";
    EXPECT_TRUE(eventually([&] { return !cut("overlay") && !cut("toast") && !marked(); }));
  }
  ASSERT_TRUE(eventually([] { return !composited(); }));
  EXPECT_TRUE(eventually([&] { return cut("overlay") && cut("toast") && marked(); }));
  EXPECT_TRUE(eventually([&] {
    return screen_reads(x, "toast", {{"top-left corner", 0, 0, true}, {"pill's padding", 6, 40, false}},
                        seen);
  })) << "toast after the compositor left: "
      << seen;
}

// Without a compositor nothing blends the preview's translucent chip with
// the desktop: whatever its window showed before stays beneath it, so the
// error chip must not let the "Processing…" chip it replaces show through.
TEST_F(FloatingWindows, TheErrorChipHidesTheProcessingChipItReplaces) {
  ASSERT_FALSE(composited()) << "this desktop has a compositor; the test needs one without";
  ASSERT_TRUE(preview::show_preview_window(*APP, preview::WindowMode::Compact));
  ASSERT_TRUE(eventually([&] { return x.viewable(xid_of("preview")); }));
  // The band across the middle of the chip, where "Processing…" and its wave
  // are drawn and where the error chip below has neither text nor buttons.
  auto band = [&](auto&& each) {
    Rect r = rect_of("preview");
    if (r.width < 400 || r.height < 40) return false;
    XImage* image = XGetImage(x.dpy, x.root(), r.x + r.width / 2 - 90, r.y + 14, 180,
                              static_cast<unsigned>(r.height - 28), AllPlanes, ZPixmap);
    if (!image) return false;
    for (int py = 0; py < image->height; ++py)
      for (int px = 0; px < image->width; ++px) {
        unsigned long v = XGetPixel(image, px, py);
        each(Rgb{static_cast<int>((v & image->red_mask) >> 16),
                 static_cast<int>((v & image->green_mask) >> 8), static_cast<int>(v & image->blue_mask)});
      }
    XDestroyImage(image);
    return true;
  };
  auto bright = [&] {
    long n = 0;
    bool read = band([&](const Rgb& c) { n += c[0] > 150 && c[1] > 150 && c[2] > 150; });
    return read ? n : -1;
  };
  // The page may still be loading: the state is told again until it shows.
  ASSERT_TRUE(eventually([&] {
    (void)APP->emit_to("preview", "preview:state", Json{{"state", "transcribing"}});
    return bright() > 30;
  })) << "the Processing chip was never drawn";

  (void)APP->emit_to("preview", "preview:state",
                     Json{{"state", "error"}, {"error", "Offline."}, {"error_actions", "retry_cancel"}});
  auto retry_drawn = [&] {
    return page("preview", "return !!document.querySelector('.preview-btn--primary');") == Json(true);
  };
  ASSERT_TRUE(eventually(retry_drawn)) << "the error chip was never drawn";
  // Its background is one flat near-black: no trace of the text beneath.
  int lightest = 0;
  Rgb darkest{255, 255, 255};
  EXPECT_TRUE(eventually([&] {
    lightest = 0;
    darkest = {255, 255, 255};
    bool read = band([&](const Rgb& c) {
      lightest = std::max({lightest, c[0], c[1], c[2]});
      if (c[0] < darkest[0]) darkest = c;
    });
    return read && pill_colour(darkest) && lightest - darkest[0] <= 3;
  })) << "the error chip's middle reads from "
      << text(darkest) << " to a channel of " << lightest;
}

// A real compositor for as long as this lives.
struct RunningCompositor {
  pid_t pid = -1;
  explicit RunningCompositor(const std::vector<std::string>& command = {"xcompmgr"}) {
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~RunningCompositor() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// One pixel of the screen as the compositor drew it.
Rgb screen_pixel(X& x, int px, int py) {
  XImage* image = XGetImage(x.dpy, x.root(), px, py, 1, 1, AllPlanes, ZPixmap);
  if (!image) return {-1, -1, -1};
  unsigned long v = XGetPixel(image, 0, 0);
  Rgb c{static_cast<int>((v & image->red_mask) >> 16), static_cast<int>((v & image->green_mask) >> 8),
        static_cast<int>(v & image->blue_mask)};
  XDestroyImage(image);
  return c;
}

// Under a compositor the windows are whole and show what their pages draw:
// around every pill the desktop shows, not a page's background.
TEST_F(FloatingWindows, UnderACompositorTheDesktopShowsAroundThePills) {
  ASSERT_FALSE(run("command -v xcompmgr").empty()) << "xcompmgr is missing: scripts/setup installs it";
  ASSERT_FALSE(composited()) << "this desktop has a compositor already";
  // A mid grey, as xcompmgr paints a desktop without a wallpaper: the pills' soft
  // edges and shadows change it by less than EDGE below.
  RootColour grey(x, 0x808080);
  {
    RunningCompositor compositor;
    ASSERT_GT(compositor.pid, 0) << "xcompmgr did not start";
    ASSERT_TRUE(eventually([] { return composited(); })) << "the toolkit never saw the compositor";
    // The compositor paints the desktop its own way; a corner of the screen
    // far from every window tells how.
    Rgb desktop{};
    ASSERT_TRUE(eventually([&] {
      desktop = screen_pixel(x, 2, 2);
      return desktop[0] >= 0 && screen_pixel(x, 2, 2) == desktop;
    }));
    ASSERT_FALSE(pill_colour(desktop)) << "the desktop reads " << text(desktop) << ", as dark as a pill";
    // As on a desktop whose compositor ran before the application started:
    // the floating windows are made afresh under it.
    const std::vector<std::string> labels{"overlay", "toast", "preview"};
    on_main([&] {
      for (const auto& label : labels)
        if (auto w = APP->host_window(label)) (void)w->destroy();
    });
    ASSERT_TRUE(eventually([&] {
      return on_main<bool>([&] {
        return std::none_of(labels.begin(), labels.end(),
                            [](const auto& l) { return APP->window(l) != nullptr; });
      });
    }));
    constexpr int EDGE = 40;  // what blending and the pills' shadows may add
    struct Case {
      const char* what;
      std::function<void()> show;
      const char* label;
      std::vector<Probe> probes;
    } cases[] = {
        {"idle capsule",
         [] {
           on_main([] { (void)overlay::get_or_create_overlay_window(*APP); });
           overlay::show_idle_capsule(*APP);
         },
         "overlay",
         {{"top-left corner", 0, 0, true},
          {"top-right corner", -1, 0, true},
          {"margin above the pill", 30, 3, true},
          {"margin beside the pill", 3, 13, true},
          {"pill", 30, 13, false}}},
        {"recording capsule",
         [] { (void)overlay::show_overlay_blocking(*APP, overlay::RECORDING_SESSION.load()); },
         "overlay",
         {{"top-left corner", 0, 0, true},
          {"top-right corner", -1, 0, true},
          {"bottom-left corner", 0, -1, true},
          {"bottom-right corner", -1, -1, true},
          {"pill's padding", 5, 8, false}}},
        {"toast",
         [] { overlay::emit_toast_for(*APP, "No voice found in recording", 60000); },
         "toast",
         // The pill's deep shadow, cast downwards, shows at its bottom corners.
         {{"top-left corner", 0, 0, true},
          {"top-right corner", -1, 0, true},
          {"pill's padding", 6, 40, false}}},
        {"message chip",
         [] { (void)preview::show_preview_window(*APP, preview::WindowMode::ToastChip); },
         "preview",
         {{"top-left corner", 0, 0, true},
          {"top-right corner", -1, 0, true},
          {"bottom-left corner", 0, -1, true},
          {"bottom-right corner", -1, -1, true}}},
        {"error chip",
         [] { (void)preview::show_preview_window(*APP, preview::WindowMode::ErrorChip); },
         "preview",
         {{"top-left corner", 0, 0, true},
          {"top-right corner", -1, 0, true},
          {"bottom-left corner", 0, -1, true},
          {"bottom-right corner", -1, -1, true}}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      c.show();
      ASSERT_TRUE(eventually([&] { return x.viewable(xid_of(c.label)); }));
      std::string seen;
      EXPECT_TRUE(eventually([&] { return screen_reads(x, c.label, c.probes, seen, desktop, EDGE); }))
          << seen << "(the desktop reads " << text(desktop) << ")";
      hide_all();
    }
  }
  ASSERT_TRUE(eventually([] { return !composited(); })) << "the compositor did not leave";
}

// picom's own look (shadows, fading) left out, drawn without OpenGL.
const std::vector<std::string> PICOM = {"picom", "--backend", "xrender", "--config", "/dev/null"};

struct CompositorCase {
  const char* name;
  std::vector<std::string> command;
  bool before_the_windows;  // else it starts under windows already made and shown
};

// A compositor keeps a window's pixels between frames: whatever a phase
// drew where the next draws nothing must be cleared, or the idle capsule
// shows the processing pill's dots behind it. Checked in every phase of a
// dictation, with the compositor there before the windows were made and
// started under them.
TEST_F(FloatingWindows, UnderACompositorEveryPhaseShowsTheDesktopAroundItsPill) {
  ASSERT_FALSE(run("command -v xcompmgr").empty()) << "xcompmgr is missing: scripts/setup installs it";
  ASSERT_FALSE(run("command -v picom").empty()) << "picom is missing: scripts/setup installs it";
  ASSERT_FALSE(composited()) << "this desktop has a compositor already";
  RootColour grey(x, 0x808080);
  const CompositorCase compositors[] = {{"xcompmgr from the start", {"xcompmgr"}, true},
                                        {"xcompmgr started later", {"xcompmgr"}, false},
                                        {"picom from the start", PICOM, true},
                                        {"picom started later", PICOM, false}};
  const std::vector<Probe> idle = {{"top-left corner", 0, 0, true},
                                   {"top-right corner", -1, 0, true},
                                   {"margin above the pill", 30, 3, true},
                                   {"where the dots were", 26, 7, true},
                                   {"where the wave was", 34, 5, true},
                                   {"margin beside the pill", 3, 13, true},
                                   {"pill", 30, 13, false}};
  const std::vector<Probe> wide = {{"top-left corner", 0, 0, true},
                                   {"top-right corner", -1, 0, true},
                                   {"bottom-left corner", 0, -1, true},
                                   {"bottom-right corner", -1, -1, true},
                                   {"pill's padding", 5, 8, false}};
  constexpr int EDGE = 40;  // what blending and the pill's shadow may add
  for (const auto& c : compositors) {
    SCOPED_TRACE(c.name);
    // Made afresh for each case: under the compositor, or before it.
    on_main([] {
      if (auto w = APP->host_window("overlay")) (void)w->destroy();
    });
    ASSERT_TRUE(eventually([] { return on_main<bool>([] { return APP->window("overlay") == nullptr; }); }));
    std::optional<RunningCompositor> compositor;
    auto start_compositor = [&] {
      compositor.emplace(c.command);
      ASSERT_GT(compositor->pid, 0) << c.command[0] << " did not start";
      ASSERT_TRUE(eventually([] { return composited(); })) << "the toolkit never saw the compositor";
    };
    if (c.before_the_windows) start_compositor();
    on_main([] { (void)overlay::get_or_create_overlay_window(*APP); });
    overlay::show_idle_capsule(*APP);
    ASSERT_TRUE(eventually([&] { return x.viewable(xid_of("overlay")); }));
    if (!c.before_the_windows) {
      // The page has drawn its pill in the window before the compositor comes.
      ASSERT_TRUE(eventually([&] {
        return page("overlay", "return document.querySelector('.capsule')?.dataset.phase ?? null;") ==
               Json("idle");
      }));
      start_compositor();
    }
    Rgb desktop{};
    ASSERT_TRUE(eventually([&] {
      desktop = screen_pixel(x, 2, 2);
      return desktop[0] >= 0 && screen_pixel(x, 2, 2) == desktop;
    }));
    ASSERT_FALSE(pill_colour(desktop)) << "the desktop reads " << text(desktop);
    auto expect_reads = [&](const char* phase, const std::vector<Probe>& probes) {
      SCOPED_TRACE(phase);
      std::string seen;
      EXPECT_TRUE(eventually([&] { return screen_reads(x, "overlay", probes, seen, desktop, EDGE); }))
          << seen << "(the desktop reads " << text(desktop) << ")";
    };
    auto page_shows = [&](const char* phase) {
      ASSERT_TRUE(eventually([&] {
        return page("overlay", "return document.querySelector('.capsule')?.dataset.phase ?? null;") ==
               Json(phase);
      })) << "the page never showed "
          << phase;
    };
    expect_reads("idle before the dictation", idle);
    ASSERT_TRUE(overlay::show_overlay_blocking(*APP, overlay::RECORDING_SESSION.load()));
    page_shows("recording");
    expect_reads("recording", wide);
    overlay::show_processing_capsule(*APP);
    page_shows("processing");
    expect_reads("processing", wide);
    overlay::show_idle_capsule(*APP);
    page_shows("idle");
    expect_reads("idle after the dictation", idle);
    hide_all();
    compositor.reset();
    ASSERT_TRUE(eventually([] { return !composited(); })) << "the compositor did not leave";
    // Cut to its pill again, the window shows the pill and the desktop
    // around it, not a frame of its composited days.
    overlay::show_idle_capsule(*APP);
    ASSERT_TRUE(eventually([&] { return x.viewable(xid_of("overlay")); }));
    desktop = {0x80, 0x80, 0x80};
    expect_reads("idle once the compositor has gone", idle);
    hide_all();
  }
  on_main([] {
    if (auto w = APP->host_window("overlay")) (void)w->destroy();
  });
}

// The shapes the windows are cut to are where the pages draw their pills.
TEST_F(FloatingWindows, PagesDrawThePillsWhereTheWindowsAreCut) {
  const std::string measure = R"(
    const el = document.querySelector(arguments_selector);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    const radius = parseFloat(getComputedStyle(el).borderTopLeftRadius) || 0;
    return {x: r.x, y: r.y, width: r.width, height: r.height,
            radius: Math.min(radius, r.width / 2, r.height / 2)};)";
  auto drawn = [&](const char* label, const char* selector) {
    std::string body = measure;
    body.replace(body.find("arguments_selector"), 18, Json(std::string(selector)).dump());
    return page(label, body);
  };
  auto shape_of = [](const char* label) {
    return on_main<Json>([label] {
      auto w = APP->host_window(label);
      auto s = w ? w->visible_shape() : std::nullopt;
      if (!s) return Json(nullptr);
      return Json{
          {"x", s->x}, {"y", s->y}, {"width", s->width}, {"height", s->height}, {"radius", s->radius}};
    });
  };
  struct Case {
    const char* what;
    std::function<void()> show;
    const char* label;
    const char* selector;
  } cases[] = {
      {"idle capsule", [] { overlay::show_idle_capsule(*APP); }, "overlay", ".capsule"},
      {"recording capsule",
       [] { (void)overlay::show_overlay_blocking(*APP, overlay::RECORDING_SESSION.load()); }, "overlay",
       ".capsule"},
      {"toast", [] { overlay::emit_toast_for(*APP, "Copied to clipboard", 60000); }, "toast", ".toast-pill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.show();
    Json page_pill, window_shape;
    // The capsule's pill eases to its new size.
    EXPECT_TRUE(eventually([&] {
      page_pill = drawn(c.label, c.selector);
      window_shape = shape_of(c.label);
      return !window_shape.is_null() && page_pill == window_shape;
    })) << "page draws "
        << page_pill.dump() << ", window is cut to " << window_shape.dump();
  }
  // In a cut window the capsule's pill takes each size at once, so it is
  // never drawn past the shape while it changes.
  Json easing;
  EXPECT_TRUE(eventually([&] {
    easing =
        page("overlay", "return getComputedStyle(document.querySelector('.capsule')).transitionDuration;");
    return easing.is_string() && easing.get<std::string>().find_first_not_of("0s, ") == std::string::npos;
  })) << "the capsule eases over "
      << easing.dump();
}

}  // namespace
}  // namespace quorvel::host::gtk

int main(int argc, char** argv) {
  using namespace quorvel;
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no X display: run this under xvfb-run (its ctest command does)\n");
    return 1;
  }
  if (quorvel::host::gtk::run("command -v import").empty()) {
    std::fprintf(stderr, "ImageMagick's import is missing: scripts/setup installs it\n");
    return 1;
  }
  XInitThreads();
  char scratch[] = "/tmp/quorvel-floating-test-XXXXXX";
  if (!mkdtemp(scratch)) return 1;
  host::gtk::SCRATCH = scratch;
  for (const char* v : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    auto dir = host::gtk::SCRATCH / v;
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    setenv(v, dir.c_str(), 1);
  }
  // On a busy machine the X server can be handed over before it takes
  // connections, and a window manager started then gives up at once.
  if (!host::gtk::eventually([] {
        Display* display = XOpenDisplay(nullptr);
        if (display) XCloseDisplay(display);
        return display != nullptr;
      })) {
    std::fprintf(stderr, "the X display %s takes no connections\n", std::getenv("DISPLAY"));
    return 1;
  }
  // A window manager that follows the desktop standards, unless one runs.
  pid_t wm = 0;
  if (!host::gtk::window_manager_running()) {
    if (host::gtk::run("command -v openbox").empty()) {
      std::fprintf(stderr, "openbox is missing: scripts/setup installs it\n");
      return 1;
    }
    // A window manager that found the display not yet taking its
    // connections ends at once: it is started again while the display
    // answers ours, a few times at most.
    auto display_answers = [] {
      Display* display = XOpenDisplay(nullptr);
      if (display) XCloseDisplay(display);
      return display != nullptr;
    };
    bool running = false;
    for (int attempt = 0; attempt < 5 && !running && display_answers(); ++attempt) {
      wm = fork();
      if (wm == 0) {
        execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
        _exit(127);
      }
      running = host::gtk::eventually([wm] {
        if (waitpid(wm, nullptr, WNOHANG) == wm) return true;  // ended: judged below
        return host::gtk::window_manager_running();
      });
      if (running && !host::gtk::window_manager_running()) {
        running = false;
        wm = 0;
      }
    }
    if (!running) {
      std::fprintf(stderr, "openbox did not start on %s (the display %s connections)\n",
                   std::getenv("DISPLAY"), display_answers() ? "takes" : "takes no");
      return 1;
    }
  }

  auto builder = host::make_builder();
  builder->plugin_process();
  builder->setup([wm](host::App& app) {
    host::gtk::APP = dynamic_cast<host::gtk::GtkApp*>(&app);
    // The preview finds the capsule's monitor through the start-up's links.
    lib::connect_modules();
    preview::init(app);
    std::thread([&app, wm] {
      int result = RUN_ALL_TESTS();
      std::error_code ec;
      std::filesystem::remove_all(host::gtk::SCRATCH, ec);
      if (wm > 0) {
        kill(wm, SIGTERM);
        waitpid(wm, nullptr, 0);
      }
      app.exit(result);
    }).detach();
  });
  builder->invoke_handler(host::gtk::on_command);
  auto context = manifest::run_inner();
  context.identity.identifier = "com.quorvel.floating-test-" + std::to_string(getpid());
  auto runner = builder->build(std::move(context));
  if (!runner) {
    std::fprintf(stderr, "building the application failed: %s\n", runner.error().c_str());
    return 1;
  }
  (*runner)->run(nullptr);
}
