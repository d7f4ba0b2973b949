/*
 * Pins down how JSON text becomes a ZenukConfig or a Profile and how both are written again.
 * Table-driven cases pass text to the reader and compare either the resulting record or the whole
 * error message. Separate loops then try every key with null, and the configuration's keys with a
 * wrong type as well. Records are also written and read back, which must give an equal record. No
 * files are used; everything happens on strings in memory.
 */
#include "data/config.hpp"
#include "support/json_read.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quorvel {
namespace {

// The record a reader returns for an object without keys. It differs from a default-constructed
// ZenukConfig in one field: a missing provider_defaults_version reads as 0, not as the current
// level, so a file that never stored a level is still seen as due for migration.
ZenukConfig missing_key_defaults() {
  ZenukConfig c;
  c.provider_defaults_version = 0;
  return c;
}

// One row of the table. The error is compared as a whole string, so a change of wording in the
// reader shows up here.
struct ConfigCase {
  const char* label;
  const char* text;
  const char* error;  // nullptr: the read succeeds and `check` holds
  std::function<void(const ZenukConfig&)> check = nullptr;
};

TEST(ConfigRecord, ReadsAndRefuses) {
  const ConfigCase cases[] = {
      {"empty object is the missing-key record", "{}", nullptr,
       [](const ZenukConfig& c) { EXPECT_EQ(c, missing_key_defaults()); }},
      {"only hotkey", R"({"hotkey":"F5"})", nullptr,
       [](const ZenukConfig& c) {
         // Starts from the missing-key record because ZenukConfig{} carries the current defaults
         // level and would not compare equal.
         ZenukConfig want = missing_key_defaults();
         want.hotkey = "F5";
         EXPECT_EQ(c, want);
         EXPECT_TRUE(c.dictation_sounds);
         EXPECT_FALSE(c.copy_instead_of_paste);
       }},
      {"version 0", R"({"provider_defaults_version":0})", nullptr,
       [](const ZenukConfig& c) { EXPECT_EQ(c.provider_defaults_version, 0u); }},
      {"version max", R"({"provider_defaults_version":4294967295})", nullptr,
       [](const ZenukConfig& c) { EXPECT_EQ(c.provider_defaults_version, 4294967295u); }},
      {"version fraction", R"({"provider_defaults_version":5.0})",
       "invalid type: floating point `5.0`, expected u32"},
      {"version exponent", R"({"provider_defaults_version":5e0})",
       "invalid type: floating point `5.0`, expected u32"},
      {"version negative", R"({"provider_defaults_version":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"version too large", R"({"provider_defaults_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"version quoted", R"({"provider_defaults_version":"5"})", "invalid type: string \"5\", expected u32"},
      {"input_device null", R"({"input_device":null})", "invalid type: null, expected a string"},
      {"noise_removal as string", R"({"noise_removal":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"legacy and capitalised keys skipped", R"({"sarvam_api_key":"k","Hotkey":"F6"})", nullptr,
       [](const ZenukConfig& c) { EXPECT_EQ(c.hotkey, "CmdOrCtrl+Shift+Space"); }},
      {"unknown nested values skipped", R"({"extra":{"a":[1,{"b":null}]},"more":[[],{}],"x":null})", nullptr,
       [](const ZenukConfig& c) { EXPECT_EQ(c, missing_key_defaults()); }},
      {"operator keys are read (load clears them)", R"({"openai_api_key":"sk-1","soniox_api_key":""})",
       nullptr, [](const ZenukConfig& c) { EXPECT_EQ(c.openai_api_key, "sk-1"); }},
      {"repeated key", R"({"hotkey":"F5","hotkey":"F5"})", "duplicate field `hotkey`"},
      {"repeated profiles", R"({"profiles":[],"profiles":[]})", "duplicate field `profiles`"},
      {"empty array", "[]", nullptr, [](const ZenukConfig& c) { EXPECT_EQ(c, missing_key_defaults()); }},
      {"positional array", R"(["F5","toggle"])", nullptr,
       [](const ZenukConfig& c) {
         // An array fills the fields in declaration order, and fields past its end keep their
         // defaults. Two items set hotkey and recording_mode; the third field,
         // push_to_talk_hotkey, stays AltRight.
         EXPECT_EQ(c.hotkey, "F5");
         EXPECT_EQ(c.recording_mode, "toggle");
         EXPECT_EQ(c.push_to_talk_hotkey, "AltRight");
       }},
      {"positional array with every field",
       R"(["a","b","c","d","e","","","","","","de","casual",true,true,false,"mic",[],"p1",3])", nullptr,
       [](const ZenukConfig& c) {
         EXPECT_EQ(c.tone, "casual");
         // The three switches sit in slots 13 to 15 and hold true, true, false. Because only the
         // last is false, a swap of dictation_sounds with a neighbour would be noticed. Reordering
         // the fields of the record changes what such arrays mean.
         EXPECT_FALSE(c.dictation_sounds);
         EXPECT_EQ(c.input_device, "mic");
         EXPECT_EQ(c.active_profile_id, "p1");
         EXPECT_EQ(c.provider_defaults_version, 3u);
       }},
      {"positional wrong type", R"([1])", "invalid type: integer `1`, expected a string"},
      {"array of 20", R"(["","","","","","","","","","","","",false,false,false,"",[],"",0,0])",
       "invalid length 20, expected struct ZenukConfig with 19 elements"},
      {"not a record", R"("x")", "invalid type: string \"x\", expected struct ZenukConfig"},
      {"number", "5", "invalid type: integer `5`, expected struct ZenukConfig"},
      {"null", "null", "invalid type: null, expected struct ZenukConfig"},
      {"profiles not a list", R"({"profiles":{}})", "invalid type: map, expected a sequence"},
      {"one malformed profile fails the read", R"({"profiles":[{"name":"a"},{"name":5}]})",
       "invalid type: integer `5`, expected a string"},
      {"profile not a record", R"({"profiles":["x"]})",
       "invalid type: string \"x\", expected struct Profile"},
      {"repeated key inside a profile", R"({"profiles":[{"tone":"a","tone":"b"}]})",
       "duplicate field `tone`"},
      {"profiles keep their order", R"({"profiles":[{"id":"b"},{"id":"a"}]})", nullptr,
       [](const ZenukConfig& c) {
         // Stops the case here if the count is wrong, since the indexing below has no bounds
         // check. The ids are given as b, a to show that the list isn't sorted.
         ASSERT_EQ(c.profiles.size(), 2u);
         EXPECT_EQ(c.profiles[0].id, "b");
         EXPECT_EQ(c.profiles[1].id, "a");
       }},
  };
  for (const auto& c : cases) {
    auto r = ZenukConfig::from_json_text(c.text);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the assertion fails, so r.error() is read only
      // on a result that really holds an error.
      ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error();
      // An empty std::function throws when called, so a row without a check counts as passed once
      // the read succeeds.
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error(), c.error) << c.label;
    }
  }
}

TEST(ConfigRecord, EveryKeyRefusesNullAndTheWrongType) {
  // The wrong value is raw JSON pasted behind the colon, so a string has to bring its own quotes:
  // \"yes\" here becomes {"noise_removal":"yes"} in the text that is read.
  struct Key {
    const char* name;
    const char* wrong;
    const char* expected;
  };
  const char* text_fields[] = {"hotkey",         "recording_mode",     "push_to_talk_hotkey",
                               "cancel_hotkey",  "polish_hotkey",      "anthropic_api_key",
                               "openai_api_key", "elevenlabs_api_key", "groq_api_key",
                               "soniox_api_key", "language",           "tone",
                               "input_device",   "active_profile_id"};
  // Filled in a fixed order: 14 text keys, 3 switches, the profiles list, then the level. The
  // nulls table further down is matched by index, so a new key has to go into the same place in
  // both.
  std::vector<Key> keys;
  for (const char* k : text_fields) keys.push_back({k, "1", "invalid type: integer `1`, expected a string"});
  for (const char* k : {"copy_instead_of_paste", "noise_removal", "dictation_sounds"})
    keys.push_back({k, "\"yes\"", "invalid type: string \"yes\", expected a boolean"});
  keys.push_back({"profiles", "\"x\"", "invalid type: string \"x\", expected a sequence"});
  keys.push_back({"provider_defaults_version", "true", "invalid type: boolean `true`, expected u32"});
  // 14 + 3 + 1 + 1 = 19, the same as the number of fields in the record. A mismatch stops the test
  // before nulls[i] could be read out of range.
  ASSERT_EQ(keys.size(), 19u);

  // The type named in the null error for each key, parallel to keys: indexes 0 to 13 are strings,
  // 14 to 16 booleans, 17 the sequence and 18 the u32.
  const std::string nulls[] = {"a string",  "a string",  "a string",   "a string", "a string",
                               "a string",  "a string",  "a string",   "a string", "a string",
                               "a string",  "a string",  "a string",   "a string", "a boolean",
                               "a boolean", "a boolean", "a sequence", "u32"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& k = keys[i];
    auto wrong = ZenukConfig::from_json_text(std::string("{\"") + k.name + "\":" + k.wrong + "}");
    ASSERT_FALSE(wrong) << k.name;
    EXPECT_EQ(wrong.error(), k.expected) << k.name;
    // Null is not the same as absent: leaving a key out gives its default, while an explicit null
    // is refused for every key.
    auto null = ZenukConfig::from_json_text(std::string("{\"") + k.name + "\":null}");
    ASSERT_FALSE(null) << k.name;
    EXPECT_EQ(null.error(), "invalid type: null, expected " + nulls[i]) << k.name;
  }
}

TEST(ConfigRecord, SyntaxErrorsFail) {
  // Covers empty and blank text, a second value after the first, a trailing comma, a comment and
  // an unclosed object. Blank text is an error at this level, although the file loader treats a
  // blank file as holding nothing.
  for (const char* text : {"", "   \n", "{} {}", "{\"hotkey\":\"a\",}", "/* c */ {}", "{\"hotkey\":\"a\""}) {
    auto r = ZenukConfig::from_json_text(text);
    ASSERT_FALSE(r) << text;
    // Requires only that the message gives a position, which leaves the rest of the parser's
    // wording free.
    EXPECT_NE(r.error().find("line"), std::string::npos) << r.error();
  }
}

TEST(ConfigRecord, ObjectValueHasAllKeysSorted) {
  ZenukConfig c;
  c.profiles.push_back(Profile{.id = "p1", .name = "Work"});
  // nlohmann::json keeps object members in a map ordered by key, so iterating over items() gives
  // the sorted order expected below. The key list also shows that operator fields are still
  // present in this form; they are removed later, when a file is saved.
  nlohmann::json j = c.to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"active_profile_id", "anthropic_api_key", "cancel_hotkey",
                                            "copy_instead_of_paste", "dictation_sounds", "elevenlabs_api_key",
                                            "groq_api_key", "hotkey", "input_device", "language",
                                            "noise_removal", "openai_api_key", "polish_hotkey", "profiles",
                                            "provider_defaults_version", "push_to_talk_hotkey",
                                            "recording_mode", "soniox_api_key", "tone"}));
  std::vector<std::string> profile_keys;
  for (auto& [k, v] : j["profiles"][0].items()) profile_keys.push_back(k);
  EXPECT_EQ(profile_keys,
            (std::vector<std::string>{"catalog_slug", "id", "kind", "language", "llm_model", "llm_provider",
                                      "max_tokens", "name", "output_mode", "prompt_template", "stt_model",
                                      "stt_provider", "temperature", "tone"}));
  // Written and read back, the record is the same.
  auto back = ZenukConfig::from_json_text(j.dump());
  // The written text contains the current defaults level, so the record read back equals c itself
  // and not the missing-key record.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
}

TEST(ConfigRecord, DefaultFunctionsMatchTheRecord) {
  // Each default exists twice, as a function and as a field initialiser. Comparing the two makes a
  // change to just one of them fail.
  ZenukConfig c;
  Profile p;
  EXPECT_EQ(config::default_hotkey(), c.hotkey);
  EXPECT_EQ(config::default_recording_mode(), c.recording_mode);
  EXPECT_EQ(config::default_ptt_hotkey(), c.push_to_talk_hotkey);
  EXPECT_EQ(config::default_cancel_hotkey(), c.cancel_hotkey);
  EXPECT_EQ(config::default_polish_hotkey(), c.polish_hotkey);
  EXPECT_EQ(config::default_language(), c.language);
  EXPECT_EQ(config::default_tone(), c.tone);
  EXPECT_EQ(config::default_profile_kind(), p.kind);
  EXPECT_EQ(config::default_stt_provider(), p.stt_provider);
  EXPECT_EQ(config::default_stt_model(), p.stt_model);
  EXPECT_EQ(config::default_output_mode(), p.output_mode);
  EXPECT_EQ(config::default_llm_provider(), p.llm_provider);
  EXPECT_EQ(config::default_llm_model(), p.llm_model);
  // A record built in memory starts at the current level, so migration has no level to raise,
  // unlike one read from text without the key.
  EXPECT_EQ(c.provider_defaults_version, config::PROVIDER_DEFAULTS_VERSION);
}

// Same layout as ConfigCase: a null error means the read has to succeed, and the check then runs
// on the profile.
struct ProfileCase {
  const char* label;
  const char* text;
  const char* error;
  std::function<void(const Profile&)> check = nullptr;
};

// Chains the strict parse and the record reader, so a syntax error and a wrong field both come
// back as a failed Result with its message.
Result<Profile> profile_from_text(std::string_view text) {
  auto json = json_read::parse_strict(text);
  if (!json) return fail(json.error());
  return Profile::from_json(*json);
}

TEST(ProfileRecord, ReadsAndRefuses) {
  const ProfileCase cases[] = {
      {"empty object", "{}", nullptr,
       [](const Profile& p) {
         // A profile has no level field, so here an empty object does equal a default-constructed
         // record.
         EXPECT_EQ(p, Profile{});
         EXPECT_EQ(p.kind, "custom");
         EXPECT_EQ(p.stt_provider, "elevenlabs");
         EXPECT_EQ(p.stt_model, "scribe_v2");
         EXPECT_EQ(p.llm_model, "gpt-4.1");
         EXPECT_EQ(p.temperature, 0.3);
         EXPECT_EQ(p.max_tokens, 1024u);
       }},
      {"stored keys only", R"({"catalog_slug":"","id":"p1","kind":"system","language":"de","name":"N",
          "output_mode":"same_language","prompt_template":"","tone":"casual"})",
       nullptr,
       [](const Profile& p) {
         // The text holds the eight keys that a saved config.json keeps for a profile. The
         // provider, model, temperature and token fields are left out of it and must come back as
         // defaults.
         Profile want{.id = "p1", .name = "N", .kind = "system", .language = "de", .tone = "casual"};
         EXPECT_EQ(p, want);
       }},
      {"integer temperature", R"({"temperature":1})", nullptr,
       [](const Profile& p) { EXPECT_EQ(p.temperature, 1.0); }},
      {"quoted temperature", R"({"temperature":"0.3"})", "invalid type: string \"0.3\", expected f64"},
      {"fractional max_tokens", R"({"max_tokens":1024.0})",
       "invalid type: floating point `1024.0`, expected u32"},
      {"negative max_tokens", R"({"max_tokens":-1})", "invalid value: integer `-1`, expected u32"},
      {"huge max_tokens", R"({"max_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"legacy and capitalised keys skipped", R"({"stt_mode":"batch","ID":"x"})", nullptr,
       [](const Profile& p) { EXPECT_EQ(p, Profile{}); }},
      {"null prompt", R"({"prompt_template":null})", "invalid type: null, expected a string"},
      {"empty prompt", R"({"prompt_template":""})", nullptr,
       [](const Profile& p) { EXPECT_EQ(p.prompt_template, ""); }},
      {"positional", R"(["p1","Work"])", nullptr,
       [](const Profile& p) {
         // The first two slots are id and name. Tone is the last of the fourteen fields, so its
         // default shows that a short array leaves the tail alone.
         EXPECT_EQ(p.id, "p1");
         EXPECT_EQ(p.name, "Work");
         EXPECT_EQ(p.tone, "professional");
       }},
      {"positional 15", R"(["","","","","","","","","","",0.3,1,"","",""])",
       "invalid length 15, expected struct Profile with 14 elements"},
      {"repeated key", R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {"not a record", "true", "invalid type: boolean `true`, expected struct Profile"},
      {"name as number", R"({"name":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = profile_from_text(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error();
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error(), c.error) << c.label;
    }
  }
}

TEST(ProfileRecord, EveryKeyRefusesNull) {
  for (const char* key :
       {"id", "name", "kind", "catalog_slug", "stt_provider", "stt_model", "language", "output_mode",
        "llm_provider", "llm_model", "temperature", "max_tokens", "prompt_template", "tone"}) {
    auto r = profile_from_text(std::string("{\"") + key + "\":null}");
    ASSERT_FALSE(r) << key;
    // Only the prefix is compared because the expected type differs by key: a string for most, f64
    // for temperature, u32 for max_tokens.
    EXPECT_TRUE(r.error().starts_with("invalid type: null, expected ")) << key << ": " << r.error();
  }
}

TEST(ProfileRecord, CompactTextKeepsDeclarationOrder) {
  Profile p{.id = "p_1_0", .name = "Wörk \"q\"", .prompt_template = "a\\b\nc"};
  EXPECT_EQ(
      p.to_compact_json(),
      R"({"id":"p_1_0","name":"Wörk \"q\"","kind":"custom","catalog_slug":"","stt_provider":"elevenlabs",)"
      R"("stt_model":"scribe_v2","language":"auto","output_mode":"same_language","llm_provider":"openai",)"
      R"("llm_model":"gpt-4.1","temperature":0.3,"max_tokens":1024,"prompt_template":"a\\b\nc",)"
      R"("tone":"professional"})");
  auto back = profile_from_text(p.to_compact_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace quorvel
