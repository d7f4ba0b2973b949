// The command users start. When Quorvel already runs for this user, this
// launch is handed over and ends at once, without loading the toolkit and
// the web engine that the application itself needs; otherwise it becomes
// the application.

#include "build_settings.hpp"
#include "host/gtk/single_instance.hpp"
#include "support/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Beside the launcher in a build folder; in the libexec folder once installed.
fs::path application() {
  std::error_code ec;
  fs::path here = fs::read_symlink("/proc/self/exe", ec).parent_path();
  fs::path beside = here / QUORVEL_APP_NAME;
  if (fs::exists(beside, ec)) return beside;
  return (here / QUORVEL_APP_FROM_BINDIR / QUORVEL_APP_NAME).lexically_normal();
}

}  // namespace

int main(int, char** argv) {
  using namespace quorvel;
  host::gtk::single_instance::hand_over_if_running(std::string(build_settings::BUNDLE_ID));
  fs::path app = application();
  ::execv(app.c_str(), argv);
  log::err("[quorvel] cannot start {}: {}", app.string(), std::strerror(errno));
  return 1;
}
