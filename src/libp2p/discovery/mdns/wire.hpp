// libp2p/discovery/mdns/wire.hpp: DNS messages as multicast DNS uses them (RFC 1035, RFC 6762):
// names with compression on read, PTR, SRV, TXT, A and AAAA records; no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace vrek::libp2p::discovery::mdns {

using core::Bytes;
using core::ByteSpan;
using core::Result;

// RFC 1035 record types and the class.
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;

// RFC 6762 §17: a multicast DNS message, with IP and UDP headers, is at most 9000 bytes.
inline constexpr std::size_t kMaxMessageSize = 9000;
// RFC 1035 §2.3.4: a name is at most 255 bytes in wire form, a label at most 63.
inline constexpr std::size_t kMaxNameWireLength = 255;
inline constexpr std::size_t kMaxLabelLength = 63;
// Compression pointers followed while reading one name. Real encoders need one; each pointer
// must also land before the previous one, so a loop cannot form whatever this value is.
inline constexpr int kMaxPointerHops = 16;
// RFC 1035 §3.3.14: one TXT character-string is at most 255 bytes.
inline constexpr std::size_t kMaxTxtStringLength = 255;

// Names are dotted text without the closing dot ("vrek-peer-discovery.local"); a '.' or '\'
// inside a label is written "\." or "\\". Compare with names_equal (DNS names ignore ASCII case).
bool names_equal(std::string_view a, std::string_view b) noexcept;
std::string lower_name(std::string_view name);

struct Question {
  std::string name;
  std::uint16_t type = kTypePtr;
  std::uint16_t klass = kClassIn;
  bool unicast_response = false;  // RFC 6762 §5.4: the top bit of the class ("QU")
};

struct PtrData {
  std::string target;
};
struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
};
struct TxtData {
  std::vector<std::string> strings;
};
struct AData {
  std::array<std::uint8_t, 4> address{};
};
struct AaaaData {
  std::array<std::uint8_t, 16> address{};
};
// A record of any other type: its data kept as it came.
struct OtherData {
  Bytes data;
};
using RecordData = std::variant<PtrData, SrvData, TxtData, AData, AaaaData, OtherData>;

struct Record {
  std::string name;
  std::uint16_t type = kTypePtr;
  std::uint16_t klass = kClassIn;
  bool cache_flush = false;  // RFC 6762 §10.2: the top bit of the class
  std::uint32_t ttl = 0;
  RecordData data;
};

// RFC 1035 §4.1.1 header bits that mDNS uses.
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kFlagTruncated = 0x0200;

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const noexcept { return (flags & kFlagResponse) != 0; }
};

// Reads a whole message. Every length is checked against what is left of its section;
// compression pointers are followed without recursion, at most kMaxPointerHops per name and
// each strictly before the last; a message longer than kMaxMessageSize, a name longer than
// 255 bytes, reserved label types and data that does not fill its record exactly are
// refused. Errors are ProtocolViolation ("mdns: ...").
Result<Message> decode_message(ByteSpan packet);

// Writes `message` without compression. InvalidArgument for a label longer than 63 bytes, a
// name longer than 255, an empty label, a TXT string longer than 255 or data over 65535.
Result<Bytes> encode_message(const Message& message);

}  // namespace vrek::libp2p::discovery::mdns
