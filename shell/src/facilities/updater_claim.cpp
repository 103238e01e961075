/*
 * Checks that a release's signed trusted comment claims exactly the manifest's version and
 * platform. The comment is split on spaces and tabs, and each word starting with "version:" or
 * "platform:" fills its slot with the rest of the word. A second such word marks the claim
 * repeated, and the check fails unless each appears once and matches.
 */
#include "facilities/updater_claim.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace shell::update {

result<void> check_signed_claim(const Release& r) {
  std::optional<std::string_view> version, platform;
  bool repeated = false;
  std::string_view rest = r.signature.trusted_comment;
  while (!rest.empty()) {
    const auto space = rest.find_first_of(" \t");
    const std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    for (auto [prefix, slot] : {std::pair<std::string_view, std::optional<std::string_view>*>{
                                    "version:", &version},
                                {"platform:", &platform}}) {
      if (!word.starts_with(prefix)) continue;
      // Consecutive separators yield empty words, which match no prefix; a bare "version:" still
      // counts, with an empty value.
      if (*slot) repeated = true;
      *slot = word.substr(prefix.size());
    }
  }
  if (!version || !platform || repeated)
    return fail(
        "the update's signature does not name one version and one platform in its trusted "
        "comment");
  // Compared as text, not by precedence, so 1.0.0 and 1.0.0+b do not match.
  if (*version != r.version)
    return fail("the update's signature is for version " + std::string(*version) +
                ", not the manifest's " + r.version);
  if (*platform != r.platform)
    return fail("the update's signature is for platform " + std::string(*platform) + ", not " +
                r.platform);
  return {};
}

}  // namespace shell::update
