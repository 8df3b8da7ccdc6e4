// libp2p/protocol/identify/wire.hpp: the Identify protobuf message (identify.md), hand-coded;
// pure functions, no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace vrek::libp2p::protocol::identify {

using core::Bytes;
using core::ByteSpan;
using core::Result;

inline constexpr std::string_view kProtocolId = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocolId = "/ipfs/id/push/1.0.0";

inline constexpr std::string_view kProtocolVersion = "ipfs/0.1.0";
inline constexpr std::string_view kAgentVersion = "vrek-node/0.2.0";

// Bound on one length-prefixed Identify message. js-libp2p and go-libp2p send 1-2 KiB and
// accept up to 8 KiB; a larger bound here leaves room for long address lists.
inline constexpr std::size_t kMaxMessageSize = 64 * 1024;
// go-libp2p and js-libp2p read at most 10 messages from one identify stream and merge them.
inline constexpr std::size_t kMaxMessages = 10;
// Bounds on the repeated fields kept from one peer (js-libp2p keeps 100 listen addresses).
inline constexpr std::size_t kMaxListenAddrs = 100;
inline constexpr std::size_t kMaxProtocols = 512;
// A protocol ID or agent text longer than this is refused (multistream lines are bound alike).
inline constexpr std::size_t kMaxTextSize = 1024;

// An Identify message. Every field is optional on the wire; repeated fields may be empty.
// Fields not listed here (signedPeerRecord, field 8) are skipped when decoding.
struct Message {
  std::optional<std::string> protocol_version;  // field 5
  std::optional<std::string> agent_version;     // field 6
  std::optional<Bytes> public_key;              // field 1: marshalled PublicKey
  std::vector<Bytes> listen_addrs;              // field 2: binary multiaddrs
  std::optional<Bytes> observed_addr;           // field 4: binary multiaddr
  std::vector<std::string> protocols;           // field 3

  friend bool operator==(const Message&, const Message&) = default;
};

// Encodes fields in the order go-libp2p writes them (1, 2, 3, 4, 5, 6).
Bytes encode(const Message& message);

// Decodes one message body (without the length prefix). Unknown fields of any wire type are
// skipped; a malformed varint, a truncated field, a wrong wire type for a known field, a
// group wire type, field number 0, or a repeated field over its bound is a ProtocolViolation.
Result<Message> decode(ByteSpan body);

// Folds `later` into `into` as protobuf merging does: present optional fields replace,
// repeated fields are appended (within their bounds).
void merge(Message& into, Message later);

}  // namespace vrek::libp2p::protocol::identify
