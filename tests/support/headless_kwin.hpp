#pragma once

// A headless KDE Wayland desktop for tests: KWin on its virtual backend
// with XWayland, PipeWire, and the desktop portal with its KDE backend on
// the session bus, so that the remote-desktop portal types into native
// windows as it does on a Plasma desktop. Run the test program in a session
// of its own (tests/support/in_private_session.sh): its own bus, network
// and mounts. KWin as installed carries file capabilities, which the
// private session may not grant, so a plain copy of it runs; its screen
// locker's automatic lock is off (it would lock a long test out). Windows
// get the focus through KWin's scripts. Every step returns why it failed
// instead of asserting.

#include "support/process.hpp"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

class HeadlessKwin {
 public:
  // Starts the desktop with its files in `dir` and its runtime folder
  // `runtime`, which its clients share. Empty on success.
  std::string start(const std::filesystem::path& dir, const std::filesystem::path& runtime,
                    std::chrono::milliseconds limit) {
    namespace fs = std::filesystem;
    auto kwin = find_program("kwin_wayland", {});
    auto portal = find_program("xdg-desktop-portal", {"/usr/libexec", "/usr/lib/xdg-desktop-portal"});
    auto backend = find_program(
        "xdg-desktop-portal-kde",
        {"/usr/lib/x86_64-linux-gnu/libexec", "/usr/libexec", "/usr/lib/aarch64-linux-gnu/libexec"});
    for (auto [path, name] : {std::pair{kwin, "kwin_wayland"},
                              {find_program("Xwayland", {}), "Xwayland"},
                              {find_program("pipewire", {}), "pipewire"},
                              {portal, "xdg-desktop-portal"},
                              {backend, "xdg-desktop-portal-kde"},
                              {find_program("gdbus", {}), "gdbus"}})
      if (path.empty()) return std::string(name) + " is not installed (scripts/setup installs it)";
    dir_ = dir;
    runtime_ = runtime;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "home");
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    // A copy carries no file capabilities.
    auto own_kwin = dir / "bin" / "kwin_wayland";
    std::error_code error;
    fs::copy_file(kwin, own_kwin, fs::copy_options::overwrite_existing, error);
    if (error) return "cannot copy kwin_wayland: " + error.message();
    {
      std::ofstream out(dir / "config" / "kscreenlockerrc");
      out << "[Daemon]\nAutolock=false\nLockOnResume=false\n";
    }
    // The user's layouts, as System Settings writes them: US first, German
    // a switch away (set_layout).
    {
      std::ofstream out(dir / "config" / "kxkbrc");
      out << "[Layout]\nUse=true\nLayoutList=us,de\n";
    }
    // KWin starts this once XWayland is up, with the session's displays.
    // KWin ends when it ends, so it stays while KWin does.
    auto env_file = dir / "kwin-env";
    auto dump = dir / "bin" / "dump-env";
    {
      std::ofstream out(dump);
      out << "#!/bin/sh\nenv > '" << env_file.string() << ".part' && mv '" << env_file.string() << ".part' '"
          << env_file.string() << "'\nwhile kill -0 $PPID 2>/dev/null; do sleep 1; done\n";
    }
    fs::permissions(dump, fs::perms::owner_all);
    std::vector<std::string> env = session_env(base_env());
    kwin_ = std::make_unique<Process>(
        std::vector<std::string>{own_kwin.string(), "--virtual", "--xwayland", "--no-lockscreen", "--socket",
                                 SOCKET, "--width", "1280", "--height", "800", dump.string()},
        env);
    if (!kwin_->started()) return "kwin_wayland did not start";
    if (!eventually([&] { return fs::exists(env_file) || !kwin_->running(); }, limit) || !kwin_->running())
      return "KWin did not come up:\n" + kwin_->output();
    std::ifstream in(env_file);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("DISPLAY=")) x_display_ = line.substr(8);
    if (x_display_.empty()) return "KWin's session names no X display:\n" + kwin_->output();

    pipewire_ = std::make_unique<Process>(std::vector<std::string>{"pipewire"}, client_env());
    if (!eventually([&] { return fs::exists(runtime / "pipewire-0") || !pipewire_->running(); }, limit) ||
        !pipewire_->running())
      return "PipeWire did not come up:\n" + pipewire_->output();

    auto backend_env = client_env();
    backend_env.push_back("QT_QPA_PLATFORM=wayland");
    backend_ = std::make_unique<Process>(std::vector<std::string>{backend}, backend_env);
    if (auto waited = wait_name("org.freedesktop.impl.portal.desktop.kde", limit); !waited.empty())
      return waited + "\n" + backend_->output();
    portal_ = std::make_unique<Process>(std::vector<std::string>{portal}, client_env());
    if (auto waited = wait_name("org.freedesktop.portal.Desktop", limit); !waited.empty())
      return waited + "\n" + portal_->output();
    return {};
  }

  // The environment of a client of this desktop: `base` (this process's by
  // default) with the displays and runtime folder of the session.
  std::vector<std::string> client_env(std::vector<std::string> base = {}) const {
    if (base.empty()) base = base_env();
    auto env = session_env(std::move(base));
    env.push_back("WAYLAND_DISPLAY=" + std::string(SOCKET));
    env.push_back("DISPLAY=" + x_display_);
    return env;
  }
  // The same for a native Wayland GTK client.
  std::vector<std::string> native_env(std::vector<std::string> base = {}) const {
    auto env = client_env(std::move(base));
    env.push_back("GDK_BACKEND=wayland");
    return env;
  }

  // The process id of the window KWin has made active, as a script of its
  // own reports it; 0 for none, nothing when the script did not run.
  std::optional<long> active_pid(std::chrono::milliseconds limit) {
    auto pid = active("pid", limit);
    if (!pid) return std::nullopt;
    return std::strtol(pid->c_str(), nullptr, 10);
  }
  // The title of the active window; empty for none.
  std::optional<std::string> active_caption(std::chrono::milliseconds limit) {
    return active("caption", limit);
  }

  // Gives the window of process `pid` the focus and waits until KWin has
  // made it active.
  bool focus(long pid, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          if (active_pid(limit) == pid) return true;
          (void)run_script(
              "var all = workspace.clientList();\n"
              "for (var i = 0; i < all.length; ++i)\n"
              "  if (all[i].pid == " +
              std::to_string(pid) + ") workspace.activeClient = all[i];\n");
          return false;
        },
        limit);
  }

  // Makes layout `index` of the user's list (0 "us", 1 "de") the
  // keyboard's, as the desktop's layout switcher does, and waits until KWin
  // names it the current one.
  bool set_layout(unsigned index, std::chrono::milliseconds limit) const {
    auto layouts = [&](const char* method, std::vector<std::string> args) {
      std::vector<std::string> all{"gdbus",
                                   "call",
                                   "--session",
                                   "--dest",
                                   "org.kde.keyboard",
                                   "--object-path",
                                   "/Layouts",
                                   "--method",
                                   std::string("org.kde.KeyboardLayouts.") + method};
      all.insert(all.end(), args.begin(), args.end());
      return run(all);
    };
    return eventually(
        [&] {
          (void)layouts("setLayout", {std::to_string(index)});
          auto [status, out] = layouts("getLayout", {});
          return status == 0 && out.find("(uint32 " + std::to_string(index) + ",)") != std::string::npos;
        },
        limit);
  }

  // What KWin and the portal said, for a failure's message.
  std::string output() const {
    std::string all;
    if (kwin_) all += "KWin:\n" + kwin_->output();
    if (backend_) all += "KDE portal backend:\n" + backend_->output();
    if (portal_) all += "desktop portal:\n" + portal_->output();
    return all;
  }

 private:
  static constexpr const char* SOCKET = "wayland-quorvel";

  std::vector<std::string> session_env(std::vector<std::string> base) const {
    std::erase_if(base, [](const std::string& kv) {
      for (const char* key :
           {"WAYLAND_DISPLAY=", "DISPLAY=", "XDG_RUNTIME_DIR=", "HOME=", "GDK_BACKEND=", "XDG_CONFIG_HOME=",
            "XDG_CURRENT_DESKTOP=", "XDG_SESSION_TYPE=", "QT_QPA_PLATFORM="})
        if (kv.starts_with(key)) return true;
      return false;
    });
    base.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
    base.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    // KDE's service cache lives below the home folder; without one KWin
    // crashes at the first client that asks it.
    base.push_back("HOME=" + (dir_ / "home").string());
    // The portal picks its backend by the desktop's name.
    base.push_back("XDG_CURRENT_DESKTOP=KDE");
    base.push_back("XDG_SESSION_TYPE=wayland");
    return base;
  }

  // A property of the active window's (`pid`, `caption`) as a script of
  // KWin's prints it on a line of its own.
  std::optional<std::string> active(const std::string& property, std::chrono::milliseconds limit) {
    std::string mark = "quorvel-active-" + std::to_string(++scripts_) + " ";
    std::size_t from = kwin_->line_count();
    if (!run_script("var w = workspace.activeClient;\nprint(\"" + mark + "\" + (w ? w." + property +
                    " : \"\"));\n"))
      return std::nullopt;
    auto at = kwin_->wait_line([&](const std::string& l) { return l.find(mark) != std::string::npos; }, limit,
                               from);
    if (!at) return std::nullopt;
    auto line = kwin_->output(*at);
    line = line.substr(line.find(mark) + mark.size());
    if (line.ends_with('\n')) line.pop_back();
    return line;
  }

  // Loads `source` as a script of KWin's and runs it, which KWin does in
  // its own time (it reads the file first): each script stays loaded, as
  // unloading it could come before it ran. What a script prints goes to
  // KWin's output. It is run by "start", which runs every loaded script not
  // yet running: KWin numbers a script by how many are loaded, so after
  // another client unloaded one, the object of a new script's number may
  // be another's.
  bool run_script(const std::string& source) {
    auto name = "quorvel-script-" + std::to_string(++scripts_);
    if (!load_script(name, source)) return false;
    return run({"gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path", "/Scripting",
                "--method", "org.kde.kwin.Scripting.start"})
               .first == 0;
  }

 public:
  // Loads `source` as a script of KWin's named `name`, not run; its number
  // as KWin gives it.
  std::optional<int> load_script(const std::string& name, const std::string& source) {
    auto file = dir_ / (name + ".js");
    { std::ofstream(file) << source; }
    auto [loaded, answer] =
        run({"gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path", "/Scripting",
             "--method", "org.kde.kwin.Scripting.loadScript", file.string(), name});
    // The answer reads "(N,)", N negative when KWin refused the script.
    std::string id;
    for (std::size_t i = answer.find('(') + 1;
         i > 0 && i < answer.size() && std::isdigit(static_cast<unsigned char>(answer[i])); ++i)
      id += answer[i];
    if (loaded != 0 || id.empty()) return std::nullopt;
    return std::stoi(id);
  }
  bool unload_script(const std::string& name) {
    return run({"gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path", "/Scripting",
                "--method", "org.kde.kwin.Scripting.unloadScript", name})
               .first == 0;
  }

 private:
  // Waits until `name` has an owner on the session bus.
  std::string wait_name(const std::string& name, std::chrono::milliseconds limit) const {
    auto seconds = std::to_string(std::max<long long>(1, limit.count() / 1000));
    auto [status, out] = run({"gdbus", "wait", "--session", "--timeout", seconds, name});
    if (status != 0) return name + " did not appear on the session bus: " + out;
    return {};
  }

  static std::string find_program(const std::string& name, const std::vector<std::string>& extra) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> dirs;
    std::string rest = path ? path : "";
    for (std::size_t start = 0; start <= rest.size();) {
      auto end = rest.find(':', start);
      dirs.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    dirs.insert(dirs.end(), extra.begin(), extra.end());
    for (const auto& dir : dirs) {
      auto candidate = std::filesystem::path(dir) / name;
      if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
  }
  static std::vector<std::string> base_env() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
  }

  std::filesystem::path dir_, runtime_;
  std::string x_display_;
  int scripts_ = 0;
  // Declared so that the portal goes first and KWin last.
  std::unique_ptr<Process> kwin_, pipewire_, backend_, portal_;
};

}  // namespace quorvel::testing
