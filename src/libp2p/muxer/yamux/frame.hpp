// libp2p/muxer/yamux/frame.hpp: yamux 12-byte frame header encode/decode and the protocol's
// constants; no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace vrek::libp2p::muxer::yamux {

using core::Bytes;
using core::ByteSpan;
using core::Result;

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";

// yamux: version 0 is the only one defined.
inline constexpr std::uint8_t kVersion = 0;
// yamux: version, type, flags, stream ID, length: 1 + 1 + 2 + 4 + 4 bytes.
inline constexpr std::size_t kHeaderLen = 12;
// yamux: every stream starts with a 256 KiB window in each direction.
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;
// The largest receive window we grow a stream to (go-yamux and js-yamux use 16 MiB).
inline constexpr std::uint32_t kMaxWindow = 16 * 1024 * 1024;
// The largest data frame body we send; larger writes are split. Matches js-yamux's default
// message size.
inline constexpr std::uint32_t kMaxDataFrameBody = 64 * 1024;

enum class FrameType : std::uint8_t {
  kData = 0,
  kWindowUpdate = 1,
  kPing = 2,
  kGoAway = 3,
};

// yamux flags; unknown bits are carried through and ignored.
inline constexpr std::uint16_t kFlagSyn = 0x1;
inline constexpr std::uint16_t kFlagAck = 0x2;
inline constexpr std::uint16_t kFlagFin = 0x4;
inline constexpr std::uint16_t kFlagRst = 0x8;

// yamux: the length field of a GoAway frame.
enum class GoAwayCode : std::uint32_t {
  kNormal = 0,
  kProtocolError = 1,
  kInternalError = 2,
};

struct FrameHeader {
  FrameType type = FrameType::kData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  // Data: body length; WindowUpdate: window delta; Ping: opaque value; GoAway: error code.
  std::uint32_t length = 0;

  bool has(std::uint16_t flag) const noexcept { return (flags & flag) != 0; }
  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

std::array<std::byte, kHeaderLen> encode_header(const FrameHeader& header) noexcept;
// Appends the encoded header to `out`.
void append_header(Bytes& out, const FrameHeader& header);

// Decodes the header at the start of `in`. Empty when fewer than kHeaderLen bytes are there.
// A bad version, an unknown type, a session frame (Ping, GoAway) off stream 0 or a stream
// frame (Data, WindowUpdate) on stream 0 is a ProtocolViolation.
Result<std::optional<FrameHeader>> decode_header(ByteSpan in);

// A whole frame inside a buffer: `body` views the input (empty unless Data).
struct FrameView {
  FrameHeader header;
  ByteSpan body;
  std::size_t size = 0;  // header plus body: the bytes to consume
};

// Decodes one whole frame from the start of `in`. Empty when more bytes are needed. A data
// body longer than `max_body` is a ProtocolViolation, so that no caller waits for or
// buffers more than it allows.
Result<std::optional<FrameView>> decode_frame(ByteSpan in, std::uint32_t max_body);

}  // namespace vrek::libp2p::muxer::yamux
