// libp2p/discovery/mdns/interfaces.cpp: interface enumeration with getifaddrs.
#include "libp2p/discovery/mdns/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <memory>

namespace vrek::libp2p::discovery::mdns {
namespace {

// Lists the network interfaces that multicast DNS can use. getifaddrs yields an entry per address,
// so multicast_interfaces first merges entries by name, then looks up the index and sorts by it.
// The deleter frees the system's list on each way out.
struct IfaddrsDeleter {
  void operator()(ifaddrs* p) const noexcept { freeifaddrs(p); }
};

}  // namespace

std::vector<Interface> multicast_interfaces(bool include_loopback) {
  ifaddrs* raw = nullptr;
  // A failed enumeration looks the same to the caller as a host with no usable interface.
  if (getifaddrs(&raw) != 0) return {};
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  std::map<std::string, Interface> by_name;
  for (ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    unsigned flags = it->ifa_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0 || (flags & IFF_MULTICAST) == 0) continue;
    Interface& i = by_name[it->ifa_name];
    i.name = it->ifa_name;
    i.loopback = (flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) i.has_ip4 = true;
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET6) i.has_ip6 = true;
  }
  std::vector<Interface> out, loopbacks;
  for (auto& [name, i] : by_name) {
    i.index = if_nametoindex(name.c_str());
    // Index 0 means the name no longer resolves, as when the interface vanished after the
    // enumeration; without an IP address there is nothing to send from.
    if (i.index == 0 || (!i.has_ip4 && !i.has_ip6)) continue;
    (i.loopback ? loopbacks : out).push_back(i);
  }
  if (out.empty() || include_loopback) out.insert(out.end(), loopbacks.begin(), loopbacks.end());
  std::sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

}  // namespace vrek::libp2p::discovery::mdns
