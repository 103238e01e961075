// The facilities that act on the program (windows, web views, events, application
// information, the process) and the two that hand work to the desktop, called as a page
// calls them on the headless backend.
#include <gtest/gtest.h>

#include <fstream>

#include "acl_resolve.hpp"
#include "shell/facilities.hpp"
#include "shell/headless.hpp"

namespace shell {
namespace {

using headless::CallResult;
using headless::Harness;

// Every command of the facilities under test, granted to every window.
std::shared_ptr<Acl> grant_all() {
  // Resolves one capability for every window: the permission sets of each facility under test,
  // plus an opener scope that admits only https and mailto URLs. Plain http is therefore refused
  // later.
  auto acl = resolve_capability(json::parse(R"({
    "windows": ["*"],
    "grant": ["app:default", "event:default", "window:default", "window:allow-show",
              "window:allow-unminimize", "window:allow-set-focus", "window:allow-set-fullscreen",
              "window:allow-create", "webview:default", "webview:allow-create-window",
              "notification:default", "opener:default", "process:allow-restart", "tray:default"],
    "facility_scopes": {"opener": {"allow": [{"url": "https://*"}, {"url": "mailto:*"}]}}
  })"));
  EXPECT_TRUE(acl) << acl.error();
  return std::make_shared<Acl>(std::move(*acl));
}

// The title is derived from the label, so tests can check it. The fixed background lets the
// pop-out test compare the colour a new window inherits.
WindowConfig window(std::string label, bool incognito = false) {
  WindowConfig w;
  w.label = std::move(label);
  w.title = "Title of " + w.label;
  w.incognito = incognito;
  w.background = Rgba{7, 11, 18, 255};
  return w;
}

class FacilitiesTest : public ::testing::Test {
 protected:
  // Must run first in each test. It builds the standard facilities, the identity, the windows and
  // the grant-all list, then starts the headless harness. By default it opens two windows and uses
  // two process arguments, which the restart test expects to see again.
  void start(std::vector<WindowConfig> windows = {window("main"), window("popout-globe")},
             std::vector<std::string> args = {"kavrel", "--flag"}) {
    Builder b;
    FacilityOptions options;
    // Set before standard_facilities is called, so notifications and opener calls reach the
    // recording desktop rather than the real one.
    options.desktop = m_desktop;
    for (auto& f : standard_facilities(options)) b.plugin(std::move(f));
    Context ctx;
    ctx.identity.product_name = "Workstation";
    ctx.identity.version = "1.2.3";
    ctx.identity.identifier = "org.example.workstation";
    ctx.windows = std::move(windows);
    ctx.acl = grant_all();
    auto h = Harness::start(std::move(b), std::move(ctx), std::move(args));
    // ASSERT in a void helper returns from start only. m_h then stays empty.
    ASSERT_TRUE(h) << h.error();
    m_h = std::move(*h);
  }

  // Calls as the page of window from ("main" by default). A call that gets no reply is recorded as
  // a failure and yields a default CallResult.
  CallResult call(const std::string& name, json args = json::object(),
                  const std::string& from = "main") {
    auto r = m_h->call(from, name, std::move(args));
    if (!r) {
      ADD_FAILURE() << name << " got no reply";
      return {};
    }
    return *r;
  }

  // A fresh recorder per test. Tests read back the notifications, opened URLs and revealed paths
  // it received.
  std::shared_ptr<RecordingDesktop> m_desktop = std::make_shared<RecordingDesktop>();
  std::unique_ptr<Harness> m_h;
};

TEST_F(FacilitiesTest, BringsAWindowForward) {
  start();
  EXPECT_EQ(call("window:list").value, (json{"main", "popout-globe"}));
  m_h->minimize("popout-globe");
  ASSERT_TRUE(m_h->window("popout-globe")->minimized);

  // The window is unminimized, then shown, then focused. The focus moves off "main", which the
  // checks below confirm.
  for (const char* op : {"window:unminimize", "window:show", "window:set_focus"})
    EXPECT_TRUE(call(op, {{"label", "popout-globe"}}).ok) << op;
  auto w = m_h->window("popout-globe");
  EXPECT_FALSE(w->minimized);
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  EXPECT_FALSE(m_h->window("main")->focused);

  EXPECT_EQ(call("window:is_minimized", {{"label", "popout-globe"}}).value, false);
  EXPECT_EQ(call("window:is_focused", {{"label", "popout-globe"}}).value, true);
  EXPECT_EQ(call("window:title", {{"label", "popout-globe"}}).value, "Title of popout-globe");
  // Without a label a command acts on the calling window.
  EXPECT_EQ(call("window:title", json::object(), "popout-globe").value, "Title of popout-globe");

  // A label that names no window fails, and the error text is the reply value.
  auto missing = call("window:show", {{"label", "popout-nowhere"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "window not found: popout-nowhere");
}

TEST_F(FacilitiesTest, TogglesFullScreen) {
  start();
  EXPECT_EQ(call("window:is_fullscreen").value, false);
  EXPECT_TRUE(call("window:set_fullscreen", {{"label", "main"}, {"value", true}}).ok);
  EXPECT_EQ(call("window:is_fullscreen", {{"label", "main"}}).value, true);
  EXPECT_TRUE(m_h->window("main")->fullscreen);
  EXPECT_FALSE(m_h->window("popout-globe")->fullscreen);
  // With no label the call targets "main", and a string in place of a boolean is refused with a
  // message naming the argument, the command and the types.
  auto bad = call("window:set_fullscreen", {{"value", "yes"}});
  EXPECT_EQ(bad.value,
            "invalid args `value` for command `window:set_fullscreen`: invalid type: string "
            "\"yes\", expected a boolean");
}

// These commands exist in the catalogue but have no handler here. Each is refused with the same
// message pattern.
TEST_F(FacilitiesTest, CommandsOfTheCatalogueThisShellLacksSaySo) {
  start();
  for (const char* name :
       {"window:inner_size", "window:is_maximized", "window:internal_toggle_maximize",
        "window:create", "webview:webview_size", "app:bundle_type", "tray:new",
        "notification:get_active"}) {
    auto r = call(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, std::string(name) + " is not offered by this shell");
  }
}

TEST_F(FacilitiesTest, OpensAPopOutWindowOnAnAppPage) {
  // The opener is incognito, so the check below shows that the pop-out takes its session setting.
  start({window("main", /*incognito=*/true)});
  const json args = {{"label", "popout-compare"},
                     {"url", "index.html?popout=1&view=compare"},
                     {"title", "Compare"},
                     {"width", 1400},
                     {"height", 880},
                     {"minWidth", 900},
                     {"minHeight", 600}};
  auto r = call("webview:create_window", args);
  ASSERT_TRUE(r.ok) << r.value;
  // A successful create replies with null.
  EXPECT_EQ(r.value, nullptr);
  auto w = m_h->window("popout-compare");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->config.url, "index.html?popout=1&view=compare");
  EXPECT_EQ(w->config.title, "Compare");
  EXPECT_EQ(w->config.width, 1400);
  EXPECT_EQ(w->config.height, 880);
  EXPECT_EQ(w->config.min_width, 900);
  EXPECT_EQ(w->config.min_height, 600);
  // Same session and look as the window that opened it.
  EXPECT_TRUE(w->config.incognito);
  EXPECT_EQ(w->config.background, (Rgba{7, 11, 18, 255}));
  EXPECT_EQ(call("window:list").value, (json{"main", "popout-compare"}));
  EXPECT_EQ(call("webview:get_all_webviews").value[1],
            (json{{"label", "popout-compare"}, {"windowLabel", "popout-compare"}}));

  auto again = call("webview:create_window", args);
  EXPECT_EQ(again.value, "a window labelled popout-compare already exists");

  // A leading "/" is stripped from an app page URL before the window stores it.
  auto rooted =
      call("webview:create_window", {{"label", "popout-globe"}, {"url", "/index.html?view=globe"}});
  ASSERT_TRUE(rooted.ok) << rooted.value;
  EXPECT_EQ(m_h->window("popout-globe")->config.url, "index.html?view=globe");
}

TEST_F(FacilitiesTest, ANewWindowLoadsNothingButAnAppPage) {
  start();
  // Each of these is refused, with the URL echoed in the message: other origins, a
  // protocol-relative URL, non-page schemes, the empty string, a backslash and a trailing newline.
  for (const char* url :
       {"https://evil.example/", "//evil.example/x", "javascript:alert(1)", "app://main/index.html",
        "file:///etc/passwd", "data:text/html,x", "", "a\\b", "index.html\n"}) {
    auto r = call("webview:create_window", {{"label", "popout-x"}, {"url", url}});
    EXPECT_FALSE(r.ok) << url;
    EXPECT_EQ(r.value, std::string("url must be a page of the app: ") + url);
  }
  // No refused call may leave a window behind.
  EXPECT_FALSE(m_h->window("popout-x"));
  // A label with a space is refused, as is a negative width; in neither case is a window created.
  auto label = call("webview:create_window", {{"label", "pop out"}, {"url", "index.html"}});
  EXPECT_FALSE(label.ok);
  auto size =
      call("webview:create_window", {{"label", "popout-y"}, {"url", "index.html"}, {"width", -5}});
  EXPECT_FALSE(size.ok);
  EXPECT_FALSE(m_h->window("popout-y"));
}

TEST_F(FacilitiesTest, EmitsEventsToEveryWindowOrToOne) {
  start();
  // emit reaches every window. emit_to takes its target either as a plain label or as an object
  // with a kind and a label.
  EXPECT_TRUE(
      call("event:emit", {{"event", "kavrel://windows"}, {"payload", {{"kind", "hello"}}}}).ok);
  EXPECT_TRUE(
      call("event:emit_to", {{"target", "popout-globe"}, {"event", "app:one"}, {"payload", 1}}).ok);
  EXPECT_TRUE(call("event:emit_to", {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}},
                                     {"event", "app:two"},
                                     {"payload", 2}})
                  .ok);
  EXPECT_TRUE(call("event:listen", {{"event", "ais://batch"}}).ok);
  m_h->on_main([](App&) {});  // events are delivered on the main thread, after the calls
  using Events = std::vector<std::pair<std::string, json>>;
  // Each window holds its events in emit order, and each window gets only the emit_to aimed at it.
  EXPECT_EQ(m_h->window("main")->events,
            (Events{{"kavrel://windows", {{"kind", "hello"}}}, {"app:two", 2}}));
  EXPECT_EQ(m_h->window("popout-globe")->events,
            (Events{{"kavrel://windows", {{"kind", "hello"}}}, {"app:one", 1}}));

  // Event names that are empty or contain a space or a semicolon are refused, as is a target that
  // is a number.
  for (const char* bad : {"", "has space", "semi;colon"}) {
    auto r = call("event:emit", {{"event", bad}});
    EXPECT_FALSE(r.ok) << bad;
  }
  EXPECT_FALSE(call("event:emit_to", {{"target", 5}, {"event", "a"}}).ok);
}

TEST_F(FacilitiesTest, EmitsPayloadsGivenAsTextWhetherJsonOrAStringsValue) {
  start();
  // of_string delivers the text as one JSON string, trailing newline included. of_json delivers
  // the text parsed as JSON.
  m_h->on_main([](App& app) {
    app.emit("ais://batch",
             JsonText::of_string(std::make_shared<const std::string>("[{\"a\":\"\\n\"}]\n")));
    app.emit("ais://status", JsonText::of_json(std::make_shared<const std::string>(R"({"n":1})")));
  });
  // The empty task runs after the emits, so both events are in place before they are read.
  m_h->on_main([](App&) {});
  using Events = std::vector<std::pair<std::string, json>>;
  EXPECT_EQ(m_h->window("main")->events,
            (Events{{"ais://batch", json("[{\"a\":\"\\n\"}]\n")},
                    {"ais://status", json{{"n", 1}}}}));
}

// The report on an event names the windows it went to, then each window as its page has run
// the listeners: at once here, unless the test holds that page busy.
TEST_F(FacilitiesTest, ReportsEachWindowThatTookAnEventAndAHeldPageWhenItLetsGo) {
  start();
  // sent receives one list of window labels per emit. taken receives one label each time a page
  // has run its listeners.
  std::vector<std::vector<std::string>> sent;  // main thread only, read after on_main
  std::vector<std::string> taken;
  DeliveryReport report{[&](const std::vector<std::string>& windows) { sent.push_back(windows); },
                        [&](const std::string& window) { taken.push_back(window); }};
  // Holding "popout-globe" delays only its report in taken. The event itself is still delivered.
  m_h->hold_events("popout-globe");
  m_h->on_main([&](App& app) {
    app.emit("ais://batch", JsonText::of_string(std::make_shared<const std::string>("[]")),
             report);
  });
  m_h->on_main([](App&) {});
  EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{{"main", "popout-globe"}}));
  EXPECT_EQ(taken, std::vector<std::string>{"main"});
  // The held page has the event; only its report waits.
  EXPECT_EQ(m_h->window("popout-globe")->events.back().first, "ais://batch");

  m_h->release_events("popout-globe");
  // Releasing the page reports at once, with no further main-thread task.
  EXPECT_EQ(taken, (std::vector<std::string>{"main", "popout-globe"}));
  m_h->on_main([&](App& app) {
    app.emit("ais://batch", JsonText::of_string(std::make_shared<const std::string>("[]")),
             report);
  });
  m_h->on_main([](App&) {});
  // Once released, the page reports at once again, so the second emit reports both windows in
  // order.
  EXPECT_EQ(taken, (std::vector<std::string>{"main", "popout-globe", "main", "popout-globe"}));
}

TEST_F(FacilitiesTest, AnswersApplicationInformation) {
  start();
  EXPECT_EQ(call("app:version").value, "1.2.3");
  EXPECT_EQ(call("app:name").value, "Workstation");
  EXPECT_EQ(call("app:identifier").value, "org.example.workstation");
  EXPECT_EQ(call("app:shell_version").value, std::string(shell_version));
  EXPECT_EQ(call("app:supports_multiple_windows").value, true);
  EXPECT_TRUE(call("app:register_listener").ok);
}

TEST_F(FacilitiesTest, RestartAnswersThenRelaunchesWithTheSameArguments) {
  start();
  // The call replies first and the process then exits with 0. The harness records the relaunch
  // with the arguments start was given.
  auto r = call("process:restart");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(m_h->wait_exit(), 0);
  EXPECT_EQ(m_h->restarted(), (std::vector<std::string>{"kavrel", "--flag"}));
}

TEST_F(FacilitiesTest, NotifiesThroughTheDesktop) {
  start();
  auto r = call("notification:notify", {{"title", "Watch"}, {"body", "Tension rising"}});
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(m_desktop->notifications().size(), 1u);
  EXPECT_EQ(m_desktop->notifications()[0].title, "Watch");
  EXPECT_EQ(m_desktop->notifications()[0].body, "Tension rising");
  // A notification without a title is refused, and nothing more is recorded.
  EXPECT_FALSE(call("notification:notify", {{"body", "no title"}}).ok);
  EXPECT_EQ(call("notification:is_permission_granted").value, true);
}

TEST_F(FacilitiesTest, OpensOnlyUrlsOfTheOpenerScope) {
  start();
  EXPECT_TRUE(call("opener:open_url", {{"url", "https://example.org/report"}}).ok);
  EXPECT_TRUE(call("opener:open_url", {{"url", "mailto:desk@example.org"}}).ok);
  // Plain http is outside the scope, which allows only https and mailto. A file URL, a bare path
  // and a javascript URL are refused too.
  for (const char* refused :
       {"http://example.org/", "file:///etc/passwd", "/etc/passwd", "javascript:alert(1)"}) {
    auto r = call("opener:open_url", {{"url", refused}});
    EXPECT_FALSE(r.ok) << refused;
    EXPECT_EQ(r.value, std::string("Not allowed to open url ") + refused);
  }
  // Only the two allowed URLs reach the desktop, in call order.
  EXPECT_EQ(m_desktop->opened(),
            (std::vector<std::string>{"https://example.org/report", "mailto:desk@example.org"}));

  // A local path is revealed in its folder; the URL scope has no say over it.
  const auto file = std::filesystem::temp_directory_path() / "shell-reveal-test.txt";
  std::ofstream(file) << "x";
  EXPECT_TRUE(call("opener:reveal_item_in_dir", {{"path", file.string()}}).ok);
  EXPECT_EQ(m_desktop->revealed(), (std::vector<std::filesystem::path>{file}));
  // A relative path is refused before any existence check.
  EXPECT_EQ(call("opener:reveal_item_in_dir", {{"path", "relative.txt"}}).value,
            "path must be absolute: relative.txt");
  // Once the file is removed, the same absolute path is refused as nonexistent.
  std::filesystem::remove(file);
  EXPECT_EQ(call("opener:reveal_item_in_dir", {{"path", file.string()}}).value,
            "path does not exist: " + file.string());
}

}  // namespace
}  // namespace shell
