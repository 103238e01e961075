// The relay of a hosted room: an accept loop that hands each connection a session, and the
// sessions, which admit a member on its hello and then copy every text frame it sends to every
// other member through the room's fan-out ring.
//
// A session is two coroutines on one strand: a reader that alone reads the socket (a WebSocket
// read is never cancelled while the member stays) and puts the member's frames into the ring,
// and the session itself, which alone writes, taking the other members' frames from the ring
// one at a time. Both wake the session through one Notify. Pings are answered by the WebSocket
// stream itself while it reads, with a pong of the same payload.
#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "collab/collab.hpp"

namespace kavrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using shell::use_tuple;
using namespace asio::experimental::awaitable_operators;

namespace {

using Ws = websocket::stream<beast::tcp_stream>;

void ignore_task_end(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "collab: a relay session ended with an error: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "collab: a relay session ended with an unknown error\n");
  }
}

// Ends the connection without a WebSocket close frame.
void drop_connection(Ws& ws) {
  auto& socket = beast::get_lowest_layer(ws).socket();
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws).close();
}

struct ReaderEnd {
  bool done = false;
};

// Reads the member's messages until the connection ends. Text of at most the frame limit goes
// into the ring; longer text is let go piece by piece as it arrives, so it never sits whole in
// memory; binary messages are ignored.
shell::task<void> read_member(Ws& ws, std::uint64_t id, const FanoutSender& fanout, Notify& notify,
                              ReaderEnd& end) {
  std::string message;
  bool dropping = false;
  for (;;) {
    auto buffer = asio::dynamic_buffer(message);
    auto [ec, n] = co_await ws.async_read_some(buffer, 0, use_tuple);
    if (ec) break;
    if (dropping) {
      message.clear();
    } else if (message.size() > collab_frame_limit) {
      dropping = true;
      std::string().swap(message);
    }
    if (ws.is_message_done()) {
      if (!dropping && ws.got_text())
        fanout.send(id, std::make_shared<const std::string>(std::move(message)));
      message = std::string();
      dropping = false;
    }
  }
  end.done = true;
  notify.ring();
}

}  // namespace

bool collab_hello_passes(std::string_view frame, std::string_view room_code) {
  // Text that is not JSON, and JSON that is not an object, count as an object without fields.
  const auto j = nlohmann::json::parse(frame, nullptr, false);
  bool type_ok = false;
  std::string_view code;
  if (j.is_object()) {
    auto t = j.find("type");
    type_ok = t != j.end() && t->is_string() && t->get_ref<const std::string&>() == "hello";
    auto c = j.find("code");
    if (c != j.end() && c->is_string()) code = c->get_ref<const std::string&>();
  }
  // Same length, then every byte compared whatever the earlier ones gave.
  const bool code_ok = code.size() == room_code.size() &&
                       CRYPTO_memcmp(code.data(), room_code.data(), code.size()) == 0;
  return type_ok && code_ok;
}

shell::task<void> collab_peer_session(tcp::socket socket, std::uint64_t id, FanoutSender fanout,
                                      std::shared_ptr<std::atomic<std::size_t>> joined,
                                      std::string code, RelaySettings settings) {
  Ws ws(std::move(socket));
  ws.read_message_max(collab_message_max);
  ws.auto_fragment(false);

  // Before the hello, a control frame (ping, pong, close) is a first frame that is not text:
  // the connection ends at once, before the stream could answer it.
  bool awaiting_hello = true;
  bool control_first = false;
  ws.control_callback([&](websocket::frame_type, beast::string_view) {
    if (!awaiting_hello) return;
    control_first = true;
    drop_connection(ws);
  });

  {
    auto [ec] = co_await ws.async_accept(use_tuple);
    if (ec) co_return;
  }

  beast::flat_buffer first;
  beast::get_lowest_layer(ws).expires_after(settings.hello_timeout);
  auto [ec, n] = co_await ws.async_read(first, use_tuple);
  beast::get_lowest_layer(ws).expires_never();
  awaiting_hello = false;
  ws.control_callback();
  if (ec || control_first || !ws.got_text()) {
    drop_connection(ws);
    co_return;
  }
  if (!collab_hello_passes(beast::buffers_to_string(first.data()), code)) {
    ws.text(true);
    co_await ws.async_write(asio::buffer(collab_bad_code_frame), use_tuple);
    drop_connection(ws);
    co_return;
  }
  first = beast::flat_buffer();

  joined->fetch_add(1);
  auto notify = std::make_shared<Notify>(co_await asio::this_coro::executor);
  auto rx = fanout.subscribe(notify);
  ws.text(true);

  ReaderEnd reader;
  asio::co_spawn(co_await asio::this_coro::executor, read_member(ws, id, fanout, *notify, reader),
                 ignore_task_end);

  for (;;) {
    if (reader.done) break;
    FanoutEntry entry;
    const auto poll = rx.try_recv(entry);
    if (poll == FanoutReceiver::Poll::closed) break;
    if (poll == FanoutReceiver::Poll::empty) {
      co_await notify->wait();
      continue;
    }
    if (entry.sender == id) continue;
    auto [wec, written] = co_await ws.async_write(asio::buffer(*entry.text), use_tuple);
    if (wec) break;
  }

  joined->fetch_sub(1);
  rx = FanoutReceiver();
  // The reader holds the stream: it has to be gone before the stream is.
  if (!reader.done) drop_connection(ws);
  while (!reader.done) co_await notify->wait();
  drop_connection(ws);
}

shell::task<void> collab_accept_loop(tcp::acceptor listener, std::string code,
                                     shell::Receiver<CollabStop> stop, RelaySettings settings) {
  auto fanout = FanoutSender::make(collab_fanout_capacity);
  std::uint64_t next_id = 1;
  auto joined = std::make_shared<std::atomic<std::size_t>>(0);
  const auto io = listener.get_executor();

  for (;;) {
    // Each connection gets a strand of its own. Named here, not made inside the co_await
    // expression: g++ 12 can destroy such temporaries twice.
    const asio::any_io_executor strand = asio::make_strand(io);
    auto event = co_await (stop.recv() || listener.async_accept(strand, use_tuple));
    if (event.index() == 0) break;  // the stop signal, sent or dropped
    auto [ec, socket] = std::move(std::get<1>(event));
    if (ec) continue;
    if (joined->load() > collab_joined_limit - 1) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Frames are small and members wait on each other: no Nagle delay on the way out.
    socket.set_option(tcp::no_delay(true), ec);
    const auto id = next_id++;
    auto ex = socket.get_executor();
    asio::co_spawn(ex, collab_peer_session(std::move(socket), id, fanout, joined, code, settings),
                   ignore_task_end);
  }
  // The listener closes with this frame; sessions keep their own ends of the ring.
}

}  // namespace kavrel
