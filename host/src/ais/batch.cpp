#include "ais/batch.hpp"

#include <algorithm>

#include <shell/utf8.hpp>

#include "ais/ais.hpp"
#include "ais/json_text.hpp"

namespace kavrel {

std::string BatchPool::get() {
  std::lock_guard l(m_mutex);
  std::string s = m_spare ? std::move(*m_spare) : std::string();
  m_spare.reset();
  s.clear();
  return s;
}

std::shared_ptr<const std::string> BatchPool::hand_out(const std::shared_ptr<BatchPool>& pool,
                                                       std::string text) {
  std::weak_ptr<BatchPool> weak = pool;
  auto owned = std::make_unique<std::string>(std::move(text));
  return std::shared_ptr<const std::string>(owned.release(), [weak](const std::string* p) {
    std::unique_ptr<std::string> text(const_cast<std::string*>(p));
    if (auto pool = weak.lock()) {
      std::lock_guard l(pool->m_mutex);
      if (!pool->m_spare) pool->m_spare = std::move(*text);
    }
  });
}

bool Batch::append(std::string_view message, bool look_for_marker) {
  // A JSON text holds nothing but UTF-8, so the one pass serves both checks for every message
  // that passes.
  if (!is_json_text(message)) {
    if (!shell::is_valid_utf8(message)) return false;
    ++m_left_out;
    return true;
  }
  if (look_for_marker && !m_marker &&
      message.find(ais_confirmation_marker) != std::string_view::npos)
    m_marker = true;
  m_text += m_messages == 0 ? '[' : ',';
  m_text.append(message);
  ++m_messages;
  return true;
}

void Batch::hold() {
  m_held = Mark{m_text.size(), m_messages, m_marker};
}

void Batch::keep_held() {
  m_text.resize(m_held.size);
  m_messages = m_held.messages;
  m_marker = m_held.marker;
}

std::shared_ptr<const std::string> Batch::take() {
  m_text += ']';
  const std::size_t size = m_text.size();
  auto done = BatchPool::hand_out(m_pool, std::move(m_text));
  m_text = m_pool->get();
  // Growing a buffer copies it into fresh pages, and first writes to a page are what a batch
  // costs most on a virtual machine: the next one gets room for twice this batch unless it
  // already has half as much again, so that a steady stream settles on two buffers that never
  // grow. Room that is never written takes no memory.
  if (m_text.capacity() < size + size / 2) m_text.reserve(2 * size);
  m_messages = 0;
  m_marker = false;
  m_held = Mark{};
  return done;
}

std::uint64_t Pacing::hand_out(Clock::time_point now) {
  m_out = true;
  m_addressed = false;
  m_handed_at = now;
  return ++m_handed;
}

void Pacing::sent_to(std::uint64_t batch, const std::vector<std::string>& windows) {
  std::map<std::string, Window> kept;
  for (const auto& label : windows) {
    auto& w = kept[label];
    if (auto it = m_windows.find(label); it != m_windows.end()) w = it->second;
    w.sent = std::max(w.sent, batch);
  }
  m_windows = std::move(kept);
  if (batch == m_handed) m_addressed = true;
}

void Pacing::taken_by(std::uint64_t batch, const std::string& window) {
  const auto it = m_windows.find(window);
  if (it == m_windows.end()) return;
  auto& w = it->second;
  w.taken = std::max(w.taken, batch);
  // Caught up: it has taken everything it was sent, so waiting for it no longer holds the
  // others back for more than its own pace.
  if (w.taken >= w.sent) w.counts = true;
}

bool Pacing::holding(Clock::time_point now) {
  if (!m_out) return false;
  const bool waiting = !m_addressed || std::any_of(m_windows.begin(), m_windows.end(),
                                                   [&](const auto& w) { return waits_for(w.second); });
  if (!waiting) {
    m_out = false;
    return false;
  }
  if (now - m_handed_at < m_wait) return true;
  for (auto& [label, w] : m_windows)
    if (waits_for(w)) w.counts = false;
  m_out = false;
  return false;
}

}  // namespace kavrel
