// test/libp2p/multiformats/varint_test.cpp: unsigned varint encoding, bounds and minimality.
#include "libp2p/multiformats/varint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "core/bytes.hpp"

namespace vrek::libp2p::multiformats {
namespace {

using core::from_hex;
using core::to_hex;

// Tests the unsigned varint codec, which stores seven bits per byte, lowest group first, with the
// high bit set while more bytes follow. The two decoders differ on input that ends too early:
// decode_uvarint_prefix returns an empty optional, decode_uvarint a protocol violation. Exact hex,
// malformed tables and random round trips cover the range up to nine bytes.
TEST(Uvarint, EncodesKnownValues) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  };
  // 300 is 2 * 128 + 44: the low group 0x2c gets the high bit and becomes ac, then 02 follows.
  // Nine bytes carry 63 bits, which sets the largest value.
  const Case cases[] = {
      {0, "00"},         {1, "01"},     {127, "7f"},
      {128, "8001"},     {255, "ff01"}, {300, "ac02"},
      {16384, "808001"}, {0x72, "72"},  {kMaxUvarintValue, "ffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(to_hex(encode_uvarint(c.value)), c.hex);
    EXPECT_EQ(uvarint_size(c.value), std::string_view(c.hex).size() / 2);
    auto d = decode_uvarint(from_hex(c.hex));
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(d->value, c.value);
    EXPECT_EQ(d->size, std::string_view(c.hex).size() / 2);
  }
}

TEST(Uvarint, RejectsMalformedInput) {
  struct Case {
    const char* hex;
    const char* why;
  };
  const Case cases[] = {
      {"8000", "non-minimal zero"},
      {"ff00", "non-minimal 127"},
      {"808000", "non-minimal, three bytes"},
      {"ffffffffffffffffff01", "ten bytes"},
      {"ffffffffffffffffff", "nine bytes, all with continuation"},
      {"ffffffffffffffff80", "ninth byte continues"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The prefix decoder would return an empty optional for input that is merely short, so an
    // error here shows that nine continued bytes are refused without waiting for a tenth.
    auto d = decode_uvarint_prefix(from_hex(c.hex));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().code(), core::ErrorCode::kProtocolViolation);
  }
}

TEST(Uvarint, TruncatedInputAsksForMore) {
  const Bytes full = from_hex("ffffffffffffffff7f");
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    auto d = decode_uvarint_prefix(ByteSpan(full).first(n));
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->has_value());
    auto strict = decode_uvarint(ByteSpan(full).first(n));
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().code(), core::ErrorCode::kProtocolViolation);
  }
}

TEST(Uvarint, DecodeStopsAtTheEndOfTheVarint) {
  auto d = decode_uvarint(from_hex("ac02ff"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->value, 300u);
  // The size excludes the trailing ff, so a caller knows where the next field starts.
  EXPECT_EQ(d->size, 2u);
}

TEST(Uvarint, RoundTripsRandomValues) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 2000; ++i) {
    // A shift of 1 to 63 keeps the value below 2^63, so it fits in nine bytes, and varies the
    // encoded length.
    const std::uint64_t shift = rng() % 63 + 1;
    const std::uint64_t v = rng() >> shift;
    Bytes b = encode_uvarint(v);
    auto d = decode_uvarint(b);
    ASSERT_TRUE(d.has_value()) << v;
    EXPECT_EQ(d->value, v);
    EXPECT_EQ(d->size, b.size());
  }
}

}  // namespace
}  // namespace vrek::libp2p::multiformats
