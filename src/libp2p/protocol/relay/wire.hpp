// libp2p/protocol/relay/wire.hpp: the circuit relay v2 protobuf messages (HopMessage,
// StopMessage and their parts); pure functions, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace vrek::libp2p::protocol::relay {

using core::Bytes;
using core::ByteSpan;
using core::Result;

inline constexpr std::string_view kHopProtocolId = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocolId = "/libp2p/circuit/relay/0.2.0/stop";

// Bound on one length-prefixed relay message; go-libp2p and js-libp2p use the same 4 KiB.
inline constexpr std::size_t kMaxMessageSize = 4096;

// The relay's status codes. Enums are open on the wire: a value not named here is kept as is.
enum class StatusCode : std::uint32_t {
  kUnused = 0,
  kOk = 100,
  kReservationRefused = 200,
  kResourceLimitExceeded = 201,
  kPermissionDenied = 202,
  kConnectionFailed = 203,
  kNoReservation = 204,
  kMalformedMessage = 400,
  kUnexpectedMessage = 401,
};

// The code's protobuf name ("NO_RESERVATION"), or its number for a code without a name.
std::string status_name(StatusCode code);

struct Limit {
  std::optional<std::uint32_t> duration;  // field 1: seconds; 0 or absent is no limit
  std::optional<std::uint64_t> data;      // field 2: bytes in each direction; 0 or absent is no limit

  friend bool operator==(const Limit&, const Limit&) = default;
};

struct Peer {
  std::optional<Bytes> id;   // field 1: the peer ID's bytes (a multihash)
  std::vector<Bytes> addrs;  // field 2: binary multiaddrs

  friend bool operator==(const Peer&, const Peer&) = default;
};

struct Reservation {
  std::optional<std::uint64_t> expire;  // field 1: UTC Unix seconds
  std::vector<Bytes> addrs;             // field 2: the relay's addresses
  std::optional<Bytes> voucher;         // field 3: a signed envelope

  friend bool operator==(const Reservation&, const Reservation&) = default;
};

struct HopMessage {
  enum class Type : std::uint32_t { kReserve = 0, kConnect = 1, kStatus = 2 };
  std::optional<Type> type;                // field 1
  std::optional<Peer> peer;                // field 2
  std::optional<Reservation> reservation;  // field 3
  std::optional<Limit> limit;              // field 4
  std::optional<StatusCode> status;        // field 5

  friend bool operator==(const HopMessage&, const HopMessage&) = default;
};

struct StopMessage {
  enum class Type : std::uint32_t { kConnect = 0, kStatus = 1 };
  std::optional<Type> type;          // field 1
  std::optional<Peer> peer;          // field 2
  std::optional<Limit> limit;        // field 3
  std::optional<StatusCode> status;  // field 4

  friend bool operator==(const StopMessage&, const StopMessage&) = default;
};

// Fields are written in field-number order; absent optionals are left out.
Bytes encode(const HopMessage& message);
Bytes encode(const StopMessage& message);

// Decode one message body (without its length prefix). Unknown fields are skipped; an
// embedded message that appears twice is merged as protobuf does (repeated fields append,
// singular ones replace). Input over kMaxMessageSize, a malformed varint, a truncated field,
// a wrong wire type for a known field, a uint32 over 32 bits, a group or field number 0 is a
// ProtocolViolation.
Result<HopMessage> decode_hop(ByteSpan body);
Result<StopMessage> decode_stop(ByteSpan body);

}  // namespace vrek::libp2p::protocol::relay
