#pragma once
// The relay's fan-out: a bounded broadcast ring shared by every member of one room. Each entry
// is the sending connection's id and the frame's text, held once and shared by every receiver.
// Senders never wait: a receiver that falls more than `capacity` entries behind skips ahead to
// the oldest entry still held and loses the ones in between, alone. A slot lets go of its text
// as soon as every receiver that was subscribed when it was written has taken or passed it, so
// memory follows what the slowest member still has to read. The texts held are bounded in bytes
// too: 1,024 frames of 4 MiB would be 4 GiB, so past the byte budget the oldest entries are let
// go early and a receiver still owing them skips ahead exactly as it does past the capacity.
//
// Thread-safe: one mutex guards the ring; receivers keep their own cursor. A receiver that
// finds nothing arms its Notify, which the next send (or the close) rings once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <shell/runtime.hpp>

namespace kavrel {

struct FanoutEntry {
  std::uint64_t sender = 0;
  std::shared_ptr<const std::string> text;
};

// A wake-up for one waiting task. Rings coalesce: many rings before a wait wake it once, and a
// ring before the wait is not lost. Any thread may ring; one task waits.
class Notify {
 public:
  explicit Notify(boost::asio::any_io_executor ex) : m_ch(std::move(ex), 1) {}
  void ring() { m_ch.try_send(boost::system::error_code{}); }
  shell::task<void> wait();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> m_ch;
};

namespace detail {
struct FanoutCore;
struct FanoutCursor;
}  // namespace detail

class FanoutReceiver;

// A sending end. Copies share the ring; the ring closes when the last sending end is gone and
// its receivers have drained what is left.
class FanoutSender {
 public:
  static constexpr std::size_t unlimited = static_cast<std::size_t>(-1);
  // The newest entry is always held, even when it alone is over `byte_budget`.
  static FanoutSender make(std::size_t capacity, std::size_t byte_budget = unlimited);

  FanoutSender() = default;
  FanoutSender(const FanoutSender& other);
  FanoutSender(FanoutSender&& other) noexcept = default;
  FanoutSender& operator=(FanoutSender other) noexcept;
  ~FanoutSender();

  void send(std::uint64_t sender, std::shared_ptr<const std::string> text) const;
  // Bytes of text the ring holds now.
  std::size_t held_bytes() const;
  // How far behind the newest entry the furthest receiver that keeps up is. Senders use it to
  // slow down when the relay itself cannot keep up, rather than let every member lose frames.
  // A receiver stops counting once it has been more than `threshold` entries behind for
  // longer than `grace` on end (as these calls see it), and counts again once it is back
  // within `threshold`: senders wait for a member that is slow for a moment, whose socket is
  // full just then, but not for one that reads slower than the room sends or not at all.
  std::uint64_t lag(
      std::uint64_t threshold, std::chrono::steady_clock::duration grace,
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
  // A receiving end that starts at the next entry sent; `notify` is rung when it may go on.
  FanoutReceiver subscribe(std::shared_ptr<Notify> notify) const;

 private:
  explicit FanoutSender(std::shared_ptr<detail::FanoutCore> core) : m_core(std::move(core)) {}
  std::shared_ptr<detail::FanoutCore> m_core;
};

class FanoutReceiver {
 public:
  enum class Poll { entry, empty, closed };

  FanoutReceiver();
  FanoutReceiver(FanoutReceiver&& other) noexcept;
  FanoutReceiver& operator=(FanoutReceiver&& other) noexcept;
  FanoutReceiver(const FanoutReceiver&) = delete;
  FanoutReceiver& operator=(const FanoutReceiver&) = delete;
  ~FanoutReceiver();

  // Takes the next entry without waiting. `empty` arms the notify: it rings at the next send or
  // at the close. `closed`: every sending end is gone and nothing is left for this receiver.
  Poll try_recv(FanoutEntry& out);
  // Appends up to `max` entries to `out` under one lock; `entry` when it took any.
  template <class Vec>
  Poll try_recv_many(Vec& out, std::size_t max);
  // Waits on the notify until an entry comes; nothing once closed.
  shell::task<std::optional<FanoutEntry>> recv();
  // How many entries this receiver has lost by falling behind.
  std::uint64_t missed() const;
  explicit operator bool() const { return m_core != nullptr; }

 private:
  friend class FanoutSender;
  // Takes entries for `put` (called under the lock) until it answers false.
  Poll take(std::size_t max, void (*put)(void*, const FanoutEntry&), void* ctx);
  FanoutReceiver(std::shared_ptr<detail::FanoutCore> core,
                 std::unique_ptr<detail::FanoutCursor> cursor);
  void release();
  std::shared_ptr<detail::FanoutCore> m_core;
  std::unique_ptr<detail::FanoutCursor> m_cursor;
};

template <class Vec>
FanoutReceiver::Poll FanoutReceiver::try_recv_many(Vec& out, std::size_t max) {
  return take(
      max, [](void* v, const FanoutEntry& e) { static_cast<Vec*>(v)->push_back(e); }, &out);
}

}  // namespace kavrel
