// The update dialog in every phase, drawn by the real GTK host, the real
// embedded page and the real command dispatch under an X server, captured
// from the screen and checked by size and colour. With a folder argument
// the captures are kept there.

#include "host/host.hpp"
#include "manifest/manifest.hpp"
#include "shell/lib.hpp"
#include "support/screen_capture.hpp"
#include "updater/updater.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace quorvel::testing::screens;

struct Shot {
  UpdateDialogPayload payload;
  const char* name;
  int red;  // 1: the brand red must show, 0: must not, -1: not checked (animated)
  bool orange;
};

std::vector<Shot> shots() {
  auto make = [](const char* phase, const char* title, const char* detail) {
    return UpdateDialogPayload::make(phase, title, detail);
  };
  auto checking = make("checking", "Checking for updates", "Looking for a newer Quorvel release\u2026");
  auto up =
      make("up_to_date", "You're up to date!", "Quorvel 0.1.22 is currently the newest version available.");
  up.show_ok = true;
  auto available =
      make("available", "A new version of Quorvel is available!",
           "Quorvel 0.1.23 is now available\u2014you have 0.1.22. Would you like to install it now?");
  available.version = "0.1.23";
  available.current_version = "0.1.22";
  available.notes =
      "## What's new\n- **Faster** start-up\n- Dictation keeps `Shift` held keys\n\nFixes the tray icon on "
      "some "
      "desktops. See [the changelog](https://example.invalid/changes).";
  auto downloading = make("downloading", "Downloading update", "Quorvel 0.1.23 is on the way\u2026");
  downloading.version = "0.1.23";
  downloading.progress = 37;
  auto extracting = make("extracting", "Extracting update\u2026", "Unpacking Quorvel 0.1.23.");
  extracting.version = "0.1.23";
  auto ready = make("ready", "Ready to Install", "Quorvel 0.1.23 will be used the next time the app starts.");
  ready.version = "0.1.23";
  ready.progress = 100;
  auto error = make("error", "Update failed", "The signature verification failed");
  error.show_ok = true;
  return {{checking, "checking", -1, false},
          {up, "up_to_date", 0, false},
          {available, "available", 1, false},
          {downloading, "downloading", 1, false},
          {extracting, "extracting", -1, false},
          {ready, "ready", 1, false},
          {error, "error", 0, true}};
}

using Results = std::vector<std::pair<bool, std::string>>;

// Captures the dialog once and checks it.
Results look(host::App& app, const Shot& shot) {
  Results out;
  auto add = [&](bool ok, const std::string& what) {
    out.emplace_back(ok, std::string(shot.name) + ": " + what);
  };
  auto g = geometry(app, "update-dialog");
  if (!g || g->size.width == 0) {
    add(false, "the window cannot be reached");
    return out;
  }
  auto [pos, size] = *g;
  auto want = updater::dialog_size(shot.payload.phase);
  add(size.width == static_cast<std::uint32_t>(want.width) &&
          size.height == static_cast<std::uint32_t>(want.height),
      "window " + std::to_string(size.width) + "x" + std::to_string(size.height));
  auto png = grab({pos, size}, "update-dialog-" + std::string(shot.name));
  add(fs::exists(png), "captured " + png.filename().string());
  // Inside the frame's padding: the dialog's own background.
  auto bg = pixel(png, 10, static_cast<int>(size.height) - 6);
  add(bg == "28,26,26", "background " + bg);
  if (shot.red >= 0) {
    // Right of the application's mark, which is red itself.
    fs::path body = OUT / "body.png";
    run("convert '" + png.string() + "' -crop " + std::to_string(size.width - 90) + "x" +
        std::to_string(size.height) + "+90+0 +repage '" + body.string() + "' 2>&1");
    long red = count_colour(body, "#ff3b30");
    fs::remove(body);
    add(shot.red ? red > 50 : red == 0, "red pixels " + std::to_string(red));
  }
  if (shot.orange) {
    long orange = count_colour(png, "#ff9f0a");
    add(orange > 20, "warning-coloured title pixels " + std::to_string(orange));
  }
  return out;
}

void scenario(host::App& app) {
  bool first = true;
  for (const auto& shot : shots()) {
    // One dialog through every phase, as an update runs: the window is
    // resized, larger and smaller, for each. A busy machine may take a
    // while to draw, so the dialog is looked at until it is right or the
    // time is up.
    updater::show_dialog(app, shot.payload);
    auto deadline = std::chrono::steady_clock::now() + (first ? 40s : 20s);
    first = false;
    std::this_thread::sleep_for(700ms);
    Results results;
    for (;;) {
      results = look(app, shot);
      bool all = std::ranges::all_of(results, [](const auto& r) { return r.first; });
      if (all || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(500ms);
    }
    for (const auto& [ok, what] : results) check(ok, what);
  }
  updater::close_dialog(app);
}

}  // namespace

int main(int argc, char** argv) {
  auto prepared = prepare(argc, argv, "quorvel-update-screens");
  if (!prepared) return 1;
  auto prepare_app = [](host::App& app) {
    app.manage(UpdaterState{});
    updater::Config config;  // no endpoints: nothing leaves the machine
    config.current_version = "0.1.22";
    app.manage(config);
  };
  return run_host(*prepared, "update dialog screens", lib::handle_invocation, prepare_app, scenario);
}
