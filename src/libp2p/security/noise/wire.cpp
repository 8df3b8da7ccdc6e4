// libp2p/security/noise/wire.cpp: the handshake payload protobuf.
#include "libp2p/security/noise/wire.hpp"

#include <cstdint>

#include "libp2p/protobuf/wire.hpp"

namespace vrek::libp2p::security::noise {
namespace {

// Field numbers of NoiseHandshakePayload and NoiseExtensions.
constexpr std::uint32_t kIdentityKeyField = 1;
constexpr std::uint32_t kIdentitySigField = 2;
constexpr std::uint32_t kExtensionsField = 4;
constexpr std::uint32_t kStreamMuxersField = 2;

// NoiseExtensions: keeps stream_muxers; certificate hashes and unknown fields are skipped.
core::Status decode_extensions(ByteSpan data, std::vector<std::string>& stream_muxers) {
  protobuf::Reader r(data, "decode handshake payload: extensions");
  while (!r.at_end()) {
    auto f = r.next();
    if (!f) return std::unexpected(std::move(f).error());
    if (f->number != kStreamMuxersField || f->type != protobuf::WireType::kLength) continue;
    // Bounded by the handshake message (at most 64 KiB).
    stream_muxers.emplace_back(core::as_chars(f->bytes));
  }
  return {};
}

}  // namespace

Bytes encode_handshake_payload(const HandshakePayload& payload) {
  protobuf::Writer w(payload.identity_key.size() + payload.identity_sig.size() + 8);
  w.bytes(kIdentityKeyField, payload.identity_key).bytes(kIdentitySigField, payload.identity_sig);
  return std::move(w).take();
}

Result<HandshakePayload> decode_handshake_payload(ByteSpan in) {
  HandshakePayload out;
  protobuf::Reader r(in, "decode handshake payload");
  while (!r.at_end()) {
    auto f = r.next();
    if (!f) return std::unexpected(std::move(f).error());
    // Unknown fields, and known numbers of another wire type, are skipped.
    if (f->type != protobuf::WireType::kLength) continue;
    // proto2: for a repeated optional scalar the last one wins; sub-messages merge.
    switch (f->number) {
      case kIdentityKeyField: out.identity_key.assign(f->bytes.begin(), f->bytes.end()); break;
      case kIdentitySigField: out.identity_sig.assign(f->bytes.begin(), f->bytes.end()); break;
      case kExtensionsField:
        if (auto st = decode_extensions(f->bytes, out.stream_muxers); !st) return std::unexpected(st.error());
        break;
      default: break;
    }
  }
  return out;
}

Bytes static_key_signature_message(ByteSpan static_public_key) {
  Bytes out;
  out.reserve(kStaticKeySignaturePrefix.size() + static_public_key.size());
  core::append(out, core::as_bytes(kStaticKeySignaturePrefix));
  core::append(out, static_public_key);
  return out;
}

}  // namespace vrek::libp2p::security::noise
