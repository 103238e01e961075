// Fan-out of the LAN room relay on loopback, against the same relay written in Node.js with ws,
// in one run. Every relay runs as a process of its own; the members are played by a native load
// generator in this process (epoll, several threads, frames parsed in bulk), whose own CPU is
// reported beside the relay's so that one can see it is not the bottleneck.
//
//   collab_bench [--node DIR] [--seconds S] [--only LIST] [--relay-cpus CPUS]
//                [--generator-cpus CPUS] [--generator-threads N] [--workers LIST]
//       runs the scenarios (all, or those named in LIST, of full, paced, overload, lagging,
//       stalled, big, bomb, separated by commas) and prints the report; CPUS (as "0-3" or
//       "0,2,4") pins the relays or the load generator to CPUs of their own, so that neither
//       takes the other's time on a busy machine; LIST of --workers: the worker threads of
//       each of our relays measured beside Node's (4,1 when not given)
//   collab_bench --serve WORKERS                 (internal) hosts our relay, prints {"port":N}
//
// Scenarios, 1 KiB text frames unless said otherwise:
//   full load   8 and 31 members, each sending as fast as a window of 16 frames not yet seen by
//               every other member allows: deliveries per second and per relay core;
//   paced       8 and 31 members at 1,000 frames/s each: latency and loss per member;
//   overload    8 members sending as fast as the relay takes: loss per member;
//   lagging     the same with the 8th member reading slowly and sending nothing: the loss of
//               the 7 that keep up beside the laggard's;
//   stalled     7 members at 1,000 frames/s beside an 8th that joined and never reads: their
//               loss and the relay's memory;
//   big frames  one member sending 4 MiB frames to one that reads and one that never does;
//   hello bomb  a first frame of 16 MiB of "[": the time to the refusal and the memory it cost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/proc_stats.hpp"
#include "support/relay_process.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t frame_size = 1024;
constexpr std::uint64_t window = 16;
unsigned generator_threads = 4;  // --generator-threads

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// ---- CPU sets ----

// "0-3", "0,2,4" or a mix of both.
std::optional<cpu_set_t> parse_cpus(std::string_view list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    unsigned lo = 0, hi = 0;
    const auto dash = item.find('-');
    const auto first = item.substr(0, dash);
    if (std::from_chars(first.data(), first.data() + first.size(), lo).ec != std::errc())
      return std::nullopt;
    hi = lo;
    if (dash != std::string_view::npos) {
      const auto second = item.substr(dash + 1);
      if (std::from_chars(second.data(), second.data() + second.size(), hi).ec != std::errc())
        return std::nullopt;
    }
    if (hi < lo || hi >= CPU_SETSIZE) return std::nullopt;
    for (auto c = lo; c <= hi; ++c) CPU_SET(c, &set);
  }
  if (CPU_COUNT(&set) == 0) return std::nullopt;
  return set;
}

// ---- relay processes ----

// A relay in a process of its own, on the CPUs `cpus` (for one of ours, this program with
// --serve), at the port it printed once it listened.
class RelayProcess {
 public:
  RelayProcess(std::string name, const std::vector<std::string>& argv, const cpu_set_t& cpus)
      : name(std::move(name)),
        m_process(argv, {.merge_stderr = false, .cpus = cpus, .stop_grace = 2s}) {
    const auto line = m_process.line_with("\"port\"", 60s);
    if (!line) throw std::runtime_error(this->name + " did not say its port: " + m_process.output);
    port = nlohmann::json::parse(*line).at("port").get<std::uint16_t>();
  }
  long rss_kib() const { return proc_stats::rss_kib(m_process.pid()); }
  double cpu_seconds() const { return proc_stats::cpu_seconds(m_process.pid()); }

  std::string name;
  std::uint16_t port = 0;

 private:
  test_support::ChildProcess m_process;
};

// ---- the native members ----

// A client frame. The mask key is zero, which leaves the payload as it is: a key the protocol
// allows, and the cheapest one for the generator, the same for both relays.
void append_frame(std::string& out, std::string_view payload) {
  const auto n = payload.size();
  out.push_back('\x81');
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>(std::uint64_t{n} >> (56 - 8 * k)));
  }
  out.append(4, '\0');
  out.append(payload);
}

// A connected member past its handshake and hello; -1 when the relay would not have it.
int join(std::uint16_t port, bool send_hello = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string reply;
  char c;
  while (reply.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) reply += c;
  if (reply.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  if (send_hello) {
    std::string hello;
    append_frame(hello, R"({"type":"hello","code":""})");
    ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  }
  return fd;
}

enum class Pace { window, rate, flood };

struct Member {
  int fd = -1;
  std::size_t index = 0;
  bool reads = true;  // a stalled member neither reads nor sends
  bool sends = true;
  double read_rate = 0;  // bytes per second a lagging member reads at most; 0: no limit
  std::uint64_t read_total = 0;
  std::string out;
  std::size_t out_done = 0;
  std::vector<char> in = std::vector<char>(256 * 1024);
  std::size_t in_len = 0;
  std::uint64_t next_seq = 0;
  std::vector<std::uint64_t> got_from;  // frames received from each member while counting
};

struct Room {
  std::size_t n = 0;
  std::vector<Member> members;
  std::vector<std::atomic<std::uint64_t>> seen;  // seen[to * n + from]: highest seq + 1
  // Frames count from the first one each member queues while counting: one sent before, still
  // on its way when counting starts, is neither due nor delivered.
  static constexpr std::uint64_t not_yet = ~std::uint64_t{0};
  std::vector<std::atomic<std::uint64_t>> counted_from;
  std::vector<std::uint64_t> sent_end;  // next_seq when sending stopped
  std::atomic<bool> sending{true};
  std::atomic<bool> counting{false};
  std::atomic<bool> stop{false};
  Pace pace = Pace::window;
  double rate = 0;
  std::int64_t start_ns = 0;
  std::vector<std::vector<std::uint32_t>> latency_us;  // per generator thread

  explicit Room(std::size_t n) : n(n), members(n), seen(n * n), counted_from(n), sent_end(n) {
    for (auto& c : counted_from) c = not_yet;
  }
  std::uint64_t counted_sent(std::size_t member) const {
    const auto from = counted_from[member].load();
    return from == not_yet ? 0 : sent_end[member] - from;
  }
};

// Frames the member may queue now.
std::uint64_t sendable(const Room& room, const Member& m) {
  if (!m.sends || !room.sending.load(std::memory_order_relaxed)) return 0;
  if (m.out.size() - m.out_done > 64 * 1024) return 0;
  switch (room.pace) {
    case Pace::rate: {
      const auto due = static_cast<std::uint64_t>(static_cast<double>(now_ns() - room.start_ns) *
                                                  room.rate / 1e9);
      return due > m.next_seq ? due - m.next_seq : 0;
    }
    case Pace::flood:
      return 16;
    case Pace::window: {
      std::uint64_t allowed = window;
      for (std::size_t j = 0; j < room.n; ++j) {
        if (j == m.index || !room.members[j].reads) continue;
        const auto s = room.seen[j * room.n + m.index].load(std::memory_order_relaxed);
        allowed = std::min(allowed, s + window > m.next_seq ? s + window - m.next_seq : 0);
      }
      return allowed;
    }
  }
  return 0;
}

void queue_frames(Room& room, Member& m, std::uint64_t count) {
  char payload[frame_size];
  std::memset(payload, 'x', sizeof payload);
  for (std::uint64_t k = 0; k < count; ++k) {
    const int len = std::snprintf(payload, 64, "%zu:%llu:%lld:", m.index,
                                  static_cast<unsigned long long>(m.next_seq),
                                  static_cast<long long>(now_ns()));
    payload[len] = 'x';
    append_frame(m.out, std::string_view(payload, sizeof payload));
    if (room.counting.load(std::memory_order_relaxed) &&
        room.counted_from[m.index].load(std::memory_order_relaxed) == Room::not_yet)
      room.counted_from[m.index].store(m.next_seq, std::memory_order_release);
    ++m.next_seq;
  }
}

void flush(Member& m) {
  while (m.out_done < m.out.size()) {
    const auto w = ::send(m.fd, m.out.data() + m.out_done, m.out.size() - m.out_done,
                          MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w <= 0) break;
    m.out_done += static_cast<std::size_t>(w);
  }
  if (m.out_done == m.out.size()) {
    m.out.clear();
    m.out_done = 0;
  } else if (m.out_done > (1u << 20)) {
    m.out.erase(0, m.out_done);
    m.out_done = 0;
  }
}

// Server frames are not masked: a header of 2, 4 or 10 bytes and the payload.
void take_frames(Room& room, Member& m, std::vector<std::uint32_t>& latency) {
  std::size_t at = 0;
  const auto t = now_ns();
  while (m.in_len - at >= 2) {
    const auto* p = reinterpret_cast<const unsigned char*>(m.in.data() + at);
    std::uint64_t len = p[1] & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
      if (m.in_len - at < 4) break;
      len = (std::uint64_t{p[2]} << 8) | p[3];
      head = 4;
    } else if (len == 127) {
      if (m.in_len - at < 10) break;
      len = 0;
      for (int k = 0; k < 8; ++k) len = (len << 8) | p[2 + k];
      head = 10;
    }
    if (m.in_len - at < head + len) {
      if (head + len > m.in.size()) m.in.resize(head + len);
      break;
    }
    const char* body = m.in.data() + at + head;
    const char* end = body + len;
    std::size_t from = 0;
    unsigned long long seq = 0;
    long long sent_at = 0;
    auto r = std::from_chars(body, end, from);
    if (r.ec == std::errc() && from < room.n) {
      r = std::from_chars(r.ptr + 1, end, seq);
      r = std::from_chars(r.ptr + 1, end, sent_at);
      auto& seen = room.seen[m.index * room.n + from];
      if (seen.load(std::memory_order_relaxed) < seq + 1)
        seen.store(seq + 1, std::memory_order_relaxed);
      if (seq >= room.counted_from[from].load(std::memory_order_acquire)) {
        ++m.got_from[from];
        // A lagging member's wait is its own; the latency is that of members that keep up.
        if (m.read_rate == 0)
          latency.push_back(static_cast<std::uint32_t>(std::max<long long>(0, t - sent_at) / 1000));
      }
    }
    at += head + len;
  }
  std::memmove(m.in.data(), m.in.data() + at, m.in_len - at);
  m.in_len -= at;
}

void generator_thread(Room& room, std::vector<std::size_t> mine, unsigned thread) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (auto i : mine) {
    auto& m = room.members[i];
    if (!m.reads) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, m.fd, &ev);
  }
  auto& latency = room.latency_us[thread];
  epoll_event events[64];
  while (!room.stop.load(std::memory_order_relaxed)) {
    for (auto i : mine) {
      auto& m = room.members[i];
      if (const auto k = sendable(room, m)) queue_frames(room, m, k);
      flush(m);
    }
    // At most a millisecond idle: paced frames fall due every millisecond per member, and a
    // frame's time is taken when it is queued, so a late wake-up does not count as latency.
    const int ready = epoll_wait(ep, events, 64, room.pace == Pace::rate ? 1 : 0);
    if (ready <= 0) continue;
    for (int e = 0; e < ready; ++e) {
      auto& m = room.members[events[e].data.u64];
      // A lagging member reads what its rate allows so far, in pieces of at least 16 KiB:
      // measured afresh at every read, the allowance would grow a few bytes at a time and keep
      // the thread on this member alone.
      auto budget = std::numeric_limits<std::uint64_t>::max();
      if (m.read_rate > 0) {
        const auto allowed = static_cast<std::uint64_t>(
            static_cast<double>(now_ns() - room.start_ns) * m.read_rate / 1e9);
        budget = allowed > m.read_total ? allowed - m.read_total : 0;
        if (budget < 16 * 1024) continue;
      }
      while (budget > 0) {
        const auto want = std::min<std::uint64_t>(m.in.size() - m.in_len, budget);
        const auto r = ::recv(m.fd, m.in.data() + m.in_len, want, MSG_DONTWAIT);
        if (r <= 0) break;
        m.in_len += static_cast<std::size_t>(r);
        m.read_total += static_cast<std::uint64_t>(r);
        if (m.read_rate > 0) budget -= static_cast<std::uint64_t>(r);
        take_frames(room, m, latency);
        if (m.in_len == m.in.size()) m.in.resize(m.in.size() * 2);
      }
    }
  }
  ::close(ep);
}

struct Result {
  double delivered_per_s = 0;
  double relay_cores = 0;      // relay CPU seconds per second
  double generator_cores = 0;  // this process's CPU seconds per second
  double p50_us = 0, p99_us = 0;
  // Per member, fractions of what it should have had: `lost`, the frames missing before the
  // last one that came from the same sender (the relay dropped them, since it keeps each
  // sender's order), and `late`, those after it, still on their way when the run ended. A
  // member that never reads has neither.
  struct Loss {
    double lost = 0, late = 0;
  };
  std::vector<std::optional<Loss>> loss;
  // Over the members that read without a limit.
  double loss_min = 0, loss_max = 0, late_max = 0;
  std::vector<long> rss_kib;
  double per_core() const { return relay_cores > 0 ? delivered_per_s / relay_cores : 0; }
};

double percentile(std::vector<std::uint32_t>& v, double q) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

struct Shape {
  std::size_t members = 8;
  Pace pace = Pace::window;
  double rate = 0;          // frames per second per member, paced
  std::size_t stalled = 0;  // the last ones never read and never send
  std::size_t lagging = 0;  // the ones before those read at `lag_rate` and never send
  double lag_rate = 0;      // bytes per second
};

Result run(const RelayProcess& relay, const Shape& shape, std::chrono::milliseconds measure) {
  const auto members = shape.members;
  Room room(members);
  room.pace = shape.pace;
  room.rate = shape.rate;
  room.latency_us.resize(generator_threads);
  for (auto& l : room.latency_us) l.reserve(1u << 20);  // no copying while measuring
  for (std::size_t i = 0; i < members; ++i) {
    auto& m = room.members[i];
    m.index = i;
    m.got_from.assign(members, 0);
    m.reads = m.sends = i < members - shape.stalled;
    if (m.reads && i >= members - shape.stalled - shape.lagging) {
      m.sends = false;
      m.read_rate = shape.lag_rate;
    }
    m.fd = join(relay.port);
    if (m.fd < 0) throw std::runtime_error("cannot join " + relay.name);
    if (!m.reads) {  // a small receive buffer, so that the relay sees the stall soon
      int small = 4096;
      setsockopt(m.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
  }
  std::this_thread::sleep_for(300ms);  // every hello read before the first frame
  room.start_ns = now_ns();
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < generator_threads; ++t) {
    std::vector<std::size_t> mine;
    for (std::size_t i = t; i < members; i += generator_threads) mine.push_back(i);
    threads.emplace_back(generator_thread, std::ref(room), std::move(mine), t);
  }
  std::this_thread::sleep_for(500ms);  // warm-up
  Result r;
  const double relay_cpu0 = relay.cpu_seconds(), self_cpu0 = proc_stats::cpu_seconds();
  room.counting = true;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < measure) {
    r.rss_kib.push_back(relay.rss_kib());
    std::this_thread::sleep_for(250ms);
  }
  room.sending = false;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double relay_cpu = relay.cpu_seconds() - relay_cpu0;
  const double self_cpu = proc_stats::cpu_seconds() - self_cpu0;
  // What was sent while counting arrives, or is lost, within this.
  std::this_thread::sleep_for(700ms);
  r.rss_kib.push_back(relay.rss_kib());
  room.stop = true;
  for (auto& t : threads) t.join();
  // Read once the generator threads are done: they may have queued a last frame after
  // `sending` went false.
  for (auto& m : room.members) room.sent_end[m.index] = m.next_seq;
  std::uint64_t delivered = 0;
  r.loss_min = 1;
  r.loss_max = 0;
  for (auto& m : room.members) {
    if (!m.reads) {
      r.loss.emplace_back();
      continue;
    }
    std::uint64_t got = 0, due = 0, lost = 0;
    for (std::size_t s = 0; s < members; ++s) {
      if (s == m.index) continue;
      got += m.got_from[s];
      due += room.counted_sent(s);
      const auto from = room.counted_from[s].load();
      const auto reached = room.seen[m.index * members + s].load();
      if (from != Room::not_yet && reached > from) lost += reached - from - m.got_from[s];
    }
    delivered += got;
    const auto part = [due](std::uint64_t k) {
      return due ? static_cast<double>(k) / static_cast<double>(due) : 0.0;
    };
    const Result::Loss l{part(lost), part(due - std::min(due, got + lost))};
    r.loss.emplace_back(l);
    if (m.read_rate > 0) continue;
    r.loss_min = std::min(r.loss_min, l.lost);
    r.loss_max = std::max(r.loss_max, l.lost);
    r.late_max = std::max(r.late_max, l.late);
  }
  for (auto& m : room.members) ::close(m.fd);
  std::vector<std::uint32_t> all;
  for (auto& l : room.latency_us) all.insert(all.end(), l.begin(), l.end());
  // Deliveries counted over the measurement and the drain after it, against the measurement's
  // length: the frames are the ones sent while measuring.
  r.delivered_per_s = static_cast<double>(delivered) / secs;
  r.relay_cores = relay_cpu / secs;
  r.generator_cores = self_cpu / secs;
  r.p50_us = percentile(all, 0.50);
  r.p99_us = percentile(all, 0.99);
  return r;
}

struct BigResult {
  long rss_start = 0, rss_max = 0;
  std::uint64_t frames_read = 0, frames_sent = 0;
};

// One member sends `frames` of 4 MiB; one reads them all, one never reads.
BigResult run_big(const RelayProcess& relay, int frames) {
  BigResult r;
  const int sender = join(relay.port), reader = join(relay.port), stalled = join(relay.port);
  if (sender < 0 || reader < 0 || stalled < 0) throw std::runtime_error("cannot join");
  int small = 4096;
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::this_thread::sleep_for(300ms);
  r.rss_start = r.rss_max = relay.rss_kib();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> bytes_read{0};
  std::thread reading([&] {
    std::vector<char> b(1 << 20);
    while (!done) {
      pollfd p{reader, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const auto n = ::recv(reader, b.data(), b.size(), MSG_DONTWAIT);
      if (n > 0) bytes_read += static_cast<std::uint64_t>(n);
    }
  });
  std::string frame;
  append_frame(frame, std::string(4u << 20, 'b'));
  const auto t0 = Clock::now();
  for (int i = 0; i < frames && Clock::now() - t0 < 20s; ++i) {
    std::size_t off = 0;
    while (off < frame.size()) {
      const auto w = ::send(sender, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    ++r.frames_sent;
    if (i % 8 == 0) r.rss_max = std::max(r.rss_max, relay.rss_kib());
  }
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    r.rss_max = std::max(r.rss_max, relay.rss_kib());
  }
  done = true;
  reading.join();
  r.frames_read = bytes_read / frame.size();
  for (int fd : {sender, reader, stalled}) ::close(fd);
  return r;
}

struct BombResult {
  double ms_to_refusal = -1;
  long rss_before = 0, rss_after = 0;
};

BombResult run_bomb(const RelayProcess& relay) {
  BombResult r;
  r.rss_before = relay.rss_kib();
  const int fd = join(relay.port, false);
  if (fd < 0) return r;
  std::string bomb;
  append_frame(bomb, std::string(16u << 20, '['));
  const auto t0 = Clock::now();
  std::thread sending([&] {
    std::size_t off = 0;
    while (off < bomb.size()) {
      const auto w = ::send(fd, bomb.data() + off, bomb.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
  });
  std::string got;
  char b[256];
  while (got.size() < 42 && Clock::now() - t0 < 30s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const auto n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(b, static_cast<std::size_t>(n));
  }
  if (got.find("bad room code") != std::string::npos)
    r.ms_to_refusal = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ::shutdown(fd, SHUT_RDWR);
  sending.join();
  ::close(fd);
  std::this_thread::sleep_for(300ms);
  r.rss_after = relay.rss_kib();
  return r;
}

std::string fmt(double v, int decimals = 0) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--serve")
    test_support::serve_relay_until_input_closes(static_cast<unsigned>(std::stoul(argv[2])), "");
  std::filesystem::path node_dir = std::filesystem::path(__FILE__).parent_path() / "node";
  double seconds = 3;
  std::string only;
  std::vector<unsigned> workers = {4, 1};
  cpu_set_t relay_cpus;
  sched_getaffinity(0, sizeof relay_cpus, &relay_cpus);
  std::optional<cpu_set_t> generator_cpus;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--node") node_dir = argv[i + 1];
    if (flag == "--seconds") seconds = std::stod(argv[i + 1]);
    if (flag == "--only") only = argv[i + 1];
    if (flag == "--workers") {
      workers.clear();
      for (std::string_view rest = argv[i + 1]; !rest.empty();) {
        const auto comma = rest.find(',');
        const auto item = rest.substr(0, comma);
        unsigned w = 0;
        if (std::from_chars(item.data(), item.data() + item.size(), w).ec != std::errc() ||
            w == 0) {
          std::fprintf(stderr, "--workers: not a list of worker counts: %s\n", argv[i + 1]);
          return 2;
        }
        workers.push_back(w);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    if (flag == "--generator-threads")
      generator_threads = std::max(1u, static_cast<unsigned>(std::stoul(argv[i + 1])));
    if (flag == "--relay-cpus" || flag == "--generator-cpus") {
      const auto set = parse_cpus(argv[i + 1]);
      if (!set) {
        std::fprintf(stderr, "%s: not a CPU list: %s\n", argv[i], argv[i + 1]);
        return 2;
      }
      (flag == "--relay-cpus" ? relay_cpus : generator_cpus.emplace()) = *set;
    }
  }
  if (generator_cpus) sched_setaffinity(0, sizeof *generator_cpus, &*generator_cpus);
  auto wanted = [&](std::string_view scenario) {
    if (only.empty()) return true;
    std::string_view rest = only;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (rest.substr(0, comma) == scenario) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
  };
  signal(SIGPIPE, SIG_IGN);
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto measure = std::chrono::milliseconds(static_cast<int>(seconds * 1000));

  struct Relay {
    std::string name;
    std::vector<std::string> argv;
  };
  std::vector<Relay> relays;
  for (auto w : workers)
    relays.push_back({"kavrel (" + std::to_string(w) + (w == 1 ? " worker)" : " workers)"),
                      {self, "--serve", std::to_string(w)}});
  relays.push_back({"node ws", {"node", (node_dir / "relay.mjs").string()}});
  std::printf(
      "collab relay fan-out, 1 KiB text frames, loopback, %u cores, %.1f s per case, load "
      "generator: %u threads in this process\n",
      std::thread::hardware_concurrency(), seconds, generator_threads);

  const std::vector<std::size_t> sizes = {8, 31};
  std::vector<std::vector<Result>> full(relays.size()), paced(relays.size());
  std::vector<Result> flood(relays.size()), lagging(relays.size()), stalled(relays.size());
  constexpr double lag_rate = 4 << 20;
  std::vector<BigResult> big(relays.size());
  std::vector<BombResult> bomb(relays.size());
  auto fresh = [&](std::size_t r) {
    return RelayProcess(relays[r].name, relays[r].argv, relay_cpus);
  };
  for (std::size_t r = 0; r < relays.size(); ++r) {
    for (auto n : sizes) {
      if (wanted("full")) {
        auto p = fresh(r);
        full[r].push_back(run(p, {.members = n, .pace = Pace::window}, measure));
      }
      if (wanted("paced")) {
        auto p = fresh(r);
        paced[r].push_back(run(p, {.members = n, .pace = Pace::rate, .rate = 1000}, measure));
      }
    }
    if (wanted("overload")) {
      auto p = fresh(r);
      flood[r] = run(p, {.members = 8, .pace = Pace::flood}, measure);
    }
    if (wanted("lagging")) {
      auto p = fresh(r);
      lagging[r] =
          run(p, {.members = 8, .pace = Pace::flood, .lagging = 1, .lag_rate = lag_rate}, measure);
    }
    if (wanted("stalled")) {
      auto p = fresh(r);
      stalled[r] = run(p, {.members = 8, .pace = Pace::rate, .rate = 1000, .stalled = 1}, measure);
    }
    if (wanted("big")) {
      auto p = fresh(r);
      big[r] = run_big(p, 100);
    }
    if (wanted("bomb")) {
      auto p = fresh(r);
      bomb[r] = run_bomb(p);
    }
  }

  const std::size_t node = relays.size() - 1;
  if (wanted("full")) {
    std::printf("\nfull load (window %llu frames per sender)\n",
                static_cast<unsigned long long>(window));
    std::printf("%-20s %7s %12s %10s %14s %9s %8s %8s %10s\n", "relay", "members", "delivered/s",
                "relay CPU", "per relay core", "vs node", "p50 us", "p99 us", "gen CPU");
    for (std::size_t k = 0; k < sizes.size(); ++k)
      for (std::size_t r = 0; r < relays.size(); ++r) {
        const auto& x = full[r][k];
        std::printf("%-20s %7zu %12s %10s %14s %8sx %8s %8s %10s\n", relays[r].name.c_str(),
                    sizes[k], fmt(x.delivered_per_s).c_str(), fmt(x.relay_cores, 2).c_str(),
                    fmt(x.per_core()).c_str(),
                    fmt(x.per_core() / full[node][k].per_core(), 2).c_str(), fmt(x.p50_us).c_str(),
                    fmt(x.p99_us).c_str(), fmt(x.generator_cores, 2).c_str());
      }
  }
  if (wanted("paced")) {
    std::printf("\npaced (1,000 frames/s per member)\n");
    std::printf("%-20s %7s %12s %10s %8s %8s %18s %9s %10s\n", "relay", "members", "delivered/s",
                "relay CPU", "p50 us", "p99 us", "lost per member", "late max", "gen CPU");
    for (std::size_t k = 0; k < sizes.size(); ++k)
      for (std::size_t r = 0; r < relays.size(); ++r) {
        const auto& x = paced[r][k];
        std::printf("%-20s %7zu %12s %10s %8s %8s %8s%%-%6s%% %8s%% %10s\n", relays[r].name.c_str(),
                    sizes[k], fmt(x.delivered_per_s).c_str(), fmt(x.relay_cores, 2).c_str(),
                    fmt(x.p50_us).c_str(), fmt(x.p99_us).c_str(), fmt(x.loss_min * 100, 2).c_str(),
                    fmt(x.loss_max * 100, 2).c_str(), fmt(x.late_max * 100, 2).c_str(),
                    fmt(x.generator_cores, 2).c_str());
      }
  }
  // Every member's loss, in the order they joined, so that a member that keeps up can be told
  // from one that lags.
  auto print_overload = [&](const char* title, const std::vector<Result>& results) {
    std::printf("\n%s\n", title);
    std::printf("%-20s %12s %10s %14s %8s %10s  %s\n", "relay", "delivered/s", "relay CPU",
                "per relay core", "p99 us", "gen CPU", "lost/late per member, %");
    for (std::size_t r = 0; r < relays.size(); ++r) {
      const auto& x = results[r];
      std::string losses;
      for (const auto& l : x.loss) {
        losses.push_back(' ');
        losses.append(l ? fmt(l->lost * 100, 2) + "/" + fmt(l->late * 100, 2) : "-");
      }
      std::printf("%-20s %12s %10s %14s %8s %10s %s\n", relays[r].name.c_str(),
                  fmt(x.delivered_per_s).c_str(), fmt(x.relay_cores, 2).c_str(),
                  fmt(x.per_core()).c_str(), fmt(x.p99_us).c_str(),
                  fmt(x.generator_cores, 2).c_str(), losses.c_str());
    }
  };
  if (wanted("overload"))
    print_overload("overload (8 members sending as fast as the relay takes)", flood);
  if (wanted("lagging"))
    print_overload(
        "overload with a laggard (7 members sending as fast as the relay takes; the 8th sends "
        "nothing and reads 4 MiB/s; p99 of the 7)",
        lagging);
  if (wanted("stalled")) {
    std::printf("\none member stops reading (7 members at 1,000 frames/s; the 8th never reads)\n");
    std::printf("%-20s %12s %18s %9s %12s %12s %12s\n", "relay", "delivered/s", "lost of the 7",
                "late max", "RSS start", "RSS max", "RSS end");
    for (std::size_t r = 0; r < relays.size(); ++r) {
      const auto& x = stalled[r];
      const long max = *std::max_element(x.rss_kib.begin(), x.rss_kib.end());
      std::printf("%-20s %12s %8s%%-%6s%% %8s%% %8ld KiB %8ld KiB %8ld KiB\n",
                  relays[r].name.c_str(), fmt(x.delivered_per_s).c_str(),
                  fmt(x.loss_min * 100, 2).c_str(), fmt(x.loss_max * 100, 2).c_str(),
                  fmt(x.late_max * 100, 2).c_str(), x.rss_kib.front(), max, x.rss_kib.back());
    }
  }
  if (wanted("big")) {
    std::printf("\n4 MiB frames: one sender, one member reading, one never reading\n");
    std::printf("%-20s %8s %8s %12s %12s\n", "relay", "sent", "read", "RSS start", "RSS max");
    for (std::size_t r = 0; r < relays.size(); ++r)
      std::printf("%-20s %8llu %8llu %8ld KiB %8ld KiB\n", relays[r].name.c_str(),
                  static_cast<unsigned long long>(big[r].frames_sent),
                  static_cast<unsigned long long>(big[r].frames_read), big[r].rss_start,
                  big[r].rss_max);
  }
  if (wanted("bomb")) {
    std::printf("\nhello bomb: a first frame of 16 MiB of \"[\"\n");
    std::printf("%-20s %14s %12s %12s\n", "relay", "refused after", "RSS before", "RSS after");
    for (std::size_t r = 0; r < relays.size(); ++r)
      std::printf("%-20s %11s ms %8ld KiB %8ld KiB\n", relays[r].name.c_str(),
                  bomb[r].ms_to_refusal < 0 ? "never" : fmt(bomb[r].ms_to_refusal).c_str(),
                  bomb[r].rss_before, bomb[r].rss_after);
  }
  return 0;
}
