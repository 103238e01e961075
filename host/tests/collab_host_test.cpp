// The pieces of hosting a room that need no network: the mDNS instance label, the choice of the
// LAN address from a routing table, and the records' key order.
#include <gtest/gtest.h>

#include "collab/collab.hpp"
#include "platform/lan_address.hpp"

using kavrel::mdns_instance_name;
using kavrel::platform::default_route_interfaces;
using kavrel::platform::pick_lan_ipv4;

TEST(CollabHost, InstanceNameKeepsFortyAsciiLettersDigitsDashesAndUnderscores) {
  const std::string sixty(60, 'Q');
  const struct {
    std::string room;
    std::string name;
  } cases[] = {
      {"Team Alpha (Kyiv)", "TeamAlphaKyiv"},
      {"\xc3\x89quipe", "quipe"},  // É is not ASCII
      {"", "room"},
      {"****", "room"},
      {"a-b_c.d e", "a-b_cde"},
      {sixty, std::string(40, 'Q')},
      {std::string(39, 'x') + "..yz", std::string(39, 'x') + "y"},
      {"\xe2\x80\x8b"
       "9",
       "9"},
  };
  for (const auto& c : cases) EXPECT_EQ(mdns_instance_name(c.room), c.name) << c.room;
}

TEST(CollabHost, LanAddressComesFromTheDefaultRouteInterfaces) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string table = header +
                            "wlan0\t0000A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
                            "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                            "eth0\t00000000\t010010AC\t0003\t0\t0\t50\tFFFFFFFF\t0\t0\t0\n"
                            "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n";
  // Mask and metric are not looked at: every row to 0.0.0.0 counts, in table order.
  EXPECT_EQ(default_route_interfaces(table), (std::vector<std::string>{"eth1", "eth0"}));
  EXPECT_TRUE(default_route_interfaces(header).empty());
  EXPECT_TRUE(default_route_interfaces("").empty());

  // The address is the first in interface order among those interfaces, not in route order.
  const std::vector<std::pair<std::string, std::string>> addresses = {
      {"lo", "127.0.0.1"}, {"eth0", "172.16.0.5"}, {"eth1", "192.168.1.7"}, {"eth0", "10.1.1.1"}};
  EXPECT_EQ(pick_lan_ipv4({"eth1", "eth0"}, addresses), "172.16.0.5");
  EXPECT_EQ(pick_lan_ipv4({"eth1"}, addresses), "192.168.1.7");
  EXPECT_EQ(pick_lan_ipv4({"wwan0"}, addresses), "127.0.0.1");
  EXPECT_EQ(pick_lan_ipv4({}, addresses), "127.0.0.1");
}

TEST(CollabHost, RecordsKeepTheirKeyOrder) {
  kavrel::HostInfo info{"ws://10.0.0.2:4000", "ws://127.0.0.1:4000", "10.0.0.2", 4000, "R", true};
  EXPECT_EQ(kavrel::host_info_json(info).dump(),
            R"({"url":"ws://10.0.0.2:4000","localUrl":"ws://127.0.0.1:4000","ip":"10.0.0.2",)"
            R"("port":4000,"room":"R","needsCode":true})");
  kavrel::LanPeer peer{"R-4000._kavrel._tcp.local.", "R", "ann", "ws://10.0.0.2:4000", false};
  EXPECT_EQ(kavrel::lan_peer_json(peer).dump(),
            R"({"name":"R-4000._kavrel._tcp.local.","room":"R","user":"ann",)"
            R"("url":"ws://10.0.0.2:4000","needsCode":false})");
}
