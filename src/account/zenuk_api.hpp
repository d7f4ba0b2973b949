#pragma once

#include "account/speech.hpp"
#include "data/config.hpp"
#include "data/desktop_prefs.hpp"
#include "host/host.hpp"

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel {

// The cached recognition grant.
struct SttTokenSlot {
  enum class Kind { Empty, Pending, Direct, Live, Unavailable };
  mutable std::mutex mutex;
  Kind kind = Kind::Empty;

  SttTokenSlot() = default;
  SttTokenSlot(SttTokenSlot&& other) noexcept : kind(other.kind) {}
};

// One mode template of the backend's catalog.
struct ModeCatalogEntry {
  std::int64_t id = 0;
  std::string slug;
  std::string name;
  std::string description;
  std::string default_tone;
  std::string prompt_template;
  std::int64_t sort_order = 0;
};

namespace zenuk_api {

template <typename T>
using SpeechResult = std::expected<T, SpeechError>;

// Starts the backend keep-alive thread and returns at once.
void start_connection_keepalive();

// Sets the token slot to pending and fetches a new grant on its own thread.
void prefetch_stt_token(host::App& app);

SpeechResult<std::vector<ModeCatalogEntry>> fetch_mode_catalog(host::App& app);

host::Json to_json(const ModeCatalogEntry& entry);

// --- shell: desktop preferences
// The stored preferences of the signed-in user (a 404 is a reply without
// payload).
SpeechResult<DesktopPrefsResponse> fetch_desktop_prefs(host::App& app);
// Sends this machine's preferences.
SpeechResult<DesktopPrefsResponse> put_desktop_prefs(host::App& app, const DesktopPrefsPut& body);

// --- transcript: dictation, completion and polish
SpeechResult<DictateResult> dictate(host::App& app, const std::vector<std::uint8_t>& wav,
                                    const Profile& profile);
SpeechResult<DictateResult> dictate_proxy(host::App& app, const std::vector<std::uint8_t>& wav,
                                          const Profile& profile, bool prefer_fallback);
SpeechResult<DictateResult> complete_from_live_transcript(host::App& app, const Profile& profile,
                                                          const std::string& transcript,
                                                          std::uint32_t sample_count,
                                                          double audio_duration_seconds,
                                                          const std::string& live_model,
                                                          std::uint64_t live_stt_ms, bool skip_polish);
SpeechResult<polish::PolishResult> polish_written(host::App& app, const Profile& profile,
                                                  const std::string& text);

}  // namespace zenuk_api
}  // namespace quorvel
