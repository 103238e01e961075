// The runtime's primitives under real threads: channels keep order and report their end, the
// async mutex excludes, and blocking work resumes the awaiting task.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>
#include <shell/runtime.hpp>

using namespace std::chrono_literals;
using shell::task;

namespace {

template <class T>
T run_task(shell::Runtime& rt, task<T> t) {
  std::promise<T> p;
  auto f = p.get_future();
  rt.spawn([](task<T> t, std::promise<T>& p) -> task<void> { p.set_value(co_await std::move(t)); }(std::move(t), p));
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  return f.get();
}

TEST(Channel, DeliversInOrderThenEndsWhenEverySenderIsGone) {
  shell::Runtime rt;
  auto [tx, rx] = shell::make_channel<int>(rt.executor());
  auto tx2 = tx;
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  });
  producer.join();
  EXPECT_TRUE(tx2.send(1000));
  { auto drop = std::move(tx2); }
  auto got = run_task(rt, [](shell::Receiver<int> rx) -> task<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await rx.recv()) v.push_back(*x);
    co_return v;
  }(std::move(rx)));
  ASSERT_EQ(got.size(), 1001u);
  for (int i = 0; i <= 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  shell::Runtime rt;
  auto [tx, rx] = shell::make_channel<int>(rt.executor());
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
}

TEST(Channel, ReadyIsSafeToCancel) {
  // Waiting on `ready` as the losing side of `||` must not lose the value that arrives later.
  using namespace boost::asio::experimental::awaitable_operators;
  shell::Runtime rt;
  auto [tx, rx] = shell::make_channel<int>(rt.executor());
  auto v = run_task(rt, [](shell::Receiver<int> rx, shell::Sender<int> tx) -> task<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer t(ex, 20ms);
    co_await (rx.ready() || t.async_wait(boost::asio::use_awaitable));
    tx.send(7);
    co_await rx.ready();
    int x = 0;
    EXPECT_EQ(rx.try_recv(x), shell::Receiver<int>::Poll::value);
    co_return x;
  }(std::move(rx), std::move(tx)));
  EXPECT_EQ(v, 7);
}

TEST(OneShot, DroppedSenderCompletesTheReceiverWithNothing) {
  shell::Runtime rt;
  auto [tx, rx] = shell::OneShot<int>::make(rt.executor());
  std::thread([tx = std::move(tx)]() mutable { std::this_thread::sleep_for(10ms); }).join();
  auto got = run_task(rt, [](shell::Receiver<int> rx) -> task<bool> { co_return (co_await rx.recv()).has_value(); }(std::move(rx)));
  EXPECT_FALSE(got);
}

TEST(AsyncMutex, ExcludesAcrossWaitsAndThreads) {
  shell::Runtime rt(4);
  shell::AsyncMutex m(rt.executor());
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  for (int i = 0; i < 50; ++i)
    rt.spawn([](shell::AsyncMutex& m, std::atomic<int>& inside, std::atomic<int>& max_inside,
                std::atomic<int>& done) -> task<void> {
      auto g = co_await m.lock();
      int now = ++inside;
      max_inside = std::max(max_inside.load(), now);
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1ms);
      co_await t.async_wait(boost::asio::use_awaitable);
      --inside;
      ++done;
    }(m, inside, max_inside, done));
  for (int i = 0; i < 500 && done < 50; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, 50);
  EXPECT_EQ(max_inside, 1);
}

TEST(Blocking, RunsOffTheRuntimeAndPassesValuesAndErrors) {
  shell::Runtime rt;
  auto id = run_task(rt, [](shell::Runtime& rt) -> task<std::thread::id> {
    co_return co_await rt.blocking([] { return std::this_thread::get_id(); });
  }(rt));
  EXPECT_NE(id, std::this_thread::get_id());
  auto caught = run_task(rt, [](shell::Runtime& rt) -> task<std::string> {
    try {
      co_await rt.blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "";
  }(rt));
  EXPECT_EQ(caught, "boom");
}

// A task's end is one line on stderr, naming the task; a task that ended well says nothing.
TEST(TaskEnd, AnExceptionThatEndedATaskIsOneLineNamingTheTask) {
  const auto ended = [](std::exception_ptr e) {
    testing::internal::CaptureStderr();
    shell::log_task_end("collab: accept loop")(e);
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(ended(nullptr), "");
  EXPECT_EQ(ended(std::make_exception_ptr(std::runtime_error("boom"))),
            "collab: accept loop ended with an error: boom\n");
  EXPECT_EQ(ended(std::make_exception_ptr(42)),
            "collab: accept loop ended with an unknown error\n");

  // The runtime's own tasks go the same way, and the runtime runs on. On one worker the tasks
  // run in turn; the end of the first is queued behind the start of the second, so the second
  // yields once to let it be reported before it answers.
  shell::Runtime rt(1);
  testing::internal::CaptureStderr();
  rt.spawn([]() -> task<void> {
    throw std::runtime_error("lost");
    co_return;
  }());
  EXPECT_EQ(run_task(rt,
                     []() -> task<int> {
                       co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                                  boost::asio::use_awaitable);
                       co_return 7;
                     }()),
            7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "task ended with an error: lost\n");
}

}  // namespace
