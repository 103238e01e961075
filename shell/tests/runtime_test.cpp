// The runtime's primitives under real threads: channels keep order and report their end, the
// async mutex excludes, and blocking work resumes the awaiting task.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fstream>
#include <future>
#include <optional>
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

// A sender may outlive its receiver and the context the receiver waited in (a report coming
// back after its task's thread has gone): its sends fail and its end touches nothing.
TEST(Channel, ASenderOutlivingItsReceiversContextDoesNothing) {
  std::optional<shell::Sender<int>> tx;
  {
    boost::asio::io_context io;
    auto [sender, rx] = shell::make_channel<int>(io.get_executor());
    tx = std::move(sender);
    boost::asio::co_spawn(
        io, [](shell::Receiver<int> rx) -> task<void> { co_await rx.ready(); }(std::move(rx)),
        boost::asio::detached);
    io.run_for(20ms);  // the receiver now waits, and goes with its context
  }
  EXPECT_FALSE(tx->send(1));
  tx.reset();
}

TEST(Channel, DroppedSenderCompletesTheReceiverWithNothing) {
  shell::Runtime rt;
  auto [tx, rx] = shell::make_channel<int>(rt.executor());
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

std::size_t threads_of_process() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

TEST(OwnThread, RunsATaskOnAThreadOfItsOwnThatEndsWithIt) {
  shell::Runtime rt(1);
  struct Seen {
    std::thread::id worker, own;
    std::size_t threads_before = 0, threads_inside = 0, threads_after = 0;
    std::string error;
  };
  const auto seen = run_task(rt, [](shell::Runtime& rt) -> task<Seen> {
    Seen s;
    s.worker = std::this_thread::get_id();
    s.threads_before = threads_of_process();
    co_await rt.on_own_thread([](Seen& s) -> task<void> {
      s.own = std::this_thread::get_id();
      s.threads_inside = threads_of_process();
      co_return;
    }(s));
    s.threads_after = threads_of_process();
    try {
      co_await rt.on_own_thread([]() -> task<void> {
        throw std::runtime_error("boom");
        co_return;
      }());
    } catch (const std::exception& e) {
      s.error = e.what();
    }
    co_return s;
  }(rt));
  EXPECT_NE(seen.own, seen.worker);
  EXPECT_NE(seen.own, std::this_thread::get_id());
  EXPECT_EQ(seen.threads_inside, seen.threads_before + 1);
  EXPECT_EQ(seen.threads_after, seen.threads_before);
  EXPECT_EQ(seen.error, "boom");
}

// A task that would run for ever on its own thread ends within the runtime's shutdown, which
// joins the thread; the task that awaited it goes with the runtime.
TEST(OwnThread, ShutdownEndsWhatStillRunsThereAndJoinsTheThread) {
  struct Gone {
    std::atomic<bool>* flag;
    ~Gone() { *flag = true; }
  };
  std::atomic<bool> own_gone{false}, awaiter_gone{false};
  std::promise<void> waiting;
  {
    shell::Runtime rt(2);
    const auto threads = threads_of_process();
    rt.spawn([](shell::Runtime& rt, std::atomic<bool>& own_gone, std::atomic<bool>& awaiter_gone,
                std::promise<void>& waiting) -> task<void> {
      Gone awaiter{&awaiter_gone};
      co_await rt.on_own_thread(
          [](std::atomic<bool>& own_gone, std::promise<void>& waiting) -> task<void> {
            Gone own{&own_gone};
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1h);
            waiting.set_value();
            co_await t.async_wait(boost::asio::use_awaitable);
          }(own_gone, waiting));
    }(rt, own_gone, awaiter_gone, waiting));
    ASSERT_EQ(waiting.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(threads_of_process(), threads + 1);
    rt.shutdown();
    EXPECT_TRUE(own_gone);
    EXPECT_LT(threads_of_process(), threads);  // the workers went too
  }
  EXPECT_TRUE(awaiter_gone);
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
