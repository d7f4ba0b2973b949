/*
 * Pins down how a language setting and a model name turn into the JSON message that opens a Soniox
 * session. One table walks language values through the hint lookup, the automatic-language test
 * and the built message, and checks that the three agree. A second table compares whole serialised
 * messages byte for byte, so key order, spacing and wording all count.
 */
#include "recognition/soniox_rt.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::soniox_rt {
namespace {

// This is a fragment, not a JSON document: it starts at the key and ends with the brace that
// closes the context object. The expected message puts it between two other pieces, which bring
// the commas and the outer braces.
constexpr std::string_view AUTO_CONTEXT =
    R"("context":{"general":[{"key":"language","value":"Hindi written in Devanagari script, not Urdu in )"
    R"(Perso-Arabic script"},{"key":"instructions","value":"Hindi and Urdu are the same spoken language. )"
    R"(Transcribe Hindustani speech as Hindi in Devanagari script, never as Urdu in Perso-Arabic script. )"
    R"(Transcribe every other language exactly as spoken."}]})";

struct HintCase {
  const char* language;
  std::optional<std::string> hint;  // nullopt: no hints
  bool automatic;
};

// Hints come from the part before "-" or "_", lower-cased, so "pt_BR" gives "pt"; "FIL" gives
// "tl", a different code. The automatic test ignores surrounding spaces and case, which is why "
// AUTO " passes there while " en" finds no hint.
TEST(SonioxStartMessage, LanguageGivesHintsContextOrNeither) {
  const HintCase cases[] = {
      {"de", "de", false},
      {"en-US", "en", false},
      {"pt_BR", "pt", false},
      {"FIL", "tl", false},
      {"fil-PH", "tl", false},
      {"zh-Hant", "zh", false},
      {"EN", "en", false},
      {"cy", "cy", false},
      {"yue", std::nullopt, false},
      {"xx", std::nullopt, false},
      {"english", std::nullopt, false},
      // The code is cut from the language as stored: a leading space stays.
      {" en", std::nullopt, false},
      {"", std::nullopt, true},
      {"   ", std::nullopt, true},
      {"auto", std::nullopt, true},
      {"Auto", std::nullopt, true},
      {" AUTO ", std::nullopt, true},
      // Full Unicode lower-casing: the Kelvin sign becomes an ASCII k.
      {"\u212AK", "kk", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("language \"") + c.language + "\"");
    auto hints = language_hints(c.language);
    // This has to stop the test on a mismatch, because the next block dereferences the expected
    // hint.
    ASSERT_EQ(hints.has_value(), c.hint.has_value());
    if (hints) {
      EXPECT_EQ(hints->hints, std::vector<std::string>{*c.hint});
      EXPECT_TRUE(hints->strict);
    }
    EXPECT_EQ(is_automatic_language(c.language), c.automatic);

    auto message = start_config("tok", "m", c.language);
    EXPECT_EQ(message.contains("language_hints"), c.hint.has_value());
    EXPECT_EQ(message.contains("language_hints_strict"), c.hint.has_value());
    EXPECT_EQ(message.contains("context"), c.automatic);
  }
}

// "context" sorts between "audio_format" and "language_hints". A blank model is replaced by the
// default name, but " m " goes out with its spaces: trimming decides only whether the model is
// blank.
TEST(SonioxStartMessage, SerialisedBytesAreCompactAndSorted) {
  struct Case {
    const char* name;
    const char* model;
    const char* language;
    std::string expected;
  };
  const Case cases[] = {
      {"hint", "m-1", "de",
       R"({"api_key":"tok","audio_format":"pcm_s16le","language_hints":["de"],"language_hints_strict":true,)"
       R"("model":"m-1","num_channels":1,"sample_rate":16000})"},
      {"automatic with context", "m-1", "auto",
       std::string(R"({"api_key":"tok","audio_format":"pcm_s16le",)") + std::string(AUTO_CONTEXT) +
           R"(,"model":"m-1","num_channels":1,"sample_rate":16000})"},
      {"neither", "m-1", "xx",
       R"({"api_key":"tok","audio_format":"pcm_s16le","model":"m-1","num_channels":1,"sample_rate":16000})"},
      {"empty model", "", "xx",
       R"({"api_key":"tok","audio_format":"pcm_s16le","model":"stt-rt-v5","num_channels":1,"sample_rate":16000})"},
      {"blank model", " \t ", "xx",
       R"({"api_key":"tok","audio_format":"pcm_s16le","model":"stt-rt-v5","num_channels":1,"sample_rate":16000})"},
      {"model kept with its spaces", " m ", "xx",
       R"({"api_key":"tok","audio_format":"pcm_s16le","model":" m ","num_channels":1,"sample_rate":16000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start_config("tok", c.model, c.language).dump(), c.expected);
  }
}

}  // namespace
}  // namespace quorvel::soniox_rt
