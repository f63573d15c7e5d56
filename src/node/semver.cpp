/*
 * Parses version text into numbers and identifier lists, and orders two parsed versions. The
 * parser cuts pieces off the end: build metadata from the first "+", then the pre-release from the
 * first "-", and what remains must be three numbers. The comparison relies on what the parser lets
 * through, such as numeric pre-release identifiers without leading zeros.
 */
#include "node/semver.hpp"

#include <charconv>

namespace tesmir::node {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Takes "0" but refuses "01"; a value too large for 64 bits fails in from_chars, and the whole
// version with it.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parse_idents(std::string_view s, bool pre, std::vector<std::string>& out) {
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches "1.0.0-" and "1.0.0-a..b" alike.
    if (id.empty()) return false;
    for (char c : id)
      if (!ident_char(c)) return false;
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Works on digit strings of any length with no conversion, so nothing overflows: the longer is the
// larger ("10" over "9"). This holds only without leading zeros.
std::strong_ordering digits_cmp(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::string_view strip_zeros(std::string_view s) {
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  return s;
}

std::strong_ordering ident_cmp(std::string_view a, std::string_view b, bool build) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    if (!build) return digits_cmp(a, b);
    if (auto c = digits_cmp(strip_zeros(a), strip_zeros(b)); c != 0) return c;
    return a.size() <=> b.size();  // of two equal values, fewer leading zeros ranks lower
  }
  if (an) return std::strong_ordering::less;
  if (bn) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering list_cmp(const std::vector<std::string>& a, const std::vector<std::string>& b, bool build) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = ident_cmp(a[i], b[i], build); c != 0) return c;
  // Equal as far as the shorter goes, the longer list ranks higher: "alpha" is below "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The "+" goes first because build metadata may hold a "-": in "1.0.0+a-b" the dash starts no
  // pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    if (!parse_idents(core.substr(plus + 1), false, v.build)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    if (!parse_idents(core.substr(dash + 1), true, v.pre)) return std::nullopt;
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

std::strong_ordering version_cmp(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // An empty list ranks higher here but lower for build metadata below: 1.0.0-rc, then 1.0.0, then
  // 1.0.0+1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = list_cmp(a.pre, b.pre, false); c != 0) return c;
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return list_cmp(a.build, b.build, true);
}

}  // namespace tesmir::node
