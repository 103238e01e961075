#pragma once
// The release manifest the update endpoints serve:
//   {"version": "<semver>", "notes": "<text>", "pub_date": "<RFC 3339>",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<.minisig text>"}}}
// The manifest itself is not signed; what of it may be believed is the signature's to say
// (updater_claim.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/minisign.hpp"
#include "facilities/semver.hpp"
#include "shell/result.hpp"

namespace shell::update {

struct Release {
  std::string version;
  std::string notes;
  std::string date;
  std::string platform;  // the `platforms` key it was found under
  std::string url;
  minisign::Signature signature;
};

// Whether `url` is an absolute https URL with a host.
bool is_https_url(std::string_view url);

// The release the manifest offers the first of the platform `keys` it has, or nothing when it
// is not newer than the running version.
result<std::optional<Release>> parse_manifest(std::string_view body, const semver::Version& current,
                                              const std::vector<std::string>& keys);

}  // namespace shell::update
