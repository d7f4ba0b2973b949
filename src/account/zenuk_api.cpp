#include "account/zenuk_api.hpp"

namespace quorvel::zenuk_api {

void start_connection_keepalive() {}

void prefetch_stt_token(host::App& app) {
  auto slot = app.state<SttTokenSlot>();
  if (!slot) return;
  std::lock_guard lock(slot->mutex);
  slot->kind = SttTokenSlot::Kind::Pending;
}

SpeechResult<std::vector<ModeCatalogEntry>> fetch_mode_catalog(host::App&) {
  return std::unexpected(SpeechError{"No connection. Your recording was discarded.", std::nullopt, false});
}

host::Json to_json(const ModeCatalogEntry& e) {
  host::Json j;
  j["id"] = e.id;
  j["slug"] = e.slug;
  j["name"] = e.name;
  j["description"] = e.description;
  j["default_tone"] = e.default_tone;
  j["prompt_template"] = e.prompt_template;
  j["sort_order"] = e.sort_order;
  return j;
}

// --- shell: desktop preferences

SpeechResult<DesktopPrefsResponse> fetch_desktop_prefs(host::App&) {
  return std::unexpected(SpeechError{"No connection. Your recording was discarded.", std::nullopt, false});
}

SpeechResult<DesktopPrefsResponse> put_desktop_prefs(host::App&, const DesktopPrefsPut&) {
  return std::unexpected(SpeechError{"No connection. Your recording was discarded.", std::nullopt, false});
}

}  // namespace quorvel::zenuk_api
