// libp2p/transport/tcp/address.hpp: multiaddresses <-> TCP endpoints, and the machine's
// interface addresses for wildcard listeners.
#pragma once

#include <asio/ip/tcp.hpp>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace vrek::libp2p::transport::tcp {

using core::Result;

// "tcp4" or "tcp6", as Go names the network in its errors.
std::string network_name(const asio::ip::tcp::endpoint& endpoint);
// "127.0.0.1:80", "[::1]:80".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// The endpoint of a listen address: exactly /ip4/<a>/tcp/<n> or /ip6/<a>/tcp/<n>.
// Anything else is InvalidArgument ("unsupported listen address").
Result<asio::ip::tcp::endpoint> listen_endpoint(const multiaddr::Multiaddr& addr);

// /ip4/…/tcp/N for IPv4 (and IPv4-mapped IPv6) endpoints, /ip6/…/tcp/N otherwise.
multiaddr::Multiaddr to_multiaddr(const asio::ip::tcp::endpoint& endpoint);

enum class AddressFamily { kAny, kIPv4, kIPv6 };

// What a dial needs: a literal IP or a DNS name, and the port.
struct DialTarget {
  std::string host;  // IP literal or DNS name
  std::uint16_t port = 0;
  AddressFamily family = AddressFamily::kAny;
  bool is_dns = false;
};

// /ip4|/ip6|/dns|/dns4|/dns6 then /tcp/N, optionally followed by /p2p/<peer>; anything else
// (UDP, circuit addresses, ...) is InvalidArgument.
Result<DialTarget> dial_target(const multiaddr::Multiaddr& addr);
// True for addresses dial_target accepts.
bool is_dialable(const multiaddr::Multiaddr& addr);

// The given listen addresses with each wildcard (0.0.0.0, ::) replaced by the machine's
// interface addresses of that family, keeping the port: loopback included, IPv6 link-local
// left out unless nothing else exists. Order is kept and duplicates dropped.
std::vector<multiaddr::Multiaddr> expand_wildcards(const std::vector<multiaddr::Multiaddr>& bound);

}  // namespace vrek::libp2p::transport::tcp
