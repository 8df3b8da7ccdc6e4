// libp2p/transport/tcp/address.cpp: endpoint conversion and interface enumeration.
#include "libp2p/transport/tcp/address.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace vrek::libp2p::transport::tcp {
namespace {

using core::ErrorCode;

// Lets a unique_ptr own the list that getifaddrs allocates. The list is released as a whole
// through its head, so single nodes must not be freed.
struct IfaddrsDeleter {
  void operator()(ifaddrs* p) const noexcept { freeifaddrs(p); }
};

struct InterfaceAddresses {
  std::vector<asio::ip::address_v4> v4;
  std::vector<asio::ip::address_v6> v6;
};

// Splits the interface addresses by family in the order the system lists them. When getifaddrs
// fails both lists stay empty, so a wildcard then expands to nothing and no error is reported.
InterfaceAddresses interface_addresses() {
  InterfaceAddresses out;
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return out;
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  for (ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
    // An interface can be listed without an address; its null pointer must be skipped before the
    // family is read.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      // Copying into a typed struct avoids reading the generic sockaddr through a pointer of
      // another type. The address bytes are already in network order, which is the order asio's
      // byte constructor takes.
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      std::array<unsigned char, 4> b{};
      std::memcpy(b.data(), &sin.sin_addr, b.size());
      out.v4.emplace_back(b);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
      std::array<unsigned char, 16> b{};
      std::memcpy(b.data(), &sin6.sin6_addr, b.size());
      // Only the 16 address bytes are passed on, so a link-local address loses its scope id here.
      out.v6.emplace_back(b);
    }
  }
  return out;
}

bool is_link_local(const asio::ip::address_v6& a) { return a.is_link_local(); }

}  // namespace

std::string network_name(const asio::ip::tcp::endpoint& endpoint) {
  return endpoint.address().is_v6() ? "tcp6" : "tcp4";
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  // Without brackets the colons of an IPv6 address would run into the port separator.
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

Result<asio::ip::tcp::endpoint> listen_endpoint(const multiaddr::Multiaddr& addr) {
  const auto& c = addr.components();
  // The size is tested first, so c[0] and c[1] exist when they are read. It also refuses a
  // trailing component such as /p2p, which dial_target() may accept.
  if (c.size() != 2 || (c[0].code != multiaddr::kIp4 && c[0].code != multiaddr::kIp6) ||
      c[1].code != multiaddr::kTcp) {
    return core::fail(ErrorCode::kInvalidArgument, "unsupported listen address: not /ip4|ip6/…/tcp/…");
  }
  return multiaddr::to_tcp_endpoint(addr);
}

multiaddr::Multiaddr to_multiaddr(const asio::ip::tcp::endpoint& endpoint) {
  return multiaddr::from_tcp_endpoint(endpoint);
}

Result<DialTarget> dial_target(const multiaddr::Multiaddr& addr) {
  auto target = multiaddr::to_tcp_target(addr);
  if (!target) return std::unexpected(std::move(target).error());
  DialTarget out;
  out.host = std::move(target->host);
  out.port = target->port;
  switch (target->host_code) {
    case multiaddr::kIp4: out.family = AddressFamily::kIPv4; break;
    case multiaddr::kIp6: out.family = AddressFamily::kIPv6; break;
    // Plain /dns leaves the family at kAny, so the lookup may return both IPv4 and IPv6 endpoints;
    // /dns4 and /dns6 restrict it to one.
    case multiaddr::kDns: out.is_dns = true; break;
    case multiaddr::kDns4:
      out.is_dns = true;
      out.family = AddressFamily::kIPv4;
      break;
    case multiaddr::kDns6:
      out.is_dns = true;
      out.family = AddressFamily::kIPv6;
      break;
    default: return core::fail(ErrorCode::kInvalidArgument, "unsupported dial address " + addr.to_string());
  }
  return out;
}

bool is_dialable(const multiaddr::Multiaddr& addr) { return dial_target(addr).has_value(); }

std::vector<multiaddr::Multiaddr> expand_wildcards(const std::vector<multiaddr::Multiaddr>& bound) {
  std::vector<multiaddr::Multiaddr> out;
  auto add = [&out](multiaddr::Multiaddr a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  };
  // Filled at the first wildcard, so the interfaces are enumerated at most once per call and all
  // wildcards expand from the same snapshot.
  std::optional<InterfaceAddresses> interfaces;
  for (const multiaddr::Multiaddr& addr : bound) {
    auto endpoint = listen_endpoint(addr);
    // An address that listen_endpoint() refuses is passed through unchanged, as is one that
    // already names a concrete IP.
    if (!endpoint || !endpoint->address().is_unspecified()) {
      add(addr);
      continue;
    }
    if (!interfaces) interfaces = interface_addresses();
    std::uint16_t port = endpoint->port();
    if (endpoint->address().is_v4()) {
      for (const auto& a : interfaces->v4) add(to_multiaddr(asio::ip::tcp::endpoint(a, port)));
    } else {
      // With ::1 and fe80::1 present this is false and only ::1 is added; with fe80::1 alone it is
      // true and that address is kept. For an empty list it is also true, but the loop below then
      // has nothing to add.
      bool only_link_local = std::all_of(interfaces->v6.begin(), interfaces->v6.end(), is_link_local);
      for (const auto& a : interfaces->v6) {
        if (is_link_local(a) && !only_link_local) continue;
        add(to_multiaddr(asio::ip::tcp::endpoint(a, port)));
      }
    }
  }
  return out;
}

}  // namespace vrek::libp2p::transport::tcp
