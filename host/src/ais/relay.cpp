// The relay task: one coroutine owns the connection, the batch and the counters. A second
// coroutine reads the TLS stream in large pieces and parses every WebSocket frame they hold,
// copying each message from the read buffer straight into the batch. Both run on the relay's
// own thread, so they never touch the stream or the batch at the same time.
#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/error.hpp>
#include <shell/utf8.hpp>

#include "ais/ais.hpp"
#include "lib/wsframe.hpp"

namespace kavrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using shell::use_tuple;
using wsframe::Op;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// A longer message fails the stream, as it would with a general WebSocket client's default.
constexpr std::size_t message_limit = 16 * 1024 * 1024;
// What one read of the TLS stream may take; TLS hands out at most a record (16 KiB) per read,
// so this only has to leave room for that after a partial frame header.
constexpr std::size_t read_size = 64 * 1024;
// How often a relay waiting for a batch to come back from the windows looks again.
constexpr auto delivery_poll = std::chrono::milliseconds(5);

std::string connecting_detail() {
  return "Connecting to " + std::string(ais_service) + "\u2026";
}

std::string kept_closing_detail() {
  return std::string(ais_service) +
         " kept closing the connection before confirming the subscription. Check the API key in "
         "Settings (keys can take a few minutes to activate).";
}

void emit_quietly(const AisEmit& emit, std::string_view event, shell::JsonText payload) {
  try {
    if (emit) emit(event, std::move(payload));
  } catch (...) {
    // A window that cannot take the event must not stop the relay.
  }
}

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

std::string stream_error(const beast::error_code& ec) {
  return "Stream error: " + ec.message();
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

// The status codes a close frame may carry on the wire.
bool is_valid_close_code(unsigned code) {
  if (code >= 1000 && code <= 1013) return code < 1004 || code > 1006;
  return code >= 3000 && code <= 4999;
}

using TlsStream = ssl::stream<tcp::socket>;

// The connection: the TLS stream, the bytes its opening handshake read past the response, and
// the frames going out. Those are few (subscriptions, pongs, one close) and go out in the order
// they were queued, one write at a time.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const asio::any_io_executor& ex, ssl::context& tls, Clock::duration close_budget)
      : stream(ex, tls),
        m_wrote(ex, Clock::time_point::max()),
        m_close_deadline(ex),
        m_close_budget(close_budget) {}

  TlsStream stream;
  beast::flat_buffer early;
  bool closing = false;  // our close frame is queued
  bool broken = false;   // reading failed or ended; nothing more comes in

  // Masks and queues one frame; the writer takes it in turn.
  void queue(Op op, std::string_view payload) {
    if (m_write_error) return;
    wsframe::MaskKey key;
    random_bytes(key.data(), key.size());
    const auto frame = wsframe::client_frame(op, payload, key);
    m_pending += frame;
    m_queued += frame.size();
    if (m_writing) return;
    m_writing = true;
    asio::co_spawn(stream.get_executor(), write_queued(shared_from_this()), asio::detached);
  }

  // Queues a frame and waits until it is written.
  shell::task<beast::error_code> send(Op op, std::string_view payload) {
    queue(op, payload);
    const auto until = m_queued;
    while (m_written < until && !m_write_error) co_await m_wrote.async_wait(use_tuple);
    co_return m_written >= until ? beast::error_code{} : m_write_error;
  }

  shell::task<void> flushed() {
    while (m_written < m_queued && !m_write_error) co_await m_wrote.async_wait(use_tuple);
  }

  // Our close, without a status code. The closing handshake gets the connect budget; past it
  // the socket is closed, which ends whatever still waits on it.
  void start_close() {
    if (closing) return;
    closing = true;
    queue(Op::close, {});
    m_close_deadline.expires_after(m_close_budget);
    m_close_deadline.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->close_socket();
    });
  }

  void close_socket() {
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
    m_close_deadline.cancel();
  }

 private:
  static shell::task<void> write_queued(std::shared_ptr<Connection> self) {
    std::string chunk;
    while (!self->m_pending.empty()) {
      chunk.swap(self->m_pending);
      self->m_pending.clear();
      auto [ec, n] = co_await asio::async_write(self->stream, asio::buffer(chunk), use_tuple);
      if (ec) {
        // A TLS stream that failed a write is of no further use; closing it ends the read too.
        self->m_write_error = ec;
        self->m_pending.clear();
        self->close_socket();
        break;
      }
      self->m_written += chunk.size();
      self->m_wrote.cancel();
    }
    self->m_writing = false;
    self->m_wrote.cancel();
  }

  std::string m_pending;
  bool m_writing = false;
  beast::error_code m_write_error;
  std::uint64_t m_queued = 0;
  std::uint64_t m_written = 0;
  asio::steady_timer m_wrote;  // never expires: cancelled to wake those waiting on writes
  asio::steady_timer m_close_deadline;
  Clock::duration m_close_budget;
};

std::string end_detail(const beast::error_code& ec) {
  // The peer went away without a close frame, with or without a TLS goodbye.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "Stream ended";
  return stream_error(ec);
}

// Batch texts come back here once every window has them, so the next batch but one is written
// into pages that are already mapped instead of tens of fresh megabytes each tick. One spare is
// kept: with the batch in progress and the one being delivered, that is all a steady stream
// needs. The pool also knows whether the batch handed out last is still out, which paces the
// relay to the slowest window.
struct BatchPool {
  std::mutex mutex;
  std::optional<std::string> spare;
  // The number of the batch still out, or 0. A batch given up on may come back later; it
  // then finds a newer number here and leaves it alone.
  std::atomic<std::uint64_t> out{0};
  std::uint64_t handed = 0;  // the relay's thread only
  Clock::time_point handed_at;

  std::string get() {
    std::lock_guard l(mutex);
    std::string s = spare ? std::move(*spare) : std::string();
    spare.reset();
    s.clear();
    return s;
  }
  // A handle that gives the text back to the pool when the last holder lets go.
  static std::shared_ptr<const std::string> hand_out(const std::shared_ptr<BatchPool>& pool,
                                                     std::string text) {
    const std::uint64_t number = ++pool->handed;
    pool->out.store(number);
    pool->handed_at = Clock::now();
    std::weak_ptr<BatchPool> weak = pool;
    return std::shared_ptr<const std::string>(
        new std::string(std::move(text)), [weak, number](const std::string* p) {
          std::unique_ptr<std::string> owned(const_cast<std::string*>(p));
          if (auto pool = weak.lock()) {
            {
              std::lock_guard l(pool->mutex);
              if (!pool->spare) pool->spare = std::move(*owned);
            }
            std::uint64_t expected = number;
            pool->out.compare_exchange_strong(expected, 0);
          }
        });
  }
  // Whether the batch handed out last is still with the windows; past `wait` it no longer
  // counts as out.
  bool delivering(Clock::duration wait) {
    if (out.load() == 0) return false;
    if (Clock::now() - handed_at < wait) return true;
    out.store(0);
    return false;
  }
};

// The batch in progress: the value of the batch event's payload, a JSON string, built as the
// messages arrive. It goes to the windows unescaped, so each message is copied from the read
// buffer once; the confirmation marker is looked for only until it is found.
struct Batch {
  std::shared_ptr<BatchPool> pool = std::make_shared<BatchPool>();
  // "[" and the messages so far, joined with ","; "]" ends it at the flush.
  std::string text;
  std::size_t messages = 0;
  bool holds_marker = false;

  // False, with nothing appended, for a message that is not UTF-8.
  bool append(std::string_view message, bool look_for_marker) {
    if (!shell::is_valid_utf8(message)) return false;
    if (look_for_marker && !holds_marker &&
        message.find(ais_confirmation_marker) != std::string_view::npos)
      holds_marker = true;
    text += messages == 0 ? '[' : ',';
    text.append(message);
    ++messages;
    return true;
  }
  // Ends the text and hands it over, to be given back once delivered.
  std::shared_ptr<const std::string> take() {
    text += ']';
    const std::size_t size = text.size();
    auto done = BatchPool::hand_out(pool, std::move(text));
    text = pool->get();
    // Growing a buffer copies it into fresh pages, and first writes to a page are what a batch
    // costs most on a virtual machine: the next one gets room for twice this batch unless it
    // already has half as much again, so that a steady stream settles on two buffers that
    // never grow. Room that is never written takes no memory.
    if (text.capacity() < size + size / 2) text.reserve(2 * size);
    messages = 0;
    holds_marker = false;
    return done;
  }
};

// What the reader hands to the relay. Both run on the relay's thread, so nothing here needs a
// lock. Messages do not wake the relay: they only matter at the next tick, which takes them all
// in arrival order. A batch that may go out before its tick and the end of reading do wake it,
// through its wait timer.
struct Inbox {
  Inbox(const asio::any_io_executor& ex, std::size_t backlog_limit)
      : wake(ex), backlog_limit(backlog_limit) {}
  Batch batch;
  bool confirmed = false;          // the relay's flag, so the reader stops looking
  std::optional<std::string> end;  // the status detail, once the stream has ended
  bool done = false;               // the reader has finished with the connection
  asio::steady_timer wake;         // the relay's wait
  std::size_t backlog_limit;
  void ring() {
    // Also reaches a wait that is about to start: its expiry is already in the past.
    wake.expires_at(Clock::time_point::min());
  }
  bool pressed = false;  // the last batch went out full
  bool full() const { return batch.text.size() >= backlog_limit; }
  // The batch goes out before its tick (see the relay's loop).
  bool early() const { return full() || (pressed && batch.messages > 0); }
  // The previous batch is still out and this one is as large as it may grow meanwhile.
  bool backlogged() const { return full() && batch.pool->out.load() != 0; }
};

// The frames of the stream, as the reader parses them. A message that lies whole in one read is
// appended from the read buffer where it lies; only one that spans reads or frames is gathered.
class FrameSink {
 public:
  FrameSink(Connection& conn, Inbox& inbox) : m_conn(conn), m_inbox(inbox) {}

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
    const std::string_view message = m_view.data() != nullptr ? m_view : m_gathered;
    m_view = {};
    // Once our close is out the batch is discarded anyway, and a server that goes on
    // streaming until it answers must not grow it meanwhile.
    if (m_conn.closing) return true;
    // Binary messages count only when they are UTF-8; a text message must be.
    if (!m_inbox.batch.append(message, !m_inbox.confirmed) && m_text)
      return fail(websocket::error::bad_frame_payload);
    return true;
  }
  bool control(Op op, std::string_view body) {
    if (op == Op::ping) {
      if (!m_conn.closing) m_conn.queue(Op::pong, body);
      return true;
    }
    if (op != Op::close) return true;
    if (body.size() == 1) return fail(websocket::error::bad_close_size);
    std::string detail = "Stream closed by the server";
    if (body.size() >= 2) {
      const unsigned code =
          (static_cast<unsigned char>(body[0]) << 8u) | static_cast<unsigned char>(body[1]);
      if (!is_valid_close_code(code)) return fail(websocket::error::bad_close_code);
      const auto reason = body.substr(2);
      if (!shell::is_valid_utf8(reason)) return fail(websocket::error::bad_close_payload);
      // The code itself is never shown.
      detail += ": ";
      detail += reason;
    }
    m_end = std::move(detail);
    m_conn.start_close();
    return false;
  }

  // Before the read buffer is refilled: a message in progress keeps its bytes so far.
  void keep_partial() {
    if (m_view.data() == nullptr) return;
    m_gathered.assign(m_view);
    m_view = {};
  }
  // The status detail once the stream is to end: a close came in or the stream broke a rule.
  const std::optional<std::string>& end() const { return m_end; }

 private:
  bool fail(const beast::error_code& ec) {
    m_end = stream_error(ec);
    return false;
  }

  Connection& m_conn;
  Inbox& m_inbox;
  bool m_text = false;
  std::size_t m_size = 0;
  std::string_view m_view;  // the message so far, where it lies in the read buffer
  std::string m_gathered;   // or gathered, once it spans reads or frames
  std::optional<std::string> m_end;
};

shell::task<void> read_frames(std::shared_ptr<Connection> conn, std::shared_ptr<Inbox> inbox) {
  FrameSink sink(*conn, *inbox);
  wsframe::Reader reader(wsframe::Role::client);
  // The stream's first bytes may already have come with the handshake's response.
  const auto early = conn->early.cdata();
  std::vector<char> buffer(early.size() + read_size);
  std::memcpy(buffer.data(), early.data(), early.size());
  std::size_t held = early.size();
  conn->early = beast::flat_buffer();
  std::string detail;
  for (;;) {
    const auto fed = reader.feed(buffer.data(), held, sink);
    if (!fed.ok) {
      detail = stream_error(fault_error(fed.fault));
      break;
    }
    if (sink.end()) {
      detail = *sink.end();
      break;
    }
    // What is left is at most a frame header cut short.
    sink.keep_partial();
    held -= fed.used;
    std::memmove(buffer.data(), buffer.data() + fed.used, held);
    if (inbox->early()) inbox->ring();
    // Nothing tells this thread when a window lets go of a batch, so the pause looks again
    // every few milliseconds. Once our close is out, the stream is read to its end.
    while (inbox->backlogged() && !conn->closing) {
      asio::steady_timer pause(co_await asio::this_coro::executor, delivery_poll);
      co_await pause.async_wait(use_tuple);
    }
    auto [ec, n] = co_await conn->stream.async_read_some(
        asio::buffer(buffer.data() + held, buffer.size() - held), use_tuple);
    if (ec) {
      conn->broken = true;
      detail = end_detail(ec);
      break;
    }
    held += n;
  }
  if (!inbox->end) {
    inbox->end = std::move(detail);
    inbox->ring();
  }
  if (!conn->broken) {
    // A close came in, answering ours or not, or the stream broke a rule: our close goes out
    // if it has not, then the TLS goodbye, within the closing budget.
    conn->start_close();
    co_await conn->flushed();
    co_await conn->stream.async_shutdown(use_tuple);
  }
  conn->close_socket();
  inbox->done = true;
  inbox->ring();
}

struct ConnectFailure {
  std::string detail;
};

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The WebSocket opening request and its response. Whatever the response's read took beyond it
// stays in `conn.early`: those are the stream's first frames.
shell::task<beast::error_code> upgrade(Connection& conn, const std::string& host,
                                       const std::string& target) {
  std::array<unsigned char, 16> nonce{};
  random_bytes(nonce.data(), nonce.size());
  const std::string key = base64(nonce.data(), nonce.size());
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  auto [wec, written] = co_await asio::async_write(conn.stream, asio::buffer(request), use_tuple);
  if (wec) co_return wec;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  auto [rec, read] = co_await http::async_read(conn.stream, conn.early, parser, use_tuple);
  if (rec) co_return rec;
  const auto& response = parser.get();
  if (response.result() != http::status::switching_protocols)
    co_return websocket::error::upgrade_declined;
  if (response[http::field::sec_websocket_accept] != accept_for(key))
    co_return websocket::error::bad_sec_accept;
  co_return beast::error_code{};
}

// TCP, TLS and the WebSocket opening handshake under one deadline. A watchdog closes the
// socket when the budget runs out, which makes whatever step is pending fail at once.
shell::task<std::variant<std::shared_ptr<Connection>, ConnectFailure>> open_connection(
    const RelayConfig& config) {
  auto ex = co_await asio::this_coro::executor;
  const auto& ep = config.endpoint;
  // The closing handshake gets the same budget, so a silent server cannot hold up a stop for
  // long.
  auto conn = std::make_shared<Connection>(ex, *config.tls, config.timing.connect_budget);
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
  auto fail = [&](const boost::system::error_code& ec)
      -> std::variant<std::shared_ptr<Connection>, ConnectFailure> {
    watch->done = true;
    watchdog.cancel();
    if (watch->fired) return ConnectFailure{"Connection timed out"};
    return ConnectFailure{"Connection failed: " + ec.message()};
  };

  auto [rec, endpoints] = co_await resolver->async_resolve(ep.host, ep.port, use_tuple);
  if (rec || watch->fired) co_return fail(rec);
  auto [cec, connected] =
      co_await asio::async_connect(conn->stream.lowest_layer(), endpoints, use_tuple);
  if (cec || watch->fired) co_return fail(cec);

  auto& tls = conn->stream;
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
  const auto wec = co_await upgrade(*conn, host_header, ep.path);
  if (wec || watch->fired) co_return fail(wec);

  watch->done = true;
  watchdog.cancel();
  co_return conn;
}

// The relay's whole state; its coroutines all run inside the one relay task.
class Relay {
 public:
  Relay(AisEmit emit, std::shared_ptr<const RelayConfig> config, std::string key,
        std::vector<Box> boxes, shell::Receiver<AisControl> control)
      : m_emit(std::move(emit)),
        m_config(std::move(config)),
        m_key(std::move(key)),
        m_boxes(std::move(boxes)),
        m_control(std::move(control)),
        m_rng(std::random_device{}()) {}

  shell::task<void> run() {
    const auto& timing = m_config->timing;
    for (;;) {
      if (m_unconfirmed > 3) {
        // Close the channel first, so a start that follows this status always finds the
        // relay gone and starts a new one instead of handing its boxes to a dying task.
        m_control = shell::Receiver<AisControl>();
        status("error", kept_closing_detail());
        co_return;
      }
      status("connecting", connecting_detail());
      auto opened = co_await open_connection(*m_config);
      if (auto* failure = std::get_if<ConnectFailure>(&opened)) {
        status("error", failure->detail);
      } else {
        auto conn = std::get<std::shared_ptr<Connection>>(std::move(opened));
        const auto text = ais_subscription_message(m_key, m_boxes);
        // A subscription of any length goes out as one frame.
        const auto ec = co_await conn->send(Op::text, text);
        if (!ec) {
          const auto left = co_await serve(conn);
          if (left.stopped) {
            status("closed", "Stopped");
            co_return;
          }
          m_unconfirmed = left.confirmed ? 0 : m_unconfirmed + 1;
        }
      }
      if (!co_await ais_backoff_wait(m_attempts, m_control, m_boxes, timing)) {
        status("closed", "Stopped");
        co_return;
      }
    }
  }

 private:
  struct Left {
    bool stopped = false;
    bool confirmed = false;
  };
  enum class Source { end, control, tick };
  enum class Ticked { done, waiting, lost };

  struct Served {
    std::optional<std::vector<Box>> pending;
    Clock::time_point last_subscription;
    bool confirmed = false;
    bool status_owed = false;  // batches went out since the last status
  };

  shell::task<Left> serve(std::shared_ptr<Connection> conn) {
    auto ex = co_await asio::this_coro::executor;
    const auto& timing = m_config->timing;
    auto inbox = std::make_shared<Inbox>(ex, m_config->backlog_limit);
    asio::co_spawn(ex, read_frames(conn, inbox), [](std::exception_ptr) {});

    Served s;
    s.last_subscription = Clock::now();
    auto next_tick = Clock::now();
    std::array<Source, 3> order{Source::end, Source::control, Source::tick};
    std::optional<bool> stopped;  // set once the connection is left

    while (!stopped) {
      std::shuffle(order.begin(), order.end(), m_rng);
      bool acted = false;
      bool waiting = false;
      for (const auto source : order) {
        if (source == Source::end) {
          if (!inbox->end) continue;
          acted = true;
          status("error", *inbox->end);
          stopped = false;
        } else if (source == Source::control) {
          AisControl c;
          const auto poll = m_control.try_recv(c);
          if (poll == shell::Receiver<AisControl>::Poll::empty) continue;
          acted = true;
          if (poll == shell::Receiver<AisControl>::Poll::closed ||
              std::holds_alternative<AisControl::Stop>(c.value)) {
            stopped = true;
          } else {
            s.pending = std::move(std::get<AisControl::Boxes>(c.value).boxes);
          }
        } else {
          // A batch that reaches its limit goes out without waiting for the tick, and so does
          // the one after it, once that is back: while the stream outpaces the pages, each
          // batch goes out as soon as they have taken the one before it, and the last of a
          // flood, gathered while the pages took the one before, does not wait for a tick.
          const bool due = Clock::now() >= next_tick;
          if (!due && !inbox->early()) continue;
          const auto ticked = co_await tick(*conn, s, *inbox, due);
          // A tick whose batch waits for the previous one is taken again once that is back.
          if (ticked == Ticked::waiting) {
            waiting = true;
            continue;
          }
          acted = true;
          // Missed ticks are made up back to back.
          if (due) next_tick += timing.tick;
          if (ticked == Ticked::lost) stopped = false;
        }
        break;
      }
      if (stopped || acted) continue;
      inbox->wake.expires_at(waiting ? Clock::now() + delivery_poll : next_tick);
      co_await (m_control.ready() || inbox->wake.async_wait(use_tuple));
    }

    if (!inbox->done && !conn->broken) conn->start_close();
    // The reader ends once the stream is closed; wait for it so nothing outlives the leave.
    while (!inbox->done) {
      inbox->wake.expires_at(Clock::time_point::max());
      co_await inbox->wake.async_wait(use_tuple);
    }
    co_return Left{*stopped, s.confirmed};
  }

  shell::task<Ticked> tick(Connection& conn, Served& s, Inbox& inbox, bool due) {
    if (s.pending && Clock::now() - s.last_subscription >= m_config->timing.resubscribe_gap) {
      m_boxes = std::move(*s.pending);
      s.pending.reset();
      const auto text = ais_subscription_message(m_key, m_boxes);
      if (co_await conn.send(Op::text, text)) co_return Ticked::lost;
      s.last_subscription = Clock::now();
    }
    auto& batch = inbox.batch;
    if (batch.messages == 0) {
      if (due && s.status_owed) open_status(s);
      co_return Ticked::done;
    }
    if (batch.pool->delivering(m_config->timing.delivery_wait)) co_return Ticked::waiting;
    if (!s.confirmed && batch.holds_marker) s.confirmed = inbox.confirmed = true;
    inbox.pressed = inbox.full();
    m_messages += batch.messages;
    emit_quietly(m_emit, ais_batch_event, shell::JsonText{batch.take(), true});
    m_attempts = 0;
    // A full batch carries no status of its own: each would cost every page a repaint, many
    // times a second under a flood. The next batch that does not fill, or the next tick,
    // carries the count.
    if (inbox.pressed)
      s.status_owed = true;
    else
      open_status(s);
    co_return Ticked::done;
  }

  void open_status(Served& s) {
    s.status_owed = false;
    status("open", std::to_string(m_boxes.size()) + " areas");
  }

  void status(std::string_view state, std::string_view detail) {
    emit_ais_status(m_emit, state, detail, m_messages);
  }

  AisEmit m_emit;
  std::shared_ptr<const RelayConfig> m_config;
  std::string m_key;
  std::vector<Box> m_boxes;
  shell::Receiver<AisControl> m_control;
  std::minstd_rand m_rng;
  std::uint64_t m_messages = 0;
  std::uint32_t m_attempts = 0;
  std::uint32_t m_unconfirmed = 0;
};

shell::task<void> run_relay(AisEmit emit, std::shared_ptr<const RelayConfig> config,
                            std::string key, std::vector<Box> boxes,
                            shell::Receiver<AisControl> control) {
  Relay relay(std::move(emit), std::move(config), std::move(key), std::move(boxes),
              std::move(control));
  co_await relay.run();
}

}  // namespace

void emit_ais_status(const AisEmit& emit, std::string_view state, std::string_view detail,
                     std::uint64_t messages) {
  shell::json payload = shell::json::object();
  payload["state"] = state;
  payload["detail"] = detail;
  payload["messages"] = messages;
  // A detail is the service's or the client's text; should one ever hold bytes that are not
  // UTF-8, the page gets U+FFFD rather than the relay an exception.
  emit_quietly(emit, ais_status_event,
               shell::JsonText{std::make_shared<const std::string>(
                   payload.dump(-1, ' ', false, shell::json::error_handler_t::replace))});
}

shell::task<bool> ais_backoff_wait(std::uint32_t& attempt, shell::Receiver<AisControl>& control,
                                   std::vector<Box>& boxes, const AisTiming& timing) {
  attempt = std::min<std::uint32_t>(attempt + 1, 8);
  const auto delay = ais_backoff_delay(attempt, timing);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t jitter = ns < 0 ? 0 : static_cast<std::uint64_t>(ns % 1'000'000'000);
  const auto deadline = Clock::now() + ais_backoff_pick(delay, jitter);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    AisControl c;
    switch (control.try_recv(c)) {
      case shell::Receiver<AisControl>::Poll::closed:
        co_return false;
      case shell::Receiver<AisControl>::Poll::value:
        if (std::holds_alternative<AisControl::Stop>(c.value)) co_return false;
        boxes = std::move(std::get<AisControl::Boxes>(c.value).boxes);
        continue;
      case shell::Receiver<AisControl>::Poll::empty:
        break;
    }
    if (Clock::now() >= deadline) co_return true;
    timer.expires_at(deadline);
    co_await (control.ready() || timer.async_wait(use_tuple));
  }
}

namespace {

// The thread the relay's connection runs on, ended and joined with the task that awaits it,
// also when that task is destroyed unfinished at shutdown.
class RelayThread {
 public:
  RelayThread() : m_guard(asio::make_work_guard(m_io)), m_thread([this] { m_io.run(); }) {}
  RelayThread(const RelayThread&) = delete;
  RelayThread& operator=(const RelayThread&) = delete;
  ~RelayThread() {
    m_guard.reset();
    m_io.stop();
    m_thread.join();
  }
  asio::io_context& io() { return m_io; }

 private:
  asio::io_context m_io{1};
  asio::executor_work_guard<asio::io_context::executor_type> m_guard;
  std::thread m_thread;
};

}  // namespace

shell::task<void> ais_relay_task(AisEmit emit, std::shared_ptr<const RelayConfig> config,
                                 std::string key, std::vector<Box> boxes,
                                 shell::Receiver<AisControl> control) {
  // Frames arrive tens of thousands of times a second, and each read completes through the
  // executor: on the shared workers every completion woke another worker through the reactor,
  // which cost the relay a third of its CPU. On one thread of its own a completion runs where
  // it was posted.
  RelayThread thread;
  co_await asio::co_spawn(thread.io(),
                          run_relay(std::move(emit), std::move(config), std::move(key),
                                    std::move(boxes), std::move(control)),
                          asio::use_awaitable);
}

std::shared_ptr<ssl::context> make_verifying_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

RelayConfig production_relay_config() {
  auto tls = make_verifying_tls_context();
  boost::system::error_code ec;
  // Without the system store every handshake fails verification and says so in its status.
  tls->set_default_verify_paths(ec);
  return RelayConfig{AisEndpoint{std::string(ais_stream_host), std::string(ais_stream_port),
                                 std::string(ais_stream_path)},
                     std::move(tls), AisTiming{}};
}

}  // namespace kavrel
