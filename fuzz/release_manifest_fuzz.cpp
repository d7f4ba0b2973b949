#include "updater/updater.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The update server's reply, read as a check reads it and then compared,
// looked up and written out as the check and the update dialog do.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace quorvel::updater;
  auto json = parse_release_body(body);
  if (!json) return 0;
  auto manifest = read_release_manifest(*json);
  if (!manifest) return 0;
  static const Version running = *parse_version("0.1.22");
  (void)compare_versions(manifest->version, running);
  (void)manifest->version.text();
  if (manifest->platforms) {
    Config config;
    for (const auto& key : platform_keys(config)) (void)manifest->platforms->contains(key);
  }
  (void)json->dump(-1, ' ', false, quorvel::host::Json::error_handler_t::replace);
  return 0;
}
