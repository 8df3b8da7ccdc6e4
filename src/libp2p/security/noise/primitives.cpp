// libp2p/security/noise/primitives.cpp: X25519, SHA-256 and HKDF.
#include "libp2p/security/noise/primitives.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cassert>
#include <memory>

namespace vrek::libp2p::security::noise {
namespace {

// The crypto libraries take unsigned char pointers while the spans hold std::byte. Both types may
// alias any object, so the cast is well defined.
unsigned char* uchar(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }  // NOLINT
const unsigned char* uchar(const std::byte* p) {
  return reinterpret_cast<const unsigned char*>(p);
}  // NOLINT

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// HMAC-SHA256(key, data) into `out` (32 bytes).
void hmac_sha256(ByteSpan key, ByteSpan data, std::span<std::byte> out) {
  // HMAC gets no size for its output buffer and writes 32 bytes regardless. The assert vanishes
  // under NDEBUG, so callers must pass a span of that size themselves.
  assert(out.size() == kHashLen);
  unsigned int len = 0;
  unsigned char* r = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), uchar(data.data()),
                          data.size(), uchar(out.data()), &len);
  // Only allocation failure can make HMAC-SHA256 fail; that is not recoverable here.
  if (r == nullptr || len != kHashLen) std::abort();
}

}  // namespace

DhKeyPair generate_dh_keypair() {
  DhKeyPair kp;
  kp.private_key = Secret(kDhLen);
  // Any 32 random bytes will do as a private key, since X25519 clamps the scalar when it is used.
  randombytes_buf(kp.private_key.data(), kDhLen);
  // Cannot fail for a scalar that libsodium clamps itself.
  if (crypto_scalarmult_base(uchar(kp.public_key.data()), kp.private_key.data()) != 0) std::abort();
  return kp;
}

Result<DhKeyPair> dh_keypair_from_private(ByteSpan private_key) {
  // libsodium takes a bare pointer and reads 32 bytes from it, so the size has to be settled
  // before the call.
  if (private_key.size() != kDhLen) {
    return core::fail(core::ErrorCode::kInvalidArgument, "x25519: private key must be 32 bytes");
  }
  DhKeyPair kp;
  kp.private_key = Secret(private_key);
  if (crypto_scalarmult_base(uchar(kp.public_key.data()), kp.private_key.data()) != 0) {
    return core::fail(core::ErrorCode::kInvalidArgument, "x25519: unusable private key");
  }
  return kp;
}

Result<Secret> dh(const Secret& private_key, ByteSpan public_key) {
  // A wrong size is a mistake of the calling code, hence Internal; a bad key value from the peer
  // is reported below as ProtocolViolation.
  if (private_key.size() != kDhLen || public_key.size() != kDhLen) {
    return core::fail(core::ErrorCode::kInternal, "x25519: key of the wrong size");
  }
  Secret shared(kDhLen);
  // libsodium returns -1 for an all-zero result; check the bytes too, so the rule does not
  // rest on one library version.
  int rc = crypto_scalarmult(shared.data(), private_key.data(), uchar(public_key.data()));
  if (rc != 0 || sodium_is_zero(shared.data(), shared.size()) == 1) {
    return core::fail(core::ErrorCode::kProtocolViolation, "x25519: low-order public key");
  }
  return shared;
}

// Feeds the parts to one digest in order, without joining them in memory. No separators are added,
// so {"ab", "c"} and {"a", "bc"} hash alike; callers needing a distinction must use parts of fixed
// length.
Hash sha256(std::initializer_list<ByteSpan> parts) {
  Hash out{};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  // Each step runs only if the ones before it succeeded, so a null context is never passed on.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  for (ByteSpan p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), uchar(out.data()), &len) == 1 && len == kHashLen;
  if (!ok) std::abort();  // allocation failure only
  return out;
}

// Extracts temp_key from the two inputs, then chains the outputs: first = HMAC(temp_key, 0x01),
// second = HMAC(temp_key, first || 0x02), third = HMAC(temp_key, second || 0x03).
HkdfOutputs hkdf(ByteSpan chaining_key, ByteSpan input_key_material, int num_outputs) {
  assert(num_outputs == 2 || num_outputs == 3);
  Secret temp_key(kHashLen);
  hmac_sha256(chaining_key, input_key_material, temp_key.span());

  HkdfOutputs out;
  out.first = Secret(kHashLen);
  // The first output has no predecessor, so its input is the counter byte alone.
  const std::byte one{1};
  hmac_sha256(temp_key.span(), ByteSpan(&one, 1), out.first.span());

  // Each later output is HMAC(temp_key, previous output || counter byte).
  Secret block(kHashLen + 1);
  // Refills the shared 33-byte block on each call: bytes 0 to 31 take the previous output and byte
  // 32 the counter. The outputs must therefore be made in order.
  auto next = [&](const Secret& previous, std::byte counter, Secret& dest) {
    std::copy(previous.span().begin(), previous.span().end(), block.span().begin());
    block.span()[kHashLen] = counter;
    dest = Secret(kHashLen);
    hmac_sha256(temp_key.span(), block.span(), dest.span());
  };
  next(out.first, std::byte{2}, out.second);
  if (num_outputs == 3) next(out.second, std::byte{3}, out.third);
  return out;
}

}  // namespace vrek::libp2p::security::noise
