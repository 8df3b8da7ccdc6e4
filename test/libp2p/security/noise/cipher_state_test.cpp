// test/libp2p/security/noise/cipher_state_test.cpp: the ChaCha20-Poly1305 CipherState against
// libsodium's IETF construction, tampering, and the nonce counter's limit.
#include "libp2p/security/noise/cipher_state.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>

#include "libp2p/security/noise/wire.hpp"

namespace vrek::libp2p::security::noise {
namespace {

using core::ErrorCode;

// Seals and opens random messages with CipherState and compares the results with libsodium called
// directly. Both sides of an exchange are modelled by separate states built from the same key,
// because each successful keyed call advances that state's own counter and the two must agree for
// a message to open. The remaining tests pin down when the counter moves: by one on success, not
// at all on failure or without a key, and back to zero on a new key. libsodium has to be
// initialised first, which the fixture does before each test.
Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  if (n > 0) randombytes_buf(b.data(), b.size());
  return b;
}

// A fresh state for each use, so its counter starts at 0 unless the test then calls set_nonce.
CipherState keyed(ByteSpan key) {
  CipherState cs;
  cs.initialize_key(Secret(key));
  return cs;
}

// libsodium's ChaCha20-Poly1305 (IETF) with Noise's nonce layout: 4 zero bytes, then the
// counter little-endian.
Bytes sodium_seal(ByteSpan key, std::uint64_t n, ByteSpan ad, ByteSpan plaintext) {
  unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  // Least significant byte first, into bytes 4 to 11: for n = 256, nonce[4] is 0 and nonce[5] is
  // 1.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(n >> (8 * i));
  // Room for the authentication tag, which libsodium appends to the ciphertext.
  Bytes out(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(out.data()), &len,
      reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
      reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, nonce,
      reinterpret_cast<const unsigned char*>(key.data()));
  out.resize(len);
  return out;
}

class NoiseCipherState : public ::testing::Test {
 protected:
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure. A failed assertion here keeps the test body from running.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(NoiseCipherState, SealsAsLibsodiumWithNoiseNonces) {
  struct Case {
    std::uint64_t nonce;
    std::size_t ad_len;
    std::size_t plaintext_len;
  };
  // Counters that exercise the low byte, a carry into the high word, and a large value.
  const Case cases[] = {{0, 0, 0},
                        {1, 32, 1},
                        {255, 32, 64},
                        {256, 0, 1000},
                        {(1ull << 32) + 5, 7, 17},
                        {0x0102030405060708ull, 32, kMaxPlaintextLen}};
  Bytes key = random_bytes(32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nonce);
    CipherState cs = keyed(key);
    cs.set_nonce(c.nonce);
    Bytes ad = random_bytes(c.ad_len);
    Bytes plaintext = random_bytes(c.plaintext_len);
    auto sealed = cs.encrypt_with_ad(ad, plaintext);
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(*sealed, sodium_seal(key, c.nonce, ad, plaintext));
    EXPECT_EQ(cs.nonce(), c.nonce + 1);

    // Opening needs its own state: cs has already moved on to c.nonce + 1 and would no longer
    // match the message.
    CipherState opener = keyed(key);
    opener.set_nonce(c.nonce);
    auto opened = opener.decrypt_with_ad(ad, *sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST_F(NoiseCipherState, EncryptsInPlace) {
  Bytes key = random_bytes(32);
  Bytes plaintext = random_bytes(100);
  CipherState a = keyed(key);
  auto expected = a.encrypt_with_ad({}, plaintext);
  ASSERT_TRUE(expected);
  Bytes buf = plaintext;
  // The tag needs space behind the plaintext, as the sealed output overwrites the same buffer.
  buf.resize(plaintext.size() + kTagLen);
  CipherState b = keyed(key);
  // Input and output overlap from the first byte. The counter of b is 0, as it was for a, so the
  // two results must be identical.
  ASSERT_TRUE(b.encrypt_with_ad({}, ByteSpan(buf).first(plaintext.size()), buf));
  EXPECT_EQ(buf, *expected);
  CipherState c = keyed(key);
  // The output span leaves out the tag, so only the first 100 bytes of buf are compared
  // afterwards.
  ASSERT_TRUE(c.decrypt_with_ad({}, buf, std::span(buf).first(plaintext.size())));
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 100), plaintext);
}

TEST_F(NoiseCipherState, AnyFlippedByteFailsAndKeepsTheCounter) {
  Bytes key = random_bytes(32);
  Bytes ad = random_bytes(32);
  CipherState sender = keyed(key);
  auto sealed = sender.encrypt_with_ad(ad, core::as_bytes("attack at dawn"));
  ASSERT_TRUE(sealed);
  // Covers the ciphertext and the tag alike: 14 bytes of text plus 16 of tag give 30 positions.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    SCOPED_TRACE(i);
    Bytes bad = *sealed;
    bad[i] ^= std::byte{0x01};
    CipherState receiver = keyed(key);
    auto opened = receiver.decrypt_with_ad(ad, bad);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), ErrorCode::kProtocolViolation);
    EXPECT_EQ(receiver.nonce(), 0u);
    // The same receiver still opens the genuine message: a failure does not move the counter.
    auto good = receiver.decrypt_with_ad(ad, *sealed);
    ASSERT_TRUE(good);
    EXPECT_EQ(core::to_string(*good), "attack at dawn");
  }
  // Other associated data, or another counter, fails too.
  CipherState other_ad = keyed(key);
  EXPECT_FALSE(other_ad.decrypt_with_ad(random_bytes(32), *sealed));
  CipherState other_nonce = keyed(key);
  // The message was sealed at counter 0, so a receiver that is one ahead cannot authenticate it.
  other_nonce.set_nonce(1);
  EXPECT_FALSE(other_nonce.decrypt_with_ad(ad, *sealed));
}

TEST_F(NoiseCipherState, ShortCiphertextIsRefused) {
  CipherState cs = keyed(random_bytes(32));
  // Every length too short to hold a tag, starting with empty input.
  for (std::size_t n = 0; n < kTagLen; ++n) {
    auto opened = cs.decrypt_with_ad({}, Bytes(n));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), ErrorCode::kProtocolViolation);
  }
}

TEST_F(NoiseCipherState, WithoutKeyPassesBytesThrough) {
  CipherState cs;
  EXPECT_FALSE(cs.has_key());
  Bytes data = random_bytes(40);
  // Associated data has no effect here: sealing with 32 random bytes of it and opening with none
  // both return the data unchanged.
  auto sealed = cs.encrypt_with_ad(random_bytes(32), data);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, data);
  auto opened = cs.decrypt_with_ad({}, data);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, data);
  EXPECT_EQ(cs.nonce(), 0u);
}

TEST_F(NoiseCipherState, LastNonceIsNeverUsed) {
  Bytes key = random_bytes(32);
  CipherState cs = keyed(key);
  // The highest counter that may still be used; sealing with it leaves the state at kMaxNonce,
  // which is reserved.
  cs.set_nonce(CipherState::kMaxNonce - 1);
  auto last = cs.encrypt_with_ad({}, core::as_bytes("x"));
  ASSERT_TRUE(last);
  EXPECT_EQ(cs.nonce(), CipherState::kMaxNonce);
  // The second attempt shows that the refusal lasts and the counter does not wrap round to 0,
  // which would reuse nonces under the same key.
  for (int i = 0; i < 2; ++i) {
    auto exhausted = cs.encrypt_with_ad({}, core::as_bytes("y"));
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().code(), ErrorCode::kResourceExhausted);
  }
  CipherState opener = keyed(key);
  opener.set_nonce(CipherState::kMaxNonce);
  auto refused = opener.decrypt_with_ad({}, *last);
  ASSERT_FALSE(refused);
  // The code tells the exhausted counter apart from a failed tag, which would give
  // kProtocolViolation.
  EXPECT_EQ(refused.error().code(), ErrorCode::kResourceExhausted);
}

TEST_F(NoiseCipherState, RekeyingRestartsTheCounter) {
  CipherState cs = keyed(random_bytes(32));
  ASSERT_TRUE(cs.encrypt_with_ad({}, core::as_bytes("a")));
  ASSERT_EQ(cs.nonce(), 1u);
  // Restarting at 0 repeats no nonce under one key, because the key is new as well.
  cs.initialize_key(Secret(random_bytes(32)));
  EXPECT_EQ(cs.nonce(), 0u);
}

}  // namespace
}  // namespace vrek::libp2p::security::noise
