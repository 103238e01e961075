// The LAN relay as a computer on the same network sees it. The room runs on loopback with the
// code "c0de" and one member, the watcher, joined for the whole run. Each input is what one
// more connection sends: raw bytes, or a WebSocket handshake and then frames, the first of them
// its hello. Afterwards a real member joins and sends a probe, which the watcher must get; and
// the watcher must have got exactly what the relay owed it from the input's connection, which
// has ended (and been seen to end) by then:
//   - nothing at all unless its hello was the room's hello (read by a bounded JSON reader),
//   - else its text frames of at most 4,194,304 bytes, whole and in order, and, unless the
//     connection broke the protocol (raw bytes, a close, a text that is not UTF-8) or sent more
//     than the ring holds for a member that does not read meanwhile, every one of them.
// The hello check itself is compared with the same reading on every input.
//
// Input: a mode byte (bit 0: raw bytes, no handshake; exactly 3: raw bytes, then silence),
// then records of a kind byte, a little-endian 16-bit length and that many bytes:
//   0 text   1 binary   2 ping   3 pong   4 text in two fragments   5 a long text of the one
//   byte that follows, its size drawn from the length (up to 20 MiB)   6 raw bytes   7 close
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "collab/collab.hpp"
#include "fuzz.hpp"
#include "shell/json_read.hpp"
#include "shell/utf8.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view room_code = "c0de";
constexpr std::size_t relayed_limit = 4194304;
constexpr int wait_ms = 5000;

// ---- how long to wait: for as long as the relay is at work ----
//
// A wait of fixed length fails on a loaded machine, where the relay's thread can wait seconds
// for a CPU before it relays a frame; a wait without end would hide a frame that was lost. So
// every wait lasts at least its time as before, and goes on past it for as long as the relay's
// thread keeps running or waiting to run (the kernel's scheduling figures of that thread). It
// gives up once that thread has slept for `quiet` straight: with nothing to run and nothing
// arrived, nothing more is on its way. Where the figures cannot be read, the waits are fixed.

using Clock = std::chrono::steady_clock;
constexpr auto quiet = std::chrono::milliseconds(1500);
constexpr int poll_slice_ms = 100;

// The relay's single thread, set when it starts.
std::atomic<pid_t> relay_tid{0};

// Nanoseconds the relay's thread has spent on a CPU and waiting for one; 0 when unknown.
std::uint64_t relay_scheduled_ns() {
  const pid_t tid = relay_tid.load();
  if (tid == 0) return 0;
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  std::uint64_t on_cpu = 0, waiting = 0;
  f >> on_cpu >> waiting;
  return on_cpu + waiting;
}

class Patience {
 public:
  explicit Patience(int min_ms)
      : m_start(Clock::now()),
        m_min(min_ms),
        m_last_busy(m_start),
        m_last_ns(relay_scheduled_ns()) {}
  // After a slice of the wait that brought nothing: whether to go on.
  bool more() {
    const auto now = Clock::now();
    const auto ns = relay_scheduled_ns();
    if (ns != m_last_ns) m_last_busy = now;
    m_last_ns = ns;
    return now - m_start < m_min || now - m_last_busy < quiet;
  }

 private:
  Clock::time_point m_start;
  std::chrono::milliseconds m_min;
  Clock::time_point m_last_busy;
  std::uint64_t m_last_ns;
};

// ---- a small WebSocket client on plain sockets, so that it can send anything ----

class Client {
 public:
  explicit Client(std::uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
    int one = 1;
    if (m_fd >= 0) ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool open() const { return m_fd >= 0; }
  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

  // Sends nothing more and waits until the relay has closed its end, which it does only once
  // everything the connection sent has gone through. A silent end keeps its own side open, as
  // a peer that stops halfway does, and leaves the relay's timers to end the connection.
  bool finish(bool silent = false, int timeout_ms = wait_ms) {
    if (!open()) return true;
    if (!silent) ::shutdown(m_fd, SHUT_WR);
    char sink[4096];
    for (;;) {
      Patience patience(timeout_ms);
      if (!readable(patience)) return false;
      if (::recv(m_fd, sink, sizeof sink, 0) <= 0) return true;
    }
  }

  bool write_raw(std::string_view bytes) {
    while (open() && !bytes.empty()) {
      const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return open();
  }

  bool handshake() {
    if (!write_raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n"))
      return false;
    // The relay sends nothing after its answer until the hello, so a read may take it whole.
    std::string head;
    Patience patience(wait_ms);
    while (head.find("\r\n\r\n") == std::string::npos) {
      char chunk[512];
      if (!open() || !readable(patience)) return false;
      const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      head.append(chunk, static_cast<std::size_t>(got));
    }
    return head.starts_with("HTTP/1.1 101");
  }

  // One frame from the client: masked (with a zero key), as a client must.
  bool frame(std::uint8_t opcode, bool fin, std::string_view payload) {
    std::string h;
    h += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const std::size_t n = payload.size();
    if (n < 126) {
      h += static_cast<char>(0x80 | n);
    } else if (n <= 0xffff) {
      h += static_cast<char>(0x80 | 126);
      h += static_cast<char>(n >> 8);
      h += static_cast<char>(n & 0xff);
    } else {
      h += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) h += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    h.append(4, '\0');
    return write_raw(h) && write_raw(payload);
  }

  // The next text or binary message from the relay (control frames are skipped), or nothing
  // when the connection ends or nothing comes within the wait.
  std::optional<std::string> message(int timeout_ms = wait_ms) {
    std::string whole;
    Patience patience(timeout_ms);
    for (;;) {
      std::uint8_t h[2];
      if (!read_exact(h, 2, patience)) return std::nullopt;
      std::uint64_t n = h[1] & 0x7f;
      if (n >= 126) {
        std::uint8_t ext[8];
        const int k = n == 126 ? 2 : 8;
        if (!read_exact(ext, k, patience)) return std::nullopt;
        n = 0;
        for (int i = 0; i < k; ++i) n = (n << 8) | ext[i];
      }
      std::string payload(n, '\0');
      if (n && !read_exact(payload.data(), n, patience)) return std::nullopt;
      const int opcode = h[0] & 0x0f;
      if (opcode == 8) return std::nullopt;
      if (opcode >= 8) continue;
      whole += payload;
      if (h[0] & 0x80) return whole;
    }
  }

  // Why the last read came back empty: the wait ran out, or the relay ended the connection.
  bool timed_out() const { return m_timed_out; }

 private:
  // Waits until there is something to read (or the end), as long as `patience` allows.
  bool readable(Patience& patience) {
    for (;;) {
      pollfd pfd{m_fd, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, poll_slice_ms);
      if (ready > 0) return true;
      if (ready < 0 || !patience.more()) return false;
    }
  }

  bool read_exact(void* out, std::size_t n, Patience& patience) {
    auto* p = static_cast<char*>(out);
    m_timed_out = false;
    while (n) {
      if (!open()) return false;
      if (!readable(patience)) {
        m_timed_out = true;
        return false;
      }
      const ssize_t got = ::recv(m_fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  int m_fd = -1;
  bool m_timed_out = false;
};

std::string hello(std::string_view code) {
  return R"({"type":"hello","code":")" + std::string(code) + R"("})";
}

// ---- the room ----

struct Room {
  asio::io_context io;
  std::uint16_t port = 0;
  std::unique_ptr<Client> watcher;
  std::thread thread;

  Room() {
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = listener.local_endpoint().port();
    auto [stop_tx, stop_rx] = shell::make_channel<kavrel::CollabStop>(io.get_executor());
    // Held for the whole run: the room never stops.
    static auto keep = std::move(stop_tx);
    kavrel::RelaySettings settings;
    settings.hello_timeout = std::chrono::milliseconds(2000);
    settings.handshake_timeout = std::chrono::milliseconds(2000);
    asio::co_spawn(io, kavrel::collab_accept_loop(std::move(listener), std::string(room_code),
                                                  std::move(stop_rx), settings),
                   asio::detached);
    thread = std::thread([this] {
      relay_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      io.run();
    });
    thread.detach();
    watcher = std::make_unique<Client>(port);
    if (!watcher->handshake() || !watcher->frame(1, true, hello(room_code))) std::abort();
  }
};

Room& room() {
  static Room* r = new Room();  // never destroyed: its thread runs until the process ends
  return *r;
}

// The room's hello as a bounded JSON reader sees it.
bool reference_hello(std::string_view frame) {
  const auto doc = shell::read_json(frame);
  if (!doc || !doc->is_object()) return false;
  const auto t = doc->find("type");
  const auto c = doc->find("code");
  return t != doc->end() && *t == "hello" && c != doc->end() && *c == room_code;
}

// Hellos are tiny; a long one may be refused unread, but never admitted when it is not one.
constexpr std::size_t small_hello = 1024;

struct Op {
  std::uint8_t kind;
  std::string payload;
};

std::vector<Op> ops_of(std::string_view in) {
  std::vector<Op> out;
  while (in.size() >= 3) {
    Op op{static_cast<std::uint8_t>(in[0] % 8), {}};
    const std::size_t n = static_cast<std::uint8_t>(in[1]) | (static_cast<std::uint8_t>(in[2]) << 8);
    in.remove_prefix(3);
    if (op.kind == 5) {
      const char fill = in.empty() ? 'x' : in[0];
      if (!in.empty()) in.remove_prefix(1);
      // Long texts cost time: the size is a power of two picked from the low byte, mostly
      // small, up to 32 MiB (cut to 20), plus the high byte.
      std::size_t bits = (n & 0xff) % 64;
      if (bits > 25) bits %= 12;
      op.payload.assign(std::min<std::size_t>((std::size_t{1} << bits) + (n >> 8), 20u << 20), fill);
    } else {
      op.payload = std::string(in.substr(0, n));
      in.remove_prefix(std::min(n, in.size()));
    }
    out.push_back(std::move(op));
  }
  return out;
}

std::uint64_t next_seq = 0;

}  // namespace

FUZZ_ENTRY {
  Room& r = room();
  const std::string_view input = fuzz::text(data, size);
  if (input.empty()) return 0;
  const bool raw = input[0] & 1;
  const auto ops = ops_of(input.substr(1));
  const std::string probe = "probe-" + std::to_string(next_seq++);

  bool admitted_expected = false;
  bool whole_expected = false;
  std::vector<std::string> owed;
  {
    Client c(r.port);
    FUZZ_CHECK(c.open(), "the relay refused a connection");
    if (raw) {
      c.write_raw(input.substr(1));
      // Mode 3: the bytes, then silence; the handshake's time limit must end the connection.
      if (input[0] == 3)
        FUZZ_CHECK(c.finish(true, 2000 + wait_ms), "a silent connection was never timed out");
    } else if (c.handshake()) {
      const bool text_first = !ops.empty() && (ops[0].kind == 0 || ops[0].kind == 4 || ops[0].kind == 5);
      if (text_first) {
        const bool passes = kavrel::collab_hello_passes(ops[0].payload, room_code);
        const bool ref = reference_hello(ops[0].payload);
        if (ops[0].payload.size() <= small_hello)
          FUZZ_CHECK(passes == ref, "hello check %d, bounded JSON reading %d", passes, ref);
        else
          FUZZ_CHECK(!passes || ref, "a long first frame that is no hello passed");
        admitted_expected = ref;
      }
      whole_expected = admitted_expected;
      for (std::size_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        bool sent = true;
        const bool keeping = whole_expected;  // a member so far, and within the protocol
        switch (op.kind) {
          case 0:
          case 5: sent = c.frame(1, true, op.payload); break;
          case 1: sent = c.frame(2, true, op.payload); break;
          case 2: sent = c.frame(9, true, op.payload.substr(0, 125)); break;
          case 3: sent = c.frame(10, true, op.payload.substr(0, 125)); break;
          case 4: {
            const auto half = op.payload.size() / 2;
            sent = c.frame(1, false, op.payload.substr(0, half)) &&
                   c.frame(0, true, op.payload.substr(half));
            break;
          }
          case 6:
            sent = c.write_raw(op.payload);
            whole_expected = false;  // the stream is no longer WebSocket framing
            break;
          default:
            sent = c.frame(8, true, op.payload.substr(0, 2));
            whole_expected = false;  // the member leaves
            break;
        }
        if (!sent) {
          FUZZ_CHECK(!keeping || op.kind == 6 || op.kind == 7,
                     "the relay ended a member's connection at frame %zu (%zu bytes), which kept "
                     "to the protocol", i, op.payload.size());
          whole_expected = false;
        }
        const bool text = op.kind == 0 || op.kind == 4 || op.kind == 5;
        if (i > 0 && text && !shell::is_valid_utf8(op.payload)) {
          whole_expected = false;  // a text that is not UTF-8 fails the connection
          break;
        }
        if (i > 0 && text && op.payload.size() <= relayed_limit) owed.push_back(op.payload);
      }
    }
    FUZZ_CHECK(c.finish(), "the relay kept a connection open after its peer had finished");
  }

  {
    Client member(r.port);
    FUZZ_CHECK(member.open() && member.handshake(), "a real member could not connect");
    FUZZ_CHECK(member.frame(1, true, hello(room_code)) && member.frame(1, true, probe),
               "a real member could not send");
    std::vector<std::string> got;
    bool probe_seen = false;
    while (!probe_seen) {
      auto m = r.watcher->message();
      FUZZ_CHECK(m.has_value(), "the watcher %s (%zu of %zu frames)",
                 r.watcher->timed_out() ? "heard nothing more" : "was disconnected", got.size(),
                 owed.size());
      if (*m == probe) {
        probe_seen = true;
        continue;
      }
      got.push_back(std::move(*m));
    }
    if (!admitted_expected) FUZZ_CHECK(got.empty(), "frames of a connection that never joined were relayed");
    // In order and unchanged, though a member that lags past the ring's bounds (the watcher
    // reads only now) loses frames between them.
    std::size_t next = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      while (next < owed.size() && owed[next] != got[i]) ++next;
      FUZZ_CHECK(next < owed.size(), "frame %zu (%zu bytes) was never sent, or came out of order",
                 i, got[i].size());
      ++next;
    }
    std::size_t owed_bytes = 0;
    for (const auto& o : owed) owed_bytes += o.size();
    const bool within_ring = owed.size() < kavrel::collab_fanout_capacity &&
                             owed_bytes + probe.size() <= kavrel::collab_fanout_byte_budget;
    if (whole_expected && within_ring)
      FUZZ_CHECK(got.size() == owed.size(), "frames were lost (%zu of %zu)", got.size(),
                 owed.size());
  }
  return 0;
}
