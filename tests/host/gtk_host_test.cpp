// The GTK adapter under a real X server (Xvfb in the suite) with the real
// embedded page. GTK's loop runs on this process's main thread, so the
// whole scenario is one program: main() builds the application through the
// adapter's own builder, and set-up starts the tests on a thread of their
// own, which reaches the windows the way the core does, by posting.

#include <gtest/gtest.h>

#include "dictation/overlay.hpp"
#include "host/gtk/gtk_host.hpp"
#include "manifest/manifest.hpp"
#include "platform/linux/linux_platform.hpp"
#include "support/log.hpp"

// Xlib's macros come last, after every header that has names like theirs.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include "host/gtk/x11.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

namespace quorvel::host::gtk {
namespace {

using namespace std::chrono_literals;

struct Command {
  std::string name;
  Json args;
  std::string label;
};

struct Harness {
  GtkApp* app = nullptr;
  std::string identifier;
  std::filesystem::path scratch;
  std::mutex mutex;
  std::vector<Command> commands;
  std::vector<std::pair<WindowEventKind, std::string>> window_events;
  struct Launch {
    std::vector<std::string> args;
    std::string cwd;
    bool on_main_thread = true;
  };
  std::vector<Launch> launches;
};
Harness H;

// Answers the page as the core would, with a few scripted commands.
void on_command(App& app, Invocation inv) {
  {
    std::lock_guard lock(H.mutex);
    H.commands.push_back({inv.command, inv.args, inv.window_label});
  }
  const std::string& c = inv.command;
  if (c == "toast_take_pending") return inv.reply->resolve("Pending hello");
  if (c == "dev_tools_enabled") return inv.reply->resolve(false);
  if (c == "cloud_mode_enabled") return inv.reply->resolve(true);
  // Nobody is signed in: the settings window shows its sign-in gate.
  if (c == "auth_try_restore") return inv.reply->reject("No saved session.");
  if (c == "auth_get_session")
    return inv.reply->resolve(
        Json{{"logged_in", false}, {"email", nullptr}, {"user_id", nullptr}, {"cloud_mode", true}});
  if (c == "echo" || c == "history_list") return inv.reply->resolve(inv.args);
  if (c == "fails") return inv.reply->reject("Not signed in");
  if (c == "later") {
    // Answered from another thread, after the handler returned.
    app.spawn_task([reply = inv.reply, args = inv.args] {
      std::this_thread::sleep_for(20ms);
      reply->resolve(args);
    });
    return;
  }
  if (c == "dropped") return;
  inv.reply->reject("unknown command " + c);
}

void on_window_event(App&, WindowEvent& event) {
  std::lock_guard lock(H.mutex);
  H.window_events.emplace_back(event.kind, event.label);
  // As the application does: closing the settings window only hides it.
  if (event.kind == WindowEventKind::CloseRequested && event.label == "main" && event.prevent_close) {
    *event.prevent_close = true;
  }
}

// --- helpers -----------------------------------------------------------------

template <typename T>
T on_main(std::function<T()> work) {
  auto r = run_on_main_and_wait<T>(*H.app, std::move(work), 10s);
  if (!r) throw std::runtime_error(r.error());
  return *r;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return condition();
}

// Results from the page compare without regard to key order.
using Value = nlohmann::json;

// Runs `body` as an async function in a window's page; its result as JSON.
Result<Value> page(const std::string& label, const std::string& body) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  (void)H.app->run_on_main_thread([label, body, promise] {
    auto w = H.app->host_window(label);
    if (!w) return promise->set_value(fail("no window " + label));
    w->evaluate(body, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
  });
  if (future.wait_for(10s) != std::future_status::ready) return fail("the page did not answer");
  auto text = future.get();
  if (!text) return fail(text.error());
  return Value::parse(*text, nullptr, false);
}

// The page's bridge, called directly: the envelope the host answered with.
Value bridge(const std::string& label, const std::string& command, Value args = Value::object()) {
  Value message = {{"command", command}, {"args", std::move(args)}};
  Value text = Value(message.dump());
  auto raw =
      page(label, "return await window.webkit.messageHandlers.quorvel.postMessage(" + text.dump() + ");");
  if (!raw || !raw->is_string()) return {{"transport", raw ? raw->dump() : raw.error()}};
  return Value::parse(raw->get<std::string>(), nullptr, false);
}

Value refused(const std::string& command) {
  return {{"ok", false}, {"error", "Command " + command + " not allowed by ACL"}};
}

WindowConfig floating(const std::string& label, double width, double height) {
  WindowConfig c;
  c.label = label;
  c.title = "Quorvel";
  c.width = width;
  c.height = height;
  c.resizable = c.minimizable = c.maximizable = false;
  c.visible = false;
  c.transparent = true;
  c.decorations = false;
  c.always_on_top = true;
  c.focused = false;
  c.shadow = false;
  return c;
}

std::shared_ptr<Window> ensure_window(const WindowConfig& config) {
  return on_main<std::shared_ptr<Window>>([config]() -> std::shared_ptr<Window> {
    if (auto w = H.app->window(config.label)) return w;
    auto created = H.app->create_window(config);
    return created ? *created : nullptr;
  });
}

// The page's script runs and its view is there. The settings window (any
// label but the floating ones) builds its view only once it is shown, so
// while hidden its script alone is the ready page.
bool page_ready(const std::string& label) {
  auto r =
      page(label,
           "const floating = ['overlay', 'toast', 'preview', 'update-dialog']"
           "  .includes(window.__QUORVEL_WINDOW__.label);"
           "return document.readyState === 'complete' && typeof window.__quorvelDispatch === 'function' &&"
           "  (!!document.getElementById('root').firstChild ||"
           "   (!floating && document.visibilityState === 'hidden'));");
  return r && *r == true;
}

// The tests share one application, so a window an earlier test made may
// still be there: these give a test the window, or its page, as new.
std::shared_ptr<Window> new_window(const WindowConfig& config) {
  if (H.app->window(config.label)) {
    on_main<bool>([label = config.label] {
      auto w = H.app->window(label);
      return w && w->close().has_value();
    });
    if (!eventually([&] { return H.app->window(config.label) == nullptr; })) return nullptr;
  }
  return ensure_window(config);
}

bool reload_page(const std::string& label) {
  if (!page(label, "window.__reloading = true; location.reload(); return true;")) return false;
  return eventually([&] {
    auto fresh = page(label, "return window.__reloading === undefined;");
    return fresh && *fresh == true && page_ready(label);
  });
}

std::vector<Command> commands_named(const std::string& name) {
  std::lock_guard lock(H.mutex);
  std::vector<Command> out;
  for (const auto& c : H.commands) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

// A connection of the test's own, standing for the user's keyboard and pointer.
struct FakeInput {
  Display* dpy = XOpenDisplay(nullptr);
  ~FakeInput() {
    if (dpy) XCloseDisplay(dpy);
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), down ? True : False, CurrentTime);
    XSync(dpy, False);
  }
  void tap(std::initializer_list<KeySym> chord) {
    for (KeySym s : chord) key(s, true);
    for (auto it = std::rbegin(chord); it != std::rend(chord); ++it) key(*it, false);
  }
};

// --- the page and its commands ------------------------------------------------

TEST(GtkHost, EveryWindowLoadsTheEmbeddedPageWithItsLabel) {
  ASSERT_TRUE(eventually([] { return page_ready("main"); }));
  auto info = page("main", "return {label: window.__QUORVEL_WINDOW__.label, url: location.href};");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, Value({{"label", "main"}, {"url", "quorvel://localhost/index.html"}}));

  // Any path that names no file is answered with the entry page.
  auto missing = page("main",
                      "const r = await fetch('/assets/missing-0000.js');"
                      "return [r.status, (await r.text()).startsWith('<!doctype html>')];");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Value::parse("[200, true]"));
  // Percent-encoded paths are decoded, and each file carries its own type.
  auto svg = page("main",
                  "const r = await fetch('/vite%2Esvg');"
                  "return [r.headers.get('content-type'), (await r.text()).startsWith('<svg')];");
  ASSERT_TRUE(svg);
  EXPECT_EQ(*svg, Value::parse(R"(["image/svg+xml", true])"));
}

TEST(GtkHost, ACommandFromThePageReachesTheCoreAndTheReplyReachesThePage) {
  ASSERT_TRUE(ensure_window(floating("toast", 360, 80)));
  // The view asks when it mounts, so it mounts here.
  auto asked_before = commands_named("toast_take_pending").size();
  ASSERT_TRUE(reload_page("toast"));
  // The toast view asks for the pending toast when it mounts and shows the reply.
  ASSERT_TRUE(eventually([] {
    auto text =
        page("toast", "const el = document.querySelector('.toast-pill'); return el ? el.textContent : null;");
    return text && *text == "Pending hello";
  }));
  auto asked = commands_named("toast_take_pending");
  ASSERT_GT(asked.size(), asked_before);
  EXPECT_EQ(asked.back().label, "toast");
  EXPECT_EQ(asked.back().args, Value::object());

  // The hidden settings window asks its start-up questions one after the
  // other, so the last one proves the earlier replies arrived.
  ASSERT_TRUE(eventually([] { return !commands_named("auth_get_session").empty(); }));
  std::vector<std::string> asked_main;
  for (const auto& name : {"cloud_mode_enabled", "auth_try_restore", "auth_get_session"})
    if (!commands_named(name).empty()) asked_main.push_back(name);
  EXPECT_EQ(asked_main.size(), 3u);
}

TEST(GtkHost, RepliesCarryValuesAndErrorTexts) {
  ASSERT_TRUE(eventually([] { return page_ready("main"); }));
  Value args = {{"profile", {{"name", "Ünïcode \"quoted\" </script>"}, {"n", 3}}}};
  EXPECT_EQ(bridge("main", "echo", args), Value({{"ok", true}, {"value", args}}));
  EXPECT_EQ(bridge("main", "fails"), Value({{"ok", false}, {"error", "Not signed in"}}));
  EXPECT_EQ(bridge("main", "later", {{"x", 1}}), Value({{"ok", true}, {"value", {{"x", 1}}}}));
  EXPECT_EQ(bridge("main", "dropped"),
            Value({{"ok", false}, {"error", "Command dropped produced no reply"}}));
}

TEST(GtkHost, HostCommandsFollowTheCapability) {
  ASSERT_TRUE(ensure_window(floating("overlay", 60, 16)));
  ASSERT_TRUE(eventually([] { return page_ready("overlay"); }));
  EXPECT_EQ(bridge("main", "plugin:window|set_size", {{"label", "main"}}), refused("plugin:window|set_size"));
  EXPECT_EQ(bridge("overlay", "plugin:global-shortcut|register", {{"shortcut", "Ctrl+K"}}),
            refused("plugin:global-shortcut|register"));
  EXPECT_EQ(bridge("main", "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            refused("plugin:opener|open_url"));
  EXPECT_EQ(bridge("main", "plugin:event|listen", {{"event", "toast:show"}}),
            Value({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(bridge("main", "plugin:app|version"), Value({{"ok", true}, {"value", "0.1.22"}}));

  // Own commands reach the dispatcher from the capsule as from the settings window.
  EXPECT_EQ(bridge("overlay", "history_list"), Value({{"ok", true}, {"value", Value::object()}}));
  EXPECT_EQ(commands_named("history_list").back().label, "overlay");

  // A window outside the five gets no host command, but its own commands pass.
  ASSERT_TRUE(ensure_window(floating("scratch", 100, 100)));
  ASSERT_TRUE(eventually([] { return page_ready("scratch"); }));
  EXPECT_EQ(bridge("scratch", "plugin:window|hide", {{"label", "scratch"}}), refused("plugin:window|hide"));
  EXPECT_EQ(bridge("scratch", "echo", {{"y", 2}}), Value({{"ok", true}, {"value", {{"y", 2}}}}));
}

std::vector<std::string> opened_urls() {
  std::ifstream in(H.scratch / "opened");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(GtkHost, APageLeavesItsOwnOriginOnlyThroughTheOpener) {
  std::filesystem::remove(H.scratch / "opened");
  ASSERT_TRUE(eventually([] { return page_ready("main"); }));
  // The address goes to xdg-open as one argument, never through a shell.
  const std::string address = "https://quorvel.app/privacy?a=1&b=$(id);echo";
  EXPECT_EQ(bridge("main", "plugin:opener|open_url", {{"url", address}}),
            Value({{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(eventually([] { return !opened_urls().empty(); }));
  EXPECT_EQ(opened_urls(), std::vector<std::string>{address});

  // A link the user follows opens in the browser; the window keeps its page.
  ASSERT_TRUE(page("main",
                   "const a = document.createElement('a'); a.href = 'https://quorvel.app/terms';"
                   "document.body.appendChild(a); a.click(); a.remove(); return true;"));
  ASSERT_TRUE(eventually([] { return opened_urls().size() == 2; }));
  EXPECT_EQ(opened_urls()[1], "https://quorvel.app/terms");

  // A mark on the document tells a kept page from a reloaded one (the
  // settings view's own start-up commands may still arrive late).
  ASSERT_TRUE(page("main", "window.__kept = true; return true;"));
  ASSERT_TRUE(page("main", "location.href = 'https://example.com/'; return true;"));
  std::this_thread::sleep_for(300ms);
  auto url = page("main", "return location.href;");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "quorvel://localhost/index.html");
  auto kept = page("main", "return window.__kept === true ? 'kept' : 'reloaded';");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "kept");  // not even reloaded
}

TEST(GtkHost, RefusedNavigationsLogOnlySchemeAndHost) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"https://auth.example.com/callback?code=SECRET123#frag", "https://auth.example.com"},
      {"quorvel://auth/callback?code=SECRET123", "quorvel://auth"},
      {"https://user:SECRET123@example.com:8443/x", "https://example.com"},
      {"file:///home/someone/SECRET123", "file:"},
      {"mailto:SECRET123@example.com", "mailto:"},
      {"no address SECRET123", "an address that is not a URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(scheme_and_host(c.url), c.logged) << c.url;

  auto lines = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  log::set_sink(
      [lines, mutex](log::Stream, const std::string& text) {
        std::lock_guard lock(*mutex);
        lines->push_back(text);
      },
      true);
  auto logged = [&] {
    std::lock_guard lock(*mutex);
    return *lines;
  };
  ASSERT_TRUE(eventually([] { return page_ready("main"); }));
  ASSERT_TRUE(page("main", "location.href = 'https://example.com/callback?code=SECRET123'; return true;"));
  bool seen = eventually([&] {
    auto l = logged();
    return std::ranges::find(l, "[quorvel] refused navigation to https://example.com") != l.end();
  });
  log::clear_sink();
  EXPECT_TRUE(seen);
  for (const auto& line : logged()) EXPECT_EQ(line.find("SECRET123"), std::string::npos) << line;
}

TEST(GtkHost, EventsReachTheAddressedWindowsWithTheirPayload) {
  ASSERT_TRUE(ensure_window(floating("toast", 360, 80)));
  ASSERT_TRUE(eventually([] { return page_ready("toast") && page_ready("main"); }));
  const char* spy =
      "window.__seen = []; if (!window.__unspied) window.__unspied = window.__quorvelDispatch; const inner = "
      "window.__unspied;"
      "window.__quorvelDispatch = (m) => { window.__seen.push(m); inner(m); }; return true;";
  ASSERT_TRUE(page("toast", spy));
  ASSERT_TRUE(page("main", spy));

  const std::string tricky = "Hi </script> \"q\" 'a' \\ ${x} \u2028 \U0001F600 é";
  ASSERT_TRUE(H.app->emit_to("toast", "toast:show", {{"message", tricky}}));
  ASSERT_TRUE(H.app->emit_to("main", "settings:show-notice", {{"kind", "error"}, {"message", "x"}}));
  ASSERT_TRUE(H.app->emit_all("config:synced", nullptr));

  Value toast_expected = Value::array({{{"event", "toast:show"}, {"payload", {{"message", tricky}}}},
                                       {{"event", "config:synced"}, {"payload", nullptr}}});
  Value main_expected =
      Value::array({{{"event", "settings:show-notice"}, {"payload", {{"kind", "error"}, {"message", "x"}}}},
                    {{"event", "config:synced"}, {"payload", nullptr}}});
  ASSERT_TRUE(eventually([&] {
    auto seen = page("toast", "return window.__seen;");
    return seen && *seen == toast_expected;
  })) << page("toast", "return window.__seen;").value_or(Value()).dump();
  ASSERT_TRUE(eventually([&] {
    auto seen = page("main", "return window.__seen;");
    return seen && *seen == main_expected;
  }));
  // The toast view's own listener got it too; the view draws it on its
  // next render, after the dispatch returned.
  auto shown = [] {
    return page("toast", "return document.querySelector('.toast-pill')?.textContent ?? null;");
  };
  EXPECT_TRUE(eventually([&] {
    auto text = shown();
    return text && *text == tricky;
  })) << shown().value_or(Value()).dump();
}

// --- windows ------------------------------------------------------------------

TEST(GtkHost, WindowSizeAndPositionReadBack) {
  WindowConfig c;
  c.label = "probe";
  c.width = 300;
  c.height = 200;
  c.decorations = false;
  c.focused = false;
  auto w = new_window(c);
  ASSERT_TRUE(w);
  on_main<bool>([w] { return w->set_position({120, 90}).has_value(); });
  auto geometry = [w] {
    return on_main<std::pair<PhysicalPosition, PhysicalSize>>([w] {
      return std::pair{w->outer_position().value_or(PhysicalPosition{}),
                       w->outer_size().value_or(PhysicalSize{})};
    });
  };
  ASSERT_TRUE(eventually([&] {
    return geometry() == std::pair{PhysicalPosition{120, 90}, PhysicalSize{300, 200}};
  })) << geometry().first.x
      << "," << geometry().first.y << " " << geometry().second.width << "x" << geometry().second.height;

  on_main<bool>([w] { return w->set_size({320, 240}).has_value() && w->set_position({40, 30}).has_value(); });
  ASSERT_TRUE(eventually([&] {
    return geometry() == std::pair{PhysicalPosition{40, 30}, PhysicalSize{320, 240}};
  }));

  // Clicks pass through a window that ignores the pointer: its input shape is empty.
  auto input_rects = [w] {
    return on_main<int>([w] {
      auto gw = std::dynamic_pointer_cast<GtkHostWindow>(w);
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gw->gtk_window()));
      int count = 0, ordering = 0;
      XRectangle* rects =
          XShapeGetRectangles(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), ShapeInput, &count, &ordering);
      if (rects) XFree(rects);
      return count;
    });
  };
  on_main<bool>([w] { return w->set_ignore_cursor_events(true).has_value(); });
  EXPECT_EQ(input_rects(), 0);
  on_main<bool>([w] { return w->set_ignore_cursor_events(false).has_value(); });
  EXPECT_GT(input_rects(), 0);

  EXPECT_TRUE(on_main<bool>([w] { return w->is_visible().value_or(false); }));
  EXPECT_EQ(on_main<double>([w] { return w->scale_factor().value_or(0); }), 1.0);
  on_main<bool>([w] { return w->hide().has_value(); });
  EXPECT_FALSE(on_main<bool>([w] { return w->is_visible().value_or(true); }));
  // Off the main thread a window refuses instead of calling GTK.
  EXPECT_FALSE(w->show());
}

// What xprop reports for a window's X properties.
std::string xprop(::Window xid) {
  std::string command = "xprop -id " + std::to_string(xid) +
                        " _NET_WM_WINDOW_TYPE _NET_WM_STATE WM_HINTS _NET_WM_USER_TIME 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pclose(pipe) != 0) ADD_FAILURE() << "xprop failed (install x11-utils):\n" << out;
  }
  return out;
}

TEST(GtkHost, FloatingWindowsStayOutOfTheTaskbarPagerAndFocus) {
  struct Case {
    const char* what;
    WindowConfig config;
  } cases[] = {
      {"capsule", overlay::overlay_window_config()},
      {"toast", overlay::toast_window_config()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.config.label += "-probe";
    auto w = ensure_window(c.config);
    ASSERT_TRUE(w);
    auto xid = on_main<::Window>([w] {
      (void)w->show();
      auto gw = std::dynamic_pointer_cast<GtkHostWindow>(w);
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gw->gtk_window()));
      return gdk ? GDK_WINDOW_XID(gdk) : ::Window{0};
    });
    ASSERT_NE(xid, 0u);
    std::string props;
    ASSERT_TRUE(eventually([&] {
      props = xprop(xid);
      return props.find("_NET_WM_STATE(ATOM) =") != std::string::npos;
    })) << props;
    EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_NOTIFICATION\n"), std::string::npos)
        << props;
    EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
    // Mapped without taking the focus, and never asking for it.
    EXPECT_NE(props.find("_NET_WM_USER_TIME(CARDINAL) = 0\n"), std::string::npos) << props;
    EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos) << props;
    on_main<bool>([w] { return w->hide().has_value(); });
  }
  // The settings window stays an ordinary window.
  auto main = H.app->window("main");
  ASSERT_TRUE(main);
  auto main_xid = on_main<::Window>([main] {
    (void)main->show();
    auto gw = std::dynamic_pointer_cast<GtkHostWindow>(main);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gw->gtk_window()));
    return gdk ? GDK_WINDOW_XID(gdk) : ::Window{0};
  });
  ASSERT_NE(main_xid, 0u);
  std::string props = xprop(main_xid);
  EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_NORMAL"), std::string::npos) << props;
  EXPECT_EQ(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
}

TEST(GtkHost, ClosingGoesThroughTheWindowEventHandler) {
  ASSERT_TRUE(ensure_window(floating("update-dialog", 400, 300)));
  ASSERT_TRUE(eventually([] { return page_ready("update-dialog"); }));
  EXPECT_EQ(bridge("update-dialog", "plugin:window|close", {{"label", "update-dialog"}}),
            Value({{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(eventually([] { return H.app->window("update-dialog") == nullptr; }));

  // The settings window's close request is refused by the handler and it stays.
  (void)bridge("main", "plugin:window|close", {{"label", "main"}});
  EXPECT_NE(H.app->window("main"), nullptr);
  EXPECT_EQ(bridge("main", "plugin:window|hide", {{"label", "toast"}}),
            Value({{"ok", false}, {"error", "window `main` may only act on itself"}}));
  std::lock_guard lock(H.mutex);
  auto has = [&](WindowEventKind k, const char* label) {
    return std::find(H.window_events.begin(), H.window_events.end(), std::pair{k, std::string(label)}) !=
           H.window_events.end();
  };
  EXPECT_TRUE(has(WindowEventKind::CloseRequested, "update-dialog"));
  EXPECT_TRUE(has(WindowEventKind::Destroyed, "update-dialog"));
  EXPECT_TRUE(has(WindowEventKind::CloseRequested, "main"));
  EXPECT_FALSE(has(WindowEventKind::Destroyed, "main"));
}

TEST(GtkHost, TheSettingsWindowShowsTheDarkFirstPaint) {
  auto main = H.app->window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(eventually([] { return page_ready("main"); }));
  on_main<bool>([main] { return main->set_position({0, 0}).has_value() && main->show().has_value(); });

  struct Shot {
    int width = 0, height = 0;
    double dark_share = 0;  // pixels of the dark theme
    bool corner_dark = false;
  };
  auto take = [] {
    return on_main<Shot>([] {
      Shot shot;
      auto w = H.app->host_window("main");
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
      if (!gdk || !gdk_window_is_viewable(gdk)) return shot;
      shot.width = gdk_window_get_width(gdk);
      shot.height = gdk_window_get_height(gdk);
      GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, shot.width, shot.height);
      if (!pixbuf) return shot;
      const guchar* px = gdk_pixbuf_get_pixels(pixbuf);
      int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
      auto dark = [&](int x, int y) {
        const guchar* p = px + y * stride + x * channels;
        return p[0] == 0x1c && p[1] == 0x1a && p[2] == 0x1a;
      };
      // The page background, or the faint red glow of the sign-in screen over it.
      auto themed = [&](int x, int y) {
        const guchar* p = px + y * stride + x * channels;
        return p[0] >= 0x1c && p[0] <= 0x48 && p[1] >= 0x1a && p[1] <= 0x24 && p[2] >= 0x1a && p[2] <= 0x24;
      };
      long count = 0;
      for (int y = 0; y < shot.height; y += 4) {
        for (int x = 0; x < shot.width; x += 4) count += themed(x, y);
      }
      shot.dark_share = static_cast<double>(count) / (((shot.height + 3) / 4) * ((shot.width + 3) / 4));
      shot.corner_dark = dark(40, shot.height - 40);
      if (const char* keep = std::getenv("QUORVEL_TEST_SCREENSHOT"))
        gdk_pixbuf_save(pixbuf, keep, "png", nullptr, nullptr);
      g_object_unref(pixbuf);
      return shot;
    });
  };
  ASSERT_TRUE(eventually([&] { return take().dark_share > 0.9; }));
  Shot shot = take();
  EXPECT_EQ(shot.width, 880);
  EXPECT_EQ(shot.height, 640);
  EXPECT_TRUE(shot.corner_dark);
}

TEST(GtkHost, MonitorsAndThePointer) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_TRUE(dpy);
  int width = DisplayWidth(dpy, DefaultScreen(dpy)), height = DisplayHeight(dpy, DefaultScreen(dpy));
  auto monitors = on_main<std::vector<Monitor>>([] { return H.app->monitors(); });
  ASSERT_FALSE(monitors.empty());
  EXPECT_EQ(monitors[0].position, (PhysicalPosition{0, 0}));
  EXPECT_EQ(monitors[0].size,
            (PhysicalSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}));
  EXPECT_EQ(monitors[0].scale_factor, 1.0);
  EXPECT_EQ(on_main<std::optional<Monitor>>([] { return H.app->monitor_from_point(10, 10); }), monitors[0]);
  EXPECT_EQ(on_main<std::optional<Monitor>>([=] { return H.app->monitor_from_point(width, 10); }),
            std::nullopt);

  XTestFakeMotionEvent(dpy, -1, 321, 234, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  EXPECT_TRUE(eventually([] {
    return on_main<PhysicalPosition>([] { return H.app->cursor_position().value_or(PhysicalPosition{}); }) ==
           PhysicalPosition{321, 234};
  }));
}

TEST(GtkHost, WorkAreasAreReadAgainOnlyOnceTheWindowManagerChangesThem) {
  // What listing the monitors asks of the X server, in requests.
  auto requests = [] {
    return on_main<unsigned long>([] {
      Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
      unsigned long before = XNextRequest(x);
      (void)H.app->monitors();
      return XNextRequest(x) - before;
    });
  };
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_TRUE(dpy);
  ::Window root = DefaultRootWindow(dpy);
  Atom workarea = XInternAtom(dpy, "_NET_WORKAREA", False);
  auto publish = [&](long bottom_panel) {
    long area[4] = {0, 0, DisplayWidth(dpy, DefaultScreen(dpy)),
                    DisplayHeight(dpy, DefaultScreen(dpy)) - bottom_panel};
    XChangeProperty(dpy, root, workarea, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(area), 4);
    XSync(dpy, False);
  };
  for (long panel : {48L, 24L}) {
    SCOPED_TRACE(panel);
    (void)requests();
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(requests(), 0u);
    publish(panel);
    EXPECT_TRUE(eventually([&] { return requests() > 0; }));
    EXPECT_EQ(requests(), 0u);
  }
  // Another root property (a focus change) drops them too.
  XChangeProperty(dpy, root, XInternAtom(dpy, "_QUORVEL_TEST_PROPERTY", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>("\0\0\0\0"), 1);
  XSync(dpy, False);
  EXPECT_TRUE(eventually([&] { return requests() > 0; }));
  XDeleteProperty(dpy, root, workarea);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  EXPECT_TRUE(eventually([&] { return requests() > 0; }));
}

// --- desktop services -----------------------------------------------------------

TEST(GtkHost, AcceleratorTexts) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"CmdOrCtrl+Shift+Space", true},
      {"Shift+z", true},
      {"Alt+Shift+K", true},
      {"Super+Escape", true},
      {"cmd + shift + space", true},
      {"F20", true},
      {"Control+Digit1", true},
      {"Option+KeyQ", true},
      {"Ctrl+ArrowUp", true},
      {"CmdOrCtrl++Space", false},
      {"Super", false},
      {"Ctrl+Nope", false},
      {"Space+Shift", false},
      {"", false},
      {"F25", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_accelerator(c.text).has_value(), c.valid) << c.text;
  EXPECT_EQ(parse_accelerator("CmdOrCtrl+Shift+Space"), parse_accelerator("control+SHIFT+space"));
  EXPECT_EQ(parse_accelerator("Cmd+K")->modifiers, static_cast<unsigned>(Mod4Mask));
  EXPECT_EQ(parse_accelerator("Option+K")->modifiers, static_cast<unsigned>(Mod1Mask));
}

TEST(GtkHost, GlobalShortcutsReportPressAndRelease) {
  auto states = std::make_shared<std::vector<std::pair<std::string, ShortcutState>>>();
  auto mutex = std::make_shared<std::mutex>();
  auto handler = [states, mutex](const std::string& accel, ShortcutState s) {
    std::lock_guard lock(*mutex);
    states->emplace_back(accel, s);
  };
  auto seen = [&] {
    std::lock_guard lock(*mutex);
    return *states;
  };
  ASSERT_TRUE(on_main<bool>(
      [&] { return H.app->shortcuts().register_shortcut("CmdOrCtrl+Shift+F7", handler).has_value(); }));
  EXPECT_TRUE(on_main<bool>([] { return H.app->shortcuts().is_registered("ctrl+shift+f7"); }));
  EXPECT_FALSE(on_main<bool>(
      [&] { return H.app->shortcuts().register_shortcut("Ctrl+Shift+F7", handler).has_value(); }));

  FakeInput input;
  input.tap({XK_Control_L, XK_Shift_L, XK_F7});
  ASSERT_TRUE(eventually([&] { return seen().size() >= 2; }));
  using P = std::pair<std::string, ShortcutState>;
  EXPECT_EQ(seen(), (std::vector<P>{{"CmdOrCtrl+Shift+F7", ShortcutState::Pressed},
                                    {"CmdOrCtrl+Shift+F7", ShortcutState::Released}}));

  // Once removed it no longer fires; a second shortcut shows the keys went through.
  ASSERT_TRUE(on_main<bool>([] { return H.app->shortcuts().unregister("CmdOrCtrl+Shift+F7").has_value(); }));
  EXPECT_FALSE(on_main<bool>([] { return H.app->shortcuts().is_registered("CmdOrCtrl+Shift+F7"); }));
  ASSERT_TRUE(
      on_main<bool>([&] { return H.app->shortcuts().register_shortcut("Alt+F9", handler).has_value(); }));
  input.tap({XK_Control_L, XK_Shift_L, XK_F7});
  input.tap({XK_Alt_L, XK_F9});
  ASSERT_TRUE(eventually([&] { return seen().size() >= 4; }));
  EXPECT_EQ(seen()[2], (P{"Alt+F9", ShortcutState::Pressed}));
  EXPECT_EQ(seen().size(), 4u);
  ASSERT_TRUE(on_main<bool>([] { return H.app->shortcuts().unregister_all().has_value(); }));
}

TEST(GtkHost, ShortcutsChangeFromAnyThread) {
  auto presses = std::make_shared<std::atomic<int>>(0);
  auto handler = [presses](const std::string&, ShortcutState s) {
    if (s == ShortcutState::Pressed) ++*presses;
  };
  auto& shortcuts = H.app->shortcuts();
  // This is not the main thread: the grab is made there and waited for.
  ASSERT_FALSE(H.app->is_main_thread());
  ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+Shift+F3", handler));
  EXPECT_TRUE(shortcuts.is_registered("Ctrl+Shift+F3"));
  FakeInput input;
  input.tap({XK_Control_L, XK_Shift_L, XK_F3});
  ASSERT_TRUE(eventually([&] { return presses->load() == 1; }));
  EXPECT_FALSE(shortcuts.register_shortcut("ctrl+shift+f3", handler));  // ours already

  // A main thread that does not answer: the call gives up, and the grab is
  // not made behind the caller's back once the thread is free again.
  std::promise<void> release;
  auto released = release.get_future().share();
  (void)H.app->run_on_main_thread([released] { released.wait_for(10s); });
  auto refused = shortcuts.register_shortcut("Ctrl+Shift+F4", handler);
  release.set_value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the main thread did not answer in time; global shortcuts are unchanged");
  EXPECT_FALSE(on_main<bool>([] { return H.app->shortcuts().is_registered("Ctrl+Shift+F4"); }));

  ASSERT_TRUE(shortcuts.unregister("Ctrl+Shift+F3"));
  EXPECT_FALSE(shortcuts.is_registered("Ctrl+Shift+F3"));
  ASSERT_TRUE(shortcuts.unregister_all());
}

TEST(GtkHost, AShortcutHeldByAnotherApplicationIsRefused) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  XGrabKey(other, XKeysymToKeycode(other, XK_F8), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  auto result =
      on_main<Status>([] { return H.app->shortcuts().register_shortcut("Ctrl+Alt+F8", [](auto&&...) {}); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "shortcut \"Ctrl+Alt+F8\" is held by another application");
  EXPECT_FALSE(on_main<bool>([] { return H.app->shortcuts().is_registered("Ctrl+Alt+F8"); }));
  XCloseDisplay(other);
  // Released by the other client, it can be ours.
  EXPECT_TRUE(eventually([] {
    return on_main<bool>(
        [] { return H.app->shortcuts().register_shortcut("Ctrl+Alt+F8", [](auto&&...) {}).has_value(); });
  }));
  ASSERT_TRUE(on_main<bool>([] { return H.app->shortcuts().unregister_all().has_value(); }));
}

TEST(GtkHost, TheKeyMonitorReportsMacKeyCodesAndModifierFlags) {
  auto events = std::make_shared<std::vector<platform::KeyEvent>>();
  auto subscription = on_main<std::shared_ptr<platform::Subscription>>([events] {
    auto s =
        H.app->platform().add_key_monitor([events](const platform::KeyEvent& e) { events->push_back(e); });
    return s ? std::shared_ptr<platform::Subscription>(std::move(*s)) : nullptr;
  });
  ASSERT_TRUE(subscription);
  FakeInput input;
  input.tap({XK_Shift_L, XK_F6});
  auto copy = [events] { return on_main<std::vector<platform::KeyEvent>>([events] { return *events; }); };
  ASSERT_TRUE(eventually([&] { return copy().size() >= 4; }));
  auto got = copy();
  using K = platform::KeyEventKind;
  EXPECT_EQ(got[0].kind, K::FlagsChanged);
  EXPECT_EQ(got[0].keycode, 56);  // Shift
  EXPECT_EQ(got[0].modifier_flags & 0x20000, 0x20000u);
  EXPECT_EQ(got[1].kind, K::KeyDown);
  EXPECT_EQ(got[1].keycode, 97);  // F6
  EXPECT_EQ(got[1].modifier_flags & 0x20000, 0x20000u);
  EXPECT_EQ(got[2].kind, K::KeyUp);
  EXPECT_EQ(got[2].keycode, 97);
  EXPECT_EQ(got[3].kind, K::FlagsChanged);
  EXPECT_EQ(got[3].modifier_flags & 0x20000, 0u);
  on_main<bool>([&subscription] {
    subscription.reset();
    return true;
  });
  EXPECT_EQ(platform::linux_desktop::mac_keycode_for_keysym(XK_Escape), 53);
  EXPECT_EQ(platform::linux_desktop::mac_keycode_for_keysym(XK_Super_R), 54);
}

TEST(GtkHost, ASecondLaunchReachesTheCallbackOnAPoolThread) {
  auto paths = single_instance::paths_for(H.identifier);
  ASSERT_TRUE(paths);
  std::size_t before = [] {
    std::lock_guard lock(H.mutex);
    return H.launches.size();
  }();
  ASSERT_TRUE(
      single_instance::forward(paths->socket, {"quorvel", "quorvel://auth/callback?code=abc"}, "/home/x"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(H.mutex);
    return H.launches.size() > before;
  }));
  std::lock_guard lock(H.mutex);
  ASSERT_EQ(H.launches.size(), before + 1);
  EXPECT_EQ(H.launches.back().args,
            (std::vector<std::string>{"quorvel", "quorvel://auth/callback?code=abc"}));
  EXPECT_EQ(H.launches.back().cwd, "/home/x");
  EXPECT_FALSE(H.launches.back().on_main_thread);
}

// A client of the launch socket that sends a byte now and then and never a
// whole message; it reports when the instance hung up on it.
struct TricklingClient {
  int fd = -1;
  std::atomic<bool> dropped{false};
  std::atomic<bool> stop{false};
  std::thread worker;
  explicit TricklingClient(const std::filesystem::path& socket) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket.c_str(), socket.native().size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    worker = std::thread([this] {
      auto give_up = std::chrono::steady_clock::now() + 60s;
      while (!stop && std::chrono::steady_clock::now() < give_up) {
        if (::send(fd, "{", 1, MSG_NOSIGNAL) < 0) {
          dropped = true;
          return;
        }
        pollfd p{fd, POLLIN, 0};
        char c;
        if (::poll(&p, 1, 100) > 0 && ::recv(fd, &c, 1, 0) <= 0) {
          dropped = true;
          return;
        }
      }
    });
  }
  ~TricklingClient() {
    stop = true;
    worker.join();
    ::close(fd);
  }
};

std::size_t launches() {
  std::lock_guard lock(H.mutex);
  return H.launches.size();
}

TEST(GtkHost, ASlowClientNeitherHoldsTheListenerNorStaysConnected) {
  auto paths = single_instance::paths_for(H.identifier);
  ASSERT_TRUE(paths);
  std::vector<std::unique_ptr<TricklingClient>> slow;
  for (int i = 0; i < 3; ++i) slow.push_back(std::make_unique<TricklingClient>(paths->socket));
  // A real launch is taken while the slow ones still trickle.
  auto before = launches();
  ASSERT_TRUE(single_instance::forward(paths->socket, {"quorvel", "quorvel://late"}, "/"));
  ASSERT_TRUE(eventually([&] { return launches() == before + 1; }));
  // And each slow one is hung up on long before it would give up itself.
  for (const auto& s : slow) EXPECT_TRUE(eventually([&] { return s->dropped.load(); }, 30s));
  EXPECT_EQ(launches(), before + 1);
}

TEST(GtkHost, PostingToTheMainThread) {
  EXPECT_FALSE(H.app->is_main_thread());
  EXPECT_TRUE(on_main<bool>([] { return H.app->is_main_thread(); }));
  // Posting from the main thread queues the work; it never runs inline.
  EXPECT_FALSE(on_main<bool>([] {
    auto ran = std::make_shared<bool>(false);
    (void)H.app->run_on_main_thread([ran] { *ran = true; });
    return *ran;
  }));
  std::promise<void> release;
  auto released = release.get_future().share();
  (void)H.app->run_on_main_thread([released] { released.wait_for(5s); });
  auto waited = run_on_main_and_wait(
      *H.app, [] {}, 50ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "timed out waiting for the main thread");

  release.set_value();

  // The tray takes a new item text without waiting for a busy main thread.
  // The desktop holds one tray per application, so it is made only once.
  static auto tray = on_main<std::shared_ptr<Tray>>([] {
    TrayConfig config{
        "zenuk-tray", "", {{"toggle_recording", "Start Recording"}, {"quit", "Quit"}}, [](auto&) {}};
    auto t = H.app->create_tray(std::move(config));
    return t ? *t : nullptr;
  });
  ASSERT_TRUE(tray);
  std::promise<void> unblock;
  auto blocked = unblock.get_future().share();
  (void)H.app->run_on_main_thread([blocked] { blocked.wait_for(5s); });
  auto set =
      std::async(std::launch::async, [] { tray->set_item_text("toggle_recording", "Stop Recording"); });
  EXPECT_EQ(set.wait_for(2s), std::future_status::ready);
  unblock.set_value();
}

// Related views: however many windows, the pages share one web process.
TEST(GtkHost, AllWindowsShareOneWebProcess) {
  for (const char* label : {"toast", "overlay", "scratch"})
    ASSERT_TRUE(ensure_window(floating(label, 100, 100)));
  ASSERT_TRUE(eventually([] { return page_ready("toast") && page_ready("overlay") && page_ready("main"); }));
  auto web_processes = [] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      auto open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::string comm = line.substr(open + 1, close - open - 1);
      std::istringstream rest(line.substr(close + 2));
      char state;
      int ppid = 0;
      rest >> state >> ppid;
      if (ppid == getpid() && comm.starts_with("WebKitWebProces")) ++count;
    }
    return count;
  };
  EXPECT_EQ(web_processes(), 1);
}

TEST(GtkHost, AWindowThatLoadsOnFirstShowRunsNoPageUntilShown) {
  ASSERT_TRUE(eventually([] { return page_ready("main"); }));
  // Either way of showing a window loads its page first.
  for (bool by_focus : {false, true}) {
    SCOPED_TRACE(by_focus ? "set_focus" : "show");
    WindowConfig config = floating("toast", 360, 80);
    config.load_on_first_show = true;
    const auto asked_before = commands_named("toast_take_pending").size();
    ASSERT_TRUE(new_window(config));
    auto url = [] {
      return on_main<std::string>([] {
        auto w = H.app->host_window("toast");
        return w ? w->page_url() : std::string("gone");
      });
    };
    // Long enough for a page that did load to have asked for its toast.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(url(), "");
    EXPECT_EQ(commands_named("toast_take_pending").size(), asked_before);

    ASSERT_TRUE(on_main<bool>([by_focus] {
      auto w = H.app->window("toast");
      return w && (by_focus ? w->set_focus() : w->show()).has_value();
    }));
    EXPECT_TRUE(eventually([] {
      auto text = page(
          "toast", "const el = document.querySelector('.toast-pill'); return el ? el.textContent : null;");
      return text && *text == "Pending hello";
    }));
    EXPECT_EQ(url(), "quorvel://localhost/index.html");
    // Hidden and shown again, the page stays as it was.
    ASSERT_TRUE(page("toast", "window.__kept = true; return true;"));
    ASSERT_TRUE(on_main<bool>([] {
      auto w = H.app->window("toast");
      return w && w->hide().has_value() && w->show().has_value();
    }));
    auto kept = page("toast", "return window.__kept === true;");
    EXPECT_TRUE(kept && *kept == true);
    ASSERT_TRUE(on_main<bool>([] {
      auto w = H.app->window("toast");
      return w && w->hide().has_value();
    }));
    // The engine tells the page it is hidden, which is what pages that
    // poll go by.
    EXPECT_TRUE(eventually([] {
      auto state = page("toast", "return document.visibilityState;");
      return state && *state == "hidden";
    }));
  }
}

TEST(GtkHost, DataFolderIsNamedByTheIdentifier) {
  auto dir = H.app->app_data_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->filename(), H.identifier);
}

}  // namespace
}  // namespace quorvel::host::gtk

int main(int argc, char** argv) {
  using namespace quorvel;
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("DISPLAY")) {
    std::printf("no X display; the GTK host tests need one (run them through scripts/test)\n");
    return 0;
  }
  // Everything the host writes stays in a folder of this run.
  char scratch[] = "/tmp/quorvel-gtk-test-XXXXXX";
  if (!mkdtemp(scratch)) return 1;
  auto& h = host::gtk::H;
  h.scratch = scratch;
  for (const char* v : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    auto dir = h.scratch / v;
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    setenv(v, dir.c_str(), 1);
  }
  h.identifier = "com.quorvel.test-" + std::to_string(getpid());
  // The browser is a stand-in that notes each address it is given.
  std::filesystem::create_directory(h.scratch / "bin");
  {
    std::ofstream opener(h.scratch / "bin" / "xdg-open");
    opener << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << (h.scratch / "opened").string() << "\"\n";
  }
  std::filesystem::permissions(h.scratch / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  setenv("PATH", ((h.scratch / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);

  auto builder = host::make_builder();
  builder->plugin_single_instance([](host::App& app, std::vector<std::string> args, std::string cwd) {
    std::lock_guard lock(host::gtk::H.mutex);
    host::gtk::H.launches.push_back({std::move(args), std::move(cwd), app.is_main_thread()});
  });
  builder->plugin_opener();
  builder->plugin_global_shortcut();
  builder->plugin_process();
  builder->plugin_dialog();
  builder->plugin_deep_link([](host::App&, std::vector<std::string>) {});
  builder->setup([](host::App& app) {
    host::gtk::H.app = dynamic_cast<host::gtk::GtkApp*>(&app);
    std::thread([&app] {
      int result = RUN_ALL_TESTS();
      std::error_code ec;
      std::filesystem::remove_all(host::gtk::H.scratch, ec);
      app.exit(result);
    }).detach();
  });
  builder->on_window_event(host::gtk::on_window_event);
  builder->invoke_handler(host::gtk::on_command);

  auto context = manifest::run_inner();
  context.identity.identifier = h.identifier;
  auto runner = builder->build(std::move(context));
  if (!runner) {
    std::fprintf(stderr, "building the application failed: %s\n", runner.error().c_str());
    return 1;
  }
  (*runner)->run(nullptr);
}
