#pragma once

#include "data/config.hpp"
#include "host/host.hpp"
#include "support/retry_thread.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// One record of history.json. The recognition and language-model fields
// (stt_*, llm_*, request_ids) are never stored or shown.
struct HistoryEntry {
  std::string id;
  std::uint64_t timestamp_ms = 0;
  std::string profile_name;
  std::string stt_provider;
  std::string stt_model;
  std::string llm_provider;
  std::string llm_model;
  std::string language;
  std::string tone;
  std::string output_mode;
  std::string prompt_template;
  std::string transcript_native;
  std::string polished_text;
  std::string request_ids;
  std::string status = "success";
  std::string kind = "dictation";

  bool operator==(const HistoryEntry&) const = default;
};

// An entry whose write failed (a full disk, a read-only folder), with the
// file it was meant for.
struct PendingHistoryEntry {
  std::filesystem::path path;
  HistoryEntry entry;
};

// Serialises every read-modify-write of history.json, and holds the entries
// still to be written (guarded by the same lock).
struct HistoryState {
  std::mutex file_mutex;
  // Newest first; at most history::MAX_ENTRIES per file.
  std::vector<PendingHistoryEntry> pending;

  // While entries are kept, a thread tries them again every interval; it
  // ends once they are written or when the state goes.
  RetryThread retry;

  HistoryState() = default;
  HistoryState(HistoryState&& other) noexcept
      : pending(std::move(other.pending)), retry(other.retry.interval) {}
  ~HistoryState();
};

namespace history {

inline constexpr std::size_t MAX_ENTRIES = 200;

std::string default_status();
std::string default_kind();

// "h_<unix ms>_<counter>"; the transcript pipeline makes its ids here too.
std::string new_entry_id();

// A new entry carrying the profile's name and settings.
HistoryEntry entry_from_profile(const Profile& profile, const std::string& status);

// Adds an entry at the front; failures are logged, not returned. An entry
// that could not be written is kept, and tried again with every later
// append, by a timer while any are kept, and by write_pending.
void append(host::App& app, HistoryEntry entry);
// Writes the entries earlier appends could not write; run whenever the
// process or the session is about to end.
void write_pending(host::App& app);
// Adds an entry made for `owner` (the user bound when it began): to the
// current file while that user is still bound, else to that user's own file,
// or nowhere when that user's data is gone. Without an owner (nobody was
// bound yet; the request binds the user), to the current file.
void append_for_user(host::App& app, const std::optional<std::string>& owner, HistoryEntry entry);
// A "no_voice" entry for the active profile.
void append_no_voice_from_active_profile(host::App& app);
// Removes the fields history no longer keeps from the file.
void scrub_cloud_history(host::App& app);

// Commands.
// Fails with the reason when the file exists but cannot be read.
Result<std::vector<HistoryEntry>> history_list(host::App& app, HistoryState& state);
Status history_delete(host::App& app, HistoryState& state, const std::string& id);
Status history_clear(host::App& app, HistoryState& state);

// The reply form of an entry (keys in field order, pipeline fields left out).
host::Json to_reply_json(const HistoryEntry& entry);

// --- The file. Callers hold the HistoryState lock.

// The path of history.json, its folder created.
Result<std::filesystem::path> history_path(host::App& app);
// The entries (empty when the file is missing or unreadable) and whether the
// file holds keys that a rewrite drops.
std::pair<std::vector<HistoryEntry>, bool> read_all(host::App& app);
Status write_all(host::App& app, const std::vector<HistoryEntry>& entries);

bool history_file_needs_normalize(std::string_view text);
std::vector<HistoryEntry> cloud_history_for_disk(const std::vector<HistoryEntry>& entries);

// The text forms of the file.
Result<std::vector<HistoryEntry>> parse_history(std::string_view text);
Result<std::string> history_to_text(const std::vector<HistoryEntry>& entries);

}  // namespace history
}  // namespace quorvel
