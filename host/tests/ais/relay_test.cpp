// The relay task against a scripted TLS WebSocket server on loopback. Timing is scaled down
// except in the first case, which runs at the real 500 ms tick.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "../wsframe_fixture.hpp"
#include "support/relay_run.hpp"

namespace {

using namespace ais_test;
using kavrel::AisControl;
using kavrel::AisTiming;
using kavrel::Box;
using shell::json;
using Kind = LogEntry::Kind;
using Statuses = std::vector<std::pair<std::string, std::string>>;

const std::string connecting = "Connecting to aisstream.io\u2026";
// The exact last error detail once the relay gives up on unconfirmed closes; the give-up tests
// compare it whole.
const std::string kept_closing =
    "aisstream.io kept closing the connection before confirming the subscription. Check the API "
    "key in Settings (keys can take a few minutes to activate).";

std::vector<std::string> batch_payloads(const Recorder& r) {
  std::vector<std::string> out;
  for (const auto& e : r.named("ais://batch")) {
    EXPECT_TRUE(e.payload.is_string()) << e.payload.dump();
    out.push_back(e.payload.get<std::string>());
  }
  return out;
}

// Overload for a recorder: it first checks that every batch text opens with '[', as a JSON array
// does, then hands the raw events to the ais_test version, whose result the tests read as the
// relayed messages in order.
std::vector<json> relayed(const Recorder& r) {
  for (const auto& p : batch_payloads(r)) EXPECT_EQ(p.front(), '[');
  return ais_test::relayed(r.events());
}

// Starts the relay on its one connection and waits for that connection's error; the 2 s back-off
// leaves that one failure to look at.
[[nodiscard]] bool fails_once(RelayRun& run) {
  auto timing = fast_timing();
  // Base 2000 ms: the first wait after a failure lies between the base and twice it (see
  // expect_wait), so for at least two seconds no second attempt adds statuses to the ones the test
  // reads.
  timing.backoff_base = milliseconds(2000);
  run.start("k", some_boxes(1), run.config(timing));
  return run.recorder().wait_status("error");
}

// Whole milliseconds from a to b, truncated; positive only when a is the earlier point.
milliseconds since(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<milliseconds>(b - a);
}

// With the real timing, the confirmation, m1 and m2 arrive together and leave in one batch at a
// tick, while m3 comes 700 ms later and goes alone. Each batch is followed by an open status whose
// messages count is cumulative, 3 then 4, so the confirmation counts as a message.
TEST(AisRelay, StreamsBatchesAtTheRealTickAndStopsWithAPlainClose) {
  const std::string m1 = R"({"MessageType":"PositionReport","n":1})";
  const std::string m2 = R"({"MessageType":"PositionReport","n":2})";
  const std::string m3 = R"({"MessageType":"PositionReport","n":3})";
  RelayRun run({[&](std::shared_ptr<Session> s) -> shell::task<void> {
    if (!co_await s->accept() || !co_await s->next_text()) co_return;
    co_await s->send_text(confirmation);
    co_await s->send_text(m1);
    co_await s->send_text(m2);
    co_await s->sleep(milliseconds(700));
    co_await s->send_text(m3);
    co_await s->wait_gone();
  }});
  // Leading spaces and a trailing tab show that the key is not trimmed; in the JSON subscription
  // the tab appears escaped as \t, which the search below expects.
  const std::string key = "  key with spaces\t";
  const auto boxes = some_boxes(1);
  // AisTiming{} keeps the real defaults, unlike fast_timing in the other tests.
  auto cfg = run.config(AisTiming{});
  run.start(key, boxes, cfg);

  // The second open status follows the second batch, so both batches are in by then.
  ASSERT_TRUE(run.recorder().wait_status("open", 2, milliseconds(4000)));
  const auto batches = run.recorder().named("ais://batch");
  ASSERT_EQ(batches.size(), 2u);
  // A batch payload is a JSON string holding the array text, not an array value.
  EXPECT_EQ(batches[0].payload, json("[" + confirmation + "," + m1 + "," + m2 + "]"));
  EXPECT_EQ(batches[1].payload, json("[" + m3 + "]"));
  // Flushes happen on the 500 ms ticks only.
  EXPECT_GE(since(batches[0].at, batches[1].at), milliseconds(450));

  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.wait_ended(milliseconds(3000)));
  const auto events = run.recorder().events();
  std::vector<std::string> wire;
  for (const auto& e : events) wire.push_back(e.name + " " + e.payload.dump());
  // The detail of an open status is the number of boxes followed by "areas"; messages stays at 4
  // through the closed status.
  const std::vector<std::string> expected = {
      R"(ais://status {"state":"connecting","detail":"Connecting to aisstream.io…","messages":0})",
      "ais://batch " + json("[" + confirmation + "," + m1 + "," + m2 + "]").dump(),
      R"(ais://status {"state":"open","detail":"1 areas","messages":3})",
      "ais://batch " + json("[" + m3 + "]").dump(),
      R"(ais://status {"state":"open","detail":"1 areas","messages":4})",
      R"(ais://status {"state":"closed","detail":"Stopped","messages":4})",
  };
  EXPECT_EQ(wire, expected);

  // The key reaches the service untrimmed; the request carries nothing beyond the handshake.
  ASSERT_TRUE(
      run.server().wait_for([](const auto& log) { return count(log, Kind::client_close) == 1; }));
  // The log is read only after the client close is in it, so the request, the subscription and the
  // close are all recorded.
  const auto log = run.server().log();
  const auto texts = run.server().texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].data, kavrel::ais_subscription_message(key, boxes));
  EXPECT_NE(texts[0].data.find("\"APIKey\":\"  key with spaces\\t\""), std::string::npos);
  const auto request = std::find_if(log.begin(), log.end(),
                                    [](const LogEntry& e) { return e.kind == Kind::request; });
  ASSERT_NE(request, log.end());
  // The server logs a request as lines joined by \n with the target first, so the first line is
  // the bare path and each header ends in \n.
  EXPECT_EQ(request->data.substr(0, request->data.find('\n')), "/v0/stream");
  EXPECT_NE(request->data.find("Host: localhost:" + run.server().port() + "\n"), std::string::npos);
  // The request offers neither a subprotocol nor an extension, which is why the hostile tests fail
  // an answer that names one.
  EXPECT_EQ(request->data.find("Sec-WebSocket-Protocol"), std::string::npos);
  EXPECT_EQ(request->data.find("Sec-WebSocket-Extensions"), std::string::npos);
  EXPECT_EQ(request->data.find("User-Agent"), std::string::npos);
  // Our close carries no status code.
  for (const auto& e : log)
    if (e.kind == Kind::client_close) {
      EXPECT_EQ(e.code, 0);
    }
}

// A text frame and the binary frame the test name calls valid are relayed; the binary frame it
// calls invalid is dropped without an error status; and the one ping gets exactly one pong that
// echoes its payload.
TEST(AisRelay, BatchesTextAndValidBinaryDropsInvalidBinaryAndPongsOnce) {
  RelayRun run({[&](std::shared_ptr<Session> s) -> shell::task<void> {
    if (!co_await s->accept() || !co_await s->next_text()) co_return;
    co_await s->send_text(R"({"n":1})");
    co_await s->send_binary("{\"n\":2,\"name\":\"\xC3\x89TOILE\"}");
    co_await s->send_binary("{\"n\":\"\xFF\xFE\"}");
    co_await s->ping("ping-42");
    co_await s->send_text(R"({"n":3})");
    co_await s->wait_gone();
  }});
  run.start("k", some_boxes(2));
  // Waiting first for the pong and then for three relayed messages lets both paths finish before
  // the counts are checked.
  ASSERT_TRUE(run.server().wait_for([](const auto& log) { return count(log, Kind::pong) >= 1; }));
  ASSERT_TRUE(run.recorder().wait_for([](const auto& evs) { return relayed(evs).size() >= 3; }));
  // Give a duplicate pong or a late invalid frame the chance to show up.
  std::this_thread::sleep_for(milliseconds(100));

  // The dropped frame leaves no gap: the third message is the one with n 3.
  const auto messages = relayed(run.recorder());
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], json::parse(R"({"n":1})"));
  EXPECT_EQ(messages[1], json::parse("{\"n\":2,\"name\":\"\xC3\x89TOILE\"}"));
  EXPECT_EQ(messages[2], json::parse(R"({"n":3})"));
  const auto log = run.server().log();
  ASSERT_EQ(count(log, Kind::pong), 1u);
  for (const auto& e : log)
    if (e.kind == Kind::pong) {
      EXPECT_EQ(e.data, "ping-42");
    }
  // some_boxes(2) gives two boxes, so every open status must read "2 areas".
  for (const auto& [state, detail] : run.recorder().statuses()) {
    EXPECT_NE(state, "error") << detail;
    if (state == "open") {
      EXPECT_EQ(detail, "2 areas");
    }
  }
}

// Each case ends the stream right after the subscription in its own way. A close with a code gives
// a colon and the reason, even an empty reason; a close without a code gives no colon. A plain TCP
// end gives "Stream ended", and a reset gives "Stream error: " followed by text the test does not
// fix.
TEST(AisRelay, EachWayTheServerEndsTheStreamHasItsDetail) {
  struct Case {
    const char* name;
    std::function<shell::task<void>(std::shared_ptr<Session>)> end;
    std::string detail;  // a prefix when `prefix_only`
    bool prefix_only = false;
  };
  const std::vector<Case> cases = {
      {"close without a code", [](auto s) -> shell::task<void> { co_await s->close(std::nullopt); },
       "Stream closed by the server"},
      {"close with a code and a reason",
       [](auto s) -> shell::task<void> { co_await s->close(4001, "going away now"); },
       "Stream closed by the server: going away now"},
      {"close with a code and no reason",
       [](auto s) -> shell::task<void> { co_await s->close(1000, ""); },
       "Stream closed by the server: "},
      {"TCP end without a close frame",
       [](auto s) -> shell::task<void> {
         s->drop();
         co_return;
       },
       "Stream ended"},
      {"TCP reset",
       [](auto s) -> shell::task<void> {
         s->reset();
         co_return;
       },
       "Stream error: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRun run({scripts::end_after_subscription(c.end)});
    ASSERT_TRUE(fails_once(run));
    const auto statuses = run.recorder().statuses();
    // Exactly two statuses: fails_once's long back-off keeps the next attempt's connecting status
    // out, and no open status comes before the end.
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], std::make_pair(std::string("connecting"), connecting));
    EXPECT_EQ(statuses[1].first, "error");
    // For the reset, the text after the prefix only has to exist; it is not matched.
    if (c.prefix_only) {
      EXPECT_EQ(statuses[1].second.substr(0, c.detail.size()), c.detail);
      EXPECT_GT(statuses[1].second.size(), c.detail.size());
    } else {
      EXPECT_EQ(statuses[1].second, c.detail);
    }
  }
}

// Binds a loopback acceptor to port 0 so the system picks a free port, then returns that number;
// the acceptor closes when the function returns, leaving the port with no listener for the
// nothing-listening case.
std::string unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return std::to_string(a.local_endpoint().port());
}

// Each case makes the first attempt fail before the stream opens. It then checks the error detail,
// that a second connecting status follows as the retry, and that the task has not ended. The 300
// ms budget times out the stalled handshake long before its script's 3 s sleep ends.
TEST(AisRelay, FailedAttemptsReportTheirCauseAndRetry) {
  enum class Trust { ours, other_authority, other_name };
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    Trust trust;
    std::string detail;  // exact, or a part of it when `part` is set
    bool part = false;
    bool closed_port = false;
  };
  const std::vector<Case> cases = {
      {"stalled handshake",
       [](auto s) -> shell::task<void> { co_await s->sleep(milliseconds(3000)); }, Trust::ours,
       "Connection timed out"},
      {"nothing listening", nullptr, Trust::ours, "Connection failed: Connection refused", false,
       true},
      {"handshake declined", [](auto s) -> shell::task<void> { co_await s->decline(); },
       Trust::ours, "Connection failed: The WebSocket handshake was declined by the remote peer"},
      {"TCP closed before TLS",
       [](auto s) -> shell::task<void> {
         s->refuse();
         co_return;
       },
       Trust::ours, "Connection failed: ", true},
      {"certificate from an unknown authority", scripts::stream({}), Trust::other_authority,
       "certificate verify failed", true},
      {"certificate for another host", scripts::stream({}), Trust::other_name,
       "certificate verify failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRun run({c.script});
    auto timing = fast_timing();
    timing.connect_budget = milliseconds(300);
    auto cfg = run.config(timing);
    // Only the closed-port case points the relay at the port from unused_port, so its null script
    // is never run.
    if (c.closed_port) cfg.endpoint.port = unused_port();
    TestAuthority other;
    // A client context from a separate authority makes the relay reject the run's own server
    // certificate.
    if (c.trust == Trust::other_authority) cfg.tls = other.client_context();
    std::optional<ScriptedServer> renamed;
    // A second server whose certificate comes from the run's own authority but is issued for
    // other.example, so the chain verifies while the name does not match the host the relay asks
    // for; the optional builds it only in this case and keeps it alive through the case.
    if (c.trust == Trust::other_name) {
      renamed.emplace(TestAuthority::server_context(run.authority().issue({"other.example"}, {})),
                      std::vector<ScriptedServer::Script>{c.script});
      cfg.endpoint.port = renamed->port();
    }
    run.start("k", some_boxes(1), cfg);
    // The failure, then the wait, then the next attempt.
    ASSERT_TRUE(run.recorder().wait_status("connecting", 2, milliseconds(3000)));
    const auto events = run.recorder().named("ais://status");
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1].payload.at("state"), "error");
    const auto detail = events[1].payload.at("detail").get<std::string>();
    // A partial match must also start with "Connection failed: " (rfind at 0 tests the start) and
    // go on past it.
    if (c.part) {
      EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
      EXPECT_EQ(detail.rfind("Connection failed: ", 0), 0u) << detail;
      EXPECT_GT(detail.size(), std::string("Connection failed: ").size());
    } else {
      EXPECT_EQ(detail, c.detail);
    }
    // The timeout must come no earlier than the 300 ms budget and well before 1500 ms.
    if (c.detail == "Connection timed out") {
      EXPECT_GE(since(events[0].at, events[1].at), milliseconds(300));
      EXPECT_LT(since(events[0].at, events[1].at), milliseconds(1500));
    }
    // A failed attempt is retried, so none of these cases ends the task.
    EXPECT_FALSE(run.ended());
  }
}

// The wait after the i-th failure in a row (1-based) lies between half the delay and the delay.
void expect_wait(milliseconds gap, std::uint32_t attempt, milliseconds base) {
  // The delay doubles per attempt: base << attempt. With a 25 ms base and attempt 3 the delay is
  // 200 ms, so the gap must be at least 100 ms and under 350 ms, the 150 ms leaving room for
  // scheduling.
  const auto delay = milliseconds(base.count() << attempt);
  EXPECT_GE(gap, delay / 2) << "attempt " << attempt;
  EXPECT_LT(gap, delay + milliseconds(150)) << "attempt " << attempt;
}

// The gaps between each "error" and the status that follows it.
std::vector<milliseconds> waits_after_errors(const Recorder& r) {
  // Each error is paired with the status right after it; an error that is the last status has
  // nothing after it and adds no wait.
  std::vector<milliseconds> out;
  const auto statuses = r.named("ais://status");
  for (std::size_t i = 0; i + 1 < statuses.size(); ++i)
    if (statuses[i].payload.at("state") == "error")
      out.push_back(since(statuses[i].at, statuses[i + 1].at));
  return out;
}

// The server closes every connection after the subscription without confirming it: after four such
// closes the relay reports kept_closing and the task ends, with no fifth connection.
TEST(AisRelay, GivesUpAfterFourUnconfirmedClosesWithGrowingWaits) {
  RelayRun run({scripts::close_after_subscription()});
  auto timing = fast_timing();
  timing.backoff_base = milliseconds(25);
  run.start("bad key", some_boxes(1), run.config(timing));
  ASSERT_TRUE(run.wait_ended(milliseconds(5000)));

  Statuses expected;
  for (int i = 0; i < 4; ++i) {
    expected.emplace_back("connecting", connecting);
    expected.emplace_back("error", "Stream closed by the server");
  }
  expected.emplace_back("error", kept_closing);
  EXPECT_EQ(run.recorder().statuses(), expected);
  EXPECT_EQ(run.server().connections(), 4);
  // Four connecting/error pairs and then the last error make nine statuses; the errors at
  // positions 1, 3, 5 and 7 each have a successor, so there are four waits, and the last one ends
  // at the final error, not at a new connecting status.
  const auto waits = waits_after_errors(run.recorder());
  ASSERT_EQ(waits.size(), 4u);
  // With the 25 ms base, attempts 1 to 4 must wait at least 25, 50, 100 and 200 ms.
  for (std::uint32_t i = 0; i < 4; ++i) expect_wait(waits[i], i + 1, timing.backoff_base);
  // The channel closed with the task: the next start must find it dead.
  EXPECT_FALSE(run.send_boxes(some_boxes(1)));
}

// Four connections: an unconfirmed close; a confirmation that is never flushed and so confirms
// nothing; flushed data with no confirmation, which resets the back-off but still counts as an
// unconfirmed close; and one more unconfirmed close. The task gives up after all four, and the
// waits run attempt 1, 2, 1, 2.
TEST(AisRelay, UnflushedConfirmationDoesNotCountAndDataResetsTheWaits) {
  auto timing = fast_timing();
  // A tick far longer than a connection that only confirms and closes takes, however loaded
  // the machine: its first tick comes at once, before anything is in.
  timing.tick = milliseconds(1000);
  timing.backoff_base = milliseconds(100);
  // The test's own recorder, made before the run, so the third script can watch for a batch and
  // start_with can send the run's events into it.
  Recorder r;
  RelayRun run({
      scripts::close_after_subscription(),
      // Confirms and closes in one write, so the confirmation is never flushed.
      [](std::shared_ptr<Session> s) -> shell::task<void> {
        if (!co_await s->accept() || !co_await s->next_text()) co_return;
        // 0x81 is a final text frame and 0x88 a final close frame with no payload; sent in one
        // write, both reach the relay inside the first 1000 ms tick, so the confirmation is never
        // flushed.
        co_await s->send_raw(wsframe_fixture::frame(0x81, confirmation, false) +
                             wsframe_fixture::frame(0x88, "", false));
        co_await s->sleep(milliseconds(50));
      },
      // Data that is flushed, but no confirmation: the server closes once the page has it.
      [&r](std::shared_ptr<Session> s) -> shell::task<void> {
        if (!co_await s->accept() || !co_await s->next_text()) co_return;
        co_await s->send_text(R"({"MessageType":"PositionReport"})");
        while (r.named("ais://batch").empty()) co_await s->sleep(milliseconds(5));
        // The close waits until the page has a batch, so this message is surely flushed and
        // counted.
        co_await s->close(std::nullopt);
      },
      scripts::close_after_subscription(),
  });
  run.start_with(r.sink(), "k", some_boxes(3), run.config(timing));
  ASSERT_TRUE(run.wait_ended(milliseconds(10000)));

  // Four connections and then kept_closing: the flushed message did not stop its connection from
  // counting toward giving up.
  EXPECT_EQ(run.server().connections(), 4);
  const auto statuses = r.statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), std::make_pair(std::string("error"), kept_closing));
  // Only the flushed message was counted; the confirmation died unflushed with its connection.
  std::vector<json> open_payloads;
  for (const auto& e : r.named("ais://status"))
    if (e.payload.at("state") == "open") open_payloads.push_back(e.payload);
  ASSERT_EQ(open_payloads.size(), 1u);
  // One open status, after the one flushed batch, with a count of 1 and "3 areas" from
  // some_boxes(3).
  EXPECT_EQ(open_payloads[0], json::parse(R"({"state":"open","detail":"3 areas","messages":1})"));
  EXPECT_EQ(relayed(r), std::vector<json>{json::parse(R"({"MessageType":"PositionReport"})")});

  // Each wait is at least half its delay whatever the load; the one after the flush is
  // shorter than the third step's shortest, because the flush set the attempts back.
  const auto waits = waits_after_errors(r);
  ASSERT_EQ(waits.size(), 4u);
  const auto base = timing.backoff_base;
  EXPECT_GE(waits[0], base);      // attempt 1: 100 to 200 ms
  EXPECT_GE(waits[1], 2 * base);  // attempt 2: 200 to 400 ms
  EXPECT_LT(waits[2], 4 * base);  // attempt 1 again, not attempt 3's 400 to 800 ms
  EXPECT_GE(waits[2], base);
  EXPECT_GE(waits[3], 2 * base);
}

// Three unconfirmed closes, then a connection that confirms and stays 80 ms so the confirmation
// can be flushed, then unconfirmed closes again. The confirmation restarts the count, so giving up
// takes four more: 3 + 1 + 4 = 8 connections.
TEST(AisRelay, AConfirmedConnectionStartsTheCloseCountAgain) {
  RelayRun run({
      scripts::close_after_subscription(),
      scripts::close_after_subscription(),
      scripts::close_after_subscription(),
      [](std::shared_ptr<Session> s) -> shell::task<void> {
        if (!co_await s->accept() || !co_await s->next_text()) co_return;
        co_await s->send_text(confirmation);
        co_await s->sleep(milliseconds(80));
        co_await s->close(std::nullopt);
      },
      scripts::close_after_subscription(),
  });
  run.start("k", some_boxes(1));
  ASSERT_TRUE(run.wait_ended(milliseconds(5000)));
  EXPECT_EQ(run.server().connections(), 8);
  EXPECT_EQ(run.recorder().statuses().back(), std::make_pair(std::string("error"), kept_closing));
}

// Each connection gets only its one message, then a close 60 ms later. Messages that confirm keep
// the relay retrying past four closes, while the rest make it give up after four connections.
TEST(AisRelay, TheMarkerConfirmsAnywhereInAMessageButOnlyWithItsQuotes) {
  struct Case {
    std::string message;
    bool confirms;
  };
  const std::vector<Case> cases = {
      {confirmation, true},
      {R"({"MessageType":"Note","Message":{"Note":{"Kind":"SubscriptionConfirmation"}}})", true},
      {R"({"MessageType":"SubscriptionConfirmation pending"})", false},
      {R"(SubscriptionConfirmation)", false},
      {R"({"Text":"\"SubscriptionConfirmation\""})", false},  // escaped quotes are not quotes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto message = c.message;
    RelayRun run({[message](std::shared_ptr<Session> s) -> shell::task<void> {
      if (!co_await s->accept() || !co_await s->next_text()) co_return;
      co_await s->send_text(message);
      co_await s->sleep(milliseconds(60));
      co_await s->close(std::nullopt);
    }});
    run.start("k", some_boxes(1));
    if (c.confirms) {
      // Six connecting statuses are more than an unconfirmed run can reach, since that one ends
      // after four.
      ASSERT_TRUE(run.recorder().wait_status("connecting", 6, milliseconds(5000)));
      EXPECT_FALSE(run.ended());
    } else {
      ASSERT_TRUE(run.wait_ended(milliseconds(5000)));
      EXPECT_EQ(run.server().connections(), 4);
      EXPECT_EQ(run.recorder().statuses().back().second, kept_closing);
    }
  }
}

// Three box sets sent within the 300 ms gap after the first subscription lead to one more
// subscription, which carries only the last set and goes out about one gap after the first.
TEST(AisRelay, BoxesWithinTheGapLeadToOneResubscriptionWithTheLast) {
  auto timing = fast_timing();
  timing.resubscribe_gap = milliseconds(300);
  RelayRun run({[](std::shared_ptr<Session> s) -> shell::task<void> {
    if (!co_await s->accept() || !co_await s->next_text()) co_return;
    co_await s->send_text(confirmation);
    // The server answers the re-subscription with a message, and its flush brings the second open
    // status.
    if (!co_await s->next_text()) co_return;
    co_await s->send_text(R"({"n":2})");
    co_await s->wait_gone();
  }});
  const auto first = some_boxes(1);
  const auto last = some_boxes(4, 30);
  run.start("the key", first, run.config(timing));
  ASSERT_TRUE(run.recorder().wait_status("open", 1));
  ASSERT_TRUE(run.send_boxes(some_boxes(2, 10)));
  ASSERT_TRUE(run.send_boxes(some_boxes(3, 20)));
  ASSERT_TRUE(run.send_boxes(last));
  ASSERT_TRUE(run.recorder().wait_status("open", 2));
  std::this_thread::sleep_for(milliseconds(400));  // room for a wrong third subscription

  const auto texts = run.server().texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].data, kavrel::ais_subscription_message("the key", first));
  EXPECT_EQ(texts[1].data, kavrel::ais_subscription_message("the key", last));
  // Measured where the server reads them, so allow for the first one arriving late.
  EXPECT_GE(since(texts[0].at, texts[1].at), milliseconds(280));
  const auto statuses = run.recorder().statuses();
  // The last open status counts the four boxes of the set that was finally sent.
  EXPECT_EQ(statuses.back(), std::make_pair(std::string("open"), std::string("4 areas")));
}

// The 5 s gap holds the boxes sent after the open until the server closes at 150 ms; they are then
// dropped, and the second connection subscribes with the original boxes. Boxes sent during the
// wait after the second error are used by the third connection.
TEST(AisRelay, PendingBoxesDieWithTheConnectionButBoxesDuringTheWaitAreUsed) {
  auto timing = fast_timing();
  timing.resubscribe_gap = milliseconds(5000);
  timing.backoff_base = milliseconds(100);
  RelayRun run({
      [](std::shared_ptr<Session> s) -> shell::task<void> {
        if (!co_await s->accept() || !co_await s->next_text()) co_return;
        co_await s->send_text(confirmation);
        co_await s->sleep(milliseconds(150));
        co_await s->close(std::nullopt);
      },
      scripts::close_after_subscription(),
      scripts::stream({}),
  });
  const auto original = some_boxes(1);
  const auto during_wait = some_boxes(5, 40);
  run.start("k", original, run.config(timing));
  ASSERT_TRUE(run.recorder().wait_status("open", 1));
  ASSERT_TRUE(run.send_boxes(some_boxes(2, 10)));  // pending when the server closes
  ASSERT_TRUE(run.recorder().wait_status("error", 2));
  ASSERT_TRUE(run.send_boxes(during_wait));
  ASSERT_TRUE(run.server().wait_for([](const auto& log) { return count(log, Kind::text) >= 3; }));

  const auto texts = run.server().texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].data, kavrel::ais_subscription_message("k", original));
  EXPECT_EQ(texts[1].data, kavrel::ais_subscription_message("k", original));
  EXPECT_EQ(texts[2].data, kavrel::ais_subscription_message("k", during_wait));
}

// The script never answers, so the attempt times out after its 300 ms budget while stop is
// pending; the closed status then follows within 500 ms, far short of the 5 s base back-off a
// retry would wait first.
TEST(AisRelay, StopDuringAFailingAttemptEndsRightAfterIt) {
  RelayRun run({[](auto s) -> shell::task<void> { co_await s->sleep(milliseconds(3000)); }});
  auto timing = fast_timing();
  timing.connect_budget = milliseconds(300);
  timing.backoff_base = milliseconds(5000);
  run.start("k", some_boxes(1), run.config(timing));
  ASSERT_TRUE(
      run.server().wait_for([](const auto& log) { return count(log, Kind::connected) == 1; }));
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.wait_ended(milliseconds(2000)));
  const auto statuses = run.recorder().named("ais://status");
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[1].payload.at("detail"), "Connection timed out");
  EXPECT_EQ(statuses[2].payload,
            json::parse(R"({"state":"closed","detail":"Stopped","messages":0})"));
  EXPECT_LT(since(statuses[1].at, statuses[2].at), milliseconds(500));  // no back-off first
}

// The server delays its acceptance by 150 ms, so stop arrives during the handshake. The relay
// still finishes the attempt and sends its subscription, then closes, and no open status comes
// between connecting and closed.
TEST(AisRelay, StopDuringASucceedingAttemptSubscribesThenCloses) {
  RelayRun run({[](std::shared_ptr<Session> s) -> shell::task<void> {
    co_await s->sleep(milliseconds(150));
    if (!co_await s->accept()) co_return;
    co_await s->wait_gone();
  }});
  run.start("k", some_boxes(1));
  ASSERT_TRUE(
      run.server().wait_for([](const auto& log) { return count(log, Kind::connected) == 1; }));
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.wait_ended(milliseconds(3000)));
  EXPECT_EQ(run.recorder().statuses(),
            (Statuses{{"connecting", connecting}, {"closed", "Stopped"}}));
  ASSERT_TRUE(
      run.server().wait_for([](const auto& log) { return count(log, Kind::client_close) == 1; }));
  std::vector<Kind> kinds;
  for (const auto& e : run.server().log())
    if (e.kind == Kind::text || e.kind == Kind::client_close) kinds.push_back(e.kind);
  // One subscription text and then one client close, in that order.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::text, Kind::client_close}));
}

// Dropping the control channel while the stream is open gives the same closed/Stopped status and
// client close as stop.
TEST(AisRelay, AClosedControlChannelStopsLikeStop) {
  RelayRun run({scripts::stream({confirmation})});
  run.start("k", some_boxes(1));
  ASSERT_TRUE(run.recorder().wait_status("open"));
  run.drop_control();
  ASSERT_TRUE(run.wait_ended(milliseconds(3000)));
  EXPECT_EQ(run.recorder().statuses().back(),
            std::make_pair(std::string("closed"), std::string("Stopped")));
  ASSERT_TRUE(
      run.server().wait_for([](const auto& log) { return count(log, Kind::client_close) == 1; }));
}

}  // namespace

namespace {

// Each subscription is over 4 KiB and must still arrive as a single final text frame holding the
// exact message. The script stores the first frame under the mutex before dropping the connection,
// so once the relay reports its error, got is already set.
TEST(AisRelay, ASubscriptionOfAnyLengthGoesOutAsOneTextFrame) {
  struct Case {
    const char* name;
    std::string key;
    std::vector<Box> boxes;
  };
  std::vector<Box> fifty;
  for (int i = 0; i < 50; ++i) {
    const double d = i / 7.0;  // full-length decimals, so 50 boxes pass 4 KiB
    fifty.push_back(
        Box{{-80.123456789 + d, -170.987654321 + d}, {-79.987654321 + d, -169.123456789 + d}});
  }
  const std::vector<Case> cases = {
      {"fifty boxes", "k", fifty},
      {"a long key", std::string(9000, 'x'), some_boxes(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = kavrel::ais_subscription_message(c.key, c.boxes);
    // Below 4 KiB the case could not show a frame split at that size.
    ASSERT_GT(expected.size(), 4096u);
    std::mutex m;
    std::optional<Session::Frame> got;
    RelayRun run({[&](std::shared_ptr<Session> s) -> shell::task<void> {
      if (!co_await s->accept_raw()) co_return;
      auto f = co_await s->next_frame();
      {
        std::lock_guard l(m);
        got = std::move(f);
      }
      s->drop();
    }});
    run.start(c.key, c.boxes);
    ASSERT_TRUE(run.recorder().wait_status("error"));
    std::lock_guard l(m);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->fin);
    EXPECT_EQ(got->opcode, 1);  // text
    EXPECT_EQ(got->payload, expected);
  }
}

// Whoever closes first, the relay's own close frame carries no status code; and the detail
// follows the close frame that came in even when the TCP connection then ends without a TLS
// goodbye.
TEST(AisRelay, TheServersCloseDecidesTheDetailAndIsAnsweredWithoutACode) {
  // The server closes first in every case, and the error detail follows its close frame. Where the
  // server stays to read the relay's answer, that answer must carry no status code; in
  // close_then_drop cases the server ends TCP right after its close frame, so only the detail is
  // checked.
  struct Case {
    const char* name;
    std::function<shell::task<void>(std::shared_ptr<Session>)> end;
    std::string detail;
    bool server_reads_answer;
  };
  const std::vector<Case> cases = {
      {"handshake with a code",
       [](auto s) -> shell::task<void> { co_await s->close(4001, "going away now"); },
       "Stream closed by the server: going away now", true},
      {"handshake with the normal code",
       [](auto s) -> shell::task<void> { co_await s->close(1000, "bye"); },
       "Stream closed by the server: bye", true},
      {"handshake without a code",
       [](auto s) -> shell::task<void> { co_await s->close(std::nullopt); },
       "Stream closed by the server", true},
      {"code, then TCP end without close_notify",
       [](auto s) -> shell::task<void> { co_await s->close_then_drop(4000, "bad key"); },
       "Stream closed by the server: bad key", false},
      {"code and no reason, then TCP end",
       [](auto s) -> shell::task<void> { co_await s->close_then_drop(1008, ""); },
       "Stream closed by the server: ", false},
      {"no code, then TCP end",
       [](auto s) -> shell::task<void> { co_await s->close_then_drop(std::nullopt); },
       "Stream closed by the server", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRun run({scripts::end_after_subscription(c.end)});
    ASSERT_TRUE(fails_once(run));
    EXPECT_EQ(run.recorder().statuses().back(), std::make_pair(std::string("error"), c.detail));
    // A code of 0 in the log stands for a close frame without a status code.
    if (c.server_reads_answer) {
      ASSERT_TRUE(run.server().wait_for(
          [](const auto& log) { return count(log, Kind::client_close) == 1; }));
      for (const auto& e : run.server().log())
        if (e.kind == Kind::client_close) {
          EXPECT_EQ(e.code, 0);
        }
    }
  }
}

}  // namespace
