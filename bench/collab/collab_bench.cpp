// Fan-out of the LAN room relay on loopback, against the same relay written in Node.js with ws,
// in one run. Every relay runs as a process of its own; one load process plays the members.
//
//   collab_bench [--node DIR] [--seconds S]     runs every scenario and prints the report
//   collab_bench --serve WORKERS                 (internal) hosts our relay, prints {"port":N}
//
// Scenarios, 1 KiB text frames:
//   full load   8 and 31 members, every member sending as fast as a window of 16 unconfirmed
//               frames per sender allows (so that no relay drops frames): frames delivered per
//               second and send-to-receive latency under that load;
//   paced       the same members sending 100 frames per second each: latency at a light load;
//   stalled     7 members at full load beside an 8th that joined and stopped reading, against
//               the same 7 alone: their throughput and the relay's resident memory over time.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collab/collab.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using shell::use_tuple;

namespace {

constexpr std::size_t frame_size = 1024;
constexpr std::uint64_t window = 16;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// ---- relay processes ----

class RelayProcess {
 public:
  RelayProcess(std::string name, std::vector<std::string> argv) : name(std::move(name)) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    port = nlohmann::json::parse(line).at("port").get<std::uint16_t>();
  }
  ~RelayProcess() {
    close(m_in);  // the relay ends with its standard input
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // Resident memory in KiB.
  long rss_kib() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (f >> key) {
      if (key == "VmRSS:") {
        long v = 0;
        f >> v;
        return v;
      }
      std::getline(f, key);
    }
    return -1;
  }

  std::string name;
  pid_t pid = -1;
  std::uint16_t port = 0;

 private:
  int m_in = -1;
};

int serve(unsigned workers) {
  shell::Runtime runtime(workers, 1);
  tcp::acceptor acceptor(runtime.executor());
  acceptor.open(tcp::v4());
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(128);
  std::cout << R"({"port":)" << acceptor.local_endpoint().port() << "}" << std::endl;
  auto [stop_tx, stop_rx] = shell::OneShot<kavrel::CollabStop>::make(runtime.executor());
  asio::co_spawn(asio::make_strand(runtime.executor()),
                 kavrel::collab_accept_loop(std::move(acceptor), "", std::move(stop_rx)),
                 asio::detached);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  stop_tx.send(kavrel::CollabStop{});
  std::_Exit(0);  // sessions still open go with the process
}

// ---- members ----

struct Shared {
  explicit Shared(std::size_t n) : n(n), seen(n * n), sent(n), received(n) {}
  std::size_t n;
  std::vector<std::atomic<std::uint64_t>> seen;  // seen[to * n + from]: highest seq + 1
  std::vector<std::atomic<std::uint64_t>> sent;
  std::vector<std::atomic<std::uint64_t>> received;
  std::vector<bool> active;  // sends, and counts for the window
  std::atomic<bool> stop{false};
  std::atomic<bool> measuring{false};
  double paced_rate = 0;  // frames per second per member; 0: as fast as the window allows
};

struct Member {
  Member(asio::io_context& io, std::size_t index)
      : strand(asio::make_strand(io)), ws(strand), index(index) {}
  asio::strand<asio::io_context::executor_type> strand;
  websocket::stream<beast::tcp_stream> ws;
  std::size_t index;
  std::vector<std::uint32_t> latency_us;
};

bool join(Member& m, std::uint16_t port) {
  beast::error_code ec;
  beast::get_lowest_layer(m.ws).socket().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  beast::get_lowest_layer(m.ws).socket().set_option(tcp::no_delay(true), ec);
  m.ws.auto_fragment(false);
  m.ws.handshake("127.0.0.1", "/", ec);
  if (ec) return false;
  m.ws.text(true);
  m.ws.write(asio::buffer(std::string(R"({"type":"hello","code":""})")), ec);
  return !ec;
}

asio::awaitable<void> send_loop(Member& m, Shared& s) {
  asio::steady_timer timer(m.strand);
  std::string frame(frame_size, 'x');
  const auto start = Clock::now();
  for (std::uint64_t seq = 0; !s.stop.load(std::memory_order_relaxed); ++seq) {
    if (s.paced_rate > 0) {
      timer.expires_at(
          start + std::chrono::nanoseconds(static_cast<std::int64_t>(seq * 1e9 / s.paced_rate)));
      co_await timer.async_wait(use_tuple);
    }
    // Flow control: at most `window` frames not yet seen by some other active member.
    for (;;) {
      bool open = true;
      for (std::size_t j = 0; j < s.n && open; ++j)
        if (j != m.index && s.active[j] &&
            s.seen[j * s.n + m.index].load(std::memory_order_relaxed) + window <= seq)
          open = false;
      if (open || s.stop.load(std::memory_order_relaxed)) break;
      timer.expires_after(20us);
      co_await timer.async_wait(use_tuple);
    }
    if (s.stop.load(std::memory_order_relaxed)) break;
    char head[64];
    const int len =
        std::snprintf(head, sizeof head, "%zu:%llu:%lld:", m.index,
                      static_cast<unsigned long long>(seq), static_cast<long long>(now_ns()));
    std::copy(head, head + len, frame.begin());
    auto [ec, n] = co_await m.ws.async_write(asio::buffer(frame), use_tuple);
    if (ec) break;
    s.sent[m.index].fetch_add(1, std::memory_order_relaxed);
  }
}

asio::awaitable<void> receive_loop(Member& m, Shared& s) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await m.ws.async_read(buffer, use_tuple);
    if (ec) break;
    const auto t = now_ns();
    const auto* p = static_cast<const char*>(buffer.data().data());
    const auto* end = p + buffer.size();
    std::size_t from = 0;
    unsigned long long seq = 0;
    long long sent_at = 0;
    auto r = std::from_chars(p, end, from);
    r = std::from_chars(r.ptr + 1, end, seq);
    r = std::from_chars(r.ptr + 1, end, sent_at);
    buffer.consume(buffer.size());
    if (from >= s.n) continue;
    auto& seen = s.seen[m.index * s.n + from];
    if (seen.load(std::memory_order_relaxed) < seq + 1)
      seen.store(seq + 1, std::memory_order_relaxed);
    if (s.measuring.load(std::memory_order_relaxed)) {
      s.received[m.index].fetch_add(1, std::memory_order_relaxed);
      m.latency_us.push_back(static_cast<std::uint32_t>((t - sent_at) / 1000));
    }
  }
}

struct Result {
  double delivered_per_s = 0;
  double sent_per_s = 0;
  double p50_us = 0, p99_us = 0;
  std::vector<long> rss_kib;  // sampled through the measurement
};

double percentile(std::vector<std::uint32_t>& v, double q) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// `members` join; the last `stalled` of them never read and never send.
Result run(const RelayProcess& relay, std::size_t members, std::size_t stalled, double paced_rate,
           std::chrono::milliseconds measure) {
  asio::io_context io;
  Shared s(members);
  s.active.assign(members, true);
  for (std::size_t i = members - stalled; i < members; ++i) s.active[i] = false;
  s.paced_rate = paced_rate;
  std::vector<std::unique_ptr<Member>> ms;
  for (std::size_t i = 0; i < members; ++i) {
    ms.push_back(std::make_unique<Member>(io, i));
    if (!join(*ms.back(), relay.port)) throw std::runtime_error("cannot join " + relay.name);
  }
  std::this_thread::sleep_for(200ms);  // every hello read before the first frame
  for (auto& m : ms) {
    if (!s.active[m->index]) continue;
    asio::co_spawn(m->strand, receive_loop(*m, s), asio::detached);
    asio::co_spawn(m->strand, send_loop(*m, s), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  std::this_thread::sleep_for(500ms);  // warm-up
  std::vector<std::uint64_t> sent0(members);
  for (std::size_t i = 0; i < members; ++i) sent0[i] = s.sent[i].load();
  Result r;
  s.measuring = true;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < measure) {
    r.rss_kib.push_back(relay.rss_kib());
    std::this_thread::sleep_for(250ms);
  }
  s.measuring = false;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  r.rss_kib.push_back(relay.rss_kib());
  std::uint64_t delivered = 0, sent = 0;
  for (std::size_t i = 0; i < members; ++i) {
    delivered += s.received[i].load();
    sent += s.sent[i].load() - sent0[i];
  }
  s.stop = true;
  for (auto& m : ms) {
    asio::post(m->strand, [&m] {
      beast::error_code ec;
      beast::get_lowest_layer(m->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(m->ws).close();
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::uint32_t> all;
  for (auto& m : ms) all.insert(all.end(), m->latency_us.begin(), m->latency_us.end());
  r.delivered_per_s = static_cast<double>(delivered) / secs;
  r.sent_per_s = static_cast<double>(sent) / secs;
  r.p50_us = percentile(all, 0.50);
  r.p99_us = percentile(all, 0.99);
  return r;
}

std::string fmt(double v, int decimals = 0) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--serve") return serve(std::stoul(argv[2]));
  std::filesystem::path node_dir = std::filesystem::path(__FILE__).parent_path() / "node";
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--node") node_dir = argv[i + 1];
    if (std::string_view(argv[i]) == "--seconds") seconds = std::stod(argv[i + 1]);
  }
  signal(SIGPIPE, SIG_IGN);
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto measure = std::chrono::milliseconds(static_cast<int>(seconds * 1000));

  struct Relay {
    std::string name;
    std::vector<std::string> argv;
  };
  const std::vector<Relay> relays = {
      {"kavrel (4 workers)", {self, "--serve", "4"}},
      {"kavrel (1 worker)", {self, "--serve", "1"}},
      {"node ws", {"node", (node_dir / "relay.mjs").string()}},
  };
  std::printf("collab relay fan-out, 1 KiB text frames, loopback, %u cores, %.1f s per case\n",
              std::thread::hardware_concurrency(), seconds);

  std::vector<std::vector<Result>> full(relays.size()), paced(relays.size());
  std::vector<Result> stalled(relays.size()), alone(relays.size());
  for (std::size_t r = 0; r < relays.size(); ++r) {
    for (std::size_t n : {8u, 31u}) {
      {
        RelayProcess p(relays[r].name, relays[r].argv);
        full[r].push_back(run(p, n, 0, 0, measure));
      }
      {
        RelayProcess p(relays[r].name, relays[r].argv);
        paced[r].push_back(run(p, n, 0, 100, measure));
      }
    }
    {
      RelayProcess p(relays[r].name, relays[r].argv);
      alone[r] = run(p, 7, 0, 0, measure);
    }
    {
      RelayProcess p(relays[r].name, relays[r].argv);
      stalled[r] = run(p, 8, 1, 0, measure);
    }
  }

  const std::size_t node = relays.size() - 1;
  const std::vector<std::size_t> sizes = {8, 31};
  std::printf("\nfull load (window %llu frames per sender)\n",
              static_cast<unsigned long long>(window));
  std::printf("%-20s %8s %14s %12s %10s %10s %12s\n", "relay", "members", "delivered/s", "sent/s",
              "p50 us", "p99 us", "vs node");
  for (std::size_t k = 0; k < sizes.size(); ++k)
    for (std::size_t r = 0; r < relays.size(); ++r) {
      const auto& x = full[r][k];
      std::printf("%-20s %8zu %14s %12s %10s %10s %11sx\n", relays[r].name.c_str(), sizes[k],
                  fmt(x.delivered_per_s).c_str(), fmt(x.sent_per_s).c_str(), fmt(x.p50_us).c_str(),
                  fmt(x.p99_us).c_str(),
                  fmt(x.delivered_per_s / full[node][k].delivered_per_s, 2).c_str());
    }
  std::printf("\npaced (100 frames/s per member)\n");
  std::printf("%-20s %8s %14s %10s %10s %14s\n", "relay", "members", "delivered/s", "p50 us",
              "p99 us", "p99 vs node");
  for (std::size_t k = 0; k < sizes.size(); ++k)
    for (std::size_t r = 0; r < relays.size(); ++r) {
      const auto& x = paced[r][k];
      std::printf("%-20s %8zu %14s %10s %10s %13sx\n", relays[r].name.c_str(), sizes[k],
                  fmt(x.delivered_per_s).c_str(), fmt(x.p50_us).c_str(), fmt(x.p99_us).c_str(),
                  fmt(x.p99_us / paced[node][k].p99_us, 2).c_str());
    }
  std::printf("\none member stops reading (7 senders at full load; 8th joined, never reads)\n");
  std::printf("%-20s %14s %14s %8s %12s %12s %12s\n", "relay", "7 alone/s", "with stalled/s",
              "ratio", "RSS start", "RSS max", "RSS end");
  for (std::size_t r = 0; r < relays.size(); ++r) {
    const auto& x = stalled[r];
    const long start = x.rss_kib.front(), end = x.rss_kib.back();
    const long max = *std::max_element(x.rss_kib.begin(), x.rss_kib.end());
    std::printf("%-20s %14s %14s %8s %9ld KiB %9ld KiB %9ld KiB\n", relays[r].name.c_str(),
                fmt(alone[r].delivered_per_s).c_str(), fmt(x.delivered_per_s).c_str(),
                fmt(x.delivered_per_s / alone[r].delivered_per_s, 2).c_str(), start, max, end);
  }
  std::printf("\nRSS of the relay during the stalled case (KiB, every 250 ms):\n");
  for (std::size_t r = 0; r < relays.size(); ++r) {
    std::printf("  %-20s", relays[r].name.c_str());
    for (auto v : stalled[r].rss_kib) std::printf(" %ld", v);
    std::printf("\n");
  }
  return 0;
}
