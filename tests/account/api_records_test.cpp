/*
 * Feeds literal JSON text to the record readers and compares the records that come back, then goes
 * the other way and turns a Profile into upload JSON. A reader gives either a record or an error,
 * so a case asserts success before it looks inside. Together the cases settle which fields may be
 * left out, which must be there and which number forms count as integers. No host or server is
 * involved.
 */
#include "account/api_records.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace zenuk_api;

TEST(ApiRecords, DictateReplyDefaultsAndStrictness) {
  // Unknown keys are skipped at whatever depth, and the transcript is the sole field this reply
  // needs.
  auto minimal = read_dictate_response(R"( {"transcript_native":"x","unknown":{"deep":[1,null]}} )");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->transcript_native, "x");
  EXPECT_EQ(minimal->polished_english, "");
  EXPECT_EQ(minimal->duration_seconds, 0);
  EXPECT_FALSE(minimal->timings_ms);
  EXPECT_FALSE(minimal->unknown_language_fallback);

  // An empty timings object is present with zeros, while null reads the same as an absent key.
  // Callers can therefore tell "no timings" from "timings of 0".
  auto empty_timings = read_dictate_response(R"({"transcript_native":"x","timings_ms":{}})");
  ASSERT_TRUE(empty_timings);
  ASSERT_TRUE(empty_timings->timings_ms);
  EXPECT_EQ(empty_timings->timings_ms->stt, 0u);
  EXPECT_EQ(empty_timings->timings_ms->polish, 0u);
  auto null_timings = read_dictate_response(R"({"transcript_native":"x","timings_ms":null})");
  ASSERT_TRUE(null_timings);
  EXPECT_FALSE(null_timings->timings_ms);
  // This is 2^64 - 1, the largest unsigned 64-bit value. A reader that went through double would
  // round it to 2^64 and lose it.
  auto big = read_dictate_response(R"({"transcript_native":"x","timings_ms":{"stt":18446744073709551615}})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->timings_ms->stt, 18446744073709551615ull);

  // Absent and null are not the same for strings: polished_english may be left out but not be
  // null. Integers must be written as integers, so 1e3 is refused although it equals 1000.
  // Repeated keys and text after the object also fail the whole reply.
  for (const char* bad : {
           R"({})",
           R"({"transcript_native":null})",
           R"({"transcript_native":"x","timings_ms":{"stt":12.5}})",
           R"({"transcript_native":"x","timings_ms":{"stt":1e3}})",
           R"({"transcript_native":"x","timings_ms":{"polish":-1}})",
           R"({"transcript_native":"x","polished_english":null})",
           R"({"transcript_native":"x","transcript_native":"y"})",
           R"({"transcript_native":"x","unknown_language_fallback":"true"})",
           R"(["x"])",
           R"({"transcript_native":"x"} trailing)",
           "",
       })
    EXPECT_FALSE(read_dictate_response(bad)) << bad;
}

TEST(ApiRecords, GrantPolishAndErrorBodies) {
  // The token has a default, so "{}" reads without error. Whoever uses the record has to treat an
  // empty token as no grant.
  auto grant = read_stt_token_response("{}");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->token, "");
  EXPECT_FALSE(read_stt_token_response(R"({"token":5})"));

  EXPECT_FALSE(read_polish_response(R"({"request_id":"r"})"));
  auto polish = read_polish_response(R"({"polished_english":"P","request_id":"r","x":1})");
  ASSERT_TRUE(polish);
  EXPECT_EQ(polish->polished_english, "P");

  auto error = read_error_body(R"({"error":{"code":"X","message":"m","request_id":null,"extra":true}})");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error.code, "X");
  // Code and message are both required and must sit inside "error"; request_id above may be null.
  for (const char* bad : {R"({"error":{"message":"m"}})", R"({"error":{"code":"X"}})", R"({"error":null})",
                          R"({"code":"X","message":"m"})", "<html></html>"})
    EXPECT_FALSE(read_error_body(bad)) << bad;
}

TEST(ApiRecords, CatalogEntriesNeedAllButTheirTemplate) {
  auto empty = read_mode_catalog_response(R"({"modes":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->modes.empty());
  EXPECT_FALSE(read_mode_catalog_response("{}"));

  // The template is the one key left out here, and it becomes the empty sixth member. Dropping
  // sort_order as well, or giving a fractional id, fails the whole catalog.
  auto one = read_mode_catalog_response(
      R"({"modes":[{"id":-7,"slug":"s","name":"N","description":"D","default_tone":"t","sort_order":2}]})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->modes[0], (ModeCatalogEntry{-7, "s", "N", "D", "t", "", 2}));
  EXPECT_FALSE(read_mode_catalog_response(
      R"({"modes":[{"id":1,"slug":"s","name":"N","description":"D","default_tone":"t"}]})"));
  EXPECT_FALSE(read_mode_catalog_response(
      R"({"modes":[{"id":1.5,"slug":"s","name":"N","description":"D","default_tone":"t","sort_order":1}]})"));
}

TEST(ApiRecords, ProviderReplyWordsAndEnds) {
  auto empty = read_scribe_body("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_TRUE(empty->words.empty());
  // Entries without an end are kept, so four words in give four words out. A number in quotes is
  // still an error, not an absent end.
  auto words =
      read_scribe_body(R"({"text":"a b","words":[{"end":1.2},{},{"end":null},{"end":0.9,"start":0}]})");
  ASSERT_TRUE(words);
  ASSERT_EQ(words->words.size(), 4u);
  EXPECT_EQ(words->words[0].end, 1.2);
  EXPECT_FALSE(words->words[1].end);
  EXPECT_FALSE(words->words[2].end);
  EXPECT_FALSE(read_scribe_body(R"({"words":[{"end":"1"}]})"));
}

TEST(ApiRecords, ProfilePayloadCarriesTheProductsRecognitionSettings) {
  Profile p;
  p.stt_provider = "groq";
  p.stt_model = "whisper";
  p.language = "de";
  p.temperature = 0.5;
  // The largest unsigned 32-bit value; a signed 32-bit step on the way out would print -1.
  p.max_tokens = 4294967295u;
  p.catalog_slug = "email";
  // The payload replaces the recognition provider and model set above with its own pair; language,
  // limits and slug come from the profile.
  auto text = profile_payload_text(ProfilePayload::from(p));
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"stt_provider":"elevenlabs","stt_model":"scribe_v2","language":"de","output_mode":"same_language",)"
      R"("llm_provider":"openai","llm_model":"gpt-4.1","temperature":0.5,"max_tokens":4294967295,)"
      R"("prompt_template":"","tone":"professional","kind":"custom","catalog_slug":"email"})");
  // JSON has no infinity, so the library dumps it as null. This form also sorts its keys by name,
  // unlike the text form above, which keeps a set field order.
  p.temperature = std::numeric_limits<double>::infinity();
  EXPECT_EQ(
      profile_payload_value(ProfilePayload::from(p)).dump(),
      R"({"catalog_slug":"email","kind":"custom","language":"de","llm_model":"gpt-4.1","llm_provider":"openai",)"
      R"("max_tokens":4294967295,"output_mode":"same_language","prompt_template":"","stt_model":"scribe_v2",)"
      R"("stt_provider":"elevenlabs","temperature":null,"tone":"professional"})");
  // The byte 0xff never occurs in UTF-8, and the text writer reports a failure for such a profile
  // instead of returning a string.
  p.prompt_template = "\xff";
  EXPECT_FALSE(profile_payload_text(ProfilePayload::from(p)));
}

}  // namespace
}  // namespace quorvel
