// libp2p/security/noise/cipher_state.hpp: Noise's CipherState over ChaCha20-Poly1305
// (OpenSSL libcrypto), with a 64-bit message counter as the nonce.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "libp2p/crypto/secret.hpp"

struct evp_cipher_ctx_st;

namespace vrek::libp2p::security::noise {

using core::Bytes;
using core::ByteSpan;
using core::Result;
using core::Status;
using crypto::Secret;

// A key and a nonce counter. Without a key, encryption and decryption pass the bytes through
// unchanged (Noise's rule for the first handshake message). The 96-bit nonce is 4 zero bytes
// followed by the counter in little-endian order. The counter value 2^64-1 is never used:
// once reached, every operation fails (ResourceExhausted) and the connection must end.
// Not thread-safe; move-only.
class CipherState {
 public:
  static constexpr std::uint64_t kMaxNonce = ~std::uint64_t{0};

  CipherState();
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  // Takes a 32-byte key and restarts the counter at 0.
  void initialize_key(Secret key);
  bool has_key() const noexcept { return !key_.empty(); }
  std::uint64_t nonce() const noexcept { return nonce_; }
  // Moves the counter: for a twin given a run of nonces, and for tests of the limit.
  void set_nonce(std::uint64_t n) noexcept { nonce_ = n; }
  // A state with the same key and counter and a cipher context of its own, so that messages
  // of one direction can be sealed or opened on two threads at once, each state given its
  // own nonces.
  CipherState twin() const;

  // Seals `plaintext` into `out`, which must hold plaintext.size() + 16 bytes (or exactly
  // plaintext.size() without a key). `out` may start at plaintext.data() (in place).
  Status encrypt_with_ad(ByteSpan ad, ByteSpan plaintext, std::span<std::byte> out);
  // Opens `ciphertext` into `out` (ciphertext.size() - 16 bytes; in place allowed). A bad tag
  // is ProtocolViolation; the counter does not move and `out` is wiped.
  Status decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext, std::span<std::byte> out);
  // Seals the concatenation of `pieces` into `out` (their total size + 16 bytes, or exactly
  // their total without a key), so that a message gathered from several buffers is never
  // copied together first. `out` must not overlap the pieces.
  Status encrypt_pieces_with_ad(ByteSpan ad, std::span<const ByteSpan> pieces, std::span<std::byte> out);

  Result<Bytes> encrypt_with_ad(ByteSpan ad, ByteSpan plaintext);
  Result<Bytes> decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const noexcept;
  };
  // Starts a message with the current nonce: checks the counter, key and sizes, sets the AD.
  Status begin(bool encrypt, ByteSpan ad, std::size_t body_len);
  Status crypt(bool encrypt, ByteSpan ad, ByteSpan in, std::span<std::byte> out);

  Secret key_;
  std::uint64_t nonce_ = 0;
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;  // made with the first key
};

}  // namespace vrek::libp2p::security::noise
