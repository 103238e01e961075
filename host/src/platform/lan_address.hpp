#pragma once
// The LAN address of this computer as a room host announces it: the first IPv4 address of an
// interface that carries a default route, "127.0.0.1" when there is none or anything fails.
//
// Linux (lan_address_linux.cpp): the interfaces named by the rows of /proc/net/route (the IPv4
// routing table) whose destination is 0.0.0.0, in table order, mask and metric not looked at;
// then the first IPv4 address of one of them in the system's interface order (getifaddrs).
//
// Windows (lan_address_windows.cpp): GetIpForwardTable, unsorted, into a buffer that starts
// at 60 bytes and takes the size the call asks for while it answers ERROR_INSUFFICIENT_BUFFER
// (122); the interface index of every row whose destination is 0.0.0.0, in table order. Then
// GetAdaptersAddresses for AF_INET without flags, into a buffer that starts at 15,000 bytes and
// grows the same way on ERROR_BUFFER_OVERFLOW (111); then, over the adapters in list order, the
// first IPv4 unicast address of one whose index was collected. Any error of either call (no
// data, not supported, no address associated included) gives "127.0.0.1".
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::platform {

inline constexpr std::string_view loopback_ipv4 = "127.0.0.1";

std::string lan_ipv4_address();

// The pieces of the Linux version, apart so that tests can feed them.
// Interface names of the default-route rows of a /proc/net/route text, in table order.
std::vector<std::string> default_route_interfaces(std::string_view proc_net_route);
// The first address, in the order given, whose interface is among `route_interfaces`;
// "127.0.0.1" when none is. Each pair is (interface name, dotted-decimal IPv4 address).
std::string pick_lan_ipv4(const std::vector<std::string>& route_interfaces,
                          const std::vector<std::pair<std::string, std::string>>& addresses);

}  // namespace kavrel::platform
