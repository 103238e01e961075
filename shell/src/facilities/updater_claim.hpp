#pragma once
// The signed claim of a release: the signature's trusted comment names the release it was made
// for, "version:<semver> platform:<key>" among any other words. A release is offered and
// installed only when that claim is the manifest's own version and the platform key it was
// found under, so a feed cannot pass an old signed build off as a new one, nor one platform's
// build as another's.
#include "facilities/updater_manifest.hpp"
#include "shell/result.hpp"

namespace shell::update {

result<void> check_signed_claim(const Release& r);

}  // namespace shell::update
