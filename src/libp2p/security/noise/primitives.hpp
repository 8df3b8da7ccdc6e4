// libp2p/security/noise/primitives.hpp: the 25519 DH and SHA-256 functions of
// Noise_XX_25519_ChaChaPoly_SHA256 (X25519 from libsodium, SHA-256 and HMAC from OpenSSL).
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "libp2p/crypto/secret.hpp"

namespace vrek::libp2p::security::noise {

using core::ByteSpan;
using core::Result;
using crypto::Secret;

// Noise: DHLEN for 25519, HASHLEN for SHA256, and the cipher key length.
inline constexpr std::size_t kDhLen = 32;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kKeyLen = 32;

using Hash = std::array<std::byte, kHashLen>;
using DhPublicKey = std::array<std::byte, kDhLen>;

// An X25519 key pair; the private half is wiped on destruction. Move-only.
struct DhKeyPair {
  Secret private_key;
  DhPublicKey public_key{};
};

// A fresh key pair from libsodium's secure random source (sodium_init must have run).
DhKeyPair generate_dh_keypair();
// The key pair of a known 32-byte private key (test vectors); InvalidArgument on a bad size.
Result<DhKeyPair> dh_keypair_from_private(ByteSpan private_key);
// X25519(private_key, public_key). A low-order public key gives the all-zero output, which
// is refused (ProtocolViolation): the peer would otherwise fix the shared secret.
Result<Secret> dh(const Secret& private_key, ByteSpan public_key);

// SHA-256 of the concatenation of `parts`.
Hash sha256(std::initializer_list<ByteSpan> parts);

// Noise's HKDF: HMAC-SHA256 extract with `chaining_key` as the salt, then two or three
// 32-byte expand outputs with an empty info (RFC 5869 with info = "").
struct HkdfOutputs {
  Secret first;
  Secret second;
  Secret third;  // empty unless three outputs were asked for
};
HkdfOutputs hkdf(ByteSpan chaining_key, ByteSpan input_key_material, int num_outputs);

}  // namespace vrek::libp2p::security::noise
