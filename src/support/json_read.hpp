#pragma once

// Strict reading of JSON records: unknown keys are skipped, known keys may
// come in any order, and a repeated known key, a wrong JSON type, a missing
// required key or a null where none is allowed fails the whole read. Records
// may also come as arrays that hold their fields by position.
//
// Error texts follow one form throughout the program:
//   missing field `key`
//   duplicate field `key`
//   invalid type: string "x", expected a boolean
//   invalid value: integer `-1`, expected u32
//   invalid length 20, expected struct ZenukConfig with 19 elements

#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::json_read {

using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t MAX_DEPTH = 256;

// Parses exactly one JSON value with only white space around it. Objects
// keep a repeated key under a marked name so that record readers can refuse
// it; ordinary lookups never see the marked copies.
Result<Json> parse_strict(std::string_view text);

namespace detail {

// Counts nesting and nothing else, so the check costs one linear pass.
template <typename AnyJson>
struct NestingLimit : nlohmann::json_sax<AnyJson> {
  using Base = nlohmann::json_sax<AnyJson>;
  std::size_t depth = 0;
  bool too_deep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(typename Base::number_integer_t) override { return true; }
  bool number_unsigned(typename Base::number_unsigned_t) override { return true; }
  bool number_float(typename Base::number_float_t, const typename Base::string_t&) override { return true; }
  bool string(typename Base::string_t&) override { return true; }
  bool binary(typename Base::binary_t&) override { return true; }
  bool key(typename Base::string_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool open() {
    if (depth >= MAX_DEPTH) {
      too_deep = true;
      return false;
    }
    ++depth;
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
};

}  // namespace detail

// Any JSON text as nlohmann's reader takes it, except that nesting deeper
// than MAX_DEPTH is refused: copies and output of the value recurse over its
// depth. For readers that keep the library's own rules. The depth is checked
// in a pass of its own: the library's per-value callback costs far more than
// linear time on large texts (seconds for a few megabytes).
template <typename AnyJson>
Result<AnyJson> parse_bounded(std::string_view text) {
  try {
    detail::NestingLimit<AnyJson> limit;
    if (!AnyJson::sax_parse(text, &limit) && limit.too_deep)
      return fail("nesting deeper than " + std::to_string(MAX_DEPTH) + " levels");
    // A syntax error is reported by the parse itself, in the library's words.
    return AnyJson::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// How a value is described in a type error: `string "x"`, "integer `5`",
// "floating point `5.5`", "boolean `true`", "null", "map", "sequence".
std::string describe(const Json& value);

std::string invalid_type(const Json& value, std::string_view expected);

// True for a key that parse_strict renamed because it was repeated.
bool is_repeat_marker(const std::string& key);

// Reads the fields of one record from an object or a positional array.
class Fields {
 public:
  // `expected` names the record in errors ("struct ZenukConfig"); `names` are
  // the field keys in declaration order (the positions of the array form).
  static Result<Fields> open(const Json& value, std::string_view expected,
                             std::span<const std::string_view> names);

  // The value under a field's key, or nullptr when absent.
  const Json* get(std::string_view key) const;
  bool has(std::string_view key) const { return get(key) != nullptr; }

  // Each reader leaves `out` unchanged when the key is absent, unless the
  // field is required, in which case absence is an error.
  enum class Need { Optional, Required };

  Status text(std::string_view key, std::string& out, Need need = Need::Optional) const;
  Status boolean(std::string_view key, bool& out, Need need = Need::Optional) const;
  Status u32(std::string_view key, std::uint32_t& out, Need need = Need::Optional) const;
  Status u64(std::string_view key, std::uint64_t& out, Need need = Need::Optional) const;
  Status i64(std::string_view key, std::int64_t& out, Need need = Need::Optional) const;
  Status f64(std::string_view key, double& out, Need need = Need::Optional) const;

  // Null allowed: null or absent gives nullopt (absent only when optional).
  Status opt_text(std::string_view key, std::optional<std::string>& out, Need need = Need::Optional) const;
  Status opt_boolean(std::string_view key, std::optional<bool>& out, Need need = Need::Optional) const;
  Status opt_u64(std::string_view key, std::optional<std::uint64_t>& out, Need need = Need::Optional) const;

  // A list whose elements are read by `read_one`; null is refused.
  template <typename T, typename ReadOne>
  Status list(std::string_view key, std::vector<T>& out, ReadOne&& read_one,
              Need need = Need::Optional) const {
    const Json* v = get(key);
    if (!v) return absent(key, need);
    if (!v->is_array()) return fail(invalid_type(*v, "a sequence"));
    std::vector<T> items;
    items.reserve(v->size());
    for (const auto& element : *v) {
      Result<T> item = read_one(element);
      if (!item) return fail(item.error());
      items.push_back(std::move(*item));
    }
    out = std::move(items);
    return ok();
  }

  const Json& raw() const { return *value_; }

 private:
  Status absent(std::string_view key, Need need) const;

  const Json* value_ = nullptr;
  std::vector<std::pair<std::string_view, const Json*>> present_;
};

// Plain type checks for single values (command arguments and the like).
Result<std::string> as_text(const Json& value);
Result<bool> as_boolean(const Json& value);
Result<std::uint32_t> as_u32(const Json& value);
Result<std::uint64_t> as_u64(const Json& value);
Result<std::int64_t> as_i64(const Json& value);
Result<double> as_f64(const Json& value);

}  // namespace quorvel::json_read
