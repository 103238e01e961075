#include "facilities/url.hpp"

#include <algorithm>
#include <cctype>

namespace shell {

namespace {

using CurlText = Handle<char, curl_free>;

// One part of a parsed URL; parts the URL leaves out read as empty.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  CurlText t;
  const CURLUcode rc = curl_url_get(u, which, out_ptr(t), flags);
  if (rc != CURLUE_OK || !t) return {};
  return t.get();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

result<UrlParts> parts_of(CURLU* u) {
  UrlParts p;
  p.protocol = lower(part(u, CURLUPART_SCHEME));
  p.username = part(u, CURLUPART_USER);
  p.password = part(u, CURLUPART_PASSWORD);
  // Host names are matched in their ASCII form, as the name resolver will see them; case is
  // folded since names resolve without regard to it.
  CurlText host;
  CURLUcode rc = curl_url_get(u, CURLUPART_HOST, out_ptr(host), CURLU_PUNYCODE);
  if (rc != CURLUE_OK && rc != CURLUE_NO_HOST) return fail("the host cannot be written in ASCII");
  p.hostname = lower(host ? host.get() : "");
  // No port when it is the scheme's default, as the URL standard writes it.
  p.port = part(u, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  p.pathname = part(u, CURLUPART_PATH);
  p.search = part(u, CURLUPART_QUERY);
  p.hash = part(u, CURLUPART_FRAGMENT);
  return p;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

result<ParsedUrl> parse_request_url(std::string_view text) {
  const std::string s(text);
  const auto invalid = [&](std::string_view why) {
    return fail("invalid url " + s + ": " + std::string(why));
  };
  if (s.find('\0') != std::string::npos) return invalid("it holds a NUL character");
  CurlUrl u(curl_url());
  if (!u) return invalid("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0); rc != CURLUE_OK)
    return invalid(curl_url_strerror(rc));
  auto parts = parts_of(u.get());
  if (!parts) return invalid(parts.error());
  ParsedUrl out{std::move(u), std::move(*parts), {}};
  out.text = part(out.handle.get(), CURLUPART_URL);
  return out;
}

result<ParsedUrl> resolve_request_url(const ParsedUrl& base, std::string_view reference) {
  const std::string s(reference);
  const auto invalid = [&](std::string_view why) {
    return fail("invalid url " + s + ": " + std::string(why));
  };
  if (s.find('\0') != std::string::npos) return invalid("it holds a NUL character");
  CurlUrl u(curl_url_dup(base.handle.get()));
  if (!u) return invalid("out of memory");
  // Setting a relative reference on a handle that holds a URL resolves it against that URL.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0); rc != CURLUE_OK)
    return invalid(curl_url_strerror(rc));
  auto parts = parts_of(u.get());
  if (!parts) return invalid(parts.error());
  ParsedUrl out{std::move(u), std::move(*parts), {}};
  out.text = part(out.handle.get(), CURLUPART_URL);
  return out;
}

result<UrlParts> parse_link(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon)))
    return fail("not an absolute URL");
  const std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    const std::string s(text);
    CurlUrl u(curl_url());
    if (!u) return fail("out of memory");
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK)
      return fail(curl_url_strerror(rc));
    return parts_of(u.get());
  }
  // An opaque path: no host, no port.
  UrlParts p;
  p.protocol = lower(std::string(text.substr(0, colon)));
  const auto q = rest.find_first_of("?#");
  p.pathname = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view tail = rest.substr(q);
    if (tail.front() == '?') {
      const auto h = tail.find('#');
      p.search = std::string(tail.substr(1, h == std::string_view::npos ? h : h - 1));
      tail = h == std::string_view::npos ? std::string_view{} : tail.substr(h);
    }
    if (!tail.empty()) p.hash = std::string(tail.substr(1));
  }
  return p;
}

UrlScope UrlScope::from_lists(const ScopeLists* scope) {
  UrlScope out;
  if (!scope) return out;
  const auto load = [](const std::vector<json>& list, std::vector<UrlPattern>& into) {
    for (const auto& v : list) {
      if (!v.is_object() || !v.contains("url") || !v["url"].is_string()) continue;
      // The resolver refuses patterns that do not parse, so none is dropped here in practice.
      if (auto p = UrlPattern::parse(v["url"].get_ref<const std::string&>()))
        into.push_back(std::move(*p));
    }
  };
  load(scope->allow, out.m_allow);
  load(scope->deny, out.m_deny);
  return out;
}

bool UrlScope::admits(const UrlParts& url) const {
  for (const auto& d : m_deny)
    if (d.matches_ignoring_query(url)) return false;
  for (const auto& a : m_allow)
    if (a.matches_ignoring_query(url)) return true;
  return false;
}

}  // namespace shell
