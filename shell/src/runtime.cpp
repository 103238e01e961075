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
