#pragma once

// A headless GNOME Wayland desktop for tests: mutter on its headless
// backend with one virtual monitor, XWayland and PipeWire. The session
// bus starts its services (the desktop portal and GNOME's backend of it,
// the accessibility bus, the settings store) with what a session manager
// gives them: the session's home, settings and runtime folders, the
// desktop's name and its displays. A seat without a keyboard has no focus
// and gives the toolkit no clipboard: the test holds one for the whole
// session through mutter's own remote-desktop interface on the session
// bus, which any client of the bus may use without a dialog; the same
// keyboard presses keys as the test's user (the portal's dialog, for one).
// An X window gets the focus through _NET_ACTIVE_WINDOW; a native window
// takes it when it is newly mapped. Run the test program in a session of
// its own (tests/support/in_private_session.sh): its own bus, network and
// mounts. Every step returns why it failed instead of asserting.

#include "support/process.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::testing {

class HeadlessMutter {
 public:
  HeadlessMutter() = default;
  HeadlessMutter(const HeadlessMutter&) = delete;
  HeadlessMutter& operator=(const HeadlessMutter&) = delete;
  ~HeadlessMutter() {
    if (bus_) {
      if (!session_.empty())
        call(session_, "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr, nullptr);
      g_object_unref(bus_);
    }
  }

  // Starts the desktop with its files in `dir` and its runtime folder
  // `runtime`, which its clients share, then the seat's keyboard. Empty on
  // success.
  std::string start(const std::filesystem::path& dir, const std::filesystem::path& runtime,
                    std::chrono::milliseconds limit) {
    namespace fs = std::filesystem;
    for (const char* tool : {"mutter", "Xwayland", "pipewire", "gdbus"})
      if (!on_path(tool)) return std::string(tool) + " is not installed (scripts/setup installs it)";
    dir_ = dir;
    runtime_ = runtime;
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "home");
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) return "no session bus: " + take(error);
    // Before anything on the bus starts: the settings store the
    // accessibility bus keeps its switch in writes under these folders.
    if (auto why = export_to_services(session_env({})); !why.empty()) return why;

    pipewire_ = std::make_unique<Process>(std::vector<std::string>{"pipewire"}, session_env(base_env()));
    if (!eventually([&] { return fs::exists(runtime / "pipewire-0") || !pipewire_->running(); }, limit) ||
        !pipewire_->running())
      return "PipeWire did not come up:\n" + pipewire_->output();

    // mutter starts this once XWayland is up, with the session's displays,
    // and ends when it ends, so it stays while mutter does.
    auto env_file = dir / "mutter-env";
    auto dump = dir / "dump-env";
    {
      std::ofstream out(dump);
      out << "#!/bin/sh\nenv > '" << env_file.string() << ".part' && mv '" << env_file.string() << ".part' '"
          << env_file.string() << "'\nwhile kill -0 $PPID 2>/dev/null; do sleep 1; done\n";
    }
    fs::permissions(dump, fs::perms::owner_all);
    mutter_ = std::make_unique<Process>(
        std::vector<std::string>{"mutter", "--wayland", "--headless", "--virtual-monitor", "1280x800",
                                 "--wayland-display", SOCKET, "--", dump.string()},
        session_env(base_env()));
    if (!mutter_->started()) return "mutter did not start";
    if (!eventually([&] { return fs::exists(env_file) || !mutter_->running(); }, limit) ||
        !mutter_->running())
      return "mutter did not come up:\n" + mutter_->output();
    std::ifstream in(env_file);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("DISPLAY=")) x_display_ = line.substr(8);
      if (line.starts_with("XAUTHORITY=")) xauthority_ = line.substr(11);
    }
    if (x_display_.empty()) return "mutter's session names no X display:\n" + mutter_->output();
    if (auto why = export_to_services(client_env()); !why.empty()) return why;
    return start_keyboard(limit);
  }

  // The environment of a client of this desktop: `base` (this process's by
  // default) with the displays and runtime folder of the session.
  std::vector<std::string> client_env(std::vector<std::string> base = {}) const {
    if (base.empty()) base = base_env();
    auto env = session_env(std::move(base));
    env.push_back("WAYLAND_DISPLAY=" + std::string(SOCKET));
    env.push_back("DISPLAY=" + x_display_);
    if (!xauthority_.empty()) env.push_back("XAUTHORITY=" + xauthority_);
    return env;
  }
  // The same for a native Wayland GTK client.
  std::vector<std::string> native_env(std::vector<std::string> base = {}) const {
    auto env = client_env(std::move(base));
    env.push_back("GDK_BACKEND=wayland");
    return env;
  }

  // Presses and releases each evdev key code in turn on the seat's
  // keyboard, as the user would. Empty on success.
  std::string press(const std::vector<int>& keys) { return chord({}, keys); }
  // Holds `held` down (Control, say) while pressing `keys`.
  std::string chord(const std::vector<int>& held, const std::vector<int>& keys) {
    const char* iface = "org.gnome.Mutter.RemoteDesktop.Session";
    auto key = [&](int code, bool down) {
      return call(session_, iface, "NotifyKeyboardKeycode", g_variant_new("(ub)", code, down), nullptr);
    };
    std::string why;
    for (int code : held)
      if (why.empty()) why = key(code, true);
    for (int code : keys)
      for (bool down : {true, false})
        if (why.empty()) why = key(code, down);
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      auto up = key(*it, false);
      if (why.empty()) why = up;
    }
    return why.empty() ? why : "mutter's remote-desktop keyboard took no key: " + why;
  }

  // What mutter said, for a failure's message.
  std::string output() const { return mutter_ ? "mutter:\n" + mutter_->output() : std::string(); }

 private:
  static constexpr const char* SOCKET = "wayland-quorvel";
  static constexpr int LEFT_SHIFT = 42;  // evdev

  std::vector<std::string> session_env(std::vector<std::string> base) const {
    std::erase_if(base, [](const std::string& kv) {
      for (const char* key :
           {"WAYLAND_DISPLAY=", "DISPLAY=", "XAUTHORITY=", "XDG_RUNTIME_DIR=", "HOME=", "GDK_BACKEND=",
            "XDG_CONFIG_HOME=", "XDG_CURRENT_DESKTOP=", "XDG_SESSION_TYPE="})
        if (kv.starts_with(key)) return true;
      return false;
    });
    base.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
    base.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    base.push_back("HOME=" + (dir_ / "home").string());
    base.push_back("XDG_CURRENT_DESKTOP=GNOME");
    base.push_back("XDG_SESSION_TYPE=wayland");
    return base;
  }

  // A remote-desktop session of mutter's kept for the whole test: its
  // virtual keyboard is the seat's. The device appears with the first key
  // and that key is lost, so a Shift tap goes first; the seat has its
  // keyboard once a clipboard client of the desktop is served.
  std::string start_keyboard(std::chrono::milliseconds limit) {
    auto seconds = std::to_string(std::max<long long>(1, limit.count() / 1000));
    auto [waited, said] =
        run({"gdbus", "wait", "--session", "--timeout", seconds, "org.gnome.Mutter.RemoteDesktop"});
    if (waited != 0) return "mutter's remote desktop did not appear on the session bus: " + said;
    GVariant* created = nullptr;
    if (auto why = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                        nullptr, &created);
        !why.empty())
      return "mutter's remote desktop made no session: " + why;
    const gchar* path = nullptr;
    g_variant_get(created, "(&o)", &path);
    session_ = path;
    g_variant_unref(created);
    const char* iface = "org.gnome.Mutter.RemoteDesktop.Session";
    if (auto why = call(session_, iface, "Start", nullptr, nullptr); !why.empty())
      return "mutter's remote-desktop session did not start: " + why;
    for (bool down : {true, false})
      if (auto why = call(session_, iface, "NotifyKeyboardKeycode", g_variant_new("(ub)", LEFT_SHIFT, down),
                          nullptr);
          !why.empty())
        return "mutter's remote-desktop keyboard took no key: " + why;
    auto served = [&] {
      Process paste({"timeout", "5", "wl-paste", "--list-types"}, client_env());
      paste.wait_exit();
      return paste.output().find("no keyboard") == std::string::npos;
    };
    if (!eventually(served, limit)) return "the seat has no keyboard:\n" + mutter_->output();
    return {};
  }

  // The session's variables of `env` for the services the bus starts from
  // now on, as a session manager hands them over. Empty on success.
  std::string export_to_services(const std::vector<std::string>& env) {
    GVariantBuilder vars;
    g_variant_builder_init(&vars, G_VARIANT_TYPE("a{ss}"));
    for (const auto& kv : env) {
      auto eq = kv.find('=');
      auto key = kv.substr(0, eq);
      for (const char* wanted : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CURRENT_DESKTOP",
                                 "XDG_SESSION_TYPE", "WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY"})
        if (eq != std::string::npos && key == wanted)
          g_variant_builder_add(&vars, "{ss}", key.c_str(), kv.c_str() + eq + 1);
    }
    GError* error = nullptr;
    GVariant* got = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "UpdateActivationEnvironment",
                                                g_variant_new("(a{ss})", &vars), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!got) return "the session bus took no environment for its services: " + take(error);
    g_variant_unref(got);
    return {};
  }

  // One call on mutter's bus names; empty on success, `reply` set when
  // asked for.
  std::string call(const std::string& path, const char* iface, const char* method, GVariant* params,
                   GVariant** reply) {
    GError* error = nullptr;
    GVariant* got =
        g_dbus_connection_call_sync(bus_, "org.gnome.Mutter.RemoteDesktop", path.c_str(), iface, method,
                                    params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!got) return take(error);
    if (reply)
      *reply = got;
    else
      g_variant_unref(got);
    return {};
  }
  static std::string take(GError* error) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
  }

  static bool on_path(const std::string& name) {
    return run({"sh", "-c", "command -v \"$0\" >/dev/null", name}).first == 0;
  }
  static std::vector<std::string> base_env() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
  }

  std::filesystem::path dir_, runtime_;
  std::string x_display_, xauthority_;
  GDBusConnection* bus_ = nullptr;
  std::string session_;
  // Declared so that mutter goes first and PipeWire last.
  std::unique_ptr<Process> pipewire_, mutter_;
};

}  // namespace quorvel::testing
