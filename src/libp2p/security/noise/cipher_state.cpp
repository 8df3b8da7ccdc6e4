// libp2p/security/noise/cipher_state.cpp: ChaCha20-Poly1305 through OpenSSL's EVP interface.
#include "libp2p/security/noise/cipher_state.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "libp2p/security/noise/primitives.hpp"
#include "libp2p/security/noise/wire.hpp"

namespace vrek::libp2p::security::noise {
namespace {

using core::ErrorCode;

constexpr std::size_t kNonceLen = 12;

unsigned char* uchar(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }  // NOLINT
const unsigned char* uchar(const std::byte* p) {
  return reinterpret_cast<const unsigned char*>(p);
}  // NOLINT

// The cipher implementation, fetched once from the default provider and kept for the life
// of the process, so that each message pays no lookup.
const EVP_CIPHER* chacha20_poly1305() {
  // Initialising a function-local static is thread-safe, so sessions that seal on several threads
  // can race to the first call. If the fetch returns null, the built-in EVP_chacha20_poly1305()
  // method is used instead.
  static const EVP_CIPHER* cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return fetched != nullptr ? fetched : EVP_chacha20_poly1305();
  }();
  return cipher;
}

// The counter goes in from byte 4 on, lowest byte first: n = 0x0102 gives nonce[4] = 0x02 and
// nonce[5] = 0x01, with the rest zero.
std::array<unsigned char, kNonceLen> make_nonce(std::uint64_t n) {
  std::array<unsigned char, kNonceLen> nonce{};
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(n >> (8 * i));
  return nonce;
}

}  // namespace

void CipherState::CtxFree::operator()(evp_cipher_ctx_st* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

CipherState::CipherState() = default;
CipherState::~CipherState() = default;
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;

// The key length is not checked here but in begin(), so a key of the wrong size shows up as an
// Internal error on the first message. An existing ctx_ can stay, because begin() loads key and
// nonce afresh for each message.
void CipherState::initialize_key(Secret key) {
  key_ = std::move(key);
  nonce_ = 0;
}

// The counter is set after initialize_key(), which resets it to 0. The twin's ctx_ starts out null
// and is made by its own first begin(), so the two states share no OpenSSL context.
CipherState CipherState::twin() const {
  CipherState t;
  if (has_key()) t.initialize_key(Secret(key_.span()));
  t.nonce_ = nonce_;
  return t;
}

// Leaves ctx_ ready for the body. The counter is only read here; the callers advance it once the
// whole message has succeeded.
Status CipherState::begin(bool encrypt, ByteSpan ad, std::size_t body_len) {
  if (nonce_ == kMaxNonce) return core::fail(ErrorCode::kResourceExhausted, "cipher: nonce exhausted");
  if (key_.size() != kKeyLen) return core::fail(ErrorCode::kInternal, "cipher: key must be 32 bytes");
  // With a 16-byte tag the largest body is 65535 - 16 = 65519 bytes. Both bounds also keep the
  // later casts to int from overflowing, since EVP takes int lengths.
  if (body_len + kTagLen > kMaxMessageLen || ad.size() > INT_MAX) {
    return core::fail(ErrorCode::kInvalidArgument, "cipher: message longer than 65535 bytes");
  }
  if (!ctx_) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_) return core::fail(ErrorCode::kInternal, "cipher: out of memory");
    if (EVP_CipherInit_ex(ctx_.get(), chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) {
      return core::fail(ErrorCode::kInternal, "cipher: chacha20-poly1305 unavailable");
    }
  }
  auto nonce = make_nonce(nonce_);
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int len = 0;
  // A null cipher keeps the one chosen when the context was made. Loading key and nonce again also
  // discards whatever state a failed message left in the context.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key_.data(), nonce.data(), encrypt ? 1 : 0) != 1) {
    return core::fail(ErrorCode::kInternal, "cipher: init failed");
  }
  // A null output pointer makes EVP authenticate the bytes without encrypting them. This has to
  // come before any of the body is fed in.
  if (!ad.empty() &&
      EVP_CipherUpdate(ctx, nullptr, &len, uchar(ad.data()), static_cast<int>(ad.size())) != 1) {
    return core::fail(ErrorCode::kInternal, "cipher: associated data failed");
  }
  return {};
}

// All pieces form one message with one nonce and one tag, so the receiver cannot tell where the
// pieces met.
Status CipherState::encrypt_pieces_with_ad(ByteSpan ad, std::span<const ByteSpan> pieces,
                                           std::span<std::byte> out) {
  std::size_t total = 0;
  for (ByteSpan p : pieces) total += p.size();
  if (!has_key()) {
    if (out.size() != total) return core::fail(ErrorCode::kInternal, "cipher: output size");
    std::size_t at = 0;
    for (ByteSpan p : pieces) {
      std::copy(p.begin(), p.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
      at += p.size();
    }
    return {};
  }
  if (out.size() != total + kTagLen) return core::fail(ErrorCode::kInternal, "cipher: output size");
  if (auto st = begin(true, ad, total); !st) return st;
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int len = 0;
  std::size_t at = 0;
  // A stream cipher emits as many bytes as it takes in, so `at` can advance by the piece size.
  // Pieces of 5, 0 and 7 bytes write at offsets 0 and 5, and the tag lands at 12, filling an `out`
  // of 28.
  for (ByteSpan p : pieces) {
    if (p.empty()) continue;
    if (EVP_CipherUpdate(ctx, uchar(out.data()) + at, &len, uchar(p.data()), static_cast<int>(p.size())) !=
        1) {
      return core::fail(ErrorCode::kInternal, "cipher: update failed");
    }
    at += p.size();
  }
  // The tag exists only after the final call, which itself writes no ciphertext here, so both
  // calls can point at the same position.
  if (EVP_CipherFinal_ex(ctx, uchar(out.data()) + at, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), uchar(out.data()) + at) !=
          1) {
    return core::fail(ErrorCode::kInternal, "cipher: seal failed");
  }
  ++nonce_;
  return {};
}

// Callers must have checked the sizes already: when decrypting, an `in` shorter than the tag would
// make the subtraction below wrap around.
Status CipherState::crypt(bool encrypt, ByteSpan ad, ByteSpan in, std::span<std::byte> out) {
  std::size_t body = encrypt ? in.size() : in.size() - kTagLen;
  if (auto st = begin(encrypt, ad, body); !st) return st;
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int len = 0;
  if (body > 0 &&
      EVP_CipherUpdate(ctx, uchar(out.data()), &len, uchar(in.data()), static_cast<int>(body)) != 1) {
    return core::fail(ErrorCode::kInternal, "cipher: update failed");
  }
  if (encrypt) {
    if (EVP_CipherFinal_ex(ctx, uchar(out.data()) + body, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen),
                            uchar(out.data()) + body) != 1) {
      return core::fail(ErrorCode::kInternal, "cipher: seal failed");
    }
  } else {
    // EVP_CTRL_AEAD_SET_TAG takes a non-const pointer while `in` is read-only, hence the local
    // copy.
    std::array<unsigned char, kTagLen> tag{};
    std::memcpy(tag.data(), in.data() + body, kTagLen);
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1) {
      return core::fail(ErrorCode::kInternal, "cipher: set tag failed");
    }
    // When decrypting, this is the call that compares the tags; until it succeeds the bytes in
    // `out` are unauthenticated.
    if (EVP_CipherFinal_ex(ctx, uchar(out.data()) + body, &len) != 1) {
      // The plaintext was written before the tag was checked: do not leave it behind.
      sodium_memzero(out.data(), body);
      return core::fail(ErrorCode::kProtocolViolation, "decrypt: authentication failed");
    }
  }
  ++nonce_;
  return {};
}

Status CipherState::encrypt_with_ad(ByteSpan ad, ByteSpan plaintext, std::span<std::byte> out) {
  if (!has_key()) {
    if (out.size() != plaintext.size()) return core::fail(ErrorCode::kInternal, "cipher: output size");
    // In place the bytes are already where they belong, and std::copy does not allow the
    // destination to start inside the source range.
    if (out.data() != plaintext.data()) std::copy(plaintext.begin(), plaintext.end(), out.begin());
    return {};
  }
  if (out.size() != plaintext.size() + kTagLen)
    return core::fail(ErrorCode::kInternal, "cipher: output size");
  return crypt(true, ad, plaintext, out);
}

Status CipherState::decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext, std::span<std::byte> out) {
  if (!has_key()) {
    if (out.size() != ciphertext.size()) return core::fail(ErrorCode::kInternal, "cipher: output size");
    if (out.data() != ciphertext.data()) std::copy(ciphertext.begin(), ciphertext.end(), out.begin());
    return {};
  }
  // Must precede the size comparison below, where the subtraction would wrap. Exactly 16 bytes is
  // legal and opens to an empty plaintext.
  if (ciphertext.size() < kTagLen) {
    return core::fail(ErrorCode::kProtocolViolation, "decrypt: ciphertext shorter than its tag");
  }
  if (out.size() != ciphertext.size() - kTagLen)
    return core::fail(ErrorCode::kInternal, "cipher: output size");
  return crypt(false, ad, ciphertext, out);
}

Result<Bytes> CipherState::encrypt_with_ad(ByteSpan ad, ByteSpan plaintext) {
  // Sized to what the span overload demands, so an empty plaintext still yields 16 bytes once
  // there is a key.
  Bytes out(plaintext.size() + (has_key() ? kTagLen : 0));
  if (auto st = encrypt_with_ad(ad, plaintext, out); !st) return std::unexpected(std::move(st).error());
  return out;
}

Result<Bytes> CipherState::decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext) {
  std::size_t n = ciphertext.size();
  if (has_key()) {
    // The span overload checks this too, but here the length sizes the allocation: 15 - 16 would
    // wrap to a huge value before that check could run.
    if (n < kTagLen)
      return core::fail(ErrorCode::kProtocolViolation, "decrypt: ciphertext shorter than its tag");
    n -= kTagLen;
  }
  Bytes out(n);
  if (auto st = decrypt_with_ad(ad, ciphertext, out); !st) return std::unexpected(std::move(st).error());
  return out;
}

}  // namespace vrek::libp2p::security::noise
