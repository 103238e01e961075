/*
 * Turns URL pattern text into a UrlParts whose every component is a glob, and matches parsed URLs
 * against it. parse splits scheme, optional authority, path, query and fragment by hand. It
 * lower-cases scheme and host and empties a default port, as parsed URLs carry them. It fills
 * omitted components with "*" and finally refuses syntax the matcher lacks. matches_ignoring_query
 * compares scheme through path; matches adds query and fragment.
 */
#include "facilities/url_pattern.hpp"

#include <algorithm>
#include <cctype>

#include "shell/acl.hpp"

namespace shell {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_name_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// Refuses the parts of the pattern syntax that this matcher does not offer, so that a pattern
// meant as a group or a modifier is never silently read as literal text.
result<void> check_syntax(std::string_view component, std::string_view what) {
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    const bool named_group =
        c == ':' && i + 1 < component.size() && is_name_start(component[i + 1]);
    // Only "*+" and "*?" read as modifiers; "?" or "+" elsewhere stays literal. ":" counts as a
    // named group only before a letter, "_" or "$", so ":8080" passes.
    const bool modifier = (c == '+' || c == '?') && i > 0 && component[i - 1] == '*';
    if (c == '(' || c == ')' || c == '{' || c == '}' || c == '\\' || named_group || modifier)
      return fail("unsupported syntax in the " + std::string(what) +
                  " of a URL pattern: " + std::string(component));
  }
  return {};
}

// Gives s.size() instead of npos when nothing is found, so substr calls with the result take all
// or nothing without a special case.
std::size_t find_any(std::string_view s, std::string_view chars, std::size_t from = 0) {
  const auto p = s.find_first_of(chars, from);
  return p == std::string_view::npos ? s.size() : p;
}

}  // namespace

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

result<UrlPattern> UrlPattern::parse(std::string_view text) {
  const auto colon = text.find(':');
  const auto first_delim = find_any(text, "/?#");
  // The scheme's colon must come before any "/", "?" or "#", so "/a:b" and ":x" are refused; "*"
  // is allowed inside the scheme.
  if (colon == std::string_view::npos || colon == 0 || colon > first_delim)
    return fail("URL pattern names no scheme: " + std::string(text));
  for (char c : text.substr(0, colon))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ||
          c == '*'))
      return fail("invalid scheme in URL pattern: " + std::string(text));

  UrlPattern p;
  UrlParts& out = p.m_parts;
  out.protocol = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  bool have_path = false, have_search = false, have_hash = false;
  bool have_user = false, have_password = false;

  const std::size_t head_end = find_any(rest, "?#");
  if (rest.substr(0, 2) == "//") {
    const std::size_t auth_end = find_any(rest, "/?#", 2);
    std::string_view authority = rest.substr(2, auth_end - 2);
    // The last "@" ends the userinfo and its first ":" splits user from password, so "//u:p:q@h"
    // gives password "p:q".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      const auto c = userinfo.find(':');
      out.username = std::string(userinfo.substr(0, c));
      have_user = true;
      if (c != std::string_view::npos) {
        out.password = std::string(userinfo.substr(c + 1));
        have_password = true;
      }
    }
    std::size_t port_colon = std::string_view::npos;
    // A bracketed IPv6 host keeps its inner colons; only a colon right after "]" starts a port.
    if (!authority.empty() && authority.front() == '[') {
      const auto close = authority.find(']');
      if (close == std::string_view::npos)
        return fail("unclosed IPv6 host in URL pattern: " + std::string(text));
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':')
          return fail("invalid host in URL pattern: " + std::string(text));
        port_colon = close + 1;
      }
    } else {
      port_colon = authority.rfind(':');
    }
    out.hostname = lower(authority.substr(0, port_colon));
    // A pattern with a host and no port admits the scheme's default port alone.
    out.port =
        port_colon == std::string_view::npos ? "" : std::string(authority.substr(port_colon + 1));
    if (out.port == default_port(out.protocol)) out.port.clear();
    for (char c : out.port)
      if (!std::isdigit(static_cast<unsigned char>(c)) && c != '*')
        return fail("invalid port in URL pattern: " + std::string(text));
    rest = rest.substr(auth_end);
    if (!rest.empty() && rest.front() == '/') {
      const auto e = find_any(rest, "?#");
      out.pathname = std::string(rest.substr(0, e));
      have_path = true;
      rest = rest.substr(e);
    } else if (!rest.empty() && !default_port(out.protocol).empty()) {
      out.pathname = "/";  // a query or fragment right after the host of a special scheme
      have_path = true;
    }
  } else {
    // No authority: an opaque path such as "mailto:*", with an empty host and port.
    out.pathname = std::string(rest.substr(0, head_end));
    // An opaque path counts as given when it has text or a "?" or "#" follows; "mailto:" alone
    // leaves the path "*".
    have_path = !out.pathname.empty() || head_end < rest.size();
    rest = rest.substr(head_end);
  }

  if (!rest.empty() && rest.front() == '?') {
    const auto e = find_any(rest, "#");
    out.search = std::string(rest.substr(1, e - 1));
    have_search = true;
    rest = rest.substr(e);
  }
  if (!rest.empty() && rest.front() == '#') {
    out.hash = std::string(rest.substr(1));
    have_hash = true;
    if (!have_search) have_search = true;  // a fragment after the path leaves the query empty
  }

  if (!have_user) out.username = "*";
  if (!have_password) out.password = "*";
  if (!have_path) out.pathname = "*";
  if (!have_search) out.search = "*";
  if (!have_hash) out.hash = "*";

  for (const auto& [component, what] : {std::pair{&out.protocol, "scheme"},
                                        {&out.username, "username"},
                                        {&out.password, "password"},
                                        {&out.hostname, "host"},
                                        {&out.port, "port"},
                                        {&out.pathname, "path"},
                                        {&out.search, "query"},
                                        {&out.hash, "fragment"}}) {
    if (auto ok = check_syntax(*component, what); !ok) return fail(ok.error());
  }
  return p;
}

// Query and fragment are skipped even when the pattern names them, which is what UrlScope::admits
// relies on.
bool UrlPattern::matches_ignoring_query(const UrlParts& url) const {
  return glob_match(m_parts.protocol, url.protocol) && glob_match(m_parts.username, url.username) &&
         glob_match(m_parts.password, url.password) && glob_match(m_parts.hostname, url.hostname) &&
         glob_match(m_parts.port, url.port) && glob_match(m_parts.pathname, url.pathname);
}

bool UrlPattern::matches(const UrlParts& url) const {
  return matches_ignoring_query(url) && glob_match(m_parts.search, url.search) &&
         glob_match(m_parts.hash, url.hash);
}

}  // namespace shell
