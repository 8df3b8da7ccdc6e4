// libp2p/discovery/mdns/interfaces.hpp: the interfaces multicast DNS runs on.
#pragma once

#include <string>
#include <vector>

namespace vrek::libp2p::discovery::mdns {

struct Interface {
  unsigned index = 0;
  std::string name;
  bool loopback = false;
  bool has_ip4 = false;  // an IPv4 address to send from
  bool has_ip6 = false;  // an IPv6 address (link-local counts)
  friend bool operator==(const Interface&, const Interface&) = default;
};

// The interfaces that are up, running and multicast-capable, by index. Loopback is taken only
// when nothing else qualifies or when `include_loopback` is set.
std::vector<Interface> multicast_interfaces(bool include_loopback);

}  // namespace vrek::libp2p::discovery::mdns
