// The relay against a stream server that breaks the rules on purpose: an opening answer that
// is not a WebSocket upgrade, pings that outrun their pongs, and a socket it never reads.
#include <gtest/gtest.h>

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

// A server that pings and never reads: the pongs wait in the socket buffers, then in the
// relay, which must not keep them without bound.
TEST(AisRelayHostile, PingsThatOutrunTheirPongsLoseTheConnection) {
  for (const std::size_t ping_size : {std::size_t{125}, std::size_t{0}}) {
    SCOPED_TRACE(ping_size);
    RelayRun run({[ping_size](std::shared_ptr<Session> s) -> shell::task<void> {
                    if (!co_await s->accept_raw() || !co_await s->next_frame()) co_return;
                    std::string pings;
                    for (int i = 0; i < 1000; ++i)
                      pings += wsframe_fixture::frame(0x89, std::string(ping_size, 'p'), false);
                    // Far more pongs than any socket buffers hold; then the server holds on.
                    for (std::size_t sent = 0; sent < 64u * 1024 * 1024; sent += pings.size())
                      if (!co_await s->send_raw(pings)) co_return;
                    co_await s->sleep(milliseconds(60000));
                  },
                  scripts::stream({})});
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

}  // namespace
