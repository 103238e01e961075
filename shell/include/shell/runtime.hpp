#pragma once
// The asynchronous task runtime: worker threads running detached coroutines, a blocking pool
// for calls that must block a thread, and the small set of primitives tasks share (an async
// mutex, unbounded and one-shot channels). Everything here is usable from any thread.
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

  // Stops accepting work and joins every thread. Called by the destructor.
  void shutdown();

 private:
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

template <class T>
struct ChannelState {
  explicit ChannelState(asio::any_io_executor ex) : bell(ex) {}
  std::mutex m;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  Bell bell;
};
}  // namespace detail

template <class T>
class Receiver;

// The sending end of an unbounded channel. Copies share the channel; when the last copy is
// destroyed the channel is closed and the receiver sees the end. send() never waits; it fails
// only when the receiver is gone.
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
    {
      std::lock_guard l(m_s->m);
      if (!m_s->receiver_alive) return false;
      m_s->queue.push_back(std::move(value));
    }
    m_s->bell.ring();
    return true;
  }
  explicit operator bool() const { return m_s != nullptr; }

 private:
  void drop() {
    if (!m_s) return;
    bool last;
    {
      std::lock_guard l(m_s->m);
      last = --m_s->senders == 0;
    }
    if (last) m_s->bell.ring();
    m_s.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> m_s;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : m_s(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    m_s = std::move(o.m_s);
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
    for (;;) {
      {
        std::lock_guard l(m_s->m);
        if (!m_s->queue.empty() || m_s->senders == 0) co_return;
      }
      co_await m_s->bell.ch.async_receive(use_tuple);
    }
  }

  // The next value, or nothing once the channel is closed and drained.
  task<std::optional<T>> recv() {
    for (;;) {
      T v;
      switch (try_recv(v)) {
        case Poll::value: co_return std::optional<T>(std::move(v));
        case Poll::closed: co_return std::nullopt;
        case Poll::empty: break;
      }
      co_await m_s->bell.ch.async_receive(use_tuple);
    }
  }
  explicit operator bool() const { return m_s != nullptr; }

 private:
  void close() {
    if (!m_s) return;
    std::lock_guard l(m_s->m);
    m_s->receiver_alive = false;
    m_s->queue.clear();
  }
  std::shared_ptr<detail::ChannelState<T>> m_s;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(asio::any_io_executor ex) {
  auto s = std::make_shared<detail::ChannelState<T>>(ex);
  return {Sender<T>(s), Receiver<T>(s)};
}

// A one-shot signal: the receiver completes when the value is sent or when the sender is
// dropped without sending (recv() then gives nothing).
template <class T>
struct OneShot {
  static std::pair<Sender<T>, Receiver<T>> make(asio::any_io_executor ex) {
    return make_channel<T>(ex);
  }
};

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
