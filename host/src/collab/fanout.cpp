#include "collab/fanout.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace kavrel {

shell::task<void> Notify::wait() {
  co_await m_ch.async_receive(shell::use_tuple);
}

namespace detail {

struct FanoutCursor {
  std::uint64_t next = 0;  // sequence number of the next entry to take
  std::uint64_t missed = 0;
  bool armed = false;
  std::shared_ptr<Notify> notify;
};

struct FanoutSlot {
  FanoutEntry entry;
  // Receivers that were subscribed when the entry was written and have not yet taken or passed
  // it; the text is let go at zero.
  std::size_t remaining = 0;
};

struct FanoutCore {
  explicit FanoutCore(std::size_t capacity) : slots(capacity) {}
  std::mutex m;
  std::vector<FanoutSlot> slots;
  std::uint64_t head = 0;  // sequence number of the next entry sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  std::vector<FanoutCursor*> armed;

  std::uint64_t oldest() const { return head > slots.size() ? head - slots.size() : 0; }
  FanoutSlot& slot(std::uint64_t seq) { return slots[seq % slots.size()]; }
  void pass(std::uint64_t seq) {
    auto& s = slot(seq);
    if (s.remaining > 0 && --s.remaining == 0) s.entry.text.reset();
  }
};

// Notifies collected under the lock and rung after it, so a woken task never waits for the
// lock that the sender still holds.
using Wakeups = boost::container::small_vector<std::shared_ptr<Notify>, 32>;

void take_armed(FanoutCore& core, Wakeups& out) {
  for (auto* c : core.armed) {
    c->armed = false;
    out.push_back(c->notify);
  }
  core.armed.clear();
}

void ring_all(const Wakeups& w) {
  for (const auto& n : w) n->ring();
}

}  // namespace detail

FanoutSender FanoutSender::make(std::size_t capacity) {
  return FanoutSender(std::make_shared<detail::FanoutCore>(std::max<std::size_t>(capacity, 1)));
}

FanoutSender::FanoutSender(const FanoutSender& other) : m_core(other.m_core) {
  if (m_core) {
    std::lock_guard l(m_core->m);
    ++m_core->senders;
  }
}

FanoutSender& FanoutSender::operator=(FanoutSender other) noexcept {
  std::swap(m_core, other.m_core);
  return *this;
}

FanoutSender::~FanoutSender() {
  if (!m_core) return;
  detail::Wakeups wake;
  {
    std::lock_guard l(m_core->m);
    if (--m_core->senders == 0) detail::take_armed(*m_core, wake);
  }
  detail::ring_all(wake);
}

void FanoutSender::send(std::uint64_t sender, std::shared_ptr<const std::string> text) const {
  if (!m_core) return;
  detail::Wakeups wake;
  std::shared_ptr<const std::string> overwritten;
  {
    std::lock_guard l(m_core->m);
    auto& s = m_core->slot(m_core->head);
    overwritten = std::move(s.entry.text);  // freed after the lock
    s.entry.sender = sender;
    s.remaining = m_core->receivers;
    if (s.remaining > 0) s.entry.text = std::move(text);
    ++m_core->head;
    detail::take_armed(*m_core, wake);
  }
  detail::ring_all(wake);
}

FanoutReceiver FanoutSender::subscribe(std::shared_ptr<Notify> notify) const {
  auto cursor = std::make_unique<detail::FanoutCursor>();
  cursor->notify = std::move(notify);
  {
    std::lock_guard l(m_core->m);
    cursor->next = m_core->head;
    ++m_core->receivers;
  }
  return FanoutReceiver(m_core, std::move(cursor));
}

FanoutReceiver::FanoutReceiver(std::shared_ptr<detail::FanoutCore> core,
                               std::unique_ptr<detail::FanoutCursor> cursor)
    : m_core(std::move(core)), m_cursor(std::move(cursor)) {}

FanoutReceiver::FanoutReceiver() = default;
FanoutReceiver::FanoutReceiver(FanoutReceiver&& other) noexcept = default;

FanoutReceiver& FanoutReceiver::operator=(FanoutReceiver&& other) noexcept {
  if (this != &other) {
    release();
    m_core = std::move(other.m_core);
    m_cursor = std::move(other.m_cursor);
  }
  return *this;
}

FanoutReceiver::~FanoutReceiver() {
  release();
}

void FanoutReceiver::release() {
  if (!m_core) return;
  {
    std::lock_guard l(m_core->m);
    auto& core = *m_core;
    if (m_cursor->armed) std::erase(core.armed, m_cursor.get());
    // The entries this receiver still owed a read let go of it.
    for (auto seq = std::max(m_cursor->next, core.oldest()); seq < core.head; ++seq) core.pass(seq);
    --core.receivers;
  }
  m_core.reset();
  m_cursor.reset();
}

FanoutReceiver::Poll FanoutReceiver::try_recv(FanoutEntry& out) {
  std::lock_guard l(m_core->m);
  auto& core = *m_core;
  auto& c = *m_cursor;
  const auto oldest = core.oldest();
  if (c.next < oldest) {
    c.missed += oldest - c.next;
    c.next = oldest;
  }
  if (c.next < core.head) {
    auto& s = core.slot(c.next);
    out = s.entry;
    core.pass(c.next);
    ++c.next;
    return Poll::entry;
  }
  if (core.senders == 0) return Poll::closed;
  if (!c.armed) {
    c.armed = true;
    core.armed.push_back(&c);
  }
  return Poll::empty;
}

shell::task<std::optional<FanoutEntry>> FanoutReceiver::recv() {
  for (;;) {
    FanoutEntry e;
    switch (try_recv(e)) {
      case Poll::entry:
        co_return std::optional<FanoutEntry>(std::move(e));
      case Poll::closed:
        co_return std::nullopt;
      case Poll::empty:
        break;
    }
    co_await m_cursor->notify->wait();
  }
}

std::uint64_t FanoutReceiver::missed() const {
  std::lock_guard l(m_core->m);
  return m_cursor->missed;
}

}  // namespace kavrel
