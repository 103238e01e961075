// The bridge between a page and the host: the messages a page posts, the replies written back,
// and the address rules that decide whether a page is one of the app's own. One reading of an
// address must decide both whether it is an app page and what its origin is.
//
// The first line is a web view's address, the rest one message as the page posts it.
#include "fuzz.hpp"
#include "gtk/bridge.hpp"
#include "shell/json_read.hpp"

FUZZ_ENTRY {
  const auto f = fuzz::fields(fuzz::text(data, size), 2);
  const std::string_view uri = f[0], message = f[1];

  const bool app_page = shell::gtk::is_app_page(uri);
  const std::string origin = shell::gtk::page_origin(uri);
  FUZZ_CHECK(app_page == (origin == "app://main"), "%.*s: app page %d, origin %s",
             static_cast<int>(uri.size()), uri.data(), app_page, origin.c_str());
  if (app_page) FUZZ_CHECK(shell::gtk::app_request_target(uri).has_value());
  if (const auto target = shell::gtk::app_request_target(uri))
    FUZZ_CHECK(target->starts_with('/') && target->find('#') == std::string::npos,
               "request target %s", target->c_str());

  const auto parsed = shell::gtk::parse_page_message(message);
  if (!parsed) return 0;
  FUZZ_CHECK(shell::read_json(message).has_value(),
             "a message was read from text that is not one bounded JSON value");
  if (!parsed->call) return 0;
  const auto* args = std::get_if<shell::json>(&parsed->call->payload);
  const shell::json value = args ? *args : shell::json(parsed->call->cmd);
  const std::string detail = shell::gtk::reply_detail(parsed->id, true, value);
  const auto reply = shell::read_json(detail, 4096);
  FUZZ_CHECK(reply.has_value() && reply->is_object(), "the reply is not JSON: %s", detail.c_str());
  FUZZ_CHECK((*reply)["id"] == parsed->id, "the reply does not carry the call's id");
  return 0;
}
