/*
 * Finds, reads, migrates and saves the configuration without losing file keys the record does not
 * know. Loading takes the first usable candidate file; when the user's own file is there but
 * unreadable, it returns defaults together with a problem. While the ConfigState holds that
 * problem, saving is refused, and ensure_readable is the way to load again. Both places that write
 * a file merge the record into the text already read, and that merge drops provider keys and the
 * profiles' provider fields. A save holds persist_mutex from start to end and config_mutex only
 * briefly.
 */
#include "data/config.hpp"

#include "data/user_data.hpp"
#include "support/json_read.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace quorvel {
namespace fs = std::filesystem;

namespace {

// Line 1, line 2 of the first and second text, lines 3 and 4.
constexpr std::string_view PROMPT_LINE_1 =
    "You are a writing assistant. Input is a raw voice transcription in {language_name}, possibly "
    "code-switched with English. It may contain filler words, false starts, repetition, and grammar "
    "mistakes. Understand the speaker's intent and produce a single {tone} {output_language} message "
    "suitable for workplace chat (Slack) or email.";
// is_builtin_prompt compares the whole text with a profile's stored template. A changed character
// in any of these prompt lines makes a stored copy look like the user's own prompt, which is then
// no longer cleared.
constexpr std::string_view PROMPT_RULES_1 =
    "Rules: fix grammar and punctuation; preserve technical terms, names, numbers, and URLs exactly; do "
    "not add information; treat repeated or restated words as a single self-correction, not multiple "
    "distinct items; do not add greetings/sign-offs unless present in the source; output ONLY the final "
    "{output_language} text with no quotes, preamble, or markdown.";
constexpr std::string_view PROMPT_RULES_2 =
    "Rules: fix grammar and punctuation; preserve technical terms, names, numbers, and URLs exactly; do "
    "not add information; treat repeated or restated words (including repeated time references like "
    "'kaale aavti kaale') as a single self-correction, not multiple distinct items; translate Indian "
    "kinship terms precisely without adding or dropping a generation when the output is English ('masi "
    "na chhokro/chhokri' = the speaker's cousin, i.e. maternal aunt's child, not 'cousin's son'); keep "
    "the stated event type as-is (do not swap engagement/wedding); do not add greetings/sign-offs unless "
    "present in the source; output ONLY the final {output_language} text with no quotes, preamble, or "
    "markdown.";
constexpr std::string_view PROMPT_LINE_3 = "Native transcript: {transcript_native}";
constexpr std::string_view PROMPT_LINE_4 =
    "Rough English (may be imperfect, use as hint): {transcript_english_raw}";

// The same five keys as provider_keys below: this list scrubs the JSON text, that one the record
// in memory. A key added to one belongs in the other too.
constexpr std::array<const char*, 5> PROVIDER_KEYS{"anthropic_api_key", "openai_api_key",
                                                   "elevenlabs_api_key", "groq_api_key", "soniox_api_key"};
// Erased from profile objects only; a top-level key of the same name stays.
constexpr std::array<const char*, 6> PROFILE_OPERATOR_KEYS{"stt_provider", "stt_model",   "llm_provider",
                                                           "llm_model",    "temperature", "max_tokens"};

std::string prompt(std::string_view rules) {
  return fmt::format("{}\n{}\n{}\n{}", PROMPT_LINE_1, rules, PROMPT_LINE_3, PROMPT_LINE_4);
}

// The pointers lead into the record passed in and are good only while it lives in place.
std::array<std::string*, 5> provider_keys(ZenukConfig& c) {
  return {&c.anthropic_api_key, &c.openai_api_key, &c.elevenlabs_api_key, &c.groq_api_key, &c.soniox_api_key};
}

bool is_builtin_prompt(std::string_view text) {
  // Both sides are trimmed, so a stored copy with a trailing newline still matches; any other edit
  // makes it the user's own.
  auto trimmed = text::trim(text);
  for (const auto& builtin : config::builtin_prompts())
    if (trimmed == text::trim(builtin)) return true;
  return false;
}

// What is at a config path: nothing, a text, or a file that is there but
// cannot be read (and so must not be written over).
struct FileText {
  enum class Kind { Missing, Text, Unreadable } kind = Kind::Missing;
  std::string text;
  // Filled only for Unreadable. It ends up in the sentence problem_text builds for the user.
  std::string reason;
};

FileText read_config_file(const fs::path& path) {
  FileText out;
  std::error_code ec;
  auto status = fs::status(path, ec);
  // A path that runs through a plain file cannot hold a config, so it counts as missing, as does a
  // link that leads nowhere.
  if (ec && (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)) return out;
  // From here on a file counts as unreadable until proven otherwise, so a newly added early return
  // blocks overwriting instead of allowing it.
  out.kind = FileText::Kind::Unreadable;
  if (ec) {
    out.reason = ec.message();
    return out;
  }
  if (!fs::exists(status)) {
    out.kind = FileText::Kind::Missing;
    return out;
  }
  // Opening a folder for reading can succeed on Linux and fail only at the first read, so it is
  // caught by its type.
  if (fs::is_directory(status)) {
    out.reason = "it is a folder, not a file";
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.reason = std::system_category().message(errno);
    return out;
  }
  std::ostringstream buffer;
  // An empty file sets the fail bit on the buffer, not on the input, and so comes back as Text
  // with an empty string.
  buffer << in.rdbuf();
  if (in.bad()) {
    out.reason = "it could not be read to its end";
    return out;
  }
  std::string text = std::move(buffer).str();
  if (!text::is_valid_utf8(text)) {
    out.reason = "it is not UTF-8 text";
    return out;
  }
  out.kind = FileText::Kind::Text;
  out.text = std::move(text);
  return out;
}

// Why a non-blank text is not a configuration, naming the key whose value
// has the wrong type when the text is a JSON object; nothing when it is one.
std::optional<std::string> config_text_problem(std::string_view text) {
  auto parsed = ZenukConfig::from_json_text(text);
  if (parsed) return std::nullopt;
  auto value = json_read::parse_strict(text);
  if (!value) return fmt::format("it is not valid JSON ({})", value.error());
  if (value->is_object()) {
    // Each top-level field is read in an object of its own, and the first that fails alone is
    // named. If {"a": 1, "b": 2} is refused and {"b": 2} is refused too while {"a": 1} is not, the
    // message names "b".
    for (const auto& [key, field] : value->items()) {
      json_read::Json alone = json_read::Json::object();
      alone[key] = field;
      if (auto read = ZenukConfig::from_json_text(alone.dump()); !read)
        return fmt::format("the value of \"{}\" has the wrong type ({})", key, read.error());
    }
  }
  // Reached when the root is not an object, or when no field fails by itself.
  return parsed.error();
}

std::string strip_json_exception(const std::string& what) {
  // nlohmann prefixes "[json.exception.parse_error.101] ".
  auto close = what.find("] ");
  if (!what.empty() && what[0] == '[' && close != std::string::npos) return what.substr(close + 2);
  return what;
}

std::string shown(const fs::path& path) {
  return path.empty() ? std::string("(none)") : path.string();
}

// The owner-only folder step is for our own folders: a config.json that a
// developer keeps in a working folder must not change that folder's mode.
user_data::FolderAccess folder_access_for(host::App& app, const fs::path& target) {
  auto root = user_data::support_root(app);
  if (!root) return user_data::FolderAccess::Unchanged;
  return user_data::is_within(*root, target.parent_path()) ? user_data::FolderAccess::OwnerOnly
                                                           : user_data::FolderAccess::Unchanged;
}

// A candidate that is not writable is only a source: what is read from it gets saved to the user's
// own path.
struct Candidate {
  fs::path path;
  bool writable;
};

}  // namespace

// --- Profile and record operations -----------------------------------------

Profile Profile::default_from(const std::string& language, const std::string& tone) {
  Profile p;
  p.id = config::new_profile_id();
  p.name = "Default";
  p.language = language;
  p.tone = tone;
  return p;
}

void Profile::apply_product_provider_defaults() {
  stt_provider = config::default_stt_provider();
  stt_model = config::default_stt_model();
  llm_provider = config::default_llm_provider();
  llm_model = config::default_llm_model();
}

// Falls back from the matching profile to the first one, then to a fresh default. That default is
// not stored, so with an empty list each call returns a different id; ensure_default_profile makes
// it lasting.
Profile ZenukConfig::active_profile() const {
  for (const auto& p : profiles)
    if (p.id == active_profile_id) return p;
  if (!profiles.empty()) return profiles.front();
  return Profile::default_from(language, tone);
}

// Afterwards the list is not empty, no id is blank, and active_profile_id names a profile in it.
void ZenukConfig::ensure_default_profile() {
  if (profiles.empty()) {
    Profile p = Profile::default_from(language, tone);
    active_profile_id = p.id;
    profiles.push_back(std::move(p));
    return;
  }
  // Blank ids are replaced before the lookup, so a blank active id cannot match a blank profile
  // and falls to the first one instead.
  for (auto& p : profiles)
    if (text::is_blank(p.id)) p.id = config::new_profile_id();
  bool found = false;
  for (const auto& p : profiles)
    if (p.id == active_profile_id) found = true;
  if (!found) active_profile_id = profiles.front().id;
}

// Tells whether there was a key to remove, which load_checked uses to decide on a rewrite. Keys of
// nothing but whitespace do not count and are left as they are.
bool ZenukConfig::clear_provider_api_keys() {
  auto keys = provider_keys(*this);
  bool any = false;
  for (auto* key : keys)
    if (!text::is_blank(*key)) any = true;
  if (!any) return false;
  for (auto* key : keys) key->clear();
  return true;
}

bool ZenukConfig::clear_seeded_builtin_prompts() {
  bool cleared = false;
  for (auto& p : profiles) {
    if (is_builtin_prompt(p.prompt_template)) {
      p.prompt_template.clear();
      cleared = true;
    }
  }
  return cleared;
}

// Returns whether the record changed and needs saving. A stored version below 2 resets all four
// provider fields of every profile; a later one that is still behind only replaces two OpenAI
// models. A profile on gpt-4o-mini thus keeps its provider at version 2 and has it reset at
// version 1.
bool ZenukConfig::migrate_provider_defaults() {
  bool changed = false;
  for (auto& p : profiles) {
    // Runs whatever the stored version is, since a profile can name the removed provider in any of
    // them.
    if (p.stt_provider != "sarvam") continue;
    log::err("[zenuk] profile {} used removed STT provider {}; switching to {}", text::debug_quoted(p.name),
             text::debug_quoted(p.stt_provider), "elevenlabs");
    p.stt_provider = config::default_stt_provider();
    p.stt_model = config::default_stt_model();
    changed = true;
  }
  if (provider_defaults_version >= config::PROVIDER_DEFAULTS_VERSION) {
    // Kept in a variable of its own: written after `changed ||`, the clearing would be skipped
    // whenever a provider had been replaced.
    bool cleared = clear_seeded_builtin_prompts();
    return changed || cleared;
  }
  if (provider_defaults_version >= 2) {
    clear_seeded_builtin_prompts();
    for (auto& p : profiles)
      if (p.llm_provider == "openai" && (p.llm_model == "gpt-4o-mini" || p.llm_model == "gpt-5.1"))
        p.llm_model = config::default_llm_model();
  } else {
    for (auto& p : profiles) {
      p.apply_product_provider_defaults();
      if (is_builtin_prompt(p.prompt_template)) p.prompt_template.clear();
    }
  }
  provider_defaults_version = config::PROVIDER_DEFAULTS_VERSION;
  // True even if no profile changed: the new version number has to reach the file, or the same
  // migration would run again at the next load and overwrite later choices.
  return true;
}

namespace config {

const std::array<std::string, 2>& builtin_prompts() {
  static const std::array<std::string, 2> prompts{prompt(PROMPT_RULES_1), prompt(PROMPT_RULES_2)};
  return prompts;
}

std::string new_profile_id() {
  // Sets apart ids made within one millisecond, such as p_1000_0 and p_1000_1. It starts at 0 in
  // each run, where the time part tells the ids apart.
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t n = counter.fetch_add(1);
  return fmt::format("p_{}_{}", text::unix_ms_or_zero(), n);
}

std::string normalize_cancel_hotkey(std::string_view key) {
  // Only a single key is accepted: " Escape " becomes "Escape", while a blank text or a
  // combination such as "Ctrl+Escape" gives the default.
  auto trimmed = text::trim(key);
  if (!trimmed.empty() && trimmed.find('+') == std::string_view::npos) return std::string(trimmed);
  return default_cancel_hotkey();
}

std::string normalize_push_to_talk_hotkey(std::string_view key) {
  auto trimmed = text::trim(key);
  if (trimmed.empty() || trimmed.find('+') != std::string_view::npos)
    return std::string(DEFAULT_PUSH_TO_TALK_KEY);
  return std::string(trimmed);
}

// --- Paths -------------------------------------------------------------------

bool is_unwritable_config_path(const fs::path& path) {
  // Judges the path's text alone and touches no file. A "..." step such as ".." is not resolved,
  // so callers that build such paths also pass the normalized form.
  if (path == fs::path("/config.json")) return true;
  // Catches any file that lies directly in the root folder.
  if (path.has_parent_path() && path.parent_path() == path.root_path() && path.has_root_path()) return true;
  std::string text = path.string();
  return text.find(".app/Contents/Resources") != std::string::npos ||
         text.find(".app\\Contents\\Resources") != std::string::npos;
}

std::vector<fs::path> dev_candidate_paths(const fs::path& cwd, const std::optional<fs::path>& home) {
  if (cwd.empty() || cwd == cwd.root_path()) return {};
  // Normalizing "/home/u/src/.." leaves "/home/u/" with an empty file name; dropping that makes it
  // compare equal to "/home/u".
  auto tidy = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
    return n;
  };
  auto is_home = [&](const fs::path& dir) {
    if (!home || home->empty()) return false;
    std::error_code ec;
    // The second test catches a home folder reached through a link. If either path does not exist
    // it sets ec and gives false.
    return tidy(dir) == tidy(*home) || fs::equivalent(dir, *home, ec);
  };
  // A desktop launch starts in the home folder, where a config.json may
  // belong to anything; these candidates are for running from a source tree.
  if (is_home(cwd)) return {};
  std::vector<fs::path> out{cwd / "config.json"};
  fs::path parent = cwd / ".." / "config.json";
  // Both forms are needed: from "/srv" the parent candidate is "/srv/../config.json", which is
  // seen to lie in the root only once normalized to "/config.json".
  if (!is_unwritable_config_path(parent) && !is_unwritable_config_path(parent.lexically_normal()) &&
      !is_home(cwd / ".."))
    out.push_back(parent);
  return out;
}

std::vector<fs::path> dev_candidate_paths() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  std::optional<fs::path> home;
  // The home folder comes from the user database, not the HOME variable. The entry is in storage
  // that the next lookup may reuse, so it is copied at once. Without an entry the home check is
  // simply off.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = fs::path(pw->pw_dir);
  return dev_candidate_paths(cwd, home);
}

std::optional<fs::path> bundled_config_path(const fs::path& executable) {
  if (executable.empty()) return std::nullopt;
  // Goes up from the program's folder to the install prefix: /opt/q/bin/app gives
  // /opt/q/share/quorvel/config.json.
  fs::path candidate = executable.parent_path().parent_path() / "share" / "quorvel" / "config.json";
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

std::optional<fs::path> bundled_config_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return bundled_config_path(exe);
}

Result<fs::path> user_config_path(host::App& app) {
  auto path = user_data::resolve_config_path(app);
  if (!path) return path;
  std::error_code ec;
  // Creates the folder even when the caller only wants to read, so loading has this side effect as
  // well. The file itself may still be missing.
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(fmt::format("create app config dir: {}", ec.message()));
  return path;
}

// --- File text ---------------------------------------------------------------

void strip_cloud_operator_fields(nlohmann::json& value) {
  // Works in place and passes over whatever has another shape than expected. load_checked relies
  // on a value without these fields coming out unchanged.
  if (!value.is_object()) return;
  for (const char* key : PROVIDER_KEYS) value.erase(key);
  auto profiles = value.find("profiles");
  if (profiles == value.end() || !profiles->is_array()) return;
  for (auto& p : *profiles) {
    if (!p.is_object()) continue;
    for (const char* key : PROFILE_OPERATOR_KEYS) p.erase(key);
  }
}

Result<std::string> merge_full_config(std::optional<std::string_view> existing, const ZenukConfig& config) {
  nlohmann::json base = nlohmann::json::object();
  if (existing && !text::is_blank(*existing)) {
    // The strict reader bounds the nesting the merge below copies and writes out.
    if (auto checked = json_read::parse_strict(*existing); !checked)
      return fail(fmt::format("invalid config.json: {}", checked.error()));
    try {
      base = nlohmann::json::parse(existing->begin(), existing->end());
    } catch (const nlohmann::json::exception& e) {
      return fail(fmt::format("invalid config.json: {}", strip_json_exception(e.what())));
    }
    if (!base.is_object()) return fail("config.json root must be an object");
  }
  nlohmann::json record = config.to_json();
  // A shallow merge: with {"x": 1, "y": 2} in the file and y = 3 in the record, the result has x =
  // 1 and y = 3. Nested values, the profile list among them, are replaced whole.
  for (auto& [key, value] : record.items()) base[key] = value;
  base.erase("sarvam_api_key");
  // Has to follow the merge, since both the old text and the record can bring these fields in.
  strip_cloud_operator_fields(base);
  try {
    // Non-ASCII text is written as it is, not escaped. Invalid UTF-8 in one of the record's
    // strings makes dump throw.
    return base.dump(2, ' ', false);
  } catch (const nlohmann::json::exception& e) {
    return fail(strip_json_exception(e.what()));
  }
}

// --- Load and persist --------------------------------------------------------

LoadedConfig load_checked(host::App& app) {
  std::optional<fs::path> user_path;
  // A failure here is not fatal: the other candidates can still be read, but there may be no path
  // to save to.
  if (auto p = user_config_path(app)) user_path = *p;

  std::vector<Candidate> candidates;
  if (user_path) candidates.push_back({*user_path, true});
  // The order of the list is the order of preference. While a user is active, only that user's own
  // file counts.
  if (!user_data::active_user_id(app)) {
    for (auto& p : dev_candidate_paths()) candidates.push_back({std::move(p), true});
    if (auto bundled = bundled_config_path()) candidates.push_back({*bundled, false});
  }

  // Also used for an unreadable file: the path is returned as usual, and it is the problem beside
  // it that keeps persist_config from writing there.
  auto defaults = [&](std::optional<ConfigProblem> problem) {
    ZenukConfig fresh;
    fresh.ensure_default_profile();
    fresh.migrate_provider_defaults();
    return LoadedConfig{std::move(fresh), user_path.value_or(fs::path()), std::move(problem)};
  };

  // Points into candidates, which must not grow or be reordered once this is set.
  const Candidate* found = nullptr;
  std::string text;
  ZenukConfig config;
  for (const auto& candidate : candidates) {
    // The user's own file is the one a save would write: one that is there
    // but cannot be read ends the search, and nothing is saved over it.
    const bool own = user_path && candidate.path == *user_path;
    auto file = read_config_file(candidate.path);
    if (file.kind == FileText::Kind::Missing) continue;
    if (file.kind == FileText::Kind::Unreadable) {
      // A folder in its place holds no configuration, and no save can
      // replace it: the next candidate is taken.
      std::error_code ec;
      if (!own || fs::is_directory(candidate.path, ec)) continue;
      log::err("[zenuk] cannot read config at {}: {}; nothing is saved over it until it can be read",
               candidate.path.string(), file.reason);
      return defaults(ConfigProblem{candidate.path, file.reason});
    }
    // An empty file holds nothing to keep: the defaults take its place.
    if (own && text::is_blank(file.text)) continue;
    auto parsed = ZenukConfig::from_json_text(file.text);
    if (!parsed) {
      log::err("[zenuk] failed to parse config at {}: {}", candidate.path.string(), parsed.error());
      // A broken file at another candidate's place is passed over; the user's own ends the search.
      if (!own) continue;
      std::string reason = config_text_problem(file.text).value_or(parsed.error());
      log::err("[zenuk] cannot read config at {}: {}; nothing is saved over it until it can be read",
               candidate.path.string(), reason);
      return defaults(ConfigProblem{candidate.path, std::move(reason)});
    }
    found = &candidate;
    text = std::move(file.text);
    config = std::move(*parsed);
    break;
  }

  if (!found) {
    log::err("[zenuk] no config.json found; using default hotkey \"{}\"", default_hotkey());
    return defaults(std::nullopt);
  }

  // These corrections stay in memory: by themselves they do not cause the file to be rewritten
  // below.
  config.cancel_hotkey = normalize_cancel_hotkey(config.cancel_hotkey);
  config.push_to_talk_hotkey = normalize_push_to_talk_hotkey(config.push_to_talk_hotkey);
  // The stored recording mode is not used; every load sets the default.
  config.recording_mode = default_recording_mode();
  // Comes before the migration, which walks the profiles, so a profile created here is migrated as
  // well.
  config.ensure_default_profile();

  bool keys_scrubbed = config.clear_provider_api_keys();

  bool operator_fields = false;
  try {
    nlohmann::json raw = nlohmann::json::parse(text);
    // Compares the text itself, because the record misses some cases: an empty "openai_api_key" is
    // no key to scrub there, yet its entry still has to leave the file.
    nlohmann::json stripped = raw;
    strip_cloud_operator_fields(stripped);
    operator_fields = stripped != raw;
  } catch (const nlohmann::json::exception&) {
  }

  // Stays empty when the source is read-only and there is no user path; nothing is written then.
  fs::path save_path;
  if (found->writable && !is_unwritable_config_path(found->path))
    save_path = found->path;
  else if (user_path)
    save_path = *user_path;

  bool migrated = config.migrate_provider_defaults();

  // The file is rewritten only if something had to change. A failed write is logged and the
  // updated record still returned, so the next load tries again.
  if ((keys_scrubbed || operator_fields || migrated) && !save_path.empty()) {
    if (auto merged = merge_full_config(text, config)) {
      std::error_code ec;
      fs::create_directories(save_path.parent_path(), ec);
      auto written = user_data::write_private_file(save_path, *merged, folder_access_for(app, save_path));
      if (!written) {
        log::err("[zenuk] failed to persist config update to {}: {}", save_path.string(), written.error());
      } else if (keys_scrubbed || operator_fields) {
        log::out("[quorvel] scrubbed operator secrets/models from cloud config {}", save_path.string());
      } else {
        log::out("[zenuk] migrated provider defaults (v{}) in {}", PROVIDER_DEFAULTS_VERSION,
                 save_path.string());
      }
    }
  }

  log::out("[zenuk] loaded config from {} (save → {})", found->path.string(), shown(save_path));
  return {std::move(config), std::move(save_path), std::nullopt};
}

std::pair<ZenukConfig, fs::path> load(host::App& app) {
  // Drops the problem, so a caller of this form cannot tell the defaults for an unreadable file
  // from a first start.
  auto loaded = load_checked(app);
  return {std::move(loaded.config), std::move(loaded.path)};
}

std::string problem_text(const ConfigProblem& problem) {
  return fmt::format(
      "Your settings could not be read from {}: {}. Nothing has been saved over that file. Repair it or "
      "move it aside, then press Retry.",
      problem.path.string(), problem.reason);
}

// Does nothing unless a load problem is recorded. Otherwise it loads again and replaces the state
// even if the problem persists, so that the state holds the latest reason.
Status ensure_readable(host::App& app, ConfigState& state) {
  auto problem = state.load_problem();
  if (!problem) return ok();
  // The file may have been repaired or moved away since: load it again, for
  // the session the state belongs to.
  const std::uint64_t generation = user_data::session_generation(app);
  auto loaded = load_checked(app);
  bool applied = user_data::apply_if_current(
      app, generation, [&] { state.replace_with_path(loaded.config, loaded.path, loaded.problem); });
  if (!applied) {
    // The state now belongs to another session, so the answer is whether that session has a
    // problem of its own.
    auto now = state.load_problem();
    return now ? fail(problem_text(*now)) : ok();
  }
  if (loaded.problem) return fail(problem_text(*loaded.problem));
  log::out("[zenuk] config at {} can be read again", problem->path.string());
  // The shortcuts in force may still be those of the defaults. A failure here is only logged, as
  // the configuration itself has been read.
  if (auto shortcuts = user_data::apply_shortcuts(app, loaded.config); !shortcuts)
    log::err("[zenuk] shortcuts of the config read again: {}", shortcuts.error());
  return ok();
}

Result<fs::path> persist_config(host::App& app, ConfigState& state) {
  // Held for the whole save, so that two saves cannot both read the old text and then overwrite
  // each other's result.
  std::lock_guard persisting(state.persist_mutex);
  // The record holds the defaults, not the user's configuration: writing it
  // would replace what the file holds.
  if (auto problem = state.load_problem()) return fail(problem_text(*problem));
  auto [copy, recorded_path] = state.snapshot_with_path();
  // A copy, because it may be cleared below while set_save_path_if at the end needs the path
  // exactly as the snapshot gave it.
  fs::path recorded = recorded_path;
  if (!recorded.empty() && is_unwritable_config_path(recorded)) {
    log::err("[zenuk] refusing to write config to read-only path {}; using app config dir",
             recorded.string());
    recorded.clear();
  }
  fs::path target = recorded;
  if (target.empty()) {
    auto user_path = user_config_path(app);
    if (!user_path) return fail(user_path.error());
    target = *user_path;
  }

  // A file that became unreadable, or was edited into something that is not
  // a configuration, since it was loaded is not written over either.
  std::optional<std::string> current;
  auto file = read_config_file(target);
  // This holds a value even when the reason is empty, so the Text and Missing branches must both
  // replace it. Only an unreadable file keeps it as it is.
  std::optional<std::string> refused = file.reason;
  if (file.kind == FileText::Kind::Text) {
    // A blank file has nothing to lose and is written over.
    refused = text::is_blank(file.text) ? std::nullopt : config_text_problem(file.text);
    current = std::move(file.text);
  } else if (file.kind == FileText::Kind::Missing) {
    refused.reset();
  }
  if (refused) {
    log::err("[zenuk] cannot read config at {}: {}; not saving over it", target.string(), *refused);
    return fail(problem_text({target, *refused}));
  }

  // The snapshot is separate from the live record, so the keys are cleared in both: here for the
  // text to be written, below for the running program.
  for (auto* key : provider_keys(copy)) key->clear();
  {
    std::lock_guard lock(state.config_mutex);
    state.config.clear_provider_api_keys();
  }

  // Merges into the text read a moment ago, not the one from the load, so keys added to the file
  // by hand since then are kept.
  auto text = merge_full_config(current, copy);
  if (!text) return fail(text.error());

  std::error_code ec;
  // A bare file name has no parent, and there is no folder to create for it.
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  if (auto written = user_data::write_private_file(target, *text, folder_access_for(app, target)); !written)
    return fail(written.error());

  state.set_save_path_if(recorded_path, target);
  return target;
}

}  // namespace config
}  // namespace quorvel
