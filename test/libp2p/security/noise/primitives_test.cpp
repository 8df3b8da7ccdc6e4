// test/libp2p/security/noise/primitives_test.cpp: X25519, SHA-256 and HKDF against published
// vectors and against OpenSSL's own HKDF.
#include "libp2p/security/noise/primitives.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace vrek::libp2p::security::noise {
namespace {

using core::Bytes;
using core::from_hex;
using core::to_hex;

// Checks the hash, key agreement and key derivation helpers of the Noise handshake. Fixed inputs
// are compared with published results, and random inputs with a second implementation or with the
// other side of the same exchange. The fixture prepares libsodium before a test body runs, because
// key generation and the random test data depend on it. Fallible calls return a result object, so
// a test asserts success or failure first and reads the value or the error afterwards.
class NoisePrimitives : public ::testing::Test {
 protected:
  // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
  // failure. SetUp runs again for each test, so 1 is a normal answer here and the check is for not
  // negative.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(NoisePrimitives, Sha256MatchesKnownDigestAcrossParts) {
  // FIPS 180-2: SHA-256("abc").
  const std::string expected = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(to_hex(sha256({core::as_bytes("abc")})), expected);
  // Cutting "abc" into "a", "" and "bc" must give the same digest. The parts are hashed as one
  // stream with no separator or length between them, and an empty part adds nothing.
  EXPECT_EQ(to_hex(sha256({core::as_bytes("a"), core::as_bytes(""), core::as_bytes("bc")})), expected);
}

TEST_F(NoisePrimitives, X25519MatchesRfc7748) {
  auto alice =
      dh_keypair_from_private(from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob =
      dh_keypair_from_private(from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(to_hex(alice->public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob->public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key. One result is compared
  // with the published secret and the other with the first, so both directions are tied to the
  // vector.
  auto ab = dh(alice->private_key, bob->public_key);
  auto ba = dh(bob->private_key, alice->public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(to_hex(ab->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(to_hex(ba->span()), to_hex(ab->span()));
}

TEST_F(NoisePrimitives, DhRefusesLowOrderPoints) {
  // Any private key will do. X25519 clears the low three bits of the scalar, making it a multiple
  // of 8, and the order of these points divides 8, so the product is the neutral element whatever
  // the key.
  DhKeyPair local = generate_dh_keypair();
  // Points of small order (RFC 7748 section 6.1 advice): each gives an all-zero secret.
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* point : low_order) {
    SCOPED_TRACE(point);
    auto shared = dh(local.private_key, from_hex(point));
    // Must stop the test here on success, since the next line reads error(), which is valid only
    // when there is no value.
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().code(), core::ErrorCode::kProtocolViolation);
  }
}

TEST_F(NoisePrimitives, GeneratedKeyPairsDifferAndAgree) {
  DhKeyPair a = generate_dh_keypair();
  DhKeyPair b = generate_dh_keypair();
  // Fresh keys have no expected value to compare with, so the test relies on two properties: two
  // calls give different keys, and both sides derive the same secret.
  EXPECT_NE(to_hex(a.public_key), to_hex(b.public_key));
  auto ab = dh(a.private_key, b.public_key);
  auto ba = dh(b.private_key, a.public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(to_hex(ab->span()), to_hex(ba->span()));
}

TEST_F(NoisePrimitives, HkdfMatchesRfc5869WithEmptySaltAndInfo) {
  // RFC 5869 test case 3: the first 42 bytes of output1 || output2.
  Bytes ikm(22, std::byte{0x0b});
  HkdfOutputs out = hkdf({}, ikm, 2);
  Bytes joined(out.first.span().begin(), out.first.span().end());
  core::append(joined, out.second.span());
  // SHA-256 gives 32 bytes per output, so the two outputs make 64. The vector is 42 bytes long:
  // the whole first output and the first 10 bytes of the second.
  joined.resize(42);
  EXPECT_EQ(to_hex(joined),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // With two outputs requested, the third stays empty and is not filled with unrequested key
  // material.
  EXPECT_TRUE(out.third.empty());
}

// OpenSSL's HKDF with salt = chaining key and an empty info, as an independent reference.
Bytes openssl_hkdf(ByteSpan salt, ByteSpan ikm, std::size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  // The context takes its own reference to the algorithm, so the fetched one can be released at
  // once.
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  char digest[] = "SHA256";
  // These entries hold pointers and copy nothing, so digest, salt and ikm must stay alive until
  // the derive call returns. The const_casts are there because the constructors take non-const
  // pointers; the derivation just reads the data. A length of 0 for the digest name means it is
  // measured as a C string.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::byte*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::byte*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(len);
  int rc = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  // Checked after the context is freed, so a failure leaks nothing. ASSERT_EQ would not compile
  // here, because it returns void from a function that returns Bytes.
  EXPECT_EQ(rc, 1);
  return out;
}

TEST_F(NoisePrimitives, HkdfAgreesWithOpenSslForThreeOutputs) {
  // OpenSSL refuses an empty key, so the empty input of split() is left to the Noise vector
  // in handshake_state_test.
  const std::size_t ikm_sizes[] = {1, 32, 100};
  for (std::size_t ikm_size : ikm_sizes) {
    SCOPED_TRACE(ikm_size);
    Bytes chaining_key(32);
    Bytes ikm(ikm_size);
    randombytes_buf(chaining_key.data(), chaining_key.size());
    randombytes_buf(ikm.data(), ikm.size());
    HkdfOutputs out = hkdf(chaining_key, ikm, 3);
    Bytes joined(out.first.span().begin(), out.first.span().end());
    core::append(joined, out.second.span());
    core::append(joined, out.third.span());
    // Three outputs of 32 bytes are one 96-byte HKDF stream, so joining them in order must equal a
    // single 96-byte derivation.
    EXPECT_EQ(to_hex(joined), to_hex(openssl_hkdf(chaining_key, ikm, 96)));
  }
}

TEST_F(NoisePrimitives, PrivateKeyOfWrongSizeIsRefused) {
  // An X25519 private key is 32 bytes. The sizes cover an empty key and one byte to either side of
  // the right length.
  for (std::size_t size : {0u, 31u, 33u}) {
    Bytes key(size, std::byte{1});
    auto kp = dh_keypair_from_private(key);
    ASSERT_FALSE(kp);
    EXPECT_EQ(kp.error().code(), core::ErrorCode::kInvalidArgument);
  }
}

}  // namespace
}  // namespace vrek::libp2p::security::noise
