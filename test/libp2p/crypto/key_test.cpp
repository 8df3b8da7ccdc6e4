// test/libp2p/crypto/key_test.cpp: Ed25519 keys, signatures and the key protobufs.
#include "libp2p/crypto/key.hpp"

#include <gtest/gtest.h>

#include <string>

#include "libp2p/crypto/key_protobuf.hpp"
#include "libp2p/crypto/key_vectors.hpp"

namespace vrek::libp2p::crypto {
namespace {

using core::from_hex;
using core::to_hex;
namespace tv = test_vectors;

// Tests key pairs, public keys and the key protobuf codec with fixed vectors and freshly generated
// keys. Vector tests unmarshal hex, then compare the hex of what is marshalled back, so a single
// changed byte shows. Failure tests also pin the error code, because callers can tell the causes
// apart by it: kProtocolViolation for malformed or inconsistent bytes, kInvalidArgument for a key
// type or seed size that is not supported, kUnauthenticated for a signature that does not match.
// Each test builds its own keys, so the tests can run in any order.
std::string hex_of(const Secret& s) { return to_hex(s.span()); }

TEST(KeyPair, Ed25519PrivateKeyVectorGivesItsPublicKey) {
  auto kp = KeyPair::unmarshal_private_key(from_hex(tv::kEd25519Private));
  ASSERT_TRUE(kp.has_value()) << kp.error().text();
  EXPECT_EQ(to_hex(kp->public_key().marshal()), tv::kEd25519Public);
  EXPECT_EQ(hex_of(kp->marshal_private_key()), tv::kEd25519Private);
}

TEST(KeyPair, AcceptsLegacyPrivateKeyWithPublicKeyTwice) {
  const Bytes modern = from_hex(tv::kEd25519Private);
  // 4-byte header, then seed (32) || public key (32)
  Bytes legacy = from_hex("08011260");
  // Copies the 64 bytes after the modern header, then the public key once more. The length byte
  // 0x60 in the legacy header is 96, which is 32 + 32 + 32.
  legacy.insert(legacy.end(), modern.begin() + 4, modern.end());
  legacy.insert(legacy.end(), modern.end() - 32, modern.end());
  auto kp = KeyPair::unmarshal_private_key(legacy);
  ASSERT_TRUE(kp.has_value()) << kp.error().text();
  EXPECT_EQ(to_hex(kp->public_key().marshal()), tv::kEd25519Public);

  // The flipped bit lies in the second copy of the public key, while the first copy still matches
  // the seed. The refusal shows that the repeated key is compared and not just skipped.
  legacy.back() ^= std::byte{1};
  auto bad = KeyPair::unmarshal_private_key(legacy);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), core::ErrorCode::kProtocolViolation);
}

TEST(KeyPair, RefusesPrivateKeyWhosePublicHalfDoesNotMatchTheSeed) {
  Bytes key = from_hex(tv::kEd25519Private);
  // The last byte belongs to the public half, so header and length stay valid and only the
  // comparison with the key derived from the seed can fail.
  key.back() ^= std::byte{0x40};
  auto kp = KeyPair::unmarshal_private_key(key);
  ASSERT_FALSE(kp.has_value());
  EXPECT_EQ(kp.error().code(), core::ErrorCode::kProtocolViolation);
}

TEST(KeyPair, RefusesPrivateKeysOfOtherTypes) {
  for (const char* hex : {tv::kEcdsaPrivate, tv::kSecp256k1Private, tv::kRsaPrivate}) {
    // Eight hex digits are four bytes, with the key type in the second, which is enough to name
    // the failing case.
    SCOPED_TRACE(std::string(hex).substr(0, 8));
    auto kp = KeyPair::unmarshal_private_key(from_hex(hex));
    ASSERT_FALSE(kp.has_value());
    // These keys are of a type that cannot be used for signing here, which is reported differently
    // from damaged bytes.
    EXPECT_EQ(kp.error().code(), core::ErrorCode::kInvalidArgument);
  }
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(KeyPair, SignsAsRfc8032) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
       "d25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
       "387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_key);
    auto kp = KeyPair::from_seed(from_hex(c.seed));
    ASSERT_TRUE(kp.has_value());
    // Compares the raw 32 bytes of the key, without the protobuf header that marshal() adds.
    EXPECT_EQ(to_hex(kp->public_key().data), c.public_key);
    const Bytes msg = from_hex(c.message);
    auto sig = kp->sign(msg);
    // Ed25519 derives its nonce from the key and the message, so the same input gives the same
    // signature and an exact comparison is possible. The first case has an empty message, which
    // must be signed and verified like any other.
    EXPECT_EQ(to_hex(sig), c.signature);
    EXPECT_TRUE(kp->public_key().verify(msg, sig));
  }
}

TEST(KeyPair, FromSeedRefusesWrongSize) {
  // One byte short of the 32-byte seed; it must be refused, not padded.
  auto kp = KeyPair::from_seed(Bytes(31));
  ASSERT_FALSE(kp.has_value());
  EXPECT_EQ(kp.error().code(), core::ErrorCode::kInvalidArgument);
}

TEST(KeyPair, GeneratedKeysDifferAndVerify) {
  // libsodium has to be initialised before its random generator is used, so a failure here ends
  // the test before any key is made.
  ASSERT_TRUE(ensure_sodium());
  const KeyPair a = KeyPair::generate();
  const KeyPair b = KeyPair::generate();
  EXPECT_NE(a.public_key().data, b.public_key().data);
  EXPECT_EQ(a.public_key().data.size(), kEd25519PublicKeySize);
  const Bytes msg = core::to_bytes("hello");
  auto sig = a.sign(msg);
  EXPECT_TRUE(a.public_key().verify(msg, sig));
  // Same message and same signature under another key, which shows that verification depends on
  // the key it is called on.
  EXPECT_FALSE(b.public_key().verify(msg, sig));
}

TEST(PublicKey, RejectsAlteredSignaturesAndMessages) {
  const KeyPair kp = KeyPair::generate();
  const Bytes msg = core::to_bytes("signed payload");
  const auto sig = kp.sign(msg);
  ASSERT_TRUE(kp.public_key().check_signature(msg, sig).has_value());

  Bytes other_msg = msg;
  other_msg[0] ^= std::byte{1};
  auto r = kp.public_key().check_signature(other_msg, sig);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), core::ErrorCode::kUnauthenticated);

  // A signature is R in bytes 0 to 31 followed by S in bytes 32 to 63, so these indexes hit both
  // ends of R and the last byte of S. Each round starts from a new copy, so exactly one bit is
  // wrong at a time.
  for (std::size_t i : {std::size_t{0}, std::size_t{31}, std::size_t{63}}) {
    auto bad = sig;
    bad[i] ^= std::byte{0x80};
    EXPECT_FALSE(kp.public_key().verify(msg, bad)) << i;
  }
  // A signature of the wrong length, even an empty one, has to give false and must not be read as
  // if it had 64 bytes.
  EXPECT_FALSE(kp.public_key().verify(msg, ByteSpan(sig).first(63)));
  EXPECT_FALSE(kp.public_key().verify(msg, {}));
}

TEST(PublicKey, UnmarshalsEveryKeyTypeButVerifiesOnlyEd25519) {
  struct Case {
    const char* hex;
    KeyType type;
  };
  const Case cases[] = {
      {tv::kEd25519Public, KeyType::kEd25519},
      {tv::kEcdsaPublic, KeyType::kEcdsa},
      {tv::kSecp256k1Public, KeyType::kSecp256k1},
      {tv::kRsaPublic, KeyType::kRsa},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.type));
    auto key = unmarshal_public_key(from_hex(c.hex));
    ASSERT_TRUE(key.has_value()) << key.error().text();
    EXPECT_EQ(key->type, c.type);
    // The bytes must come back unchanged because a peer ID is derived from the serialized key;
    // another encoding of the same key would give another ID.
    EXPECT_EQ(to_hex(key->marshal()), c.hex);
    if (c.type != KeyType::kEd25519) {
      // The dummy signature has the length of an Ed25519 one, so size alone cannot explain the
      // refusal. kInvalidArgument says that the key type cannot verify, where kUnauthenticated
      // would say that the signature is wrong.
      auto r = key->check_signature(core::to_bytes("m"), Bytes(64));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), core::ErrorCode::kInvalidArgument);
      EXPECT_NE(r.error().text().find(std::string(to_string(c.type))), std::string::npos);
    }
  }
}

TEST(PublicKey, UnmarshalRefusesEd25519KeyOfWrongSize) {
  // Well-formed protobuf: type 1, then a length of 2 and two bytes. Only the size rule for Ed25519
  // keys can refuse it.
  auto key = unmarshal_public_key(from_hex("080112021ed1"));
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().code(), core::ErrorCode::kProtocolViolation);
}

TEST(KeyProtobuf, RejectsEveryTruncation) {
  const Bytes full = from_hex(tv::kEd25519Public);
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    auto m = decode_key_message(ByteSpan(full).first(n));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().code(), core::ErrorCode::kProtocolViolation);
  }
  // The control for the loop above: the complete message decodes, so the prefixes, from empty up
  // to one byte short, failed because of the cut.
  EXPECT_TRUE(decode_key_message(full).has_value());
}

TEST(KeyProtobuf, AcceptsOnlyTheDeterministicEncoding) {
  const std::string data = "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
  struct Case {
    std::string hex;
    const char* why;
  };
  // Peer IDs depend on the exact bytes of a key, so a second spelling of the same key must not be
  // accepted. In the size case, the length bytes 81 40 decode to 1 + 64 * 128 = 8193 and that many
  // zero bytes follow, so the message is complete and only its size is at fault.
  const Case cases[] = {
      {"1220" + data + "0801", "fields out of order"},
      {"08811220" + data, "non-minimal type varint"},
      {"0801128020" + data, "non-minimal length varint"},
      {"08011220" + data + "00", "trailing byte"},
      {"08011220" + data + "1801", "extra field"},
      {"080108011220" + data, "type twice"},
      {"08041220" + data, "unknown key type"},
      {"0a011220" + data, "type with the wrong wire type"},
      {"0801", "no data"},
      {"0801128140" + std::string(2 * 8193, '0'), "data longer than the bound"},
      {"0801ffffffffffffffffff7f", "eleven-byte varint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto m = decode_key_message(from_hex(c.hex));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().code(), core::ErrorCode::kProtocolViolation);
  }
}

TEST(KeyProtobuf, EncodesLongDataWithMultiByteLength) {
  const Bytes data(300, std::byte{7});
  const Bytes enc = encode_key_message(KeyType::kRsa, data);
  // 300 is 2 * 128 + 44, so the length is written as ac (44 with the continuation bit) and then
  // 02. The RSA type is 0 and is still written as 08 00, although protobuf encoders often omit
  // zero values.
  EXPECT_EQ(to_hex(ByteSpan(enc).first(5)), "080012ac02");
  auto m = decode_key_message(enc);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, KeyType::kRsa);
  EXPECT_EQ(m->data.size(), 300u);
}

}  // namespace
}  // namespace vrek::libp2p::crypto
