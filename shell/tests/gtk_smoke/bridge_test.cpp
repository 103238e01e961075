// The page wire of the GTK backend, without a display: messages from the bridge, the texts sent
// back, and the URL rules that decide who is calling and what is served.
#include <gtest/gtest.h>

#include "gtk/bridge.hpp"

namespace shell::gtk {
namespace {

TEST(PageMessage, ReadsCallsAndRefusesMalformedOnes) {
  struct Case {
    const char* text;
    bool answerable;
    json id;
    std::optional<std::string> cmd;  // nothing: refused
    json args;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"app_info","args":{"a":[1,2]}})", true, 1, "app_info", {{"a", {1, 2}}}},
      {R"({"id":2,"cmd":"x"})", true, 2, "x", json::object()},
      {R"({"id":"s","cmd":"x","args":{}})", true, "s", "x", json::object()},
      {R"({"id":3,"args":{}})", true, 3, std::nullopt, {}},
      {R"({"id":4,"cmd":7})", true, 4, std::nullopt, {}},
      {R"({"id":5,"cmd":"x","bytes":"QUJD="})", true, 5, std::nullopt, {}},  // bad length
      {R"({"id":6,"cmd":"x","bytes":"QU=C"})", true, 6, std::nullopt, {}},   // inner padding
      {R"({"id":7,"cmd":"x","bytes":12})", true, 7, std::nullopt, {}},
      {R"({"cmd":"x","args":{}})", false, {}, std::nullopt, {}},
      {R"({"id":null,"cmd":"x"})", false, {}, std::nullopt, {}},
      {R"([1,2])", false, {}, std::nullopt, {}},
      {R"(not json)", false, {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_page_message(c.text);
    ASSERT_EQ(m.has_value(), c.answerable);
    if (!m) continue;
    EXPECT_EQ(m->id, c.id);
    if (!c.cmd) {
      ASSERT_FALSE(m->call.has_value());
      EXPECT_EQ(m->call.error(), "malformed call");
      continue;
    }
    ASSERT_TRUE(m->call.has_value());
    EXPECT_EQ(m->call->cmd, *c.cmd);
    ASSERT_TRUE(std::holds_alternative<json>(m->call->payload));
    EXPECT_EQ(std::get<json>(m->call->payload), c.args);
  }
}

TEST(PageMessage, RefusesTextsThatAreNotOneWholeShallowCall) {
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  const std::pair<std::string, std::string> cases[] = {
      {std::string("{\"id\":1,\"cmd\":\"x\"}\0junk", 23), "not JSON"},
      {R"({"id":1,"cmd":"x"} junk)", "not JSON"},
      {R"({"id":1,"cmd":"x","args":)" + deep + "}", "JSON nested deeper than 128 levels"},
      {deep, "JSON nested deeper than 128 levels"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    auto m = parse_page_message(text);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), error);
  }
}

TEST(PageMessage, DecodesBytePayloads) {
  struct Case {
    const char* b64;
    Bytes bytes;
  };
  const Case cases[] = {{"", {}}, {"AA==", {0}}, {"AP8=", {0, 255}}, {"QUJD", {'A', 'B', 'C'}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b64);
    auto m = parse_page_message(std::string(R"({"id":1,"cmd":"up","bytes":")") + c.b64 + "\"}");
    ASSERT_TRUE(m && m->call);
    ASSERT_TRUE(std::holds_alternative<Bytes>(m->call->payload));
    EXPECT_EQ(std::get<Bytes>(m->call->payload), c.bytes);
  }
  // A byte from 0x80 up (here U+0080 in the JSON text) is not part of the alphabet.
  auto m = parse_page_message(R"({"id":1,"cmd":"up","bytes":"AAAA\u0080AAA"})");
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->call.has_value());
}

TEST(ReplyDetail, IsTheReplyEventTextAndSurvivesInvalidUtf8) {
  EXPECT_EQ(reply_detail(7, true, json{{"version", "0.2.7"}, {"platform", "linux"}}),
            R"({"id":7,"ok":true,"value":{"version":"0.2.7","platform":"linux"}})");
  EXPECT_EQ(reply_detail(8, false, "Command nope not found"),
            R"({"id":8,"ok":false,"value":"Command nope not found"})");
  // A host text with broken UTF-8 still makes a reply instead of an exception.
  EXPECT_EQ(reply_detail(9, false, std::string("bad \xff byte")),
            "{\"id\":9,\"ok\":false,\"value\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(PageOrigin, NamesTheCallerFromTheViewUri) {
  const std::pair<const char*, const char*> cases[] = {
      {"app://main/index.html", "app://main"},
      {"app://main/?popout=1&view=map", "app://main"},
      {"app://mainx/index.html", "app://mainx"},
      {"app://other/", "app://other"},
      {"https://example.com/a/b?c", "https://example.com"},
      {"http://127.0.0.1:8765/frame.html", "http://127.0.0.1:8765"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"about:blank", "null"},
      {"data:text/html,<p>x</p>", "null"},
      {"", "null"},
  };
  for (const auto& [uri, origin] : cases) EXPECT_EQ(page_origin(uri), origin) << uri;
  EXPECT_TRUE(is_app_page("app://main/index.html"));
  EXPECT_FALSE(is_app_page("app://mainx/index.html"));
  EXPECT_FALSE(is_app_page("https://main/index.html"));
}

// Whatever spelling an address takes, it has the app's origin exactly when it is an app page.
TEST(PageOrigin, IsTheAppOriginExactlyForAppPages) {
  const std::pair<const char*, bool> cases[] = {
      {"app://main/index.html", true}, {"app://main", true},      {"app://main?x", true},
      {"app://main#top", true},        {"app://x@main/", false},  {"APP://main/", false},
      {"App://main/", false},          {"app://%6dain/", false},  {"app://MAIN/", false},
      {"app://main:80/", false},       {"app://main./", false},   {"app://mainx/", false},
      {"app:main/index.html", false},  {"https://main/", false},
  };
  for (const auto& [uri, app] : cases) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(is_app_page(uri), app);
    EXPECT_EQ(page_origin(uri) == "app://main", app) << page_origin(uri);
  }
}

TEST(AppUrls, MapPagesAndRequestsOnTheAppOrigin) {
  EXPECT_EQ(app_url("index.html"), "app://main/index.html");
  EXPECT_EQ(app_url("/index.html?popout=1"), "app://main/index.html?popout=1");
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"app://main/", "/"},
      {"app://main", "/"},
      {"app://main/assets/a.js", "/assets/a.js"},
      {"app://main/?popout=1&view=x#top", "/?popout=1&view=x"},
      {"app://main/data/F%52A.json", "/data/F%52A.json"},
      {"app://mainframe/index.html", std::nullopt},
      {"app://other/index.html", std::nullopt},
      {"https://main/index.html", std::nullopt},
  };
  for (const auto& [uri, target] : cases) EXPECT_EQ(app_request_target(uri), target) << uri;
}

// The label is put into script text: whatever it holds must stay a string in that script. An
// event's payload is not script text at all, but must still reach the page as JSON.
TEST(Scripts, QuoteWhatTheyCarry) {
  const std::string label = "a\"b'</script>\u2028";
  const std::string bridge = bridge_script(label);
  EXPECT_NE(bridge.find(R"("a\"b'</script>\u2028")"), std::string::npos);
  EXPECT_EQ(bridge.find("WINDOW_LABEL"), std::string::npos);

  // The detail carries the payload's JSON text as it came and reads back whole.
  const json payload = {{"text", "x\"y\u2028z"}, {"n", 1}};
  const std::string detail = event_detail("ais://\"batch", payload_text(payload));
  EXPECT_EQ(json::parse(detail), (json{{"event", "ais://\"batch"}, {"payload", payload}}));
  const std::string batch = json(std::string("[{\"a\":\"\\u0000\"}]")).dump();
  EXPECT_EQ(event_detail("ais://batch", batch),
            "{\"event\":\"ais://batch\",\"payload\":" + batch + "}");
  // Bytes that are not UTF-8 become U+FFFD instead of breaking the page's parse.
  EXPECT_EQ(payload_text(json(std::string("a\xFFz"))), "\"a\xEF\xBF\xBDz\"");
  // A string payload's head line is JSON with no raw line feed, whatever the event's name.
  const std::string head = string_event_head("ais://\"batch\n");
  EXPECT_EQ(head.find('\n'), std::string::npos);
  EXPECT_EQ(json::parse(head), (json{{"event", "ais://\"batch\n"}, {"string", true}}));
}

}  // namespace
}  // namespace shell::gtk
