// The relay task: one coroutine owns the connection, the batch and the counters. A second
// coroutine only reads frames off the socket and hands them over through a channel, because
// cancelling a WebSocket read would tear the connection down; both run on the relay's own
// thread, so they never touch the stream at the same time.
#include <algorithm>
#include <array>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ais/ais.hpp"
#include "lib/utf8.hpp"

namespace kavrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using shell::use_tuple;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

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

// The TCP stream under TLS. When the TLS layer already holds decrypted data it still asks its
// transport for a zero-byte read, only to complete through the executor; on a socket that is a
// trip through the reactor that wakes another worker, several times per TLS record since the
// WebSocket layer reads in small pieces. Here such a read completes with a post on the stream's
// own executor instead.
class Transport {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;
  using lowest_layer_type = beast::tcp_stream::socket_type;

  explicit Transport(const asio::any_io_executor& ex) : m_tcp(ex) {}
  lowest_layer_type& lowest_layer() noexcept { return m_tcp.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return m_tcp.socket(); }
  executor_type get_executor() noexcept { return m_tcp.get_executor(); }
  next_layer_type& next_layer() noexcept { return m_tcp; }
  const next_layer_type& next_layer() const noexcept { return m_tcp; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (asio::buffer_size(b) == 0) {
            asio::post(m_tcp.get_executor(),
                       beast::bind_handler(std::move(handler), beast::error_code{}, 0));
          } else {
            m_tcp.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return m_tcp.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  beast::tcp_stream m_tcp;
};

// The closing handshake ends with the TCP stream's own teardown.
template <class Handler>
void async_teardown(beast::role_type role, Transport& t, Handler&& handler) {
  beast::async_teardown(role, t.next_layer(), std::forward<Handler>(handler));
}
inline void teardown(beast::role_type role, Transport& t, beast::error_code& ec) {
  beast::teardown(role, t.next_layer(), ec);
}

using WsStream = websocket::stream<beast::ssl_stream<Transport>>;

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(const asio::any_io_executor& ex, ssl::context& tls) : ws(ex, tls) {}
  WsStream ws;
  bool closing = false;        // our close frame has been sent or is on its way
  bool server_closed = false;  // a close frame came in; the detail follows it

  // The stream would answer a server's close by echoing its status code, while every close we
  // send must carry none; starting our own close from the callback puts ours first, and the
  // pending read then finishes the handshake without writing another.
  void watch_for_close() {
    ws.control_callback([this](websocket::frame_type kind, std::string_view) {
      if (kind != websocket::frame_type::close) return;
      server_closed = true;
      if (closing) return;
      closing = true;
      ws.async_close(websocket::close_reason{},
                     [self = shared_from_this()](const beast::error_code&) {});
    });
  }
};

std::string end_detail(const beast::error_code& ec, const Connection& conn) {
  // Once a close frame came in, whatever ends the read afterwards (a TCP end without a TLS
  // goodbye, our own close finishing first) is part of that close.
  if (conn.server_closed || ec == websocket::error::closed) {
    std::string detail = "Stream closed by the server";
    const auto& reason = conn.ws.reason();
    if (reason.code != websocket::close_code::none) {
      detail += ": ";
      detail.append(reason.reason.data(), reason.reason.size());
    }
    return detail;
  }
  // The peer went away without a close frame, with or without a TLS goodbye.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "Stream ended";
  return "Stream error: " + ec.message();
}

// Batch texts come back here once every window has them, so the next batch but one is written
// into pages that are already mapped instead of tens of fresh megabytes each tick. One spare is
// kept: with the batch in progress and the one being delivered, that is all a steady stream
// needs.
struct BatchPool {
  std::mutex mutex;
  std::optional<std::string> spare;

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
    std::weak_ptr<BatchPool> weak = pool;
    return std::shared_ptr<const std::string>(
        new std::string(std::move(text)), [weak](const std::string* p) {
          std::unique_ptr<std::string> owned(const_cast<std::string*>(p));
          if (auto pool = weak.lock()) {
            std::lock_guard l(pool->mutex);
            if (!pool->spare) pool->spare = std::move(*owned);
          }
        });
  }
};

// The batch in progress: the text of the batch event's payload, a JSON string, built as the
// messages arrive. Each message is escaped straight from the read buffer into it, once, and the
// confirmation marker is looked for in that same pass.
struct Batch {
  std::shared_ptr<BatchPool> pool = std::make_shared<BatchPool>();
  std::string text;  // "\"[" and the messages so far, joined with ","; "]\"" ends it at the flush
  std::size_t messages = 0;
  bool holds_marker = false;

  void append(std::string_view message, bool look_for_marker) {
    text += messages == 0 ? "\"[" : ",";
    if (ais_append_escaped(text, message, look_for_marker && !holds_marker)) holds_marker = true;
    ++messages;
  }
  // Ends the text and hands it over, to be given back once delivered.
  std::shared_ptr<const std::string> take() {
    text += "]\"";
    const std::size_t size = text.size();
    auto done = BatchPool::hand_out(pool, std::move(text));
    text = pool->get();
    // A fresh buffer starts with room for one like the last, so a steady stream grows no
    // buffer in the middle of a batch.
    text.reserve(size + size / 8);
    messages = 0;
    holds_marker = false;
    return done;
  }
};

// What the reader hands to the relay. Both run on the relay's thread, so nothing here needs a
// lock. Messages do not wake the relay: they only matter at the next tick, which takes them all
// in arrival order. The end of reading does wake it, through its wait timer.
struct Inbox {
  explicit Inbox(const asio::any_io_executor& ex) : wake(ex) {}
  Batch batch;
  bool confirmed = false;          // the relay's flag, so the reader stops looking
  std::optional<std::string> end;  // the status detail, once reading has ended
  asio::steady_timer wake;         // the relay's wait
  void ring() {
    // Also reaches a wait that is about to start: its expiry is already in the past.
    wake.expires_at(Clock::time_point::min());
  }
};

shell::task<void> read_frames(std::shared_ptr<Connection> conn, std::shared_ptr<Inbox> inbox) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await conn->ws.async_read(buffer, use_tuple);
    if (ec) {
      inbox->end = end_detail(ec, *conn);
      inbox->ring();
      co_return;
    }
    const auto data = buffer.cdata();
    const std::string_view message(static_cast<const char*>(data.data()), data.size());
    // The stream checks text frames itself; binary frames count only when they are UTF-8.
    if (conn->ws.got_text() || is_valid_utf8(message))
      inbox->batch.append(message, !inbox->confirmed);
    buffer.consume(buffer.size());
  }
}

struct ConnectFailure {
  std::string detail;
};

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// TCP, TLS and the WebSocket opening handshake under one deadline. A watchdog closes the
// socket when the budget runs out, which makes whatever step is pending fail at once.
shell::task<std::variant<std::shared_ptr<Connection>, ConnectFailure>> open_connection(
    const RelayConfig& config) {
  auto ex = co_await asio::this_coro::executor;
  const auto& ep = config.endpoint;
  auto conn = std::make_shared<Connection>(ex, *config.tls);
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
    beast::get_lowest_layer(conn->ws).close();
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
      co_await beast::get_lowest_layer(conn->ws).async_connect(endpoints, use_tuple);
  if (cec || watch->fired) co_return fail(cec);

  auto& tls = conn->ws.next_layer();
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

  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  // Bounds the closing handshake too, so a silent server cannot hold up a stop for long.
  timeouts.handshake_timeout = config.timing.connect_budget;
  conn->ws.set_option(timeouts);
  const std::string host_header = ep.port == "443" ? ep.host : ep.host + ":" + ep.port;
  auto [wec] = co_await conn->ws.async_handshake(host_header, ep.path, use_tuple);
  if (wec || watch->fired) co_return fail(wec);

  watch->done = true;
  watchdog.cancel();
  conn->ws.text(true);
  // A subscription of any length goes out as one frame.
  conn->ws.auto_fragment(false);
  conn->watch_for_close();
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
        auto [ec, n] = co_await conn->ws.async_write(asio::buffer(text), use_tuple);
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

  struct Served {
    std::optional<std::vector<Box>> pending;
    Clock::time_point last_subscription;
    bool confirmed = false;
  };

  shell::task<Left> serve(std::shared_ptr<Connection> conn) {
    auto ex = co_await asio::this_coro::executor;
    const auto& timing = m_config->timing;
    auto inbox = std::make_shared<Inbox>(ex);
    asio::co_spawn(ex, read_frames(conn, inbox), [](std::exception_ptr) {});

    Served s;
    s.last_subscription = Clock::now();
    auto next_tick = Clock::now();
    std::array<Source, 3> order{Source::end, Source::control, Source::tick};
    std::optional<bool> stopped;  // set once the connection is left

    while (!stopped) {
      std::shuffle(order.begin(), order.end(), m_rng);
      bool acted = false;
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
          if (Clock::now() < next_tick) continue;
          acted = true;
          // Missed ticks are made up back to back.
          next_tick += timing.tick;
          if (!co_await tick(*conn, s, *inbox)) stopped = false;
        }
        break;
      }
      if (stopped || acted) continue;
      inbox->wake.expires_at(next_tick);
      co_await (m_control.ready() || inbox->wake.async_wait(use_tuple));
    }

    if (!conn->closing && conn->ws.is_open()) {
      conn->closing = true;
      co_await conn->ws.async_close(websocket::close_reason{}, use_tuple);
    }
    // The reader ends once the stream is closed; wait for it so nothing outlives the leave.
    while (!inbox->end) {
      inbox->wake.expires_at(Clock::time_point::max());
      co_await inbox->wake.async_wait(use_tuple);
    }
    co_return Left{*stopped, s.confirmed};
  }

  // Returns false when the connection is lost.
  shell::task<bool> tick(Connection& conn, Served& s, Inbox& inbox) {
    if (s.pending && Clock::now() - s.last_subscription >= m_config->timing.resubscribe_gap) {
      m_boxes = std::move(*s.pending);
      s.pending.reset();
      const auto text = ais_subscription_message(m_key, m_boxes);
      auto [ec, n] = co_await conn.ws.async_write(asio::buffer(text), use_tuple);
      if (ec) co_return false;
      s.last_subscription = Clock::now();
    }
    auto& batch = inbox.batch;
    if (batch.messages == 0) co_return true;
    if (!s.confirmed && batch.holds_marker) s.confirmed = inbox.confirmed = true;
    m_messages += batch.messages;
    emit_quietly(m_emit, ais_batch_event, shell::JsonText{batch.take()});
    m_attempts = 0;
    status("open", std::to_string(m_boxes.size()) + " areas");
    co_return true;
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
