#pragma once
// Request URLs are parsed by libcurl's URL API, the same parser that later sends them, so that
// the URL the allow-list checks is the URL that goes out: the parsed handle itself is handed
// to the transfer.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "facilities/url_pattern.hpp"
#include "shell/acl.hpp"
#include "shell/handle.hpp"
#include "shell/result.hpp"

namespace shell {

using CurlUrl = Handle<CURLU, curl_url_cleanup>;

struct ParsedUrl {
  CurlUrl handle;
  UrlParts parts;
  std::string text;  // the URL as curl will send it (fragment included)
};

// An absolute URL. Fails with "invalid url {text}: {reason}".
result<ParsedUrl> parse_request_url(std::string_view text);
// A reference (a redirect's Location) resolved against the URL it came from.
result<ParsedUrl> resolve_request_url(const ParsedUrl& base, std::string_view reference);
// Any absolute URL, also one without an authority such as "mailto:a@b.example".
result<UrlParts> parse_link(std::string_view text);

// The allow and deny patterns of one scope, whose values are {"url": <pattern>}. A null scope
// admits nothing.
class UrlScope {
 public:
  static UrlScope from_lists(const ScopeLists* scope);
  // At least one allow pattern and no deny pattern matches; query and fragment play no part.
  bool admits(const UrlParts& url) const;
  bool empty() const { return m_allow.empty(); }

 private:
  std::vector<UrlPattern> m_allow, m_deny;
};

}  // namespace shell
