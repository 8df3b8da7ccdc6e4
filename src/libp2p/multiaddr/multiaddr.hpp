// libp2p/multiaddr/multiaddr.hpp: self-describing network addresses, text and binary forms.
#pragma once

#include <asio/ip/tcp.hpp>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "libp2p/crypto/key.hpp"
#include "libp2p/multiaddr/protocol.hpp"

namespace vrek::libp2p::multiaddr {

// Whole addresses above this are refused in either form; real ones are below 300 bytes. The
// text bound admits the text of every address the binary bound admits: a two-byte code without
// a value ("/webrtc-direct") renders as 14 characters, the most text per byte of any protocol.
inline constexpr std::size_t kMaxMultiaddrSize = 1024;
inline constexpr std::size_t kMaxMultiaddrTextSize = 8 * kMaxMultiaddrSize;

// One /<protocol>/<value> part. `value` is the binary value without length prefix; `text`
// its text form (empty for protocols without a value).
struct Component {
  std::uint64_t code = 0;
  std::string_view name;
  Bytes value;
  std::string text;

  // "/ip4/1.2.3.4", "/p2p-circuit"
  std::string to_string() const;
  friend bool operator==(const Component& a, const Component& b) {
    return a.code == b.code && a.value == b.value;
  }
};

// An address of one or more components, validated on construction: every value is well
// formed for its protocol. A plain value type; the default one is empty.
class Multiaddr {
 public:
  Multiaddr() = default;

  // "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooW..."; "ipfs" is read as "p2p"; a trailing '/' is
  // ignored. Errors are InvalidArgument: "unknown protocol: foo", "invalid value ...".
  static Result<Multiaddr> parse(std::string_view text);
  // The binary form (<code varint><value>...); errors are ProtocolViolation.
  static Result<Multiaddr> from_bytes(ByteSpan bytes);
  static Multiaddr from_components(std::vector<Component> components);

  bool empty() const noexcept { return components_.empty(); }
  std::string to_string() const;
  Bytes bytes() const;
  const std::vector<Component>& components() const noexcept { return components_; }

  // This address followed by `other`.
  Multiaddr encapsulate(const Multiaddr& other) const;
  // The part before the last occurrence of `other` as a run of whole components; unchanged
  // when `other` does not occur (or is empty).
  Multiaddr decapsulate(const Multiaddr& other) const;
  // The part before the last component with `code`; unchanged when there is none.
  Multiaddr decapsulate_code(std::uint64_t code) const;

  bool has(std::uint64_t code) const noexcept;
  // Text value of the first component with `code`.
  std::optional<std::string> value_for(std::uint64_t code) const;
  // The peer of the last /p2p component, if any.
  std::optional<crypto::PeerId> peer_id() const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;

 private:
  explicit Multiaddr(std::vector<Component> c) : components_(std::move(c)) {}
  std::vector<Component> components_;
};

// The host and port of a TCP address, its host given either as an IP or a DNS name.
struct TcpTarget {
  std::uint64_t host_code = kIp4;  // kIp4, kIp6, kDns, kDns4 or kDns6
  std::string host;                // IP text or DNS name
  std::uint16_t port = 0;
};

// Reads /ip4|ip6|dns|dns4|dns6/<host>/tcp/<port>, optionally followed by /p2p/<peer>.
// Anything else (another transport, ip6zone, a relay circuit) is InvalidArgument.
Result<TcpTarget> to_tcp_target(const Multiaddr& addr);
// As to_tcp_target, for IP hosts only.
Result<asio::ip::tcp::endpoint> to_tcp_endpoint(const Multiaddr& addr);
// /ip4/<a>/tcp/<port> or /ip6/<a>/tcp/<port>; IPv4-mapped IPv6 endpoints become /ip4/, as
// go-multiaddr's FromNetAddr writes them.
Multiaddr from_tcp_endpoint(const asio::ip::tcp::endpoint& endpoint);

}  // namespace vrek::libp2p::multiaddr

template <>
struct std::hash<vrek::libp2p::multiaddr::Multiaddr> {
  std::size_t operator()(const vrek::libp2p::multiaddr::Multiaddr& a) const noexcept;
};
