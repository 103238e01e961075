#include "gtk/bridge.hpp"

#include <glib.h>

#include "gtk/gobject.hpp"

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

bool valid_base64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad) return false;  // padding only at the end
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '+' && c != '/') return false;
  }
  return pad <= 2;
}

}  // namespace

std::string bridge_script(std::string_view label) {
  std::string script(bridge_source);
  constexpr std::string_view marker = "WINDOW_LABEL";
  script.replace(script.find(marker), marker.size(), js_string(label));
  return script;
}

std::string event_script(std::string_view event, const json& payload) {
  json detail = json::object();
  detail["event"] = std::string(event);
  detail["payload"] = payload;
  return "document.dispatchEvent(new CustomEvent('shell:event', { detail: " +
         js_string(dump(detail)) + " }));";
}

std::optional<PageMessage> parse_page_message(std::string_view text) {
  json msg = json::parse(text, nullptr, false);
  if (!msg.is_object()) return std::nullopt;
  auto id = msg.find("id");
  if (id == msg.end() || id->is_null()) return std::nullopt;
  PageMessage out{*id, fail("malformed call")};
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return out;
  if (auto bytes = msg.find("bytes"); bytes != msg.end()) {
    if (!bytes->is_string()) return out;
    const auto& b64 = bytes->get_ref<const std::string&>();
    if (!valid_base64(b64)) return out;
    gsize size = 0;
    GCharPtr raw(reinterpret_cast<gchar*>(g_base64_decode(b64.c_str(), &size)));
    const auto* data = reinterpret_cast<const std::uint8_t*>(raw.get());
    out.call = PageCall{cmd->get<std::string>(), Bytes(data, data + size)};
    return out;
  }
  auto args = msg.find("args");
  out.call = PageCall{cmd->get<std::string>(), args == msg.end() ? json::object() : *args};
  return out;
}

std::string reply_detail(const json& id, bool ok, const json& value) {
  json detail = json::object();
  detail["id"] = id;
  detail["ok"] = ok;
  detail["value"] = value;
  return dump(detail);
}

bool is_app_page(std::string_view uri) {
  return uri.starts_with(app_page_prefix);
}

std::string page_origin(std::string_view uri) {
  if (is_app_page(uri)) return "app://main";
  if (uri.empty()) return "null";
  GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return "null";
  Handle<GUri, g_uri_unref> owner(parsed);
  const char* host = g_uri_get_host(parsed);
  if (!host || !*host) return "null";
  std::string h = host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";  // an IPv6 literal
  std::string origin = std::string(g_uri_get_scheme(parsed)) + "://" + h;
  if (int port = g_uri_get_port(parsed); port != -1) origin += ":" + std::to_string(port);
  return origin;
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
