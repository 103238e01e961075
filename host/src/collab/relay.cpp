// The relay of a hosted room: an accept loop that hands each connection a session, and the
// sessions, which admit a member on its hello and then copy every text frame it sends to every
// other member through the room's fan-out ring.
//
// The WebSocket handshake is the library's; the frames after it are the relay's own (see
// lib/wsframe.hpp), so that a frame costs one read shared with whatever else arrived, one
// shared buffer in the ring, and one gathered write per receiver, whatever the number of
// members. A joined session is two coroutines on one strand: a reader that alone reads the
// socket, answers pings and puts the member's messages into the ring, and a writer that alone
// writes, taking every entry waiting for it in one go. Both wake the writer through one Notify.
#include <openssl/crypto.h>

#include <array>
#include <deque>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/container/small_vector.hpp>
#include <shell/json_read.hpp>
#include <shell/utf8.hpp>

#include "collab/collab.hpp"
#include "lib/wsframe.hpp"

namespace kavrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using shell::use_tuple;
using wsframe::Op;
using namespace asio::experimental::awaitable_operators;

namespace {

// An error ends only the session it happened in.
const auto ignore_task_end = shell::log_task_end("collab: a relay session");

// Ends the connection without a WebSocket close frame.
void drop_connection(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// What has been read from the socket and not yet parsed.
struct Input {
  static constexpr std::size_t size = 64 * 1024;
  std::unique_ptr<char[]> bytes = std::make_unique<char[]>(size);
  std::size_t begin = 0, end = 0;

  char* data() { return bytes.get() + begin; }
  std::size_t available() const { return end - begin; }
  void consume(std::size_t n) { begin += n; }
  asio::mutable_buffer space() {
    if (begin == end) begin = end = 0;
    if (end == size) {  // what is left is a frame's start: move it to the front
      std::memmove(bytes.get(), bytes.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    return asio::buffer(bytes.get() + end, size - end);
  }
  void filled(std::size_t n) { end += n; }
};

// How long a refused connection's remaining input is read and thrown away.
constexpr std::chrono::milliseconds refusal_linger{1000};

// The refusal of a hello as it goes on the wire: one final text frame.
const std::string& bad_code_wire() {
  static const std::string wire = [] {
    char head[wsframe::max_header];
    std::string w(head, wsframe::write_header(Op::text, collab_bad_code_frame.size(), head));
    return w.append(collab_bad_code_frame);
  }();
  return wire;
}

// Texts of the member's messages, reused once every receiver has let go of them, so that a
// steady stream of frames allocates nothing.
class TextPool {
 public:
  std::shared_ptr<std::string> take() {
    for (std::size_t k = 0; k < m_texts.size(); ++k) {
      auto& t = m_texts[(m_next + k) % m_texts.size()];
      if (t.use_count() != 1) continue;
      // The last receiver's release happened before the count read as 1; see to it that its
      // reads of the text did too.
      std::atomic_thread_fence(std::memory_order_acquire);
      m_next = (m_next + k + 1) % m_texts.size();
      t->clear();
      return t;
    }
    auto t = std::make_shared<std::string>();
    if (m_texts.size() < keep_count) m_texts.push_back(t);
    return t;
  }
  // Pooled texts stay small: a message that grows past this moves to a text of its own.
  static constexpr std::size_t keep_capacity = 16 * 1024;

 private:
  static constexpr std::size_t keep_count = 64;
  std::vector<std::shared_ptr<std::string>> m_texts;
  std::size_t m_next = 0;
};

// A session's state shared by its reader and its writer, both on the session's strand.
struct Joined {
  Joined(tcp::socket s, asio::any_io_executor ex) : socket(std::move(s)), notify(std::make_shared<Notify>(ex)) {}
  tcp::socket socket;
  std::shared_ptr<Notify> notify;
  // Pongs and the close answer, framed, waiting for the writer; bounded, since a member that
  // pings without reading must not grow it.
  std::string control;
  bool reader_done = false;
  bool close_answered = false;
};
constexpr std::size_t control_max = 16 * 1024;

void queue_control(Joined& j, Op op, std::string_view body) {
  if (j.control.size() + wsframe::max_header + body.size() > control_max) return;
  char head[wsframe::max_header];
  j.control.append(head, wsframe::write_header(op, body.size(), head));
  j.control.append(body);
}

// How far the furthest receiver that keeps up may be behind before senders wait for it.
constexpr std::uint64_t lag_before_waiting = collab_fanout_capacity / 4;
// How long a sender waits at most for such a receiver (counted in steps of `wait_step`): a
// bound for a receiver that would not progress at all. A relay short of CPU (a busy machine)
// leaves its writers behind for tens of milliseconds at a time; the bound is far above that,
// so that members that read keep every frame however the relay's threads are scheduled.
constexpr std::chrono::milliseconds longest_wait_for_receivers{1000};
constexpr std::chrono::microseconds wait_step{500};
// How long a receiver may stay that far behind and still be waited for: a member whose socket
// is full for a moment (its reader was descheduled, say) is waited for; one that reads slower
// than the room sends, or not at all, holds the others back once for this long and then loses
// frames alone.
constexpr std::chrono::milliseconds keeps_up_grace{100};

bool receivers_behind(const FanoutSender& fanout) {
  return fanout.lag(lag_before_waiting, keeps_up_grace) > lag_before_waiting;
}

// Parses the member's frames after its hello: text of at most the frame limit goes into the
// ring whole; longer text is let go as it arrives, so it never sits in memory; binary messages
// and pongs are ignored; pings are answered; a close ends the reading.
struct MemberFrames {
  std::uint64_t id;
  const FanoutSender& fanout;
  Joined& joined;
  TextPool pool{};
  std::shared_ptr<std::string> text{};
  bool is_text = false;
  bool dropping = false;
  bool bad = false;  // not UTF-8: the connection is failed, as any WebSocket endpoint does
  bool closed = false;
  // A receiver that keeps up is too far behind: parsing stops after the message just put into
  // the ring, and the sender waits before the next one.
  bool hold = false;

  bool message_start(bool t) {
    is_text = t;
    dropping = !t;
    if (t) text = pool.take();
    return true;
  }
  bool data(const char* p, std::size_t n) {
    if (dropping) return true;
    if (text->size() + n > collab_frame_limit) {
      dropping = true;
      text.reset();
      return true;
    }
    if (text->size() + n > TextPool::keep_capacity && text->capacity() <= TextPool::keep_capacity) {
      auto own = std::make_shared<std::string>();
      own->reserve(std::min(collab_frame_limit, 2 * (text->size() + n)));
      own->assign(*text);
      text = std::move(own);
    }
    text->append(p, n);
    return true;
  }
  bool message_end() {
    if (is_text && !dropping) {
      if (!shell::is_valid_utf8(*text)) {
        bad = true;
        return false;
      }
      fanout.send(id, std::move(text));
      // Checked after every message, not every read: one read can carry dozens of frames,
      // and every sender's dozens at once would take a receiver past the ring's capacity.
      if (receivers_behind(fanout)) hold = true;
    }
    text.reset();
    return !hold;
  }
  bool control(Op op, std::string_view body) {
    if (op == Op::ping) {
      queue_control(joined, Op::pong, body);
      joined.notify->ring();
    } else if (op == Op::close) {
      // Answered with the status it came with, as the closing handshake asks, or with a
      // protocol error for a close no endpoint may send; then the end.
      queue_control(joined, Op::close, wsframe::close_answer(body));
      closed = true;
      return false;
    }
    return true;
  }
};

shell::task<void> read_member(Joined& j, std::uint64_t id, const FanoutSender& fanout,
                              Input in) {
  wsframe::Reader reader;
  MemberFrames frames{id, fanout, j};
  asio::steady_timer pause(j.socket.get_executor());
  for (;;) {
    const auto fed = reader.feed(in.data(), in.available(), frames);
    in.consume(fed.used);
    if (!fed.ok || frames.bad || frames.closed) break;
    if (frames.hold) {
      // When the relay cannot keep up, receivers that do fall behind all together; the sender
      // then waits, its own member held back by TCP, instead of every member losing frames.
      // Members that read too slowly, or not at all, are left out of this once they have been
      // behind for `keeps_up_grace` (they lose frames alone), and the wait is bounded so that
      // the room never stalls on it.
      frames.hold = false;
      for (auto waited = std::chrono::microseconds(0);
           waited < longest_wait_for_receivers && receivers_behind(fanout); waited += wait_step) {
        pause.expires_after(wait_step);
        co_await pause.async_wait(use_tuple);
      }
      continue;  // what is left of this read, before reading more
    }
    if (in.available() == Input::size) break;  // no frame header is that long
    auto [ec, n] = co_await j.socket.async_read_some(in.space(), use_tuple);
    if (ec) break;
    in.filled(n);
  }
  j.reader_done = true;
  j.notify->ring();
}

// Frames waiting for the member, gathered into one write.
struct Batch {
  static constexpr std::size_t max_entries = 28;  // two buffers each, within one writev
  boost::container::small_vector<FanoutEntry, max_entries> entries;
  std::array<std::array<char, wsframe::max_header>, max_entries> heads{};
  boost::container::small_vector<asio::const_buffer, 2 * max_entries + 1> buffers;
  std::string control;
  std::size_t bytes = 0;
  std::vector<asio::const_buffer> rest;  // what a write that had to wait still owes

  void clear() {
    entries.clear();
    buffers.clear();
    control.clear();
    bytes = 0;
  }
  void add(const char* p, std::size_t n) {
    buffers.emplace_back(p, n);
    bytes += n;
  }
};

// Writes the batch: at once as far as the socket takes it, then waiting for the rest.
shell::task<bool> write_batch(Joined& j, Batch& b) {
  boost::system::error_code ec;
  std::size_t done = j.socket.write_some(b.buffers, ec);
  if (ec == asio::error::would_block) {
    ec = {};
    done = 0;
  }
  if (ec) co_return false;
  if (done == b.bytes) co_return true;
  auto& rest = b.rest;
  rest.clear();
  for (const auto& buf : b.buffers) {
    if (done >= buf.size()) {
      done -= buf.size();
      continue;
    }
    rest.push_back(buf + done);
    done = 0;
  }
  auto [wec, n] = co_await asio::async_write(j.socket, rest, use_tuple);
  co_return !wec;
}

// The first message of a connection, read no further than a hello can reach.
struct HelloFrames {
  std::string text;
  bool is_text = false;
  bool done = false;      // a whole first message, or too long a one
  bool too_long = false;
  bool control_first = false;  // a ping, pong or close came first

  bool message_start(bool t) {
    is_text = t;
    if (!t) done = true;  // binary: no need to read it
    return !done;
  }
  bool data(const char* p, std::size_t n) {
    if (text.size() + n > collab_hello_max) {
      too_long = done = true;
      return false;
    }
    text.append(p, n);
    return true;
  }
  bool message_end() {
    done = true;
    return false;
  }
  bool control(Op, std::string_view) {
    control_first = done = true;
    return false;
  }
};

}  // namespace

// Before its hello, a connection can be dropped by the accept loop to make room (see
// `RelaySettings::pending_limit`). Once it has joined or ended it is `over` and left alone.
struct CollabPending {
  explicit CollabPending(asio::any_io_executor strand) : strand(std::move(strand)) {}
  asio::any_io_executor strand;
  beast::tcp_stream* stream = nullptr;  // on the strand only
  std::atomic<bool> over{false};

  // On the session's strand.
  void attach(beast::tcp_stream& s) { stream = &s; }
  void detach() {
    stream = nullptr;
    over = true;
  }
  // From any thread: ends the connection if it is still waiting.
  static void drop(std::shared_ptr<CollabPending> p) {
    auto strand = p->strand;
    asio::post(strand, [p = std::move(p)] {
      if (!p->stream) return;
      boost::system::error_code ignored;
      p->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      p->stream->close();
    });
  }
};

bool collab_hello_passes(std::string_view frame, std::string_view room_code) {
  // Text that is not JSON, and JSON that is not an object, count as an object without fields.
  const auto parsed = shell::read_json(frame);
  const shell::json j = parsed ? *parsed : shell::json();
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
                                      std::string code, RelaySettings settings,
                                      std::shared_ptr<CollabPending> pending) {
  beast::tcp_stream stream(std::move(socket));
  if (pending) pending->attach(stream);
  struct Detach {
    CollabPending* p;
    ~Detach() {
      if (p) p->detach();
    }
  } detach{pending.get()};

  // The handshake, for any request path. Bytes that came after the request stay in `head` for
  // the frame reader.
  stream.expires_after(settings.handshake_timeout);
  beast::flat_buffer head;
  {
    http::request_parser<http::empty_body> parser;
    auto [ec, n] = co_await http::async_read(stream, head, parser, use_tuple);
    if (ec) co_return;
    websocket::stream<beast::tcp_stream&> ws(stream);
    auto [aec] = co_await ws.async_accept(parser.release(), use_tuple);
    if (aec) co_return;
  }

  Input in;
  {
    const auto left = std::min(head.size(), Input::size);
    asio::buffer_copy(in.space(), head.data(), left);
    in.filled(left);
    head = beast::flat_buffer();
  }

  stream.expires_after(settings.hello_timeout);
  wsframe::Reader hello_reader;
  HelloFrames hello;
  for (;;) {
    const auto fed = hello_reader.feed(in.data(), in.available(), hello);
    in.consume(fed.used);
    if (!fed.ok) co_return;
    if (hello.done) break;
    auto [ec, n] = co_await stream.async_read_some(in.space(), use_tuple);
    if (ec) co_return;
    in.filled(n);
  }
  stream.expires_never();
  // A first message that is not text ends the connection without a reply.
  if (hello.control_first || !hello.is_text) co_return;
  if (hello.too_long || !collab_hello_passes(hello.text, code)) {
    co_await asio::async_write(stream, asio::buffer(bad_code_wire()), use_tuple);
    // Closing with the member's bytes still unread would reset the connection, and a reset
    // can overtake the refusal on its way. So: our side ends here, and what the member still
    // sends is read and thrown away for a moment before the close.
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(refusal_linger);
    for (in.begin = in.end = 0;;) {
      auto [ec, n] = co_await stream.async_read_some(in.space(), use_tuple);
      if (ec) break;
    }
    drop_connection(stream.socket());
    co_return;
  }
  if (pending) pending->detach();
  detach.p = nullptr;

  joined->fetch_add(1);
  const auto ex = co_await asio::this_coro::executor;
  Joined j(stream.release_socket(), ex);
  auto rx = fanout.subscribe(j.notify);
  boost::system::error_code ignored;
  j.socket.non_blocking(true, ignored);

  // What is left of the reader's first read goes on to the relay loop's reader.
  asio::co_spawn(ex, read_member(j, id, fanout, std::move(in)), ignore_task_end);

  Batch batch;
  for (;;) {
    batch.clear();
    batch.control.swap(j.control);
    if (!batch.control.empty()) batch.add(batch.control.data(), batch.control.size());
    const auto poll = j.reader_done ? FanoutReceiver::Poll::empty
                                    : rx.try_recv_many(batch.entries, Batch::max_entries);
    for (std::size_t k = 0; k < batch.entries.size(); ++k) {
      const auto& e = batch.entries[k];
      if (e.sender == id) continue;
      auto* h = batch.heads[k].data();
      batch.add(h, wsframe::write_header(Op::text, e.text->size(), h));
      batch.add(e.text->data(), e.text->size());
    }
    if (!batch.buffers.empty()) {
      if (!co_await write_batch(j, batch)) break;
      continue;
    }
    if (j.reader_done || poll == FanoutReceiver::Poll::closed) break;
    if (poll == FanoutReceiver::Poll::empty) co_await j.notify->wait();
  }

  joined->fetch_sub(1);
  rx = FanoutReceiver();
  // The reader holds the socket: it has to be gone before the socket is.
  if (!j.reader_done) drop_connection(j.socket);
  while (!j.reader_done) co_await j.notify->wait();
  drop_connection(j.socket);
}
shell::task<void> collab_accept_loop(tcp::acceptor listener, std::string code,
                                     shell::Receiver<CollabStop> stop, RelaySettings settings) {
  auto fanout = FanoutSender::make(collab_fanout_capacity, collab_fanout_byte_budget);
  std::uint64_t next_id = 1;
  auto joined = std::make_shared<std::atomic<std::size_t>>(0);
  const auto io = listener.get_executor();
  // Oldest first; entries whose session has joined or ended are swept out as connections come.
  std::deque<std::shared_ptr<CollabPending>> waiting;
  asio::steady_timer backoff(io);

  for (;;) {
    // Each connection gets a strand of its own. Named here, not made inside the co_await
    // expression: g++ 12 can destroy such temporaries twice.
    const asio::any_io_executor strand = asio::make_strand(io);
    auto event = co_await (stop.recv() || listener.async_accept(strand, use_tuple));
    if (event.index() == 0) break;  // the stop signal, sent or dropped
    auto [ec, socket] = std::move(std::get<1>(event));
    if (ec) {
      // A stop during the pause is seen at the next turn.
      backoff.expires_after(settings.accept_backoff);
      co_await backoff.async_wait(use_tuple);
      continue;
    }
    if (joined->load() > collab_joined_limit - 1) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    std::erase_if(waiting, [](const auto& p) { return p->over.load(); });
    while (settings.pending_limit > 0 && waiting.size() >= settings.pending_limit) {
      CollabPending::drop(std::move(waiting.front()));
      waiting.pop_front();
    }
    auto pending = std::make_shared<CollabPending>(strand);
    waiting.push_back(pending);
    // Frames are small and members wait on each other: no Nagle delay on the way out.
    socket.set_option(tcp::no_delay(true), ec);
    const auto id = next_id++;
    asio::co_spawn(strand,
                   collab_peer_session(std::move(socket), id, fanout, joined, code, settings,
                                       std::move(pending)),
                   ignore_task_end);
  }
  // The listener closes with this frame; sessions keep their own ends of the ring.
}

}  // namespace kavrel
