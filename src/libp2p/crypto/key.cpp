// libp2p/crypto/key.cpp: Ed25519 keys on libsodium and the key protobufs.
#include "libp2p/crypto/key.hpp"

#include <sodium.h>

#include <algorithm>
#include <exception>

#include "libp2p/crypto/key_protobuf.hpp"

namespace vrek::libp2p::crypto {
namespace {

constexpr std::size_t kEd25519SeedSize = 32;
// libsodium's secret key: seed || public key
constexpr std::size_t kEd25519SecretKeySize = 64;
// Older libp2p key files: seed || public key || public key.
constexpr std::size_t kEd25519LegacySecretKeySize = 96;

// libsodium takes bare pointers without buffer lengths, so these sizes must match its own or the
// calls below would read or write out of bounds.
static_assert(crypto_sign_PUBLICKEYBYTES == kEd25519PublicKeySize);
static_assert(crypto_sign_SECRETKEYBYTES == kEd25519SecretKeySize);
static_assert(crypto_sign_SEEDBYTES == kEd25519SeedSize);
static_assert(crypto_sign_BYTES == kEd25519SignatureSize);

const unsigned char* uc(ByteSpan b) noexcept {
  return reinterpret_cast<const unsigned char*>(b.data());  // NOLINT: libsodium takes unsigned char
}
unsigned char* uc(std::span<std::byte> b) noexcept {
  return reinterpret_cast<unsigned char*>(b.data());  // NOLINT: libsodium takes unsigned char
}

}  // namespace

std::string_view to_string(KeyType type) noexcept {
  switch (type) {
    case KeyType::kRsa: return "rsa";
    case KeyType::kEd25519: return "ed25519";
    case KeyType::kSecp256k1: return "secp256k1";
    case KeyType::kEcdsa: return "ecdsa";
  }
  // Reached only for a value outside the enumerators, which a cast from an integer can produce.
  return "unknown";
}

bool ensure_sodium() {
  // The static is initialised once even when threads race here, and the result, failure included,
  // is kept for the life of the process. sodium_init returns 1 when the library was already
  // initialised, hence >= 0 rather than == 0.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

Bytes PublicKey::marshal() const { return encode_key_message(type, data); }

// The type and both sizes are checked before libsodium is called, because it reads exactly 32 key
// bytes and 64 signature bytes whatever the spans hold. An unusable key gives InvalidArgument, a
// signature of the wrong size or value Unauthenticated.
core::Status PublicKey::check_signature(ByteSpan message, ByteSpan signature) const {
  if (type != KeyType::kEd25519) {
    return core::fail(core::ErrorCode::kInvalidArgument,
                      "crypto: verify: unsupported key type " + std::string(to_string(type)));
  }
  if (data.size() != kEd25519PublicKeySize) {
    return core::fail(core::ErrorCode::kInvalidArgument, "crypto: verify: bad ed25519 public key size");
  }
  if (signature.size() != kEd25519SignatureSize) {
    return core::fail(core::ErrorCode::kUnauthenticated, "crypto: verify: bad signature size");
  }
  if (!ensure_sodium())
    return core::fail(core::ErrorCode::kInternal, "crypto: verify: libsodium unavailable");
  if (crypto_sign_verify_detached(uc(signature), uc(message), message.size(), uc(data)) != 0) {
    return core::fail(core::ErrorCode::kUnauthenticated, "crypto: verify: invalid signature");
  }
  return {};
}

bool PublicKey::verify(ByteSpan message, ByteSpan signature) const {
  return check_signature(message, signature).has_value();
}

Result<PublicKey> unmarshal_public_key(ByteSpan protobuf) {
  auto msg = decode_key_message(protobuf);
  if (!msg) return std::unexpected(std::move(msg).error().wrap("crypto: unmarshal public key"));
  // Only Ed25519 data has its length checked; keys of other types are returned with their data as
  // it came, and check_signature refuses them later.
  if (msg->type == KeyType::kEd25519 && msg->data.size() != kEd25519PublicKeySize) {
    return core::fail(core::ErrorCode::kProtocolViolation,
                      "crypto: unmarshal public key: ed25519 key is not 32 bytes");
  }
  return PublicKey{msg->type, Bytes(msg->data.begin(), msg->data.end())};
}

KeyPair KeyPair::generate() {
  // Without a working random source no identity can be made; there is nothing to fall back to.
  if (!ensure_sodium()) std::terminate();
  KeyPair kp;
  kp.public_key_.type = KeyType::kEd25519;
  kp.public_key_.data.resize(kEd25519PublicKeySize);
  // Both buffers must have their full size before the next call, which fills them through raw
  // pointers.
  kp.secret_ = Secret(kEd25519SecretKeySize);
  crypto_sign_keypair(uc(std::span(kp.public_key_.data)), kp.secret_.data());
  return kp;
}

// Deterministic: the same seed gives the same key pair. unmarshal_private_key also relies on this
// to rebuild the public half from a stored seed.
Result<KeyPair> KeyPair::from_seed(ByteSpan seed) {
  if (seed.size() != kEd25519SeedSize) {
    return core::fail(core::ErrorCode::kInvalidArgument, "crypto: key from seed: seed is not 32 bytes");
  }
  if (!ensure_sodium())
    return core::fail(core::ErrorCode::kInternal, "crypto: key from seed: libsodium unavailable");
  KeyPair kp;
  kp.public_key_.type = KeyType::kEd25519;
  kp.public_key_.data.resize(kEd25519PublicKeySize);
  kp.secret_ = Secret(kEd25519SecretKeySize);
  crypto_sign_seed_keypair(uc(std::span(kp.public_key_.data)), kp.secret_.data(), uc(seed));
  return kp;
}

// Only the seed is taken from the stored key. The pair is derived again through from_seed, and the
// stored public half serves as a check on the result.
Result<KeyPair> KeyPair::unmarshal_private_key(ByteSpan protobuf) {
  auto msg = decode_key_message(protobuf);
  if (!msg) return std::unexpected(std::move(msg).error().wrap("crypto: unmarshal private key"));
  if (msg->type != KeyType::kEd25519) {
    return core::fail(
        core::ErrorCode::kInvalidArgument,
        "crypto: unmarshal private key: unsupported key type " + std::string(to_string(msg->type)));
  }
  ByteSpan data = msg->data;
  if (data.size() == kEd25519LegacySecretKeySize) {
    // Compares bytes 32 to 63 with bytes 64 to 95, the two copies of the public key. Once they
    // agree the second is dropped, and the remaining 64 bytes go through the same checks as the
    // current form.
    if (!std::equal(data.begin() + 32, data.begin() + 64, data.begin() + 64)) {
      return core::fail(core::ErrorCode::kProtocolViolation,
                        "crypto: unmarshal private key: legacy ed25519 key has mismatched public keys");
    }
    data = data.first(kEd25519SecretKeySize);
  }
  // Must precede the slicing and comparison below, which read bytes 0 to 63; a legacy key has
  // already been cut to 64 here.
  if (data.size() != kEd25519SecretKeySize) {
    return core::fail(core::ErrorCode::kProtocolViolation,
                      "crypto: unmarshal private key: ed25519 key is not 64 bytes");
  }
  auto kp = from_seed(data.first(kEd25519SeedSize));
  if (!kp) return std::unexpected(std::move(kp).error().wrap("crypto: unmarshal private key"));
  // The stored public half must be the one the seed gives, or signatures would not verify.
  if (!std::equal(kp->public_key_.data.begin(), kp->public_key_.data.end(), data.begin() + 32)) {
    return core::fail(core::ErrorCode::kProtocolViolation,
                      "crypto: unmarshal private key: public key does not match the seed");
  }
  return kp;
}

// Ed25519 signing needs no random input, so the same key and message give the same signature. The
// null argument is the optional output for the signature length, which is fixed at 64 bytes.
std::array<std::byte, kEd25519SignatureSize> KeyPair::sign(ByteSpan message) const {
  std::array<std::byte, kEd25519SignatureSize> sig{};
  crypto_sign_detached(uc(std::span<std::byte>(sig)), nullptr, uc(message), message.size(), secret_.data());
  return sig;
}

// The message size is computed first so that the encoding is written straight into a Secret,
// without passing the private key through an ordinary Bytes buffer here. The data field is the
// 64-byte form, which unmarshal_private_key reads back.
Secret KeyPair::marshal_private_key() const {
  Secret out(key_message_size(secret_.size()));
  write_key_message(out.span(), KeyType::kEd25519, secret_.span());
  return out;
}

}  // namespace vrek::libp2p::crypto
