// URL patterns and the URLs they are matched against. The URL a request is checked as must be
// the URL it is sent as: parsing curl's own text of a URL again gives the same components, and
// a redirect resolved against a URL reads the same as its text parsed afresh.
//
// Lines: a pattern, a URL, a reference resolved against that URL.
#include "facilities/url.hpp"
#include "facilities/url_pattern.hpp"
#include "fuzz.hpp"

namespace {

bool same(const shell::UrlParts& a, const shell::UrlParts& b) {
  return a.protocol == b.protocol && a.username == b.username && a.password == b.password &&
         a.hostname == b.hostname && a.port == b.port && a.pathname == b.pathname &&
         a.search == b.search && a.hash == b.hash;
}

void check_stable(const shell::ParsedUrl& url) {
  const auto again = shell::parse_request_url(url.text);
  FUZZ_CHECK(again.has_value(), "curl's text of a URL does not parse: %s", url.text.c_str());
  FUZZ_CHECK(again->text == url.text, "a URL's text changed on a second parse: %s -> %s",
             url.text.c_str(), again->text.c_str());
  FUZZ_CHECK(same(again->parts, url.parts), "a URL's components changed on a second parse: %s",
             url.text.c_str());
}

}  // namespace

FUZZ_ENTRY {
  const auto f = fuzz::fields(fuzz::text(data, size), 3);
  const auto pattern = shell::UrlPattern::parse(f[0]);

  std::vector<shell::UrlParts> urls;
  const auto request = shell::parse_request_url(f[1]);
  if (request) {
    check_stable(*request);
    urls.push_back(request->parts);
    if (const auto resolved = shell::resolve_request_url(*request, f[2])) {
      check_stable(*resolved);
      urls.push_back(resolved->parts);
    }
  }
  if (const auto link = shell::parse_link(f[1])) urls.push_back(*link);

  if (!pattern) return 0;
  for (const auto& u : urls) {
    if (pattern->matches(u))
      FUZZ_CHECK(pattern->matches_ignoring_query(u), "leaving the query out refused a match");
  }
  return 0;
}
