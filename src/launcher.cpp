// The command users start. When Quorvel already runs for this user, this
// launch is handed over and ends at once, without loading the toolkit and
// the web engine that the application itself needs; otherwise it becomes
// the application. --help and --version are answered here, whether or not
// Quorvel runs.

#include "build_settings.hpp"
#include "host/gtk/single_instance.hpp"
#include "shell/launch_options.hpp"
#include "support/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using quorvel::lib::LAUNCH_OPTIONS;

// Beside the launcher in a build folder; in the libexec folder once installed.
fs::path application() {
  std::error_code ec;
  fs::path here = fs::read_symlink("/proc/self/exe", ec).parent_path();
  fs::path beside = here / QUORVEL_APP_NAME;
  if (fs::exists(beside, ec)) return beside;
  return (here / QUORVEL_APP_FROM_BINDIR / QUORVEL_APP_NAME).lexically_normal();
}

void print_help() {
  std::string text =
      "Usage: quorvel [OPTION] [quorvel://LINK]\n"
      "Starts Quorvel, or hands this launch to the Quorvel that already runs.\n\n"
      "Options:\n";
  auto line = [&text](std::string_view option, std::string_view help) {
    text += fmt::format("  {:<25} {}\n", option, help);
  };
  for (const auto& known : LAUNCH_OPTIONS) line(known.option, known.help);
  line("--help", "show this help and exit");
  line("--version", "show the version and exit");
  std::fputs(text.c_str(), stdout);
}

enum class Ask { Run, Help, Version, Quit };

struct Parsed {
  Ask ask = Ask::Run;
  std::string unknown;
};

Parsed parse(int argc, char** argv) {
  Parsed parsed;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") return {Ask::Help, {}};
    if (arg == "--version") return {Ask::Version, {}};
    if (!arg.starts_with('-')) continue;
    bool known = false;
    for (const auto& option : LAUNCH_OPTIONS) known = known || arg == option.option;
    if (!known && parsed.unknown.empty()) parsed.unknown = arg;
    if (arg == quorvel::lib::QUIT_OPTION) parsed.ask = Ask::Quit;
  }
  return parsed;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel;
  Parsed parsed = parse(argc, argv);
  if (parsed.ask == Ask::Help) {
    print_help();
    return 0;
  }
  if (parsed.ask == Ask::Version) {
    std::fputs(fmt::format("Quorvel {}\n", build_settings::VERSION).c_str(), stdout);
    return 0;
  }
  if (!parsed.unknown.empty()) {
    std::fputs(
        fmt::format("quorvel: unknown option {}\nTry 'quorvel --help' for the options.\n", parsed.unknown)
            .c_str(),
        stderr);
    return 2;
  }
  host::gtk::single_instance::hand_over_if_running(std::string(build_settings::BUNDLE_ID));
  if (parsed.ask == Ask::Quit) {
    // Nothing to end; starting Quorvel only to end it would be worse.
    std::fputs("quorvel: Quorvel is not running\n", stderr);
    return 0;
  }
  fs::path app = application();
  ::execv(app.c_str(), argv);
  log::err("[quorvel] cannot start {}: {}", app.string(), std::strerror(errno));
  return 1;
}
