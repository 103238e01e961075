// The allow-list decision over the program's own capability, and the HTTP scope it hands out.
// Window labels are matched with a reference matcher written the slow, obvious way; a call
// from outside the app's pages, or from a window the capability does not name, is refused
// with the fixed text whatever the command; a URL scope ignores the query and the fragment.
//
// Lines: a command name, a window label, "app" for a call from an app page, a URL.
#include <fstream>
#include <sstream>

#include "acl_resolve.hpp"
#include "facilities/url.hpp"
#include "fuzz.hpp"
#include "shell/acl.hpp"
#include "shell/json_read.hpp"

namespace {

const shell::Acl& program_acl() {
  static const shell::Acl acl = [] {
    std::ifstream in(FUZZ_CAPABILITY);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = shell::read_json(text.str());
    if (!doc) std::abort();
    auto resolved = shell::resolve_capability(*doc);
    if (!resolved) std::abort();
    return *resolved;
  }();
  return acl;
}

// Whether `p` covers all of `t`, "*" being any run: by plain recursion over both texts, with
// a table so that it stays quadratic.
bool reference_glob(std::string_view p, std::string_view t) {
  std::vector<std::vector<signed char>> memo(p.size() + 1, std::vector<signed char>(t.size() + 1, -1));
  auto go = [&](auto& self, std::size_t i, std::size_t j) -> bool {
    auto& m = memo[i][j];
    if (m >= 0) return m;
    bool r;
    if (i == p.size()) r = j == t.size();
    else if (p[i] == '*') r = self(self, i + 1, j) || (j < t.size() && self(self, i, j + 1));
    else r = j < t.size() && p[i] == t[j] && self(self, i + 1, j + 1);
    m = r;
    return r;
  };
  return go(go, 0, 0);
}

}  // namespace

FUZZ_ENTRY {
  const auto f = fuzz::fields(fuzz::text(data, size), 4);
  const std::string_view command = f[0], label = f[1], url = f[3];
  const bool app_page = f[2] == "app";
  const shell::Acl& acl = program_acl();

  if (command.size() <= 64 && label.size() <= 64)
    FUZZ_CHECK(shell::glob_match(command, label) == reference_glob(command, label),
               "glob \"%.*s\" against \"%.*s\" differs from the reference",
               static_cast<int>(command.size()), command.data(), static_cast<int>(label.size()),
               label.data());

  const auto decision = shell::authorize(acl, command, label, app_page);
  const bool named_window = reference_glob("main", label) || reference_glob("popout-*", label);
  if (!app_page || !named_window)
    FUZZ_CHECK(!decision, "a call from outside the capability's pages or windows was allowed");
  if (!decision) {
    FUZZ_CHECK(decision.error() == "Command " + std::string(command) + " not allowed by ACL",
               "refusal text: %s", decision.error().c_str());
    return 0;
  }
  FUZZ_CHECK(acl.allowed.count(command) == 1, "a command the capability does not grant passed");

  const auto scope = shell::UrlScope::from_lists(*decision);
  const auto parsed = shell::parse_request_url(url);
  if (!parsed) return 0;
  auto bare = parsed->parts;
  bare.search.clear();
  bare.hash.clear();
  FUZZ_CHECK(scope.admits(parsed->parts) == scope.admits(bare),
             "the query or fragment changed the scope's decision on %s", parsed->text.c_str());
  return 0;
}
