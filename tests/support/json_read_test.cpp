/*
 * Checks the strict JSON parser and the reading of records from what it returns. The record tests
 * go through read(), which parses a text, opens the value as a record and fills it field by field,
 * handing on the first error. Where a case gives an error text, it is compared word for word, so a
 * change of wording fails here. Limits are tried from both sides, as with 256 and 257 levels of
 * nesting.
 */
#include "support/json_read.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>

namespace quorvel::json_read {
namespace {

// The order counts: an array is read by position, so ["a", 3] gives name a and count 3 and leaves
// on at its default. A fourth element is an error, while an unknown key in an object is skipped.
constexpr std::array<std::string_view, 3> FIELDS{"name", "count", "on"};

// The defaults show whether a field was read: a count that is absent from the input stays 7.
struct Record {
  std::string name = "unset";
  std::uint32_t count = 7;
  bool on = false;
};

// Only name is Required; count and on keep the values r starts with when the input lacks them.
Result<Record> read(std::string_view text) {
  auto json = parse_strict(text);
  if (!json) return fail(json.error());
  auto fields = Fields::open(*json, "struct Record", FIELDS);
  if (!fields) return fail(fields.error());
  Record r;
  if (auto s = fields->text("name", r.name, Fields::Need::Required); !s) return fail(s.error());
  if (auto s = fields->u32("count", r.count); !s) return fail(s.error());
  if (auto s = fields->boolean("on", r.on); !s) return fail(s.error());
  return r;
}

struct Case {
  const char* label;
  const char* text;
  const char* error;  // nullptr: the read succeeds
};

TEST(JsonRead, RecordCases) {
  // 5.0 is refused for count although it is whole, and 4294967296 is 2^32, one more than u32
  // holds.
  const Case cases[] = {
      {"keys in any order", R"({"on":true,"name":"a"})", nullptr},
      {"unknown keys skipped", R"({"name":"a","extra":{"deep":[1,null]}})", nullptr},
      {"unknown key repeated is fine", R"({"name":"a","x":1,"x":2})", nullptr},
      {"known key repeated", R"({"name":"a","name":"a"})", "duplicate field `name`"},
      {"missing required", R"({"count":1})", "missing field `name`"},
      {"null refused", R"({"name":null})", "invalid type: null, expected a string"},
      {"wrong type", R"({"name":"a","on":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"fraction refused", R"({"name":"a","count":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {"negative refused", R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {"too large", R"({"name":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"positional", R"(["a", 3])", nullptr},
      {"too long", R"(["a", 3, true, 1])", "invalid length 4, expected struct Record with 3 elements"},
      {"not a record", R"("a")", "invalid type: string \"a\", expected struct Record"},
      {"case-sensitive keys", R"({"Name":"a"})", "missing field `name`"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.label << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error(), c.error) << c.label;
    }
  }
}

TEST(JsonRead, MaxU32AndPositionalDefaults) {
  auto r = read(R"({"name":"a","count":4294967295})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 4294967295u);
  auto p = read(R"(["b"])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "b");
  EXPECT_EQ(p->count, 7u);
}

TEST(JsonRead, SyntaxErrorsNameTheirPlace) {
  // In turn: nothing, white space alone, text after the value, a trailing comma, a comment, and a
  // cut-off literal on the second line.
  for (const char* text : {"", "   ", "{} x", "{\"a\":1,}", "// c\n{}", "{\n\"a\": tru}"}) {
    auto r = parse_strict(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().find("line"), std::string::npos) << r.error();
  }
  EXPECT_TRUE(parse_strict(" \n{}\t"));
}

std::string nested(std::size_t depth, std::string_view open, std::string_view close, std::string_view inner) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonRead, NestingIsBounded) {
  const std::string too_deep = "nesting deeper than 256 levels";
  struct DepthCase {
    const char* label;
    std::string text;
    const char* error;  // nullptr: parses
  };
  // The inner {} is a level too, so 255 objects around it make 256 and 256 make 257. Arrays and
  // objects share one count, which takes the mixed case to 400.
  const DepthCase cases[] = {
      {"arrays at the limit", nested(256, "[", "]", ""), nullptr},
      {"objects at the limit", nested(255, R"({"a":)", "}", "{}"), nullptr},
      {"arrays one past", nested(257, "[", "]", ""), too_deep.c_str()},
      {"objects one past", nested(256, R"({"a":)", "}", "{}"), too_deep.c_str()},
      {"mixed", nested(200, R"([{"k":)", "}]", "1"), too_deep.c_str()},
      // Unterminated: refused before the parser reaches the end.
      {"unknown key far down", R"({"name":"a","extra":)" + nested(100000, "[", "]", "") + "}",
       too_deep.c_str()},
      {"unclosed", std::string(100000, '['), too_deep.c_str()},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error();
      Json copy = *r;  // copies recurse; within the limit they must work
      EXPECT_EQ(copy, *r) << c.label;
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error(), c.error) << c.label;
    }
  }
  // The limit holds even under a key that the record would skip, as the whole text is parsed
  // first.
  EXPECT_FALSE(read(R"({"name":"a","extra":)" + nested(300, "[", "]", "") + "}"));
}

TEST(JsonRead, OnlyWhiteSpaceMayStandBeforeTheValue) {
  // EF BB BF is the byte-order mark in UTF-8. It has a message of its own at the very start; after
  // a space or after the value it is refused as well.
  auto bom = parse_strict("\xEF\xBB\xBF{}");
  ASSERT_FALSE(bom);
  EXPECT_EQ(bom.error(), "byte-order mark before the value at line 1 column 1");
  EXPECT_FALSE(parse_strict(" \xEF\xBB\xBF{}"));
  EXPECT_FALSE(parse_strict("{}\xEF\xBB\xBF"));
}

TEST(JsonRead, ManyKeysKeepTheirOrderAndRepeatsAreStillFound) {
  constexpr int KEYS = 20000;
  std::string text = "{";
  for (int i = 0; i < KEYS; ++i) text += fmt::format("\"k{}\":{},", i, i);
  std::string with_name = text + R"("name":"a"})";
  auto parsed = parse_strict(with_name);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), KEYS + 1u);
  int i = 0;
  for (auto it = parsed->begin(); i < KEYS; ++it, ++i) ASSERT_EQ(it.key(), fmt::format("k{}", i));
  EXPECT_EQ(parsed->at("k19999"), 19999);
  EXPECT_TRUE(read(with_name));
  // k3 repeats first, but as an unknown key it is no error; the one reported is name.
  auto repeated = read(text + R"("name":"a","k3":0,"name":"b"})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), "duplicate field `name`");
  // The same key in sibling objects is no repeat.
  EXPECT_TRUE(read(R"({"name":"a","x":{"name":1},"y":[{"name":2},{"name":3}]})"));
}

}  // namespace
}  // namespace quorvel::json_read
