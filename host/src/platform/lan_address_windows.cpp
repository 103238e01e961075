// The LAN address on Windows: the routing table names the default route's interfaces by index,
// the adapter list gives each index its addresses.
#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, whose address types it uses.
#include <iphlpapi.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/lan_address.hpp"

namespace kavrel::platform {

namespace {

// Calls `fill(buffer, &size)` until it stops asking for more room. The buffer is of 8-byte
// words so that the tables the calls write are aligned for their members.
template <class Fill>
std::optional<std::vector<std::uint64_t>> grow_and_call(ULONG start, DWORD too_small, Fill fill) {
  ULONG size = start;
  std::vector<std::uint64_t> buffer;
  for (;;) {
    buffer.assign((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    const ULONG asked = size;
    const DWORD rc = fill(buffer.data(), &size);
    if (rc == NO_ERROR) return buffer;
    // A call that asks for no more than it had would loop for ever.
    if (rc != too_small || size <= asked) return std::nullopt;
  }
}

std::vector<DWORD> default_route_indexes() {
  std::vector<DWORD> indexes;
  auto table = grow_and_call(60, ERROR_INSUFFICIENT_BUFFER, [](void* b, ULONG* size) {
    return GetIpForwardTable(static_cast<MIB_IPFORWARDTABLE*>(b), size, FALSE);
  });
  if (!table) return indexes;
  const auto* t = reinterpret_cast<const MIB_IPFORWARDTABLE*>(table->data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i)
    if (t->table[i].dwForwardDest == 0) indexes.push_back(t->table[i].dwForwardIfIndex);
  return indexes;
}

}  // namespace

std::string lan_ipv4_address() {
  const auto indexes = default_route_indexes();
  if (indexes.empty()) return std::string(loopback_ipv4);
  auto list = grow_and_call(15000, ERROR_BUFFER_OVERFLOW, [](void* b, ULONG* size) {
    return GetAdaptersAddresses(AF_INET, 0, nullptr, static_cast<IP_ADAPTER_ADDRESSES*>(b), size);
  });
  if (!list) return std::string(loopback_ipv4);
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(list->data()); a; a = a->Next) {
    if (std::find(indexes.begin(), indexes.end(), a->IfIndex) == indexes.end()) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
      const auto* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
      return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
             std::to_string(b[3]);
    }
  }
  return std::string(loopback_ipv4);
}

}  // namespace kavrel::platform
