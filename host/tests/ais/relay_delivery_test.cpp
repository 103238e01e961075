// The relay paced by the windows: a batch whose text a holder still keeps is out, and the next
// one waits for it, within limits of time and size.
#include <gtest/gtest.h>

#include <thread>

#include "support/relay_run.hpp"

namespace {

using namespace ais_test;

// Hands every event on to `next` and keeps each batch's text while holding, as windows still
// busy with a batch do.
class HoldingSink {
 public:
  kavrel::AisEmit emit(kavrel::AisEmit next) {
    return [this, next](std::string_view name, shell::JsonText payload) {
      if (name == "ais://batch") {
        std::lock_guard l(m_mutex);
        if (m_holding) m_held.push_back(payload);
      }
      next(name, std::move(payload));
    };
  }
  void let_go() {
    std::lock_guard l(m_mutex);
    m_holding = false;
    m_held.clear();
  }
  // Lets go of what it holds now and goes on holding what comes.
  void let_go_of_held() {
    std::lock_guard l(m_mutex);
    m_held.clear();
  }

 private:
  std::mutex m_mutex;
  bool m_holding = true;
  std::vector<shell::JsonText> m_held;
};

std::string message(int n, std::size_t pad = 0) {
  return R"({"MessageType":"PositionReport","n":)" + std::to_string(n) + R"(,"pad":")" +
         std::string(pad, 'x') + "\"}";
}

TEST(AisRelayDelivery, ABatchStillOutHoldsTheNextBackUntilItComesBack) {
  HoldingSink holder;
  RelayRun run({[&](std::shared_ptr<Session> s) -> shell::task<void> {
    if (!co_await s->accept() || !co_await s->next_text()) co_return;
    co_await s->send_text(confirmation);
    co_await s->send_text(message(1));
    co_await s->sleep(milliseconds(100));
    co_await s->send_text(message(2));
    co_await s->send_text(message(3));
    co_await s->wait_gone();
  }});
  run.start_with(holder.emit(run.recorder().sink()), "key", some_boxes(1));
  auto& r = run.recorder();
  ASSERT_TRUE(r.wait_status("open"));

  // Many ticks later, with the two later messages long in, nothing more has gone out.
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(r.named("ais://batch").size(), 1u);
  EXPECT_EQ(r.statuses().back(), (std::pair<std::string, std::string>{"open", "1 areas"}));

  holder.let_go();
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
}

TEST(AisRelayDelivery, ABatchNeverLetGoOfStopsHoldingTheNextAfterTheDeliveryWait) {
  HoldingSink holder;  // holds for the whole test
  RelayRun run({[&](std::shared_ptr<Session> s) -> shell::task<void> {
    if (!co_await s->accept() || !co_await s->next_text()) co_return;
    co_await s->send_text(confirmation);
    co_await s->sleep(milliseconds(50));
    co_await s->send_text(message(1));
    co_await s->sleep(milliseconds(50));
    co_await s->send_text(message(2));
    co_await s->wait_gone();
  }});
  auto timing = fast_timing();
  timing.delivery_wait = milliseconds(300);
  run.start_with(holder.emit(run.recorder().sink()), "key", some_boxes(1), run.config(timing));
  auto& r = run.recorder();
  ASSERT_TRUE(r.wait_for([](const auto& evs) { return ais_test::relayed(evs).size() == 3; }));
  const auto batches = r.named("ais://batch");
  ASSERT_GE(batches.size(), 2u);
  // Each batch after the first waited out the one before it.
  for (std::size_t i = 1; i < batches.size(); ++i)
    EXPECT_GE(batches[i].at - batches[i - 1].at, milliseconds(280)) << i;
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

TEST(AisRelayDelivery, AFloodGoesOutInBatchesOfTheLimitWithoutWaitingForTicks) {
  constexpr int count = 400;
  RelayRun run({[&](std::shared_ptr<Session> s) -> shell::task<void> {
    if (!co_await s->accept() || !co_await s->next_text()) co_return;
    co_await s->send_text(confirmation);
    for (int n = 0; n < count; ++n)
      if (!co_await s->send_text(message(n, 2000))) co_return;
    co_await s->wait_gone();
  }});
  // Pages that take 100 ms over each batch: slower than the stream, even a sanitizer build's.
  HoldingSink pages;
  std::atomic<bool> done{false};
  std::thread taking([&] {
    while (!done) {
      std::this_thread::sleep_for(milliseconds(100));
      pages.let_go_of_held();
    }
  });
  auto timing = fast_timing();
  timing.tick = milliseconds(30000);
  auto cfg = run.config(timing);
  cfg.backlog_limit = 64 * 1024;
  run.start_with(pages.emit(run.recorder().sink()), "key", some_boxes(1), cfg);
  auto& r = run.recorder();
  // Long before the second tick, in batches of about the limit, the last of them included.
  const bool all = r.wait_for(
      [](const std::vector<Event>& evs) {
        std::size_t seen = 0;
        for (const auto& e : evs)
          if (e.name == "ais://batch")
            seen += numbers_in(e.payload.get_ref<const std::string&>()).size();
        return seen == count;
      },
      milliseconds(10000));
  done = true;
  taking.join();
  ASSERT_TRUE(all);
  const auto batches = r.named("ais://batch");
  EXPECT_GE(batches.size(), 6u);
  EXPECT_LE(batches.size(), 30u);
  // The full ones carry no status of their own (the tick is far off).
  const auto events = r.events();
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    // Its "]" makes a full batch's payload longer than the limit.
    if (events[i].name == "ais://batch" &&
        events[i].payload.get_ref<const std::string&>().size() > cfg.backlog_limit) {
      EXPECT_EQ(events[i + 1].name, "ais://batch") << i;
    }
  }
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
  HoldingSink holder;
  auto record = [&](std::string_view name, shell::JsonText payload) {
    if (name != "ais://batch") return;
    const auto got = numbers_in(*payload.text);
    {
      std::lock_guard l(mutex);
      numbers.insert(numbers.end(), got.begin(), got.end());
      ++batches;
    }
    first_out = true;
    cv.notify_all();
  };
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
  run.start_with(holder.emit(record), "key", some_boxes(1), cfg);

  // The confirmation's batch is out; the stream fills the next batch and the socket buffers,
  // then stops moving.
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

  holder.let_go();
  std::unique_lock l(mutex);
  ASSERT_TRUE(cv.wait_for(l, milliseconds(60000), [&] { return numbers.size() == count; }))
      << numbers.size();
  for (int n = 0; n < count; ++n) ASSERT_EQ(numbers[static_cast<std::size_t>(n)], n);
}

}  // namespace
