// test/libp2p/security/noise/wire_test.cpp: the handshake payload protobuf.
#include "libp2p/security/noise/wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vrek::libp2p::security::noise {
namespace {

using core::ErrorCode;
using core::from_hex;
using core::to_hex;

// Checks the protobuf encoding and decoding of the Noise handshake payload, and the byte string
// that a static key signature covers. Valid messages are compared byte by byte or field by field,
// while damaged ones must come back as an error and not as a partly filled payload. The hex inputs
// are written by hand, so the decoder is also tested on messages that the encoder does not produce
// here.
TEST(NoiseWire, EncodesFieldsOneAndTwo) {
  HandshakePayload p;
  p.identity_key = from_hex("0801122001");
  p.identity_sig = from_hex("aabb");
  // A tag is the field number shifted left by 3, plus the wire type, which is 2 for bytes. Field 1
  // gives 0a and field 2 gives 12; each is followed by its length, 05 and 02, and then the data.
  EXPECT_EQ(to_hex(encode_handshake_payload(p)), "0a0508011220011202aabb");
}

TEST(NoiseWire, RoundTripsLargeFields) {
  HandshakePayload p;
  p.identity_key = Bytes(300, std::byte{7});  // a two-byte length varint
  p.identity_sig = Bytes(64, std::byte{9});
  auto decoded = decode_handshake_payload(encode_handshake_payload(p));
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->identity_key, p.identity_key);
  EXPECT_EQ(decoded->identity_sig, p.identity_sig);
  EXPECT_TRUE(decoded->stream_muxers.empty());
}

TEST(NoiseWire, DecodesExtensionsAndSkipsUnknownFields) {
  // 1: key, 2: sig, 3 (unknown varint), 4: extensions {1: certhash, 2: "/yamux/1.0.0",
  // 9: unknown fixed32}, 5 (unknown fixed64).
  std::string hex =
      "0a02abcd"
      "1201ee"
      "18ac02"
      "2216"
      "0a0101"
      "120c2f79616d75782f312e302e30"
      "4d01020304"
      "290102030405060708";
  auto decoded = decode_handshake_payload(from_hex(hex));
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(to_hex(decoded->identity_key), "abcd");
  EXPECT_EQ(to_hex(decoded->identity_sig), "ee");
  ASSERT_EQ(decoded->stream_muxers.size(), 1u);
  EXPECT_EQ(decoded->stream_muxers[0], "/yamux/1.0.0");
}

TEST(NoiseWire, LastOccurrenceOfAFieldWins) {
  // Field 1 appears twice, holding 01 and then 02. The second value replaces the first and is not
  // appended to it, which would give 0102.
  auto decoded = decode_handshake_payload(from_hex("0a01010a0102"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(to_hex(decoded->identity_key), "02");
}

TEST(NoiseWire, EmptyPayloadDecodesToEmptyFields) {
  auto decoded = decode_handshake_payload({});
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->identity_key.empty());
  EXPECT_TRUE(decoded->identity_sig.empty());
}

TEST(NoiseWire, MalformedPayloadsAreRefused) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // The tenth byte of a varint starts at bit 63, so in a 64-bit value it can be only 0 or 1; 7f
  // there overflows. The tag 02 is wire type 2 with field number 0, which protobuf does not allow.
  // The last three rows put the damage in or around field 4, so the nested message needs the same
  // bounds and wire type checks as the outer one.
  const Case cases[] = {
      {"length past the end", "0a05abcd"},
      {"length varint cut", "0a"},
      {"huge length", "0affffffffffffffffff01"},
      {"eleven-byte varint", "0a8080808080808080808001"},
      {"tenth varint byte above one", "0a8080808080808080807f"},
      {"field number zero", "0201ab"},
      {"start group", "0b"},
      {"end group", "0c"},
      {"wire type 6", "0e"},
      {"unknown fixed64 cut", "29010203"},
      {"unknown fixed32 cut", "2d01"},
      {"unknown varint cut", "18ff"},
      {"extensions past the end", "2205120361"},
      {"bad extension length", "22031205ab"},
      {"group inside extensions", "22010b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_handshake_payload(from_hex(c.hex));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().code(), ErrorCode::kProtocolViolation);
  }
}

TEST(NoiseWire, EveryCutInsideAFieldIsRefused) {
  HandshakePayload p;
  p.identity_key = Bytes(36, std::byte{1});
  p.identity_sig = Bytes(64, std::byte{2});
  Bytes full = encode_handshake_payload(p);
  // Field boundaries: 0, after field 1 (2 + 36), the end.
  const std::size_t boundary = 2 + 36;
  // The full message is 38 + 66 = 104 bytes, so cuts run from 1 to 103. A cut of 37 lacks one key
  // byte and a cut of 39 leaves a tag without a length; both must fail.
  for (std::size_t cut = 1; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto decoded = decode_handshake_payload(ByteSpan(full).first(cut));
    // A cut at 38 leaves a complete message that lacks field 2. The decoder accepts it and reports
    // the absent signature as empty, so presence has to be checked by whoever uses the payload.
    if (cut == boundary) {
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->identity_key, p.identity_key);
      EXPECT_TRUE(decoded->identity_sig.empty());
    } else {
      EXPECT_FALSE(decoded);
    }
  }
}

TEST(NoiseWire, SignedMessageIsPrefixThenKey) {
  // The key bytes contain no zero, because the expected string is built from a C literal and would
  // end at the first one.
  Bytes key = from_hex("0102");
  EXPECT_EQ(core::to_string(static_key_signature_message(key)),
            std::string("noise-libp2p-static-key:\x01\x02"));
}

}  // namespace
}  // namespace vrek::libp2p::security::noise
