// libp2p/multiformats/varint.hpp: multiformats unsigned varints (LEB128, at most 9 bytes,
// minimally encoded); pure functions, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace vrek::libp2p::multiformats {

using core::Bytes;
using core::ByteSpan;
using core::Result;

// unsigned-varint: at most 9 bytes, so values fit in 63 bits.
inline constexpr std::size_t kMaxUvarintSize = 9;
inline constexpr std::uint64_t kMaxUvarintValue = (std::uint64_t{1} << 63) - 1;

struct Uvarint {
  std::uint64_t value = 0;
  std::size_t size = 0;  // bytes consumed
};

// Appends the minimal encoding of `value`. Values above kMaxUvarintValue are a caller bug.
void append_uvarint(Bytes& out, std::uint64_t value);
Bytes encode_uvarint(std::uint64_t value);
// Encoded size of `value` in bytes (1..9).
std::size_t uvarint_size(std::uint64_t value) noexcept;

// Decodes a varint at the start of `in`. std::nullopt means the input ends inside the varint
// (feed more bytes). A varint longer than 9 bytes or not minimally encoded is a
// ProtocolViolation.
Result<std::optional<Uvarint>> decode_uvarint_prefix(ByteSpan in);

// As decode_uvarint_prefix, with a truncated varint as a ProtocolViolation too.
Result<Uvarint> decode_uvarint(ByteSpan in);

}  // namespace vrek::libp2p::multiformats
