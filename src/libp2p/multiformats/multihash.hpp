// libp2p/multiformats/multihash.hpp: multihash framing (<code varint><length varint><digest>);
// pure functions, no hashing and no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace vrek::libp2p::multiformats {

using core::Bytes;
using core::ByteSpan;
using core::Result;

// multicodec table
inline constexpr std::uint64_t kIdentityCode = 0x00;
inline constexpr std::uint64_t kSha2_256Code = 0x12;
inline constexpr std::size_t kSha2_256DigestSize = 32;
// libp2p-key multicodec, the content type of peer IDs written as CIDs.
inline constexpr std::uint64_t kLibp2pKeyCode = 0x72;

// A decoded multihash; `digest` points into the decoded buffer.
struct MultihashView {
  std::uint64_t code = 0;
  ByteSpan digest;
};

Bytes encode_multihash(std::uint64_t code, ByteSpan digest);

// Decodes a multihash that fills `in` exactly. Malformed varints, a digest length beyond the
// input, trailing bytes, or a sha2-256 digest that is not 32 bytes are ProtocolViolations.
// Any code is accepted otherwise; callers decide which they support.
Result<MultihashView> decode_multihash(ByteSpan in);

}  // namespace vrek::libp2p::multiformats
