#include "data/history.hpp"

namespace quorvel::history {

HistoryEntry entry_from_profile(const Profile& profile, const std::string& status) {
  HistoryEntry e;
  e.profile_name = profile.name;
  e.language = profile.language;
  e.tone = profile.tone;
  e.output_mode = profile.output_mode;
  e.prompt_template = profile.prompt_template;
  e.status = status;
  return e;
}

void append(host::App&, HistoryEntry) {}
void append_no_voice_from_active_profile(host::App&) {}
void scrub_cloud_history(host::App&) {}

std::vector<HistoryEntry> history_list(host::App&, HistoryState&) { return {}; }
Status history_delete(host::App&, HistoryState&, const std::string&) { return fail("history entry not found"); }
Status history_clear(host::App&, HistoryState&) { return ok(); }

host::Json to_reply_json(const HistoryEntry& e) {
  return host::Json{{"id", e.id}, {"timestamp_ms", e.timestamp_ms}};
}

}  // namespace quorvel::history
