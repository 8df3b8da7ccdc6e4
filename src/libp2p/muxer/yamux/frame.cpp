// libp2p/muxer/yamux/frame.cpp: the yamux frame codec.
#include "libp2p/muxer/yamux/frame.hpp"

#include <string>

namespace vrek::libp2p::muxer::yamux {

std::array<std::byte, kHeaderLen> encode_header(const FrameHeader& header) noexcept {
  std::array<std::byte, kHeaderLen> out{};
  out[0] = static_cast<std::byte>(kVersion);
  out[1] = static_cast<std::byte>(header.type);
  // Multi-byte fields are big-endian at offsets 2, 4 and 8. A WindowUpdate with SYN on stream 1
  // and no extra window is 00 01 00 01 00 00 00 01 00 00 00 00.
  core::store_be16(out.data() + 2, header.flags);
  core::store_be32(out.data() + 4, header.stream_id);
  core::store_be32(out.data() + 8, header.length);
  return out;
}

void append_header(Bytes& out, const FrameHeader& header) {
  auto encoded = encode_header(header);
  out.insert(out.end(), encoded.begin(), encoded.end());
}

Result<std::optional<FrameHeader>> decode_header(ByteSpan in) {
  if (in.size() < kHeaderLen) return std::optional<FrameHeader>{};
  auto version = std::to_integer<unsigned>(in[0]);
  if (version != kVersion) {
    return core::fail(core::ErrorCode::kProtocolViolation,
                      "yamux: unsupported version " + std::to_string(version));
  }
  auto type = std::to_integer<unsigned>(in[1]);
  // The range check must precede the cast to FrameType and relies on kGoAway being the highest
  // value; past it, the switch below covers each possible type.
  if (type > static_cast<unsigned>(FrameType::kGoAway)) {
    return core::fail(core::ErrorCode::kProtocolViolation,
                      "yamux: unknown frame type " + std::to_string(type));
  }
  FrameHeader header{
      .type = static_cast<FrameType>(type),
      .flags = core::load_be16(in.data() + 2),
      .stream_id = core::load_be32(in.data() + 4),
      .length = core::load_be32(in.data() + 8),
  };
  switch (header.type) {
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      if (header.stream_id == 0) {
        return core::fail(core::ErrorCode::kProtocolViolation, "yamux: stream frame on session stream 0");
      }
      break;
    case FrameType::kPing:
    case FrameType::kGoAway:
      if (header.stream_id != 0) {
        return core::fail(core::ErrorCode::kProtocolViolation,
                          "yamux: session frame on stream " + std::to_string(header.stream_id));
      }
      break;
  }
  return header;
}

Result<std::optional<FrameView>> decode_frame(ByteSpan in, std::uint32_t max_body) {
  // Two layers come back: the Result carries a protocol error, the optional inside it says whether
  // the header was complete.
  auto header = decode_header(in);
  if (!header) return std::unexpected(std::move(header).error());
  if (!*header) return std::optional<FrameView>{};
  FrameView frame{.header = **header, .body = {}, .size = kHeaderLen};
  // Only a Data frame's length counts bytes that follow. In the other types it is a plain value,
  // so those frames are complete after twelve bytes.
  if (frame.header.type == FrameType::kData) {
    if (frame.header.length > max_body) {
      return core::fail(core::ErrorCode::kProtocolViolation,
                        "yamux: data frame of " + std::to_string(frame.header.length) + " bytes exceeds " +
                            std::to_string(max_body));
    }
    // decode_header returned a header, so `in` holds at least kHeaderLen bytes and the subtraction
    // cannot wrap. With length 5, a 16-byte buffer asks for more, and 17 bytes yield a frame of
    // size 17.
    if (in.size() - kHeaderLen < frame.header.length) return std::optional<FrameView>{};
    // A view and not a copy: it is valid only as long as the caller keeps the input buffer
    // unchanged.
    frame.body = in.subspan(kHeaderLen, frame.header.length);
    frame.size += frame.header.length;
  }
  return frame;
}

}  // namespace vrek::libp2p::muxer::yamux
