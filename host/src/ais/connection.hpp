#pragma once
// The relay's connection to the stream service: a WebSocket client over TLS. It connects under
// one budget, writes its few frames (subscriptions, pongs, one close) in turn, each under a
// deadline, and reads the stream in large pieces, handing each message to the relay's sink
// from the read buffer where it lies. Everything here runs on the relay's thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <exception>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "ais/ais.hpp"
#include "lib/wsframe.hpp"

namespace kavrel {

// Where the reader's messages go.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // One whole data message. False refuses it, which ends the stream with a fault when it is a
  // text message and drops it when it is a binary one.
  virtual bool message(std::string_view bytes, bool text) = 0;
  // While this is false the reader reads no further, so the stream waits in the socket
  // buffers and at the service; AisConnection::room_made() lets it go on.
  virtual bool has_room() const = 0;
  // After the messages of one read have been handed over.
  virtual void after_read() = 0;
  // The connection has ended (ending() is set) or its reader is done with it.
  virtual void changed() = 0;
};

// How the stream ended, the first of its endings: the server's close, a fault, the end of
// reading or a failed write.
struct StreamEnding {
  std::string detail;  // the status detail
  bool quiet = false;  // no status: a failed re-subscription
};

class AisConnection : public std::enable_shared_from_this<AisConnection> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Failure {
    std::string detail;  // "Connection timed out" or "Connection failed: …"
  };
  // TCP, TLS and the WebSocket opening handshake under the connect budget.
  static shell::task<std::variant<std::shared_ptr<AisConnection>, Failure>> open(
      const RelayConfig& config);

  AisConnection(const boost::asio::any_io_executor& ex, boost::asio::ssl::context& tls,
                const AisTiming& timing);

  // The first subscription, waited for: a failure here leaves nothing to serve.
  shell::task<boost::beast::error_code> subscribe(std::string_view text);
  // A re-subscription: queued, and written in turn. Its failure ends the stream quietly.
  void resubscribe(std::string_view text);

  // Reads the stream into `sink` until it ends; the sink must outlive the reader (done()).
  void start_reading(StreamSink& sink);
  void room_made();
  // Our close, without a status code. The closing handshake gets the budget; past it the
  // socket is closed, which ends whatever still waits on it.
  void start_close();

  const std::optional<StreamEnding>& ending() const { return m_ending; }
  // The reader has finished with the connection and the socket is closed.
  bool done() const { return m_done; }

 private:
  enum class Frame { subscription, control };
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  class Reader;
  friend class Reader;

  // The opening handshake; answers the fault's description, empty when the upgrade is done.
  shell::task<std::string> upgrade(const std::string& host, const std::string& target);
  static shell::task<void> read_stream(std::shared_ptr<AisConnection> self, StreamSink& sink);
  static shell::task<void> write_queued(std::shared_ptr<AisConnection> self);
  void queue(wsframe::Op op, std::string_view payload, Frame kind);
  void answer_ping(std::string_view body);
  void watch_silence();
  void silence_checked();
  void write_failed(const boost::beast::error_code& ec);
  // Logs an exception that ended the reader or the writer, and ends the connection with it.
  void task_ended(std::string_view which, std::exception_ptr e);
  void end(StreamEnding ending);
  void changed();
  void close_socket();
  shell::task<void> flushed();

  TlsStream m_stream;
  boost::beast::flat_buffer m_early;  // what the handshake's read took beyond the response
  boost::asio::steady_timer::duration m_budget;
  boost::asio::steady_timer::duration m_silence_before_ping;
  boost::asio::steady_timer::duration m_ping_answer_wait;
  StreamSink* m_sink = nullptr;
  bool m_closing = false;  // our close frame is queued
  bool m_broken = false;   // reading failed or ended; nothing more comes in
  bool m_done = false;
  std::optional<StreamEnding> m_ending;

  // Frames go out in the order they were queued, one write at a time.
  std::string m_pending;
  // Where the pong not yet handed to the writer lies in m_pending: a later ping's pong takes
  // its place, as only the latest ping needs an answer.
  std::size_t m_pong_at = std::string::npos;
  std::size_t m_pong_size = 0;
  std::size_t m_unwritten_pongs = 0;  // bytes of pongs answered since a write last finished
  bool m_pending_subscription = false;     // m_pending holds a re-subscription
  bool m_writing = false;
  bool m_writing_subscription = false;  // the write under way holds a re-subscription
  boost::beast::error_code m_write_error;
  std::uint64_t m_queued = 0;
  std::uint64_t m_written = 0;
  boost::asio::steady_timer m_wrote;  // never expires: cancelled to wake those waiting on writes
  boost::asio::steady_timer m_write_deadline;
  boost::asio::steady_timer m_close_deadline;
  boost::asio::steady_timer m_room;  // the reader's pause, rung by room_made()

  // The stream's signs of life: when the last read brought bytes, and whether our ping waits
  // for one since `m_pinged_at`.
  Clock::time_point m_heard;
  bool m_pinged = false;
  Clock::time_point m_pinged_at;
  bool m_paused = false;  // the reader waits for room, so what the server sends is not heard
  boost::asio::steady_timer m_silence;
};

}  // namespace kavrel
