// The relay's broadcast ring on its own: order, lag, close, the sharing of texts, and many
// senders and receivers on many threads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "collab/fanout.hpp"

using kavrel::FanoutEntry;
using kavrel::FanoutReceiver;
using kavrel::FanoutSender;
using kavrel::Notify;
using Poll = FanoutReceiver::Poll;
namespace asio = boost::asio;

namespace {

std::shared_ptr<const std::string> text(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

struct Ring {
  asio::io_context io;
  FanoutSender tx;
  explicit Ring(std::size_t capacity) : tx(FanoutSender::make(capacity)) {}
  FanoutReceiver subscribe() { return tx.subscribe(std::make_shared<Notify>(io.get_executor())); }
};

// Everything the receiver can take now, as "sender:text".
std::vector<std::string> drain(FanoutReceiver& rx) {
  std::vector<std::string> out;
  FanoutEntry e;
  while (rx.try_recv(e) == Poll::entry) out.push_back(std::to_string(e.sender) + ":" + *e.text);
  return out;
}

}  // namespace

TEST(CollabFanout, ReceiversStartAtTheNextEntryAndSeeTheOneOrder) {
  Ring ring(8);
  ring.tx.send(1, text("before"));
  auto a = ring.subscribe();
  ring.tx.send(1, text("x"));
  auto b = ring.subscribe();
  auto other = ring.tx;  // a second sending end feeds the same queue
  other.send(2, text("y"));
  ring.tx.send(1, text("z"));
  EXPECT_EQ(drain(a), (std::vector<std::string>{"1:x", "2:y", "1:z"}));
  EXPECT_EQ(drain(b), (std::vector<std::string>{"2:y", "1:z"}));
  FanoutEntry e;
  EXPECT_EQ(a.try_recv(e), Poll::empty);
  EXPECT_EQ(a.missed(), 0u);
}

TEST(CollabFanout, AReceiverMoreThanCapacityBehindSkipsToTheOldestHeld) {
  Ring ring(4);
  auto slow = ring.subscribe();
  auto fast = ring.subscribe();
  for (int i = 0; i < 10; ++i) {
    ring.tx.send(7, text(std::to_string(i)));
    EXPECT_EQ(drain(fast), (std::vector<std::string>{"7:" + std::to_string(i)}));
  }
  EXPECT_EQ(drain(slow), (std::vector<std::string>{"7:6", "7:7", "7:8", "7:9"}));
  EXPECT_EQ(slow.missed(), 6u);
  EXPECT_EQ(fast.missed(), 0u);
  // Exactly at capacity nothing is lost.
  for (int i = 10; i < 14; ++i) ring.tx.send(7, text(std::to_string(i)));
  EXPECT_EQ(drain(slow), (std::vector<std::string>{"7:10", "7:11", "7:12", "7:13"}));
  EXPECT_EQ(slow.missed(), 6u);
}

TEST(CollabFanout, ClosesWhenEverySenderIsGoneAfterWhatIsLeft) {
  Ring ring(4);
  auto rx = ring.subscribe();
  {
    auto second = ring.tx;
    second.send(2, text("last words"));
    ring.tx = FanoutSender();
    FanoutEntry e;
    ASSERT_EQ(rx.try_recv(e), Poll::entry);
    EXPECT_EQ(rx.try_recv(e), Poll::empty);  // one sending end is still there
  }
  FanoutEntry e;
  EXPECT_EQ(rx.try_recv(e), Poll::closed);
}

TEST(CollabFanout, TextIsHeldOnceAndLetGoOnceEveryReceiverHasIt) {
  Ring ring(16);
  auto a = ring.subscribe();
  auto b = ring.subscribe();
  auto t = text("shared");
  std::weak_ptr<const std::string> watch = t;
  ring.tx.send(1, std::move(t));
  FanoutEntry ea, eb;
  ASSERT_EQ(a.try_recv(ea), Poll::entry);
  ASSERT_EQ(b.try_recv(eb), Poll::entry);
  EXPECT_EQ(ea.text.get(), eb.text.get());
  ea = {};
  eb = {};
  EXPECT_TRUE(watch.expired()) << "the ring kept a text every receiver had taken";

  // A receiver that goes away unread lets go of what it still owed.
  auto c = ring.subscribe();
  auto t2 = text("unread");
  watch = t2;
  ring.tx.send(1, std::move(t2));
  ASSERT_EQ(a.try_recv(ea), Poll::entry);
  ASSERT_EQ(b.try_recv(eb), Poll::entry);
  ea = {};
  eb = {};
  EXPECT_FALSE(watch.expired());
  c = FanoutReceiver();
  EXPECT_TRUE(watch.expired());

  // With nobody subscribed nothing is kept at all.
  Ring empty(4);
  auto t3 = text("nobody");
  watch = t3;
  empty.tx.send(1, std::move(t3));
  EXPECT_TRUE(watch.expired());
}

TEST(CollabFanout, AWaitingReceiverWakesOnSendAndOnClose) {
  Ring ring(4);
  auto rx = ring.subscribe();
  auto got = asio::co_spawn(ring.io, rx.recv(), asio::use_future);
  ring.io.run_for(std::chrono::milliseconds(20));
  ring.io.restart();
  std::thread sender([&] { ring.tx.send(3, text("wake")); });
  ring.io.run_for(std::chrono::milliseconds(500));
  sender.join();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto e = got.get();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->text, "wake");

  ring.io.restart();
  auto end = asio::co_spawn(ring.io, rx.recv(), asio::use_future);
  ring.io.run_for(std::chrono::milliseconds(20));
  ring.io.restart();
  std::thread closer([&] { ring.tx = FanoutSender(); });
  ring.io.run_for(std::chrono::milliseconds(500));
  closer.join();
  ASSERT_EQ(end.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(end.get());
}

TEST(CollabFanout, ManySendersAndReceiversOnManyThreads) {
  // Large enough that nobody lags: every receiver must see every entry, each sender's in the
  // order sent, and all receivers the same order.
  constexpr int senders = 4, receivers = 6, per_sender = 5000;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto tx = FanoutSender::make(senders * per_sender);
  std::vector<FanoutReceiver> rxs;
  for (int i = 0; i < receivers; ++i)
    rxs.push_back(tx.subscribe(std::make_shared<Notify>(io.get_executor())));

  std::vector<std::vector<std::uint64_t>> seen(receivers);
  std::vector<std::future<void>> done;
  for (int r = 0; r < receivers; ++r) {
    done.push_back(asio::co_spawn(
        io,
        [&, r]() -> shell::task<void> {
          while (auto e = co_await rxs[r].recv())
            seen[r].push_back(e->sender * 1000000 + std::stoul(*e->text));
        },
        asio::use_future));
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back([&] { io.run(); });
  {
    std::vector<std::thread> sending;
    for (int s = 0; s < senders; ++s)
      sending.emplace_back([tx, s]() mutable {
        for (int i = 0; i < per_sender; ++i) tx.send(s + 1, text(std::to_string(i)));
      });
    for (auto& t : sending) t.join();
  }
  tx = FanoutSender();  // the last sending end: receivers close after draining
  for (auto& d : done) ASSERT_EQ(d.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  work.reset();
  for (auto& t : pool) t.join();

  for (int r = 0; r < receivers; ++r) {
    ASSERT_EQ(seen[r].size(), std::size_t(senders * per_sender)) << r;
    EXPECT_EQ(seen[r], seen[0]) << r;
    std::vector<std::int64_t> last(senders + 1, -1);
    for (auto v : seen[r]) {
      const auto s = v / 1000000;
      const auto i = static_cast<std::int64_t>(v % 1000000);
      ASSERT_EQ(i, last[s] + 1) << "receiver " << r << " sender " << s;
      last[s] = i;
    }
  }
}

TEST(CollabFanout, LaggingReceiversUnderConcurrencyLoseOnlyWhatTheyMissed) {
  constexpr int per_sender = 20000;
  asio::io_context io;
  auto tx = FanoutSender::make(64);
  auto rx = tx.subscribe(std::make_shared<Notify>(io.get_executor()));
  std::vector<std::thread> sending;
  for (int s = 0; s < 2; ++s)
    sending.emplace_back([tx, s]() mutable {
      for (int i = 0; i < per_sender; ++i) tx.send(s + 1, text(std::to_string(i)));
    });
  std::vector<std::int64_t> last(3, -1);
  std::uint64_t received = 0;
  FanoutEntry e;
  bool open = true;
  while (open) {
    switch (rx.try_recv(e)) {
      case Poll::entry: {
        const auto i = std::stol(*e.text);
        ASSERT_GT(i, last[e.sender]);
        last[e.sender] = i;
        ++received;
        break;
      }
      case Poll::empty:
        if (sending.empty()) break;
        for (auto& t : sending) t.join();
        sending.clear();
        tx = FanoutSender();
        break;
      case Poll::closed:
        open = false;
        break;
    }
  }
  EXPECT_EQ(received + rx.missed(), 2u * per_sender);
  // Whatever else it lost, the newest entries were still held for it at the end.
  EXPECT_GE(received, 64u);
  EXPECT_TRUE(last[1] == per_sender - 1 || last[2] == per_sender - 1);
}

TEST(CollabFanout, PastTheByteBudgetTheOldestTextsGoAndLaggardsSkipThem) {
  asio::io_context io;
  auto tx = FanoutSender::make(1024, 100);
  auto slow = tx.subscribe(std::make_shared<Notify>(io.get_executor()));
  auto fast = tx.subscribe(std::make_shared<Notify>(io.get_executor()));
  std::vector<std::weak_ptr<const std::string>> texts;
  for (int i = 0; i < 30; ++i) {
    auto t = text("entry-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "..");  // 10 bytes
    texts.push_back(t);
    tx.send(1, std::move(t));
    EXPECT_LE(tx.held_bytes(), 100u) << i;
    EXPECT_EQ(drain(fast).size(), 1u) << "a receiver that keeps up lost an entry at " << i;
  }
  EXPECT_EQ(fast.missed(), 0u);
  // Of the 300 bytes sent only the newest 100 waited for the slow receiver; the rest are freed.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(texts[i].expired()) << i;
  const auto got = drain(slow);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got.front(), "1:entry-20..");
  EXPECT_EQ(got.back(), "1:entry-29..");
  EXPECT_EQ(slow.missed(), 20u);
  EXPECT_EQ(tx.held_bytes(), 0u);

  // One entry over the whole budget is still held until it is read.
  tx.send(2, text(std::string(500, 'b')));
  EXPECT_EQ(tx.held_bytes(), 500u);
  ASSERT_EQ(drain(slow).size(), 1u);
  ASSERT_EQ(drain(fast).size(), 1u);
  EXPECT_EQ(tx.held_bytes(), 0u);
  // And the next one pushes it out for whoever has not read it.
  auto late = tx.subscribe(std::make_shared<Notify>(io.get_executor()));
  tx.send(2, text(std::string(500, 'c')));
  tx.send(2, text(std::string(10, 'd')));
  EXPECT_EQ(tx.held_bytes(), 10u);
  EXPECT_EQ(drain(late), (std::vector<std::string>{"2:dddddddddd"}));
  EXPECT_EQ(late.missed(), 1u);
}

TEST(CollabFanout, SendersWaitForAReceiverBehindForAMomentNotForOneThatStaysBehind) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  constexpr std::uint64_t threshold = 4;
  constexpr auto grace = 100ms;
  Ring ring(64);
  auto reader = ring.subscribe();  // takes everything at every step
  auto member = ring.subscribe();  // what it takes at each step is in the table
  const auto t0 = Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    int sent;           // frames sent before the look
    int taken;          // of which `member` takes this many first
    std::uint64_t lag;  // as the senders see it
  };
  const Step steps[] = {
      {0ms, 3, 0, 3},     // within the threshold: counted
      {10ms, 3, 0, 6},    // past it: counted while the grace runs
      {110ms, 0, 0, 6},   // still within the grace, counted from when it was first seen behind
      {111ms, 1, 0, 0},   // behind for longer than the grace: no longer waited for
      {500ms, 5, 0, 0},   // and not while it stays behind, however far
      {510ms, 0, 12, 0},  // back within the threshold...
      {511ms, 5, 0, 5},   // ...so behind again is waited for, with a grace of its own
      {612ms, 0, 0, 0},
  };
  for (const auto& s : steps) {
    for (int i = 0; i < s.sent; ++i) ring.tx.send(1, text("f"));
    drain(reader);
    FanoutEntry e;
    for (int i = 0; i < s.taken; ++i) ASSERT_EQ(member.try_recv(e), Poll::entry);
    EXPECT_EQ(ring.tx.lag(threshold, grace, t0 + s.at), s.lag) << "at " << s.at.count() << " ms";
  }
}
