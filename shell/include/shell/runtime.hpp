#pragma once
// The asynchronous task runtime: worker threads running detached coroutines, a blocking pool
// for calls that must block a thread, and the small set of primitives tasks share (an async
// mutex, unbounded channels). Everything here is usable from any thread.
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

namespace shell {

namespace asio = boost::asio;
template <class T = void>
using task = asio::awaitable<T>;

// Token for awaiting without exceptions: results come back as tuples.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Reports the exception that ended a task nobody awaits on stderr, as "<what> ended with an
// error: <text>" (or "<what> ended with an unknown error"); nothing when the task ended well.
void log_task_exception(std::string_view what, std::exception_ptr e);

// A co_spawn completion that does the same, for a task started on an executor of its own;
// `what` names the task and must outlive it (a literal).
inline auto log_task_end(std::string_view what) {
  return [what](std::exception_ptr e) { log_task_exception(what, e); };
}

class Runtime {
 public:
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return m_io.get_executor(); }
  asio::io_context& io() { return m_io; }

  // Starts a task that nobody awaits. An exception escaping it is reported on stderr and
  // stops only that task.
  void spawn(task<void> t);

  // Runs a blocking function on the blocking pool and resumes the awaiting task on the
  // runtime with its value. Exceptions thrown by the function are rethrown to the awaiter.
  template <class F>
  auto blocking(F f) -> task<std::invoke_result_t<F>>;

  // Runs a task on an event loop with one thread of its own, for work whose completions should
  // not wake the shared workers, and resumes the awaiter when it ends (rethrowing what ended
  // it); the thread ends with it. Shutdown ends whatever still runs there and joins the thread
  // before anything else, so none of it outlives the runtime or reaches the application after
  // it. Once shutdown has begun the task is not started.
  task<void> on_own_thread(task<void> t);

  // Stops accepting work and joins every thread. Called by the destructor.
  void shutdown();

 private:
  struct OwnThread;
  OwnThread* start_own_thread();
  void end_own_thread(OwnThread* own);

  // Before the loop: a task that the loop's end destroys may still end its own thread.
  std::mutex m_own_mutex;
  std::vector<std::unique_ptr<OwnThread>> m_own;
  bool m_own_closed = false;
  asio::io_context m_io;
  asio::executor_work_guard<asio::io_context::executor_type> m_guard;
  asio::thread_pool m_pool;
  std::vector<std::thread> m_threads;
  std::atomic<bool> m_stopped{false};
};

// A mutex a task may hold across waits. lock() suspends instead of blocking the thread.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_mutex(m) {}
    Guard(Guard&& o) noexcept : m_mutex(std::exchange(o.m_mutex, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_mutex = std::exchange(o.m_mutex, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_mutex) std::exchange(m_mutex, nullptr)->release();
    }

   private:
    AsyncMutex* m_mutex = nullptr;
  };

  explicit AsyncMutex(asio::any_io_executor ex) : m_slot(ex, 1) {}
  task<Guard> lock();

 private:
  void release();
  // A channel of capacity one used as a binary semaphore: holding the lock means owning the
  // one buffered token.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> m_slot;
};

namespace detail {
struct Bell {
  explicit Bell(asio::any_io_executor ex) : ch(ex, 1) {}
  void ring() { ch.try_send(boost::system::error_code{}); }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

// The bell belongs to the receiver and dies with it: it is bound to the context the receiver
// waits in, which may end long before the last sender does (a report that comes back after its
// task's thread is gone). Senders ring it only under the lock, while the receiver lives.
template <class T>
struct ChannelState {
  std::mutex m;
  std::deque<T> queue;
  std::size_t senders = 1;
  Bell* bell = nullptr;  // null once the receiver is gone

  void ring_locked() {
    if (bell) bell->ring();
  }
};
}  // namespace detail

template <class T>
class Receiver;

// The sending end of an unbounded channel. Copies share the channel; when the last copy is
// destroyed the channel is closed and the receiver sees the end. send() never waits; it fails
// only when the receiver is gone, and then touches nothing of the receiver's: a sender may
// outlive the receiver and the context it ran in.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : m_s(std::move(s)) {}
  Sender(const Sender& o) : m_s(o.m_s) {
    if (m_s) {
      std::lock_guard l(m_s->m);
      ++m_s->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(m_s, o.m_s);
    return *this;
  }
  ~Sender() { drop(); }

  bool send(T value) {
    if (!m_s) return false;
    std::lock_guard l(m_s->m);
    if (!m_s->bell) return false;
    m_s->queue.push_back(std::move(value));
    m_s->ring_locked();
    return true;
  }
  explicit operator bool() const { return m_s != nullptr; }

 private:
  void drop() {
    if (!m_s) return;
    {
      std::lock_guard l(m_s->m);
      if (--m_s->senders == 0) m_s->ring_locked();
    }
    m_s.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> m_s;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(std::shared_ptr<detail::ChannelState<T>> s, asio::any_io_executor ex)
      : m_s(std::move(s)), m_bell(std::make_unique<detail::Bell>(std::move(ex))) {
    m_s->bell = m_bell.get();
  }
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    m_s = std::move(o.m_s);
    m_bell = std::move(o.m_bell);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  enum class Poll { value, empty, closed };

  // Takes the next value without waiting. `closed` means every sender is gone and nothing is
  // left in the queue.
  Poll try_recv(T& out) {
    std::lock_guard l(m_s->m);
    if (!m_s->queue.empty()) {
      out = std::move(m_s->queue.front());
      m_s->queue.pop_front();
      return Poll::value;
    }
    return m_s->senders == 0 ? Poll::closed : Poll::empty;
  }

  // Suspends until a value or the end is available, without taking anything. Safe to cancel
  // (for example as one side of `||`): nothing is lost, since values stay in the queue.
  task<void> ready() {
    const auto ex = co_await asio::this_coro::executor;
    while (!available(ex)) co_await m_bell->ch.async_receive(use_tuple);
  }

  // The next value, or nothing once the channel is closed and drained.
  task<std::optional<T>> recv() {
    for (;;) {
      co_await ready();
      T v;
      switch (try_recv(v)) {
        case Poll::value: co_return std::optional<T>(std::move(v));
        case Poll::closed: co_return std::nullopt;
        case Poll::empty: break;
      }
    }
  }
  explicit operator bool() const { return m_s != nullptr; }

 private:
  // Whether a value or the end is there; if not, the bell is set to wake a wait from `ex`. The
  // bell follows the context the receiver waits in, so a wait that this context's end cuts
  // short goes with it, and no sender reaches into a context that has gone.
  bool available(const asio::any_io_executor& ex) {
    std::unique_ptr<detail::Bell> replaced;  // let go of after the lock
    std::lock_guard l(m_s->m);
    if (!m_s->queue.empty() || m_s->senders == 0) return true;
    if (m_bell->ch.get_executor() != ex) {
      replaced = std::exchange(m_bell, std::make_unique<detail::Bell>(ex));
      m_s->bell = m_bell.get();
    }
    return false;
  }

  void close() {
    if (!m_s) return;
    std::deque<T> left;
    {
      std::lock_guard l(m_s->m);
      m_s->bell = nullptr;
      left.swap(m_s->queue);
    }
    m_s.reset();
    m_bell.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> m_s;
  std::unique_ptr<detail::Bell> m_bell;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(asio::any_io_executor ex) {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s, std::move(ex))};
}

// ---- implementation of the templates above ----

template <class F>
auto Runtime::blocking(F f) -> task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  // The result travels back through a one-value channel so the awaiting task resumes on its
  // own executor, not on the pool's thread.
  using Box = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr,
                                              std::optional<Box>)>
      done(ex, 1);
  asio::post(m_pool, [&done, &f] {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        done.try_send(boost::system::error_code{}, nullptr, std::optional<Box>(Box{}));
      } else {
        done.try_send(boost::system::error_code{}, nullptr, std::optional<Box>(f()));
      }
    } catch (...) {
      done.try_send(boost::system::error_code{}, std::current_exception(), std::nullopt);
    }
  });
  auto [ec, error, value] = co_await done.async_receive(use_tuple);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace shell
