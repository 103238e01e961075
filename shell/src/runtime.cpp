/*
 * Runs coroutine tasks on a shared io_context served by several worker threads, keeps a separate
 * pool for blocking work, and can move a single task onto a private single-threaded loop. Each
 * private loop is an OwnThread kept in a mutex-guarded list: on_own_thread creates one, runs the
 * task there, and removes it when the task ends. shutdown closes that list, destroys the loops
 * still in it, then stops and joins the shared workers and the pool. It does this work only once,
 * whether called directly or from the destructor. AsyncMutex locks by sending into m_slot and
 * releases by receiving one value back out.
 */
#include "shell/runtime.hpp"

#include <algorithm>
#include <cstdio>

namespace shell {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : m_guard(asio::make_work_guard(m_io)), m_pool(blocking_threads ? blocking_threads : 1) {
  // With no count given, the hardware concurrency is clamped to 2..4: 8 cores give 4, and a
  // reported 0 gives 2.
  if (workers == 0) workers = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  m_threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) m_threads.emplace_back([this] { m_io.run(); });
}

struct Runtime::OwnThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};

  // Stops the loop and joins its thread; then the loop's end destroys what was still waiting
  // there.
  ~OwnThread() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

Runtime::~Runtime() { shutdown(); }

Runtime::OwnThread* Runtime::start_own_thread() {
  std::lock_guard l(m_own_mutex);
  if (m_own_closed) return nullptr;
  return m_own.emplace_back(std::make_unique<OwnThread>()).get();
}

void Runtime::end_own_thread(OwnThread* own) {
  // Destroyed only after the lock is released, so joining the loop's thread happens outside
  // m_own_mutex.
  std::unique_ptr<OwnThread> ended;
  {
    std::lock_guard l(m_own_mutex);
    // Not found once shutdown has taken it.
    const auto it = std::find_if(m_own.begin(), m_own.end(),
                                 [own](const auto& o) { return o.get() == own; });
    if (it == m_own.end()) return;
    ended = std::move(*it);
    m_own.erase(it);
  }
}

task<void> Runtime::on_own_thread(task<void> t) {
  OwnThread* own = start_own_thread();
  if (!own) co_return;
  struct End {
    Runtime* runtime;
    OwnThread* own;
    // Removes the loop however the coroutine leaves, whether it returns, throws or is destroyed.
    ~End() { runtime->end_own_thread(own); }
  } end{this, own};
  co_await asio::co_spawn(own->io, std::move(t), asio::use_awaitable);
}

void Runtime::shutdown() {
  // exchange makes any later call, such as the destructor's after an explicit shutdown, return at
  // once.
  if (m_stopped.exchange(true)) return;
  std::vector<std::unique_ptr<OwnThread>> own;
  {
    std::lock_guard l(m_own_mutex);
    m_own_closed = true;
    own.swap(m_own);
  }
  // Cleared outside the lock, because each OwnThread destructor joins a thread.
  own.clear();
  m_guard.reset();
  m_io.stop();
  for (auto& t : m_threads)
    if (t.joinable()) t.join();
  m_pool.stop();
  m_pool.join();
}

void log_task_exception(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  const int width = static_cast<int>(what.size());
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "%.*s ended with an error: %s\n", width, what.data(), ex.what());
  } catch (...) {
    std::fprintf(stderr, "%.*s ended with an unknown error\n", width, what.data());
  }
}

void Runtime::spawn(task<void> t) {
  asio::co_spawn(m_io, std::move(t), log_task_end("task"));
}

task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await m_slot.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Guard(this);
}

void AsyncMutex::release() { m_slot.try_receive([](boost::system::error_code) {}); }

}  // namespace shell
