#pragma once
// Ship tracking's host half: the relay between the AIS stream service and every window. Two
// commands start and stop it; one task per process holds the service connection, collects the
// service's messages for one tick at a time and emits them as one batch event.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <shell/app.hpp>
#include <shell/result.hpp>
#include <shell/runtime.hpp>

#include "lib/commands.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kavrel {

// The service's display name, in every text that names it.
inline constexpr std::string_view ais_service = "aisstream.io";

// The production stream endpoint: wss://stream.aisstream.io/v0/stream.
inline constexpr std::string_view ais_stream_host = "stream.aisstream.io";
inline constexpr std::string_view ais_stream_port = "443";
inline constexpr std::string_view ais_stream_path = "/v0/stream";

inline constexpr std::string_view ais_batch_event = "ais://batch";
// A subscription counts as confirmed once a flushed message holds this text anywhere.
inline constexpr std::string_view ais_confirmation_marker = "\"SubscriptionConfirmation\"";
inline constexpr std::string_view ais_status_event = "ais://status";

// [latitude, longitude]
using AisPoint = std::array<double, 2>;

// One bounding box as the page sends it, south-west corner first; never checked or reordered.
struct Box {
  AisPoint south_west{};
  AisPoint north_east{};
  bool operator==(const Box&) const = default;
};

// A message on the relay task's control channel. A closed channel counts as Stop.
struct AisControl {
  struct Boxes {
    std::vector<Box> boxes;
  };
  struct Stop {};
  std::variant<Boxes, Stop> value;
};

class RelayVoice;

// The control sender of the running relay, if any, and its voice. The relay task never touches
// either.
struct AisState {
  // Waits for a place complete on the waiter's executor, so any executor serves here.
  AisState();
  // The two commands, one at a time, in the order the pages sent them.
  CallOrder order;
  std::optional<shell::Sender<AisControl>> sender;
  // What the relay of `sender` says reaches the pages through it, until it is stopped or
  // replaced.
  std::shared_ptr<RelayVoice> voice;
};

// Where the relay's events go: every window of the program in production. Payloads come as
// text, handed over by move: a batch is tens of megabytes at flood rates and is written once,
// here, for every window. The report on a batch tells the relay which windows have taken it,
// which paces the relay to its pages; a sink that plays pages must make its reports.
using AisEmit = std::function<void(std::string_view event, shell::JsonText payload,
                                   shell::DeliveryReport report)>;

struct AisEndpoint {
  std::string host;  // also the TLS server name that the certificate must match
  std::string port;
  std::string path;
};

struct AisTiming {
  std::chrono::milliseconds tick{500};
  std::chrono::milliseconds resubscribe_gap{1100};
  // TCP connect, TLS and the WebSocket opening handshake together; also bounds each write and
  // the close.
  std::chrono::milliseconds connect_budget{15000};
  std::chrono::milliseconds backoff_base{1000};
  std::chrono::milliseconds backoff_cap{120000};
  // How long a batch may stay with the windows before the next one goes out anyway. A window
  // that misses this wait stops counting until it has caught up, so a window that never
  // finishes with a batch neither stops the relay nor slows the other windows.
  std::chrono::milliseconds delivery_wait{5000};
  // A connection that brings nothing for this long is asked for a sign of life with a ping;
  // when nothing comes in the answer wait after it, the connection counts as lost (a half-open
  // TCP connection after a sleep or a change of network sends nothing, ever).
  std::chrono::milliseconds silence_before_ping{30000};
  std::chrono::milliseconds ping_answer_wait{15000};
};

// A batch that grows to this size goes out before its tick, as soon as the windows have taken
// the one before it; until then the relay stops reading, and the stream waits in the
// socket buffers and at the service instead of piling up in memory. A flood thus reaches the
// pages in pieces they take one after another, at their pace; a usual stream never comes near.
inline constexpr std::size_t ais_default_backlog_limit = 4 * 1024 * 1024;

// Everything the relay needs from outside: production fills it with the constants above and
// the system's trust store; tests point it at a loopback server and their own authority.
struct RelayConfig {
  AisEndpoint endpoint;
  std::shared_ptr<boost::asio::ssl::context> tls;
  AisTiming timing;
  std::size_t backlog_limit = ais_default_backlog_limit;
};

// The production endpoint and timing, with a TLS client context that verifies the peer
// against the system's default trust store.
RelayConfig production_relay_config();
// A TLS client context that verifies peers; the caller adds the trust anchors.
std::shared_ptr<boost::asio::ssl::context> make_verifying_tls_context();

// `ais_start` and `ais_stop` against the production endpoint, or against another one.
std::vector<Command> ais_commands();
std::vector<Command> ais_commands(RelayConfig config);

// The subscription text: {"APIKey":…,"BoundingBoxes":[…],"FilterMessageTypes":[…]}.
std::string ais_subscription_message(std::string_view key, const std::vector<Box>& boxes);

// Appends `text` escaped for the inside of a JSON string: the quotation mark, the backslash
// and control characters; the rest as it is.
void ais_append_escaped(std::string& out, std::string_view text);

// Whether the key is empty once every Unicode White_Space character is trimmed off both ends.
bool ais_key_is_blank(std::string_view key);

// The back-off delay for an attempt counter already raised (1..8), and the wait drawn from it
// with the given jitter source: half the delay plus half of (jitter modulo the delay).
std::chrono::milliseconds ais_backoff_delay(std::uint32_t attempt, const AisTiming& timing);
std::chrono::milliseconds ais_backoff_pick(std::chrono::milliseconds delay, std::uint64_t jitter);

// Raises the attempt counter and sleeps the jittered wait while watching the control channel:
// Boxes replace `boxes` and the sleep goes on; Stop or a closed channel returns false at once.
shell::task<bool> ais_backoff_wait(std::uint32_t& attempt, shell::Receiver<AisControl>& control,
                                   std::vector<Box>& boxes, const AisTiming& timing);

// Emits one "ais://status" event; a failure to emit is logged and stops nothing.
void emit_ais_status(const AisEmit& emit, std::string_view state, std::string_view detail,
                     std::uint64_t messages);

// The relay: connects, subscribes, relays in ticks and reconnects until stopped or until it
// gives up. Runs on a thread of the runtime's own, whatever executor awaits it, and ends with
// the runtime at the latest.
shell::task<void> ais_relay_task(shell::Runtime& runtime, AisEmit emit,
                                 std::shared_ptr<const RelayConfig> config, std::string key,
                                 std::vector<Box> boxes, shell::Receiver<AisControl> control);

}  // namespace kavrel
