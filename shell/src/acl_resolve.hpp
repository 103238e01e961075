#pragma once
// Build-time resolution of a capability into the allow-list tables, and the C++ that carries
// the tables into the program. Run by the build (shell/tools/acl_resolve.cpp); tests use it
// directly.
//
// A capability document:
//   {
//     "identifier": "default",
//     "windows": ["main", "popout-*"],      glob patterns over window labels
//     "webviews": [],                        glob patterns over web-view labels
//     "pages": "app",                        the app's own pages only (the one form offered)
//     "grant": [                             permission names of the facility catalogue
//       "app:default",
//       {"permission": "http:default", "scope": {"allow": [{"url": "https://*/*"}], "deny": []}}
//     ],
//     "facility_scopes": {"opener": {"allow": [{"url": "https://*"}], "deny": []}}
//   }
// A grant's scope becomes a command scope of each command the permission names, keyed from 1
// up in the order of the grant list and, within a permission, of the catalogue's set.
#include <string>
#include <string_view>

#include "shell/acl.hpp"
#include "shell/result.hpp"

namespace shell {

result<Acl> resolve_capability(const json& capability);

struct GeneratedAcl {
  std::string header;
  std::string source;
};
// C++ declaring and defining `const shell::Acl& <function>()`, which builds the tables once.
GeneratedAcl emit_acl_cpp(const Acl& acl, std::string_view function, std::string_view header_name,
                          std::string_view origin_note);

}  // namespace shell
