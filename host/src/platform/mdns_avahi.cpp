#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <shell/handle.hpp>

#include "platform/mdns.hpp"

namespace kavrel::platform {

namespace {

using shell::Handle;
using ThreadedPollPtr = Handle<AvahiThreadedPoll, avahi_threaded_poll_free>;
using SimplePollPtr = Handle<AvahiSimplePoll, avahi_simple_poll_free>;
using ClientPtr = Handle<AvahiClient, avahi_client_free>;
using GroupPtr = Handle<AvahiEntryGroup, avahi_entry_group_free>;
using StrlstPtr = Handle<AvahiStringList, avahi_string_list_free>;
using BrowserPtr = Handle<AvahiServiceBrowser, avahi_service_browser_free>;

std::string error_text(int code) {
  return avahi_strerror(code);
}
std::string client_error(AvahiClient* c) {
  return error_text(avahi_client_errno(c));
}

}  // namespace

// ---- responder ----

struct MdnsResponder::Impl {
  ThreadedPollPtr poll;
  ClientPtr client;
  bool running = false;

  ~Impl() { stop(); }
  void stop() {
    // The poll thread goes first: after it, nothing else touches the client.
    if (running) {
      avahi_threaded_poll_stop(poll.get());
      running = false;
    }
    client.reset();  // frees its entry groups: the daemon withdraws their records
    poll.reset();
  }
};

MdnsResponder::MdnsResponder(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
MdnsResponder::~MdnsResponder() = default;

shell::result<std::unique_ptr<MdnsResponder>> MdnsResponder::start() {
  auto impl = std::make_unique<Impl>();
  impl->poll.reset(avahi_threaded_poll_new());
  if (!impl->poll) return shell::fail(error_text(AVAHI_ERR_NO_MEMORY));
  int error = 0;
  // No flags: without a daemon the client fails here, at once, instead of waiting for one.
  impl->client.reset(avahi_client_new(
      avahi_threaded_poll_get(impl->poll.get()), AvahiClientFlags(0),
      [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &error));
  if (!impl->client) return shell::fail(error_text(error));
  if (avahi_threaded_poll_start(impl->poll.get()) < 0)
    return shell::fail("the mDNS responder's thread could not start");
  impl->running = true;
  return std::unique_ptr<MdnsResponder>(new MdnsResponder(std::move(impl)));
}

shell::result<void> MdnsResponder::register_service(const MdnsServiceRecord& record) {
  if (!m_impl || !m_impl->client) return shell::fail(error_text(AVAHI_ERR_BAD_STATE));
  AvahiAddress address{};
  if (!avahi_address_parse(record.ipv4.c_str(), AVAHI_PROTO_INET, &address))
    return shell::fail(error_text(AVAHI_ERR_INVALID_ADDRESS));
  // Lists grow at the front, and the way to the wire turns them round once more: added in
  // wire order, they come out in wire order.
  AvahiStringList* raw = nullptr;
  for (auto it = record.txt.begin(); it != record.txt.end(); ++it) {
    auto* next = avahi_string_list_add_pair(raw, it->first.c_str(), it->second.c_str());
    if (!next) {
      avahi_string_list_free(raw);
      return shell::fail(error_text(AVAHI_ERR_NO_MEMORY));
    }
    raw = next;
  }
  StrlstPtr txt(raw);

  AvahiClient* client = m_impl->client.get();
  avahi_threaded_poll_lock(m_impl->poll.get());
  struct Unlock {
    AvahiThreadedPoll* p;
    ~Unlock() { avahi_threaded_poll_unlock(p); }
  } unlock{m_impl->poll.get()};

  GroupPtr group(avahi_entry_group_new(
      client, [](AvahiEntryGroup*, AvahiEntryGroupState, void*) {}, nullptr));
  if (!group) return shell::fail(client_error(client));
  // No reverse record: the daemon already publishes one for its own address, and a second
  // pointing elsewhere would be a local conflict that fails the whole group.
  int rc =
      avahi_entry_group_add_address(group.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                    AVAHI_PUBLISH_NO_REVERSE, record.host_name.c_str(), &address);
  if (rc < 0) return shell::fail(error_text(rc));
  rc = avahi_entry_group_add_service_strlst(group.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            AVAHI_PUBLISH_NO_COOKIE, record.instance.c_str(),
                                            record.type.c_str(), nullptr, record.host_name.c_str(),
                                            record.port, txt.get());
  if (rc < 0) return shell::fail(error_text(rc));
  rc = avahi_entry_group_commit(group.get());
  if (rc < 0) return shell::fail(error_text(rc));
  // The client owns its groups from here and frees them with itself.
  (void)group.release();
  return {};
}

void MdnsResponder::shutdown() {
  if (m_impl) m_impl->stop();
}

// ---- browse ----

std::optional<std::string> MdnsResolved::property(std::string_view key) const {
  // TXT keys compare without regard to ASCII case; the first occurrence counts.
  auto same = [key](const std::string& k) {
    return k.size() == key.size() &&
           std::equal(k.begin(), k.end(), key.begin(), [](unsigned char a, unsigned char b) {
             return std::tolower(a) == std::tolower(b);
           });
  };
  for (const auto& [k, v] : txt)
    if (same(k)) return v.value_or(std::string());
  return std::nullopt;
}

namespace {

// fe80::/10 needs the interface it was seen on, which a ws:// URL cannot carry: nobody could
// dial it.
bool link_local(const AvahiAddress& a) {
  return a.proto == AVAHI_PROTO_INET6 && a.data.ipv6.address[0] == 0xfe &&
         (a.data.ipv6.address[1] & 0xc0) == 0x80;
}

struct Browse {
  AvahiSimplePoll* poll = nullptr;
  AvahiClient* client = nullptr;
  bool gone = false;  // the responder went away, or the browse failed
  std::set<AvahiServiceResolver*> resolvers;
  std::vector<MdnsResolved> found;
  std::map<std::string, std::size_t> by_name;

  ~Browse() { free_resolvers(); }
  void free_resolvers() {
    for (auto* r : resolvers) avahi_service_resolver_free(r);
    resolvers.clear();
  }

  void end() {
    gone = true;
    if (poll) avahi_simple_poll_quit(poll);
  }

  void drop_resolver(AvahiServiceResolver* r) {
    if (resolvers.erase(r)) avahi_service_resolver_free(r);
  }

  void resolved(const char* name, const char* type, const char* domain, const AvahiAddress* a,
                std::uint16_t port, AvahiStringList* txt) {
    std::string full = std::string(name) + "." + type + "." + domain + ".";
    auto [it, fresh] = by_name.emplace(full, found.size());
    if (fresh) {
      MdnsResolved r;
      r.full_name = full;
      r.port = port;
      for (auto* l = txt; l; l = avahi_string_list_get_next(l)) {
        const auto* bytes = avahi_string_list_get_text(l);
        std::string item(reinterpret_cast<const char*>(bytes), avahi_string_list_get_size(l));
        auto eq = item.find('=');
        if (eq == std::string::npos)
          r.txt.emplace_back(item, std::nullopt);
        else
          r.txt.emplace_back(item.substr(0, eq), item.substr(eq + 1));
      }
      found.push_back(std::move(r));
    }
    if (!a || link_local(*a)) return;
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    if (!avahi_address_snprint(text, sizeof text, a)) return;
    MdnsAddress address{a->proto == AVAHI_PROTO_INET6, text};
    auto& addresses = found[it->second].addresses;
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(std::move(address));
  }
};

void on_resolve(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                const char* name, const char* type, const char* domain, const char*,
                const AvahiAddress* a, std::uint16_t port, AvahiStringList* txt,
                AvahiLookupResultFlags, void* userdata) {
  auto* b = static_cast<Browse*>(userdata);
  if (event == AVAHI_RESOLVER_FOUND && name && type && domain)
    b->resolved(name, type, domain, a, port, txt);
  b->drop_resolver(r);
}

void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* userdata) {
  auto* b = static_cast<Browse*>(userdata);
  switch (event) {
    case AVAHI_BROWSER_NEW:
      // One resolver per address family: left unspecified, a resolver answers with whichever
      // address comes first, so a service that has an IPv4 address could be offered by its IPv6
      // one alone. The IPv6 one is asked at the same time rather than after the IPv4 one fails,
      // since that failure is a time-out that comes only after the search has ended; the caller
      // takes IPv6 only when no IPv4 address came.
      for (AvahiProtocol family : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6}) {
        auto* r = avahi_service_resolver_new(b->client, interface, protocol, name, type, domain,
                                             family, AvahiLookupFlags(0), on_resolve, b);
        if (r) b->resolvers.insert(r);
      }
      break;
    case AVAHI_BROWSER_FAILURE:
      b->end();
      break;
    default:
      break;
  }
}

}  // namespace

shell::result<std::vector<MdnsResolved>> mdns_browse(std::string_view type,
                                                     std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  SimplePollPtr poll(avahi_simple_poll_new());
  if (!poll) return shell::fail(error_text(AVAHI_ERR_NO_MEMORY));
  // Outlives the client, whose callbacks point at it.
  auto browse = std::make_unique<Browse>();
  browse->poll = poll.get();
  int error = 0;
  ClientPtr client(avahi_client_new(
      avahi_simple_poll_get(poll.get()), AvahiClientFlags(0),
      [](AvahiClient*, AvahiClientState state, void* userdata) {
        if (state == AVAHI_CLIENT_FAILURE) static_cast<Browse*>(userdata)->end();
      },
      browse.get(), &error));
  if (!client) return shell::fail(error_text(error));
  browse->client = client.get();
  const std::string type_text(type);
  BrowserPtr browser(avahi_service_browser_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                               type_text.c_str(), nullptr, AvahiLookupFlags(0),
                                               on_browse, browse.get()));
  if (!browser) return shell::fail(client_error(client.get()));

  const auto deadline = Clock::now() + wait;
  while (!browse->gone) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (avahi_simple_poll_iterate(
            poll.get(), static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30))) != 0)
      break;
  }
  auto found = std::move(browse->found);
  // Resolvers and the browser before the client, the client before the poll.
  browse->free_resolvers();
  browser.reset();
  client.reset();
  return found;
}

}  // namespace kavrel::platform
