// Hosting a LAN room: `collab_host_start`, `collab_host_info`, `collab_host_stop`, the room's
// advertisement, and `collab_discover`. Only these commands touch CollabState; the relay they
// start never does.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>

#include "collab/collab.hpp"
#include "platform/lan_address.hpp"
#include "platform/mdns.hpp"

namespace kavrel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The mutex built here is the one host_start, host_info and host_stop each hold for their whole
// run, so the hosting commands never interleave.
CollabState::CollabState() : mutex(asio::system_executor()) {}

RunningHost::RunningHost() = default;
RunningHost::RunningHost(RunningHost&&) noexcept = default;
RunningHost& RunningHost::operator=(RunningHost&&) noexcept = default;
RunningHost::~RunningHost() = default;

shell::json host_info_json(const HostInfo& info) {
  shell::json j = shell::json::object();
  j["url"] = info.url;
  j["localUrl"] = info.local_url;
  j["ip"] = info.ip;
  j["port"] = info.port;
  j["room"] = info.room;
  j["needsCode"] = info.needs_code;
  return j;
}

// Keeps at most 40 of the room's ASCII letters, digits, '-' and '_' and drops every other byte,
// non-ASCII ones included. For example, "Chart Room #2" gives "ChartRoom2", and a room with none
// of these characters gives "room".
std::string mdns_instance_name(std::string_view room) {
  std::string out;
  for (unsigned char c : room) {
    if (out.size() == 40) break;
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (keep) out.push_back(static_cast<char>(c));
  }
  return out.empty() ? "room" : out;
}

// Returns null only when no responder could start. A responder whose registration failed is still
// returned.
std::unique_ptr<platform::MdnsResponder> advertise_room(std::string_view room,
                                                        std::string_view user, bool needs_code,
                                                        std::string_view ip, std::uint16_t port) {
  auto responder = platform::MdnsResponder::start();
  if (!responder) return nullptr;  // hosted without an advertisement
  const auto port_text = std::to_string(port);
  platform::MdnsServiceRecord record;
  record.type = std::string(collab_service_type);
  // Instance and host names both carry the port, so two rooms whose names sanitize alike still
  // differ when their ports do, e.g. "ChartRoom2-51234".
  record.instance = mdns_instance_name(room) + "-" + port_text;
  record.host_name = "kavrel-" + port_text + ".local";
  record.ipv4 = std::string(ip);
  record.port = port;
  // The TXT record carries the room name unsanitized, and "auth" tells a browser whether a join
  // code is needed.
  record.txt = {{"room", std::string(room)},
                {"user", std::string(user)},
                {"auth", needs_code ? "code" : "open"}};
  // A record that cannot be registered leaves the room unadvertised; the responder stays so
  // that stopping shuts it down.
  (void)(*responder)->register_service(record);
  return std::move(*responder);
}

namespace {

std::shared_ptr<CollabState> state_of(shell::App& app) {
  return app.state<CollabState>();
}

// Binds 0.0.0.0:port without any address-reuse option, so that a port another socket holds
// fails here with the system's text.
shell::result<tcp::acceptor> bind_listener(asio::any_io_executor ex, std::uint16_t port) {
  // Port 0 lets the system choose; host_start reads the chosen port back from the bound endpoint.
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) return shell::fail(ec.message());
  return acceptor;
}

// The lock is held from the check through storing the host, so two concurrent starts cannot both
// bind and spawn an accept loop.
shell::task<result<json>> host_start(Ctx& ctx) {
  auto state = state_of(ctx.app);
  if (!state) co_return shell::fail("CollabState is not registered");
  auto guard = co_await state->mutex.lock();
  // A start while already hosting answers with the running room's info and ignores this call's
  // room, user, code and port.
  if (state->host) co_return host_info_json(state->host->info);

  const json* code_arg = ctx.args.find("code");
  // An absent code and an empty one both leave the room open, with needsCode false.
  std::string code = code_arg ? code_arg->get<std::string>() : std::string();
  const json* port_arg = ctx.args.find("port");
  const auto port = port_arg ? port_arg->get<std::uint16_t>() : std::uint16_t{0};

  auto& runtime = ctx.app.runtime();
  auto listener = bind_listener(runtime.executor(), port);
  if (!listener) co_return shell::fail(listener.error());
  boost::system::error_code ec;
  const auto bound = listener->local_endpoint(ec);
  if (ec) co_return shell::fail(ec.message());  // the listener closes with its scope

  HostInfo info;
  info.ip = platform::lan_ipv4_address();
  info.port = bound.port();
  // `url` uses the LAN address for other machines, and `localUrl` uses loopback for this one.
  info.url = "ws://" + info.ip + ":" + std::to_string(info.port);
  info.local_url = "ws://127.0.0.1:" + std::to_string(info.port);
  info.room = ctx.args.str("room");
  info.needs_code = !code.empty();

  // The sending end is kept in the stored host for host_stop. The accept loop ends when it
  // receives a stop, or when this sender is dropped without sending.
  auto [stop_tx, stop_rx] = shell::make_channel<CollabStop>(runtime.executor());
  asio::co_spawn(asio::make_strand(runtime.executor()),
                 collab_accept_loop(std::move(*listener), code, std::move(stop_rx)),
                 shell::log_task_end("collab: accept loop"));

  RunningHost host;
  host.stop_tx = std::move(stop_tx);
  host.info = info;
  // A failed advertisement leaves `responder` null, and the room is hosted anyway.
  host.responder =
      advertise_room(info.room, ctx.args.str("user"), info.needs_code, info.ip, info.port);
  state->host = std::move(host);
  co_return host_info_json(info);
}

// Answers null both when the state is not registered and when nothing is hosted.
shell::task<result<json>> host_info(Ctx& ctx) {
  auto state = state_of(ctx.app);
  if (!state) co_return json(nullptr);
  auto guard = co_await state->mutex.lock();
  if (!state->host) co_return json(nullptr);
  co_return host_info_json(state->host->info);
}

// Ends the advertisement away from the command: the daemon's answer is not waited for.
shell::task<void> shut_down_responder(shell::Runtime& runtime,
                                      std::shared_ptr<platform::MdnsResponder> responder) {
  // The frame keeps the responder; the closure only points at it (g++ 12 may destroy a
  // temporary closure inside a co_await expression twice, so it must own nothing).
  auto* r = responder.get();
  // The blocking shutdown runs off the async threads; `responder` lives in this frame until it
  // returns.
  co_await runtime.blocking([r] { r->shutdown(); });
}

// The host is taken out under the lock, so an info call that comes after this one answers null at
// once.
shell::task<result<json>> host_stop(Ctx& ctx) {
  auto state = state_of(ctx.app);
  if (!state) co_return json(nullptr);
  auto guard = co_await state->mutex.lock();
  auto host = std::exchange(state->host, std::nullopt);
  if (!host) co_return json(nullptr);
  if (auto tx = std::exchange(host->stop_tx, std::nullopt)) tx->send(CollabStop{});
  if (host->responder) {
    std::shared_ptr<platform::MdnsResponder> responder = std::move(host->responder);
    // The shutdown is spawned rather than awaited, so the command returns before the mDNS daemon
    // answers.
    ctx.app.runtime().spawn(shut_down_responder(ctx.app.runtime(), std::move(responder)));
  }
  co_return json(nullptr);
}

shell::task<result<json>> discover(Ctx& ctx) {
  // Waits 2.5 s by default and caps any requested wait at 10 s, so timeoutMs 60000 waits 10000 ms.
  std::chrono::milliseconds wait{2500};
  if (const json* t = ctx.args.find("timeoutMs"))
    wait = std::chrono::milliseconds(std::min<std::uint64_t>(t->get<std::uint64_t>(), 10000));
  // This placeholder failure is always replaced by the browse result or returned through a catch;
  // exceptions from the blocking browse become failures with their message.
  result<std::vector<LanPeer>> peers = shell::fail("");
  try {
    peers = co_await ctx.app.runtime().blocking([wait] { return collab_browse(wait); });
  } catch (const std::exception& e) {
    co_return shell::fail(e.what());
  } catch (...) {
    co_return shell::fail("the search for rooms failed");
  }
  if (!peers) co_return shell::fail(peers.error());
  json out = json::array();
  for (const auto& p : *peers) out.push_back(lan_peer_json(p));
  co_return out;
}

}  // namespace

// The arg specs bound `port` to 0–65535, so host_start's get<std::uint16_t> always fits. timeoutMs
// accepts any unsigned value because discover clamps it itself.
std::vector<Command> collab_commands() {
  std::vector<Command> commands;
  commands.push_back(Command{
      "collab_host_start",
      {ArgSpec{"room", true, arg::string()}, ArgSpec{"user", true, arg::string()},
       ArgSpec{"code", false, arg::string()}, ArgSpec{"port", false, arg::integer(0, 65535)}},
      AsyncBody([](Ctx& ctx) { return host_start(ctx); })});
  commands.push_back(
      Command{"collab_host_stop", {}, AsyncBody([](Ctx& ctx) { return host_stop(ctx); })});
  commands.push_back(
      Command{"collab_host_info", {}, AsyncBody([](Ctx& ctx) { return host_info(ctx); })});
  commands.push_back(Command{
      "collab_discover",
      {ArgSpec{"timeoutMs", false, arg::integer(0, std::numeric_limits<std::uint64_t>::max())}},
      AsyncBody([](Ctx& ctx) { return discover(ctx); })});
  return commands;
}

}  // namespace kavrel
