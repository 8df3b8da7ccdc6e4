// test/libp2p/protocol/identify/wire_test.cpp: the Identify protobuf codec.
#include "libp2p/protocol/identify/wire.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vrek::libp2p::protocol::identify {
namespace {

using core::ErrorCode;
using core::from_hex;

// Fills each field that the codec tests compare, with two entries in both lists so that order
// counts. Keep each value below 128 bytes: the cut test reads its lengths as single bytes.
Message sample() {
  Message m;
  m.protocol_version = "ipfs/0.1.0";
  m.agent_version = "vrek-node/0.2.0";
  m.public_key = from_hex("0801122012345678901234567890123456789012345678901234567890123456");
  m.listen_addrs = {from_hex("047f000001060fa1"), from_hex("29000000000000000000000000000000010601bb")};
  m.observed_addr = from_hex("047f0000010604d2");
  m.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"};
  return m;
}

TEST(IdentifyWire, RoundTrips) {
  Message m = sample();
  auto back = decode(encode(m));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, m);
  // An empty body is valid, as every field may be absent, and decodes to a default Message.
  auto empty = decode({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Message{});
}

// The fields are set in a different order from the one expected, so the output order comes from
// encode. Each field is key, length, content: 0a 01 6b is field 1, one byte, the letter k.
TEST(IdentifyWire, EncodesInFieldOrder) {
  Message m;
  m.agent_version = "a";
  m.protocols = {"p"};
  m.public_key = core::to_bytes("k");
  // field 1 (0x0a), field 3 (0x1a), field 6 (0x32)
  EXPECT_EQ(core::to_hex(encode(m)), "0a016b1a0170320161");
}

TEST(IdentifyWire, SkipsUnknownFieldsOfEveryWireType) {
  Bytes body = encode(sample());
  Bytes extra = from_hex(
      "4203aabbcc"          // field 8 (signedPeerRecord), length-delimited
      "509601"              // field 10, a two-byte varint
      "5d01020304"          // field 11, fixed32
      "610102030405060708"  // field 12, fixed64
  );
  // The unknown fields follow a complete message, so comparing with sample() shows both that they
  // are skipped and that they leave the decoded values alone.
  core::append(body, extra);
  auto m = decode(body);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(*m, sample());
}

TEST(IdentifyWire, RefusesMalformedInput) {
  struct Case {
    const char* name;
    Bytes body;
  };
  // Keys split into number and wire type: 28 is field 5 as a varint, though that field holds text,
  // and 43 is the unknown field 8 with group type 3. Unknown fields are thus skipped only when
  // well formed. In the 64-bit overflow row, nine bytes fill 63 bits and the tenth, 02, would set
  // bit 64.
  const Case cases[] = {
      {"truncated key varint", from_hex("80")},
      {"truncated length", from_hex("0a")},
      {"length past the end", from_hex("0a05aabb")},
      {"field zero", from_hex("0200")},
      {"known field as varint", from_hex("2801")},
      {"group wire type", from_hex("43")},
      {"wire type 6", from_hex("46")},
      {"varint over 10 bytes", from_hex("50ffffffffffffffffffff01")},
      {"varint overflowing 64 bits", from_hex("50ffffffffffffffffff02")},
      {"length far too large", from_hex("0affffffffffffffffff01")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode(c.body);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().code(), ErrorCode::kProtocolViolation);
  }
}

TEST(IdentifyWire, EveryCutInsideAFieldFails) {
  Message m = sample();
  Bytes body = encode(m);
  // Field boundaries: cutting there yields a shorter, valid message.
  std::vector<std::size_t> boundaries{0};
  {
    std::size_t pos = 0;
    // Each field here has a one-byte key and a one-byte length, so the next one starts 2 + len
    // further on: a field at 0 with length 3 ends at 5. A field number above 15 or a longer value
    // would break this walk.
    while (pos < body.size()) {
      std::size_t len = std::to_integer<std::size_t>(body[pos + 1]);  // all lengths here are < 128
      pos += 2 + len;
      boundaries.push_back(pos);
    }
  }
  // Includes both ends: cut 0 is the empty message and cut body.size() the whole one, and both are
  // boundaries. Any other cut must fail, not return the fields read so far.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto r = decode(ByteSpan(body).first(cut));
    bool at_boundary = std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
    EXPECT_EQ(r.has_value(), at_boundary);
  }
}

TEST(IdentifyWire, BoundsRepeatedFieldsAndTexts) {
  Message many;
  // The inclusive bound builds one entry more than permitted. Removing one below then lands
  // exactly on the limit, which must still decode.
  for (std::size_t i = 0; i <= kMaxListenAddrs; ++i)
    many.listen_addrs.push_back(from_hex("047f000001060fa1"));
  EXPECT_FALSE(decode(encode(many)).has_value());
  many.listen_addrs.pop_back();
  EXPECT_TRUE(decode(encode(many)).has_value());

  Message protos;
  for (std::size_t i = 0; i <= kMaxProtocols; ++i) protos.protocols.push_back("/p/" + std::to_string(i));
  EXPECT_FALSE(decode(encode(protos)).has_value());

  Message long_text;
  // One character over the text limit, in an otherwise empty message, so nothing else can cause
  // the refusal.
  long_text.agent_version = std::string(kMaxTextSize + 1, 'a');
  EXPECT_FALSE(decode(encode(long_text)).has_value());
}

TEST(IdentifyWire, RandomBytesNeverCrash) {
  // The fixed seed gives the same inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Sizes run from 0 to 63. Some random inputs are valid messages, so success is accepted and
    // just the error code is checked on failure.
    Bytes b(rng() % 64);
    for (auto& x : b) x = static_cast<std::byte>(rng());
    auto r = decode(b);
    if (!r) {
      EXPECT_EQ(r.error().code(), ErrorCode::kProtocolViolation);
    }
  }
}

TEST(IdentifyWire, MergeReplacesOptionalsAndAppendsLists) {
  Message first = sample();
  Message later;
  later.agent_version = "other/1";
  later.protocols = {"/x"};
  // merge changes its first argument in place. A field absent from later keeps its earlier value,
  // as protocol_version shows, while list entries are added at the end.
  merge(first, later);
  EXPECT_EQ(first.agent_version, "other/1");
  EXPECT_EQ(first.protocol_version, "ipfs/0.1.0");
  EXPECT_EQ(first.protocols, (std::vector<std::string>{"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0", "/x"}));
}

}  // namespace
}  // namespace vrek::libp2p::protocol::identify
