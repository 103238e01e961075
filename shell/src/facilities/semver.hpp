#pragma once
// Semantic versions (SemVer 2.0.0) and their precedence, for the updater's "is it newer" test.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::semver {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  std::string build;             // build metadata; plays no part in precedence
};

// Exactly the SemVer 2.0.0 grammar: no leading "v", no leading zeros in numbers, no empty
// identifiers. Nothing when the text is not a semantic version (or a number overflows).
std::optional<Version> parse(std::string_view text);

// Precedence: the core numbers, then a pre-release below its release, then the pre-release
// identifiers one by one. Build metadata is ignored, so 1.0.0+a and 1.0.0+b are equivalent.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace shell::semver
