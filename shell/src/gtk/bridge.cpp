#include "gtk/bridge.hpp"

#include <glib.h>

#include "base64.hpp"
#include "gtk/gobject.hpp"
#include "shell/json_read.hpp"

namespace shell::gtk {

namespace {

// Text for the page or a script: invalid UTF-8 from the host becomes U+FFFD rather than an
// exception in the middle of a reply.
std::string dump(const json& value, bool ascii = false) {
  return value.dump(-1, ' ', ascii, json::error_handler_t::replace);
}

// A JSON string is a JavaScript string literal too; ASCII escapes keep U+2028/U+2029 and any
// other non-ASCII character out of the script text.
std::string js_string(std::string_view text) {
  return dump(json(std::string(text)), true);
}

// The bridge. It runs at document start in the isolated world of every frame of the app
// origin, so the page's own scripts cannot reach the message handler, and frames of other
// origins do not get the bridge at all.
constexpr std::string_view bridge_source = R"js((() => {
  'use strict';
  const root = document.documentElement;
  if (root) {
    root.dataset.shell = '1';
    root.dataset.window = WINDOW_LABEL;
  }
  const host = window.webkit.messageHandlers.shell;
  const answer = (detail) =>
    document.dispatchEvent(new CustomEvent('shell:reply', { detail }));
  document.addEventListener('shell:call', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    host.postMessage(text).then(
      (reply) => {
        // The host answers with the reply's detail text, or with nothing when the call
        // ends without a reply (the process is restarting, for example).
        if (typeof reply === 'string') answer(reply);
      },
      (error) => {
        let id = null;
        try {
          id = JSON.parse(text).id;
        } catch (_) {
          return;
        }
        const value = String((error && error.message) || error);
        answer(JSON.stringify({ id, ok: false, value }));
      });
  });
})();
)js";

}  // namespace

std::string bridge_script(std::string_view label) {
  std::string script(bridge_source);
  constexpr std::string_view marker = "WINDOW_LABEL";
  script.replace(script.find(marker), marker.size(), js_string(label));
  return script;
}

std::string event_detail(std::string_view event, std::string_view payload_json) {
  constexpr std::string_view head = "{\"event\":", middle = ",\"payload\":", tail = "}";
  const std::string name = dump(json(std::string(event)));
  std::string detail;
  detail.reserve(head.size() + name.size() + middle.size() + payload_json.size() + tail.size());
  detail.append(head).append(name).append(middle).append(payload_json).append(tail);
  return detail;
}

std::string string_event_head(std::string_view event) {
  return "{\"event\":" + dump(json(std::string(event))) + ",\"string\":true}";
}

std::string payload_text(const json& payload) {
  return dump(payload);
}

result<PageMessage> parse_page_message(std::string_view text) {
  auto read = read_json(text);
  if (!read) return fail(read.error());
  json& msg = *read;
  if (!msg.is_object()) return fail("not a call");
  auto id = msg.find("id");
  if (id == msg.end() || id->is_null()) return fail("a call without an id");
  PageMessage out{*id, fail("malformed call")};
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return out;
  if (auto bytes = msg.find("bytes"); bytes != msg.end()) {
    if (!bytes->is_string()) return out;
    auto raw = from_base64(bytes->get_ref<const std::string&>());
    if (!raw) return out;
    out.call = PageCall{cmd->get<std::string>(), Bytes(raw->begin(), raw->end())};
    return out;
  }
  auto args = msg.find("args");
  out.call =
      PageCall{cmd->get<std::string>(), args == msg.end() ? json::object() : std::move(*args)};
  return out;
}

std::string reply_detail(const json& id, bool ok, const json& value) {
  json detail = json::object();
  detail["id"] = id;
  detail["ok"] = ok;
  detail["value"] = value;
  return dump(detail);
}

namespace {

struct PageAddress {
  bool app_page = false;
  std::string origin = "null";
};

// The one reading of a view's address that both the origin and the app-page test come from,
// so that nothing can be the app's origin without being the app's page. The app's pages are
// spelled exactly as its own URLs are; anything else of that scheme (another letter case,
// user information, escapes in the host) would otherwise reach the same origin by another road.
PageAddress read_page_address(std::string_view uri) {
  constexpr std::string_view app_origin = "app://main";
  if (uri.starts_with(app_origin)) {
    const std::string_view rest = uri.substr(app_origin.size());
    if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#')
      return {true, std::string(app_origin)};
  }
  if (uri.empty()) return {};
  GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return {};
  Handle<GUri, g_uri_unref> owner(parsed);
  const char* host = g_uri_get_host(parsed);
  if (!host || !*host) return {};
  std::string h = host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";  // an IPv6 literal
  std::string origin = g_uri_get_scheme(parsed);
  for (auto& c : origin) c = static_cast<char>(g_ascii_tolower(c));
  origin += "://" + h;
  if (int port = g_uri_get_port(parsed); port != -1) origin += ":" + std::to_string(port);
  if (g_ascii_strcasecmp(origin.c_str(), app_origin.data()) == 0) return {};
  return {false, std::move(origin)};
}

}  // namespace

bool is_app_page(std::string_view uri) {
  return read_page_address(uri).app_page;
}

std::string page_origin(std::string_view uri) {
  return read_page_address(uri).origin;
}

std::string app_url(std::string_view page) {
  while (page.starts_with('/')) page.remove_prefix(1);
  return std::string(app_page_prefix) + std::string(page);
}

std::optional<std::string> app_request_target(std::string_view uri) {
  constexpr std::string_view origin = "app://main";
  if (!uri.starts_with(origin)) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#')
    return std::nullopt;  // "app://mainframe/..." is another host
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string target(rest);
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  return target;
}

}  // namespace shell::gtk
