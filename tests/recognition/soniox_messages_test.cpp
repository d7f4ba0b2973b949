/*
 * Feeds single JSON messages to apply_ws_text and checks the TokenState they leave behind. A
 * result of true means the session goes on, false that the provider has finished, and an error
 * that it reported a failure. State carries over from one message to the next, so the order of
 * calls inside a test matters, while each test or table case starts from a fresh TokenState.
 */
#include "recognition/soniox_rt.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::soniox_rt {
namespace {

using testing::LogCapture;

// Goes through live_text so that the expectations cover the text as shown, including trimming and
// marker removal, rather than the raw token lists.
std::string transcript(const TokenState& s) {
  return live_text(s.final_tokens, s.pending_tokens);
}

// An error outranks everything else in its message: the 413 case also carries a final token, which
// must not be stored, and the null code comes with finished set, yet still gives an error.
TEST(SonioxMessages, ProviderErrorsMapToTheirTextsAndFlags) {
  struct Case {
    const char* message;
    std::string_view text;
    bool terminal;
    const char* logged;
  };
  const Case cases[] = {
      {R"({"error_code":413,"error_message":"too long","tokens":[{"text":"x","is_final":true}]})",
       TOO_LONG_ERROR, true, "too long"},
      {R"({"error_code":429,"error_message":"slow down"})", RATE_ERROR, true, "slow down"},
      {R"({"error_code":500,"error_message":"boom"})", GENERIC_ERROR, false, "boom"},
      // Only a non-negative integer is a code; anything else counts as 502.
      {R"({"error_code":"413","error_message":"s"})", GENERIC_ERROR, false, "s"},
      {R"({"error_code":413.0})", GENERIC_ERROR, false, "unknown"},
      {R"({"error_code":-413,"error_message":7})", GENERIC_ERROR, false, "unknown"},
      {R"({"error_code":null,"finished":true})", GENERIC_ERROR, false, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture logs;
    TokenState state;
    auto r = apply_ws_text(c.message, state);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(r.error().terminal, c.terminal);
    // The provider's number is not passed on, so a caller has only the text and the terminal flag
    // to go by.
    EXPECT_FALSE(r.error().code.has_value());
    EXPECT_TRUE(state.final_tokens.empty());
    EXPECT_TRUE(logs.has(log::Stream::Err, std::string("[zenuk] Soniox realtime error: ") + c.logged));
  }
}

TEST(SonioxMessages, AMessageNestedWithoutEndIsSkipped) {
  TokenState s;
  ASSERT_EQ(apply_ws_text(R"({"tokens":[{"text":"Hi","is_final":true}]})", s), true);
  // The brackets balance, so depth is the only reason to skip this message. The token's text
  // stands before the nested value, so the unchanged "Hi" shows that nothing is kept from a
  // message given up halfway.
  std::string deep = R"({"tokens":[{"text":" there","is_final":true,"x":)" + std::string(100'000, '[') +
                     std::string(100'000, ']') + "}]}";
  ASSERT_EQ(apply_ws_text(deep, s), true);
  EXPECT_EQ(transcript(s), "Hi");
}

TEST(SonioxMessages, FinalTokensAccumulateAndPendingOnesAreReplaced) {
  TokenState s;
  ASSERT_EQ(apply_ws_text(R"({"tokens":[{"text":"Hel","is_final":true},{"text":"lo","is_final":true},)"
                          R"({"text":" wor","is_final":false}]})",
                          s),
            true);
  EXPECT_EQ(transcript(s), "Hello wor");
  // The pending " wor" must go when this message arrives; if it were kept, the text would hold
  // both it and " world".
  ASSERT_EQ(apply_ws_text(R"({"tokens":[{"text":" world","is_final":true}]})", s), true);
  EXPECT_EQ(transcript(s), "Hello world");

  // The string "true" makes this token pending, not final. The text looks the same either way
  // here; the proof comes when the empty array below removes the "!".
  ASSERT_EQ(apply_ws_text(R"({"tokens":[{"text":"!","is_final":"true"}]})", s), true);
  EXPECT_EQ(transcript(s), "Hello world!") << "is_final must be the boolean true";
  // No tokens member keeps the pending tokens, an empty array clears them.
  ASSERT_EQ(apply_ws_text(R"({"final_audio_proc_ms":10})", s), true);
  EXPECT_EQ(transcript(s), "Hello world!");
  ASSERT_EQ(apply_ws_text(R"({"tokens":"not a list"})", s), true);
  EXPECT_EQ(transcript(s), "Hello world!");
  ASSERT_EQ(apply_ws_text(R"({"tokens":[]})", s), true);
  EXPECT_EQ(transcript(s), "Hello world");
}

// A token sets fin_seen when it is nothing but the fin marker, ignoring case and surrounding white
// space. A marker glued to a word is cut from the text without setting the flag, and the end
// marker never sets it.
TEST(SonioxMessages, MarkersSetFinAndNeverReachTheTranscript) {
  struct Case {
    const char* name;
    const char* message;
    std::string expected;
    bool fin;
  };
  const Case cases[] = {
      {"fin in capitals with spaces",
       R"({"tokens":[{"text":"ok","is_final":true},{"text":" <FIN> ","is_final":true}]})", "ok", true},
      {"end marker between words",
       R"({"tokens":[{"text":"hi","is_final":true},{"text":"<end>","is_final":true},{"text":" there","is_final":true}]})",
       "hi there", false},
      {"marker glued to a word", R"({"tokens":[{"text":"yes<Fin>","is_final":true}]})", "yes", false},
      {"pending fin still counts", R"({"tokens":[{"text":"<fin>","is_final":false}]})", "", true},
      {"text missing or not a string",
       R"({"tokens":[{"is_final":true},{"text":5,"is_final":true},{"text":"a"}]})", "a", false},
      {"white space trimmed at both ends", R"({"tokens":[{"text":"  padded\u00a0","is_final":true}]})",
       "padded", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenState s;
    ASSERT_EQ(apply_ws_text(c.message, s), true);
    EXPECT_EQ(transcript(s), c.expected);
    EXPECT_EQ(s.fin_seen, c.fin);
  }
}

TEST(SonioxMessages, CountersFinishedAndMalformedMessages) {
  TokenState s;
  ASSERT_EQ(apply_ws_text(R"({"final_audio_proc_ms":120,"total_audio_proc_ms":300})", s), true);
  EXPECT_EQ(s.final_audio_proc_ms, 120u);
  EXPECT_EQ(s.total_audio_proc_ms, 300u);
  // Other types and negative numbers leave the stored values.
  ASSERT_EQ(apply_ws_text(R"({"final_audio_proc_ms":-1,"total_audio_proc_ms":"400"})", s), true);
  // A fraction is ignored as a whole, not rounded down to 130.
  ASSERT_EQ(apply_ws_text(R"({"final_audio_proc_ms":130.5})", s), true);
  EXPECT_EQ(s.final_audio_proc_ms, 120u);
  EXPECT_EQ(s.total_audio_proc_ms, 300u);

  // The last string breaks off after a complete token, which must not be picked up.
  for (const char* junk : {"not json", "[1,2]", "", R"({"tokens":[{"text":"x","is_final":true})"}) {
    SCOPED_TRACE(junk);
    EXPECT_EQ(apply_ws_text(junk, s), true);
  }
  EXPECT_TRUE(s.final_tokens.empty());

  EXPECT_EQ(apply_ws_text(R"({"finished":"yes"})", s), true);
  // The tokens have to be applied before false is returned, or the last words would be lost.
  EXPECT_EQ(apply_ws_text(R"({"tokens":[{"text":"done","is_final":true}],"finished":true})", s), false);
  EXPECT_EQ(transcript(s), "done") << "tokens of the finishing message still count";
}

}  // namespace
}  // namespace quorvel::soniox_rt
