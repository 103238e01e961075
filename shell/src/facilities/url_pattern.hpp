#pragma once
// URL patterns in the constructor-string syntax of the URL Pattern standard, for the forms the
// allow-list uses: a scheme, an optional authority whose host and port may hold "*" wildcards
// (a whole port of "*", a host such as "*.example.com"), a path with "*", and optionally a
// query and a fragment. "*" stands for any run of characters, also an empty one.
//
// A component the pattern leaves out follows the standard's defaults: username, password,
// path, query and fragment become "*"; a pattern with a host but no port admits only the
// scheme's default port. Named groups, regular-expression groups and modifiers are not
// offered: such a pattern fails to parse.
#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace shell {

// The components of a URL as a URL parser gives them: scheme and host in lower case, no port
// when it is the scheme's default, query and fragment without their "?" and "#".
struct UrlParts {
  std::string protocol;
  std::string username;
  std::string password;
  std::string hostname;
  std::string port;
  std::string pathname;
  std::string search;
  std::string hash;
};

class UrlPattern {
 public:
  static result<UrlPattern> parse(std::string_view text);

  bool matches(const UrlParts& url) const;
  // Like matches(), leaving the query and the fragment out of the decision.
  bool matches_ignoring_query(const UrlParts& url) const;

  const UrlParts& components() const { return m_parts; }

 private:
  UrlParts m_parts;  // each component is a glob pattern
};

// The default port of a scheme that has one ("http" -> "80"), else empty.
std::string_view default_port(std::string_view scheme);

}  // namespace shell
