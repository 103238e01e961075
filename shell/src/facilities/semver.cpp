/*
 * Parses SemVer 2.0.0 text into a Version and orders two Versions by precedence. parse cuts off
 * the build metadata after the first '+', then the pre-release after the first '-', and reads what
 * remains as exactly three dot-separated numbers. compare ranks the core numbers, then release
 * above pre-release, then the identifiers pairwise.
 */
#include "facilities/semver.hpp"

#include <algorithm>

namespace shell::semver {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

// Rejects empty text, non-digits and leading zeros. The check before each step stops overflow: for
// "18446744073709551616" the last digit 6 meets v = 1844674407370955161, which is above
// (UINT64_MAX - 6) / 10 = 1844674407370955160, so nothing is returned.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Dot-separated identifiers of [0-9A-Za-z-]; for a pre-release, a numeric one has no leading
// zero.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    // An empty piece, as in "a..b" or a trailing dot, fails the whole list.
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
    if (pre_release && all_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Numeric identifiers have no leading zeros, so a longer one is larger; this also holds
    // for numbers beyond 64 bits.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below an alphanumeric one, so 1.0.0-1 < 1.0.0-alpha.
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  Version v;
  // The build is cut off first, so a '-' inside build metadata, as in 1.0.0+a-b, is not taken as a
  // pre-release.
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    const auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release ranks below the release it leads up to.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  // With every shared identifier equal, the longer list is greater: 1.0.0-alpha < 1.0.0-alpha.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace shell::semver
