/*
 * Assembles the host context from the build settings, the embedded assets and icons, and the
 * capability checks. run_inner tests the version first and throws before any of the context is
 * built, then fills it in and returns it by value. The authorization callbacks capture nothing and
 * ask the capability functions at each call.
 */
#include "manifest/manifest.hpp"

#include "build_settings.hpp"
#include "manifest/assets.hpp"
#include "manifest/capability.hpp"

#include <charconv>
#include <stdexcept>

namespace quorvel::manifest {
namespace {

// major.minor.patch, each a plain decimal number.
bool is_semver(std::string_view v) {
  for (int part = 0; part < 3; ++part) {
    unsigned value = 0;
    // For an unsigned value from_chars takes no sign or space, and a number too large for it sets
    // ec, so "+1.2.3" and "1..3" both fail. Leading zeros pass, as in "01.2.3".
    auto [next, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (ec != std::errc() || next == v.data()) return false;
    v.remove_prefix(static_cast<std::size_t>(next - v.data()));
    if (part < 2) {
      if (!v.starts_with('.')) return false;
      v.remove_prefix(1);
    }
  }
  // Text after the patch number is refused: "1.2.3-beta" leaves "-beta" here.
  return v.empty();
}

// Empty items are dropped, so "a;;b;" gives "a" and "b", and an empty list gives no endpoints.
std::vector<std::string> split_endpoints(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto semi = list.find(';');
    auto item = list.substr(0, semi);
    if (!item.empty()) out.emplace_back(item);
    // This must come before the remove_prefix: npos + 1 wraps to 0, so the last item would be
    // added again without end.
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  return out;
}

}  // namespace

host::WindowConfig settings_window() {
  host::WindowConfig main;
  main.label = "main";
  main.title = std::string(build_settings::PRODUCT_NAME);
  main.url = "index.html";
  main.width = 880;
  main.height = 640;
  main.min_width = 720;
  main.min_height = 520;
  main.visible = false;
  main.decorations = true;
  main.resizable = main.maximizable = main.minimizable = main.closable = true;
  main.shadow = true;
  main.transparent = false;
  // The page's own dark background from the first frame: the toolkit's
  // light one would show until the page has painted.
  main.background_color = host::Rgba{28, 26, 26, 255};
  main.focused = true;
  main.always_on_top = false;
  main.visible_on_all_workspaces = false;
  main.skip_taskbar = false;
  main.center = false;
  return main;
}

host::Context run_inner() {
  if (!is_semver(build_settings::VERSION)) {
    throw std::runtime_error("the version " + std::string(build_settings::VERSION) +
                             " is not a semantic version");
  }
  host::Context context;
  context.identity = {std::string(build_settings::PRODUCT_NAME), std::string(build_settings::VERSION),
                      std::string(build_settings::BUNDLE_ID)};
  context.windows.push_back(settings_window());
  context.deep_link_schemes = {"quorvel"};
  context.updater_endpoints = split_endpoints(build_settings::UPDATE_ENDPOINTS);
  context.updater_pubkey = std::string(build_settings::UPDATE_PUBKEY);
  auto assets = embedded_assets();
  context.assets.assign(assets.begin(), assets.end());
  auto icons = embedded_icons();
  context.icons.assign(icons.begin(), icons.end());
  context.authorize = [](const std::string& label, const std::string& command) {
    return capability::authorize(label, command);
  };
  context.opener_scope = [](const std::string& url) { return capability::opener_url_allowed(url); };
  return context;
}

}  // namespace quorvel::manifest
