// The page-side HTTP facility: fetch starts a request whose URL the grant's scope admits, send
// waits for the response head, read_body hands out the body as it arrives.
#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "base64.hpp"
#include "facilities/common.hpp"
#include "facilities/http_engine.hpp"
#include "facilities/url.hpp"
#include "shell/facilities.hpp"

namespace shell {

namespace {

std::string refused(std::string_view url) {
  return "url not allowed on the configured scope: " + std::string(url);
}

// The characters of an HTTP token (method and header names).
bool is_token(std::string_view s) {
  // A token is made of letters, digits and these symbols. An empty name fails, and so does `X
  // Custom:` because of its space and colon.
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Header bytes read one byte to one character, as browsers read them, so that any value the
// server sends reaches the page as valid text.
std::string isomorphic_decode(std::string_view bytes) {
  // Bytes below 0x80 pass through unchanged. Any other byte becomes the two-byte UTF-8 form of the
  // code point with the same value, e.g. 0xE9 gives 0xC3 0xA9.
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The method as fetch normalises it: the standard names in upper case, others as given.
result<std::string> normalise_method(std::string method) {
  // Only the listed names are matched regardless of case. `get` becomes `GET`, `patch` stays
  // `patch`, and `connect` in any case is refused.
  if (!is_token(method)) return fail("invalid HTTP method: " + method);
  std::string upper = method;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (std::string_view m : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"})
    if (upper == m) return upper;
  for (std::string_view m : {"CONNECT", "TRACE", "TRACK"})
    if (upper == m) return fail("HTTP method " + method + " is not allowed");
  return method;
}

// Header names and values, the status text and the url all pass through isomorphic_decode. The rid
// is sent back with the head so the page can name it in later read_body calls.
json head_json(const http::ResponseHead& h, std::uint64_t rid) {
  json headers = json::array();
  for (const auto& [n, v] : h.headers)
    headers.push_back(json::array({isomorphic_decode(n), isomorphic_decode(v)}));
  json out = json::object();
  out["status"] = h.status;
  out["statusText"] = isomorphic_decode(h.status_text);
  out["url"] = isomorphic_decode(h.url);
  out["headers"] = std::move(headers);
  out["rid"] = rid;
  return out;
}

// The engine's callbacks are copyable functions; a reply is not, so it travels shared.
std::shared_ptr<Reply> share(Call& call) {
  return std::make_shared<Reply>(std::move(call.reply));
}

class HttpFacility final : public facility::Base {
 public:
  explicit HttpFacility(HttpOptions options)
      : Base("http"),
        m_engine(http::EngineOptions{options.extra_ca_file, options.body_window, 256 << 10, 20}) {}

 protected:
  bool handle(App&, std::string_view command, Call& call, const ScopeLists* scope) override {
    // Every command but fetch needs a rid, so a missing or malformed rid is answered with its
    // error before the command is matched. That also applies to commands this facility would
    // otherwise decline.
    const facility::Args args(call);
    if (command == "fetch") {
      // fetch answers at once, with the new rid or an error; the request itself runs on in the
      // engine.
      call.reply.finish(fetch(args, call, scope));
      return true;
    }
    const auto rid = args.id("rid");
    if (!rid) {
      call.reply.err(rid.error());
      return true;
    }
    if (command == "send") {
      // send answers only when the engine delivers the head, through the shared reply captured
      // here.
      m_engine.head(*rid, [reply = share(call), rid = *rid](result<http::ResponseHead> h) {
        if (h)
          reply->ok(head_json(*h, rid));
        else
          reply->err(h.error());
      });
    } else if (command == "read_body") {
      // Each read_body answers with one base64 chunk and its done flag; the page keeps calling
      // until done is true.
      m_engine.read(*rid, [reply = share(call)](result<http::Chunk> c) {
        if (!c) return reply->err(c.error());
        json out = json::object();
        out["data"] = to_base64(c->data);
        out["done"] = c->done;
        reply->ok(std::move(out));
      });
    } else if (command == "cancel") {
      // cancel and cancel_body answer null at once, without waiting on the engine.
      m_engine.cancel(*rid);
      call.reply.ok(nullptr);
    } else if (command == "cancel_body") {
      m_engine.cancel_body(*rid);
      call.reply.ok(nullptr);
    } else {
      return false;
    }
    return true;
  }

 private:
  // Arguments are validated before the scope check, so a malformed request fails on its arguments
  // even when its url would also be refused.
  result<json> fetch(const facility::Args& args, const Call& call, const ScopeLists* scope_lists) {
    auto url_text = args.string("url");
    if (!url_text) return fail(url_text.error());
    auto method_arg = args.optional_string("method");
    if (!method_arg) return fail(method_arg.error());
    // A missing or null method means GET.
    auto method = normalise_method(method_arg->value_or("GET"));
    if (!method) return fail(method.error());

    std::vector<http::Header> headers;
    if (args.has("headers")) {
      const json& list = args.value("headers");
      if (!list.is_array())
        return fail(args.wrong_type("headers", "a sequence of [name, value] pairs"));
      for (const auto& pair : list) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
          return fail(args.wrong_type("headers", "a sequence of [name, value] pairs"));
        std::string name = pair[0].get<std::string>();
        std::string value = pair[1].get<std::string>();
        if (!is_token(name)) return fail("invalid header name: " + name);
        // A CR or LF would end the header early and start another one of the page's making.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
          return fail("invalid header value for " + name);
        // Leading and trailing spaces and tabs are trimmed, and a value that is all blanks becomes
        // empty.
        const auto b = value.find_first_not_of(" \t");
        const auto e = value.find_last_not_of(" \t");
        value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
        headers.push_back({std::move(name), std::move(value)});
      }
    }

    std::optional<std::string> body;
    if (args.has("body")) {
      const json& b = args.value("body");
      if (!b.is_string()) return fail(args.wrong_type("body", "a base64 string or null"));
      // The body is decoded before the method check, so bad base64 is reported before a body on
      // GET or HEAD.
      body = from_base64(b.get_ref<const std::string&>());
      if (!body) return fail("the request body is not valid base64");
      if (*method == "GET" || *method == "HEAD")
        return fail("a " + *method + " request cannot have a body");
    }

    auto url = parse_request_url(*url_text);
    if (!url) return fail(url.error());
    // The scope is built once from the grant's lists. It checks the request url here and, moved
    // into check_redirect, every redirect target.
    UrlScope scope = UrlScope::from_lists(scope_lists);
    if (!scope.admits(url->parts)) return fail(refused(*url_text));

    http::Request req;
    req.method = std::move(*method);
    req.url = std::move(*url);
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.origin = call.origin;
    req.check_redirect = [scope = std::move(scope)](const ParsedUrl& target) -> result<void> {
      if (!scope.admits(target.parts)) return fail(refused(target.text));
      return {};
    };
    // The engine hands out the rid that later send, read_body and cancel calls name.
    const std::uint64_t rid = m_engine.start(std::move(req));
    json out = json::object();
    out["rid"] = rid;
    return out;
  }

  http::Engine m_engine;
};

}  // namespace

// Applies the same parse and scope test as fetch, and counts a url that fails to parse as refused.
bool http_scope_admits(const ScopeLists* scope, std::string_view url) {
  auto parsed = parse_request_url(url);
  return parsed && UrlScope::from_lists(scope).admits(parsed->parts);
}

std::unique_ptr<Facility> http_facility(HttpOptions options) {
  return std::make_unique<HttpFacility>(std::move(options));
}

}  // namespace shell
