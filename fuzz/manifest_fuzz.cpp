// The release manifest as the update feed serves it, read for this platform against the
// running version: a release it offers is newer, has a semantic version, an RFC 3339 date, an
// HTTPS download and a signature that parses, and goes on only when its signed comment names
// it; any other text fails with a message, never with a crash or a half-read release.
//
// The date reader is private to the manifest's source, so the target compiles the manifest's and
// the signed claim's sources itself.
#include "facilities/updater_claim.cpp"     // NOLINT(bugprone-suspicious-include)
#include "facilities/updater_manifest.cpp"  // NOLINT(bugprone-suspicious-include)
#include "fuzz.hpp"
#include "shell/json_read.hpp"

FUZZ_ENTRY {
  const std::string_view body = fuzz::text(data, size);
  static const auto running = *shell::semver::parse("0.2.7");
  static const std::vector<std::string> keys = {"linux-x86_64"};
  const auto r = shell::update::parse_manifest(body, running, keys);
  if (!r) {
    FUZZ_CHECK(!r.error().empty(), "a refusal without a text");
    return 0;
  }
  if (!*r) return 0;
  const auto& release = **r;
  const auto doc = shell::read_json(body);
  FUZZ_CHECK(doc.has_value(), "a release was read from text that is not bounded JSON");
  const auto v = shell::semver::parse(release.version);
  FUZZ_CHECK(v && shell::semver::compare(*v, running) > 0, "an older release was offered: %s",
             release.version.c_str());
  FUZZ_CHECK(shell::update::is_rfc3339(release.date), "date %s", release.date.c_str());
  FUZZ_CHECK(shell::update::is_https_url(release.url), "download %s", release.url.c_str());
  // The manifest is not signed: a release passes on to its download only when the signed
  // comment names no other version and no other platform.
  if (shell::update::check_signed_claim(release)) {
    std::string_view rest = release.signature.trusted_comment;
    while (!rest.empty()) {
      const auto end = rest.find_first_of(" \t");
      const std::string_view word = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (word.starts_with("version:"))
        FUZZ_CHECK(word.substr(8) == release.version, "signed for another version");
      if (word.starts_with("platform:"))
        FUZZ_CHECK(word.substr(9) == release.platform, "signed for another platform");
    }
  }
  return 0;
}
