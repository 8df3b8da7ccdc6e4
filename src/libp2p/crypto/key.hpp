// libp2p/crypto/key.hpp: Ed25519 identity keys, the key protobufs, and peer IDs.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "libp2p/crypto/secret.hpp"

namespace vrek::libp2p::crypto {

using core::Bytes;
using core::ByteSpan;
using core::Error;
using core::Result;

// Key types of the libp2p key protobuf (peer-ids.md).
enum class KeyType { kRsa = 0, kEd25519 = 1, kSecp256k1 = 2, kEcdsa = 3 };

// "rsa", "ed25519", "secp256k1", "ecdsa".
std::string_view to_string(KeyType type) noexcept;

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// A public key as carried in the PublicKey protobuf. Only Ed25519 can verify here; other
// types are carried (their peer IDs are hashes) but verify() refuses them.
struct PublicKey {
  KeyType type = KeyType::kEd25519;
  Bytes data;  // for Ed25519: the 32 raw bytes

  // The deterministic PublicKey protobuf encoding (field 1 type, field 2 data).
  Bytes marshal() const;
  bool verify(ByteSpan message, ByteSpan signature) const;
  // As verify(), saying why a signature is refused: Unauthenticated for a bad signature,
  // InvalidArgument for a key type that cannot verify here.
  core::Status check_signature(ByteSpan message, ByteSpan signature) const;
};

// Decodes a PublicKey protobuf. Fails (ProtocolViolation) on malformed input, a missing
// field, or an Ed25519 key whose data is not 32 bytes.
Result<PublicKey> unmarshal_public_key(ByteSpan protobuf);

// An Ed25519 key pair. Move-only; the private part lives in a Secret.
class KeyPair {
 public:
  // A new key pair from the system's secure random source (libsodium; sodium_init must have
  // run, see ensure_sodium()).
  static KeyPair generate();
  // From a 32-byte seed, for tests with known vectors.
  static Result<KeyPair> from_seed(ByteSpan seed);
  // From a PrivateKey protobuf holding an Ed25519 key (64-byte seed || public key, or the
  // legacy 96-byte form with the public key twice); other key types are refused.
  static Result<KeyPair> unmarshal_private_key(ByteSpan protobuf);

  const PublicKey& public_key() const noexcept { return public_key_; }
  std::array<std::byte, kEd25519SignatureSize> sign(ByteSpan message) const;
  // The PrivateKey protobuf (type Ed25519, data seed || public key), as key files hold it.
  Secret marshal_private_key() const;

 private:
  KeyPair() = default;
  PublicKey public_key_;
  Secret secret_;  // libsodium's 64-byte secret key (seed || public key)
};

// Runs sodium_init once; safe to call from any thread. Returns false if libsodium cannot start.
bool ensure_sodium();

// A peer identity: the multihash of the marshalled public key (identity multihash when the
// encoding is at most 42 bytes, SHA-256 otherwise), as in peer-ids.md.
class PeerId {
 public:
  static PeerId from_public_key(const PublicKey& key);
  // From the multihash bytes; fails on anything that is not an identity or sha2-256 multihash.
  static Result<PeerId> from_bytes(ByteSpan multihash);
  // From the base58btc text ("12D3KooW..." / "Qm...") or a CIDv1 of the libp2p-key codec
  // in base32 ("bafz...") or base58btc ("z...") multibase.
  static Result<PeerId> parse(std::string_view text);

  const Bytes& bytes() const noexcept { return bytes_; }
  std::string to_base58() const;
  // "<peer.ID 12*abcdef>": the first 2 and last 6 characters of the base58 text, or the
  // whole text when it has 10 characters or fewer.
  std::string short_text() const;
  // For identity multihashes: the embedded public key.
  Result<PublicKey> extract_public_key() const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend auto operator<=>(const PeerId& a, const PeerId& b) { return a.bytes_ <=> b.bytes_; }

 private:
  Bytes bytes_;
};

std::string base58_encode(ByteSpan data);
Result<Bytes> base58_decode(std::string_view text);

}  // namespace vrek::libp2p::crypto

template <>
struct std::hash<vrek::libp2p::crypto::PeerId> {
  std::size_t operator()(const vrek::libp2p::crypto::PeerId& id) const noexcept;
};
