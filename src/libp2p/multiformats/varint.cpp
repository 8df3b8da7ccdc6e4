// libp2p/multiformats/varint.cpp: unsigned varint codec.
#include "libp2p/multiformats/varint.hpp"

#include <cassert>

namespace vrek::libp2p::multiformats {

void append_uvarint(Bytes& out, std::uint64_t value) {
  // Checked only in builds with assertions on. A larger value would take ten bytes, which
  // decode_uvarint_prefix refuses.
  assert(value <= kMaxUvarintValue);
  while (value >= 0x80) {
    // The lowest seven bits go first, and the high bit says that more follow: 300 becomes 0xac
    // 0x02.
    out.push_back(static_cast<std::byte>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::byte>(value));
}

Bytes encode_uvarint(std::uint64_t value) {
  Bytes out;
  append_uvarint(out, value);
  return out;
}

std::size_t uvarint_size(std::uint64_t value) noexcept {
  // Starts at 1 because zero still takes a byte; the loop then shifts just as append_uvarint does,
  // so 300 gives 2.
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

Result<std::optional<Uvarint>> decode_uvarint_prefix(ByteSpan in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Reached when nine bytes all had the continuation bit set and a tenth is present.
    if (i >= kMaxUvarintSize) {
      return core::fail(core::ErrorCode::kProtocolViolation, "varint: longer than 9 bytes");
    }
    const auto b = std::to_integer<std::uint64_t>(in[i]);
    // 9 groups of 7 bits give 63 bits: no shift can lose bits.
    value |= (b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A final zero group after the first byte means a shorter encoding existed.
      if (b == 0 && i > 0) {
        return core::fail(core::ErrorCode::kProtocolViolation, "varint: not minimally encoded");
      }
      return std::optional<Uvarint>(Uvarint{value, i + 1});
    }
  }
  // Nine continuation bytes and no tenth: more input could not make this valid, so it fails
  // instead of asking for bytes.
  if (in.size() >= kMaxUvarintSize) {
    return core::fail(core::ErrorCode::kProtocolViolation, "varint: longer than 9 bytes");
  }
  // Empty input ends here too.
  return std::optional<Uvarint>();
}

Result<Uvarint> decode_uvarint(ByteSpan in) {
  auto r = decode_uvarint_prefix(in);
  if (!r) return std::unexpected(std::move(r).error());
  if (!r->has_value()) return core::fail(core::ErrorCode::kProtocolViolation, "varint: truncated");
  return **r;
}

}  // namespace vrek::libp2p::multiformats
