// The program's allow-list as the build resolved it from capabilities/default.json, and the
// decisions the shell makes with it, played from the windows the program opens.
#include <gtest/gtest.h>

#include <map>

#include <shell/facilities.hpp>
#include <shell/headless.hpp>

#include "../../shell/tests/support/loopback_server.hpp"
#include "kavrel_acl.hpp"

namespace {

using shell::json;
using shell::headless::CallResult;
using shell::headless::Harness;
using test_support::LoopbackServer;

// The window patterns every grant must carry. The glob matches "popout-" followed by anything,
// including nothing, so "popout-" is covered but "popout" is not.
const std::vector<std::string> kWindows = {"main", "popout-*"};

// Groups commands by the facility prefix before the colon. The expected counts add up to 129,
// which matches the total checked next.
TEST(AllowList, GrantsTheCommandsOfEachFacility) {
  const shell::Acl& acl = kavrel_acl();
  std::map<std::string, int> per_facility;
  for (const auto& [name, grants] : acl.allowed) ++per_facility[name.substr(0, name.find(':'))];
  const std::map<std::string, int> expected = {
      {"app", 8},       {"dialog", 3},        {"event", 4},   {"http", 5},    {"image", 5},
      {"menu", 22},     {"notification", 17}, {"opener", 2},  {"path", 8},    {"process", 1},
      {"resources", 1}, {"tray", 12},         {"updater", 4}, {"webview", 5}, {"window", 32}};
  EXPECT_EQ(per_facility, expected);
  EXPECT_EQ(acl.allowed.size(), 129u);
  EXPECT_TRUE(acl.denied.empty());

  // Only the five http commands carry a scope key, numbered 1 to 5. Every other grant must have no
  // scope.
  const std::map<std::string, std::uint64_t> keys = {{"http:fetch", 1},
                                                     {"http:cancel", 2},
                                                     {"http:send", 3},
                                                     {"http:read_body", 4},
                                                     {"http:cancel_body", 5}};
  for (const auto& [name, grants] : acl.allowed) {
    // window:is_fullscreen is the only command with two grants, and the check below requires them
    // to be identical.
    ASSERT_EQ(grants.size(), name == "window:is_fullscreen" ? 2u : 1u) << name;
    for (const auto& g : grants) {
      EXPECT_EQ(g.windows, kWindows) << name;
      EXPECT_TRUE(g.webviews.empty()) << name;
      EXPECT_TRUE(g.app_pages_only) << name;
      auto key = keys.find(name);
      EXPECT_EQ(g.scope, key == keys.end() ? std::nullopt : std::optional(key->second)) << name;
    }
  }
  const auto& fullscreen = acl.allowed.at("window:is_fullscreen");
  EXPECT_EQ(fullscreen[0], fullscreen[1]);
  // Spot checks for commands the program's windows rely on, which the counts alone would not catch
  // if one were swapped for another.
  for (const char* granted :
       {"window:set_focus", "window:set_fullscreen", "window:show", "window:unminimize",
        "window:list", "webview:create_window", "process:restart", "app:version",
        "notification:notify", "opener:open_url", "updater:download_and_install"})
    EXPECT_TRUE(acl.allowed.count(granted)) << granted;
}

// All five http scope keys must hold the same forty allow patterns in the same order, and none may
// have a deny list.
TEST(AllowList, HttpScopesHoldTheFortyPatternsInOrder) {
  const shell::Acl& acl = kavrel_acl();
  ASSERT_EQ(acl.scopes.size(), 5u);
  const auto& first = acl.scopes.at(1).allow;
  ASSERT_EQ(first.size(), 40u);
  for (std::uint64_t key = 1; key <= 5; ++key) {
    EXPECT_EQ(acl.scopes.at(key).allow, first) << key;
    EXPECT_TRUE(acl.scopes.at(key).deny.empty()) << key;
  }
  EXPECT_EQ(first[0], (json{{"url", "https://api.worldbank.org/*"}}));
  EXPECT_EQ(first[2], (json{{"url", "https://raw.githubusercontent.com/rfordatascience/*"}}));
  EXPECT_EQ(first[26], (json{{"url", "https://*.supabase.co/*"}}));
  EXPECT_EQ(first[35], (json{{"url", "https://*/*"}}));
  EXPECT_EQ(first[36], (json{{"url", "http://localhost:*/*"}}));
  EXPECT_EQ(first[37], (json{{"url", "http://127.0.0.1:*/*"}}));
  for (std::size_t i = 0; i < first.size(); ++i) {
    const std::string url = first[i]["url"];
    // The catch-all rows are skipped because they hold a wildcard host or a port.
    if (i >= 35 && i <= 37) continue;
    // One named HTTPS host per row, on the default port.
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    EXPECT_EQ(url.find(':', 8), std::string::npos) << url;
  }

  // The opener is the only facility with a global scope, and it allows four URL schemes.
  ASSERT_EQ(acl.global_scopes.size(), 1u);
  const auto& opener = acl.global_scopes.at("opener");
  EXPECT_EQ(opener.allow, (std::vector<json>{{{"url", "mailto:*"}},
                                             {{"url", "tel:*"}},
                                             {{"url", "http://*"}},
                                             {{"url", "https://*"}}}));
  EXPECT_TRUE(opener.deny.empty());
}

TEST(AllowList, HttpScopeAdmitsEveryHttpsUrlAndPlainHttpToThisComputer) {
  const shell::Acl& acl = kavrel_acl();
  struct Case {
    const char* url;
    bool admitted;
  };
  const Case cases[] = {
      {"https://accounts.example.net/v1/hello", true},  // a host no row names
      {"http://accounts.example.net/v1/hello", false},  // the same over plain HTTP
      {"https://plugins.example.org/source.json?v=2#x", true},
      {"https://api.open-meteo.com/v1/forecast?latitude=1", true},
      {"http://localhost:11434/api/chat", true},
      {"http://localhost:5173/", true},
      {"http://localhost/", true},
      {"http://127.0.0.1:11434/api/tags", true},
      {"http://127.0.0.1:1/", true},
      {"http://model-box.lan:11434/api/chat", false},
      {"http://192.168.1.5:11434/api/chat", false},
      {"http://[::1]:11434/api/chat", false},
      {"http://10.0.0.2/", false},
      {"ws://localhost:8080/", false},
      {"file:///etc/passwd", false},
      // Query and fragment change nothing.
      {"http://localhost:11434/api/chat?stream=true#part", true},
      {"http://192.168.1.5:11434/api/chat?via=http://localhost/", false},
  };
  // Every case is run against each of the five scope keys, since each key must decide the same
  // way.
  for (std::uint64_t key = 1; key <= 5; ++key)
    for (const auto& c : cases)
      EXPECT_EQ(shell::http_scope_admits(&acl.scopes.at(key), c.url), c.admitted)
          << key << " " << c.url;
}

// Only https, http, mailto and tel links pass. The other schemes and a bare path are refused.
TEST(AllowList, OpenerAdmitsItsFourKindsOfLink) {
  const shell::Acl& acl = kavrel_acl();
  struct Case {
    const char* url;
    bool admitted;
  };
  const Case cases[] = {{"https://example.org/report", true},   {"http://example.org/", true},
                        {"mailto:desk@example.org", true},      {"tel:+493012345678", true},
                        {"file:///home/user/notes.txt", false}, {"javascript:alert(1)", false},
                        {"ftp://example.org/", false},          {"/home/user/notes.txt", false}};
  for (const auto& c : cases) EXPECT_EQ(shell::opener_admits(&acl, c.url), c.admitted) << c.url;
}

// The program's windows on the headless backend, with the program's allow-list and the
// shell's facilities; one host command stands in for the command table.
class CapabilityTest : public ::testing::Test {
 protected:
  // The recording desktop receives opener calls instead of a real desktop, so the tests can
  // inspect what would have been opened. The host handler answers only secret_status. Returning
  // false for any other name leaves that name to the shell's not-found reply.
  void SetUp() override {
    shell::Builder b;
    shell::FacilityOptions options;
    options.desktop = m_desktop;
    for (auto& f : shell::standard_facilities(options)) b.plugin(std::move(f));
    b.invoke_handler([](shell::App&, shell::Call& call) {
      if (call.name != "secret_status") return false;
      call.reply.ok(json{{"stored", false}});
      return true;
    });
    shell::Context ctx;
    ctx.identity.version = "0.2.7";
    // Four labels fit the popout glob's edge cases: "popout-" and "popout-x" match, while "popout"
    // and "settings" get no grant at all.
    for (const char* label :
         {"main", "popout-compare", "popout-x", "popout-", "popout", "settings"}) {
      shell::WindowConfig w;
      w.label = label;
      ctx.windows.push_back(w);
    }
    // The aliasing constructor with an empty owner points at the static allow-list without owning
    // it, so nothing ever deletes it.
    ctx.acl = std::shared_ptr<const shell::Acl>(std::shared_ptr<void>{}, &kavrel_acl());
    auto h = Harness::start(std::move(b), std::move(ctx));
    ASSERT_TRUE(h) << h.error();
    m_h = std::move(*h);
  }

  // Waits up to ten seconds and sends from the app origin unless told otherwise. A missing reply
  // counts as a test failure, and the default CallResult is returned so callers can go on.
  CallResult call(const std::string& from, const std::string& name, json args = json::object(),
                  std::string origin = "app://main") {
    auto r = m_h->call(from, name, std::move(args), std::chrono::seconds(10), std::move(origin));
    if (!r) {
      ADD_FAILURE() << name << " got no reply";
      return {};
    }
    return *r;
  }

  std::shared_ptr<shell::RecordingDesktop> m_desktop = std::make_shared<shell::RecordingDesktop>();
  std::unique_ptr<Harness> m_h;
};

// Each label is checked against a window command and an app command, which must both agree with
// the glob. A host command must succeed in every window.
TEST_F(CapabilityTest, MainAndPopOutsHoldTheGrantOtherWindowsNone) {
  const std::pair<const char*, bool> cases[] = {{"main", true},     {"popout-compare", true},
                                                {"popout-x", true}, {"popout-", true},
                                                {"popout", false},  {"settings", false}};
  for (auto [label, granted] : cases) {
    auto shown = call(label, "window:show", {{"label", label}});
    EXPECT_EQ(shown.ok, granted) << label << " " << shown.value;
    if (!granted) {
      EXPECT_EQ(shown.value, "Command window:show not allowed by ACL") << label;
    }
    EXPECT_EQ(call(label, "app:version").ok, granted) << label;
    // Host commands stand outside the allow-list.
    auto host = call(label, "secret_status", {{"name", "x"}});
    EXPECT_TRUE(host.ok) << label;
  }
  // Even a window with no grant gets "not found", not an ACL refusal, for an unknown name without
  // a facility prefix.
  EXPECT_EQ(call("settings", "no_such_command").value, "Command no_such_command not found");
}

// The arguments include a label, a path and an exit code, so each refusal must come from the
// allow-list and not from a missing argument. Even window:fly gets the ACL message.
TEST_F(CapabilityTest, OperationsOutsideTheGrantAreRefusedInTheMainWindow) {
  for (const char* name :
       {"window:close", "window:hide", "window:minimize", "window:maximize", "window:set_title",
        "window:set_size", "window:create", "webview:create_webview",
        "webview:clear_all_browsing_data", "process:exit", "opener:open_path", "dialog:ask",
        "dialog:confirm", "window:fly"}) {
    auto r = call("main", name, {{"label", "main"}, {"path", "/etc/passwd"}, {"exitCode", 0}});
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, std::string("Command ") + name + " not allowed by ACL");
  }
  // The window must still be visible and not minimized, the program must not have exited, and
  // nothing may have been opened, so none of the refused calls took effect.
  auto main = m_h->window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_FALSE(m_h->wait_exit(std::chrono::milliseconds(0)));
  EXPECT_TRUE(m_desktop->opened().empty());
}

// The state set from main is read back from popout-x, so both grants lead to the same command.
// From popout, the ACL refusal comes back as the call's value.
TEST_F(CapabilityTest, TheFullScreenQueryWithTwoGrantsActsAsOne) {
  EXPECT_EQ(call("main", "window:is_fullscreen", {{"label", "main"}}).value, false);
  EXPECT_TRUE(call("main", "window:set_fullscreen", {{"label", "main"}, {"value", true}}).ok);
  EXPECT_EQ(call("popout-x", "window:is_fullscreen", {{"label", "main"}}).value, true);
  EXPECT_EQ(call("popout", "window:is_fullscreen", {{"label", "main"}}).value,
            "Command window:is_fullscreen not allowed by ACL");
}

// Walks the http facility's fetch, send and cancel_body sequence: fetch returns a rid, send
// returns the response head with its status, and cancel_body releases the body. The server must
// see exactly one request per host.
TEST_F(CapabilityTest, PlainHttpToThisComputerGoesOutOnAnyPort) {
  LoopbackServer server;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto f = call("popout-compare", "http:fetch",
                  {{"method", "GET"},
                   {"url", server.base(host) + "/echo"},
                   {"headers", json::array()},
                   {"body", nullptr}});
    ASSERT_TRUE(f.ok) << host << " " << f.value;
    auto head = call("popout-compare", "http:send", {{"rid", f.value["rid"]}});
    ASSERT_TRUE(head.ok) << host << " " << head.value;
    EXPECT_EQ(head.value["status"], 200);
    EXPECT_TRUE(call("popout-compare", "http:cancel_body", {{"rid", f.value["rid"]}}).ok);
  }
  EXPECT_EQ(server.seen().size(), 2u);
}

// These are refused at fetch with a message naming the URL. The list covers plain HTTP to a named
// host, a LAN address, IPv6 loopback and a .lan name.
TEST_F(CapabilityTest, RefusedRequestsNameTheirUrlAndSendNothing) {
  for (const char* url :
       {"http://accounts.example.net/v1/hello", "http://192.168.1.5:11434/api/chat",
        "http://[::1]:11434/api/chat", "http://model-box.lan/"}) {
    auto r = call("main", "http:fetch",
                  {{"method", "GET"}, {"url", url}, {"headers", json::array()}, {"body", nullptr}});
    EXPECT_FALSE(r.ok) << url;
    EXPECT_EQ(r.value, std::string("url not allowed on the configured scope: ") + url);
  }
}

// The file URL is refused with a message naming it. Only the two admitted links reach the
// recording desktop, in the order they were called.
TEST_F(CapabilityTest, TheOpenerRefusesAFileUrl) {
  EXPECT_EQ(call("main", "opener:open_url", {{"url", "file:///etc/passwd"}}).value,
            "Not allowed to open url file:///etc/passwd");
  EXPECT_TRUE(call("main", "opener:open_url", {{"url", "mailto:desk@example.org"}}).ok);
  EXPECT_TRUE(call("main", "opener:open_url", {{"url", "tel:+493012345678"}}).ok);
  EXPECT_EQ(m_desktop->opened(),
            (std::vector<std::string>{"mailto:desk@example.org", "tel:+493012345678"}));
}

// With a non-app origin, every command is refused, including the host command that stands outside
// the allow-list.
TEST_F(CapabilityTest, APageOffTheAppOriginGetsNothing) {
  LoopbackServer server;
  for (const char* label : {"main", "popout-compare"}) {
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"window:show", {{"label", "main"}}},
             {"app:version", json::object()},
             {"opener:open_url", {{"url", "https://example.org/"}}},
             {"http:fetch",
              {{"method", "GET"}, {"url", server.base() + "/echo"}, {"headers", json::array()}}},
             {"secret_status", {{"name", "x"}}}}) {
      EXPECT_FALSE(call(label, name, args, "https://evil.example").ok) << label << " " << name;
    }
  }
  // The short wait gives any request that slipped through time to reach the loopback server before
  // seen() is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(server.seen().empty());
  EXPECT_TRUE(m_desktop->opened().empty());
}

}  // namespace
