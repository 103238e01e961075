#pragma once
// Test support for the LAN relay: a WebSocket client on loopback (or any address) that plays a
// member, and a relay started straight from the accept loop.
//
// The client owns its io_context and runs it only inside its own calls, so a test drives many
// clients from one thread. After the handshake one read is always pending; what arrives is
// queued until `next` takes it, so a wait that times out loses nothing and leaves the stream
// usable.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <shell/runtime.hpp>

#include "collab/collab.hpp"

namespace collab_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Event {
  enum class Kind {
    text,
    binary,
    closed_by_frame,  // the server sent a WebSocket close frame
    ended,            // the connection ended without a close frame
    timeout,          // nothing within the wait
  };
  Kind kind = Kind::timeout;
  std::string data;
  beast::error_code ec;
};

inline const char* kind_name(Event::Kind k) {
  switch (k) {
    case Event::Kind::text:
      return "text";
    case Event::Kind::binary:
      return "binary";
    case Event::Kind::closed_by_frame:
      return "closed_by_frame";
    case Event::Kind::ended:
      return "ended";
    case Event::Kind::timeout:
      return "timeout";
  }
  return "?";
}

class WsClient {
 public:
  WsClient() : m_ws(m_io) {
    m_ws.read_message_max(64u << 20);
    m_ws.auto_fragment(false);
    m_ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
  }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // TCP connection and WebSocket handshake; false when either fails (see `error`).
  bool connect(const std::string& host, std::uint16_t port, std::string_view path = "/",
               std::chrono::milliseconds timeout = 5s) {
    bool done = false;
    beast::get_lowest_layer(m_ws).async_connect(tcp::endpoint(asio::ip::make_address(host), port),
                                                [&](beast::error_code ec) {
                                                  error = ec;
                                                  done = true;
                                                });
    if (!run_until(done, timeout) || error) return false;
    done = false;
    m_ws.async_handshake(host + ":" + std::to_string(port), std::string(path),
                         [&](beast::error_code ec) {
                           error = ec;
                           done = true;
                         });
    if (!run_until(done, timeout) || error) return false;
    m_open = true;
    start_reading();
    return true;
  }
  bool connect(std::uint16_t port) { return connect("127.0.0.1", port); }

  // Connects and sends the hello with this code.
  bool join(std::uint16_t port, std::string_view code) {
    return connect(port) && send(hello(code));
  }
  static std::string hello(std::string_view code) {
    return R"({"type":"hello","code":)" + shell::json(std::string(code)).dump() + "}";
  }

  bool send(std::string_view text) { return write(text, true); }
  bool send_binary(std::string_view bytes) { return write(bytes, false); }
  bool ping(std::string_view payload) {
    bool done = false;
    m_ws.async_ping(websocket::ping_data(payload.data(), payload.size()),
                    [&](beast::error_code ec) {
                      error = ec;
                      done = true;
                    });
    return run_until(done, 5s) && !error;
  }
  // Starts the closing handshake; true when the server answered with its close frame.
  bool close_and_get_answer(std::chrono::milliseconds timeout = 3s) {
    bool done = false;
    m_ws.async_close(websocket::close_code::normal, [&](beast::error_code ec) {
      error = ec;
      done = true;
    });
    return run_until(done, timeout) && !error;
  }
  // Ends the connection at once, without a close frame.
  void drop() {
    beast::error_code ec;
    beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(m_ws).close();
    m_io.restart();
    m_io.poll();
  }

  // Takes in whatever has arrived, without waiting.
  void pump() {
    m_io.restart();
    m_io.poll();
  }

  // The next thing that came in, waiting at most `timeout`.
  Event next(std::chrono::milliseconds timeout = 3s) {
    if (m_events.empty()) run_while([this] { return m_events.empty(); }, timeout);
    if (m_events.empty()) return Event{};
    auto e = std::move(m_events.front());
    m_events.pop_front();
    return e;
  }
  // The next text, skipping nothing: anything else fails the expectation in the caller.
  std::optional<std::string> next_text(std::chrono::milliseconds timeout = 3s) {
    auto e = next(timeout);
    if (e.kind != Event::Kind::text) return std::nullopt;
    return std::move(e.data);
  }

  std::vector<std::string> pongs;
  beast::error_code error;

 private:
  bool write(std::string_view data, bool text) {
    bool done = false;
    m_ws.text(text);
    m_ws.async_write(asio::buffer(data.data(), data.size()),
                     [&](beast::error_code ec, std::size_t) {
                       error = ec;
                       done = true;
                     });
    return run_until(done, 10s) && !error;
  }

  void start_reading() {
    m_ws.async_read(m_buffer, [this](beast::error_code ec, std::size_t) {
      Event e;
      if (ec) {
        e.kind = ec == websocket::error::closed ? Event::Kind::closed_by_frame : Event::Kind::ended;
        e.ec = ec;
        m_events.push_back(std::move(e));
        return;
      }
      e.kind = m_ws.got_text() ? Event::Kind::text : Event::Kind::binary;
      e.data = beast::buffers_to_string(m_buffer.data());
      m_buffer.clear();
      m_events.push_back(std::move(e));
      start_reading();
    });
  }

  bool run_until(bool& done, std::chrono::milliseconds timeout) {
    return run_while([&] { return !done; }, timeout);
  }
  bool run_while(const std::function<bool()>& waiting, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    m_io.restart();
    while (waiting() && std::chrono::steady_clock::now() < deadline)
      if (m_io.run_one_until(deadline) == 0 && m_io.stopped()) break;
    return !waiting();
  }

  asio::io_context m_io;
  websocket::stream<beast::tcp_stream> m_ws;
  beast::flat_buffer m_buffer;
  std::deque<Event> m_events;
  bool m_open = false;
};

// A plain TCP client: it speaks no WebSocket at all, or only what a test writes by hand.
class RawClient {
 public:
  RawClient() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connect(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool send(std::string_view s) {
    return ::send(m_fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  }
  // The opening handshake, written by hand; true on a 101 answer. Read a byte at a time, so
  // that nothing after the answer's head is taken.
  bool upgrade(std::chrono::milliseconds timeout = 5s) {
    if (!send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n"))
      return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      char c;
      if (!wait_readable(deadline) || ::recv(m_fd, &c, 1, 0) != 1) return false;
      head += c;
    }
    return head.starts_with("HTTP/1.1 101 ");
  }
  // Whether the other end has closed: end of stream or a reset within `timeout`.
  bool closed_by_peer(std::chrono::milliseconds timeout) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char b[256];
    const auto n = ::recv(m_fd, b, sizeof b, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  struct Received {
    std::string bytes;
    bool ended = false;  // the peer ended the connection (else the time ran out)
  };
  // What the peer sends until it ends the connection, waiting at most `timeout`.
  Received read_to_end(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Received r;
    while (wait_readable(deadline)) {
      char b[4096];
      const auto n = ::recv(m_fd, b, sizeof b, 0);
      if (n <= 0) {
        r.ended = n == 0 || errno == ECONNRESET;
        break;
      }
      r.bytes.append(b, static_cast<std::size_t>(n));
    }
    return r;
  }
  // Ends with a reset rather than a FIN, as a vanished peer's kernel might.
  void reset() {
    linger l{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{m_fd, POLLIN, 0};
    return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  int m_fd;
};

// Proves that `newcomer` has joined, and that every member in `others` is subscribed: a frame
// "in:TAG" that the newcomer sends reaches all of them. A session subscribes before it reads
// its member's second frame, so from then on frames in any direction arrive. A member whose
// own session was still starting misses a copy; the frame is sent again until each has one,
// and spare copies are taken away.
inline bool settle(WsClient& newcomer, const std::vector<WsClient*>& others,
                   const std::string& tag) {
  const std::string frame = "in:" + tag;
  std::vector<bool> got(others.size(), false);
  int sent = 0;
  for (; sent < 25; ++sent) {
    if (!newcomer.send(frame)) return false;
    bool all = true;
    for (std::size_t i = 0; i < others.size(); ++i) {
      if (got[i]) continue;
      auto e = others[i]->next(sent == 0 ? 3s : 200ms);
      if (e.kind == Event::Kind::text && e.data == frame)
        got[i] = true;
      else if (e.kind != Event::Kind::timeout)
        return false;
      all = all && got[i];
    }
    if (all) break;
  }
  if (sent == 25) return false;
  if (sent > 0) {
    for (auto* o : others) {
      for (;;) {
        auto e = o->next(150ms);
        if (e.kind == Event::Kind::timeout) break;
        if (e.kind != Event::Kind::text || e.data != frame) return false;
      }
    }
  }
  return true;
}

// Joins `members` one after another, each proven joined to those before it (see `settle`), so
// that from then on every frame of one reaches all the others.
inline bool join_in_turn(std::uint16_t port, std::string_view code,
                         std::initializer_list<WsClient*> members) {
  std::vector<WsClient*> joined;
  for (auto* m : members) {
    if (!m->join(port, code)) return false;
    if (!joined.empty() && !settle(*m, joined, "member-" + std::to_string(joined.size())))
      return false;
    joined.push_back(m);
  }
  return true;
}

// A frame from `from` reaches `to`.
inline void expect_reaches(WsClient& from, WsClient& to, const std::string& text) {
  ASSERT_TRUE(from.send(text));
  auto e = to.next();
  EXPECT_EQ(e.kind, Event::Kind::text) << kind_name(e.kind);
  EXPECT_EQ(e.data, text);
}

// Two joined members talk both ways.
inline void expect_members_talk(WsClient& a, WsClient& b, const std::string& tag) {
  expect_reaches(a, b, "ping-" + tag);
  expect_reaches(b, a, "pong-" + tag);
}

// The refusal of a hello: the 40-byte error frame, then the end of the connection without a
// close frame.
inline void expect_refused_hello(WsClient& c, std::chrono::milliseconds timeout = 3s) {
  auto e = c.next(timeout);
  ASSERT_EQ(e.kind, Event::Kind::text) << kind_name(e.kind) << " " << e.ec.message();
  EXPECT_EQ(e.data, R"({"type":"error","error":"bad room code"})");
  EXPECT_EQ(e.data.size(), 40u);
  auto end = c.next();
  EXPECT_EQ(end.kind, Event::Kind::ended) << kind_name(end.kind) << " " << end.ec.message();
}

// A relay on 127.0.0.1 at a free port, started straight from the accept loop on a runtime of
// its own.
class TestRelay {
 public:
  explicit TestRelay(std::string code, kavrel::RelaySettings settings = {}) : m_runtime(2, 1) {
    tcp::acceptor acceptor(m_runtime.executor());
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(128);
    port = acceptor.local_endpoint().port();
    listener_fd = acceptor.native_handle();
    auto [tx, rx] = shell::make_channel<kavrel::CollabStop>(m_runtime.executor());
    m_stop = std::move(tx);
    asio::co_spawn(
        asio::make_strand(m_runtime.executor()),
        kavrel::collab_accept_loop(std::move(acceptor), std::move(code), std::move(rx), settings),
        asio::detached);
  }
  void stop() {
    if (m_stop) m_stop->send(kavrel::CollabStop{});
    m_stop.reset();
  }

  std::uint16_t port = 0;
  int listener_fd = -1;  // the accept loop's, for tests that make accepting fail

 private:
  shell::Runtime m_runtime;
  std::optional<shell::Sender<kavrel::CollabStop>> m_stop;
};

// A newcomer's first frame, in a room of `room_code` that has a member already: either it joins
// (the two talk, and nothing comes back for the hello itself) or its hello is refused.
inline void expect_first_frame(const std::string& room_code, const std::string& first_frame,
                               bool joins) {
  TestRelay relay(room_code);
  WsClient member, newcomer;
  ASSERT_TRUE(member.join(relay.port, room_code));
  ASSERT_TRUE(newcomer.connect(relay.port));
  // The relay may stop reading a long first frame it refuses before it is all written.
  const bool sent = newcomer.send(first_frame);
  if (joins) {
    ASSERT_TRUE(sent);
    ASSERT_TRUE(settle(newcomer, {&member}, "newcomer"));
    expect_members_talk(member, newcomer, "probe");
    EXPECT_EQ(newcomer.next(100ms).kind, Event::Kind::timeout);
  } else {
    expect_refused_hello(newcomer);
  }
}

}  // namespace collab_test
