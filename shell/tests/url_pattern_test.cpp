#include <gtest/gtest.h>

#include <clocale>

#include "facilities/url.hpp"
#include "facilities/url_pattern.hpp"

namespace shell {
namespace {

struct MatchCase {
  const char* pattern;
  const char* url;
  bool admitted;
};

// Request URLs go through curl's parser, as the HTTP facility parses them.
bool admits(const char* pattern, const char* url) {
  auto p = UrlPattern::parse(pattern);
  EXPECT_TRUE(p) << pattern << ": " << p.error();
  auto u = parse_request_url(url);
  EXPECT_TRUE(u) << url << ": " << u.error();
  return p && u && p->matches_ignoring_query(u->parts);
}

TEST(UrlPattern, RequestUrlsAgainstScopePatterns) {
  const MatchCase cases[] = {
      // Any HTTPS host, on the default port.
      {"https://*/*", "https://accounts.example.net/v1/hello", true},
      {"https://*/*", "https://accounts.example.net", true},
      {"https://*/*", "HTTPS://Accounts.EXAMPLE.net/a", true},
      {"https://*/*", "https://accounts.example.net:443/a", true},
      {"https://*/*", "https://user:secret@accounts.example.net/a", true},
      {"https://*/*", "https://accounts.example.net:8443/a", false},
      {"https://*/*", "http://accounts.example.net/a", false},
      {"https://*/*", "ftp://accounts.example.net/a", false},
      // This computer by name, any port, plain HTTP.
      {"http://localhost:*/*", "http://localhost:11434/api/chat", true},
      {"http://localhost:*/*", "http://localhost/", true},
      {"http://localhost:*/*", "http://LOCALHOST:5173/x", true},
      {"http://localhost:*/*", "http://localhost.evil.example/", false},
      {"http://localhost:*/*", "http://localhost@evil.example/", false},
      {"http://localhost:*/*", "http://evil.example/?localhost", false},
      {"http://localhost:*/*", "http://127.0.0.1:11434/", false},
      // This computer by loopback address.
      {"http://127.0.0.1:*/*", "http://127.0.0.1:11434/api/tags", true},
      {"http://127.0.0.1:*/*", "http://127.0.0.1/", true},
      {"http://127.0.0.1:*/*", "http://192.168.1.5:11434/", false},
      {"http://127.0.0.1:*/*", "http://[::1]:11434/", false},
      {"http://127.0.0.1:*/*", "http://127.0.0.1.evil.example/", false},
      // A wildcard label in the host.
      {"https://*.supabase.co/*", "https://abcd.supabase.co/realtime/v1", true},
      {"https://*.supabase.co/*", "https://supabase.co/", false},
      {"https://*.supabase.co/*", "https://abcd.supabase.co.evil.example/", false},
      {"https://*.supabase.co/*", "https://evil.example/abcd.supabase.co/", false},
      // A path prefix: dot segments are resolved before the check, as they are before sending.
      {"https://raw.githubusercontent.com/rfordatascience/*",
       "https://raw.githubusercontent.com/rfordatascience/tidytuesday/main/data.csv", true},
      {"https://raw.githubusercontent.com/rfordatascience/*",
       "https://raw.githubusercontent.com/rfordatascience/../other/data.csv", false},
      {"https://raw.githubusercontent.com/rfordatascience/*",
       "https://raw.githubusercontent.com/rfordatascience", false},
      {"https://raw.githubusercontent.com/rfordatascience/*",
       "https://raw.githubusercontent.com/x/y", false},
      // Query and fragment play no part.
      {"https://api.worldbank.org/*", "https://api.worldbank.org/v2/country?format=json#top", true},
      {"http://localhost:*/*", "http://localhost:8080/a?b=c#d", true},
      {"http://localhost:*/*", "http://evil.example/a?b=http://localhost/#http://localhost/",
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admits(c.pattern, c.url), c.admitted) << c.pattern << "  " << c.url;
}

TEST(UrlPattern, LinksWithAndWithoutAuthority) {
  const MatchCase cases[] = {
      {"mailto:*", "mailto:desk@example.org", true},
      {"mailto:*", "MAILTO:desk@example.org?subject=Hi", true},
      {"tel:*", "tel:+493012345678", true},
      {"https://*", "https://example.org/path?q#f", true},
      {"http://*", "http://example.org", true},
      {"http://*", "https://example.org", false},
      {"https://*", "file:///etc/passwd", false},
      {"mailto:*", "tel:+1", false},
  };
  for (const auto& c : cases) {
    auto p = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(p) << p.error();
    auto u = parse_link(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error();
    EXPECT_EQ(p->matches_ignoring_query(*u), c.admitted) << c.pattern << "  " << c.url;
  }
}

TEST(UrlPattern, LeftOutComponentsTakeTheStandardDefaults) {
  auto p = UrlPattern::parse("https://Example.COM:443/*");
  ASSERT_TRUE(p);
  const UrlParts& c = p->components();
  EXPECT_EQ(c.protocol, "https");
  EXPECT_EQ(c.hostname, "example.com");
  EXPECT_EQ(c.port, "");  // the scheme's default is written as none
  EXPECT_EQ(c.username, "*");
  EXPECT_EQ(c.password, "*");
  EXPECT_EQ(c.pathname, "/*");
  EXPECT_EQ(c.search, "*");
  EXPECT_EQ(c.hash, "*");

  auto host_only = UrlPattern::parse("http://*");
  ASSERT_TRUE(host_only);
  EXPECT_EQ(host_only->components().port, "");
  EXPECT_EQ(host_only->components().pathname, "*");

  auto opaque = UrlPattern::parse("mailto:*");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->components().hostname, "");
  EXPECT_EQ(opaque->components().pathname, "*");

  auto with_query = UrlPattern::parse("https://example.com/a?x=1");
  ASSERT_TRUE(with_query);
  EXPECT_EQ(with_query->components().search, "x=1");
  EXPECT_EQ(with_query->components().hash, "*");
}

TEST(UrlPattern, SyntaxThisMatcherDoesNotOfferIsRefused) {
  for (const char* bad :
       {"https://:tenant.example.com/*", "https://example.com/:id", "https://example.com/(\\d+)",
        "https://example.com/{a}?", "https://example.com/*+", "example.com/*", "://x/*",
        "https://example.com:http/*", "https://[::1/*"}) {
    EXPECT_FALSE(UrlPattern::parse(bad)) << bad;
  }
}

TEST(RequestUrl, UnparseableUrlsFailWithTheirText) {
  for (const char* bad :
       {"not a url", "", "https://exa mple.com/", "//example.com/x", "https://"}) {
    auto u = parse_request_url(bad);
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error().rfind("invalid url " + std::string(bad) + ": ", 0), 0u) << u.error();
  }
}

TEST(RequestUrl, WhatIsCheckedIsWhatCurlSends) {
  auto u = parse_request_url("HTTP://LocalHost:11434/a/./b/../c?x=1#frag");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->parts.protocol, "http");
  EXPECT_EQ(u->parts.hostname, "localhost");
  EXPECT_EQ(u->parts.port, "11434");
  EXPECT_EQ(u->parts.pathname, "/a/c");
  EXPECT_EQ(u->parts.search, "x=1");
  EXPECT_EQ(u->parts.hash, "frag");
  // A host outside ASCII is checked in the form the resolver is asked for. curl reads it in
  // the program's locale, which a desktop program sets to UTF-8.
  const std::string old_locale = std::setlocale(LC_CTYPE, nullptr);
  if (std::setlocale(LC_CTYPE, "C.UTF-8")) {
    auto idn = parse_request_url("https://B\u00fccher.example/");
    std::setlocale(LC_CTYPE, old_locale.c_str());
    ASSERT_TRUE(idn) << idn.error();
    EXPECT_EQ(idn->parts.hostname, "xn--bcher-kva.example");
  }
  auto d = parse_request_url("https://example.com:443/");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->parts.port, "");
}

}  // namespace
}  // namespace shell
