// test/libp2p/protocol/relay/wire_test.cpp: the relay messages against bytes another
// implementation writes, round trips, and what a malformed message is.
#include "libp2p/protocol/relay/wire.hpp"

#include <gtest/gtest.h>

namespace vrek::libp2p::protocol::relay {
namespace {

using core::ErrorCode;

// Takes ints so that byte values above 0x7f can be listed without a cast at each use; each one is
// narrowed to a single byte.
Bytes hex(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

TEST(RelayWire, StatusWithLimitMatchesTheProtobufEncoding) {
  // HopMessage{type: STATUS, limit: {duration: 120, data: 131072}, status: OK}, as protoc writes it.
  Bytes wire = hex({0x08, 0x02, 0x22, 0x06, 0x08, 0x78, 0x10, 0x80, 0x80, 0x08, 0x28, 0x64});
  HopMessage m;
  m.type = HopMessage::Type::kStatus;
  m.limit = Limit{120, 131072};
  m.status = StatusCode::kOk;
  // The comparison is byte for byte, so the encoder must write fields in ascending number: limit
  // (tag 0x22, field 4) comes before status (0x28, field 5). The data limit 131072 is 8 << 14,
  // hence the varint 80 80 08.
  EXPECT_EQ(encode(m), wire);
  auto back = decode_hop(wire);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, m);
}

TEST(RelayWire, MessagesSurviveARoundTrip) {
  HopMessage connect;
  connect.type = HopMessage::Type::kConnect;
  // The second address is empty on purpose: a repeated entry of length zero must come back as an
  // element, not vanish.
  connect.peer = Peer{hex({0x00, 0x24, 0x08, 0x01}), {hex({0x04, 127, 0, 0, 1}), hex({})}};
  HopMessage reserved;
  reserved.type = HopMessage::Type::kStatus;
  reserved.status = StatusCode::kOk;
  reserved.reservation = Reservation{1700000000, {hex({0x04, 10, 0, 0, 1})}, hex({1, 2, 3})};
  reserved.limit = Limit{};  // present but empty: no limits
  HopMessage reserve;
  reserve.type = HopMessage::Type::kReserve;  // the zero value is still written
  for (const HopMessage& m : {connect, reserved, reserve}) {
    auto back = decode_hop(encode(m));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, m);
  }
  StopMessage stop;
  stop.type = StopMessage::Type::kConnect;
  stop.peer = Peer{hex({0x00, 0x01, 0x02}), {}};
  // Only the duration is set; the data limit must decode as absent, which differs from a present
  // zero.
  stop.limit = Limit{2, std::nullopt};
  auto back = decode_stop(encode(stop));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, stop);
}

TEST(RelayWire, UnknownFieldsAreSkippedAndOpenEnumsKept) {
  // type 2, an unknown varint field 9, an unknown fixed32 field 10, status 999.
  Bytes wire = hex({0x08, 0x02, 0x48, 0x05, 0x55, 1, 2, 3, 4, 0x28, 0xe7, 0x07});
  // Skipping depends on the wire type in the low three bits of the tag: 0x48 is field 9 as a
  // varint, 0x55 is field 10 with four fixed bytes. Skipping a wrong length would lose the status
  // after them, e7 07, which is 0x67 + 7 * 128 = 999.
  auto m = decode_hop(wire);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->type, HopMessage::Type::kStatus);
  ASSERT_TRUE(m->status.has_value());
  EXPECT_EQ(status_name(*m->status), "status 999");
  EXPECT_EQ(status_name(StatusCode::kNoReservation), "NO_RESERVATION");
}

TEST(RelayWire, AnEmbeddedMessageGivenTwiceIsMerged) {
  // peer {id: 01, addrs: [a1]} then peer {addrs: [a2]}: one peer with id 01 and both addresses.
  Bytes wire = hex({0x12, 0x06, 0x0a, 0x01, 0x01, 0x12, 0x01, 0xa1, 0x12, 0x03, 0x12, 0x01, 0xa2});
  auto m = decode_hop(wire);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  ASSERT_TRUE(m->peer.has_value());
  // The second peer carries no id, so a decoder that replaced the first one instead of merging
  // would lose it here.
  EXPECT_EQ(m->peer->id, hex({0x01}));
  EXPECT_EQ(m->peer->addrs, (std::vector<Bytes>{hex({0xa1}), hex({0xa2})}));
}

TEST(RelayWire, MalformedMessagesAreProtocolViolations) {
  struct Case {
    const char* what;
    Bytes wire;
  };
  // A tag is number << 3 | wire type: 0x0a is field 1 as a length-delimited value, 0x0b the start
  // of a group. In the overlong varint nine 0xff bytes already fill 63 bits, so the tenth may be
  // at most 1.
  const std::vector<Case> cases = {
      {"truncated varint", hex({0x08, 0x80})},
      {"truncated length field", hex({0x12, 0x05, 0x0a})},
      {"wrong wire type for type", hex({0x0a, 0x00})},
      {"wrong wire type for peer", hex({0x10, 0x01})},
      {"group", hex({0x0b})},
      {"field number 0", hex({0x00, 0x01})},
      {"varint over 64 bits", hex({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02})},
      {"bad limit inside", hex({0x22, 0x02, 0x0a, 0x00})},
      {"truncated inside peer", hex({0x12, 0x02, 0x0a, 0x05})},
      {"over the size bound", Bytes(kMaxMessageSize + 1, std::byte{0})},
  };
  for (const auto& c : cases) {
    auto hop = decode_hop(c.wire);
    ASSERT_FALSE(hop.has_value()) << c.what;
    EXPECT_EQ(hop.error().code(), ErrorCode::kProtocolViolation) << c.what;
    // The same bytes go to both decoders, so a new row must be malformed as a stop message too.
    auto stop = decode_stop(c.wire);
    EXPECT_FALSE(stop.has_value()) << c.what;
  }
}

}  // namespace
}  // namespace vrek::libp2p::protocol::relay
