#pragma once
// The allow-list of shell facilities, in the resolved form the context carries. Fixed when the
// program is built; nothing changes it at run time.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace shell {

struct Grant {
  std::vector<std::string> windows;    // glob patterns over the whole window label
  std::vector<std::string> webviews;   // glob patterns over the whole web-view label
  bool app_pages_only = true;          // granted only to pages served from the app's assets
  std::optional<std::uint64_t> scope;  // key into Acl::scopes
  bool operator==(const Grant&) const = default;
};

struct ScopeLists {
  std::vector<json> allow;
  std::vector<json> deny;
};

struct Acl {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  std::map<std::uint64_t, ScopeLists> scopes;
  std::map<std::string, ScopeLists, std::less<>> global_scopes;
};

// "*" stands for any run of characters, also an empty one; the pattern covers the whole text.
bool glob_match(std::string_view pattern, std::string_view text);

// Decides one facility call from the window `label`. Allowed: the grant's command scope, or
// null when it has none. Refused: "Command {name} not allowed by ACL".
result<const ScopeLists*> authorize(const Acl& acl, std::string_view command,
                                    std::string_view label, bool app_page);

}  // namespace shell
