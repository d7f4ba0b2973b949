/*
 * Checks both directions of preference syncing as plain calls on values, with no fixture, files or
 * network. Going out, put_body_from_config turns a local config into a body, dropping unusable
 * profiles and cleaning the rest, and to_json writes it as text. Coming in, read_response parses a
 * reply strictly but leaves its texts uncut, and profile_from_synced then trims, defaults and
 * limits each profile it is given. Because reading does not apply the limits, a received profile
 * has to pass through that last step before its texts can be relied on to be short enough.
 */
#include "account/desktop_prefs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

using namespace std::string_literals;

// times counts pieces, not bytes: 50 copies of a four-byte character make 200 bytes, which is how
// the tests tell limits in code points from limits in bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Fields other than id and name keep the defaults of Profile, and several expectations below
// depend on them, such as kind "custom" and language "auto".
Profile profile(std::string id, std::string name) {
  Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

// With active left out, the active id is empty and matches no usable profile.
ZenukConfig config_with(std::vector<Profile> profiles, std::string active = "") {
  ZenukConfig c;
  c.profiles = std::move(profiles);
  c.active_profile_id = std::move(active);
  return c;
}

TEST(DesktopPrefsText, CutsWholeCodePoints) {
  EXPECT_EQ(desktop_prefs::first_chars("abcdef", 3), "abc");
  EXPECT_EQ(desktop_prefs::first_chars("ab", 3), "ab");
  // Each of these characters takes two bytes in UTF-8, so a limit of 2 counted in bytes would
  // return one instead of two. In the next check a byte limit of 1 would split a four-byte
  // character and leave invalid text.
  EXPECT_EQ(desktop_prefs::first_chars("\u00E9\u00E9\u00E9", 2), "\u00E9\u00E9");
  EXPECT_EQ(desktop_prefs::first_chars("\U0001F600\U0001F600", 1), "\U0001F600");
  EXPECT_EQ(desktop_prefs::first_chars("", 5), "");
}

// A profile needs both an id and a name that are not blank, and when none is left there is no body
// at all, not one with an empty list. U+3000 is a wide space outside ASCII, so the blank check on
// ids has to know Unicode white space.
TEST(DesktopPrefsBody, NoBodyWithoutASyncableProfile) {
  EXPECT_FALSE(desktop_prefs::put_body_from_config(config_with({profile("p_1", "  ")}), "macos"));
  EXPECT_FALSE(desktop_prefs::put_body_from_config(config_with({profile("", "Work")}), "macos"));
  EXPECT_FALSE(desktop_prefs::put_body_from_config(config_with({profile("\u3000", "Work")}), "macos"));
  EXPECT_FALSE(desktop_prefs::put_body_from_config(config_with({}), "macos"));
}

TEST(DesktopPrefsBody, ProfileFieldsAreCleanedAndLimitedInCodePoints) {
  struct Case {
    const char* what;
    Profile in;
    SyncedProfile out;
  };
  // Each case changes the same starting profile, p_1 "Work", so a row shows only the fields it is
  // about.
  auto with = [](auto change) {
    Profile p = profile("p_1", "Work");
    change(p);
    return p;
  };
  // The expected side starts from the defaults of SyncedProfile. A row with an empty change
  // therefore says that cleaning brings the input back to plain p_1 "Work" with default settings.
  auto synced = [](auto change) {
    SyncedProfile s{"p_1", "Work"};
    change(s);
    return s;
  };
  // 50 characters but 200 bytes: this must go out whole, and one more character, 204 bytes, must
  // be cut back to exactly this.
  std::string four_byte_50 = repeat("\U0001F600", 50);
  Case cases[] = {
      {"name trimmed", with([](Profile& p) { p.name = " \u00A0Work\t"; }), synced([](SyncedProfile&) {})},
      {"60 characters cut to 50", with([](Profile& p) { p.name = repeat("x", 60); }),
       synced([](SyncedProfile& s) { s.name = repeat("x", 50); })},
      {"50 four-byte characters sent whole", with([&](Profile& p) { p.name = four_byte_50; }),
       synced([&](SyncedProfile& s) { s.name = four_byte_50; })},
      {"51 four-byte characters cut to 50", with([&](Profile& p) { p.name = four_byte_50 + "\U0001F600"; }),
       synced([&](SyncedProfile& s) { s.name = four_byte_50; })},
      {"blank kind, language and tone defaulted", with([](Profile& p) {
         // Blank means empty or only white space, so " \t" is replaced by the default just as ""
         // is.
         p.kind = "";
         p.language = " \t";
         p.tone = "";
       }),
       synced([](SyncedProfile&) {})},
      {"kind, language, tone kept untrimmed", with([](Profile& p) {
         // These values are not blank, so they go out exactly as stored, outer spaces included.
         // Only the name is trimmed; trimming an id would make it differ from the one stored
         // locally.
         p.kind = " system";
         p.language = "de ";
         p.tone = "casual";
       }),
       synced([](SyncedProfile& s) {
         s.kind = " system";
         s.language = "de ";
         s.tone = "casual";
       })},
      {"empty slug sent empty, slug kept", with([](Profile& p) { p.catalog_slug = "email"; }),
       synced([](SyncedProfile& s) { s.catalog_slug = "email"; })},
      {"prompt keeps its leading spaces", with([](Profile& p) { p.prompt_template = "  Be brief. "; }),
       synced([](SyncedProfile& s) { s.prompt_template = "  Be brief. "; })},
      {"prompt of 10001 characters cut to 10000",
       with([](Profile& p) { p.prompt_template = repeat("\u00E9", 10001); }),
       synced([](SyncedProfile& s) { s.prompt_template = repeat("\u00E9", 10000); })},
      {"id untrimmed", with([](Profile& p) { p.id = " p_1"; }),
       synced([](SyncedProfile& s) { s.id = " p_1"; })},
  };
  for (const auto& c : cases) {
    auto body = desktop_prefs::put_body_from_config(config_with({c.in}), "macos");
    ASSERT_TRUE(body) << c.what;
    // One profile went in, so a second entry or a dropped one would make the comparison of
    // profiles[0] meaningless.
    ASSERT_EQ(body->profiles.size(), 1u) << c.what;
    EXPECT_EQ(body->profiles[0], c.out) << c.what;
  }
}

TEST(DesktopPrefsBody, ActiveProfileAndOrder) {
  // The profile without an id is left out and the others keep their order, so four in give three
  // out, with "Two" moving up to index 1.
  auto both = config_with(
      {profile("p_1", "One"), profile("", "Skipped"), profile("p_2", "Two"), profile("p_2", "Two again")},
      "p_2");
  auto body = desktop_prefs::put_body_from_config(both, "macos");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->active_profile_id, "p_2");
  ASSERT_EQ(body->profiles.size(), 3u);  // duplicate ids are both sent
  EXPECT_EQ(body->profiles[0].name, "One");
  EXPECT_EQ(body->profiles[1].name, "Two");
  EXPECT_EQ(body->profiles[2].name, "Two again");

  // An active id that matches no profile falls back to the first one sent, here p_1. The match is
  // case-sensitive, so "P_2" does not find "p_2" and falls back in the same way.
  both.active_profile_id = "p_9";
  EXPECT_EQ(desktop_prefs::put_body_from_config(both, "macos")->active_profile_id, "p_1");
  both.active_profile_id = "P_2";
  EXPECT_EQ(desktop_prefs::put_body_from_config(both, "macos")->active_profile_id, "p_1");
}

TEST(DesktopPrefsBody, WritesSortedCompactJsonWithShortcutsAsStored) {
  ZenukConfig c = config_with({profile("p_1", "Work")}, "p_1");
  c.push_to_talk_hotkey = " MetaRight";
  c.copy_instead_of_paste = true;
  c.noise_removal = false;
  c.dictation_sounds = true;
  // The input device, recording mode, API key and the profile's model are set so that the exact
  // text below proves they stay out of the body. A field added to the body by accident would break
  // the comparison.
  c.input_device = "USB mic";
  c.recording_mode = "both";
  c.openai_api_key = "sk-never";
  c.profiles[0].llm_model = "gpt-4.1";
  auto body = desktop_prefs::put_body_from_config(c, "macos");
  ASSERT_TRUE(body);
  // The shortcuts not set above come from the defaults of ZenukConfig, so changing a default there
  // changes this text. The body names one platform and holds one flat set of shortcuts, whereas a
  // reply holds a set per platform. The space in " MetaRight" is kept, since shortcuts are not
  // cleaned.
  EXPECT_EQ(desktop_prefs::to_json(*body).dump(),
            R"({"active_profile_id":"p_1","copy_instead_of_paste":true,"dictation_sounds":true,)"
            R"("hotkeys":{"cancel_hotkey":"Escape","hotkey":"CmdOrCtrl+Shift+Space","polish_hotkey":)"
            R"("CmdOrCtrl+Shift+E","push_to_talk_hotkey":" MetaRight"},"noise_removal":false,)"
            R"("platform":"macos","profiles":[{"catalog_slug":"","id":"p_1","kind":"custom",)"
            R"("language":"auto","name":"Work","prompt_template":"","tone":"professional"}]})");
}

TEST(DesktopPrefsRead, ReadsRepliesAndAppliesDefaults) {
  // An absent payload and a null one both read as no payload. That differs from the empty object
  // further down, which gives a payload filled with defaults.
  auto empty = desktop_prefs::read_response("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, DesktopPrefsResponse{});

  auto null_payload = desktop_prefs::read_response(R"({"payload":null,"updated_at":null})");
  ASSERT_TRUE(null_payload) << null_payload.error();
  EXPECT_EQ(*null_payload, DesktopPrefsResponse{});

  auto defaults = desktop_prefs::read_response(R"( {"payload":{},"updated_at":"2026-01-01T00:00:00Z"} )");
  ASSERT_TRUE(defaults) << defaults.error();
  ASSERT_TRUE(defaults->payload);
  EXPECT_EQ(*defaults->payload, CloudPrefsPayload{});
  // This default is true, unlike what a zeroed bool would give, so it is checked by name as well
  // as through the comparison above.
  EXPECT_TRUE(defaults->payload->dictation_sounds);
  EXPECT_EQ(defaults->updated_at, "2026-01-01T00:00:00Z");

  // Unknown fields are placed at each level, such as "future", "stt_provider", "extra" and
  // "android", and must be skipped, so a reply with newer fields still reads.
  auto full = desktop_prefs::read_response(R"({
    "payload": {
      "v": 3, "future": {"nested": [1, {"x": null}]},
      "profiles": [{"id": "p_1", "name": "Work"},
                   {"id": "p_2", "name": "Mail", "kind": "system", "catalog_slug": "email",
                    "language": "de", "tone": "casual", "prompt_template": "Be brief.", "stt_provider": "x"}],
      "active_profile_id": "p_2", "copy_instead_of_paste": true, "noise_removal": true,
      "dictation_sounds": false,
      "hotkeys": {"windows": {"hotkey": "Ctrl+Space", "push_to_talk_hotkey": "ControlRight",
                              "cancel_hotkey": "Escape", "polish_hotkey": "Ctrl+E", "extra": 1},
                  "macos": null, "android": {}}
    },
    "other": true
  })");
  ASSERT_TRUE(full) << full.error();
  const auto& p = *full->payload;
  EXPECT_EQ(p.v, 3u);
  ASSERT_EQ(p.profiles.size(), 2u);
  EXPECT_EQ(p.profiles[0], (SyncedProfile{"p_1", "Work", "custom", "", "auto", "professional", ""}));
  EXPECT_EQ(p.profiles[1], (SyncedProfile{"p_2", "Mail", "system", "email", "de", "casual", "Be brief."}));
  EXPECT_EQ(p.active_profile_id, "p_2");
  EXPECT_TRUE(p.copy_instead_of_paste);
  EXPECT_TRUE(p.noise_removal);
  EXPECT_FALSE(p.dictation_sounds);
  // A platform set to null and one left out both end up empty; callers cannot tell the two apart.
  EXPECT_FALSE(p.hotkeys.macos);
  EXPECT_FALSE(p.hotkeys.linux);
  ASSERT_TRUE(p.hotkeys.windows);
  EXPECT_EQ(*p.hotkeys.windows, (CloudHotkeys{"Ctrl+Space", "ControlRight", "Escape", "Ctrl+E"}));
}

TEST(DesktopPrefsRead, PositionalFormsAndLongTexts) {
  // Objects may also arrive as arrays with their values in field order. Here the payload starts
  // with v = 7, then the profiles, the active id, three switches and the shortcuts, whose first
  // entry is macos. The outer array ends with null for updated_at.
  auto positional = desktop_prefs::read_response(
      R"([[7, [["p_1", "Work"], ["p_2", "Mail", "system"]], "p_1", true, false, false,)"
      R"( [["a", "b", "c", "d"]]], null])");
  ASSERT_TRUE(positional) << positional.error();
  const auto& p = *positional->payload;
  EXPECT_EQ(p.v, 7u);
  ASSERT_EQ(p.profiles.size(), 2u);
  EXPECT_EQ(p.profiles[1].kind, "system");
  // The array for p_2 stops after kind, so the fields behind it take their defaults.
  EXPECT_EQ(p.profiles[1].language, "auto");
  EXPECT_EQ(p.active_profile_id, "p_1");
  ASSERT_TRUE(p.hotkeys.macos);
  EXPECT_EQ(p.hotkeys.macos->polish_hotkey, "d");

  // Limits apply when profiles are taken in, not while reading.
  std::string long_name = repeat("n", 300);
  auto long_text =
      desktop_prefs::read_response(R"({"payload":{"profiles":[{"id":"p","name":")" + long_name + R"("}]}})");
  ASSERT_TRUE(long_text) << long_text.error();
  EXPECT_EQ(long_text->payload->profiles[0].name, long_name);
}

// Defaults cover fields that are absent, not fields that are null or of the wrong type: leaving v
// out is fine, but "v":null refuses the whole reply. One bad value anywhere means no partial
// result.
TEST(DesktopPrefsRead, RefusesMalformedReplies) {
  struct Case {
    const char* what;
    std::string text;
    // An empty error_part is found in any message, so the first three rows check only that the
    // text is refused. 4294967296 is 2^32, one more than a u32 can hold. SyncedProfile has seven
    // fields, so an array of eight is refused, and one of a single value lacks the name. A
    // repeated key is refused even when both values are equal.
    std::string error_part;
  } cases[] = {
      {"empty text", "", ""},
      {"white space only", "  \n", ""},
      {"trailing text", "{} {}", ""},
      {"v negative", R"({"payload":{"v":-1}})", "expected u32"},
      {"v fraction", R"({"payload":{"v":1.5}})", "floating point"},
      {"v string", R"({"payload":{"v":"1"}})", "string \"1\""},
      {"v too large", R"({"payload":{"v":4294967296}})", "expected u32"},
      {"v null", R"({"payload":{"v":null}})", "null"},
      {"hotkeys null", R"({"payload":{"hotkeys":null}})", "struct CloudHotkeysMap"},
      {"macos set without polish",
       R"({"payload":{"hotkeys":{"macos":)"
       R"({"hotkey":"a","push_to_talk_hotkey":"b","cancel_hotkey":"c"}}}})",
       "missing field `polish_hotkey`"},
      {"profile without name", R"({"payload":{"profiles":[{"id":"p_1"}]}})", "missing field `name`"},
      {"profile without id", R"({"payload":{"profiles":[{"name":"Work"}]}})", "missing field `id`"},
      {"positional profile ending before name", R"({"payload":{"profiles":[["p_1"]]}})",
       "missing field `name`"},
      {"positional profile too long", R"({"payload":{"profiles":[["a","b","c","d","e","f","g","h"]]}})",
       "struct SyncedProfile"},
      {"profile name null", R"({"payload":{"profiles":[{"id":"p","name":null}]}})", "null"},
      {"profiles null", R"({"payload":{"profiles":null}})", "null"},
      {"active id null", R"({"payload":{"active_profile_id":null}})", "null"},
      {"switch as string", R"({"payload":{"noise_removal":"true"}})", "expected a boolean"},
      {"repeated key", R"({"payload":{"v":1,"v":1}})", "duplicate field `v`"},
      {"payload of wrong shape", R"({"payload":5})", "struct CloudPrefsPayload"},
      {"reply of wrong shape", R"("payload")", "struct DesktopPrefsResponse"},
      {"set of wrong shape", R"({"payload":{"hotkeys":{"linux":"x"}}})", "struct CloudHotkeys"},
      {"profile of wrong shape", R"({"payload":{"profiles":[true]}})", "struct SyncedProfile"},
      {"updated_at number", R"({"updated_at":5})", "expected a string"},
  };
  for (const auto& c : cases) {
    auto read = desktop_prefs::read_response(c.text);
    ASSERT_FALSE(read) << c.what;
    // Only a part of the message is matched, and both texts are printed on failure so the row and
    // the actual wording can be seen.
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.what << ": " << read.error();
  }
}

TEST(DesktopPrefsReceive, ReceivedProfileTakesProductDefaultsNotLocalOnes) {
  // The values follow the field order of SyncedProfile: id, name, kind, slug, language, tone,
  // prompt. Reordering those fields would shift these without a compile error, as all are strings.
  SyncedProfile in{"p_7", " \u3000Mail ", "", "email", "", "\t", repeat("x", 10001)};
  Profile p = desktop_prefs::profile_from_synced(in);
  EXPECT_EQ(p.id, "p_7");
  EXPECT_EQ(p.name, "Mail");
  EXPECT_EQ(p.kind, "custom");
  EXPECT_EQ(p.catalog_slug, "email");
  EXPECT_EQ(p.language, "auto");
  EXPECT_EQ(p.tone, "professional");
  EXPECT_EQ(p.prompt_template, repeat("x", 10000));
  // A synced profile carries no provider or model, so these must equal those of a newly made
  // Profile. Comparing with a fresh object keeps the test right when the defaults change.
  Profile fresh;
  EXPECT_EQ(p.stt_provider, fresh.stt_provider);
  EXPECT_EQ(p.stt_model, fresh.stt_model);
  EXPECT_EQ(p.llm_provider, fresh.llm_provider);
  EXPECT_EQ(p.llm_model, fresh.llm_model);
  EXPECT_EQ(p.output_mode, "same_language");
  EXPECT_DOUBLE_EQ(p.temperature, 0.3);
  EXPECT_EQ(p.max_tokens, 1024u);

  // The opposite case: values that are not blank survive. The id and prompt keep their leading
  // spaces, and the name goes from 60 characters to 50, that is from 240 bytes to 200.
  SyncedProfile kept{" p_8", repeat("\U0001F600", 60), "system", "", "de", "casual", "  Be brief."};
  Profile q = desktop_prefs::profile_from_synced(kept);
  EXPECT_EQ(q.id, " p_8");
  EXPECT_EQ(q.name, repeat("\U0001F600", 50));
  EXPECT_EQ(q.kind, "system");
  EXPECT_EQ(q.language, "de");
  EXPECT_EQ(q.tone, "casual");
  EXPECT_EQ(q.prompt_template, "  Be brief.");
}

}  // namespace
}  // namespace quorvel
