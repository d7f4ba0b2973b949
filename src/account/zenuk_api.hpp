#pragma once

#include "account/speech.hpp"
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
  // The provider token and model of a Direct or Live grant.
  std::string token;
  std::string model;

  SttTokenSlot() = default;
  SttTokenSlot(SttTokenSlot&& other) noexcept
      : kind(other.kind), token(std::move(other.token)), model(std::move(other.model)) {}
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

}  // namespace zenuk_api
}  // namespace quorvel
