/*
 * Follows a configuration through its life: records repaired in memory, the choice of path,
 * loading, and saving. Loading picks a file, reads it, migrates and normalises the record, and may
 * rewrite the file; saving merges the record into what is already on disk. ConfigState carries the
 * record, its save path and any load problem from one step to the next, so a load problem has to
 * be passed on when the state is built. Each disk test creates its own DataFixture with a separate
 * folder tree, host and log capture.
 */
#include "data_fixture.hpp"

#include "dictation/ptt.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using testing::DataFixture;
using testing::mode_of;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;
constexpr auto Out = log::Stream::Out;
constexpr auto Err = log::Stream::Err;

// --- Records in memory -------------------------------------------------------

TEST(BuiltinPrompts, AreTheTwoStoredTexts) {
  const auto& prompts = config::builtin_prompts();
  // The byte counts pin the texts exactly. Migration recognises a prompt that came with the
  // program by comparing it with these, so an edit here would leave copies already stored in
  // profiles unrecognised.
  EXPECT_EQ(prompts[0].size(), 796u);
  EXPECT_EQ(prompts[1].size(), 1133u);
  EXPECT_TRUE(
      prompts[0].starts_with("You are a writing assistant. Input is a raw voice transcription in "
                             "{language_name}, possibly code-switched with English."));
  EXPECT_TRUE(prompts[1].ends_with(
      "\nNative transcript: {transcript_native}\nRough English (may be imperfect, use as hint): "
      "{transcript_english_raw}"));
}

// Builds a profile whose speech provider and model are never the product defaults, so a reset by
// the migration is visible in every profile made here.
Profile profile(std::string id, std::string llm_provider, std::string llm_model, std::string prompt = "") {
  Profile p;
  p.id = std::move(id);
  p.name = p.id;
  p.stt_provider = "whisper";
  p.stt_model = "w1";
  p.llm_provider = std::move(llm_provider);
  p.llm_model = std::move(llm_model);
  p.prompt_template = std::move(prompt);
  return p;
}

TEST(ProviderDefaults, EachLevel) {
  // Surrounding white space must not keep a stored copy of a built-in prompt from being
  // recognised.
  const std::string seeded = "  " + config::builtin_prompts()[1] + "\n";
  std::string near = config::builtin_prompts()[0];
  // One changed byte makes it the user's own prompt, which every level has to leave alone.
  near[10] = 'X';
  struct Case {
    std::uint32_t level;
    bool changed;
    // After migration: llm model of each profile, whether the product's
    // providers were put back, and whether the seeded prompt was emptied.
    std::vector<std::string> models;
    bool providers_reset;
  };
  // Below level 2 all providers and models are reset. From 2 to 4 only openai profiles on
  // gpt-4o-mini or gpt-5.1 move to gpt-4.1, so c keeps gpt-4o and d, on groq, keeps its model.
  // From level 5 on no model changes, but the result is still true because the seeded prompt is
  // emptied.
  const Case cases[] = {
      {0, true, {"gpt-4.1", "gpt-4.1", "gpt-4.1", "gpt-4.1"}, true},
      {1, true, {"gpt-4.1", "gpt-4.1", "gpt-4.1", "gpt-4.1"}, true},
      {2, true, {"gpt-4.1", "gpt-4.1", "gpt-4o", "gpt-4o-mini"}, false},
      {3, true, {"gpt-4.1", "gpt-4.1", "gpt-4o", "gpt-4o-mini"}, false},
      {4, true, {"gpt-4.1", "gpt-4.1", "gpt-4o", "gpt-4o-mini"}, false},
      {5, true, {"gpt-4o-mini", "gpt-5.1", "gpt-4o", "gpt-4o-mini"}, false},
      {9, true, {"gpt-4o-mini", "gpt-5.1", "gpt-4o", "gpt-4o-mini"}, false},
  };
  for (const auto& c : cases) {
    ZenukConfig config;
    config.provider_defaults_version = c.level;
    config.profiles = {profile("a", "openai", "gpt-4o-mini", seeded), profile("b", "openai", "gpt-5.1"),
                       profile("c", "openai", "gpt-4o", near), profile("d", "groq", "gpt-4o-mini")};
    EXPECT_EQ(config.migrate_provider_defaults(), c.changed) << c.level;
    // The level is raised to 5 but never lowered: a record at 9 stays at 9.
    EXPECT_EQ(config.provider_defaults_version, std::max(c.level, 5u)) << c.level;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto& p = config.profiles[i];
      EXPECT_EQ(p.llm_model, c.models[i]) << c.level << " " << p.id;
      EXPECT_EQ(p.stt_provider, c.providers_reset ? "elevenlabs" : "whisper") << c.level;
      // Only d, at index 3, started on groq, so it is the one profile where a reset of the LLM
      // provider can be told from no change.
      EXPECT_EQ(p.llm_provider, c.providers_reset ? "openai" : (i == 3 ? "groq" : "openai")) << c.level;
    }
    EXPECT_EQ(config.profiles[0].prompt_template, "") << c.level;
    EXPECT_EQ(config.profiles[2].prompt_template, near) << c.level;
  }
}

TEST(ProviderDefaults, CurrentLevelOnlyClearsPromptsAndSwitchesRemovedProvider) {
  testing::LogCapture logs;
  // A new record already has the current level, and its one profile has an empty prompt and a
  // supported provider, so nothing is left to change and the result is false.
  ZenukConfig clean;
  clean.profiles = {profile("a", "openai", "gpt-4o")};
  EXPECT_FALSE(clean.migrate_provider_defaults());

  ZenukConfig config;
  Profile old = profile("a", "openai", "gpt-4o");
  old.name = "Work \"q\"";
  old.stt_provider = "sarvam";
  old.stt_model = "saarika";
  config.profiles = {old};
  // The level was already 5, so the return value has to report the provider switch itself. The LLM
  // model stays gpt-4o, because only the speech fields are replaced.
  EXPECT_TRUE(config.migrate_provider_defaults());
  EXPECT_EQ(config.provider_defaults_version, 5u);
  EXPECT_EQ(config.profiles[0].stt_provider, "elevenlabs");
  EXPECT_EQ(config.profiles[0].stt_model, "scribe_v2");
  EXPECT_EQ(config.profiles[0].llm_model, "gpt-4o");
  // The profile name is written with its quotes escaped, which keeps the log line unambiguous for
  // names that contain quotes.
  EXPECT_TRUE(
      logs.has(Err,
               "[zenuk] profile \"Work \\\"q\\\"\" used removed STT provider \"sarvam\"; switching to "
               "elevenlabs"));
}

TEST(ConfigRecord, DefaultProfileAndActiveProfile) {
  ZenukConfig empty;
  empty.language = "de";
  empty.tone = "casual";
  // With no profiles stored, each call builds a temporary one with a new id and leaves the list
  // empty. Code that needs a lasting id has to call ensure_default_profile first.
  Profile a = empty.active_profile();
  Profile b = empty.active_profile();
  EXPECT_NE(a.id, b.id);
  EXPECT_TRUE(empty.profiles.empty());

  empty.ensure_default_profile();
  ASSERT_EQ(empty.profiles.size(), 1u);
  const Profile& seeded = empty.profiles[0];
  EXPECT_EQ(seeded.name, "Default");
  EXPECT_EQ(seeded.language, "de");
  EXPECT_EQ(seeded.tone, "casual");
  EXPECT_TRUE(seeded.id.starts_with("p_"));
  EXPECT_EQ(empty.active_profile_id, seeded.id);
  Profile expected = Profile::default_from("de", "casual");
  // The id is new on every run, so it is copied over before the two records are compared as a
  // whole.
  expected.id = seeded.id;
  EXPECT_EQ(seeded, expected);

  ZenukConfig repaired;
  // A blank id counts as missing and gets a generated one, while the valid id b is kept. The
  // active id "gone" matches no profile, so it moves to the first one.
  repaired.profiles = {Profile{.id = " ", .name = "A"}, Profile{.id = "b", .name = "B"}};
  repaired.active_profile_id = "gone";
  repaired.ensure_default_profile();
  EXPECT_TRUE(repaired.profiles[0].id.starts_with("p_"));
  EXPECT_EQ(repaired.active_profile_id, repaired.profiles[0].id);
  repaired.active_profile_id = "b";
  repaired.ensure_default_profile();
  EXPECT_EQ(repaired.active_profile_id, "b");
  EXPECT_EQ(repaired.active_profile().name, "B");
  // Ids are matched by case, and names are not consulted: "B" is the second profile's name but not
  // its id, so the first profile is returned.
  repaired.active_profile_id = "B";
  EXPECT_EQ(repaired.active_profile().name, "A");
}

TEST(ConfigRecord, IdsDifferWithinOneMillisecond) {
  std::set<std::string> ids;
  // A loop this short can make many ids within one millisecond, so the clock alone could not keep
  // all 100 apart.
  for (int i = 0; i < 100; ++i) ids.insert(config::new_profile_id());
  EXPECT_EQ(ids.size(), 100u);
}

TEST(ConfigRecord, ProviderKeysAndProductSettings) {
  ZenukConfig c;
  EXPECT_FALSE(c.clear_provider_api_keys());
  c.groq_api_key = "  ";
  // A key of only spaces counts as unset: alone it gives false and is left as it is. Once a real
  // key is present, all are emptied, the blank one included.
  EXPECT_FALSE(c.clear_provider_api_keys());
  EXPECT_EQ(c.groq_api_key, "  ");
  c.soniox_api_key = "k";
  EXPECT_TRUE(c.clear_provider_api_keys());
  EXPECT_EQ(c.groq_api_key, "");
  EXPECT_EQ(c.soniox_api_key, "");

  Profile p = profile("a", "x", "y");
  p.temperature = 1.5;
  p.max_tokens = 9;
  // Replaces providers and models only; the temperature and token limit that the user set stay.
  p.apply_product_provider_defaults();
  EXPECT_EQ(p.stt_provider, "elevenlabs");
  EXPECT_EQ(p.llm_model, "gpt-4.1");
  EXPECT_EQ(p.temperature, 1.5);
  EXPECT_EQ(p.max_tokens, 9u);
}

TEST(ConfigRecord, CancelKeyNormalisation) {
  // The text is trimmed first. A combination such as Ctrl+Q is not accepted as a cancel key and,
  // like blank text, becomes Escape.
  EXPECT_EQ(config::normalize_cancel_hotkey(" F5 "), "F5");
  EXPECT_EQ(config::normalize_cancel_hotkey("Ctrl+Q"), "Escape");
  EXPECT_EQ(config::normalize_cancel_hotkey("   "), "Escape");
  EXPECT_EQ(config::normalize_cancel_hotkey(""), "Escape");
}

// --- Paths -------------------------------------------------------------------

TEST(ConfigPaths, UnwritableAndWorkingFolderCandidates) {
  // Any file directly under the root folder counts as unwritable, whatever its name, and so does
  // one inside an application bundle.
  EXPECT_TRUE(config::is_unwritable_config_path("/config.json"));
  EXPECT_TRUE(config::is_unwritable_config_path("/other.json"));
  EXPECT_TRUE(config::is_unwritable_config_path("/Applications/Q.app/Contents/Resources/config.json"));
  EXPECT_FALSE(config::is_unwritable_config_path("/home/u/src/config.json"));

  using Paths = std::vector<fs::path>;
  fs::path home = "/home/u";
  // The root and home folders themselves are never searched, and a trailing slash on the home
  // folder makes no difference.
  EXPECT_EQ(config::dev_candidate_paths("/", home), Paths{});
  EXPECT_EQ(config::dev_candidate_paths("/home/u", home), Paths{});
  EXPECT_EQ(config::dev_candidate_paths("/home/u/", home), Paths{});
  // The parent candidate keeps its ".." part instead of being resolved, so callers that compare or
  // log the path see it in that form.
  EXPECT_EQ(config::dev_candidate_paths("/home/u/src/q", home),
            (Paths{"/home/u/src/q/config.json", "/home/u/src/q/../config.json"}));
  // The parent would be the root folder or the home folder.
  EXPECT_EQ(config::dev_candidate_paths("/srv", home), Paths{"/srv/config.json"});
  EXPECT_EQ(config::dev_candidate_paths("/home/u/src", home), Paths{"/home/u/src/config.json"});
  // Without a known home folder only the root is ruled out, so /home/u, reached through "..",
  // becomes a candidate here.
  EXPECT_EQ(config::dev_candidate_paths("/home/u/src", std::nullopt),
            (Paths{"/home/u/src/config.json", "/home/u/src/../config.json"}));
}

TEST(ConfigPaths, BundledConfigBesideTheProgram) {
  testing::TempDir dir;
  // The program file is never created: the lookup goes from its path, bin/quorvel, over to
  // share/quorvel/config.json, and only that last file has to exist.
  fs::path exe = dir.path() / "bin" / "quorvel";
  EXPECT_EQ(config::bundled_config_path(exe), std::nullopt);
  write_file(dir.path() / "share" / "quorvel" / "config.json", "{}");
  auto found = config::bundled_config_path(exe);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir.path() / "share" / "quorvel" / "config.json");
}

// --- Load ----------------------------------------------------------------------

TEST(ConfigLoad, NoFileGivesDefaultsAndWritesNothing) {
  DataFixture f;
  auto [config, path] = config::load(f.host);
  // The path returned is where a later save will go. Loading defaults does not create the file,
  // which the next check confirms.
  EXPECT_EQ(path, f.signed_out() / "config.json");
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(config.profiles.size(), 1u);
  EXPECT_EQ(config.active_profile_id, config.profiles[0].id);
  EXPECT_EQ(config.provider_defaults_version, 5u);
  EXPECT_TRUE(f.logged(Err, "[zenuk] no config.json found; using default hotkey \"CmdOrCtrl+Shift+Space\""));
}

TEST(ConfigLoad, SignedOutUsesTheWorkingFolderAndSavesBackToIt) {
  DataFixture f;
  // Holds three values that loading corrects in memory: the mode toggle becomes both, the
  // combination Ctrl+X becomes Escape and the empty push-to-talk key becomes AltRight. None of
  // them triggers a rewrite, so the file keeps its old text until the next save.
  const std::string text =
      R"({"hotkey":"F5","provider_defaults_version":5,"recording_mode":"toggle","cancel_hotkey":"Ctrl+X",)"
      R"("push_to_talk_hotkey":"","profiles":[]})";
  fs::path file = f.work() / "config.json";
  write_file(file, text);
  auto [config, path] = config::load(f.host);
  EXPECT_EQ(path, file);
  EXPECT_EQ(config.hotkey, "F5");
  EXPECT_EQ(config.recording_mode, "both");
  EXPECT_EQ(config.cancel_hotkey, "Escape");
  EXPECT_EQ(config.push_to_talk_hotkey, "AltRight");
  ASSERT_EQ(config.profiles.size(), 1u);
  EXPECT_EQ(config.profiles[0].name, "Default");
  // Nothing to migrate or scrub: the file is left as it was.
  EXPECT_EQ(read_file(file), text);
  EXPECT_TRUE(
      f.logged(Out, "[zenuk] loaded config from " + file.string() + " (save → " + file.string() + ")"));
}

TEST(ConfigLoad, ParentOfTheWorkingFolderIsACandidate) {
  DataFixture f;
  write_file(f.work() / ".." / "config.json", R"({"hotkey":"F7","provider_defaults_version":5})");
  auto [config, path] = config::load(f.host);
  EXPECT_EQ(config.hotkey, "F7");
  EXPECT_EQ(path, f.work() / ".." / "config.json");
}

TEST(ConfigLoad, ABadWorkingFolderCandidateIsLoggedAndSkipped) {
  DataFixture f;
  fs::path bad = f.work() / "config.json";
  write_file(bad, R"({"hotkey":1})");
  write_file(f.work() / ".." / "config.json", R"({"hotkey":"F8","provider_defaults_version":5})");
  // Candidates are tried in order, the folder before its parent. A bad one is only logged and
  // leaves no problem set, because it isn't the user's own file.
  auto loaded = config::load_checked(f.host);
  EXPECT_EQ(loaded.config.hotkey, "F8");
  EXPECT_EQ(loaded.problem, std::nullopt);
  EXPECT_TRUE(f.logged(Err, "[zenuk] failed to parse config at " + bad.string() +
                                ": invalid type: integer `1`, expected a string"));
  EXPECT_EQ(read_file(bad), R"({"hotkey":1})");
}

// The user's own file is the one a save writes: when it is there but cannot
// be taken as a configuration, the load says why, and no save, profile
// change or merge of any kind writes over it.
TEST(ConfigLoad, TheUsersFileThatCannotBeReadIsNeverWrittenOver) {
  // The reason is compared as a prefix, since after "it is not valid JSON (" comes the parser's
  // own text.
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"a value of the wrong type", R"({"hotkey":"F5","noise_removal":"yes","mine":1})",
       R"(the value of "noise_removal" has the wrong type (invalid type: string "yes", expected a boolean))"},
      {"a profile of the wrong shape", R"({"profiles":[{"id":"p1","name":7}]})",
       R"(the value of "profiles" has the wrong type (invalid type: integer `7`, expected a string))"},
      {"not JSON", "{\"hotkey\": oops", "it is not valid JSON ("},
      {"not UTF-8 text", "{\"hotkey\":\"\xff\"}", "it is not UTF-8 text"},
  };
  // The user's own file lies in a different place when signed in, and both places have to give the
  // same protection.
  for (bool signed_in : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (signed_in ? ", signed in" : ", signed out"));
      DataFixture f;
      if (signed_in) f.sign_in("u1");
      fs::path file = signed_in ? f.users() / "u1" / "config.json" : f.signed_out() / "config.json";
      write_file(file, c.text);
      // A good file in the working folder is no way around it.
      write_file(f.work() / "config.json", R"({"hotkey":"F9","provider_defaults_version":5})");

      auto loaded = config::load_checked(f.host);
      ASSERT_TRUE(loaded.problem);
      EXPECT_EQ(loaded.problem->path, file);
      EXPECT_TRUE(loaded.problem->reason.starts_with(c.reason)) << loaded.problem->reason;
      EXPECT_EQ(loaded.path, file);
      // Nothing is salvaged from a file that fails: the first case has a valid hotkey F5, yet the
      // defaults are returned.
      EXPECT_EQ(loaded.config.hotkey, "CmdOrCtrl+Shift+Space");
      // The count is exact, so the same fault must not be logged twice during one load.
      EXPECT_EQ(f.count_prefix("[zenuk] cannot read config at " + file.string() + ": " + c.reason), 1);

      // The problem has to go into the state along with the record. It is what makes the save
      // below refuse with the same text that problem_text gives.
      f.host.manage(ConfigState{loaded.config, loaded.path, loaded.problem});
      auto saved = config::persist_config(f.host, f.config_state());
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), config::problem_text(*loaded.problem));
      EXPECT_NE(saved.error().find(file.string()), std::string::npos);
      EXPECT_FALSE(config::ensure_readable(f.host, f.config_state()));
      EXPECT_EQ(read_file(file), c.text);
      // Even with the state's mark gone, the file itself refuses a save.
      f.config_state().replace_with_path(ZenukConfig{}, file);
      // Setting the state without a problem removes the mark, so this refusal comes from the save
      // reading the existing file before it merges into it.
      auto again = config::persist_config(f.host, f.config_state());
      ASSERT_FALSE(again);
      EXPECT_NE(again.error().find(c.reason), std::string::npos) << again.error();
      EXPECT_EQ(read_file(file), c.text);
    }
  }
}

TEST(ConfigLoad, ARepairedFileIsReadAgainAndAnEmptyOneIsNoProblem) {
  DataFixture f;
  f.sign_in("u1");
  fs::path file = f.users() / "u1" / "config.json";
  write_file(file, R"({"hotkey":"F5","noise_removal":"yes","provider_defaults_version":5})");
  auto loaded = config::load_checked(f.host);
  ASSERT_TRUE(loaded.problem);
  f.host.manage(ConfigState{loaded.config, loaded.path, loaded.problem});
  // Each call reads the file again, so it keeps failing until the file itself has been repaired.
  EXPECT_FALSE(config::ensure_readable(f.host, f.config_state()));

  write_file(file, R"({"hotkey":"F5","noise_removal":true,"provider_defaults_version":5})");
  // Once the file reads well, the call puts its record into the state and drops the problem, and
  // after that saving works again. The values now come from the file, F5 among them, and not from
  // the defaults that stood in for it.
  ASSERT_TRUE(config::ensure_readable(f.host, f.config_state()));
  EXPECT_EQ(f.config_state().load_problem(), std::nullopt);
  EXPECT_EQ(f.config_state().snapshot().hotkey, "F5");
  EXPECT_TRUE(f.config_state().snapshot().noise_removal);
  EXPECT_TRUE(f.logged(Out, "[zenuk] config at " + file.string() + " can be read again"));
  EXPECT_TRUE(config::persist_config(f.host, f.config_state()));

  // An empty file holds nothing: the defaults take its place and are saved.
  write_file(file, "  \n");
  // A blank file counts as absent, although ZenukConfig::from_json_text would refuse the same
  // text. There is nothing in it to lose, so writing over it is allowed.
  auto empty = config::load_checked(f.host);
  EXPECT_EQ(empty.problem, std::nullopt);
  f.config_state().replace_with_path(empty.config, empty.path);
  EXPECT_TRUE(config::persist_config(f.host, f.config_state()));
  EXPECT_TRUE(ZenukConfig::from_json_text(read_file(file)));
}

TEST(ConfigLoad, DeepNestingMakesTheFileUnreadableNotACrash) {
  DataFixture f;
  fs::path deep = f.signed_out() / "config.json";
  const std::string text =
      R"({"hotkey":"F7","extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // 100000 open brackets could exhaust the stack of a reader that recursed without a limit.
  // Nesting stops at 256 levels, even though the deep value belongs to a key that would be
  // skipped.
  write_file(deep, text);
  auto loaded = config::load_checked(f.host);
  EXPECT_EQ(loaded.config.hotkey, "CmdOrCtrl+Shift+Space");
  EXPECT_TRUE(f.logged(
      Err, "[zenuk] failed to parse config at " + deep.string() + ": nesting deeper than 256 levels"));
  ASSERT_TRUE(loaded.problem);
  EXPECT_EQ(loaded.problem->reason, "it is not valid JSON (nesting deeper than 256 levels)");

  // A save never merges into such a file either.
  f.register_config({}, deep);
  // This state was registered without a problem, so the depth limit has to apply again when the
  // save reads the file it would merge into.
  auto saved = config::persist_config(f.host, f.config_state());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("nesting deeper than 256 levels"), std::string::npos) << saved.error();
  EXPECT_EQ(read_file(deep), text);
}

TEST(ConfigLoad, ABundleFolderIsReadButNeverWritten) {
  DataFixture f;
  fs::path resources = f.dir.path() / "Q.app" / "Contents" / "Resources";
  fs::create_directories(resources);
  // Makes the bundle folder the working folder, which turns its config.json into a candidate for a
  // signed-out load.
  fs::current_path(resources);
  write_file(resources / "config.json", R"({"hotkey":"F9"})");
  auto [config, path] = config::load(f.host);
  EXPECT_EQ(config.hotkey, "F9");
  // The record comes from the bundle, but its save path is the user's, because a path inside a
  // bundle counts as unwritable.
  EXPECT_EQ(path, f.signed_out() / "config.json");
  // Migrated from level 0, so written, but to the user path.
  EXPECT_EQ(read_file(resources / "config.json"), R"({"hotkey":"F9"})");
  // The text has no level and so reads as 0. The migration changes the record and writes it at
  // once, which creates the user's file.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(f.logged(Out, "[zenuk] migrated provider defaults (v5) in " + path.string()));
}

TEST(ConfigLoad, SignedInReadsOnlyTheUsersFile) {
  DataFixture f;
  f.sign_in("u1");
  write_file(f.work() / "config.json", R"({"hotkey":"F5"})");
  auto [config, path] = config::load(f.host);
  // With a user signed in, the working folder is not searched at all: F5 is ignored and the
  // default is used, even though the user has no file yet.
  EXPECT_EQ(config.hotkey, "CmdOrCtrl+Shift+Space");
  EXPECT_EQ(path, f.users() / "u1" / "config.json");

  write_file(path, R"({"hotkey":"F6","provider_defaults_version":5})");
  auto [again, again_path] = config::load(f.host);
  EXPECT_EQ(again.hotkey, "F6");
}

TEST(ConfigLoad, OldFileWithOperatorFieldsIsMigratedAndScrubbed) {
  DataFixture f;
  fs::path file = f.signed_out() / "config.json";
  Profile stored;
  // The prompt goes through a JSON dump so that its newlines and quotes are escaped inside the
  // hand-written text.
  write_file(file, R"({"hotkey":"F5","openai_api_key":"sk-secret","sarvam_api_key":"old","extra":1,
    "profiles":[{"id":"p1","name":"Work","llm_provider":"openai","llm_model":"gpt-4o-mini",
    "stt_provider":"whisper","temperature":0.9,"stt_mode":"x","prompt_template":)" +
                       nlohmann::json(config::builtin_prompts()[0]).dump() + "}]}");
  auto [config, path] = config::load(f.host);
  EXPECT_EQ(path, file);
  EXPECT_EQ(config.openai_api_key, "");
  // Level 0 means the full reset: whisper and gpt-4o-mini give way to the product's choices, and
  // the stored built-in prompt is emptied.
  EXPECT_EQ(config.provider_defaults_version, 5u);
  ASSERT_EQ(config.profiles.size(), 1u);
  EXPECT_EQ(config.profiles[0].llm_model, "gpt-4.1");
  EXPECT_EQ(config.profiles[0].stt_provider, "elevenlabs");
  EXPECT_EQ(config.profiles[0].stt_model, "scribe_v2");
  EXPECT_EQ(config.profiles[0].prompt_template, "");
  EXPECT_EQ(config.active_profile_id, "p1");
  EXPECT_TRUE(f.logged(Out, "[quorvel] scrubbed operator secrets/models from cloud config " + file.string()));

  auto written = nlohmann::json::parse(read_file(file));
  // Known operator keys and the old sarvam_api_key are removed from the file, while a key the
  // program doesn't know, such as extra, survives.
  EXPECT_FALSE(written.contains("openai_api_key"));
  EXPECT_FALSE(written.contains("sarvam_api_key"));
  EXPECT_EQ(written["extra"], 1);
  EXPECT_EQ(written["provider_defaults_version"], 5);
  // Eight keys per profile remain. Providers, models, temperature and max_tokens are operator
  // fields and are not stored, and the unknown stt_mode goes too: inside profiles unknown keys are
  // not kept.
  EXPECT_EQ(written["profiles"][0].size(), 8u);
  EXPECT_FALSE(written["profiles"][0].contains("stt_mode"));
  // The file was there before, so it keeps its mode.
  EXPECT_EQ(mode_of(file), 0644u);
}

TEST(ConfigLoad, RewriteTriggers) {
  struct Case {
    const char* label;
    const char* text;
    const char* line;  // nullptr: not rewritten
  };
  // A missing level alone gives the migration message. An operator field in the file, even an
  // empty key or a temperature equal to the default, gives the scrub message instead. The mere
  // presence of the field counts, not its value.
  const Case cases[] = {
      {"clean current file", R"({"provider_defaults_version":5,"profiles":[{"id":"a"}]})", nullptr},
      {"no level, no operator keys", R"({"profiles":[{"id":"a"}]})",
       "[zenuk] migrated provider defaults (v5) in "},
      {"temperature in a profile",
       R"({"provider_defaults_version":5,"profiles":[{"id":"a","temperature":0.3}]})",
       "[quorvel] scrubbed operator secrets/models from cloud config "},
      {"empty provider key", R"({"provider_defaults_version":5,"openai_api_key":""})",
       "[quorvel] scrubbed operator secrets/models from cloud config "},
      {"removed provider",
       R"({"provider_defaults_version":5,"profiles":[{"id":"a","stt_provider":"sarvam"}]})",
       "[quorvel] scrubbed operator secrets/models from cloud config "},
  };
  for (const auto& c : cases) {
    DataFixture f;
    fs::path file = f.signed_out() / "config.json";
    write_file(file, c.text);
    (void)config::load(f.host);
    if (c.line == nullptr) {
      EXPECT_EQ(read_file(file), c.text) << c.label;
      EXPECT_EQ(f.count_prefix("[zenuk] migrated"), 0) << c.label;
      EXPECT_EQ(f.count_prefix("[quorvel] scrubbed"), 0) << c.label;
    } else {
      // Both messages follow a rewrite, so the text on disk must differ as well as the log line
      // being there.
      EXPECT_NE(read_file(file), c.text) << c.label;
      EXPECT_TRUE(f.logged(Out, c.line + file.string())) << c.label;
    }
  }
}

TEST(ConfigLoad, FailedRewriteKeepsTheRepairedRecord) {
  DataFixture f;
  // Found in a bundle, so saved to the user path, where a folder is in the way.
  fs::path resources = f.dir.path() / "Q.app" / "Contents" / "Resources";
  write_file(resources / "config.json", R"({"hotkey":"F5","openai_api_key":"sk"})");
  fs::current_path(resources);
  fs::path user_path = f.signed_out() / "config.json";
  // A folder with the file's own name makes the write fail on any system, whatever rights the test
  // runs with.
  fs::create_directories(user_path);
  auto [config, path] = config::load(f.host);
  EXPECT_EQ(path, user_path);
  // The failed write is only logged: the caller still gets the values from the bundle, migrated
  // and with the key emptied.
  EXPECT_EQ(config.hotkey, "F5");
  EXPECT_EQ(config.openai_api_key, "");
  EXPECT_EQ(config.provider_defaults_version, 5u);
  // What follows the second path is the system's own error text, so only the part before it is
  // compared.
  EXPECT_TRUE(f.logs.has_prefix(Err, "[zenuk] failed to persist config update to " + user_path.string() +
                                         ": write " + user_path.string() + ": "));
  // The scrub message is logged only after a successful write, so it must not appear here.
  EXPECT_EQ(f.count_prefix("[quorvel] scrubbed"), 0);
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(f.signed_out()))
    EXPECT_EQ(entry.path().filename(), "config.json");
}

// --- Persist -------------------------------------------------------------------

TEST(ConfigPersist, KeepsUnknownKeysStripsOperatorFieldsAndSortsKeys) {
  DataFixture f;
  fs::path file = f.signed_out() / "config.json";
  // Mixes keys the program doesn't know (zeta, alpha) with an operator key, an outdated hotkey and
  // a profile that the record no longer has.
  write_file(file, R"({"zeta":{"b":1,"a":[{"y":1,"x":2}]},"sarvam_api_key":"k","hotkey":"old","alpha":true,
                       "profiles":[{"id":"old","unknown":1}]})");
  ZenukConfig c;
  c.groq_api_key = "gsk";
  c.profiles = {Profile{.id = "p1",
                        .name = "Wörk",
                        .kind = "system",
                        .catalog_slug = "email",
                        .llm_model = "gpt-x",
                        .temperature = 0.9,
                        .prompt_template = "line1\n\"q\""}};
  c.active_profile_id = "p1";
  f.register_config(c, file);

  auto written = config::persist_config(f.host, f.config_state());
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, file);
  // Every object is sorted, the nested ones under zeta too, with an indent of two spaces and no
  // newline at the end. Known keys take the record's values, zeta and alpha stay, and the profile
  // list is replaced as a whole, so the old profile and its unknown key are gone.
  EXPECT_EQ(read_file(file), R"({
  "active_profile_id": "p1",
  "alpha": true,
  "cancel_hotkey": "Escape",
  "copy_instead_of_paste": false,
  "dictation_sounds": true,
  "hotkey": "CmdOrCtrl+Shift+Space",
  "input_device": "",
  "language": "auto",
  "noise_removal": false,
  "polish_hotkey": "CmdOrCtrl+Shift+E",
  "profiles": [
    {
      "catalog_slug": "email",
      "id": "p1",
      "kind": "system",
      "language": "auto",
      "name": "Wörk",
      "output_mode": "same_language",
      "prompt_template": "line1\n\"q\"",
      "tone": "professional"
    }
  ],
  "provider_defaults_version": 5,
  "push_to_talk_hotkey": "AltRight",
  "recording_mode": "both",
  "tone": "professional",
  "zeta": {
    "a": [
      {
        "x": 2,
        "y": 1
      }
    ],
    "b": 1
  }
})");
  // Provider keys never survive a persist, in memory either; the rest stays.
  auto after = f.config_state().snapshot();
  // Emptied in memory as well as left out of the file. The model gpt-x is missing from the file
  // too but stays in memory, so the running program keeps it until the next load.
  EXPECT_EQ(after.groq_api_key, "");
  EXPECT_EQ(after.profiles[0].llm_model, "gpt-x");
  EXPECT_EQ(f.config_state().save_path(), file);

  // Read back: operator fields at their defaults, everything else kept.
  auto [loaded, path] = config::load(f.host);
  // The model and temperature were never written, so a load gives their defaults; the other fields
  // have to match what was saved.
  Profile want = c.profiles[0];
  want.llm_model = "gpt-4.1";
  want.temperature = 0.3;
  EXPECT_EQ(loaded.profiles, std::vector<Profile>{want});
}

TEST(ConfigPersist, RefusesToMergeIntoAFileThatIsNotAConfiguration) {
  // Three ways to fail: broken syntax, a root that is no object, and a known key with a value of
  // the wrong type. The state has no problem set, so each refusal comes from the check made while
  // saving.
  for (const char* existing : {"{\"hotkey\": oops", "[1,2]", "{\"copy_instead_of_paste\":1}"}) {
    SCOPED_TRACE(existing);
    DataFixture f;
    fs::path file = f.signed_out() / "config.json";
    write_file(file, existing);
    f.register_config({}, file);
    auto r = config::persist_config(f.host, f.config_state());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Your settings could not be read from " + file.string() + ": "))
        << r.error();
    EXPECT_EQ(read_file(file), existing);
  }
  // Blank text counts as no file.
  EXPECT_TRUE(config::merge_full_config(std::string(" \n"), ZenukConfig{}));
  // The record reader accepts arrays as positional fields, but a merge has to match keys by name
  // and therefore needs an object at the root.
  EXPECT_EQ(config::merge_full_config(std::string("[1]"), ZenukConfig{}).error(),
            "config.json root must be an object");
}

TEST(ConfigPersist, AFailedSaveKeepsTheChangeInMemory) {
  DataFixture f;
  // A plain file where the save path needs a folder makes the save fail before config.json could
  // be created.
  write_file(f.work() / "blocker", "a file, not a folder");
  fs::path file = f.work() / "blocker" / "config.json";
  f.register_config({}, file);
  {
    // The record is changed directly, so its mutex has to be held. The inner block releases it
    // before persist_config works on the same state.
    std::lock_guard lock(f.config_state().config_mutex);
    f.config_state().config.hotkey = "F12";
  }
  auto r = config::persist_config(f.host, f.config_state());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // The change is not rolled back, so a later save that succeeds can still write it.
  EXPECT_EQ(f.config_state().snapshot().hotkey, "F12");
  EXPECT_EQ(f.config_state().save_path(), file);
}

TEST(ConfigPersist, ReadOnlySavePathFallsBackToTheUserPath) {
  DataFixture f;
  f.sign_in("u2");
  // A save path in the root folder counts as unwritable, so the save turns to the signed-in user's
  // file and stores that as the new save path. Later saves then go there directly.
  f.register_config({}, "/config.json");
  auto r = config::persist_config(f.host, f.config_state());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, f.users() / "u2" / "config.json");
  EXPECT_EQ(f.config_state().save_path(), *r);
  EXPECT_TRUE(
      f.logged(Err, "[zenuk] refusing to write config to read-only path /config.json; using app config dir"));
  // The user's folder did not exist before this save, and it is created for the owner alone.
  EXPECT_EQ(mode_of(f.users() / "u2"), 0700u);
}

TEST(ConfigPersist, AWorkingFolderKeepsItsPermissions) {
  DataFixture f;
  // Sets the mode outright so that the result doesn't depend on the umask of the test run.
  fs::permissions(f.work(), fs::perms(0755), fs::perm_options::replace);
  fs::path file = f.work() / "config.json";
  write_file(file, "{}");
  fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
  f.register_config({}, file);
  ASSERT_TRUE(config::persist_config(f.host, f.config_state()));
  // The owner-only mode belongs to the program's own user folders. A working folder may be
  // someone's project, so neither it nor the existing file may be tightened by a save.
  EXPECT_EQ(mode_of(f.work()), 0755u);
  EXPECT_EQ(mode_of(file), 0644u);
}

}  // namespace
}  // namespace quorvel
