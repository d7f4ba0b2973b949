#pragma once

// A headless Wayland desktop for tests: sway with XWayland, a virtual
// keyboard that uploads the full keymap and stays for the whole session (a
// seat without a keyboard has no focus and gives the toolkit no
// clipboard), native GTK windows, focus through swaymsg and screen grabs
// through grim. Run the test program in a session of its own
// (tests/support/in_private_session.sh): sway picks the X display from :0
// on and must not run as root. Every step returns why it failed instead of
// asserting.

#include "support/process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

class HeadlessSway {
 public:
  // Starts sway with its runtime folder `runtime` (which the programs
  // under test share, so that commands sway runs reach them), its files in
  // `dir`, and `config` added to its configuration (bindings, say). Then
  // the keyboard `keyboard_program`. Empty on success.
  std::string start(const std::filesystem::path& dir, const std::filesystem::path& runtime,
                    const std::string& config, const std::string& keyboard_program,
                    std::chrono::milliseconds limit) {
    namespace fs = std::filesystem;
    for (const char* tool : {"sway", "swaymsg", "Xwayland", "grim"})
      if (!on_path(tool)) return std::string(tool) + " is not installed (scripts/setup installs it)";
    dir_ = dir;
    runtime_ = runtime;
    fs::create_directories(dir);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    auto env_file = dir / "sway-env";
    {
      std::ofstream out(dir / "sway-config");
      out << "output HEADLESS-1 resolution 1280x800\n"
          << "xwayland enable\n"
          << "focus_follows_mouse no\n"
          << "exec env > '" << env_file.string() << ".part' && mv '" << env_file.string() << ".part' '"
          << env_file.string() << "'\n"
          << config << "\n";
    }
    std::vector<std::string> env = base_env();
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    env.push_back("WLR_BACKENDS=headless");
    env.push_back("WLR_RENDERER=pixman");
    env.push_back("WLR_LIBINPUT_NO_DEVICES=1");
    sway_ = std::make_unique<Process>(std::vector<std::string>{"sway", "-c", (dir / "sway-config").string()},
                                      env);
    if (!sway_->started()) return "sway did not start";
    if (!eventually([&] { return fs::exists(env_file) || !sway_->running(); }, limit) || !sway_->running())
      return "sway did not come up:\n" + sway_->output();
    std::ifstream in(env_file);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("WAYLAND_DISPLAY=")) wayland_display_ = line.substr(16);
      if (line.starts_with("DISPLAY=")) x_display_ = line.substr(8);
      if (line.starts_with("SWAYSOCK=")) swaysock_ = line.substr(9);
    }
    if (wayland_display_.empty() || x_display_.empty() || swaysock_.empty())
      return "sway's session names no Wayland display, X display or IPC socket:\n" + sway_->output();
    keyboard_ = std::make_unique<Process>(std::vector<std::string>{keyboard_program}, client_env());
    if (!keyboard_->wait_exact("ready", limit))
      return "the virtual keyboard did not start:\n" + keyboard_->output();
    return {};
  }

  // The environment of a client of this desktop: `base` (this process's by
  // default) with the displays and runtime folder of the session.
  std::vector<std::string> client_env(std::vector<std::string> base = {}) const {
    if (base.empty()) base = base_env();
    std::erase_if(base, [](const std::string& kv) {
      for (const char* key :
           {"WAYLAND_DISPLAY=", "DISPLAY=", "SWAYSOCK=", "XDG_RUNTIME_DIR=", "GDK_BACKEND="})
        if (kv.starts_with(key)) return true;
      return false;
    });
    base.push_back("WAYLAND_DISPLAY=" + wayland_display_);
    base.push_back("DISPLAY=" + x_display_);
    base.push_back("SWAYSOCK=" + swaysock_);
    base.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
    return base;
  }
  // The same for a native Wayland GTK client.
  std::vector<std::string> native_env(std::vector<std::string> base = {}) const {
    auto env = client_env(std::move(base));
    env.push_back("GDK_BACKEND=wayland");
    return env;
  }

  std::pair<int, std::string> swaymsg(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"swaymsg"};
    all.insert(all.end(), args.begin(), args.end());
    Process p(all, client_env());
    if (!p.started()) return {127, ""};
    int status = p.wait_exit();
    return {status, p.output()};
  }

  // The window that has the keyboard focus: its process id, whether it
  // is a native one ("xdg_shell") or an X11 one ("xwayland"), and its title.
  struct Focused {
    long pid = 0;
    std::string shell;
    std::string name;
  };
  std::optional<Focused> focused() const {
    auto tree = swaymsg({"-t", "get_tree", "-r"});
    if (tree.first != 0) return std::nullopt;
    auto root = nlohmann::json::parse(tree.second, nullptr, false);
    std::optional<Focused> found;
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
      if (!node.is_object()) return;
      if (node.value("focused", false) && node.contains("pid"))
        found = Focused{node.value("pid", 0L), node.value("shell", std::string()),
                        node["name"].is_string() ? node["name"].get<std::string>() : std::string()};
      for (const char* key : {"nodes", "floating_nodes"})
        if (node.contains(key))
          for (const auto& child : node[key]) walk(child);
    };
    walk(root);
    return found;
  }

  // Gives the window of process `pid` the focus and waits until it has it.
  bool focus(long pid, std::chrono::milliseconds limit) const {
    return eventually(
        [&] {
          (void)swaymsg({"[pid=" + std::to_string(pid) + "]", "focus"});
          auto now = focused();
          return now && now->pid == pid;
        },
        limit);
  }

  // Types through the virtual keyboard: presses `keys` in order and
  // releases them in reverse, each taken by the compositor before the next.
  bool tap(const std::vector<std::string>& keys) { return tap_on(*keyboard_, keys); }
  bool key(const std::string& verb, const std::string& keysym) {
    std::size_t mark = keyboard_->line_count();
    if (!keyboard_->send(verb + " " + keysym)) return false;
    auto answer =
        keyboard_->wait_line([](const std::string& l) { return l == "ok" || l.starts_with("error"); },
                             std::chrono::seconds(10), mark);
    return answer && keyboard_->output(*answer).starts_with("ok");
  }

  // The whole screen as a PNG file; empty on success.
  std::string grab_screen(const std::filesystem::path& png) const {
    Process p({"grim", png.string()}, client_env());
    if (p.wait_exit() != 0) return "grim failed: " + p.output();
    return {};
  }

  // A second keyboard of the seat (`args` as the keyboard program takes
  // them), which the test types with and ends; null when it did not start.
  std::unique_ptr<Process> extra_keyboard(const std::string& keyboard_program,
                                          const std::string& args) const {
    auto extra = std::make_unique<Process>(std::vector<std::string>{keyboard_program, args}, client_env());
    if (!extra->wait_exact("ready", std::chrono::seconds(30))) return nullptr;
    return extra;
  }
  // Types `keys` on `keyboard` (such a second one) as tap() does.
  static bool tap_on(Process& keyboard, const std::vector<std::string>& keys) {
    auto one = [&](const std::string& verb, const std::string& keysym) {
      std::size_t mark = keyboard.line_count();
      if (!keyboard.send(verb + " " + keysym)) return false;
      auto answer =
          keyboard.wait_line([](const std::string& l) { return l == "ok" || l.starts_with("error"); },
                             std::chrono::seconds(10), mark);
      return answer && keyboard.output(*answer).starts_with("ok");
    };
    for (const auto& k : keys)
      if (!one("press", k)) return false;
    for (auto k = keys.rbegin(); k != keys.rend(); ++k)
      if (!one("release", *k)) return false;
    return true;
  }

  Process& sway() { return *sway_; }
  const std::string& x_display() const { return x_display_; }

 private:
  static bool on_path(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    for (std::size_t start = 0; start <= rest.size();) {
      auto end = rest.find(':', start);
      auto dir = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!dir.empty() && ::access((std::filesystem::path(dir) / tool).c_str(), X_OK) == 0) return true;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return false;
  }
  static std::vector<std::string> base_env() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
  }

  std::filesystem::path dir_, runtime_;
  std::unique_ptr<Process> sway_;
  std::unique_ptr<Process> keyboard_;
  std::string wayland_display_, x_display_, swaysock_;
};

}  // namespace quorvel::testing
