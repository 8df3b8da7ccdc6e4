// test/libp2p/multistream/wire_test.cpp: message framing, bounds and adversarial input.
#include "libp2p/multistream/wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vrek::libp2p::multistream {
namespace {

using core::from_hex;
using core::to_hex;

// Tests the framing of negotiation messages: a varint length, the text, and a newline that the
// length includes. Encoders are compared with exact hex. The decoder has three outcomes: a message
// with its size, an empty optional when more input is needed, or a protocol violation for input
// that more bytes cannot repair.
TEST(MultistreamWire, EncodesKnownMessages) {
  EXPECT_EQ(to_hex(encode_message(kNotAvailable)), "036e610a");
  EXPECT_EQ(to_hex(encode_message(kList)), "036c730a");
  // The protocol id has 18 characters; with the newline that is 19, or 0x13.
  EXPECT_EQ(to_hex(encode_message(kProtocolId)), "13" + to_hex(core::as_bytes("/multistream/1.0.0\n")));
  // A 1023-character line makes a 1024-byte message: a two-byte prefix.
  EXPECT_EQ(to_hex(ByteSpan(encode_message(std::string(1023, 'a'))).first(2)), "8008");
}

TEST(MultistreamWire, ListAnswerIsOneMessageOfMessagesAndANewline) {
  const Bytes list = encode_list({"/a", "/bc"});
  // The inner messages take 4 and 5 bytes, and the closing newline makes 10, hence the outer
  // length 0a. An empty list is just that newline.
  EXPECT_EQ(to_hex(list),
            "0a"
            "032f610a"
            "042f62630a"
            "0a");
  auto empty = encode_list({});
  EXPECT_EQ(to_hex(empty), "010a");
}

TEST(MultistreamWire, DecodesAndReportsSize) {
  const Bytes in = from_hex("036e610aff");
  auto m = decode_message(in);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->text, "na");
  // One prefix byte plus three bytes of body; the trailing ff is not counted.
  EXPECT_EQ((*m)->size, 4u);
}

TEST(MultistreamWire, TruncatedMessageAsksForMore) {
  const Bytes full = encode_message(kProtocolId);
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    auto m = decode_message(ByteSpan(full).first(n));
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(m->has_value());
  }
}

TEST(MultistreamWire, LengthBoundIsInclusive) {
  Bytes ok = encode_message(std::string(1023, 'x'));
  auto m = decode_message(ok);
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ((*m)->text.size(), 1023u);
  // The newline counts towards the 1024-byte bound, which leaves 1023 characters for the text.
  EXPECT_FALSE(is_valid_line(std::string(1024, 'x')));
  EXPECT_TRUE(is_valid_line(std::string(1023, 'x')));
}

TEST(MultistreamWire, RejectsMalformedMessages) {
  struct Case {
    std::string hex;
    const char* why;
  };
  // The oversized lengths come without a body, so the decoder must refuse them at once and not ask
  // for more.
  const Case cases[] = {
      {"00", "empty message"},
      {"03616263", "no trailing newline"},
      {"04610a620a", "newline inside"},
      {"8108", "length 1025, before any body arrives"},
      {"ffffffffffffffff7f", "huge length"},
      {"8000", "non-minimal length"},
      {"ffffffffffffffffff01", "ten-byte length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto m = decode_message(from_hex(c.hex));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().code(), core::ErrorCode::kProtocolViolation);
  }
}

}  // namespace
}  // namespace vrek::libp2p::multistream
