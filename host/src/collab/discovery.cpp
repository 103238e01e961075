// Finding rooms on the local network: one browse of the rooms' service type, each resolved
// service turned into a LanPeer.
#include <algorithm>
#include <shell/utf8.hpp>

#include "collab/collab.hpp"
#include "platform/mdns.hpp"

namespace kavrel {

namespace {

// TXT values are bytes; the reply is JSON text, which takes only UTF-8. Ill-formed sequences
// become U+FFFD.
std::string as_utf8(const std::string& bytes) {
  return shell::utf8_lossy(bytes);
}

}  // namespace

shell::json lan_peer_json(const LanPeer& peer) {
  shell::json j = shell::json::object();
  j["name"] = peer.name;
  j["room"] = peer.room;
  j["user"] = peer.user;
  j["url"] = peer.url;
  j["needsCode"] = peer.needs_code;
  return j;
}

shell::result<std::vector<LanPeer>> collab_browse(std::chrono::milliseconds wait) {
  auto services = platform::mdns_browse(collab_service_type, wait);
  if (!services) return shell::fail(services.error());
  std::vector<LanPeer> peers;
  for (const auto& s : *services) {
    // An IPv4 address when the service has one, else any of its addresses.
    auto chosen = std::find_if(s.addresses.begin(), s.addresses.end(),
                               [](const platform::MdnsAddress& a) { return !a.ipv6; });
    if (chosen == s.addresses.end()) chosen = s.addresses.begin();
    if (chosen == s.addresses.end()) continue;  // no address at all
    const std::string host = chosen->ipv6 ? "[" + chosen->text + "]" : chosen->text;
    std::string url = "ws://" + host + ":" + std::to_string(s.port);
    if (std::any_of(peers.begin(), peers.end(), [&](const LanPeer& p) { return p.url == url; }))
      continue;  // the first one found keeps the address
    LanPeer peer;
    peer.name = as_utf8(s.full_name);
    peer.room = as_utf8(s.property("room").value_or(""));
    peer.user = as_utf8(s.property("user").value_or(""));
    peer.url = std::move(url);
    peer.needs_code = s.property("auth") == std::optional<std::string>("code");
    peers.push_back(std::move(peer));
  }
  return peers;
}

}  // namespace kavrel
