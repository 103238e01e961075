// The stream service's WebSocket client. A reader coroutine reads the TLS stream in large pieces
// and parses every frame they hold; a writer coroutine writes what is queued. Both run on the
// relay's thread, with the relay, so nothing here needs a lock.
#include "ais/connection.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/error.hpp>
#include <shell/utf8.hpp>

namespace kavrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using shell::use_tuple;
using wsframe::Op;
using Clock = std::chrono::steady_clock;

namespace {

// A longer message fails the stream, as it would with a general WebSocket client's default.
constexpr std::size_t message_limit = 16 * 1024 * 1024;
// What one read of the TLS stream may take; TLS hands out at most a record (16 KiB) per read,
// so this only has to leave room for that after a partial frame header.
constexpr std::size_t read_size = 64 * 1024;
// Pongs answered while a write does not finish: only the latest ping gets one, so a server
// that pings in bursts costs a pong a read, and the count grows only while our writes stall,
// that is for a server that does not read.
constexpr std::size_t unwritten_pong_limit = 16 * 1024;
constexpr std::string_view unread_pongs = "the server does not read the answers to its pings";
constexpr std::string_view went_silent = "the server fell silent and did not answer a ping";

void random_bytes(unsigned char* p, std::size_t n) {
  if (::RAND_bytes(p, static_cast<int>(n)) == 1) return;
  std::random_device device;
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(device());
}

std::string base64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int written =
      ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

// The answer a server must give to the opening request's key.
std::string accept_for(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (::EVP_Digest(text.data(), text.size(), digest.data(), &size, ::EVP_sha1(), nullptr) != 1)
    return {};
  return base64(digest.data(), size);
}

std::string stream_error(std::string_view description) {
  return "Stream error: " + std::string(description);
}

beast::error_code fault_error(wsframe::Fault fault) {
  using E = websocket::error;
  switch (fault) {
    case wsframe::Fault::reserved_bits:
      return E::bad_reserved_bits;
    case wsframe::Fault::masking:
      return E::bad_masked_frame;
    case wsframe::Fault::control_fragment:
      return E::bad_control_fragment;
    case wsframe::Fault::control_size:
      return E::bad_control_size;
    case wsframe::Fault::continuation:
      return E::bad_continuation;
    case wsframe::Fault::data_frame:
      return E::bad_data_frame;
    case wsframe::Fault::length_form:
      return E::bad_size;
    case wsframe::Fault::opcode:
    case wsframe::Fault::none:
      break;
  }
  return E::bad_opcode;
}

std::string end_detail(const beast::error_code& ec) {
  // The peer went away without a close frame, with or without a TLS goodbye.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "Stream ended";
  return stream_error(ec.message());
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The opening answer must name the upgrade (RFC 6455, 4.1): Upgrade is "websocket", and
// Connection lists "Upgrade", both in any case.
beast::error_code check_upgrade_fields(const http::response<http::string_body>& response) {
  const auto upgrade = response.find(http::field::upgrade);
  if (upgrade == response.end()) return websocket::error::no_upgrade;
  if (!beast::iequals(upgrade->value(), "websocket")) return websocket::error::no_upgrade_websocket;
  const auto connection = response.find(http::field::connection);
  if (connection == response.end()) return websocket::error::no_connection;
  if (!http::token_list(connection->value()).exists("upgrade"))
    return websocket::error::no_connection_upgrade;
  return {};
}

// A field that is present but lists nothing names nothing.
bool names_something(const http::response<http::string_body>& response, http::field field) {
  const auto it = response.find(field);
  if (it == response.end()) return false;
  return it->value().find_first_not_of(" \t,") != beast::string_view::npos;
}

// The opening answer may not agree on an extension or a subprotocol, as the request offers
// none (RFC 6455, 4.1). Answers the fault, or nothing.
std::string_view unoffered(const http::response<http::string_body>& response) {
  if (names_something(response, http::field::sec_websocket_extensions))
    return "The WebSocket handshake names an extension that was not offered";
  if (names_something(response, http::field::sec_websocket_protocol))
    return "The WebSocket handshake names a subprotocol that was not offered";
  return {};
}

}  // namespace

// The frames of the stream, as the reader parses them. A message that lies whole in one read is
// handed over from the read buffer where it lies; only one that spans reads or frames is
// gathered.
class AisConnection::Reader {
 public:
  Reader(AisConnection& conn, StreamSink& sink) : m_conn(conn), m_sink(sink) {}

  bool message_start(bool text) {
    m_text = text;
    m_size = 0;
    m_view = {};
    m_gathered.clear();
    return true;
  }
  bool data(const char* p, std::size_t n) {
    m_size += n;
    if (m_size > message_limit) return fail(websocket::error::message_too_big);
    if (m_view.data() == nullptr && m_gathered.empty()) {
      m_view = std::string_view(p, n);
      return true;
    }
    keep_partial();
    m_gathered.append(p, n);
    return true;
  }
  bool message_end() {
    // A message past the limit has failed the stream; what came of it goes nowhere.
    if (m_size > message_limit) return false;
    const std::string_view message = m_view.data() != nullptr ? m_view : m_gathered;
    m_view = {};
    // Once our close is out the messages are discarded anyway, and a server that goes on
    // streaming until it answers must not grow the batch meanwhile.
    if (m_conn.m_closing) return true;
    // Binary messages count only when they are UTF-8; a text message must be.
    if (!m_sink.message(message, m_text) && m_text)
      return fail(websocket::error::bad_frame_payload);
    return true;
  }
  bool control(Op op, std::string_view body) {
    if (op == Op::ping) {
      // Answered after the read: of the pings that wait, only the latest (RFC 6455, 5.5.3).
      m_ping_len = body.size();
      std::memcpy(m_ping.data(), body.data(), body.size());
      m_ping_waits = true;
      return true;
    }
    if (op != Op::close) return true;
    std::string detail = "Stream closed by the server";
    switch (wsframe::check_close(body)) {
      case wsframe::CloseBody::bad_size:
        return fail(websocket::error::bad_close_size);
      case wsframe::CloseBody::bad_code:
        return fail(websocket::error::bad_close_code);
      case wsframe::CloseBody::bad_reason:
        return fail(websocket::error::bad_close_payload);
      case wsframe::CloseBody::valid:
        // The code itself is never shown.
        detail += ": ";
        detail += body.substr(2);
        break;
      case wsframe::CloseBody::empty:
        break;
    }
    m_conn.end(StreamEnding{std::move(detail)});
    m_conn.start_close();
    return false;
  }

  void answer_ping() {
    if (!std::exchange(m_ping_waits, false)) return;
    m_conn.answer_ping(std::string_view(m_ping.data(), m_ping_len));
  }

  // Before the read buffer is refilled: a message in progress keeps its bytes so far.
  void keep_partial() {
    if (m_view.data() == nullptr) return;
    m_gathered.assign(m_view);
    m_view = {};
  }

 private:
  bool fail(const beast::error_code& ec) {
    m_conn.end(StreamEnding{stream_error(ec.message())});
    return false;
  }

  AisConnection& m_conn;
  StreamSink& m_sink;
  bool m_text = false;
  std::size_t m_size = 0;
  std::string_view m_view;  // the message so far, where it lies in the read buffer
  std::string m_gathered;   // or gathered, once it spans reads or frames
  std::array<char, 125> m_ping{};  // the latest ping's body, while its answer waits
  std::size_t m_ping_len = 0;
  bool m_ping_waits = false;
};

AisConnection::AisConnection(const asio::any_io_executor& ex, ssl::context& tls,
                             const AisTiming& timing)
    : m_stream(ex, tls),
      m_budget(timing.connect_budget),
      m_silence_before_ping(timing.silence_before_ping),
      m_ping_answer_wait(timing.ping_answer_wait),
      m_wrote(ex, Clock::time_point::max()),
      m_write_deadline(ex),
      m_close_deadline(ex),
      m_room(ex, Clock::time_point::max()),
      m_silence(ex) {}

void AisConnection::queue(Op op, std::string_view payload, Frame kind) {
  if (m_write_error) return;
  wsframe::MaskKey key;
  random_bytes(key.data(), key.size());
  const auto frame = wsframe::client_frame(op, payload, key);
  if (kind == Frame::subscription) m_pending_subscription = true;
  if (op == Op::pong && m_pong_at != std::string::npos) {
    m_pending.replace(m_pong_at, m_pong_size, frame);
    m_queued = m_queued - m_pong_size + frame.size();
    m_pong_size = frame.size();
    return;  // the writer is on its way already
  }
  if (op == Op::pong) {
    m_pong_at = m_pending.size();
    m_pong_size = frame.size();
  }
  m_pending += frame;
  m_queued += frame.size();
  if (m_writing) return;
  m_writing = true;
  asio::co_spawn(m_stream.get_executor(), write_queued(shared_from_this()),
                 [self = shared_from_this()](std::exception_ptr e) { self->task_ended("writer", e); });
}

void AisConnection::answer_ping(std::string_view body) {
  if (m_closing) return;
  m_unwritten_pongs += wsframe::max_header + 4 + body.size();
  if (m_unwritten_pongs > unwritten_pong_limit) {
    end(StreamEnding{stream_error(unread_pongs)});
    return;
  }
  queue(Op::pong, body, Frame::control);
}

shell::task<beast::error_code> AisConnection::subscribe(std::string_view text) {
  // A subscription of any length goes out as one frame.
  queue(Op::text, text, Frame::subscription);
  const auto until = m_queued;
  while (m_written < until && !m_write_error) co_await m_wrote.async_wait(use_tuple);
  co_return m_written >= until ? beast::error_code{} : m_write_error;
}

void AisConnection::resubscribe(std::string_view text) {
  queue(Op::text, text, Frame::subscription);
}

shell::task<void> AisConnection::flushed() {
  while (m_written < m_queued && !m_write_error) co_await m_wrote.async_wait(use_tuple);
}

shell::task<void> AisConnection::write_queued(std::shared_ptr<AisConnection> self) {
  std::string chunk;
  while (!self->m_pending.empty()) {
    chunk.swap(self->m_pending);
    self->m_pending.clear();
    self->m_pong_at = std::string::npos;
    self->m_writing_subscription = std::exchange(self->m_pending_subscription, false);
    // A server that stops reading must not hold the relay's writes for ever: past the
    // deadline the write fails.
    self->m_write_deadline.expires_after(self->m_budget);
    self->m_write_deadline.async_wait([weak = self->weak_from_this()](const auto& ec) {
      if (ec) return;
      if (auto conn = weak.lock()) conn->write_failed(asio::error::timed_out);
    });
    auto [ec, n] = co_await asio::async_write(self->m_stream, asio::buffer(chunk), use_tuple);
    self->m_write_deadline.cancel();
    if (ec) self->write_failed(ec);
    if (self->m_write_error) break;
    self->m_written += chunk.size();
    self->m_unwritten_pongs = 0;
    self->m_wrote.cancel();
  }
  self->m_writing = false;
  self->m_wrote.cancel();
}

void AisConnection::write_failed(const beast::error_code& ec) {
  if (m_write_error) return;
  // A TLS stream that failed a write is of no further use; closing it ends the read too, and
  // the ending is this failure's, not the read's that follows.
  m_write_error = ec;
  m_pending.clear();
  m_pong_at = std::string::npos;
  end(StreamEnding{stream_error(ec.message()), m_writing_subscription});
  close_socket();
  m_wrote.cancel();
}

void AisConnection::task_ended(std::string_view which, std::exception_ptr e) {
  if (!e) return;
  shell::log_task_exception(which == "reader" ? "ais: stream reader" : "ais: stream writer", e);
  // The relay waits for the connection's end; a task that failed must still bring it.
  m_writing = false;
  end(StreamEnding{stream_error("the relay's " + std::string(which) + " failed")});
  close_socket();
  m_wrote.cancel();
}

void AisConnection::end(StreamEnding ending) {
  if (m_ending) return;
  m_ending = std::move(ending);
  changed();
}

void AisConnection::changed() {
  if (m_sink) m_sink->changed();
}

void AisConnection::room_made() {
  // Also reaches a wait that is about to start: its expiry is already in the past.
  m_room.expires_at(Clock::time_point::min());
}

void AisConnection::start_close() {
  if (m_closing || m_broken) return;
  m_closing = true;
  room_made();  // once our close is out, the stream is read to its end
  queue(Op::close, {}, Frame::control);
  m_close_deadline.expires_after(m_budget);
  m_close_deadline.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->close_socket();
  });
}

void AisConnection::close_socket() {
  boost::system::error_code ignored;
  m_stream.lowest_layer().close(ignored);
  m_close_deadline.cancel();
  m_silence.cancel();
}

void AisConnection::watch_silence() {
  const auto next = m_pinged ? m_pinged_at + m_ping_answer_wait : m_heard + m_silence_before_ping;
  m_silence.expires_at(next);
  m_silence.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->silence_checked();
  });
}

// The reads do not touch the timer, which would cost a change of the timer queue each, tens of
// thousands of times a second under a flood: it looks at when the last read brought bytes, and
// sleeps on until that is long enough ago.
void AisConnection::silence_checked() {
  if (m_ending || m_closing || m_broken) return;
  const auto now = Clock::now();
  // While the reader waits for room it hears nothing, whatever the server sends.
  if (m_paused) m_heard = now;
  if (m_pinged && m_heard > m_pinged_at) m_pinged = false;
  if (m_pinged) {
    if (now >= m_pinged_at + m_ping_answer_wait) {
      // Nothing more will come, and a closing handshake would only wait out its budget.
      end(StreamEnding{stream_error(went_silent)});
      close_socket();
      return;
    }
  } else if (now >= m_heard + m_silence_before_ping) {
    m_pinged = true;
    m_pinged_at = now;
    queue(Op::ping, {}, Frame::control);
  }
  watch_silence();
}

void AisConnection::start_reading(StreamSink& sink) {
  m_sink = &sink;
  m_heard = Clock::now();
  watch_silence();
  asio::co_spawn(m_stream.get_executor(), read_stream(shared_from_this(), sink),
                 [self = shared_from_this()](std::exception_ptr e) { self->task_ended("reader", e); });
}

shell::task<void> AisConnection::read_stream(std::shared_ptr<AisConnection> self,
                                             StreamSink& sink) {
  auto& conn = *self;
  Reader frames(conn, sink);
  wsframe::Reader reader(wsframe::Role::client);
  // The stream's first bytes may already have come with the handshake's response.
  const auto early = conn.m_early.cdata();
  std::vector<char> buffer(early.size() + read_size);
  std::memcpy(buffer.data(), early.data(), early.size());
  std::size_t held = early.size();
  conn.m_early = beast::flat_buffer();
  for (;;) {
    const auto fed = reader.feed(buffer.data(), held, frames);
    if (!fed.ok) conn.end(StreamEnding{stream_error(fault_error(fed.fault).message())});
    if (conn.m_ending) break;
    // What is left is at most a frame header cut short.
    frames.keep_partial();
    held -= fed.used;
    std::memmove(buffer.data(), buffer.data() + fed.used, held);
    frames.answer_ping();
    if (conn.m_ending) break;
    sink.after_read();
    while (!sink.has_room() && !conn.m_closing) {
      conn.m_paused = true;
      conn.m_room.expires_at(Clock::time_point::max());
      co_await conn.m_room.async_wait(use_tuple);
      conn.m_paused = false;
      conn.m_heard = Clock::now();
    }
    auto [ec, n] = co_await conn.m_stream.async_read_some(
        asio::buffer(buffer.data() + held, buffer.size() - held), use_tuple);
    if (ec) {
      conn.m_broken = true;
      conn.end(StreamEnding{end_detail(ec)});
      break;
    }
    held += n;
    if (n > 0) conn.m_heard = Clock::now();
  }
  if (!conn.m_broken) {
    // A close came in, answering ours or not, or the stream broke a rule: our close goes out
    // if it has not, then the TLS goodbye, within the closing budget.
    conn.start_close();
    co_await conn.flushed();
    co_await conn.m_stream.async_shutdown(use_tuple);
  }
  conn.close_socket();
  conn.m_done = true;
  conn.changed();
  conn.m_sink = nullptr;
}

shell::task<std::string> AisConnection::upgrade(const std::string& host,
                                                const std::string& target) {
  std::array<unsigned char, 16> nonce{};
  random_bytes(nonce.data(), nonce.size());
  const std::string key = base64(nonce.data(), nonce.size());
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  auto [wec, written] = co_await asio::async_write(m_stream, asio::buffer(request), use_tuple);
  if (wec) co_return wec.message();
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  // Whatever the read takes beyond the response stays in m_early: the stream's first frames.
  auto [rec, read] = co_await http::async_read(m_stream, m_early, parser, use_tuple);
  if (rec) co_return rec.message();
  const auto& response = parser.get();
  if (response.result() != http::status::switching_protocols)
    co_return beast::error_code(websocket::error::upgrade_declined).message();
  if (const auto ec = check_upgrade_fields(response)) co_return ec.message();
  if (response[http::field::sec_websocket_accept] != accept_for(key))
    co_return beast::error_code(websocket::error::bad_sec_accept).message();
  co_return std::string(unoffered(response));
}

// A watchdog closes the socket when the budget runs out, which makes whatever step is pending
// fail at once.
shell::task<std::variant<std::shared_ptr<AisConnection>, AisConnection::Failure>>
AisConnection::open(const RelayConfig& config) {
  auto ex = co_await asio::this_coro::executor;
  const auto& ep = config.endpoint;
  auto conn = std::make_shared<AisConnection>(ex, *config.tls, config.timing);
  auto resolver = std::make_shared<tcp::resolver>(ex);
  struct Watch {
    bool done = false;
    bool fired = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer watchdog(ex, config.timing.connect_budget);
  watchdog.async_wait([conn, resolver, watch](const boost::system::error_code& ec) {
    if (ec || watch->done) return;
    watch->fired = true;
    resolver->cancel();
    conn->close_socket();
  });
  auto fail_with = [&](const std::string& description)
      -> std::variant<std::shared_ptr<AisConnection>, Failure> {
    watch->done = true;
    watchdog.cancel();
    if (watch->fired) return Failure{"Connection timed out"};
    return Failure{"Connection failed: " + description};
  };
  auto fail = [&](const boost::system::error_code& ec) { return fail_with(ec.message()); };

  auto [rec, endpoints] = co_await resolver->async_resolve(ep.host, ep.port, use_tuple);
  if (rec || watch->fired) co_return fail(rec);
  auto [cec, connected] =
      co_await asio::async_connect(conn->m_stream.lowest_layer(), endpoints, use_tuple);
  if (cec || watch->fired) co_return fail(cec);

  auto& tls = conn->m_stream;
  // Server name indication (not for address literals, which it cannot carry).
  if (!is_ip_literal(ep.host) &&
      !::SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(ep.host.c_str()))) {
    co_return fail(
        beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  }
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(ep.host));
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec || watch->fired) co_return fail(hec);

  const std::string host_header = ep.port == "443" ? ep.host : ep.host + ":" + ep.port;
  const auto fault = co_await conn->upgrade(host_header, ep.path);
  if (!fault.empty() || watch->fired) co_return fail_with(fault);

  watch->done = true;
  watchdog.cancel();
  co_return conn;
}

}  // namespace kavrel
