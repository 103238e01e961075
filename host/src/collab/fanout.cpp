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
  // Since when it has been more than the senders' threshold behind; none while it is within.
  std::optional<std::chrono::steady_clock::time_point> behind_since;
  std::shared_ptr<Notify> notify;
};

struct FanoutSlot {
  FanoutEntry entry;
  // Receivers that were subscribed when the entry was written and have not yet taken or passed
  // it; the text is let go at zero.
  std::size_t remaining = 0;
};

struct FanoutCore {
  FanoutCore(std::size_t capacity, std::size_t budget) : slots(capacity), budget(budget) {}
  std::mutex m;
  std::vector<FanoutSlot> slots;
  std::size_t budget;
  std::size_t held = 0;     // bytes of the texts still in slots
  std::uint64_t head = 0;   // sequence number of the next entry sent
  std::uint64_t floor = 0;  // entries below it were let go for the byte budget
  std::size_t senders = 1;
  std::size_t receivers = 0;
  std::vector<FanoutCursor*> armed;
  std::vector<FanoutCursor*> cursors;

  std::uint64_t oldest() const {
    return std::max(floor, head > slots.size() ? head - slots.size() : 0);
  }
  FanoutSlot& slot(std::uint64_t seq) { return slots[seq % slots.size()]; }
  // Takes the slot's text out of the ring; the caller frees it after the lock.
  std::shared_ptr<const std::string> let_go(FanoutSlot& s) {
    if (s.entry.text) held -= s.entry.text->size();
    s.remaining = 0;
    return std::move(s.entry.text);
  }
  void pass(std::uint64_t seq) {
    auto& s = slot(seq);
    if (s.remaining > 0 && --s.remaining == 0) let_go(s).reset();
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

FanoutSender FanoutSender::make(std::size_t capacity, std::size_t byte_budget) {
  return FanoutSender(
      std::make_shared<detail::FanoutCore>(std::max<std::size_t>(capacity, 1), byte_budget));
}

std::size_t FanoutSender::held_bytes() const {
  if (!m_core) return 0;
  std::lock_guard l(m_core->m);
  return m_core->held;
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
  // Texts let go here are freed after the lock.
  boost::container::small_vector<std::shared_ptr<const std::string>, 4> dropped;
  {
    std::lock_guard l(m_core->m);
    auto& core = *m_core;
    auto& s = core.slot(core.head);
    dropped.push_back(core.let_go(s));
    s.entry.sender = sender;
    s.remaining = core.receivers;
    if (s.remaining > 0) {
      core.held += text->size();
      s.entry.text = std::move(text);
    }
    ++core.head;
    while (core.held > core.budget) {
      const auto from = core.oldest();
      if (from + 1 >= core.head) break;  // the newest entry stays
      dropped.push_back(core.let_go(core.slot(from)));
      core.floor = from + 1;
    }
    detail::take_armed(core, wake);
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
    m_core->cursors.push_back(cursor.get());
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
    std::erase(core.cursors, m_cursor.get());
    // The entries this receiver still owed a read let go of it.
    for (auto seq = std::max(m_cursor->next, core.oldest()); seq < core.head; ++seq) core.pass(seq);
    --core.receivers;
  }
  m_core.reset();
  m_cursor.reset();
}

FanoutReceiver::Poll FanoutReceiver::try_recv(FanoutEntry& out) {
  return take(
      1, [](void* o, const FanoutEntry& e) { *static_cast<FanoutEntry*>(o) = e; }, &out);
}

FanoutReceiver::Poll FanoutReceiver::take(std::size_t max, void (*put)(void*, const FanoutEntry&),
                                          void* ctx) {
  // Every entry is copied out before it is passed, so no text is freed under the lock here.
  std::lock_guard l(m_core->m);
  auto& core = *m_core;
  auto& c = *m_cursor;
  const auto oldest = core.oldest();
  if (c.next < oldest) {
    c.missed += oldest - c.next;
    c.next = oldest;
  }
  if (c.next < core.head && max > 0) {
    for (std::size_t k = 0; k < max && c.next < core.head; ++k) {
      put(ctx, core.slot(c.next).entry);
      core.pass(c.next);
      ++c.next;
    }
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

std::uint64_t FanoutSender::lag(std::uint64_t threshold, std::chrono::steady_clock::duration grace,
                                std::chrono::steady_clock::time_point now) const {
  if (!m_core) return 0;
  std::lock_guard l(m_core->m);
  const auto& core = *m_core;
  const auto oldest = core.oldest();
  std::uint64_t furthest = 0;
  for (auto* c : core.cursors) {
    const auto behind = core.head - std::max(c->next, oldest);
    if (behind <= threshold) {
      c->behind_since.reset();
    } else {
      if (!c->behind_since) c->behind_since = now;
      if (now - *c->behind_since > grace) continue;
    }
    furthest = std::max(furthest, behind);
  }
  return furthest;
}

std::uint64_t FanoutReceiver::missed() const {
  std::lock_guard l(m_core->m);
  return m_cursor->missed;
}

}  // namespace kavrel
