// Release numbers in semantic-version form and their order. Kept apart
// from the query so the privileged helper can compare releases without
// the network code.

#include "updater/updater.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace quorvel::updater {
namespace {

// False for an empty string, which all_of alone would accept, so callers need no separate test.
bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

Result<std::uint64_t> numeric_part(std::string_view s, std::string_view what) {
  if (!all_digits(s)) return fail(fmt::format("unexpected character in {} version number", what));
  // A lone 0 passes but 01 is refused, so each number has one spelling and text() gives back the
  // digits that were read.
  if (s.size() > 1 && s.front() == '0')
    return fail(fmt::format("invalid leading zero in {} version number", what));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The digits were checked above, so what fails here is a value beyond 64 bits:
  // 18446744073709551615 is read, one more is refused.
  if (ec != std::errc() || end != s.data() + s.size())
    return fail(fmt::format("value of {} version number exceeds u64::MAX", what));
  return value;
}

// Splits at dots; the first bad piece refuses the whole list. `numeric_rule` adds the leading-zero
// check, which parse_version wants for the pre-release but not for build metadata: -01 is refused,
// +01 is kept.
Result<std::vector<std::string>> identifiers(std::string_view s, std::string_view what, bool numeric_rule) {
  std::vector<std::string> out;
  if (s.empty()) return fail(fmt::format("empty identifier segment in {}", what));
  while (true) {
    auto dot = s.find('.');
    auto id = s.substr(0, dot);
    // Catches a leading, doubled or trailing dot: after `rc.` the rest is empty, and the loop
    // comes round once more to find it.
    if (id.empty()) return fail(fmt::format("empty identifier segment in {}", what));
    if (!identifier_chars(id)) return fail(fmt::format("unexpected character in {}", what));
    if (numeric_rule && id.size() > 1 && id.front() == '0' && all_digits(id))
      return fail(fmt::format("invalid leading zero in {} identifier", what));
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Numeric identifiers by value (leading zeros dropped), below alphanumeric
// ones, which compare as ASCII; a longer list of equal identifiers is higher.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = all_digits(a[i]), bn = all_digits(b[i]);
    if (an && bn) {
      auto strip = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
        return s;
      };
      auto x = strip(a[i]), y = strip(b[i]);
      // Without leading zeros the longer number is the larger, so 10 ranks above 9. Nothing is
      // converted to an integer, so digits beyond 64 bits still compare correctly.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::string Version::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) {
    out += '-';
    for (std::size_t i = 0; i < pre.size(); ++i) out += (i ? "." : "") + pre[i];
  }
  if (!build.empty()) {
    out += '+';
    for (std::size_t i = 0; i < build.size(); ++i) out += (i ? "." : "") + build[i];
  }
  return out;
}

Result<Version> parse_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  if (text.empty()) return fail("empty string, expected a semver version");
  std::string_view build;
  // Build metadata is cut off first because it may hold hyphens: in 1.0.0+a-b the hyphen must not
  // start a pre-release. 1.2.3-rc.1+b5 splits into b5, then rc.1, then 1.2.3.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    text = text.substr(0, plus);
    // A bare + must be refused here, because further down an empty `build` means there was none.
    if (build.empty()) return fail("empty identifier segment in build metadata");
  }
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return fail("empty identifier segment in pre-release identifier");
  }
  Version v;
  std::array<std::uint64_t*, 3> parts{&v.major, &v.minor, &v.patch};
  static constexpr std::array<std::string_view, 3> NAMES{"major", "minor", "patch"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    // The part reported is the one after the current: 1.2 stops at i = 1 and names patch.
    if (i < 2 && dot == std::string_view::npos)
      return fail(fmt::format("unexpected end of input while parsing {} version number", NAMES[i + 1]));
    auto part = i < 2 ? text.substr(0, dot) : text;
    auto value = numeric_part(part, NAMES[i]);
    if (!value) return fail(value.error());
    *parts[i] = *value;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  if (!pre.empty()) {
    auto ids = identifiers(pre, "pre-release identifier", true);
    if (!ids) return fail(ids.error());
    v.pre = std::move(*ids);
  }
  if (!build.empty()) {
    auto ids = identifiers(build, "build metadata", false);
    if (!ids) return fail(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Breaks the tie, so 1.0.0 sorts below 1.0.0+1, and +2 below +10. Different texts can still give
  // zero: +01 and +1 are equal.
  return compare_identifiers(a.build, b.build);
}

}  // namespace quorvel::updater
