#include "shell/runtime.hpp"

#include <cstdio>

namespace shell {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : m_guard(asio::make_work_guard(m_io)), m_pool(blocking_threads ? blocking_threads : 1) {
  if (workers == 0) workers = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  m_threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) m_threads.emplace_back([this] { m_io.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (m_stopped.exchange(true)) return;
  m_guard.reset();
  m_io.stop();
  for (auto& t : m_threads)
    if (t.joinable()) t.join();
  m_pool.stop();
  m_pool.join();
}

void Runtime::spawn(task<void> t) {
  asio::co_spawn(m_io, std::move(t), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "task ended with an error: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "task ended with an unknown error\n");
    }
  });
}

task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await m_slot.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Guard(this);
}

void AsyncMutex::release() { m_slot.try_receive([](boost::system::error_code) {}); }

}  // namespace shell
