#pragma once
// The relay's fan-out: a bounded broadcast ring shared by every member of one room. Each entry
// is the sending connection's id and the frame's text, held once and shared by every receiver.
// Senders never wait: a receiver that falls more than `capacity` entries behind skips ahead to
// the oldest entry still held and loses the ones in between, alone. A slot lets go of its text
// as soon as every receiver that was subscribed when it was written has taken or passed it, so
// memory follows what the slowest member still has to read, never more than the ring.
//
// Thread-safe: one mutex guards the ring; receivers keep their own cursor. A receiver that
// finds nothing arms its Notify, which the next send (or the close) rings once.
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
  static FanoutSender make(std::size_t capacity);

  FanoutSender() = default;
  FanoutSender(const FanoutSender& other);
  FanoutSender(FanoutSender&& other) noexcept = default;
  FanoutSender& operator=(FanoutSender other) noexcept;
  ~FanoutSender();

  void send(std::uint64_t sender, std::shared_ptr<const std::string> text) const;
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
  // Waits on the notify until an entry comes; nothing once closed.
  shell::task<std::optional<FanoutEntry>> recv();
  // How many entries this receiver has lost by falling behind.
  std::uint64_t missed() const;
  explicit operator bool() const { return m_core != nullptr; }

 private:
  friend class FanoutSender;
  FanoutReceiver(std::shared_ptr<detail::FanoutCore> core,
                 std::unique_ptr<detail::FanoutCursor> cursor);
  void release();
  std::shared_ptr<detail::FanoutCore> m_core;
  std::unique_ptr<detail::FanoutCursor> m_cursor;
};

}  // namespace kavrel
