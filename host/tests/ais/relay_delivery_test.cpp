// The relay paced by the windows: a batch that a window's page has not yet taken holds the next
// one back, within limits of time and size, and statuses keep their rhythm meanwhile.
#include <gtest/gtest.h>

#include <thread>

#include "support/relay_run.hpp"

namespace {

using namespace ais_test;

std::string message(int n, std::size_t pad = 0) {
  return R"({"MessageType":"PositionReport","n":)" + std::to_string(n) + R"(,"pad":")" +
         std::string(pad, 'x') + "\"}";
}

// A page that finishes with nothing until it is let go of.
Pages::Busy held_until(const std::atomic<bool>& let_go) {
  return [&let_go](std::size_t) -> std::optional<milliseconds> {
    if (!let_go) return std::nullopt;
    return milliseconds(0);
  };
}

TEST(AisRelayDelivery, ABatchStillOutHoldsTheNextBackUntilItComesBack) {
  Recorder r;
  std::atomic<bool> let_go{false};
  Pages pages(r, {{"main", held_until(let_go)}});
  RelayRun run({[&](std::shared_ptr<Session> s) -> shell::task<void> {
    if (!co_await s->accept() || !co_await s->next_text()) co_return;
    co_await s->send_text(confirmation);
    co_await s->send_text(message(1));
    co_await s->sleep(milliseconds(100));
    co_await s->send_text(message(2));
    co_await s->send_text(message(3));
    co_await s->wait_gone();
  }});
  run.start_with(pages.sink(), "key", some_boxes(1));
  ASSERT_TRUE(r.wait_status("open"));

  // Many ticks later, with the two later messages long in, nothing more has gone out.
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(r.named("ais://batch").size(), 1u);
  EXPECT_EQ(r.statuses().back(), (std::pair<std::string, std::string>{"open", "1 areas"}));

  let_go = true;
  pages.nudge();
  ASSERT_TRUE(r.wait_status("open", 2));
  const auto batches = r.named("ais://batch");
  ASSERT_EQ(batches.size(), 2u);
  // The second batch took everything that came while the first was out.
  const auto second = shell::json::parse(batches[1].payload.get<std::string>());
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[second.size() - 2], shell::json::parse(message(2)));
  EXPECT_EQ(second.back(), shell::json::parse(message(3)));
  EXPECT_EQ(ais_test::relayed(r.events()).size(), 4u);
  EXPECT_EQ(r.named("ais://status").back().payload.at("messages"), 4);
  run.stop();
  run.wait_ended(milliseconds(5000));
}

// A window that never finishes its listeners holds a batch back once, for the delivery wait;
// then it no longer counts, and the batches keep the tick's rhythm, alone or beside a window
// that takes each batch at once.
TEST(AisRelayDelivery, AWindowThatMissesTheWaitNoLongerHoldsTheBatchesBack) {
  const Pages::Busy never = [](std::size_t) { return std::nullopt; };
  const Pages::Busy at_once = [](std::size_t) { return milliseconds(0); };
  using Windows = std::vector<std::pair<std::string, Pages::Busy>>;
  for (const auto& windows : {Windows{{"main", never}}, Windows{{"pop-out", never}, {"main", at_once}}}) {
    SCOPED_TRACE(windows.size());
    Recorder r;
    Pages pages(r, windows);
    RelayRun run({[&](std::shared_ptr<Session> s) -> shell::task<void> {
      if (!co_await s->accept() || !co_await s->next_text()) co_return;
      co_await s->send_text(confirmation);
      for (int n = 0; n < 400; ++n) {
        co_await s->sleep(milliseconds(10));
        if (!co_await s->send_text(message(n))) co_return;
      }
      co_await s->wait_gone();
    }});
    auto timing = fast_timing();
    timing.tick = milliseconds(50);
    timing.delivery_wait = milliseconds(1000);
    run.start_with(pages.sink(), "key", some_boxes(1), run.config(timing));
    ASSERT_TRUE(r.wait_for(
        [](const auto& evs) {
          return !evs.empty() && evs.back().name == "ais://status" &&
                 evs.back().payload.at("messages") == 401;
        },
        milliseconds(20000)));
    const auto batches = r.named("ais://batch");
    ASSERT_GE(batches.size(), 3u);
    // The second batch waited out the first; after it, no batch waits the delivery wait.
    EXPECT_GE(batches[1].at - batches[0].at, milliseconds(950));
    std::size_t long_gaps = 0;
    for (std::size_t i = 2; i < batches.size(); ++i)
      long_gaps += batches[i].at - batches[i - 1].at >= milliseconds(900);
    EXPECT_EQ(long_gaps, 0u);
    // About 4 s of stream at 50 ms a tick; a batch per delivery wait would be 4 or 5.
    EXPECT_GE(batches.size(), 15u);
    run.stop();
    run.wait_ended(milliseconds(5000));
  }
}

// Statuses do not wait for the pages: with pages slower than the stream, every batch goes out
// full, and still the count reaches the pages at every tick; the first batch of a connection,
// full as it is, tells them the connection is open.
TEST(AisRelayDelivery, StatusesKeepTheTicksRhythmWhilePagesPaceTheBatches) {
  Recorder r;
  Pages pages(r, {{"main", [](std::size_t) { return milliseconds(100); }}});
  RelayRun run({[&](std::shared_ptr<Session> s) -> shell::task<void> {
    if (!co_await s->accept() || !co_await s->next_text()) co_return;
    co_await s->send_text(confirmation);
    for (int n = 0; n < 1000; ++n)
      if (!co_await s->send_text(message(n, 2000))) co_return;
    co_await s->wait_gone();
  }});
  auto timing = fast_timing();
  timing.tick = milliseconds(100);
  auto cfg = run.config(timing);
  cfg.backlog_limit = 64 * 1024;
  run.start_with(pages.sink(), "key", some_boxes(1), cfg);
  // Waits on the count, which is cheap to read: the recorder's lock holds up the relay.
  ASSERT_TRUE(r.wait_for(
      [](const auto& evs) {
        return !evs.empty() && evs.back().name == "ais://status" &&
               evs.back().payload.at("messages") == 1001;
      },
      milliseconds(30000)));
  const auto events = r.events();
  std::optional<Clock::time_point> last_open;
  std::size_t batches = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].name == "ais://batch") {
      // The first batch is followed by its status at once.
      if (++batches == 1) {
        ASSERT_LT(i + 1, events.size());
        ASSERT_EQ(events[i + 1].name, "ais://status");
        EXPECT_EQ(events[i + 1].payload.at("state"), "open");
      }
      // While batches flow, a status has come within a few ticks of each.
      if (last_open) {
        EXPECT_LT(events[i].at - *last_open, milliseconds(500)) << batches;
      }
    } else if (events[i].payload.at("state") == "open") {
      last_open = events[i].at;
    }
  }
  EXPECT_GE(batches, 15u);
  run.stop();
  run.wait_ended(milliseconds(5000));
}

// A page busy for a long time, then the server's close: what the pages held back at the ticks
// reaches them before the status that ends the stream.
TEST(AisRelayDelivery, WhatThePagesHeldBackGoesOutBeforeTheStreamsEnd) {
  Recorder r;
  std::atomic<bool> let_go{false};
  Pages pages(r, {{"main", held_until(let_go)}});
  RelayRun run({[&](std::shared_ptr<Session> s) -> shell::task<void> {
    if (!co_await s->accept() || !co_await s->next_text()) co_return;
    co_await s->send_text(confirmation);
    co_await s->sleep(milliseconds(100));
    for (int n = 0; n < 30; ++n) {
      co_await s->send_text(message(n));
      co_await s->sleep(milliseconds(10));
    }
    // Ticks pass with the messages held back, then the close.
    co_await s->sleep(milliseconds(300));
    co_await s->close(1000, "bye");
    co_await s->sleep(milliseconds(2000));
  }});
  auto timing = fast_timing();
  timing.backoff_base = milliseconds(2000);
  run.start_with(pages.sink(), "key", some_boxes(1), run.config(timing));
  ASSERT_TRUE(r.wait_status("error", 1, milliseconds(10000)));
  const auto events = r.events();
  std::vector<shell::json> before_close;
  for (const auto& e : events) {
    if (e.name == "ais://status" && e.payload.at("state") == "error") {
      EXPECT_EQ(e.payload.at("detail"), "Stream closed by the server: bye");
      EXPECT_EQ(e.payload.at("messages"), 31);
      break;
    }
    if (e.name == "ais://batch")
      for (auto& m : shell::json::parse(e.payload.get<std::string>())) before_close.push_back(m);
  }
  ASSERT_EQ(before_close.size(), 31u);
  for (int n = 0; n < 30; ++n) EXPECT_EQ(before_close[n + 1], shell::json::parse(message(n)));
  let_go = true;
  pages.nudge();
}

// The numbers of the messages in one batch's text, read without parsing it: the batch of
// this test is too large to parse in a sanitizer build in good time.
std::vector<int> numbers_in(const std::string& text) {
  std::vector<int> out;
  constexpr std::string_view key = R"("n":)";
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    at += key.size();
    out.push_back(std::stoi(text.substr(at, 12)));
  }
  return out;
}

// Full batches go out as they fill, without a status each; the flood's tail, less than a
// batch, goes at a tick, as part of no small batch of its own after each full one.
TEST(AisRelayDelivery, AFloodGoesOutInBatchesOfTheLimitWithoutWaitingForTicks) {
  constexpr int count = 400;
  // Pages that take 100 ms over each batch: slower than the stream, even a sanitizer build's.
  Recorder r;
  Pages pages(r, {{"main", [](std::size_t) { return milliseconds(100); }}});
  RelayRun run({[&](std::shared_ptr<Session> s) -> shell::task<void> {
    if (!co_await s->accept() || !co_await s->next_text()) co_return;
    co_await s->send_text(confirmation);
    for (int n = 0; n < count; ++n)
      if (!co_await s->send_text(message(n, 2000))) co_return;
    co_await s->wait_gone();
  }});
  auto timing = fast_timing();
  timing.tick = milliseconds(4000);
  auto cfg = run.config(timing);
  cfg.backlog_limit = 64 * 1024;
  run.start_with(pages.sink(), "key", some_boxes(1), cfg);
  const auto started = Clock::now();
  // Before the first tick after the flood, all but its tail.
  const auto seen = [&r] {
    std::size_t n = 0;
    for (const auto& e : r.named("ais://batch"))
      n += numbers_in(e.payload.get_ref<const std::string&>()).size();
    return n;
  };
  ASSERT_TRUE(r.wait_for(
      [](const std::vector<Event>& evs) {
        std::size_t seen = 0;
        for (const auto& e : evs)
          if (e.name == "ais://batch")
            seen += numbers_in(e.payload.get_ref<const std::string&>()).size();
        return seen + 32 >= count;
      },
      milliseconds(3900)));
  const bool all_early = seen() == count;
  ASSERT_TRUE(r.wait_for(
      [](const std::vector<Event>& evs) {
        return !evs.empty() && evs.back().name == "ais://status" &&
               evs.back().payload.at("messages") == count + 1;
      },
      milliseconds(20000)));
  EXPECT_GE(Clock::now() - started, milliseconds(3900));
  const auto batches = r.named("ais://batch");
  EXPECT_GE(batches.size(), 6u);
  EXPECT_LE(batches.size(), 30u);
  // Between the first batch (the confirmation's, at the first tick) and the last (the tail,
  // at a tick, unless the flood happened to end on a full batch), every batch is full: its
  // "]" makes it longer than the limit. Only the first one and the ticks carry a status.
  for (std::size_t i = 1; i + 1 < batches.size(); ++i)
    EXPECT_GT(batches[i].payload.get_ref<const std::string&>().size(), cfg.backlog_limit) << i;
  if (!all_early) {
    EXPECT_GE(batches.back().at - started, milliseconds(3900));
  }
  EXPECT_LE(r.named("ais://status").size(), 4u);
  for (const auto& b : batches) EXPECT_LT(b.payload.get<std::string>().size(), 200u * 1024);
}

TEST(AisRelayDelivery, FullBatchesLeaveTheirStatusToTheNextTick) {
  RelayRun run({[&](std::shared_ptr<Session> s) -> shell::task<void> {
    if (!co_await s->accept() || !co_await s->next_text()) co_return;
    co_await s->send_text(confirmation);
    co_await s->send_text(message(1));
    co_await s->sleep(milliseconds(50));
    co_await s->send_text(message(2));
    co_await s->wait_gone();
  }});
  auto timing = fast_timing();
  timing.tick = milliseconds(300);
  auto cfg = run.config(timing);
  cfg.backlog_limit = 1;  // every batch is full
  run.start("key", some_boxes(1), cfg);
  auto& r = run.recorder();
  ASSERT_TRUE(r.wait_for([](const std::vector<Event>& evs) {
    return !evs.empty() && evs.back().name == "ais://status" &&
           evs.back().payload.at("messages") == 3;
  }));
  EXPECT_GE(r.named("ais://batch").size(), 2u);
  std::size_t open = 0;
  for (const auto& e : r.named("ais://status")) open += e.payload.at("state") == "open";
  EXPECT_GE(open, 1u);
  EXPECT_LE(open, 2u);
}

TEST(AisRelayDelivery, WhileABatchIsOutTheNextGrowsToItsLimitAndTheStreamWaits) {
  // 128 MiB offered: more than the socket buffers of a loopback connection can take.
  constexpr int count = 64 * 1024;
  constexpr std::size_t pad = 2000;
  std::atomic<int> sent{0};
  std::atomic<bool> first_out{false};
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> numbers;
  std::size_t batches = 0;
  std::atomic<bool> let_go{false};
  Pages pages(
      [&](std::string_view name, const shell::JsonText& payload) {
        if (name != "ais://batch") return;
        const auto got = numbers_in(*payload.text());
    {
      std::lock_guard l(mutex);
      numbers.insert(numbers.end(), got.begin(), got.end());
      ++batches;
    }
        first_out = true;
        cv.notify_all();
      },
      {{"main", held_until(let_go)}});
  RelayRun run({[&](std::shared_ptr<Session> s) -> shell::task<void> {
    if (!co_await s->accept() || !co_await s->next_text()) co_return;
    co_await s->send_text(confirmation);
    while (!first_out) co_await s->sleep(milliseconds(5));
    for (int n = 0; n < count; ++n) {
      if (!co_await s->send_text(message(n, pad))) co_return;
      ++sent;
    }
    co_await s->wait_gone(milliseconds(60000));
  }});

  auto timing = fast_timing();
  timing.delivery_wait = milliseconds(120000);
  auto cfg = run.config(timing);
  cfg.backlog_limit = 64 * 1024;
  run.start_with(pages.sink(), "key", some_boxes(1), cfg);

  // The confirmation's batch is out; the stream fills the next batch and the socket buffers,
  // then stops moving. The stream starts only after that first batch, so a busy machine's late
  // first tick must not read as a stream that already stopped.
  {
    std::unique_lock l(mutex);
    ASSERT_TRUE(cv.wait_for(l, milliseconds(30000), [&] { return first_out.load(); }));
  }
  int before = -1;
  for (int i = 0; i < 400 && sent.load() != before; ++i) {
    before = sent.load();
    std::this_thread::sleep_for(milliseconds(300));
  }
  EXPECT_LT(sent.load(), count / 2);
  {
    std::lock_guard l(mutex);
    EXPECT_EQ(batches, 1u);
  }

  let_go = true;
  pages.nudge();
  std::unique_lock l(mutex);
  ASSERT_TRUE(cv.wait_for(l, milliseconds(60000), [&] { return numbers.size() == count; }))
      << numbers.size();
  for (int n = 0; n < count; ++n) ASSERT_EQ(numbers[static_cast<std::size_t>(n)], n);
}

}  // namespace
