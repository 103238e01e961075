#pragma once
// mDNS/DNS-SD as the LAN rooms use it: a responder that carries one service record while it
// lives, and a browse that collects the services of one type for a while.
//
// Linux (mdns_avahi.cpp): the Avahi client library, talking to the system's avahi-daemon over
// the system D-Bus. The responder is a client on a threaded poll of its own with one entry
// group; a browse is a fresh client on a simple poll of its own, a service browser on every
// interface and protocol, and a resolver per service found.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <shell/result.hpp>

namespace kavrel::platform {

struct MdnsServiceRecord {
  std::string type;       // DNS-SD service type without the domain, e.g. "_kavrel._tcp"
  std::string instance;   // instance label
  std::string host_name;  // host name of the one address record, e.g. "kavrel-5000.local"
  std::string ipv4;       // that address, dotted decimal
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // properties in wire order
};

// A responder of this process. It runs on a thread of its own from start to shutdown.
class MdnsResponder {
 public:
  // Fails with the mDNS system's text when no responder can be had (no daemon, no bus).
  static shell::result<std::unique_ptr<MdnsResponder>> start();
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Builds the record and hands it to the daemon; fails with the mDNS system's text when the
  // record cannot be built or the daemon refuses it at once. Later failures (a name conflict
  // found by probing) are the daemon's business and reported nowhere.
  shell::result<void> register_service(const MdnsServiceRecord& record);
  // Ends the responder and with it every record it carried. Idempotent.
  void shutdown();

  struct Impl;

 private:
  explicit MdnsResponder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

struct MdnsAddress {
  bool ipv6 = false;
  std::string text;  // dotted decimal, or the IPv6 text form without brackets
  bool operator==(const MdnsAddress&) const = default;
};

// One service as resolved during a browse. A service resolved more than once (over IPv4 and
// IPv6, on several interfaces, again later) is one entry: its addresses are gathered in the
// order they came, the port and the TXT properties are those of its first resolution.
struct MdnsResolved {
  std::string full_name;  // instance "." type "." domain "."
  std::uint16_t port = 0;
  std::vector<MdnsAddress> addresses;
  // TXT properties in wire order; a property without "=" has no value.
  std::vector<std::pair<std::string, std::optional<std::string>>> txt;

  // The value of a TXT property, nothing when the key is missing.
  std::optional<std::string> property(std::string_view key) const;
};

// Browses `type` (without the domain) for `wait` on a responder of its own, and answers the
// services resolved meanwhile in the order of their first resolution. Fails with the mDNS
// system's text when the responder or the browse cannot start. The wait also ends early when
// the responder goes away. Blocks its thread throughout.
shell::result<std::vector<MdnsResolved>> mdns_browse(std::string_view type,
                                                     std::chrono::milliseconds wait);

}  // namespace kavrel::platform
