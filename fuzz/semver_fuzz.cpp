// Versions: the parser against the grammar written as one regular expression, and precedence
// as a total order (the updater's no-downgrade rule leans on both).
#include <cerrno>
#include <compare>
#include <regex>

#include "facilities/semver.hpp"
#include "fuzz.hpp"

namespace {

using shell::semver::Version;

// Built on first use and shared by every call; groups 1 to 3 capture the major, minor and patch
// digits, which the overflow check below reads.
const std::regex& grammar() {
  static const std::regex r(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  return r;
}

bool fits_u64(const std::string& digits) {
  // Cleared first because strtoull sets errno only on failure, so a stale ERANGE would otherwise
  // survive; a value such as 18446744073709551616 overflows and sets it.
  errno = 0;
  std::strtoull(digits.c_str(), nullptr, 10);
  return errno != ERANGE;
}

// Swaps less and greater and keeps equal, so compare(a, b) can be checked against the reversed
// comparison.
std::strong_ordering flip(std::strong_ordering o) {
  return o < 0 ? std::strong_ordering::greater : o > 0 ? std::strong_ordering::less : o;
}

}  // namespace

FUZZ_ENTRY {
  const auto f = fuzz::fields(fuzz::text(data, size), 3);
  std::vector<Version> parsed;
  for (const auto field : f) {
    const auto v = shell::semver::parse(field);
    // The regular expression engine recurses per character: long texts only meet the parser.
    if (field.size() <= 200) {
      const std::string s(field);
      std::smatch m;
      const bool grammatical = std::regex_match(s, m, grammar());
      // A grammatical text may be refused only when one of its numeric parts does not fit 64 bits.
      if (grammatical && !v)
        FUZZ_CHECK(!fits_u64(m[1]) || !fits_u64(m[2]) || !fits_u64(m[3]),
                   "a version of the grammar was refused: %s", s.c_str());
      FUZZ_CHECK(grammatical || !v, "text outside the grammar was read as a version: %s",
                 s.c_str());
    }
    if (v) parsed.push_back(*v);
  }
  for (const auto& a : parsed) {
    FUZZ_CHECK(shell::semver::compare(a, a) == 0);
    Version rebuilt = a;
    // Toggles the build: empty becomes "x" and any build becomes empty, so the copy always differs
    // in build alone.
    rebuilt.build = a.build.empty() ? "x" : "";
    FUZZ_CHECK(shell::semver::compare(a, rebuilt) == 0, "build metadata changed precedence");
    for (const auto& b : parsed) {
      const auto ab = shell::semver::compare(a, b);
      FUZZ_CHECK(ab == flip(shell::semver::compare(b, a)), "precedence is not antisymmetric");
      // Every ordered triple of parsed versions is tried, so the work grows with the cube of their
      // count.
      for (const auto& c : parsed)
        if (ab <= 0 && shell::semver::compare(b, c) <= 0)
          FUZZ_CHECK(shell::semver::compare(a, c) <= 0, "precedence is not transitive");
    }
  }
  return 0;
}
