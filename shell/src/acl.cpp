#include "shell/acl.hpp"

namespace shell {

bool glob_match(std::string_view p, std::string_view t) {
  // Iterative wildcard match with one backtrack point: linear for patterns with few stars.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

namespace {

bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& p : patterns)
    if (glob_match(p, label)) return true;
  return false;
}

// Every window carries one web view under the window's own label, so a call is matched
// against both kinds of pattern with the one label.
bool grant_matches(const Grant& g, std::string_view label, bool app_page) {
  if (g.app_pages_only && !app_page) return false;
  return any_matches(g.windows, label) || any_matches(g.webviews, label);
}

}  // namespace

result<const ScopeLists*> authorize(const Acl& acl, std::string_view command,
                                    std::string_view label, bool app_page) {
  const auto refusal = [&] {
    return fail("Command " + std::string(command) + " not allowed by ACL");
  };
  if (auto d = acl.denied.find(command); d != acl.denied.end())
    for (const auto& g : d->second)
      if (grant_matches(g, label, app_page)) return refusal();
  auto a = acl.allowed.find(command);
  if (a == acl.allowed.end()) return refusal();
  for (const auto& g : a->second) {
    if (!grant_matches(g, label, app_page)) continue;
    if (!g.scope) return nullptr;
    auto s = acl.scopes.find(*g.scope);
    return s == acl.scopes.end() ? nullptr : &s->second;
  }
  return refusal();
}

}  // namespace shell
