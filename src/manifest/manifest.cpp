#include "manifest/manifest.hpp"

#include "build_settings.hpp"

namespace quorvel::manifest {

host::Context run_inner() {
  host::Context context;
  context.identity = {std::string(build_settings::PRODUCT_NAME), std::string(build_settings::VERSION),
                      std::string(build_settings::BUNDLE_ID)};
  host::WindowConfig main;
  main.label = "main";
  main.title = "Quorvel";
  main.width = 900;
  main.height = 700;
  main.visible = false;
  context.windows.push_back(main);
  context.deep_link_schemes = {"quorvel"};
  context.authorize = [](const std::string&, const std::string&) { return ok(); };
  return context;
}

}  // namespace quorvel::manifest
