// The AIS relay under a flood: a loopback TLS WebSocket server streams realistic position
// reports as fast as the client takes them; the host's relay and a minimal Node.js relay (the
// `ws` package) take turns as its client, each in a process of its own, and report how many
// messages they relayed, the CPU time they spent and their memory over time. Their sinks drop
// every batch, as events that no page reads.
//
//   ais_bench compare [--seconds 10] [--rounds 1] [--node-dir bench/ais/node]
//   ais_bench relay --port P --ca FILE [--seconds 10]     (one C++ relay run, one JSON line)
//   ais_bench serve --ca FILE [--seconds 60] [--port P] [--names a,b] [--stream-seconds S]
//                                                         (the flood server alone; prints its port)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ais/ais.hpp"
#include "support/proc_stats.hpp"
#include "support/test_pki.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using shell::json;
using shell::use_tuple;
using Clock = std::chrono::steady_clock;
using proc_stats::cpu_seconds;
using proc_stats::rss_kib;

std::map<std::string, std::string> parse_flags(int argc, char** argv, int first) {
  std::map<std::string, std::string> flags;
  for (int i = first; i + 1 < argc; i += 2)
    if (std::string_view(argv[i]).rfind("--", 0) == 0) flags[argv[i] + 2] = argv[i + 1];
  return flags;
}

// ---- the flood server ----

// A thousand position reports of the service's envelope, varied like a busy sea area.
std::vector<std::string> make_messages() {
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<double> lat(24.0, 27.5), lon(54.0, 58.0), sog(0, 22), cog(0, 360);
  std::uniform_int_distribution<int> mmsi(200000000, 775999999), heading(0, 359), status(0, 15);
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    const double la = lat(rng), lo = lon(rng);
    const int id = mmsi(rng);
    json m = json::object();
    m["Message"]["PositionReport"] = {{"Cog", std::round(cog(rng) * 10) / 10},
                                      {"CommunicationState", 59916},
                                      {"Latitude", la},
                                      {"Longitude", lo},
                                      {"MessageID", 1},
                                      {"NavigationalStatus", status(rng)},
                                      {"PositionAccuracy", true},
                                      {"Raim", false},
                                      {"RateOfTurn", 0},
                                      {"RepeatIndicator", 0},
                                      {"Sog", std::round(sog(rng) * 10) / 10},
                                      {"Spare", 0},
                                      {"SpecialManoeuvreIndicator", 0},
                                      {"Timestamp", i % 60},
                                      {"TrueHeading", heading(rng)},
                                      {"UserID", id},
                                      {"Valid", true}};
    m["MessageType"] = "PositionReport";
    m["MetaData"] = {{"MMSI", id},
                     {"MMSI_String", id},
                     {"ShipName", "VESSEL " + std::to_string(i) + "          "},
                     {"latitude", la},
                     {"longitude", lo},
                     {"time_utc", "2025-03-14 09:26:53.589793238 +0000 UTC"}};
    out.push_back(m.dump());
  }
  return out;
}

// Server frames are unmasked: a header and the payload. Pre-framed chunks let one TLS write
// carry many messages, so the server is never what limits the relay.
std::string frame(const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x81);  // FIN + text
  const auto n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(126);
    f += static_cast<char>((n >> 8) & 0xFF);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  return f + payload;
}

struct Flood {
  std::vector<std::string> chunks;  // each about 64 KiB of whole frames
  std::size_t messages_per_chunk = 0;
  std::vector<std::size_t> messages_in;  // per chunk, for a stream that counts what it sent
};

Flood make_flood() {
  const auto messages = make_messages();
  Flood flood;
  std::string chunk;
  std::size_t in_chunk = 0;
  for (int round = 0; round < 4; ++round) {
    for (const auto& m : messages) {
      chunk += frame(m);
      ++in_chunk;
      if (chunk.size() >= 64 * 1024) {
        flood.chunks.push_back(std::move(chunk));
        flood.messages_per_chunk = in_chunk;
        flood.messages_in.push_back(in_chunk);
        chunk.clear();
        in_chunk = 0;
      }
    }
  }
  return flood;
}

using ServerWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// A stream that ends: after `limit` of flooding, the session says when it stopped and how many
// messages it wrote, then stays open and silent, so that the client sees the flood end rather
// than a lost connection it would reconnect after.
struct StreamLimit {
  std::optional<std::chrono::milliseconds> limit;
};

long long epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

shell::task<void> flood_session(tcp::socket socket, asio::ssl::context& tls, const Flood& flood,
                                StreamLimit stream = {}) {
  ServerWs ws(beast::tcp_stream(std::move(socket)), tls);
  auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (hec) co_return;
  auto [aec] = co_await ws.async_accept(use_tuple);
  if (aec) co_return;
  beast::flat_buffer buffer;
  auto [rec, n] = co_await ws.async_read(buffer, use_tuple);  // the subscription
  if (rec) co_return;
  ws.text(true);
  auto [cec, cn] = co_await ws.async_write(
      asio::buffer(std::string(R"({"MessageType":"SubscriptionConfirmation"})")), use_tuple);
  if (cec) co_return;
  // From here on the raw TLS stream carries pre-built frames until the client goes away.
  const auto until = stream.limit ? Clock::now() + *stream.limit : Clock::time_point::max();
  std::uint64_t sent = 0;
  for (std::size_t i = 0; Clock::now() < until; i = (i + 1) % flood.chunks.size()) {
    auto [wec, wn] =
        co_await asio::async_write(ws.next_layer(), asio::buffer(flood.chunks[i]), use_tuple);
    if (wec) co_return;
    sent += flood.messages_in[i];
  }
  std::printf("{\"ended_ms\":%lld,\"messages\":%" PRIu64 "}\n", epoch_ms(), sent);
  std::fflush(stdout);
  char sink[4096];
  for (;;) {
    auto [rec2, rn] = co_await ws.next_layer().async_read_some(asio::buffer(sink), use_tuple);
    if (rec2) co_return;
  }
}

class FloodServer {
 public:
  FloodServer(const ais_test::KeyPair& pair, unsigned short port = 0, StreamLimit stream = {})
      : m_tls(ais_test::TestAuthority::server_context(pair)),
        m_flood(make_flood()),
        m_stream(stream),
        m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
    asio::co_spawn(m_io, accept_loop(), asio::detached);
    m_thread = std::thread([this] { m_io.run(); });
  }
  ~FloodServer() {
    m_io.stop();
    m_thread.join();
  }
  unsigned short port() const { return m_acceptor.local_endpoint().port(); }

 private:
  shell::task<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await m_acceptor.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(m_io, flood_session(std::move(socket), *m_tls, m_flood, m_stream),
                     asio::detached);
    }
  }
  std::shared_ptr<asio::ssl::context> m_tls;
  Flood m_flood;
  StreamLimit m_stream;
  asio::io_context m_io;
  tcp::acceptor m_acceptor;
  std::thread m_thread;
};

// ---- one C++ relay run ----

int run_relay(const std::map<std::string, std::string>& flags) {
  const double seconds = flags.count("seconds") ? std::stod(flags.at("seconds")) : 10;
  std::ifstream ca_file(flags.at("ca"));
  std::stringstream ca;
  ca << ca_file.rdbuf();
  auto tls = kavrel::make_verifying_tls_context();
  tls->add_certificate_authority(asio::buffer(ca.str()));
  auto config = std::make_shared<const kavrel::RelayConfig>(kavrel::RelayConfig{
      kavrel::AisEndpoint{"localhost", flags.at("port"), "/v0/stream"}, tls, kavrel::AisTiming{}});

  std::atomic<std::uint64_t> messages{0}, batches{0}, bytes{0};
  // The relay alone: a batch goes to no window, so nothing holds the next one back.
  kavrel::AisEmit sink = [&](std::string_view event, shell::JsonText payload,
                             shell::DeliveryReport report) {
    report.sent({});
    if (event == kavrel::ais_batch_event) {
      ++batches;
      bytes += payload.text()->size();
      return;
    }
    const auto status = json::parse(*payload.text());
    if (status.at("state") == "open") messages = status.at("messages").get<std::uint64_t>();
  };

  // Before the runtime and any connection: the figure that peak memory is measured from.
  const long idle_rss = rss_kib();
  const auto started = Clock::now();
  const double cpu_start = cpu_seconds();
  shell::Runtime runtime(
      flags.count("workers") ? static_cast<unsigned>(std::stoi(flags.at("workers"))) : 2, 1);
  auto [sender, receiver] = shell::make_channel<kavrel::AisControl>(runtime.executor());
  runtime.spawn(kavrel::ais_relay_task(runtime, sink, config, "bench",
                                       {kavrel::Box{{-90, -180}, {90, 180}}}, std::move(receiver)));
  std::vector<long> rss;
  const auto end = started + std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 100);
  for (auto next = started + std::chrono::seconds(1); next < end; next += std::chrono::seconds(1)) {
    std::this_thread::sleep_until(next);
    rss.push_back(rss_kib());
  }
  std::this_thread::sleep_until(end);
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu = cpu_seconds() - cpu_start;
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  json out = {
      {"relay", "kavrel"},           {"messages", messages.load()}, {"batches", batches.load()},
      {"bytes", bytes.load()},       {"seconds", elapsed},          {"cpu_seconds", cpu},
      {"peak_rss_kib", u.ru_maxrss}, {"idle_rss_kib", idle_rss},    {"rss_kib", rss}};
  std::cout << out.dump() << std::endl;
  std::fflush(stdout);
  // The flood server never reads again, so a polite close would wait out its timeout.
  std::_Exit(0);
}

// ---- the comparison ----

// Runs a child process and returns its standard output.
std::string run_child(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (pipe(pipefd) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " failed: " + out);
  return out;
}

struct Figures {
  double rate = 0;         // messages per second
  double cpu_per_10k = 0;  // CPU milliseconds per 10,000 messages
  long peak_rss = 0;
  long idle_rss = 0;
  double load_cpu = 0;  // the flood server's share of one core during the run
  std::string rss;
  long steady_low = 0, steady_high = 0;  // RSS range after the first two seconds
};

Figures figures_of(const json& j) {
  Figures f;
  const double messages = j.at("messages").get<double>();
  f.rate = messages / j.at("seconds").get<double>();
  f.cpu_per_10k = messages > 0 ? j.at("cpu_seconds").get<double>() * 1000 / messages * 10000 : 0;
  f.peak_rss = j.at("peak_rss_kib").get<long>();
  f.idle_rss = j.value("idle_rss_kib", 0L);
  const auto& rss = j.at("rss_kib");
  for (std::size_t i = 0; i < rss.size(); ++i) {
    f.rss += (i ? " " : "") + std::to_string(rss[i].get<long>() / 1024);
    if (i >= 2) {
      const long v = rss[i].get<long>();
      f.steady_low = f.steady_low ? std::min(f.steady_low, v) : v;
      f.steady_high = std::max(f.steady_high, v);
    }
  }
  return f;
}

// A flood server alone, for profiling a relay by hand or feeding a whole program: prints its
// port, writes the authority. --names adds host names to its certificate (comma-separated),
// --port fixes its port, --stream-seconds ends each connection's flood after that long.
int serve(const std::map<std::string, std::string>& flags) {
  ais_test::TestAuthority ca("KAVREL bench authority");
  std::ofstream(flags.at("ca")) << ca.certificate_pem();
  std::vector<std::string> names{"localhost"};
  if (flags.count("names")) {
    std::stringstream list(flags.at("names"));
    for (std::string name; std::getline(list, name, ',');)
      if (!name.empty()) names.push_back(name);
  }
  StreamLimit stream;
  if (flags.count("stream-seconds"))
    stream.limit = std::chrono::milliseconds(
        static_cast<long>(std::stod(flags.at("stream-seconds")) * 1000));
  FloodServer server(ca.issue(names, {"127.0.0.1"}),
                     static_cast<unsigned short>(flags.count("port") ? std::stoi(flags.at("port")) : 0),
                     stream);
  std::printf("%u\n", server.port());
  std::fflush(stdout);
  const double seconds = flags.count("seconds") ? std::stod(flags.at("seconds")) : 60;
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  return 0;
}

int compare(const char* self, const std::map<std::string, std::string>& flags) {
  const std::string seconds = flags.count("seconds") ? flags.at("seconds") : "10";
  const int rounds = flags.count("rounds") ? std::stoi(flags.at("rounds")) : 1;
  const std::string node_dir = flags.count("node-dir") ? flags.at("node-dir") : "bench/ais/node";

  ais_test::TestAuthority ca("KAVREL bench authority");
  const auto dir =
      std::filesystem::temp_directory_path() / ("ais-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto ca_path = (dir / "ca.pem").string();
  std::ofstream(ca_path) << ca.certificate_pem();
  FloodServer server(ca.issue({"localhost"}, {"127.0.0.1"}));
  const std::string port = std::to_string(server.port());

  // The flood server is this process's only busy thread while a child runs, so this process's
  // CPU over the run is the load generator's: well below one core means it is not the limit.
  auto measured = [](const std::vector<std::string>& argv) {
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    auto f = figures_of(json::parse(run_child(argv)));
    f.load_cpu = (cpu_seconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
    return f;
  };
  std::vector<Figures> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(
        measured({self, "relay", "--port", port, "--ca", ca_path, "--seconds", seconds}));
    theirs.push_back(measured(
        {"node", node_dir + "/relay.mjs", "--port", port, "--ca", ca_path, "--seconds", seconds}));
  }
  std::filesystem::remove_all(dir);

  auto print = [](const char* name, const Figures& f) {
    std::printf(
        "%-22s %12.0f msg/s %9.1f ms CPU/10k msgs  peak %6.1f MiB  RSS after 2 s %.1f-%.1f MiB\n",
        name, f.rate, f.cpu_per_10k, static_cast<double>(f.peak_rss) / 1024,
        static_cast<double>(f.steady_low) / 1024, static_cast<double>(f.steady_high) / 1024);
    std::printf("%-22s peak minus idle %.1f MiB (idle %.1f MiB); load generator %.0f%% of a core\n",
                "", static_cast<double>(f.peak_rss - f.idle_rss) / 1024,
                static_cast<double>(f.idle_rss) / 1024, f.load_cpu * 100);
    std::printf("%-22s RSS each second (MiB): %s\n", "", f.rss.c_str());
  };
  std::printf(
      "AIS relay flood, %s s per run, realistic PositionReport envelopes, sinks drop every batch\n",
      seconds.c_str());
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d\n", r + 1);
    print("kavrel relay (C++)", ours[static_cast<std::size_t>(r)]);
    print("node + ws reference", theirs[static_cast<std::size_t>(r)]);
    const auto& o = ours[static_cast<std::size_t>(r)];
    const auto& t = theirs[static_cast<std::size_t>(r)];
    std::printf(
        "ratio (kavrel / node): throughput x%.2f, CPU per message x%.2f, peak memory x%.2f, "
        "peak minus idle x%.2f\n",
        o.rate / t.rate, o.cpu_per_10k / t.cpu_per_10k,
        static_cast<double>(o.peak_rss) / static_cast<double>(t.peak_rss),
        static_cast<double>(o.peak_rss - o.idle_rss) /
            static_cast<double>(std::max(1L, t.peak_rss - t.idle_rss)));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "compare";
    const auto flags = parse_flags(argc, argv, 2);
    if (mode == "relay") return run_relay(flags);
    if (mode == "compare") return compare(argv[0], flags);
    if (mode == "serve") return serve(flags);
    std::fprintf(stderr, "usage: ais_bench compare|relay [--flags]\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ais_bench: %s\n", e.what());
    return 1;
  }
}
