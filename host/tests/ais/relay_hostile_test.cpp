// The relay against a stream server that breaks the rules on purpose: an opening answer that
// is not a WebSocket upgrade or agrees on what was never asked, pings that outrun their pongs,
// a socket it never reads, a flood, messages that are not JSON or too long, and silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "../wsframe_fixture.hpp"
#include "support/relay_run.hpp"

namespace {

using namespace ais_test;
using Kind = LogEntry::Kind;

const std::string connecting = "Connecting to aisstream.io\u2026";

TEST(AisRelayHostile, AnUpgradeAnswerMustNameTheWebSocketUpgrade) {
  struct Case {
    const char* name;
    std::string headers;  // besides the accept value
    std::string detail;   // empty: the connection is taken
  };
  const std::string failed = "Connection failed: The WebSocket handshake ";
  const std::vector<Case> cases = {
      {"no Upgrade", "Connection: Upgrade\r\n", failed + "Upgrade field is missing"},
      {"another protocol", "Upgrade: h2c\r\nConnection: Upgrade\r\n",
       failed + "Upgrade field is missing the websocket token"},
      {"a list is not websocket", "Upgrade: websocket, h2c\r\nConnection: Upgrade\r\n",
       failed + "Upgrade field is missing the websocket token"},
      {"no Connection", "Upgrade: websocket\r\n", failed + "Connection field is missing"},
      {"no upgrade token", "Upgrade: websocket\r\nConnection: keep-alive\r\n",
       failed + "Connection field is missing the upgrade token"},
      {"any case, a token list", "upgrade: WebSocket\r\nconnection: keep-alive, UPGRADE\r\n", ""},
      {"an extension never offered",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Extensions: permessage-deflate\r\n",
       failed + "names an extension that was not offered"},
      {"a subprotocol never offered",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: chat\r\n",
       failed + "names a subprotocol that was not offered"},
      {"an empty extension list", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Extensions: \r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto headers = c.headers;
    RelayRun run({[headers](std::shared_ptr<Session> s) -> shell::task<void> {
      const bool answered = co_await s->answer_upgrade([&](const std::string& accept) {
        return "HTTP/1.1 101 Switching Protocols\r\n" + headers +
               "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
      });
      if (!answered) co_return;
      auto subscription = co_await s->next_frame();
      if (subscription) co_await s->send_raw(wsframe_fixture::frame(0x81, confirmation, false));
      co_await s->sleep(milliseconds(3000));
    }});
    auto timing = fast_timing();
    timing.backoff_base = milliseconds(2000);
    run.start("k", some_boxes(1), run.config(timing));
    if (c.detail.empty()) {
      ASSERT_TRUE(run.recorder().wait_status("open"));
      EXPECT_EQ(run.recorder().statuses().front(),
                std::make_pair(std::string("connecting"), connecting));
    } else {
      ASSERT_TRUE(run.recorder().wait_status("error"));
      EXPECT_EQ(run.recorder().statuses().back(), std::make_pair(std::string("error"), c.detail));
    }
  }
}

// A server that pings flat out and never reads: once the pongs fill the socket buffers the
// relay's writes stall, and the pongs it owes meanwhile must not grow it without bound. A small
// window makes the buffers fill after kilobytes instead of megabytes.
TEST(AisRelayHostile, PingsThatOutrunTheirPongsLoseTheConnection) {
  for (const std::size_t ping_size : {std::size_t{125}, std::size_t{0}}) {
    SCOPED_TRACE(ping_size);
    RelayRun run({[ping_size](std::shared_ptr<Session> s) -> shell::task<void> {
                    if (!co_await s->accept_raw() || !co_await s->next_frame()) co_return;
                    // One ping a write, so that each read of the relay finds one to answer.
                    const auto ping = wsframe_fixture::frame(0x89, std::string(ping_size, 'p'), false);
                    // Until the relay gives up on the connection.
                    while (co_await s->send_raw(ping)) {
                    }
                  },
                  scripts::stream({})},
                 /*narrow_window=*/true);
    run.start("k", some_boxes(1));
    ASSERT_TRUE(run.recorder().wait_status("error", 1, milliseconds(30000)));
    EXPECT_EQ(run.recorder().statuses().at(1),
              std::make_pair(std::string("error"),
                             std::string("Stream error: the server does not read the answers to "
                                         "its pings")));
  }
}

// A re-subscription far larger than the socket buffers, to a server that stops reading after
// the first one: the write can never finish.
TEST(AisRelayHostile, AWriteTheServerNeverReadsEndsWithinItsDeadline) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped meanwhile" : "left alone");
    std::atomic<bool> subscribed{false};
    RelayRun run({[&](std::shared_ptr<Session> s) -> shell::task<void> {
                    if (!co_await s->accept_raw() || !co_await s->next_frame()) co_return;
                    subscribed = true;
                    co_await s->sleep(milliseconds(60000));
                  },
                  scripts::stream({})});
    // One budget bounds connecting, each write and the close. The first subscription, 24 MiB
    // through TLS on a sanitizer build, must fit in it on a busy machine too.
    auto timing = fast_timing();
    timing.connect_budget = milliseconds(5000);
    timing.backoff_base = milliseconds(20);
    run.start(std::string(24 * 1024 * 1024, 'k'), some_boxes(1), run.config(timing));
    const auto given_up = Clock::now() + milliseconds(20000);
    while (!subscribed && Clock::now() < given_up) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(subscribed);
    ASSERT_TRUE(run.send_boxes(some_boxes(2)));
    if (stop) {
      std::this_thread::sleep_for(milliseconds(400));  // the re-subscription is stuck by now
      ASSERT_TRUE(run.stop());
      const auto stopped_at = Clock::now();
      ASSERT_TRUE(run.wait_ended(milliseconds(15000)));
      EXPECT_LT(Clock::now() - stopped_at, timing.connect_budget + milliseconds(2000));
      EXPECT_EQ(run.recorder().statuses().back(),
                std::make_pair(std::string("closed"), std::string("Stopped")));
    } else {
      // A failed re-subscription leaves the connection as lost, without a status of its own.
      ASSERT_TRUE(run.recorder().wait_status("connecting", 2, milliseconds(20000)));
      for (const auto& [state, detail] : run.recorder().statuses())
        EXPECT_EQ(state, "connecting") << detail;
    }
  }
}

std::string report(int n, std::size_t pad = 0) {
  return R"({"MessageType":"PositionReport","n":)" + std::to_string(n) + R"(,"pad":")" +
         std::string(pad, 'x') + "\"}";
}

bool saw_error(const Recorder& r) {
  for (const auto& [state, detail] : r.statuses())
    if (state == "error") return true;
  return false;
}

// Servers that keep the protocol but push the relay to its limits: each case runs its server
// against a relay with the case's timing and looks at what reached the page.
TEST(AisRelayHostile, ServersThatPushTheLimitsCostTheRelayNoMoreThanTheirOwnFault) {
  struct Case {
    const char* name;
    std::vector<ScriptedServer::Script> scripts;
    std::function<void(kavrel::RelayConfig&)> configure;
    std::function<void(RelayRun&)> check;
  };
  const std::string silent = "Stream error: the server fell silent and did not answer a ping";
  const auto quiet_timing = [](kavrel::RelayConfig& cfg) {
    cfg.timing.silence_before_ping = milliseconds(300);
    cfg.timing.ping_answer_wait = milliseconds(300);
    cfg.timing.backoff_base = milliseconds(500);
  };
  constexpr std::size_t flood_limit = 64 * 1024;
  const auto pinged = std::make_shared<std::atomic<bool>>(false);
  const std::vector<Case> cases = {
      {"a flood to a page that keeps up",
       {[](std::shared_ptr<Session> s) -> shell::task<void> {
         if (!co_await s->accept() || !co_await s->next_text()) co_return;
         co_await s->send_text(confirmation);
         const auto until = Clock::now() + milliseconds(2000);
         for (int n = 0; Clock::now() < until; ++n)
           if (!co_await s->send_text(report(n, 1000))) co_return;
         co_await s->send_text(report(-1));
         co_await s->wait_gone(milliseconds(60000));
       }},
       [](kavrel::RelayConfig& cfg) {
         cfg.timing.tick = milliseconds(250);
         cfg.backlog_limit = flood_limit;
       },
       [](RelayRun& run) {
         auto& r = run.recorder();
         ASSERT_TRUE(r.wait_for(
             [](const std::vector<Event>& evs) {
               for (auto it = evs.rbegin(); it != evs.rend(); ++it)
                 if (it->name == "ais://batch")
                   return it->payload.get_ref<const std::string&>().find(R"("n":-1)") !=
                          std::string::npos;
               return false;
             },
             milliseconds(20000)));
         ASSERT_TRUE(r.wait_status("open", 2));
         const auto events = r.events();
         const auto batches = r.named("ais://batch");
         ASSERT_GE(batches.size(), 10u);
         const auto span = batches.back().at - batches.front().at;
         const auto ticks = static_cast<std::size_t>(span / milliseconds(250)) + 2;
         std::size_t statuses = 0, small = 0;
         for (const auto& e : events) {
           if (e.name == "ais://status")
             statuses += e.payload.at("state") == "open";
           else
             small += e.payload.get_ref<const std::string&>().size() < flood_limit;
         }
         // Full batches go as they fill; the rest and the statuses keep to the ticks.
         EXPECT_LE(statuses, ticks + 1) << batches.size() << " batches";
         EXPECT_LE(small, ticks) << batches.size() << " batches";
       }},
      {"messages that are not JSON",
       {[](std::shared_ptr<Session> s) -> shell::task<void> {
         if (!co_await s->accept() || !co_await s->next_text()) co_return;
         co_await s->send_text(confirmation);
         co_await s->send_text(report(1));
         co_await s->send_text(R"({"MessageType":"PositionReport","n":)");
         co_await s->send_text(report(2));
         co_await s->send_text(std::string("{\"n\":\"a\0b\"}", 11));  // a raw NUL
         co_await s->send_binary("not json");
         co_await s->send_text(report(3));
         co_await s->send_text("");
         co_await s->send_text(report(4));
         co_await s->wait_gone(milliseconds(60000));
       }},
       {},
       [](RelayRun& run) {
         auto& r = run.recorder();
         std::vector<shell::json> got;
         // A batch that is not a JSON array fails the parse in relayed().
         ASSERT_TRUE(r.wait_for([&](const auto& evs) {
           got = relayed(evs);
           return got.size() >= 5;
         }));
         const std::vector<shell::json> expected = {
             shell::json::parse(confirmation), shell::json::parse(report(1)),
             shell::json::parse(report(2)), shell::json::parse(report(3)),
             shell::json::parse(report(4))};
         EXPECT_EQ(got, expected);
         ASSERT_TRUE(r.wait_for([](const auto& evs) {
           return evs.back().name == "ais://status" && evs.back().payload.at("messages") == 5;
         }));
         EXPECT_FALSE(saw_error(r));
       }},
      {"a message over the limit, after a good one",
       {[](std::shared_ptr<Session> s) -> shell::task<void> {
         if (!co_await s->accept() || !co_await s->next_text()) co_return;
         co_await s->send_text(confirmation);
         co_await s->sleep(milliseconds(100));
         co_await s->send_text(report(1));
         co_await s->send_text(report(2, 16 * 1024 * 1024));
         co_await s->wait_gone(milliseconds(60000));
       }},
       [](kavrel::RelayConfig& cfg) { cfg.timing.backoff_base = milliseconds(20); },
       [](RelayRun& run) {
         auto& r = run.recorder();
         // The cut message went out at random: a few connections show it.
         ASSERT_TRUE(r.wait_status("error", 4, milliseconds(30000)));
         for (const auto& b : r.named("ais://batch"))
           EXPECT_LT(b.payload.get_ref<const std::string&>().size(), 1024u * 1024);
         for (const auto& [state, detail] : r.statuses())
           if (state == "error") {
             EXPECT_EQ(detail, "Stream error: The WebSocket message exceeded the locally configured limit");
           }
       }},
      {"a server that falls silent",
       {[pinged](std::shared_ptr<Session> s) -> shell::task<void> {
         if (!co_await s->accept_raw() || !co_await s->next_frame()) co_return;
         co_await s->send_raw(wsframe_fixture::frame(0x81, confirmation, false));
         // Only the relay's ping comes, and nothing answers it.
         const auto ping = co_await s->next_frame();
         if (s->index() == 0 && ping && ping->opcode == 9 && ping->payload.empty()) *pinged = true;
         co_await s->sleep(milliseconds(60000));
       }},
       quiet_timing,
       [&](RelayRun& run) {
         auto& r = run.recorder();
         ASSERT_TRUE(r.wait_status("connecting", 2, milliseconds(10000)));
         const auto statuses = r.statuses();
         ASSERT_GE(statuses.size(), 4u);
         EXPECT_EQ(statuses[1].first, "open");
         EXPECT_EQ(statuses[2], std::make_pair(std::string("error"), silent));
         const auto events = r.named("ais://status");
         EXPECT_GE(events[2].at - events[1].at, milliseconds(550));
         EXPECT_TRUE(*pinged);
       }},
      {"a quiet server that answers pings",
       {scripts::stream({confirmation})},
       quiet_timing,
       [](RelayRun& run) {
         ASSERT_TRUE(run.recorder().wait_status("open"));
         std::this_thread::sleep_for(milliseconds(2000));
         EXPECT_FALSE(saw_error(run.recorder()));
         EXPECT_EQ(run.server().connections(), 1);
       }},
      {"bursts of empty pings to a server that reads",
       {[](std::shared_ptr<Session> s) -> shell::task<void> {
         if (!co_await s->accept() || !co_await s->next_text()) co_return;
         co_await s->send_text(confirmation);
         std::string pings;
         for (int i = 0; i < 3000; ++i) pings += wsframe_fixture::frame(0x89, "", false);
         for (int burst = 0; burst < 20; ++burst) {
           if (!co_await s->send_raw(pings)) co_return;
           co_await s->sleep(milliseconds(20));
         }
         co_await s->send_raw(wsframe_fixture::frame(0x89, "last", false));
         co_await s->wait_gone(milliseconds(60000));
       }},
       {},
       [](RelayRun& run) {
         ASSERT_TRUE(run.server().wait_for(
             [](const auto& log) {
               return std::any_of(log.begin(), log.end(), [](const LogEntry& e) {
                 return e.kind == Kind::pong && e.data == "last";
               });
             },
             milliseconds(10000)));
         EXPECT_FALSE(saw_error(run.recorder()));
         // Each burst lies in a read or two: far fewer answers than pings.
         EXPECT_LT(count(run.server().log(), Kind::pong), 200u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRun run(c.scripts);
    auto cfg = run.config();
    if (c.configure) c.configure(cfg);
    run.start("k", some_boxes(1), std::move(cfg));
    // A batch the page cannot read throws in the check: the case fails, the others still run.
    try {
      c.check(run);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

}  // namespace
