// test/libp2p/multiformats/multihash_test.cpp: multihash framing.
#include "libp2p/multiformats/multihash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vrek::libp2p::multiformats {
namespace {

using core::from_hex;
using core::to_hex;

// Checks the multihash codec from both sides. Encoding is compared with exact hex, decoding must
// use up the whole input, and a table of malformed inputs must each fail with kProtocolViolation.
// The bytes are a varint code, a varint digest length, then the digest.
TEST(Multihash, EncodesCodeLengthDigest) {
  EXPECT_EQ(to_hex(encode_multihash(kIdentityCode, from_hex("0a0b"))), "00020a0b");
  EXPECT_EQ(to_hex(encode_multihash(kIdentityCode, {})), "0000");
  // 32 bytes is 0x20, so the code 0x12 and the length give the prefix 1220.
  const Bytes digest(32, std::byte{0x11});
  EXPECT_EQ(to_hex(encode_multihash(kSha2_256Code, digest)), "1220" + to_hex(digest));
}

TEST(Multihash, DecodesWholeInput) {
  const Bytes in = from_hex("00020a0b");
  auto mh = decode_multihash(in);
  ASSERT_TRUE(mh.has_value());
  EXPECT_EQ(mh->code, kIdentityCode);
  EXPECT_EQ(to_hex(mh->digest), "0a0b");
}

TEST(Multihash, RejectsMalformedInput) {
  // A well-formed value with 32 bytes of 0xaa. It must decode by itself at the end, so the case
  // that appends one byte can fail only because of that byte.
  const std::string sha = "1220" + std::string(64, 'a');
  struct Case {
    std::string hex;
    const char* why;
  };
  const Case cases[] = {
      {"", "empty"},
      {"00", "no length"},
      {"00030a0b", "digest shorter than length"},
      {"00010a0b", "trailing byte"},
      {"8000010a", "non-minimal code"},
      {"00800001", "non-minimal length"},
      {"1201aa", "sha2-256 digest of one byte"},
      {sha + "aa", "sha2-256 with trailing byte"},
      {"00ffffffffffffffff7f", "huge length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto mh = decode_multihash(from_hex(c.hex));
    ASSERT_FALSE(mh.has_value());
    EXPECT_EQ(mh.error().code(), core::ErrorCode::kProtocolViolation);
  }
  EXPECT_TRUE(decode_multihash(from_hex(sha)).has_value());
}

}  // namespace
}  // namespace vrek::libp2p::multiformats
