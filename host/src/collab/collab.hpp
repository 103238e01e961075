#pragma once
// Team collaboration's host half: one LAN room at a time, made of a WebSocket relay on a TCP
// port of every IPv4 interface, its mDNS/DNS-SD advertisement, and the record that tells the
// page where the relay is; and the search for rooms that other computers host.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <shell/result.hpp>
#include <shell/runtime.hpp>

#include "collab/fanout.hpp"
#include "lib/commands.hpp"

namespace kavrel {

namespace platform {
class MdnsResponder;
}

// The DNS-SD service type of a room, in the form the responder takes it and in full.
inline constexpr std::string_view collab_service_type = "_kavrel._tcp";
inline constexpr std::string_view collab_service_type_full = "_kavrel._tcp.local.";

inline constexpr std::size_t collab_fanout_capacity = 1024;
// A connection is refused at accept time once more than this many peers are joined.
inline constexpr std::size_t collab_joined_limit = 32;
// The longest text frame that is relayed; longer ones are dropped and the connection stays.
inline constexpr std::size_t collab_frame_limit = 4194304;
// A hello is under a hundred bytes; a first frame longer than this is refused unread, since
// parsing megabytes of JSON from a stranger costs the relay seconds and gigabytes.
inline constexpr std::size_t collab_hello_max = 4096;
// What the ring may hold in frame texts at once, whatever the frames' sizes.
inline constexpr std::size_t collab_fanout_byte_budget = 32u << 20;
// The refusal of a hello, exactly these 40 bytes.
inline constexpr std::string_view collab_bad_code_frame =
    R"({"type":"error","error":"bad room code"})";

struct RelaySettings {
  // From the end of the WebSocket handshake to the first frame.
  std::chrono::milliseconds hello_timeout{10000};
  // From accept to the end of the WebSocket handshake: a client that sends half a request and
  // then nothing must not hold a descriptor for ever.
  std::chrono::milliseconds handshake_timeout{10000};
  // Connections accepted and not yet joined. At the limit the oldest of them is dropped to make
  // room, so that a crowd of idle connections cannot keep a real member from joining.
  std::size_t pending_limit = 64;
  // The pause after a failed accept (out of descriptors, typically), which would otherwise fail
  // again at once, in a loop.
  std::chrono::milliseconds accept_backoff{50};
};

// The stop signal of the accept loop; dropping its sender without sending stops it as well.
struct CollabStop {};

// A LAN room hosted by this computer.
struct HostInfo {
  std::string url;        // ws://{ip}:{port}, for other computers
  std::string local_url;  // ws://127.0.0.1:{port}, for the host's own page
  std::string ip;
  std::uint16_t port = 0;
  std::string room;
  bool needs_code = false;
};
// {"url","localUrl","ip","port","room","needsCode"}, in that order.
shell::json host_info_json(const HostInfo& info);

struct RunningHost {
  RunningHost();
  RunningHost(RunningHost&&) noexcept;
  RunningHost& operator=(RunningHost&&) noexcept;
  ~RunningHost();

  std::optional<shell::Sender<CollabStop>> stop_tx;  // present until used
  HostInfo info;
  std::unique_ptr<platform::MdnsResponder> responder;  // absent when it could not start
};

// The room hosted by this process, if any. Only the three host commands lock it.
struct CollabState {
  // Waits on the mutex complete on the waiter's executor, so any executor serves here.
  CollabState();
  shell::AsyncMutex mutex;
  std::optional<RunningHost> host;
};

// A room found on the local network.
struct LanPeer {
  std::string name;  // the service's full name: instance "." "_kavrel._tcp.local."
  std::string room;
  std::string user;
  std::string url;  // ws://{address}:{port}
  bool needs_code = false;
};
// {"name","room","user","url","needsCode"}, in that order.
shell::json lan_peer_json(const LanPeer& peer);

// `collab_host_start`, `collab_host_stop`, `collab_host_info` and `collab_discover`.
std::vector<Command> collab_commands();

// The mDNS instance label of a room: its ASCII letters, digits, "-" and "_" in order, at most
// 40 of them; "room" when none is left.
std::string mdns_instance_name(std::string_view room);

// Starts a responder and registers the room's service record with it. Nothing when the
// responder cannot start; a record that cannot be built or registered leaves the responder
// running without it, so that stopping still shuts it down.
std::unique_ptr<platform::MdnsResponder> advertise_room(std::string_view room,
                                                        std::string_view user, bool needs_code,
                                                        std::string_view ip, std::uint16_t port);

// The relay. The accept loop runs until the stop signal fires (or its sender is dropped); every
// accepted connection gets a session of its own that outlives the loop until its member leaves.
shell::task<void> collab_accept_loop(boost::asio::ip::tcp::acceptor listener, std::string code,
                                     shell::Receiver<CollabStop> stop, RelaySettings settings = {});
// A connection not yet joined, as the accept loop sees it: the loop can drop it to make room.
struct CollabPending;
shell::task<void> collab_peer_session(boost::asio::ip::tcp::socket socket, std::uint64_t id,
                                      FanoutSender fanout,
                                      std::shared_ptr<std::atomic<std::size_t>> joined,
                                      std::string code, RelaySettings settings = {},
                                      std::shared_ptr<CollabPending> pending = nullptr);

// Whether a first frame is the room's hello: an object whose "type" is the JSON string "hello"
// and whose "code" (a JSON string, else the empty text) has the room code's bytes, compared
// without an early exit.
bool collab_hello_passes(std::string_view frame, std::string_view room_code);

// Browses for rooms for `wait`, on a responder of its own; blocks its thread all along.
shell::result<std::vector<LanPeer>> collab_browse(std::chrono::milliseconds wait);

}  // namespace kavrel
