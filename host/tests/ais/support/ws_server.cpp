/*
 * Runs a loopback WebSocket-over-TLS server on its own io_context thread, and hands each accepted
 * connection to a script as a shared Session. Sessions offer several ways through the handshakes.
 * accept() runs Beast's handshakes and a detached read loop that logs every message and queues
 * texts for next_text(). accept_raw() runs the same handshakes without a reader, so next_frame()
 * can parse bytes by hand. decline(), answer_upgrade() and refuse() cover failed upgrades, and
 * drop(), reset() and close_then_drop() end the connection abruptly. Every Session event goes
 * through ScriptedServer::record into one mutex-guarded log, which the test thread reads or waits
 * on through a condition variable.
 */
#include "ws_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace ais_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using shell::use_tuple;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The text channel is bound to the stream's executor, so the read loop's sends and next_text()'s
// waits run on the same io_context.
Session::Session(ScriptedServer& server, int index, tcp::socket socket)
    : m_server(server), m_index(index), m_ws(beast::tcp_stream(std::move(socket)), server.tls()) {
  auto [s, r] = shell::make_channel<std::string>(m_ws.get_executor());
  m_text_sender = std::move(s);
  m_texts = std::move(r);
}

void Session::log(LogEntry::Kind kind, std::string data, int code) {
  m_server.record(LogEntry{Clock::now(), m_index, kind, std::move(data), code});
}

// Runs the TLS handshake, then reads the HTTP request into a local buffer instead of letting
// async_accept read it. That way the target and headers can be logged as a request entry first,
// one "name: value" line each after the target. Any failing step logs a gone entry with the step's
// prefix and returns false.
shell::task<bool> Session::handshake() {
  auto [tec] =
      co_await m_ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (tec) {
    log(LogEntry::Kind::gone, "tls: " + tec.message());
    co_return false;
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [rec, n] = co_await http::async_read(m_ws.next_layer(), buffer, req, use_tuple);
  if (rec) {
    log(LogEntry::Kind::gone, "request: " + rec.message());
    co_return false;
  }
  std::string headers = std::string(req.target()) + "\n";
  for (const auto& f : req)
    headers += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
  log(LogEntry::Kind::request, headers);
  // Installed before the accept, so pongs answering later ping() calls are logged with their
  // payload. Other control frames are not logged here.
  m_ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) log(LogEntry::Kind::pong, std::string(payload));
  });
  auto [aec] = co_await m_ws.async_accept(req, use_tuple);
  if (aec) {
    log(LogEntry::Kind::gone, "accept: " + aec.message());
    co_return false;
  }
  co_return true;
}

// shared_from_this needs the Session to be owned by a shared_ptr, as accept_loop makes it. The
// captured self keeps the Session and its stream alive for as long as the detached read loop runs,
// even after the script returns.
shell::task<bool> Session::accept() {
  if (!co_await handshake()) co_return false;
  auto self = shared_from_this();
  m_reading = true;
  asio::co_spawn(
      m_ws.get_executor(), [self]() -> shell::task<void> { co_await self->read_loop(); },
      asio::detached);
  co_return true;
}

shell::task<bool> Session::accept_raw() {
  co_return co_await handshake();
}

// Parses one frame straight off the TLS stream, so it must only follow accept_raw(); with
// accept()'s read loop running, both would consume the same bytes. For the head bytes 0x81 0xFE,
// fin is true, the opcode is 1, and 126 means a 2-byte big-endian length follows; 0x01 0x00 gives
// 256. A length of 127 reads 8 bytes. Any short read returns nullopt.
shell::task<std::optional<Session::Frame>> Session::next_frame() {
  auto& tls = m_ws.next_layer();
  auto read = [&](std::size_t n) -> shell::task<std::optional<std::string>> {
    std::string bytes(n, '\0');
    auto [ec, got] = co_await asio::async_read(tls, asio::buffer(bytes), use_tuple);
    if (ec) co_return std::nullopt;
    co_return bytes;
  };
  auto head = co_await read(2);
  if (!head) co_return std::nullopt;
  Frame f;
  const auto b0 = static_cast<unsigned char>((*head)[0]);
  const auto b1 = static_cast<unsigned char>((*head)[1]);
  f.fin = (b0 & 0x80) != 0;
  f.opcode = b0 & 0x0F;
  std::uint64_t len = b1 & 0x7F;
  if (len >= 126) {
    auto ext = co_await read(len == 126 ? 2 : 8);
    if (!ext) co_return std::nullopt;
    len = 0;
    for (const char c : *ext) len = (len << 8) | static_cast<unsigned char>(c);
  }
  // With no mask bit, the four zero bytes make the XOR below leave the payload unchanged.
  std::string mask(4, '\0');
  if (b1 & 0x80) {
    auto m = co_await read(4);
    if (!m) co_return std::nullopt;
    mask = *m;
  }
  auto payload = co_await read(static_cast<std::size_t>(len));
  if (!payload) co_return std::nullopt;
  for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] ^= mask[i % 4];
  f.payload = std::move(*payload);
  co_return f;
}

// Runs until the stream fails. A close from the client logs a client_close entry, and any other
// error logs gone. Each message is logged by type, and only texts are queued for next_text(). The
// buffer is emptied after each message so the next read starts clean.
shell::task<void> Session::read_loop() {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await m_ws.async_read(buffer, use_tuple);
    if (ec) {
      if (ec == websocket::error::closed)
        log_client_close();
      else
        log(LogEntry::Kind::gone, ec.message());
      break;
    }
    auto data = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (m_ws.got_text()) {
      log(LogEntry::Kind::text, data);
      m_text_sender.send(std::move(data));
    } else {
      log(LogEntry::Kind::binary, data);
    }
  }
  // m_gone is set only here, so wait_gone() only sees a closed stream after accept() started this
  // loop.
  m_gone = true;
  m_text_sender = shell::Sender<std::string>();  // ends next_text()
}

// Answers the opening request with 403 and body "no". It then closes the TCP socket without a TLS
// close_notify. A TLS or read error just returns, and nothing is logged.
shell::task<void> Session::decline() {
  auto [tec] =
      co_await m_ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (tec) co_return;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [rec, n] = co_await http::async_read(m_ws.next_layer(), buffer, req, use_tuple);
  if (rec) co_return;
  http::response<http::string_body> res{http::status::forbidden, req.version()};
  res.set(http::field::content_type, "text/plain");
  res.body() = "no";
  res.prepare_payload();
  co_await http::async_write(m_ws.next_layer(), res, use_tuple);
  beast::get_lowest_layer(m_ws).close();
}

namespace {

// Appends the fixed GUID of the WebSocket handshake to the client's key, takes SHA-1 and
// base64-encodes it. For the 20-byte digest, the buffer is 4*((20+2)/3)+1 = 29 bytes;
// EVP_EncodeBlock writes 28 characters plus a NUL and returns 28, and the resize drops the NUL.
std::string sec_websocket_accept(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out(4 * ((sizeof digest + 2) / 3) + 1, '\0');
  const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                                  static_cast<int>(sizeof digest));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// Only the target is logged, not the headers. The response is whatever respond builds from the
// computed accept value, written raw, and its result is the write's success.
shell::task<bool> Session::answer_upgrade(
    std::function<std::string(const std::string& accept)> respond) {
  auto [tec] =
      co_await m_ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (tec) co_return false;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [rec, n] = co_await http::async_read(m_ws.next_layer(), buffer, req, use_tuple);
  if (rec) co_return false;
  log(LogEntry::Kind::request, std::string(req.target()) + "\n");
  co_return co_await send_raw(respond(sec_websocket_accept(req[http::field::sec_websocket_key])));
}

void Session::refuse() {
  beast::get_lowest_layer(m_ws).close();
}

shell::task<void> Session::sleep(milliseconds d) {
  asio::steady_timer t(m_ws.get_executor(), d);
  co_await t.async_wait(use_tuple);
}

// Checks the queue before waiting, so a text that has already arrived returns at once. Otherwise
// it waits for either a new item or the timer, then polls again. The expiry test ends the loop
// once the timeout has passed, even if the wake-up came from the timer.
shell::task<std::optional<std::string>> Session::next_text(milliseconds timeout) {
  asio::steady_timer t(m_ws.get_executor(), timeout);
  std::string v;
  for (;;) {
    switch (m_texts.try_recv(v)) {
      case shell::Receiver<std::string>::Poll::value:
        co_return v;
      case shell::Receiver<std::string>::Poll::closed:
        co_return std::nullopt;
      case shell::Receiver<std::string>::Poll::empty:
        break;
    }
    if (Clock::now() >= t.expiry()) co_return std::nullopt;
    co_await (m_texts.ready() || t.async_wait(use_tuple));
  }
}

shell::task<bool> Session::send_text(const std::string& text) {
  m_ws.text(true);
  auto [ec, n] = co_await m_ws.async_write(asio::buffer(text), use_tuple);
  co_return !ec;
}

shell::task<bool> Session::send_binary(const std::string& bytes) {
  m_ws.binary(true);
  auto [ec, n] = co_await m_ws.async_write(asio::buffer(bytes), use_tuple);
  co_return !ec;
}

shell::task<bool> Session::ping(const std::string& payload) {
  auto [ec] = co_await m_ws.async_ping(websocket::ping_data(payload.c_str()), use_tuple);
  co_return !ec;
}

shell::task<bool> Session::send_raw(const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(m_ws.next_layer(), asio::buffer(bytes), use_tuple);
  co_return !ec;
}

shell::task<void> Session::close(std::optional<std::uint16_t> code, const std::string& reason) {
  websocket::close_reason cr;
  if (code) {
    cr.code = *code;
    cr.reason = websocket::reason_string(reason.data(), reason.size());
  }
  auto [ec] = co_await m_ws.async_close(cr, use_tuple);
  // The client's answer may have been read here rather than by the read loop.
  if (!ec) log_client_close();
}

// Both the read loop and close() may see the client's close frame. The flag makes sure only one
// client_close entry is written, with the reason and code Beast recorded.
void Session::log_client_close() {
  if (m_client_close_logged) return;
  m_client_close_logged = true;
  const auto& r = m_ws.reason();
  log(LogEntry::Kind::client_close, std::string(r.reason.data(), r.reason.size()), r.code);
}

// Errors are collected and ignored, so calling this on an already closed socket does nothing
// harmful. The shutdown sends an orderly FIN before the close.
void Session::drop() {
  boost::system::error_code ec;
  auto& sock = beast::get_lowest_layer(m_ws).socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

// Builds an unmasked close frame by hand. For code 1000 and reason "bye", the payload is 0x03 0xE8
// 'b' 'y' 'e', and the frame is 0x88 0x05 followed by those five bytes. The payload length goes in
// the single 7-bit length byte, with no extended length.
shell::task<void> Session::close_then_drop(std::optional<std::uint16_t> code,
                                           const std::string& reason) {
  std::string payload;
  if (code) {
    payload += static_cast<char>(*code >> 8);
    payload += static_cast<char>(*code & 0xFF);
    payload += reason;
  }
  std::string frame;
  frame += static_cast<char>(0x88);  // FIN, close; a server's frames are not masked
  frame += static_cast<char>(payload.size());
  frame += payload;
  co_await asio::async_write(m_ws.next_layer(), asio::buffer(frame), use_tuple);
  drop();
}

// Linger on with zero time makes close() send a TCP RST instead of a FIN.
void Session::reset() {
  boost::system::error_code ec;
  auto& sock = beast::get_lowest_layer(m_ws).socket();
  sock.set_option(asio::socket_base::linger(true, 0), ec);
  sock.close(ec);
}

// Polls every 5 ms, so it returns at most about one poll after the read loop ends or the timeout
// passes, whichever comes first.
shell::task<void> Session::wait_gone(milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!m_gone && Clock::now() < end) co_await sleep(milliseconds(5));
}

// Binding to port 0 lets the kernel pick a free port, which is read back as m_port. The accept
// loop is spawned before the thread starts running the io_context, so it is ready for the first
// connection.
ScriptedServer::ScriptedServer(std::shared_ptr<asio::ssl::context> tls, std::vector<Script> scripts,
                               bool narrow_window)
    : m_tls(std::move(tls)), m_scripts(std::move(scripts)), m_acceptor(m_io) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  m_acceptor.open(endpoint.protocol());
  if (narrow_window) {
    // Both are settled in the TCP handshake, from what the listening socket has then: a small
    // receive buffer fixes the window, and a small segment keeps the client's send buffer,
    // which the kernel sizes from a few segments, from taking megabytes.
    m_acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    m_acceptor.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_MAXSEG>(536));
  }
  m_acceptor.bind(endpoint);
  m_acceptor.listen();
  m_port = m_acceptor.local_endpoint().port();
  asio::co_spawn(m_io, accept_loop(), asio::detached);
  m_thread = std::thread([this] { m_io.run(); });
}

// stop() ends run() on the server thread even with sessions still pending, and the join waits for
// that thread before the members it uses are destroyed.
ScriptedServer::~ScriptedServer() {
  m_io.stop();
  m_thread.join();
}

// Indices are taken under the mutex because connections() reads the count from the test thread.
// With no scripts, the session's only owner goes out of scope at the continue, so the connection
// is accepted and logged but then discarded.
shell::task<void> ScriptedServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await m_acceptor.async_accept(use_tuple);
    if (ec) co_return;
    int index;
    {
      std::lock_guard l(m_mutex);
      index = m_connections++;
    }
    auto session = std::make_shared<Session>(*this, index, std::move(socket));
    record(LogEntry{Clock::now(), index, LogEntry::Kind::connected, {}, -1});
    if (m_scripts.empty()) continue;
    // The index is clamped to the last script. With two scripts, connection 0 runs script 0, and
    // connections 1, 2 and 3 all run script 1.
    auto script =
        m_scripts[std::min<std::size_t>(static_cast<std::size_t>(index), m_scripts.size() - 1)];
    asio::co_spawn(
        m_io, [script, session]() -> shell::task<void> { co_await script(session); },
        asio::detached);
  }
}

// The notification comes after the lock is released, so woken waiters can take the mutex at once
// to re-check their predicates.
void ScriptedServer::record(LogEntry entry) {
  {
    std::lock_guard l(m_mutex);
    m_log.push_back(std::move(entry));
  }
  m_cv.notify_all();
}

std::vector<LogEntry> ScriptedServer::log() const {
  std::lock_guard l(m_mutex);
  return m_log;
}

// The predicate runs under the mutex on every wake-up, so it must not call log() or anything else
// that takes the lock. It returns the predicate's last result, which is false on timeout.
bool ScriptedServer::wait_for(const std::function<bool(const std::vector<LogEntry>&)>& pred,
                              milliseconds timeout) const {
  std::unique_lock l(m_mutex);
  return m_cv.wait_for(l, timeout, [&] { return pred(m_log); });
}

std::vector<LogEntry> ScriptedServer::texts() const {
  std::vector<LogEntry> out;
  for (const auto& e : log())
    if (e.kind == LogEntry::Kind::text) out.push_back(e);
  return out;
}

int ScriptedServer::connections() const {
  std::lock_guard l(m_mutex);
  return m_connections;
}

namespace scripts {

// The first text is taken to be the subscription and is discarded. A failed send ends the script.
// With then_hold, it keeps the session until the client goes or 60 s pass.
ScriptedServer::Script stream(std::vector<std::string> messages, bool then_hold) {
  return [messages, then_hold](std::shared_ptr<Session> s) -> shell::task<void> {
    if (!co_await s->accept()) co_return;
    if (!co_await s->next_text()) co_return;
    for (const auto& m : messages)
      if (!co_await s->send_text(m)) co_return;
    if (then_hold) co_await s->wait_gone(milliseconds(60000));
  };
}

ScriptedServer::Script close_after_subscription() {
  return [](std::shared_ptr<Session> s) -> shell::task<void> {
    if (!co_await s->accept()) co_return;
    if (!co_await s->next_text()) co_return;
    co_await s->close(std::nullopt);
  };
}

// The final two-second sleep keeps the captured shared_ptr, and so the socket, alive after end
// runs, so the client sees only what end did.
ScriptedServer::Script end_after_subscription(ScriptedServer::Script end) {
  return [end = std::move(end)](std::shared_ptr<Session> s) -> shell::task<void> {
    if (!co_await s->accept() || !co_await s->next_text()) co_return;
    co_await s->sleep(std::chrono::milliseconds(30));
    co_await end(s);
    co_await s->sleep(std::chrono::milliseconds(2000));
  };
}

}  // namespace scripts

}  // namespace ais_test
