// libp2p/multiaddr/protocol.hpp: the multiaddr protocol table (codes from multicodec) and the
// text <-> binary value codecs of each protocol; pure functions, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace vrek::libp2p::multiaddr {

using core::Bytes;
using core::ByteSpan;
using core::Result;

// multiaddr protocols.csv
inline constexpr std::uint64_t kIp4 = 4;
inline constexpr std::uint64_t kTcp = 6;
inline constexpr std::uint64_t kDccp = 33;
inline constexpr std::uint64_t kIp6 = 41;
inline constexpr std::uint64_t kIp6Zone = 42;
inline constexpr std::uint64_t kIpCidr = 43;
inline constexpr std::uint64_t kDns = 53;
inline constexpr std::uint64_t kDns4 = 54;
inline constexpr std::uint64_t kDns6 = 55;
inline constexpr std::uint64_t kDnsaddr = 56;
inline constexpr std::uint64_t kSctp = 132;
inline constexpr std::uint64_t kUdp = 273;
inline constexpr std::uint64_t kWebrtcDirect = 280;
inline constexpr std::uint64_t kWebrtc = 281;
inline constexpr std::uint64_t kP2pCircuit = 290;
inline constexpr std::uint64_t kUdt = 301;
inline constexpr std::uint64_t kUtp = 302;
inline constexpr std::uint64_t kP2p = 421;
inline constexpr std::uint64_t kHttps = 443;
inline constexpr std::uint64_t kTls = 448;
inline constexpr std::uint64_t kSni = 449;
inline constexpr std::uint64_t kNoise = 454;
inline constexpr std::uint64_t kQuic = 460;
inline constexpr std::uint64_t kQuicV1 = 461;
inline constexpr std::uint64_t kWebtransport = 465;
inline constexpr std::uint64_t kCerthash = 466;
inline constexpr std::uint64_t kWs = 477;
inline constexpr std::uint64_t kWss = 478;
inline constexpr std::uint64_t kHttp = 480;

// How a protocol's value is written.
enum class ValueKind {
  kNone,           // no value (tcp's "/tls", "/p2p-circuit")
  kIp4Address,     // 4 bytes, dotted decimal
  kIp6Address,     // 16 bytes, RFC 5952 text
  kPort,           // 2 bytes big-endian, decimal
  kCidr,           // 1 byte, decimal
  kName,           // length-prefixed UTF-8 without '/' (dns*, ip6zone, sni)
  kPeerId,         // length-prefixed multihash, base58btc text
  kMultibaseHash,  // length-prefixed multihash, multibase text
};

struct ProtocolInfo {
  std::uint64_t code;
  std::string_view name;
  ValueKind kind;
};

// nullptr when the name or code is not supported. "ipfs" is the legacy name of p2p.
const ProtocolInfo* find_protocol(std::string_view name) noexcept;
const ProtocolInfo* find_protocol(std::uint64_t code) noexcept;

// True for kinds whose binary value carries a varint length prefix.
bool is_length_prefixed(ValueKind kind) noexcept;
// Byte size of fixed-size values (0 for kNone and length-prefixed kinds).
std::size_t fixed_value_size(ValueKind kind) noexcept;

// Text value to binary value (without any length prefix). Errors are InvalidArgument.
Result<Bytes> value_from_text(const ProtocolInfo& protocol, std::string_view text);
// Binary value (without length prefix) to text. Errors are ProtocolViolation.
Result<std::string> value_to_text(const ProtocolInfo& protocol, ByteSpan value);

// RFC 5952 text of 16 IPv6 bytes, as go-multiaddr writes it: lower case, the longest run of
// two or more zero groups (the first of equal runs) as "::", IPv4-mapped as "::ffff:a.b.c.d".
std::string ip6_to_text(ByteSpan bytes16);

}  // namespace vrek::libp2p::multiaddr
