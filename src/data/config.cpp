#include "data/config.hpp"

#include "data/user_data.hpp"
#include "dictation/ptt.hpp"
#include "support/time.hpp"

#include <atomic>

namespace quorvel {

Profile Profile::default_from(const std::string& language, const std::string& tone) {
  Profile p;
  p.name = "Default";
  p.language = language;
  p.tone = tone;
  return p;
}

void Profile::apply_product_provider_defaults() {
  Profile d;
  stt_provider = d.stt_provider;
  stt_model = d.stt_model;
  llm_provider = d.llm_provider;
  llm_model = d.llm_model;
  temperature = d.temperature;
  max_tokens = d.max_tokens;
}

Profile ZenukConfig::active_profile() const {
  for (const auto& p : profiles)
    if (p.id == active_profile_id) return p;
  if (!profiles.empty()) return profiles.front();
  return Profile::default_from(language, tone);
}

void ZenukConfig::ensure_default_profile() {
  if (!profiles.empty()) return;
  Profile p = Profile::default_from(language, tone);
  p.id = config::new_profile_id();
  active_profile_id = p.id;
  profiles.push_back(std::move(p));
}

bool ZenukConfig::migrate_provider_defaults() { return false; }

namespace config {

std::pair<ZenukConfig, std::filesystem::path> load(host::App& app) {
  ZenukConfig config;
  config.ensure_default_profile();
  std::filesystem::path path;
  if (auto p = user_data::resolve_config_path(app)) path = *p;
  return {config, path};
}

Result<std::filesystem::path> persist_config(host::App&, ConfigState& state) { return state.save_path(); }

std::string new_profile_id() {
  static std::atomic<std::uint64_t> counter{0};
  return "p_" + std::to_string(now_unix_ms()) + "_" + std::to_string(counter.fetch_add(1));
}

std::string normalize_cancel_hotkey(std::string_view key) { return ptt::normalize_key_id(key); }

}  // namespace config
}  // namespace quorvel
