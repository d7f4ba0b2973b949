#include "data/history.hpp"

#include "data/user_data.hpp"
#include "support/json_read.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <sstream>

namespace quorvel::history {
namespace fs = std::filesystem;

namespace {

using json_read::Fields;

constexpr std::array<std::string_view, 16> ENTRY_FIELDS{"id",
                                                        "timestamp_ms",
                                                        "profile_name",
                                                        "stt_provider",
                                                        "stt_model",
                                                        "llm_provider",
                                                        "llm_model",
                                                        "language",
                                                        "tone",
                                                        "output_mode",
                                                        "prompt_template",
                                                        "transcript_native",
                                                        "polished_text",
                                                        "request_ids",
                                                        "status",
                                                        "kind"};
// Objects may carry the text under the key of earlier versions.
constexpr auto ENTRY_KEYS = [] {
  std::array<std::string_view, ENTRY_FIELDS.size() + 1> keys{};
  std::copy(ENTRY_FIELDS.begin(), ENTRY_FIELDS.end(), keys.begin());
  keys.back() = "polished_english";
  return keys;
}();

constexpr std::array<std::string_view, 6> NORMALIZE_MARKERS{"\"polished_english\"", "\"stt_provider\"",
                                                            "\"stt_model\"",        "\"llm_provider\"",
                                                            "\"llm_model\"",        "\"request_ids\""};

Result<HistoryEntry> read_entry(const json_read::Json& value) {
  auto opened = value.is_array() ? Fields::open(value, "struct HistoryEntry", ENTRY_FIELDS)
                                 : Fields::open(value, "struct HistoryEntry", ENTRY_KEYS);
  if (!opened) return fail(opened.error());
  const Fields& f = *opened;
  constexpr auto required = Fields::Need::Required;
  HistoryEntry e;
  e.status = default_status();
  e.kind = default_kind();
  QUORVEL_TRY(f.text("id", e.id, required));
  QUORVEL_TRY(f.u64("timestamp_ms", e.timestamp_ms, required));
  QUORVEL_TRY(f.text("profile_name", e.profile_name, required));
  QUORVEL_TRY(f.text("stt_provider", e.stt_provider));
  QUORVEL_TRY(f.text("stt_model", e.stt_model));
  QUORVEL_TRY(f.text("llm_provider", e.llm_provider));
  QUORVEL_TRY(f.text("llm_model", e.llm_model));
  QUORVEL_TRY(f.text("language", e.language, required));
  QUORVEL_TRY(f.text("tone", e.tone, required));
  QUORVEL_TRY(f.text("output_mode", e.output_mode));
  QUORVEL_TRY(f.text("prompt_template", e.prompt_template, required));
  QUORVEL_TRY(f.text("transcript_native", e.transcript_native, required));
  if (f.has("polished_text") && f.has("polished_english")) return fail("duplicate field `polished_text`");
  QUORVEL_TRY(f.text("polished_text", e.polished_text));
  QUORVEL_TRY(f.text("polished_english", e.polished_text));
  QUORVEL_TRY(f.text("request_ids", e.request_ids));
  QUORVEL_TRY(f.text("status", e.status));
  QUORVEL_TRY(f.text("kind", e.kind));
  return e;
}

void clear_pipeline_fields(HistoryEntry& e) {
  e.stt_provider.clear();
  e.stt_model.clear();
  e.llm_provider.clear();
  e.llm_model.clear();
  e.request_ids.clear();
}

bool has_pipeline_fields(const HistoryEntry& e) {
  return !e.stt_provider.empty() || !e.stt_model.empty() || !e.llm_provider.empty() || !e.llm_model.empty() ||
         !e.request_ids.empty();
}

host::Json entry_to_file_json(const HistoryEntry& e) {
  host::Json o = host::Json::object();
  auto pipeline = [&o](const char* key, const std::string& value) {
    if (!text::is_blank(value)) o[key] = value;
  };
  o["id"] = e.id;
  o["timestamp_ms"] = e.timestamp_ms;
  o["profile_name"] = e.profile_name;
  pipeline("stt_provider", e.stt_provider);
  pipeline("stt_model", e.stt_model);
  pipeline("llm_provider", e.llm_provider);
  pipeline("llm_model", e.llm_model);
  o["language"] = e.language;
  o["tone"] = e.tone;
  o["output_mode"] = e.output_mode;
  o["prompt_template"] = e.prompt_template;
  o["transcript_native"] = e.transcript_native;
  o["polished_text"] = e.polished_text;
  pipeline("request_ids", e.request_ids);
  o["status"] = e.status;
  o["kind"] = e.kind;
  return o;
}

// What reading the file found. `unreadable` marks a file that exists but
// holds no readable list: writing over it would destroy what it holds.
struct FileRead {
  std::vector<HistoryEntry> entries;
  bool needs_normalize = false;
  bool unreadable = false;
  std::string reason;
  fs::path path;
};

FileRead read_file_at(const fs::path& path) {
  FileRead r;
  r.path = path;
  std::error_code ec;
  auto status = fs::status(r.path, ec);
  if (!fs::exists(status)) return r;
  auto unreadable = [&r](std::string reason) {
    r.unreadable = true;
    r.reason = std::move(reason);
    return r;
  };
  if (fs::is_directory(status)) return unreadable("not a file");
  std::ifstream in(r.path, std::ios::binary);
  if (!in) return unreadable(std::system_category().message(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return unreadable("read failed");
  std::string text = std::move(buffer).str();
  if (!text::is_valid_utf8(text)) return unreadable("not valid UTF-8");
  r.needs_normalize = history_file_needs_normalize(text);
  auto parsed = parse_history(text);
  if (!parsed) return unreadable(parsed.error());
  r.entries = std::move(*parsed);
  return r;
}

FileRead read_file(host::App& app) {
  auto path = history_path(app);
  if (!path) return {};
  return read_file_at(*path);
}

// Keeps an unreadable file's bytes beside it before a new list replaces it.
Status set_aside(const FileRead& r) {
  std::uint64_t ms = text::unix_ms_or_zero();
  fs::path aside = r.path;
  aside += fmt::format(".corrupt-{}", ms);
  std::error_code ec;
  for (int n = 1; fs::exists(fs::symlink_status(aside, ec)); ++n) {
    aside = r.path;
    aside += fmt::format(".corrupt-{}-{}", ms, n);
  }
  fs::rename(r.path, aside, ec);
  if (ec) return fail(fmt::format("move unreadable {} aside: {}", r.path.string(), ec.message()));
  log::err("[quorvel] history.json could not be read ({}); kept it as {}", r.reason, aside.string());
  return ok();
}

// Writes back to the file a read found: the active user may have changed
// since, and one user's list must never land in another's file.
Status write_back(const FileRead& r, const std::vector<HistoryEntry>& entries) {
  if (r.path.empty()) return fail("no history file");
  auto text = history_to_text(cloud_history_for_disk(entries));
  if (!text) return fail(text.error());
  return user_data::write_private_file(r.path, *text);
}

// --- Entries a failed write kept. Each carries the file it was meant for, so
// one user's entries never reach another's list. Callers hold the lock.

std::vector<HistoryEntry> pending_of(const HistoryState* state, const fs::path& path) {
  std::vector<HistoryEntry> out;
  if (!state) return out;
  for (const auto& p : state->pending)
    if (p.path == path) out.push_back(p.entry);
  return out;
}

// Ends the retry timer's wait once nothing is kept.
void note_pending_changed(HistoryState* state) {
  if (state && state->pending.empty()) state->retry.wake();
}

// The kept entries of `path`, newest first, taken out of the state.
std::vector<HistoryEntry> take_pending(HistoryState* state, const fs::path& path) {
  auto out = pending_of(state, path);
  if (state) std::erase_if(state->pending, [&path](const PendingHistoryEntry& p) { return p.path == path; });
  note_pending_changed(state);
  return out;
}

// Keeps `entries` (newest first) ahead of those already kept for `path`,
// within the history's own cap; returns how many wait for that file.
std::size_t keep_pending(HistoryState* state, const fs::path& path, std::vector<HistoryEntry> entries) {
  if (!state) return 0;
  auto older = take_pending(state, path);
  entries.insert(entries.end(), std::make_move_iterator(older.begin()), std::make_move_iterator(older.end()));
  if (entries.size() > MAX_ENTRIES) entries.resize(MAX_ENTRIES);
  for (auto& e : entries) state->pending.push_back({path, std::move(e)});
  return entries.size();
}

bool drop_pending(HistoryState* state, const fs::path& path, const std::string& id) {
  if (!state) return false;
  bool dropped = std::erase_if(state->pending, [&](const PendingHistoryEntry& p) {
                   return p.path == path && p.entry.id == id;
                 }) > 0;
  note_pending_changed(state);
  return dropped;
}

void start_retry(HistoryState& state);

// Writes `fresh` (newest first) and the entries kept for the file ahead of
// what the file holds. When that fails, all of them are kept for the next
// try; the one error names how many wait.
Status write_with_pending(HistoryState* state, const FileRead& r, std::vector<HistoryEntry> fresh) {
  if (r.path.empty()) return fail("no history file");
  auto waiting = take_pending(state, r.path);
  fresh.insert(fresh.end(), std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
  Status done = r.unreadable ? set_aside(r) : ok();
  if (done) {
    std::vector<HistoryEntry> entries = fresh;
    entries.insert(entries.end(), r.entries.begin(), r.entries.end());
    if (entries.size() > MAX_ENTRIES) entries.resize(MAX_ENTRIES);
    done = write_back(r, entries);
  }
  if (done) return ok();
  std::size_t kept = keep_pending(state, r.path, std::move(fresh));
  if (kept == 0) return done;
  start_retry(*state);
  return fail(
      fmt::format("{} ({} {} kept to write later)", done.error(), kept, kept == 1 ? "entry" : "entries"));
}

// Tries every file that has kept entries once; true when all were written.
bool write_all_pending(HistoryState& state, bool log_failures) {
  std::vector<fs::path> paths;
  for (const auto& p : state.pending)
    if (std::ranges::find(paths, p.path) == paths.end()) paths.push_back(p.path);
  bool all = true;
  for (const auto& path : paths) {
    if (auto written = write_with_pending(&state, read_file_at(path), {}); !written) {
      all = false;
      if (log_failures) log::err("[zenuk] failed to write history: {}", written.error());
    }
  }
  return all;
}

// Kept entries are tried again on a timer too. A retry that fails again
// stays quiet: the failed append already said what is kept. Callers hold the
// lock.
void start_retry(HistoryState& state) {
  auto started = state.retry.start(
      "quorvel-history-retry", state.file_mutex, [&state] { return !state.pending.empty(); },
      [&state](std::unique_lock<std::mutex>&) {
        if (write_all_pending(state, false))
          log::err("[quorvel] history entries kept from failed writes are written now");
      });
  if (!started) log::err("[quorvel] history retry not started: {}", started.error());
}

std::mutex& lock_of(host::App& app, std::shared_ptr<HistoryState>& keep) {
  static std::mutex unregistered;
  keep = app.state<HistoryState>();
  return keep ? keep->file_mutex : unregistered;
}

}  // namespace

std::string default_status() {
  return "success";
}
std::string default_kind() {
  return "dictation";
}

std::string new_entry_id() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t n = counter.fetch_add(1);
  return fmt::format("h_{}_{}", text::unix_ms_or_zero(), n);
}

HistoryEntry entry_from_profile(const Profile& profile, const std::string& status) {
  HistoryEntry e;
  e.id = new_entry_id();
  e.timestamp_ms = 0;
  e.profile_name = profile.name;
  e.language = profile.language;
  e.tone = profile.tone;
  e.output_mode = profile.output_mode;
  e.prompt_template = profile.prompt_template;
  e.status = status;
  e.kind = default_kind();
  return e;
}

Result<fs::path> history_path(host::App& app) {
  auto path = user_data::resolve_history_path(app);
  if (!path) return path;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(fmt::format("create app data dir: {}", ec.message()));
  return path;
}

bool history_file_needs_normalize(std::string_view text) {
  return std::ranges::any_of(NORMALIZE_MARKERS,
                             [text](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

std::vector<HistoryEntry> cloud_history_for_disk(const std::vector<HistoryEntry>& entries) {
  std::vector<HistoryEntry> out = entries;
  for (auto& e : out) clear_pipeline_fields(e);
  return out;
}

Result<std::vector<HistoryEntry>> parse_history(std::string_view text) {
  auto parsed = json_read::parse_strict(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_array()) return fail(json_read::invalid_type(*parsed, "a sequence"));
  std::vector<HistoryEntry> entries;
  entries.reserve(parsed->size());
  for (const auto& element : *parsed) {
    auto entry = read_entry(element);
    if (!entry) return fail(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<std::string> history_to_text(const std::vector<HistoryEntry>& entries) {
  host::Json list = host::Json::array();
  for (const auto& e : entries) list.push_back(entry_to_file_json(e));
  // A transcript with broken UTF-8 is kept with replacement characters
  // rather than losing the whole entry.
  return list.dump(2, ' ', false, host::Json::error_handler_t::replace);
}

std::pair<std::vector<HistoryEntry>, bool> read_all(host::App& app) {
  FileRead r = read_file(app);
  return {std::move(r.entries), r.needs_normalize};
}

Status write_all(host::App& app, const std::vector<HistoryEntry>& entries) {
  auto path = history_path(app);
  if (!path) return fail(path.error());
  auto text = history_to_text(cloud_history_for_disk(entries));
  if (!text) return fail(text.error());
  return user_data::write_private_file(*path, *text);
}

void append(host::App& app, HistoryEntry entry) {
  if (text::is_blank(entry.id)) entry.id = new_entry_id();
  if (entry.timestamp_ms == 0) entry.timestamp_ms = text::unix_ms_or_zero();
  if (text::is_blank(entry.status)) entry.status = default_status();
  clear_pipeline_fields(entry);

  std::shared_ptr<HistoryState> state;
  std::lock_guard lock(lock_of(app, state));
  FileRead r = read_file(app);
  std::vector<HistoryEntry> fresh;
  fresh.push_back(std::move(entry));
  if (auto written = write_with_pending(state.get(), r, std::move(fresh)); !written)
    log::err("[zenuk] failed to write history: {}", written.error());
  else if (state && !state->pending.empty())
    // This write went through, so there may be room for what other files kept.
    (void)write_all_pending(*state, true);
}

void write_pending(host::App& app) {
  auto state = app.state<HistoryState>();
  if (!state) return;
  std::lock_guard lock(state->file_mutex);
  (void)write_all_pending(*state, true);
}

namespace {

// An entry of a user who is no longer the bound one goes to that user's own
// file; with no such user (or folder) it is dropped.
void append_to_owner_file(host::App& app, const std::optional<std::string>& owner, HistoryEntry entry) {
  auto root = user_data::support_root(app);
  if (!owner || !root) {
    log::err("[quorvel] history entry dropped: no folder for its user");
    return;
  }
  fs::path dir = *root / "users" / *owner;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    log::err("[quorvel] history entry dropped: its user's data is gone");
    return;
  }
  std::shared_ptr<HistoryState> state;
  std::lock_guard lock(lock_of(app, state));
  std::vector<HistoryEntry> fresh;
  fresh.push_back(std::move(entry));
  if (auto written = write_with_pending(state.get(), read_file_at(dir / "history.json"), std::move(fresh));
      !written)
    log::err("[zenuk] failed to write history: {}", written.error());
  else {
    log::err("[quorvel] history entry kept in the file of the user who dictated it");
    if (state && !state->pending.empty()) (void)write_all_pending(*state, true);
  }
}

}  // namespace

void append_for_user(host::App& app, const std::optional<std::string>& owner, HistoryEntry entry) {
  if (text::is_blank(entry.id)) entry.id = new_entry_id();
  if (entry.timestamp_ms == 0) entry.timestamp_ms = text::unix_ms_or_zero();
  if (text::is_blank(entry.status)) entry.status = default_status();
  clear_pipeline_fields(entry);
  // Begun with nobody bound, the request itself bound the user (the first
  // request after a start that could not reach the sign-in service).
  if (!owner) {
    append(app, std::move(entry));
    return;
  }
  // While the owner is still bound, the ordinary append (no switch can run
  // in between); otherwise the owner's own file, never the current user's.
  if (user_data::apply_while_bound(app, owner, [&] { append(app, entry); })) return;
  append_to_owner_file(app, owner, std::move(entry));
}

void append_no_voice_from_active_profile(host::App& app) {
  Profile profile;
  if (auto config = app.state<ConfigState>()) {
    std::lock_guard lock(config->config_mutex);
    profile = config->config.active_profile();
  } else {
    profile = ZenukConfig{}.active_profile();
  }
  append(app, entry_from_profile(profile, "no_voice"));
}

void scrub_cloud_history(host::App& app) {
  auto state = app.state<HistoryState>();
  if (!state) return;
  std::lock_guard lock(state->file_mutex);
  FileRead r = read_file(app);
  // An unreadable file is left for the next append, which keeps it aside.
  if (r.unreadable) return;
  if (!r.needs_normalize && std::ranges::none_of(r.entries, has_pipeline_fields)) return;
  if (auto written = write_back(r, r.entries); !written)
    log::err("[quorvel] failed to scrub pipeline fields from history.json: {}", written.error());
}

Result<std::vector<HistoryEntry>> history_list(host::App& app, HistoryState& state) {
  std::lock_guard lock(state.file_mutex);
  FileRead r = read_file(app);
  // An empty list would tell the user they never recorded anything.
  if (r.unreadable) {
    log::err("[quorvel] history.json could not be read ({}): {}", r.reason, r.path.string());
    return fail(fmt::format("Your history could not be read ({}): {}", r.reason, r.path.string()));
  }
  for (auto& e : r.entries) clear_pipeline_fields(e);
  if (r.needs_normalize) {
    if (auto written = write_back(r, r.entries); !written)
      log::err("[quorvel] failed to normalize history.json: {}", written.error());
  }
  // Entries still waiting to be written are part of the list all the same.
  auto waiting = pending_of(&state, r.path);
  r.entries.insert(r.entries.begin(), waiting.begin(), waiting.end());
  if (r.entries.size() > MAX_ENTRIES) r.entries.resize(MAX_ENTRIES);
  return std::move(r.entries);
}

Status history_delete(host::App& app, HistoryState& state, const std::string& id) {
  std::string wanted(text::trim(id));
  if (wanted.empty()) return fail("missing history id");
  std::lock_guard lock(state.file_mutex);
  FileRead r = read_file(app);
  if (!r.path.empty() && drop_pending(&state, r.path, wanted)) return ok();
  auto removed = std::erase_if(r.entries, [&wanted](const HistoryEntry& e) { return e.id == wanted; });
  if (removed == 0) return fail("history entry not found");
  return write_back(r, r.entries);
}

Status history_clear(host::App& app, HistoryState& state) {
  std::lock_guard lock(state.file_mutex);
  QUORVEL_TRY(write_all(app, {}));
  // A cleared list stays clear: nothing kept from before comes back later.
  if (auto path = history_path(app)) (void)take_pending(&state, *path);
  return ok();
}

host::Json to_reply_json(const HistoryEntry& e) {
  host::Json o = host::Json::object();
  o["id"] = e.id;
  o["timestamp_ms"] = e.timestamp_ms;
  o["profile_name"] = e.profile_name;
  o["language"] = e.language;
  o["tone"] = e.tone;
  o["output_mode"] = e.output_mode;
  o["prompt_template"] = e.prompt_template;
  o["transcript_native"] = e.transcript_native;
  o["polished_text"] = e.polished_text;
  o["status"] = e.status;
  o["kind"] = e.kind;
  return o;
}

}  // namespace quorvel::history

namespace quorvel {

HistoryState::~HistoryState() {
  std::unique_lock lock(file_mutex);
  retry.stop(lock);
}

}  // namespace quorvel
