#pragma once

// What the screen tests share: windows of the real GTK host captured from the
// X server with ImageMagick and judged by size and colour, and a scratch
// folder standing in for the user's folders. These programs run the host's
// loop on the main thread, so they report with printed lines and an exit
// status rather than through gtest.

#include "host/host.hpp"
#include "host/host_wait.hpp"
#include "manifest/manifest.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace quorvel::testing::screens {

namespace fs = std::filesystem;

// Where the captures go: a scratch folder, or the folder named on the command line.
inline fs::path OUT;
inline int FAILURES = 0;

inline void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++FAILURES;
}

inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Pixels of about `colour` in the capture; -1 when it cannot be read.
inline long count_colour(const fs::path& png, const std::string& colour, int fuzz = 4) {
  auto n = run("convert '" + png.string() + "' -fuzz " + std::to_string(fuzz) + "% -fill black +opaque '" +
               colour + "' -fill white -opaque '" + colour +
               "' -format '%[fx:int(mean*w*h+0.5)]' info: 2>/dev/null");
  return n.empty() ? -1 : std::atol(n.c_str());
}

// One pixel as "r,g,b".
inline std::string pixel(const fs::path& png, int x, int y) {
  auto at = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
  return run("convert '" + png.string() + "' -format '%[fx:int(255*" + at + ".r+0.5)],%[fx:int(255*" + at +
             ".g+0.5)],%[fx:int(255*" + at + ".b+0.5)]' info: 2>/dev/null");
}

struct Geometry {
  host::PhysicalPosition pos;
  host::PhysicalSize size;
};

inline std::optional<Geometry> geometry(host::App& app, const std::string& label) {
  auto g = host::run_on_main_and_wait<std::optional<Geometry>>(
      app,
      [&app, label]() -> std::optional<Geometry> {
        auto w = app.window(label);
        if (!w) return std::nullopt;
        auto pos = w->outer_position();
        auto size = w->outer_size();
        if (!pos || !size) return std::nullopt;
        return Geometry{*pos, *size};
      },
      std::chrono::milliseconds(5000));
  if (!g) return std::nullopt;
  return *g;
}

// The screen's pixels under the window, as OUT/<name>.png.
inline fs::path grab(const Geometry& g, const std::string& name) {
  fs::path png = OUT / (name + ".png");
  run("import -window root -crop " + std::to_string(g.size.width) + "x" + std::to_string(g.size.height) +
      "+" + std::to_string(g.pos.x) + "+" + std::to_string(g.pos.y) + " +repage '" + png.string() + "' 2>&1");
  return png;
}

// Checks the display and the tools, points the user's folders at a fresh
// scratch folder and chooses OUT. Returns the scratch folder, or nothing
// after saying what is missing.
inline std::optional<fs::path> prepare(int argc, char** argv, const std::string& prefix) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no X display: run this under xvfb-run (scripts/test does)\n");
    return std::nullopt;
  }
  if (run("command -v import").empty() || run("command -v convert").empty()) {
    std::fprintf(stderr, "ImageMagick's import and convert are missing: scripts/setup installs them\n");
    return std::nullopt;
  }
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "no scratch folder could be made\n");
    return std::nullopt;
  }
  fs::path scratch = pattern;
  for (const char* v : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    auto dir = scratch / v;
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all);
    ::setenv(v, dir.c_str(), 1);
  }
  OUT = argc > 1 ? fs::path(argv[1]) : scratch / "screens";
  fs::create_directories(OUT);
  return scratch;
}

// Runs the real host with `handler` answering the page; once it is set up,
// `prepare_app` runs on the main thread and `scenario` on a thread of its
// own, after which the scratch folder goes and the program ends with the
// verdict. Returns only when the host cannot be built.
inline int run_host(const fs::path& scratch, const std::string& what, host::CommandFn handler,
                    std::function<void(host::App&)> prepare_app, std::function<void(host::App&)> scenario) {
  auto builder = host::make_builder();
  builder->plugin_process();
  builder->setup([scratch, what, prepare_app, scenario](host::App& app) {
    if (prepare_app) prepare_app(app);
    std::thread([&app, scratch, what, scenario] {
      scenario(app);
      std::error_code ec;
      fs::remove_all(scratch, ec);
      std::printf("%s: %s\n", what.c_str(), FAILURES ? "FAILED" : "passed");
      std::fflush(stdout);
      app.exit(FAILURES ? 1 : 0);
    }).detach();
  });
  builder->invoke_handler(std::move(handler));
  auto context = manifest::run_inner();
  context.identity.identifier = "com.quorvel.screens-" + std::to_string(::getpid());
  auto runner = builder->build(std::move(context));
  if (!runner) {
    std::fprintf(stderr, "building the application failed: %s\n", runner.error().c_str());
    return 1;
  }
  (*runner)->run(nullptr);
  return 0;
}

}  // namespace quorvel::testing::screens
