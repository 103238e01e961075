// Hosting and finding LAN rooms against a real avahi-daemon, inside the private network that
// tests/netns/netns-env.sh builds: this side ("here", 192.0.2.1) and a peer computer
// (192.0.2.2) on one veth link, each with its own system bus and daemon. Nothing leaves it.
//
// The executable doubles as the peer's room host: `--serve-room ARGS` starts a room with
// `collab_host_start` ARGS (JSON), prints the reply on one line and hosts until its standard
// input closes.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <shell/headless.hpp>
#include <thread>

#include "../collab_support.hpp"
#include "../support/child_process.hpp"
#include "collab/collab.hpp"
#include "platform/lan_address.hpp"
#include "platform/mdns.hpp"

using collab_test::WsClient;
using test_support::ChildProcess;
using shell::json;
using shell::headless::Harness;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Passes only when NETNS_ENV is exactly "1" and this process's network namespace link differs from
// that of process 1. If this process's own link cannot be read, `mine` is empty and the check
// fails.
bool inside_private_network() {
  const char* env = std::getenv("NETNS_ENV");
  if (!env || std::string_view(env) != "1") return false;
  std::error_code ec;
  const auto mine = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  const auto init = std::filesystem::read_symlink("/proc/1/ns/net", ec);
  return !mine.empty() && mine != init;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int sh(const std::string& command) {
  return std::system(command.c_str());
}

// A program run in the peer, its error output read with its output.
std::unique_ptr<ChildProcess> start_in_peer(const std::vector<std::string>& argv) {
  // nsenter joins both the network and the mount namespace of the process whose id is in
  // NETNS_PEER_PID, then runs `argv` there.
  std::vector<std::string> full = {"nsenter", "-t", env("NETNS_PEER_PID"), "-n", "-m", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  // Error output is merged so that `line_with` and `output` also see what the program writes to
  // stderr.
  return std::make_unique<ChildProcess>(full, test_support::ChildOptions{.merge_stderr = true, .cpus = std::nullopt, .stop_grace = 0ms});
}

// avahi-publish in the peer, each kept until its object goes; `args` follow "-s" or "-a". They
// start together and are waited for together, since each takes its time to probe.
std::vector<std::unique_ptr<ChildProcess>> publish_in_peer(std::vector<std::vector<std::string>> each) {
  // `each` is taken by value, so each argument list can be prefixed with the program name in
  // place.
  std::vector<std::unique_ptr<ChildProcess>> out;
  for (auto& args : each) {
    args.insert(args.begin(), "avahi-publish");
    out.push_back(start_in_peer(args));
  }
  // Each program was started in the first loop, so their probing overlaps; each then gets up to 10
  // s to report its registration.
  for (auto& p : out)
    if (!p->line_with("Established under name", 10s))
      ADD_FAILURE() << "avahi-publish did not register: " << p->output;
  return out;
}

// The host's commands over the headless shell, as the page calls them.
class Host {
 public:
  // Every Host manages its own new CollabState, so two Hosts in one process hold separate rooms.
  // Commands reach the shared command table through the invoke handler. If the harness cannot
  // start, its error text is thrown.
  Host() {
    shell::Builder b;
    b.invoke_handler([](shell::App& a, shell::Call& c) { return table().dispatch(a, c); });
    b.manage(std::make_shared<kavrel::CollabState>());
    auto h = Harness::start(std::move(b), shell::Context{});
    if (!h) throw std::runtime_error(h.error());
    m_harness = std::move(*h);
  }
  shell::headless::CallResult call(const std::string& name, json args = json::object(),
                                   std::chrono::milliseconds timeout = 15s) {
    // Every command is sent to the window named "main".
    auto r = m_harness->call("main", name, std::move(args), timeout);
    if (!r) {
      ADD_FAILURE() << name << " got no reply";
      // With no reply, the test is marked failed and a default CallResult comes back, so callers
      // read its fields without a check.
      return {};
    }
    return *r;
  }
  // Records a failure unless the call succeeded, but returns the reply value either way.
  json start(json args) {
    auto r = call("collab_host_start", std::move(args));
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
  json discover(json args = json::object()) {
    auto r = call("collab_discover", std::move(args));
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }

 private:
  // Built once per process on first use; every Host dispatches through this same table.
  static const kavrel::CommandTable& table() {
    static const kavrel::CommandTable t = [] {
      kavrel::CommandTable t;
      for (auto& c : kavrel::collab_commands()) t.add(std::move(c));
      return t;
    }();
    return t;
  }
  std::unique_ptr<Harness> m_harness;
};

// The entries of a discovery answer whose url ends with ":port".
std::vector<json> peers_on_port(const json& answer, std::uint16_t port) {
  std::vector<json> out;
  const std::string suffix = ":" + std::to_string(port);
  for (const auto& p : answer)
    if (p["url"].get<std::string>().ends_with(suffix)) out.push_back(p);
  return out;
}

// Raw resource records of one name and type, as this side's daemon hears them, for `wait`.
std::vector<std::string> records(const std::string& name, std::uint16_t type,
                                 std::chrono::milliseconds wait) {
  struct Seen {
    std::vector<std::string> rdata;
  } seen;
  // Opens a separate avahi client on a simple poll loop. It browses raw records of IPv4 origin
  // only, and collects the payload bytes of each distinct record.
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  int error = 0;
  AvahiClient* client = avahi_client_new(
      avahi_simple_poll_get(poll), AvahiClientFlags(0),
      [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &error);
  // Without a client there is nothing to browse; the failure is recorded and the poll loop is
  // freed before returning.
  if (!client) {
    ADD_FAILURE() << "no avahi client: " << avahi_strerror(error);
    avahi_simple_poll_free(poll);
    return {};
  }
  auto* browser = avahi_record_browser_new(
      client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, name.c_str(), AVAHI_DNS_CLASS_IN, type,
      AvahiLookupFlags(0),
      [](AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char*,
         uint16_t, uint16_t, const void* rdata, size_t size, AvahiLookupResultFlags, void* ud) {
        // Only newly seen records count; removals and the browser's status events are ignored.
        if (event != AVAHI_BROWSER_NEW) return;
        std::string bytes(static_cast<const char*>(rdata), size);
        auto& v = static_cast<Seen*>(ud)->rdata;
        // A record reported again is kept once, so callers can compare against an exact list.
        if (std::find(v.begin(), v.end(), bytes) == v.end()) v.push_back(bytes);
      },
      &seen);
  const auto deadline = Clock::now() + wait;
  // The loop always runs for the whole `wait` in 50 ms steps, unless the poll fails. If the
  // browser could not be made, the loop is skipped and the result is empty.
  while (browser && Clock::now() < deadline)
    if (avahi_simple_poll_iterate(poll, 50) < 0) break;
  if (browser) avahi_record_browser_free(browser);
  avahi_client_free(client);
  avahi_simple_poll_free(poll);
  return seen.rdata;
}

// DNS TXT wire form: each string is preceded by one byte holding its length. For example,
// "room=Ops" becomes the byte 8 followed by those eight characters.
std::string txt_wire(std::initializer_list<std::string> items) {
  std::string out;
  for (const auto& i : items) {
    out.push_back(static_cast<char>(i.size()));
    out += i;
  }
  return out;
}

// A room hosted by the peer computer through this executable's --serve-room.
class PeerRoom {
 public:
  // Runs this same executable inside the peer in --serve-room mode and waits up to 20 s for the
  // reply line that contains "url". On failure `info` stays null, which is why tests check
  // is_object first.
  explicit PeerRoom(const json& args) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    m_process = start_in_peer({self, "--serve-room", args.dump()});
    auto line = m_process->line_with("\"url\"", 20s);
    if (!line) {
      ADD_FAILURE() << "the peer did not host: " << m_process->output;
      return;
    }
    info = json::parse(*line);
  }
  // The parsed reply of collab_host_start as the peer printed it.
  json info;

 private:
  // The peer's room lasts only while this child process is held.
  std::unique_ptr<ChildProcess> m_process;
};

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped rather than failed, so a plain test run outside the private network still passes.
    if (!inside_private_network())
      GTEST_SKIP() << "runs only inside tests/netns/netns-env.sh (a private network)";
  }
};

// Waits until the room's service is seen (or not) by this side's browse.
bool service_seen(Host& host, std::uint16_t port, bool wanted, int attempts = 4) {
  // Each attempt is one 1.5 s browse, so this waits about 6 s at most with the default of four. It
  // returns as soon as the port's presence matches `wanted`, which lets it wait for a service
  // either to appear or to go away.
  for (int i = 0; i < attempts; ++i) {
    const bool seen = !peers_on_port(host.discover({{"timeoutMs", 1500}}), port).empty();
    if (seen == wanted) return true;
  }
  return false;
}

}  // namespace

// ---- hosting ----

class CollabHosting : public NetnsTest {};

TEST_F(CollabHosting, StartReportsTheBoundPortAndTheLanAddress) {
  Host host;
  // A non-empty code makes needsCode true in the reply.
  auto info = host.start({{"room", "Alpha"}, {"user", "ann"}, {"code", std::string(64, 'f')}});
  const auto port = info["port"].get<std::uint16_t>();
  EXPECT_NE(port, 0);
  const auto p = std::to_string(port);
  // The JSON is compared as text, so the order of the keys is checked as well.
  EXPECT_EQ(info.dump(), R"({"url":"ws://192.0.2.1:)" + p + R"(","localUrl":"ws://127.0.0.1:)" + p +
                             R"(","ip":"192.0.2.1","port":)" + p +
                             R"(,"room":"Alpha","needsCode":true})");
  EXPECT_EQ(host.call("collab_host_info").value, info);

  // The relay answers on both addresses; the code is the page's proof.
  for (const char* address : {"127.0.0.1", "192.0.2.1"}) {
    // Two members with the same hello per address prove that the listener accepts on both loopback
    // and the link address.
    WsClient a, b;
    ASSERT_TRUE(a.connect(address, port));
    ASSERT_TRUE(a.send(WsClient::hello(std::string(64, 'f'))));
    ASSERT_TRUE(b.connect(address, port));
    ASSERT_TRUE(b.send(WsClient::hello(std::string(64, 'f'))));
    EXPECT_TRUE(collab_test::settle(b, {&a}, address));
  }
  EXPECT_EQ(host.call("collab_host_stop").value, json(nullptr));
}

TEST_F(CollabHosting, ASecondStartReturnsTheFirstRoomUnchanged) {
  Host host;
  // The first room has no code, so if the second start had taken effect, needsCode would turn
  // true.
  auto first = host.start({{"room", "First"}, {"user", "ann"}});
  auto second = host.start({{"room", "Second"}, {"user", "bob"}, {"code", "x"}, {"port", 1}});
  EXPECT_EQ(first.dump(), second.dump());
  const auto port = first["port"].get<std::uint16_t>();
  // The advertisement also keeps the first room's name and user.
  auto found = peers_on_port(host.discover({{"timeoutMs", 1500}}), port);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["room"], "First");
  EXPECT_EQ(found[0]["user"], "ann");
  EXPECT_EQ(found[0]["needsCode"], false);
  host.call("collab_host_stop");
}

TEST_F(CollabHosting, APortAnotherSocketHoldsFailsWithTheSystemsText) {
  // A socket bound to port 0 gets a free port from the system and keeps it busy by listening, so
  // the start on that port must fail.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io);
  holder.open(boost::asio::ip::tcp::v4());
  holder.bind({boost::asio::ip::address_v4::any(), 0});
  holder.listen();
  const auto port = holder.local_endpoint().port();
  Host host;
  auto r = host.call("collab_host_start", {{"room", "R"}, {"user", "u"}, {"port", port}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("Address already in use"));
  // A failed start leaves no room behind.
  EXPECT_EQ(host.call("collab_host_info").value, json(nullptr));
  // A port outside 16 bits is refused before the body runs.
  r = host.call("collab_host_start", {{"room", "R"}, {"user", "u"}, {"port", 70000}});
  EXPECT_EQ(r.value, json("invalid args `port` for command `collab_host_start`: invalid value: "
                          "integer `70000`, expected u16"));
  // Idle again: a start elsewhere works.
  auto info = host.start({{"room", "R"}, {"user", "u"}});
  EXPECT_NE(info["port"], port);
  host.call("collab_host_stop");
}

TEST_F(CollabHosting, AGivenPortIsUsed) {
  boost::asio::io_context io;
  std::uint16_t free_port;
  {
    // The probe acceptor is closed at the end of this block, which frees the port it was given for
    // the start below.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::any(), 0});
    free_port = probe.local_endpoint().port();
  }
  Host host;
  auto info = host.start({{"room", "R"}, {"user", "u"}, {"port", free_port}});
  EXPECT_EQ(info["port"], free_port);
  EXPECT_EQ(info["url"], "ws://192.0.2.1:" + std::to_string(free_port));
  host.call("collab_host_stop");
}

TEST_F(CollabHosting, NoDefaultRouteHostsOnLoopback) {
  ASSERT_EQ(sh("ip route del default"), 0);
  Host host;
  auto info = host.start({{"room", "R"}, {"user", "u"}});
  // The route is restored right after the start and before any assertion, so a failing check
  // cannot leave the network without its default route.
  sh("ip route add default via 192.0.2.254 dev kv0");
  const auto p = std::to_string(info["port"].get<std::uint16_t>());
  EXPECT_EQ(info["ip"], "127.0.0.1");
  EXPECT_EQ(info["url"], "ws://127.0.0.1:" + p);
  EXPECT_EQ(info["localUrl"], "ws://127.0.0.1:" + p);
  host.call("collab_host_stop");
}

TEST_F(CollabHosting, InstanceNameAndTxtFollowTheRoom) {
  Host host;
  const std::string sixty = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01234567";
  struct Case {
    std::string room;
    json code;  // null: no code argument
    std::string instance;
    bool needs_code;
  };
  // Worked cases: an empty room gives the instance "room"; sixty characters are cut to the first
  // 40; "Team Alpha (Kyiv)" loses its spaces and parentheses and becomes "TeamAlphaKyiv". An empty
  // code needs no code, but a single space does.
  const Case cases[] = {
      {"", nullptr, "room", false},
      {sixty, "", sixty.substr(0, 40), false},
      {"Team Alpha (Kyiv)", " ", "TeamAlphaKyiv", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    json args = {{"room", c.room}, {"user", "Ann Lee"}};
    if (!c.code.is_null()) args["code"] = c.code;
    auto info = host.start(args);
    const auto port = info["port"].get<std::uint16_t>();
    EXPECT_EQ(info["room"], c.room);
    EXPECT_EQ(info["needsCode"], c.needs_code);
    auto found = peers_on_port(host.discover({{"timeoutMs", 1500}}), port);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].dump(),
              json({{"name", c.instance + "-" + std::to_string(port) + "._kavrel._tcp.local."},
                    {"room", c.room},
                    {"user", "Ann Lee"},
                    {"url", "ws://192.0.2.1:" + std::to_string(port)},
                    {"needsCode", c.needs_code}})
                  .dump());
    // Each case stops its room, so the next start builds a new one rather than returning this one.
    EXPECT_EQ(host.call("collab_host_stop").value, json(nullptr));
  }
}

TEST_F(CollabHosting, StopEndsTheAdvertisementAndTheListenerButNotTheMembers) {
  Host host;
  // A stop while idle also replies null.
  EXPECT_EQ(host.call("collab_host_stop").value, json(nullptr));  // idle: nothing to stop
  auto info = host.start({{"room", "R"}, {"user", "u"}, {"code", "c"}});
  const auto port = info["port"].get<std::uint16_t>();
  WsClient a, b;
  ASSERT_TRUE(a.join(port, "c"));
  ASSERT_TRUE(b.join(port, "c"));
  ASSERT_TRUE(collab_test::settle(b, {&a}, "b"));
  ASSERT_TRUE(service_seen(host, port, true));

  EXPECT_EQ(host.call("collab_host_stop").value, json(nullptr));
  EXPECT_EQ(host.call("collab_host_info").value, json(nullptr));
  // Members joined before the stop keep relaying to each other after it.
  ASSERT_TRUE(a.send("still"));
  EXPECT_EQ(b.next_text(), "still");
  WsClient late;
  // The listener is closed, so a new connection is refused outright rather than left waiting.
  EXPECT_FALSE(late.connect(port));
  EXPECT_EQ(late.error, boost::asio::error::connection_refused);
  EXPECT_TRUE(service_seen(host, port, false));

  // A start after a stop builds a new room.
  auto again = host.start({{"room", "R2"}, {"user", "u"}});
  EXPECT_EQ(again["room"], "R2");
  EXPECT_EQ(again["needsCode"], false);
  host.call("collab_host_stop");
}

// ---- a room on the peer computer, seen from here ----

class CollabPeer : public NetnsTest {};

TEST_F(CollabPeer, TheAdvertisementOnTheWire) {
  // The peer hosts the room, so its url carries the peer's address.
  PeerRoom room({{"room", "Ops"}, {"user", "bob"}, {"code", std::string(64, '0')}});
  ASSERT_TRUE(room.info.is_object());
  const auto port = room.info["port"].get<std::uint16_t>();
  const auto p = std::to_string(port);
  EXPECT_EQ(room.info["url"], "ws://192.0.2.2:" + p);

  Host here;
  // Without timeoutMs the default browse wait applies.
  auto found = peers_on_port(here.discover(), port);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].dump(), json({{"name", "Ops-" + p + "._kavrel._tcp.local."},
                                   {"room", "Ops"},
                                   {"user", "bob"},
                                   {"url", "ws://192.0.2.2:" + p},
                                   {"needsCode", true}})
                                 .dump());

  // The browse reads the TXT properties in wire order.
  auto services = kavrel::platform::mdns_browse("_kavrel._tcp", 1500ms);
  ASSERT_TRUE(services) << services.error();
  bool listed = false;
  for (const auto& s : *services) {
    if (s.port != port) continue;
    listed = true;
    using Txt = std::vector<std::pair<std::string, std::optional<std::string>>>;
    EXPECT_EQ(s.txt, (Txt{{"room", "Ops"}, {"user", "bob"}, {"auth", "code"}}));
    EXPECT_EQ(s.addresses, (std::vector<kavrel::platform::MdnsAddress>{{false, "192.0.2.2"}}));
  }
  EXPECT_TRUE(listed);

  // The records as they came over the link: TXT in order, one A record for the host name and
  // no AAAA, a service record naming that host and the port.
  const std::string instance = "Ops-" + p + "._kavrel._tcp.local";
  EXPECT_EQ(records(instance, AVAHI_DNS_TYPE_TXT, 1500ms),
            std::vector<std::string>{txt_wire({"room=Ops", "user=bob", "auth=code"})});
  // The room's own host name is "kavrel-" followed by the port.
  const std::string host_name = "kavrel-" + p + ".local";
  EXPECT_EQ(records(host_name, AVAHI_DNS_TYPE_A, 1500ms),
            std::vector<std::string>{std::string("\xc0\x00\x02\x02", 4)});
  // A shorter wait suffices here, since nothing is expected to arrive.
  EXPECT_TRUE(records(host_name, AVAHI_DNS_TYPE_AAAA, 1000ms).empty());
  auto srv = records(instance, AVAHI_DNS_TYPE_SRV, 1500ms);
  ASSERT_EQ(srv.size(), 1u);
  std::string target;
  // DNS wire form of the host name: the first label is preceded by its length byte. For example,
  // "kavrel-4401.local" has its first dot at 11, so the byte 11 is followed by "kavrel-4401", and
  // then the fixed suffix.
  target.push_back(static_cast<char>(host_name.find('.')));
  target += host_name.substr(0, host_name.find('.'));
  target += std::string("\x05local\x00", 7);
  // An SRV payload starts with two 16-bit fields, priority and weight, which substr(4) skips. Next
  // comes the port, high byte first: for 4401 that is 17 then 49, followed by the target name.
  EXPECT_EQ(srv[0].substr(4),
            std::string(1, static_cast<char>(port >> 8)) + static_cast<char>(port & 0xff) + target);

  // And a member here joins the room there through its url.
  WsClient a, b;
  ASSERT_TRUE(a.connect("192.0.2.2", port));
  ASSERT_TRUE(a.send(WsClient::hello(std::string(64, '0'))));
  ASSERT_TRUE(b.connect("192.0.2.2", port));
  ASSERT_TRUE(b.send(WsClient::hello(std::string(64, '0'))));
  EXPECT_TRUE(collab_test::settle(b, {&a}, "across"));
}

// ---- discovery ----

class CollabDiscovery : public NetnsTest {};

TEST_F(CollabDiscovery, ServicesBecomePeersByTheirTxtAndAddresses) {
  // The peer's own host name carries an IPv4 and an IPv6 address, and every service is seen
  // over both IPv4 and IPv6: each is resolved twice and must come once, by its IPv4 address.
  auto published = publish_in_peer({
      {"-s", "full", "_kavrel._tcp", "4401", "room=Blue", "user=Ann", "auth=code"},
      {"-s", "capital", "_kavrel._tcp", "4402", "room=R", "user=U", "auth=Code"},
      {"-s", "bare", "_kavrel._tcp", "4403", "auth=open"},
      {"-s", "none", "_kavrel._tcp", "4404"},
      {"-s", "twin-a", "_kavrel._tcp", "4405", "room=twin"},
      {"-s", "twin-b", "_kavrel._tcp", "4405", "room=twin"},
      // Only an IPv6 address, and no address at all.
      {"-a", "-R", "v6only.local", "2001:db8::2"},
      {"-s", "-H", "v6only.local", "six", "_kavrel._tcp", "4406", "room=Six"},
      {"-s", "-H", "nowhere.local", "ghost", "_kavrel._tcp", "4407", "room=Ghost"},
      // Only a link-local IPv6 address, which a ws:// URL cannot carry.
      {"-a", "-R", "near.local", "fe80::2"},
      {"-s", "-H", "near.local", "near", "_kavrel._tcp", "4408", "room=Near"},
  });

  Host here;
  const auto start = Clock::now();
  // The whole call is timed, so the bounds below check that the default wait is actually used.
  auto answer = here.discover();  // timeoutMs absent: 2.5 s
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 4500ms);

  // Expects exactly one peer per port; with none found it returns null, so the checks below fail
  // without crashing.
  auto one = [&](std::uint16_t port) -> json {
    auto found = peers_on_port(answer, port);
    EXPECT_EQ(found.size(), 1u) << port << ": " << answer.dump();
    return found.empty() ? json() : found[0];
  };
  EXPECT_EQ(one(4401).dump(), json({{"name", "full._kavrel._tcp.local."},
                                    {"room", "Blue"},
                                    {"user", "Ann"},
                                    {"url", "ws://192.0.2.2:4401"},
                                    {"needsCode", true}})
                                  .dump());
  // "auth=Code" does not count as a code: the match is case-sensitive.
  EXPECT_EQ(one(4402)["needsCode"], false);
  auto bare = one(4403);
  EXPECT_EQ(bare["room"], "");
  EXPECT_EQ(bare["user"], "");
  EXPECT_EQ(bare["needsCode"], false);
  auto none = one(4404);
  EXPECT_EQ(none["room"], "");
  EXPECT_EQ(none["needsCode"], false);
  // The two twins share a port and a url, yet only one entry comes back.
  auto twin = one(4405);
  EXPECT_EQ(twin["url"], "ws://192.0.2.2:4405");
  // An address-only IPv6 host gives a bracketed address in the url.
  EXPECT_EQ(one(4406)["url"], "ws://[2001:db8::2]:4406");
  EXPECT_TRUE(peers_on_port(answer, 4407).empty()) << "a service without an address was listed";
  EXPECT_TRUE(peers_on_port(answer, 4408).empty()) << "a link-local address was offered";
}

TEST_F(CollabDiscovery, TheWaitFollowsTimeoutMs) {
  auto published = publish_in_peer({{"-s", "quick", "_kavrel._tcp", "4410", "room=Q"}});
  Host here;
  {
    const auto start = Clock::now();
    // A zero wait returns an empty list at once, even though a service is being published.
    auto answer = here.discover({{"timeoutMs", 0}});
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(answer, json::array());
  }
  {
    const auto start = Clock::now();
    // A 60 s request returns after about 10 s, so the wait is capped there; the harness timeout is
    // raised above the default 15 s to leave room.
    auto r = here.call("collab_discover", {{"timeoutMs", 60000}}, 30s);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(r.ok);
    EXPECT_GE(took, 9900ms);
    EXPECT_LT(took, 12s);
    EXPECT_EQ(peers_on_port(r.value, 4410).size(), 1u);
  }
  {
    // A negative wait is refused while the arguments are parsed, with the parser's own text.
    auto r = here.call("collab_discover", {{"timeoutMs", -1}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, json("invalid args `timeoutMs` for command `collab_discover`: invalid "
                            "value: integer `-1`, expected u64"));
  }
}

// ---- without a responder ----

class NoResponder : public NetnsTest {};

TEST_F(NoResponder, RoomsAreHostedUnadvertisedAndDiscoveryFails) {
  Host host;
  // Hosting still works and still reports the link address when no mDNS daemon answers; only the
  // advertisement is missing.
  auto info = host.start({{"room", "R"}, {"user", "u"}});
  EXPECT_EQ(info["ip"], "192.0.2.1");
  WsClient a, b;
  ASSERT_TRUE(a.join(info["port"].get<std::uint16_t>(), ""));
  ASSERT_TRUE(b.join(info["port"].get<std::uint16_t>(), ""));
  EXPECT_TRUE(collab_test::settle(b, {&a}, "b"));
  auto r = host.call("collab_discover");
  EXPECT_FALSE(r.ok);
  // Discovery fails and reports the daemon's error text rather than returning an empty list.
  EXPECT_EQ(r.value, json("Daemon not running"));
  EXPECT_EQ(host.call("collab_host_stop").value, json(nullptr));
}

// ---- the LAN address ----

class LanAddress : public NetnsTest {
 protected:
  void TearDown() override {
    // The links that the tests below may have made are deleted, with errors ignored, and `replace`
    // then restores kv0's default route whether or not one is left. This lets each test start from
    // the same routing.
    for (const char* link : {"kv2", "kv4"}) sh(std::string("ip link del ") + link + " 2>/dev/null");
    sh("ip route replace default via 192.0.2.254 dev kv0");
  }
};

TEST_F(LanAddress, FollowsTheDefaultRoutes) {
  using kavrel::platform::lan_ipv4_address;
  // With only kv0's default route, its address is the LAN address.
  EXPECT_EQ(lan_ipv4_address(), "192.0.2.1");

  // A second link, made after kv0 and so later in interface order.
  ASSERT_EQ(sh("ip link add kv2 type veth peer name kv3 && ip link set kv2 up && ip link set kv3 up"
               " && ip addr add 198.51.100.1/24 dev kv2"),
            0);
  // Two default routes: kv2's comes first in the table (lower metric), yet the address is the
  // first in interface order among the two.
  ASSERT_EQ(sh("ip route del default && ip route add default via 192.0.2.254 dev kv0 metric 100"
               " && ip route add default via 198.51.100.254 dev kv2 metric 10"),
            0);
  std::ifstream route("/proc/net/route");
  std::stringstream table;
  table << route.rdbuf();
  // /proc/net/route lists kv2 first because of its lower metric, and default_route_interfaces
  // keeps that table order.
  ASSERT_EQ(kavrel::platform::default_route_interfaces(table.str()),
            (std::vector<std::string>{"kv2", "kv0"}));
  // Yet the address chosen is kv0's, the earlier link in interface order, not the first route in
  // the table.
  EXPECT_EQ(lan_ipv4_address(), "192.0.2.1");

  ASSERT_EQ(sh("ip route del default via 192.0.2.254 dev kv0"), 0);
  // With only kv2's route left, its address is chosen.
  EXPECT_EQ(lan_ipv4_address(), "198.51.100.1");

  // A default route through a link without an IPv4 address gives loopback.
  ASSERT_EQ(sh("ip route del default && ip link add kv4 type veth peer name kv5 &&"
               " ip link set kv4 up && ip route add default dev kv4"),
            0);
  EXPECT_EQ(lan_ipv4_address(), "127.0.0.1");

  ASSERT_EQ(sh("ip route del default"), 0);
  EXPECT_EQ(lan_ipv4_address(), "127.0.0.1");
}

// ---- the peer's room host ----

namespace {

// Runs in the peer. The reply is printed on one line even when it is an error, then the room is
// hosted until standard input reaches its end, and finally stopped. A failed start exits with 1 at
// once.
int serve_room(const char* args_text) {
  Host host;
  auto r = host.call("collab_host_start", json::parse(args_text));
  // std::endl flushes, so the waiting PeerRoom sees the line while this process keeps running.
  std::cout << r.value.dump() << std::endl;
  if (!r.ok) return 1;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  host.call("collab_host_stop");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The peer mode is chosen only for exactly these two arguments, before googletest parses the
  // command line.
  if (argc == 3 && std::string_view(argv[1]) == "--serve-room") return serve_room(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
