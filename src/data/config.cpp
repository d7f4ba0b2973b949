#include "data/config.hpp"

#include "data/user_data.hpp"

namespace quorvel::config {

std::pair<ZenukConfig, std::filesystem::path> load(host::App& app) {
  std::filesystem::path path;
  if (auto dir = app.app_data_dir()) path = *dir / "config.json";
  return {ZenukConfig{}, path};
}

}  // namespace quorvel::config
