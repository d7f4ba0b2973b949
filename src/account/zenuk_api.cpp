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

// --- least body until zenuk_api lands
namespace {
SpeechError not_built() {
  return SpeechError{"Something went wrong on our side. Try again.", std::nullopt, false};
}
}  // namespace

SpeechResult<DictateResult> dictate(host::App&, const std::vector<std::uint8_t>&, const Profile&) {
  return std::unexpected(not_built());
}
SpeechResult<DictateResult> dictate_proxy(host::App&, const std::vector<std::uint8_t>&, const Profile&,
                                          bool) {
  return std::unexpected(not_built());
}
SpeechResult<DictateResult> complete_from_live_transcript(host::App&, const Profile&, const std::string&,
                                                          std::uint32_t, double, const std::string&,
                                                          std::uint64_t, bool) {
  return std::unexpected(not_built());
}
SpeechResult<polish::PolishResult> polish_written(host::App&, const Profile&, const std::string&) {
  return std::unexpected(not_built());
}

}  // namespace quorvel::zenuk_api
