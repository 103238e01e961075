/*
 * Reads the IPv4 routing table from /proc/net/route, keeps the interfaces that carry a default
 * route, lists every interface's IPv4 addresses through getifaddrs, and returns the first listed
 * address on one of those interfaces, else loopback. Parsing and picking take plain text and
 * pairs.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include <shell/handle.hpp>

#include "platform/lan_address.hpp"

namespace kavrel::platform {

std::vector<std::string> default_route_interfaces(std::string_view proc_net_route) {
  std::vector<std::string> names;
  std::istringstream in{std::string(proc_net_route)};
  std::string line;
  // Consumes the header; an empty text leaves the loop unrun and returns no names.
  std::getline(in, line);  // the header: Iface Destination Gateway Flags ...
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string iface, destination;
    // Rows with fewer than two fields are skipped.
    if (!(row >> iface >> destination)) continue;
    // The destination is the address in hexadecimal, in the kernel's byte order; 0.0.0.0 reads
    // the same either way.
    if (destination == "00000000") names.push_back(iface);
  }
  return names;
}

std::string pick_lan_ipv4(const std::vector<std::string>& route_interfaces,
                          const std::vector<std::pair<std::string, std::string>>& addresses) {
  // Address order decides, not route order: routes [wlan0, eth0] with addresses [(eth0, a),
  // (wlan0, b)] give a.
  for (const auto& [iface, address] : addresses)
    if (std::find(route_interfaces.begin(), route_interfaces.end(), iface) !=
        route_interfaces.end())
      return address;
  return std::string(loopback_ipv4);
}

namespace {

std::vector<std::pair<std::string, std::string>> interface_ipv4_addresses() {
  std::vector<std::pair<std::string, std::string>> out;
  shell::Handle<ifaddrs, freeifaddrs> list;
  // A failed call yields an empty list, which the picker turns into loopback.
  if (getifaddrs(shell::out_ptr(list)) != 0) return out;
  for (auto* a = list.get(); a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    sockaddr_in sin{};
    std::copy_n(reinterpret_cast<const unsigned char*>(a->ifa_addr), sizeof sin,
                reinterpret_cast<unsigned char*>(&sin));
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text)) continue;
    out.emplace_back(a->ifa_name, text);
  }
  return out;
}

}  // namespace

std::string lan_ipv4_address() {
  std::ifstream f("/proc/net/route");
  if (!f) return std::string(loopback_ipv4);
  std::ostringstream table;
  table << f.rdbuf();
  const auto interfaces = default_route_interfaces(table.str());
  // Without a default route, no interface is listed.
  if (interfaces.empty()) return std::string(loopback_ipv4);
  return pick_lan_ipv4(interfaces, interface_ipv4_addresses());
}

}  // namespace kavrel::platform
