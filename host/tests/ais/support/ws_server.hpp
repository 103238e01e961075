#pragma once
// A scripted WebSocket-over-TLS server on loopback. Each accepted connection runs the script of
// its index (the last one repeats); a script decides whether to take the TLS and WebSocket
// handshakes, what to send and when to close. Everything the client does is logged.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <shell/runtime.hpp>

namespace ais_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct LogEntry {
  enum class Kind {
    connected,     // TCP accepted
    request,       // the WebSocket opening request; data: "name: value\n" lines
    text,          // a text message from the client
    binary,        // a binary message from the client
    pong,          // a pong from the client; data: its payload
    client_close,  // the client's close frame; code: its status code (0 for none)
    gone,          // reading ended otherwise; data: the error text
  };
  Clock::time_point at;
  int connection = 0;
  Kind kind = Kind::connected;
  std::string data;
  int code = -1;
};

class ScriptedServer;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Ws = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
  Session(ScriptedServer& server, int index, boost::asio::ip::tcp::socket socket);

  int index() const { return m_index; }
  // TLS and WebSocket handshakes; then every client message is logged and queued for
  // next_text(). False when a handshake failed.
  shell::task<bool> accept();
  // The same handshakes, but nothing reads the client's messages: next_frame() then shows each
  // frame as it came on the wire.
  shell::task<bool> accept_raw();
  struct Frame {
    bool fin = false;
    int opcode = 0;
    std::string payload;  // unmasked
  };
  shell::task<std::optional<Frame>> next_frame();
  // TLS, then the opening request is answered with 403 and the connection closed.
  shell::task<void> decline();
  // TLS, then the opening request is answered with the raw response that `respond` writes
  // from the right Sec-WebSocket-Accept value; nothing reads the client's frames after it.
  shell::task<bool> answer_upgrade(std::function<std::string(const std::string& accept)> respond);
  // Closes the TCP connection before any handshake.
  void refuse();
  shell::task<void> sleep(milliseconds d);
  // The next text message from the client, or nothing when the stream ended or time ran out.
  shell::task<std::optional<std::string>> next_text(milliseconds timeout = milliseconds(5000));
  shell::task<bool> send_text(const std::string& text);
  shell::task<bool> send_binary(const std::string& bytes);
  shell::task<bool> ping(const std::string& payload);
  // Bytes written straight to the TLS stream in one write, for frames the WebSocket layer
  // would not write: fragments, a masked frame, malformed ones, many frames at once.
  shell::task<bool> send_raw(const std::string& bytes);
  // A close frame, with a status code and reason or without one, then the closing handshake.
  shell::task<void> close(std::optional<std::uint16_t> code, const std::string& reason = "");
  // Ends the TCP connection without a close frame: an orderly FIN, or a reset.
  void drop();
  void reset();
  // A close frame written straight to the TLS stream, then the TCP connection ended without a
  // TLS close_notify and without waiting for the client's answer, as many real servers do.
  shell::task<void> close_then_drop(std::optional<std::uint16_t> code,
                                    const std::string& reason = "");
  // Waits until the client has closed or the stream is gone.
  shell::task<void> wait_gone(milliseconds timeout = milliseconds(5000));

 private:
  shell::task<bool> handshake();
  shell::task<void> read_loop();
  void log(LogEntry::Kind kind, std::string data = {}, int code = -1);
  void log_client_close();

  ScriptedServer& m_server;
  int m_index;
  Ws m_ws;
  shell::Sender<std::string> m_text_sender;
  shell::Receiver<std::string> m_texts;
  bool m_reading = false;
  bool m_gone = false;
  bool m_client_close_logged = false;
};

class ScriptedServer {
 public:
  using Script = std::function<shell::task<void>(std::shared_ptr<Session>)>;

  // With a narrow window, a client whose writes the script never reads stalls after some tens
  // of kilobytes, not after the megabytes that loopback's buffers take otherwise.
  ScriptedServer(std::shared_ptr<boost::asio::ssl::context> tls, std::vector<Script> scripts,
                 bool narrow_window = false);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string port() const { return std::to_string(m_port); }

  std::vector<LogEntry> log() const;
  // Waits until the predicate holds for the log.
  bool wait_for(const std::function<bool(const std::vector<LogEntry>&)>& pred,
                milliseconds timeout = milliseconds(5000)) const;
  // The texts the client sent, in order, with their connection index.
  std::vector<LogEntry> texts() const;
  int connections() const;

  boost::asio::ssl::context& tls() { return *m_tls; }
  void record(LogEntry entry);

 private:
  shell::task<void> accept_loop();

  std::shared_ptr<boost::asio::ssl::context> m_tls;
  std::vector<Script> m_scripts;
  boost::asio::io_context m_io;
  boost::asio::ip::tcp::acceptor m_acceptor;
  unsigned short m_port = 0;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::vector<LogEntry> m_log;
  int m_connections = 0;
  std::thread m_thread;
};

// Runs the script bodies that most tests need.
namespace scripts {
// Accepts, reads the subscription, then sends each message in turn.
ScriptedServer::Script stream(std::vector<std::string> messages, bool then_hold = true);
// Accepts, reads the subscription and closes without a status code.
ScriptedServer::Script close_after_subscription();
// Reads the subscription, waits 30 ms, ends the stream with `end` and holds the socket 2 s.
ScriptedServer::Script end_after_subscription(ScriptedServer::Script end);
}  // namespace scripts

inline const std::string confirmation = R"({"MessageType":"SubscriptionConfirmation"})";

}  // namespace ais_test
