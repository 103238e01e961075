#pragma once
// The wire between a web view's page and the host: the bridge script that runs in the isolated
// script world, the messages it forwards, the replies and events it hands back, and the URL
// rules of the app origin. Pure text work, so it is tested without a display.
//
// The page and the bridge talk through CustomEvents on `document` whose `detail` is a JSON
// text (a string crosses script worlds unchanged, an object would not):
//   page -> bridge  "shell:call"  {"id": n, "cmd": s, "args": {...}}
//                                 or {"id": n, "cmd": s, "bytes": base64}
//   bridge -> page  "shell:reply" {"id": n, "ok": bool, "value": any}
//   host -> page    "shell:event" {"event": s, "payload": any}
//                                 or, for a string payload, {"event": s, "string": true}, a line
//                                 feed and the string as it is
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/ipc.hpp"
#include "shell/result.hpp"

namespace shell::gtk {

inline constexpr const char* app_scheme = "app";
inline constexpr std::string_view app_page_prefix = "app://main/";
// The isolated script world of the bridge and the name of its message handler in that world.
inline constexpr const char* bridge_world = "shell";
inline constexpr const char* bridge_handler = "shell";

// The bridge user script for the window `label`.
std::string bridge_script(std::string_view label);

// Host events reach the page as the argument `detail` of this function, run in the bridge's
// world: the detail travels as a string value, not inside script text, so a payload of tens of
// megabytes is neither escaped for a script nor parsed as one.
inline constexpr const char* event_function =
    "document.dispatchEvent(new CustomEvent('shell:event', { detail }));";
// The detail text of one host event, {"event": s, "payload": the payload's JSON text as it is}.
std::string event_detail(std::string_view event, std::string_view payload_json);
// A string payload goes as it is, unescaped, after a head line: the detail is the head
// {"event": s, "string": true}, a line feed, then the string. A JSON detail never holds a raw
// line feed, which is how the page tells the two apart.
inline constexpr const char* string_event_function =
    "document.dispatchEvent(new CustomEvent('shell:event', { detail: head + '\\n' + text }));";
std::string string_event_head(std::string_view event);
// A payload value written as JSON text for the page (invalid UTF-8 becomes U+FFFD).
std::string payload_text(const json& payload);

struct PageCall {
  std::string cmd;
  std::variant<json, Bytes> payload;
};

struct PageMessage {
  json id;
  result<PageCall> call;  // the refusal text when the message is malformed
};

// Reads one message the bridge forwarded, the whole text as JSON of bounded depth. An error
// when it is no call with an id to answer; the bridge then answers the page with that text.
result<PageMessage> parse_page_message(std::string_view text);

// The detail text of the "shell:reply" event for one call.
std::string reply_detail(const json& id, bool ok, const json& value);

// Whether a web view's URI is a page of the app origin: "app://main" exactly, then nothing,
// "/", "?" or "#".
bool is_app_page(std::string_view uri);
// The origin of the page at `uri`: "app://main" for app pages and for nothing else,
// scheme://host[:port] for other hierarchical URIs, "null" for anything else (about:, data:,
// nothing loaded, other spellings of the app origin).
std::string page_origin(std::string_view uri);

// The address of an app page, given relative to the app origin's root ("index.html").
std::string app_url(std::string_view page);
// For a request on the app origin, its path and query ("/data/x.json?a=1"); the fragment is
// dropped. Nothing when the URI is not on the app origin (another host of the scheme).
std::optional<std::string> app_request_target(std::string_view uri);

}  // namespace shell::gtk
