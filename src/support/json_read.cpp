/*
 * Turns JSON text into a tree of values and reads single records out of that tree with exact type
 * checks. parse_strict feeds the text through a SAX handler that builds the tree, bounds its
 * nesting and renames repeated keys instead of dropping them. Fields::open then matches a record
 * against its list of known names, failing on a renamed key that matches one, and keeps pointers
 * to the values it finds. The typed readers look those pointers up and pass them to the as_
 * converters, whose error texts travel back unchanged. Fields borrows from both the tree and the
 * names, so both must outlive it.
 */
#include "support/json_read.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

namespace quorvel::json_read {
namespace {

// A repeated key is kept under this prefix plus a counter. JSON texts can
// only produce a NUL byte through an escape, which no record key uses.
constexpr std::string_view REPEAT_PREFIX{"\0repeat:", 8};

// Cuts through the first "] ", so "[json.exception.parse_error.101] parse error" becomes "parse
// error". Text that does not start with a bracket is returned whole.
std::string strip_exception_prefix(const std::string& what) {
  // nlohmann prefixes "[json.exception.parse_error.101] ".
  auto close = what.find("] ");
  if (!what.empty() && what[0] == '[' && close != std::string::npos) return what.substr(close + 2);
  return what;
}

// Builds the tree in place: each value is put straight into its parent, and stack_ holds the path
// of containers still open. The raw pointers in stack_ stay valid because only the innermost open
// container grows; its ancestors gain no elements until it is closed, so their storage does not
// move.
class DomBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit DomBuilder(std::string_view text) : text_(text) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(place(Json::object())); }
  bool key(string_t& k) override {
    // Looking a key up in the object itself would be linear in its size.
    if (!stack_.back().keys.insert(k).second) {
      // The counter runs over the whole document, so two repeats in one object get different
      // markers. place() relies on this, since it appends without looking for an equal key. A
      // first repeat of "a" is stored as the prefix followed by "1:a".
      pending_key_ = fmt::format("{}{}:{}", REPEAT_PREFIX, ++repeats_, k);
    } else {
      // The set took its own copy of the key above, so the parser's string can be moved from here.
      pending_key_ = std::move(k);
    }
    return true;
  }
  bool end_object() override {
    // The finished container already sits in its parent; only its pointer and its set of seen keys
    // are dropped.
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(place(Json::array())); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Reached for errors the parser itself finds. A callback that returns false stops the parse
  // without coming here, which is why open() sets error_ on its own.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    auto [line, column] = line_column(position);
    std::string what = strip_exception_prefix(ex.what());
    // nlohmann already names the line and column for syntax errors; other
    // errors get ours.
    if (what.find(" at line ") == std::string::npos)
      what = fmt::format("{} at line {} column {}", what, line, column);
    error_ = std::move(what);
    return false;
  }

  // Moves the tree out, so it is to be called once, after a successful parse.
  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  std::pair<std::size_t, std::size_t> line_column(std::size_t position) const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < position && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return {line, column};
  }

  // Stores a value at the root, at the end of an array or under pending_key_, and returns its
  // final address so that open() can push it. The parser reports a key before its value, so
  // pending_key_ is fresh whenever the parent is an object.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* parent = stack_.back().value;
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    // The key is already known to be new in this object, so it is appended
    // without the ordered map's own (linear) search.
    auto& members = parent->get_ref<Json::object_t&>();
    members.Json::object_t::Container::emplace_back(std::move(pending_key_), std::move(value));
    return &members.back().second;
  }
  // Deeper values are refused here so that nothing later (copies, output,
  // comparisons, all recursive) ever meets unbounded nesting.
  bool open(Json* container) {
    // The outermost container is level 1: with a limit of 256, the 256th nested opening still
    // passes and the 257th ends the parse.
    if (stack_.size() >= MAX_DEPTH) {
      error_ = fmt::format("nesting deeper than {} levels", MAX_DEPTH);
      return false;
    }
    stack_.push_back(Open{container, {}});
    return true;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }

  std::string_view text_;
  Json root_;
  struct Open {
    Json* value;
    std::unordered_set<std::string> keys;
  };
  std::vector<Open> stack_;
  std::string pending_key_;
  std::size_t repeats_ = 0;
  std::string error_;
};

// The search starts after the prefix because the prefix itself ends in a colon. It stops at the
// colon behind the counter, so a name with colons of its own survives: the prefix plus "3:a:b"
// gives "a:b". The result is a view into `key` and lives no longer than it.
std::string_view repeated_name(const std::string& key) {
  // "<prefix><n>:<name>"
  auto colon = key.find(':', REPEAT_PREFIX.size());
  return std::string_view(key).substr(colon + 1);
}

}  // namespace

bool is_repeat_marker(const std::string& key) {
  return key.starts_with(REPEAT_PREFIX);
}

Result<Json> parse_strict(std::string_view text) {
  // The parser below would skip a UTF-8 byte-order mark; only white space
  // may stand before the value.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the value at line 1 column 1");
  DomBuilder builder(text);
  bool done = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
  if (!done) {
    // Covers a stop for which no callback left a text.
    if (builder.error().empty()) return fail("invalid JSON");
    return fail(builder.error());
  }
  return builder.take();
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    // dump() adds the quotes and escapes, so a string value reads as string "x" in the message.
    case Json::value_t::string: return fmt::format("string {}", value.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// A repeated key fails the read only if its name is among `names`; repeats of unknown keys are
// skipped like the unknown keys themselves.
Result<Fields> Fields::open(const Json& value, std::string_view expected,
                            std::span<const std::string_view> names) {
  Fields fields;
  fields.value_ = &value;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      std::string_view name = key;
      bool repeat = is_repeat_marker(key);
      if (repeat) name = repeated_name(key);
      for (std::string_view known : names) {
        if (known != name) continue;
        if (repeat) return fail(fmt::format("duplicate field `{}`", name));
        fields.present_.emplace_back(known, &it.value());
        break;
      }
    }
    return fields;
  }
  if (value.is_array()) {
    if (value.size() > names.size())
      return fail(fmt::format("invalid length {}, expected {} with {} elements", value.size(), expected,
                              names.size()));
    // Position decides the name, so reordering `names` changes how arrays are read. A shorter
    // array is accepted: with three names and two elements the third field is simply absent, and
    // fails later only if it is required.
    for (std::size_t i = 0; i < value.size(); ++i) fields.present_.emplace_back(names[i], &value[i]);
    return fields;
  }
  return fail(invalid_type(value, expected));
}

// A field holding null counts as present and yields a pointer to that null, so nullptr means
// absent and nothing else.
const Json* Fields::get(std::string_view key) const {
  for (const auto& [name, v] : present_)
    if (name == key) return v;
  return nullptr;
}

Status Fields::absent(std::string_view key, Need need) const {
  if (need == Need::Required) return fail(fmt::format("missing field `{}`", key));
  return ok();
}

// Shared body of the non-null readers. `out` is assigned only after the conversion succeeds, so a
// default set by the caller survives both an absent optional field and a failed read. Null goes to
// the converter and fails there as a wrong type.
template <typename T, typename Convert>
static Status read_into(const Fields& f, std::string_view key, T& out, Fields::Need need, Convert convert) {
  const Json* v = f.get(key);
  if (!v) {
    if (need == Fields::Need::Required) return fail(fmt::format("missing field `{}`", key));
    return ok();
  }
  auto r = convert(*v);
  if (!r) return fail(r.error());
  out = std::move(*r);
  return ok();
}

Status Fields::text(std::string_view key, std::string& out, Need need) const {
  return read_into(*this, key, out, need, as_text);
}
Status Fields::boolean(std::string_view key, bool& out, Need need) const {
  return read_into(*this, key, out, need, as_boolean);
}
Status Fields::u32(std::string_view key, std::uint32_t& out, Need need) const {
  return read_into(*this, key, out, need, as_u32);
}
Status Fields::u64(std::string_view key, std::uint64_t& out, Need need) const {
  return read_into(*this, key, out, need, as_u64);
}
Status Fields::i64(std::string_view key, std::int64_t& out, Need need) const {
  return read_into(*this, key, out, need, as_i64);
}
Status Fields::f64(std::string_view key, double& out, Need need) const {
  return read_into(*this, key, out, need, as_f64);
}

// Differs from read_into in two ways: null is accepted, and an absent optional field clears `out`
// instead of keeping the caller's default. A failed conversion still leaves `out` as it was.
template <typename T, typename Convert>
static Status read_nullable(const Fields& f, std::string_view key, std::optional<T>& out, Fields::Need need,
                            Convert convert) {
  const Json* v = f.get(key);
  if (!v) {
    if (need == Fields::Need::Required) return fail(fmt::format("missing field `{}`", key));
    out.reset();
    return ok();
  }
  if (v->is_null()) {
    out.reset();
    return ok();
  }
  auto r = convert(*v);
  if (!r) return fail(r.error());
  out = std::move(*r);
  return ok();
}

Status Fields::opt_text(std::string_view key, std::optional<std::string>& out, Need need) const {
  return read_nullable(*this, key, out, need, as_text);
}
Status Fields::opt_boolean(std::string_view key, std::optional<bool>& out, Need need) const {
  return read_nullable(*this, key, out, need, as_boolean);
}
Status Fields::opt_u64(std::string_view key, std::optional<std::uint64_t>& out, Need need) const {
  return read_nullable(*this, key, out, need, as_u64);
}

Result<std::string> as_text(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> as_boolean(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// The unsigned test must come first, because is_number_integer() is also true for unsigned values
// and a large one would be misread as signed. The parser stores non-negative integers as unsigned,
// so 4294967296 read as u32 is refused in the first branch and -1 in the second. A number written
// as 5.0 is floating point and fails as a wrong type.
template <typename T>
static Result<T> as_unsigned(const Json& value, std::string_view type_name) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max())
      return fail(fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // The sign is checked before the cast, which would otherwise turn -1 into the largest 64-bit
    // value and let it pass as u64.
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
      return fail(fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
    return static_cast<T>(v);
  }
  return fail(invalid_type(value, type_name));
}

Result<std::uint32_t> as_u32(const Json& value) {
  return as_unsigned<std::uint32_t>(value, "u32");
}
Result<std::uint64_t> as_u64(const Json& value) {
  return as_unsigned<std::uint64_t>(value, "u64");
}

Result<std::int64_t> as_i64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // The comparison is made in unsigned terms, before narrowing: 9223372036854775807 passes, and
    // one more is refused rather than wrapping to a negative number.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(fmt::format("invalid value: integer `{}`, expected i64", v));
    return static_cast<std::int64_t>(v);
  }
  return fail(invalid_type(value, "i64"));
}

// Integers are accepted too. Those beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
Result<double> as_f64(const Json& value) {
  if (!value.is_number()) return fail(invalid_type(value, "f64"));
  return value.get<double>();
}

}  // namespace quorvel::json_read
