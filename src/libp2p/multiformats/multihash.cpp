// libp2p/multiformats/multihash.cpp: multihash framing.
#include "libp2p/multiformats/multihash.hpp"

#include "libp2p/multiformats/varint.hpp"

namespace vrek::libp2p::multiformats {

// Frames a digest with its hash code and length as varints, and reads such a frame back as a view
// into the caller's buffer, which must outlive it.
Bytes encode_multihash(std::uint64_t code, ByteSpan digest) {
  Bytes out;
  out.reserve(uvarint_size(code) + uvarint_size(digest.size()) + digest.size());
  append_uvarint(out, code);
  append_uvarint(out, digest.size());
  core::append(out, digest);
  return out;
}

Result<MultihashView> decode_multihash(ByteSpan in) {
  auto code = decode_uvarint(in);
  if (!code) return std::unexpected(std::move(code).error().wrap("multihash: code"));
  in = in.subspan(code->size);
  auto len = decode_uvarint(in);
  if (!len) return std::unexpected(std::move(len).error().wrap("multihash: length"));
  in = in.subspan(len->size);
  // The digest must end where the input does, so callers can pass only a slice holding one
  // multihash.
  if (len->value != in.size()) {
    return core::fail(core::ErrorCode::kProtocolViolation,
                      len->value > in.size() ? "multihash: digest truncated" : "multihash: trailing bytes");
  }
  // Only sha2-256 has its length checked; other codes pass with whatever length they declare.
  if (code->value == kSha2_256Code && in.size() != kSha2_256DigestSize) {
    return core::fail(core::ErrorCode::kProtocolViolation, "multihash: sha2-256 digest is not 32 bytes");
  }
  return MultihashView{code->value, in};
}

}  // namespace vrek::libp2p::multiformats
