// libp2p/security/noise/wire.hpp: /noise constants, the 2-byte frame length, and the
// NoiseHandshakePayload protobuf codec; no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace vrek::libp2p::security::noise {

using core::Bytes;
using core::ByteSpan;
using core::Result;

inline constexpr std::string_view kProtocolId = "/noise";
// The one protocol name of noise-libp2p; it seeds the handshake hash.
inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
// noise-libp2p: the identity key signs this prefix followed by the static X25519 public key.
inline constexpr std::string_view kStaticKeySignaturePrefix = "noise-libp2p-static-key:";

// Noise: a message is at most 65535 bytes, so it fits the 2-byte big-endian length prefix.
inline constexpr std::size_t kMaxMessageLen = 65535;
inline constexpr std::size_t kFrameHeaderLen = 2;
// ChaChaPoly authentication tag.
inline constexpr std::size_t kTagLen = 16;
// Largest plaintext a transport message can carry.
inline constexpr std::size_t kMaxPlaintextLen = kMaxMessageLen - kTagLen;

// The decrypted payload of handshake messages 2 and 3. The extensions are decoded so that a
// malformed one is caught, and otherwise ignored: this side sends none.
struct HandshakePayload {
  Bytes identity_key;                      // a marshalled PublicKey protobuf
  Bytes identity_sig;                      // over kStaticKeySignaturePrefix || static X25519 public key
  std::vector<std::string> stream_muxers;  // from the extensions, when present
};

// The protobuf encoding (fields 1 and 2; no extensions).
Bytes encode_handshake_payload(const HandshakePayload& payload);
// Decodes the protobuf; unknown fields are skipped, groups and bad lengths refused
// (ProtocolViolation). Missing fields stay empty: the caller checks what it needs.
Result<HandshakePayload> decode_handshake_payload(ByteSpan protobuf);

// The message that the identity key signs for `static_public_key`.
Bytes static_key_signature_message(ByteSpan static_public_key);

}  // namespace vrek::libp2p::security::noise
