// ais_start and ais_stop called as a page would, through the command table and the headless
// shell, with the relay pointed at a scripted loopback server.
#include <gtest/gtest.h>

#include <shell/headless.hpp>

#include "support/relay_run.hpp"

namespace {

using namespace ais_test;
using shell::json;
using shell::headless::CallResult;
using shell::headless::Harness;

const std::string kept_closing =
    "aisstream.io kept closing the connection before confirming the subscription. Check the API "
    "key in Settings (keys can take a few minutes to activate).";

json boxes_json(std::size_t n, double offset = 0) {
  json out = json::array();
  for (const auto& b : some_boxes(n, offset))
    out.push_back(json::array({json::array({b.south_west[0], b.south_west[1]}),
                               json::array({b.north_east[0], b.north_east[1]})}));
  return out;
}

class AisCommands : public ::testing::Test {
 protected:
  void start_app(std::vector<ScriptedServer::Script> scripts,
                 kavrel::AisTiming timing = fast_timing()) {
    server = std::make_unique<ScriptedServer>(
        TestAuthority::server_context(ca.issue({"localhost"}, {"127.0.0.1"})), std::move(scripts));
    kavrel::RelayConfig cfg{kavrel::AisEndpoint{"localhost", server->port(), "/v0/stream"},
                            ca.client_context(), timing};
    for (auto& c : kavrel::ais_commands(cfg)) table.add(std::move(c));
    shell::Builder b;
    b.manage(std::make_shared<kavrel::AisState>());
    b.invoke_handler([this](shell::App& a, shell::Call& c) { return table.dispatch(a, c); });
    shell::Context context;
    for (const char* label : {"main", "popout"}) {
      shell::WindowConfig w;
      w.label = label;
      context.windows.push_back(w);
    }
    auto h = Harness::start(std::move(b), std::move(context));
    ASSERT_TRUE(h) << h.error();
    harness = std::move(*h);
  }

  void TearDown() override {
    if (!harness) return;
    // Let a running relay say goodbye before the app goes away.
    const auto before = statuses("main").size();
    call("ais_stop");
    if (before == 0 || statuses("main").back().at("state") == "closed" ||
        statuses("main").back().at("detail") == kept_closing)
      return;
    wait_for(
        [&] {
          const auto s = statuses("main");
          return s.size() > before && s.back().at("state") != "connecting";
        },
        std::chrono::milliseconds(1000));
  }

  CallResult call(const std::string& name, json args = json::object()) {
    auto r = harness->call("main", name, std::move(args));
    EXPECT_TRUE(r.has_value()) << name << " got no reply";
    return r.value_or(CallResult{});
  }
  CallResult start(const json& key, const json& boxes) {
    return call("ais_start", json{{"key", key}, {"boxes", boxes}});
  }
  // Once a reply is in, what was emitted before it has reached the windows, as it reaches a
  // page before the reply does.
  void events_settled() {
    harness->on_main([](shell::App&) {});
  }

  std::vector<std::pair<std::string, json>> events(const std::string& window) {
    auto w = harness->window(window);
    return w ? w->events : std::vector<std::pair<std::string, json>>{};
  }
  std::vector<json> statuses(const std::string& window) {
    std::vector<json> out;
    for (const auto& [name, payload] : events(window))
      if (name == "ais://status") out.push_back(payload);
    return out;
  }
  bool wait_for(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }
  bool wait_status(const std::string& state, const std::string& detail, std::size_t n = 1) {
    return wait_for([&] {
      std::size_t seen = 0;
      for (const auto& s : statuses("main"))
        if (s.at("state") == state && s.at("detail") == detail) ++seen;
      return seen >= n;
    });
  }

  TestAuthority ca;
  std::unique_ptr<ScriptedServer> server;
  kavrel::CommandTable table;
  std::unique_ptr<Harness> harness;
};

TEST_F(AisCommands, BlankKeysAndBadBoxCountsFailBeforeAnythingStarts) {
  start_app({scripts::stream({confirmation})});
  const std::string no_key = "No aisstream.io API key";
  const std::string bad_count = "Between 1 and 50 bounding boxes are needed";
  struct Case {
    json key;
    std::size_t boxes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", 1, no_key},
      {" \t\r\n\v\f", 1, no_key},
      {"\xE3\x80\x80\xC2\xA0\xE2\x80\x83", 1, no_key},  // U+3000 U+00A0 U+2003
      {"\xE2\x80\xA9\xE2\x81\x9F", 0, no_key},          // the key is looked at first
      {"k", 0, bad_count},
      {"k", 51, bad_count},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.dump() + " with " + std::to_string(c.boxes) + " boxes");
    const auto r = start(c.key, boxes_json(c.boxes));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, json(c.error));
  }
  struct Malformed {
    json args;
    std::string starts;
  };
  const std::vector<Malformed> malformed = {
      {json{{"key", 5}, {"boxes", boxes_json(1)}}, "invalid args `key` for command `ais_start`: "},
      {json{{"key", "k"}}, "invalid args `boxes` for command `ais_start`: "},
      {json{{"key", "k"}, {"boxes", json::parse("[[[1,2],[3,4],[5,6]]]")}},
       "invalid args `boxes` for command `ais_start`: "},
      {json{{"key", "k"}, {"boxes", json::parse("[[[1,2,3],[3,4]]]")}},
       "invalid args `boxes` for command `ais_start`: "},
      {json{{"key", "k"}, {"boxes", json::parse(R"([[["1",2],[3,4]]])")}},
       "invalid args `boxes` for command `ais_start`: "},
  };
  for (const auto& m : malformed) {
    SCOPED_TRACE(m.args.dump());
    const auto r = call("ais_start", m.args);
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.value.is_string());
    EXPECT_EQ(r.value.get<std::string>().rfind(m.starts, 0), 0u) << r.value.dump();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server->connections(), 0);
  EXPECT_TRUE(events("main").empty());
}

TEST_F(AisCommands, FiftyBoxesAndAPaddedKeyStartARelayThatEveryWindowHears) {
  start_app({scripts::stream({confirmation})});
  const auto r = start("  padded key  ", boxes_json(50));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, json(nullptr));
  ASSERT_TRUE(wait_status("open", "50 areas"));
  const auto texts = server->texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].data, kavrel::ais_subscription_message("  padded key  ", some_boxes(50)));
  for (const char* w : {"main", "popout"}) {
    SCOPED_TRACE(w);
    ASSERT_TRUE(wait_for([&] { return events(w).size() >= 3; }));
    const auto ev = events(w);
    EXPECT_EQ(ev[0].first, "ais://status");
    EXPECT_EQ(ev[0].second.at("state"), "connecting");
    EXPECT_EQ(ev[1], std::make_pair(std::string("ais://batch"), json("[" + confirmation + "]")));
    EXPECT_EQ(ev[2].second, json::parse(R"({"state":"open","detail":"50 areas","messages":1})"));
  }
}

// Through the shell's own event port: a pop-out whose page never finishes its listeners holds
// the main window's batches back once, for the delivery wait, and then no more.
TEST_F(AisCommands, APopOutThatNeverFinishesHoldsTheMainWindowBackOnlyOnce) {
  auto timing = fast_timing();
  timing.delivery_wait = std::chrono::milliseconds(1000);
  start_app({[](std::shared_ptr<Session> s) -> shell::task<void> {
               if (!co_await s->accept() || !co_await s->next_text()) co_return;
               co_await s->send_text(confirmation);
               for (int n = 0; n < 200; ++n) {
                 co_await s->sleep(std::chrono::milliseconds(10));
                 if (!co_await s->send_text(R"({"n":)" + std::to_string(n) + "}")) co_return;
               }
               co_await s->wait_gone();
             }},
            timing);
  harness->hold_events("popout");
  ASSERT_TRUE(start("k", boxes_json(1)).ok);
  ASSERT_TRUE(wait_for([&] { return !statuses("main").empty() &&
                                    statuses("main").back().at("messages") == 201; },
                       std::chrono::milliseconds(10000)));
  std::size_t batches = 0;
  for (const auto& [name, payload] : events("main")) batches += name == "ais://batch";
  // About 2 s of stream at 20 ms a tick; a batch per delivery wait would be 2 or 3.
  EXPECT_GE(batches, 10u);
  // The pop-out still hears everything.
  EXPECT_EQ(statuses("popout").back().at("messages"), 201);
}

TEST_F(AisCommands, ASecondStartOnlyChangesTheBoxesAndKeepsTheFirstKey) {
  start_app({[](std::shared_ptr<Session> s) -> shell::task<void> {
    if (!co_await s->accept() || !co_await s->next_text()) co_return;
    co_await s->send_text(confirmation);
    if (!co_await s->next_text()) co_return;
    co_await s->send_text(R"({"n":2})");
    co_await s->wait_gone();
  }});
  ASSERT_TRUE(start("first key", boxes_json(1)).ok);
  ASSERT_TRUE(wait_status("open", "1 areas"));
  const auto second = start("second key", boxes_json(2, 5));
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.value, json(nullptr));
  ASSERT_TRUE(wait_status("open", "2 areas"));
  const auto texts = server->texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1].data, kavrel::ais_subscription_message("first key", some_boxes(2, 5)));
  EXPECT_EQ(server->connections(), 1);
  EXPECT_EQ(statuses("main").back().at("messages"), 2);
}

TEST_F(AisCommands, StopAnswersNullWithOrWithoutARelayAndAStartAfterItBeginsAgain) {
  start_app({scripts::stream({confirmation})});
  for (int i = 0; i < 2; ++i) {
    const auto r = call("ais_stop");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, json(nullptr));
  }
  ASSERT_TRUE(start("k", boxes_json(1)).ok);
  ASSERT_TRUE(wait_status("open", "1 areas"));
  EXPECT_EQ(call("ais_stop").value, json(nullptr));
  ASSERT_TRUE(wait_status("closed", "Stopped"));
  EXPECT_EQ(call("ais_stop").value, json(nullptr));

  ASSERT_TRUE(start("k", boxes_json(1)).ok);
  ASSERT_TRUE(wait_status("open", "1 areas", 2));
  EXPECT_EQ(server->connections(), 2);
  EXPECT_EQ(statuses("main").back().at("messages"), 1);  // a new relay counts from 0
}

TEST_F(AisCommands, AStartAfterTheRelayGaveUpStartsANewOneWithItsOwnKeyAndCounter) {
  start_app({
      [](std::shared_ptr<Session> s) -> shell::task<void> {
        if (!co_await s->accept() || !co_await s->next_text()) co_return;
        co_await s->send_text(R"({"n":1})");
        co_await s->send_text(R"({"n":2})");
        co_await s->sleep(std::chrono::milliseconds(80));
        co_await s->close(std::nullopt);
      },
      scripts::close_after_subscription(),
      scripts::close_after_subscription(),
      scripts::close_after_subscription(),
      scripts::stream({confirmation}),
  });
  ASSERT_TRUE(start("old key", boxes_json(1)).ok);
  ASSERT_TRUE(wait_status("error", kept_closing));
  EXPECT_EQ(statuses("main").back().at("messages"), 2);

  ASSERT_TRUE(start("new key", boxes_json(3)).ok);
  ASSERT_TRUE(wait_status("open", "3 areas"));
  EXPECT_EQ(statuses("main").back().at("messages"), 1);
  const auto texts = server->texts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[4].data, kavrel::ais_subscription_message("new key", some_boxes(3)));
}

// However close together the page sends a start and a stop, they take effect in its order:
// each pair ends with no relay running, whose last word to the pages is "closed".
TEST_F(AisCommands, AStartThenAStopAlwaysEndsWithNoRelay) {
  start_app({scripts::stream({confirmation})});
  const json stopped = json::parse(R"({"state":"closed","detail":"Stopped","messages":0})");
  std::size_t heard = 0;
  for (const auto gap : {std::chrono::microseconds(0), std::chrono::microseconds(300)}) {
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(std::to_string(gap.count()) + " us apart, pair " + std::to_string(i));
      // Nothing came from the relay of the pair before since its "closed".
      ASSERT_EQ(statuses("main").size(), heard);
      auto started = harness->post_call("main", "ais_start",
                                        json{{"key", "k"}, {"boxes", boxes_json(1)}});
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
      auto stop = harness->post_call("main", "ais_stop");
      ASSERT_EQ(started.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      ASSERT_EQ(stop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      EXPECT_TRUE(started.get().ok);
      EXPECT_EQ(stop.get().value, json(nullptr));
      events_settled();
      const auto s = statuses("main");
      ASSERT_GT(s.size(), heard);
      EXPECT_EQ(s.back(), stopped);
      heard = s.size();
    }
  }
  // Every connection that a relay opened was closed by it, and nothing more reaches the pages.
  EXPECT_TRUE(server->wait_for([](const std::vector<LogEntry>& log) {
    return count(log, LogEntry::Kind::connected) ==
           count(log, LogEntry::Kind::client_close) + count(log, LogEntry::Kind::gone);
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(statuses("main").size(), heard);
}

// Once stopped or replaced, a relay says nothing more to the pages while it ends: not its own
// "closed" when its server is slow to close, nor the error of the connection attempt that the
// stop met. After a retry, the last status the pages have is the new connection's.
TEST_F(AisCommands, AStoppedOrReplacedRelayIsSilentWhileItEnds) {
  start_app({
      // Streams, then reads nothing: the relay's close waits out its budget.
      [](std::shared_ptr<Session> s) -> shell::task<void> {
        if (!co_await s->accept_raw() || !co_await s->next_frame()) co_return;
        co_await s->send_text(confirmation);
        co_await s->sleep(std::chrono::milliseconds(3000));
      },
      scripts::stream({confirmation}),
      // Takes the TCP connection and never starts TLS: the attempt times out.
      [](std::shared_ptr<Session> s) -> shell::task<void> {
        co_await s->sleep(std::chrono::milliseconds(3000));
      },
  });
  const json stopped = json::parse(R"({"state":"closed","detail":"Stopped","messages":1})");
  const auto after_stop = [&](std::size_t at) {
    const auto s = statuses("main");
    return std::vector<json>(s.begin() + static_cast<std::ptrdiff_t>(std::min(at, s.size())),
                             s.end());
  };
  const auto close_budget = fast_timing().connect_budget + std::chrono::milliseconds(500);

  ASSERT_TRUE(start("k", boxes_json(1)).ok);
  ASSERT_TRUE(wait_status("open", "1 areas"));
  EXPECT_EQ(call("ais_stop").value, json(nullptr));
  events_settled();
  ASSERT_EQ(statuses("main").back(), stopped);
  const auto first_stop = statuses("main").size();

  // The retry: a new relay at once, while the old one still waits for its close.
  ASSERT_TRUE(start("k", boxes_json(1)).ok);
  ASSERT_TRUE(wait_status("open", "1 areas", 2));
  std::this_thread::sleep_for(close_budget);
  const auto retried = after_stop(first_stop);
  ASSERT_EQ(retried.size(), 2u);
  EXPECT_EQ(retried[0].at("state"), "connecting");
  EXPECT_EQ(retried[1], json::parse(R"({"state":"open","detail":"1 areas","messages":1})"));

  EXPECT_EQ(call("ais_stop").value, json(nullptr));
  ASSERT_TRUE(start("k", boxes_json(1)).ok);
  ASSERT_TRUE(wait_for([&] { return server->connections() == 3; }));
  EXPECT_EQ(call("ais_stop").value, json(nullptr));
  events_settled();
  ASSERT_EQ(statuses("main").back(),
            json::parse(R"({"state":"closed","detail":"Stopped","messages":0})"));
  const auto last_stop = statuses("main").size();
  std::this_thread::sleep_for(close_budget);
  EXPECT_EQ(after_stop(last_stop), std::vector<json>{});
}

// The application can go while its relay streams: its end stops the relay and joins its
// thread, and nothing of the relay reaches the application after that.
TEST_F(AisCommands, TheApplicationEndsWithItsRelayOpen) {
  start_app({[](std::shared_ptr<Session> s) -> shell::task<void> {
    if (!co_await s->accept() || !co_await s->next_text()) co_return;
    co_await s->send_text(confirmation);
    for (int n = 0; n < 1000; ++n) {
      co_await s->sleep(std::chrono::milliseconds(5));
      if (!co_await s->send_text(R"({"n":)" + std::to_string(n) + "}")) co_return;
    }
  }});
  ASSERT_TRUE(start("k", boxes_json(1)).ok);
  ASSERT_TRUE(wait_status("open", "1 areas"));
  harness.reset();
  // The connection went with the application, not later.
  EXPECT_TRUE(server->wait_for(
      [](const std::vector<LogEntry>& log) {
        return count(log, LogEntry::Kind::client_close) + count(log, LogEntry::Kind::gone) > 0;
      },
      std::chrono::milliseconds(1000)));
  // Ticks and batches a relay still running would have sent in the meantime.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace
