// test/libp2p/crypto/peer_id_test.cpp: peer IDs, their text forms and base58.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "libp2p/crypto/key.hpp"
#include "libp2p/crypto/key_vectors.hpp"

namespace vrek::libp2p::crypto {
namespace {

using core::from_hex;
using core::to_hex;
namespace tv = test_vectors;

// Pins how a peer ID is derived from a public key, written as text, parsed and shortened, and
// tests the base58 functions used for its text. A short serialized key is embedded whole in an
// identity multihash, which gives the texts starting with 12D3 or 16Ui, while a longer one is
// replaced by its SHA-256 hash, which gives those starting with Qm. That choice decides whether
// the key can be extracted again. The error code depends on the entry point: parse reports
// kInvalidArgument, from_bytes reports kProtocolViolation.
TEST(PeerId, FromPublicKeyInlinesShortKeysAndHashesLongOnes) {
  struct Case {
    const char* key_hex;
    const char* text;
  };
  const Case cases[] = {
      {tv::kEd25519Public, "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
      {tv::kSecp256k1Public, "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY"},
      {tv::kEcdsaPublic, "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk"},
      {tv::kRsaPublic, "QmaeANgBs1DTSxWSrPPtobgQuxW8XTfsS4ydbK4rCHzqxG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto key = unmarshal_public_key(from_hex(c.key_hex));
    ASSERT_TRUE(key.has_value());
    const PeerId id = PeerId::from_public_key(*key);
    EXPECT_EQ(id.to_base58(), c.text);
    auto parsed = PeerId::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(*parsed, id);
    auto again = PeerId::from_bytes(id.bytes());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, id);
  }
}

TEST(PeerId, Ed25519IdentityEmbedsTheKey) {
  auto id = PeerId::parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(id.has_value()) << id.error().text();
  auto key = id->extract_public_key();
  ASSERT_TRUE(key.has_value()) << key.error().text();
  EXPECT_EQ(key->type, KeyType::kEd25519);
  // Deriving the ID again from the extracted key gives the same ID, so the embedded key is
  // complete and its type is preserved.
  EXPECT_EQ(PeerId::from_public_key(*key), *id);
}

TEST(PeerId, HashedIdentityHasNoEmbeddedKey) {
  auto id = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(id.has_value());
  auto key = id->extract_public_key();
  ASSERT_FALSE(key.has_value());
  // The key cannot be computed from its hash. kNotFound tells the caller that the ID is valid but
  // the key has to come from elsewhere.
  EXPECT_EQ(key.error().code(), core::ErrorCode::kNotFound);
}

TEST(PeerId, ParsesCidForms) {
  auto legacy = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  auto cid = PeerId::parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(legacy.has_value());
  ASSERT_TRUE(cid.has_value()) << cid.error().text();
  // A CID wraps the same multihash in a version and a codec. Both texts must compare equal, or one
  // peer would be treated as two.
  EXPECT_EQ(*cid, *legacy);
  // base58btc multibase of the same CID: 'z' + base58(0x01 0x72 <multihash>)
  Bytes raw = from_hex("0172");
  core::append(raw, legacy->bytes());
  auto z = PeerId::parse("z" + base58_encode(raw));
  ASSERT_TRUE(z.has_value()) << z.error().text();
  EXPECT_EQ(*z, *legacy);
}

TEST(PeerId, GeneratedEd25519IdentityText) {
  const KeyPair kp = KeyPair::generate();
  const PeerId id = PeerId::from_public_key(kp.public_key());
  const std::string text = id.to_base58();
  // The multihash is always 38 bytes here: the fixed prefix 00 24 08 01 12 20 and then 32 key
  // bytes. That keeps the length at 52 characters and the first eight the same for every Ed25519
  // key.
  EXPECT_EQ(text.size(), 52u);
  EXPECT_TRUE(text.starts_with("12D3KooW")) << text;
  // The short form keeps the first two and the last six characters; 46 is 52 - 6.
  EXPECT_EQ(id.short_text(), "<peer.ID " + text.substr(0, 2) + "*" + text.substr(46) + ">");
}

TEST(PeerId, ShortText) {
  struct Case {
    const char* multihash_hex;
    const char* expected;
  };
  const Case cases[] = {
      {"", "<peer.ID >"},
      {"0000", "<peer.ID 11>"},
      {"0006ffffffffffff", "<peer.ID 1GPN6MnR5G>"},   // 10 characters: kept whole
      {"000701020304050607", "<peer.ID 12*dHzHWE>"},  // 12 characters
      {"002408011220"
       "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
       "<peer.ID 12*o7R3pq>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    PeerId id;
    // from_bytes refuses empty input, so the empty ID of the first case can only be a
    // default-constructed one.
    if (*c.multihash_hex != '\0') {
      auto r = PeerId::from_bytes(from_hex(c.multihash_hex));
      ASSERT_TRUE(r.has_value()) << r.error().text();
      id = *r;
    }
    EXPECT_EQ(id.short_text(), c.expected);
  }
}

TEST(PeerId, ParseRejectsBadText) {
  struct Case {
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {"", "empty"},
      {"xyz", "no known prefix"},
      {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5", "hash cut short"},
      {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx50", "invalid base58 character 0"},
      {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SAx", "trailing character"},
      {"1" + base58_encode(from_hex("1101aa")), "sha1 multihash"},
      {"bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqx", "CID cut short"},
      {"bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxE", "upper case in base32"},
      {"b" + std::string("aeaqaaaaaa"), "CIDv1 with codec other than libp2p-key"},
      {"Qm" + std::string(300, 'a'), "too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto id = PeerId::parse(c.text);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().code(), core::ErrorCode::kInvalidArgument);
    // Failures in base58, in the CID and in the prefix check all surface with this one code and
    // message start, so callers need not know which form was tried.
    EXPECT_TRUE(id.error().text().starts_with("peer id: parse")) << id.error().text();
  }
}

TEST(PeerId, FromBytesRejectsUnsupportedHashes) {
  // Adjacent literals join, so the fourth entry is 00ff0100: its length varint ff 01 is 127 + 128
  // = 255, but a single byte follows. Likewise 1220aa announces 32 digest bytes and carries one.
  for (const char* hex : {"", "1101aa", "1220aa",
                          "00ff01"
                          "00",
                          "0f00"}) {
    SCOPED_TRACE(hex);
    auto id = PeerId::from_bytes(from_hex(hex));
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().code(), core::ErrorCode::kProtocolViolation);
  }
}

TEST(PeerId, UsableAsHashKey) {
  std::unordered_set<PeerId> set;
  for (int i = 0; i < 8; ++i) set.insert(PeerId::from_public_key(KeyPair::generate().public_key()));
  // Generated keys differ, so a smaller set would mean that equality treats different IDs as the
  // same.
  EXPECT_EQ(set.size(), 8u);
}

TEST(Base58, EncodesKnownValuesWithLeadingZeros) {
  struct Case {
    const char* hex;
    const char* text;
  };
  // Base58 treats the bytes as one big number, in which leading zeros would vanish, so each
  // leading zero byte becomes one 1. For 0x61, 97 is 1 * 58 + 39, and digits 1 and 39 of the
  // alphabet are 2 and g.
  const Case cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"00000000000000000000", "1111111111"},
      {"516b6fcd0f", "ABnLTmg"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base58_encode(from_hex(c.hex)), c.text);
    auto d = base58_decode(c.text);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(to_hex(*d), c.hex);
  }
}

TEST(Base58, RejectsCharactersOutsideTheAlphabet) {
  // The first four are the look-alikes that the alphabet leaves out. Some texts begin with valid
  // characters, so a decoder must not return the part it managed to read. The last is a UTF-8
  // character whose bytes are negative where char is signed, which matters for a table lookup.
  for (const char* text : {"0", "O", "I", "l", "abc+", "ab c", "\xc3\xa9"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base58_decode(text).has_value());
  }
}

}  // namespace
}  // namespace vrek::libp2p::crypto
