// libp2p/muxer/yamux/frame_test.cpp: the yamux frame codec and the stream state table.
#include "libp2p/muxer/yamux/frame.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>

#include "libp2p/muxer/yamux/stream.hpp"

namespace vrek::libp2p::muxer::yamux {
namespace {

using core::ErrorCode;

// Checks the yamux frame codec, from single headers to frames with bodies, then the stream state
// table and the growth of the receive window. Encoders are compared with exact bytes and their
// output is fed back to the decoders. A decoder returns an error for a malformed header or an
// oversized body, an empty optional when it needs more input, or the decoded value. Random inputs
// use fixed seeds, so a failure can be repeated.
Bytes hex(std::string_view text) { return core::from_hex(text); }

TEST(YamuxFrame, EncodesHeaderInNetworkOrder) {
  struct Case {
    FrameHeader header;
    std::string_view want;
  };
  // A header is twelve bytes: version 0, type, two bytes of flags, four of stream id and four of
  // length, highest byte first. Stream id 0x01020304 therefore appears as 01020304. The last row
  // shows that the encoder passes flag bits through without masking them.
  const Case cases[] = {
      {{FrameType::kData, 0, 1, 5}, "000000000000000100000005"},
      {{FrameType::kWindowUpdate, kFlagSyn, 3, 0}, "000100010000000300000000"},
      {{FrameType::kWindowUpdate, kFlagAck, 2, 0x00040000}, "000100020000000200040000"},
      {{FrameType::kData, kFlagFin, 0x01020304, 0}, "000000040102030400000000"},
      {{FrameType::kWindowUpdate, kFlagRst, 7, 0}, "000100080000000700000000"},
      {{FrameType::kPing, kFlagSyn, 0, 0xdeadbeef},
       "00020001"
       "00000000deadbeef"},
      {{FrameType::kPing, kFlagAck, 0, 0xdeadbeef},
       "00020002"
       "00000000deadbeef"},
      {{FrameType::kGoAway, 0, 0, 1}, "000300000000000000000001"},
      {{FrameType::kData, 0xffff, 0xffffffff, 0xffffffff}, "0000ffffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto encoded = encode_header(c.header);
    EXPECT_EQ(core::to_hex(encoded), c.want);
    // The buffer starts with one byte to show that append_header adds after existing content and
    // does not overwrite it.
    Bytes appended = hex("aa");
    append_header(appended, c.header);
    EXPECT_EQ(core::to_hex(appended), "aa" + std::string(c.want));
  }
}

TEST(YamuxFrame, DecodeOfEncodeIsIdentityForEveryTypeAndFlag) {
  std::mt19937 rng(20231221);
  auto next = [&rng] { return static_cast<std::uint32_t>(rng()); };
  for (auto type : {FrameType::kData, FrameType::kWindowUpdate, FrameType::kPing, FrameType::kGoAway}) {
    // Ping and go-away frames concern the whole session and must carry stream id 0, while data and
    // window updates need a non-zero one. Setting the lowest bit below ensures that, turning a
    // random 0 into 1.
    bool session_frame = type == FrameType::kPing || type == FrameType::kGoAway;
    // Covers all 16 combinations of SYN, ACK, FIN and RST, which are the bits 1, 2, 4 and 8. The
    // header codec does not judge whether a combination makes sense.
    for (std::uint32_t flags = 0; flags < 16; ++flags) {
      for (int round = 0; round < 8; ++round) {
        FrameHeader header{.type = type,
                           .flags = static_cast<std::uint16_t>(flags),
                           .stream_id = session_frame ? 0 : (next() | 1u),
                           .length = next()};
        auto encoded = encode_header(header);
        auto decoded = decode_header(encoded);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
        ASSERT_TRUE(decoded->has_value());
        EXPECT_EQ(**decoded, header);
      }
    }
  }
}

TEST(YamuxFrame, NeedsMoreAtEveryTruncation) {
  FrameHeader header{.type = FrameType::kData, .flags = kFlagSyn, .stream_id = 1, .length = 5};
  Bytes frame;
  append_header(frame, header);
  core::append(frame, core::as_bytes("hello"));
  // The frame has 12 + 5 = 17 bytes, so n runs from 0 to 16. From 12 on the header is complete and
  // only the body is short, which is why decode_header is tried just below that.
  for (std::size_t n = 0; n < frame.size(); ++n) {
    SCOPED_TRACE(n);
    auto decoded = decode_frame(ByteSpan(frame).first(n), 1024);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_FALSE(decoded->has_value());
    if (n < kHeaderLen) {
      auto h = decode_header(ByteSpan(frame).first(n));
      ASSERT_TRUE(h.has_value());
      EXPECT_FALSE(h->has_value());
    }
  }
  frame.push_back(std::byte{0x42});  // the start of the next frame stays unread
  auto decoded = decode_frame(frame, 1024);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_TRUE(decoded->has_value());
  EXPECT_EQ((*decoded)->size, kHeaderLen + 5);
  EXPECT_EQ(core::to_string((*decoded)->body), "hello");
}

TEST(YamuxFrame, ControlFramesHaveNoBody) {
  // A window update's length is a delta, not a body: the frame is the header alone.
  Bytes frame =
      hex("000100000000000100100000"
          "ffff");
  // The length field is 0x00100000, far over the limit of 16, so a decoder that took it for a body
  // size would fail here. The two ff bytes belong to whatever follows.
  auto decoded = decode_frame(frame, 16);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_TRUE(decoded->has_value());
  EXPECT_EQ((*decoded)->size, kHeaderLen);
  EXPECT_TRUE((*decoded)->body.empty());
  EXPECT_EQ((*decoded)->header.length, 0x00100000u);
}

TEST(YamuxFrame, RejectsMalformedHeaders) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
  };
  // Each row is a full twelve bytes with length 0, so neither truncation nor the body limit can
  // cause the error, only the named field.
  const Case cases[] = {
      {"version 1", "010000000000000100000000"},
      {"version 255", "ff0000000000000100000000"},
      {"type 4", "000400000000000000000000"},
      {"type 255", "00ff00000000000000000000"},
      {"data on stream 0", "000000000000000000000000"},
      {"window update on stream 0", "000100010000000000000000"},
      {"ping on stream 1", "000200010000000100000000"},
      {"go away on stream 2", "000300000000000200000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = hex(c.bytes);
    auto decoded = decode_header(bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().code(), ErrorCode::kProtocolViolation);
    // The frame decoder must report the same header errors and not treat them as a need for more
    // input.
    auto frame = decode_frame(bytes, 1024);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().code(), ErrorCode::kProtocolViolation);
  }
}

TEST(YamuxFrame, RejectsBodyLongerThanMaxBeforeItArrives) {
  Bytes at_max;
  append_header(at_max, {FrameType::kData, 0, 1, 16});
  // The limit is inclusive: a body of exactly 16 bytes is accepted. Its content, zeros from
  // resize, does not matter.
  at_max.resize(kHeaderLen + 16);
  auto ok = decode_frame(at_max, 16);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->has_value());

  Bytes over;
  append_header(over, {FrameType::kData, 0, 1, 17});
  auto bad = decode_frame(over, 16);  // header only: the verdict must not wait for the body
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrorCode::kProtocolViolation);
}

TEST(YamuxFrame, ArbitraryBytesDecodeWithinBounds) {
  // Fixed-seed garbage, biased towards valid versions and types so that all paths run: the
  // decoder never reads past its input and never accepts a body over the bound.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 39, so some inputs are shorter than a header and others have room for
    // the largest accepted data frame, 12 + 16 = 28 bytes.
    Bytes in(rng() % 40);
    for (auto& b : in) b = static_cast<std::byte>(rng());
    if (in.size() > 1 && rng() % 2 == 0) in[0] = std::byte{0};
    if (in.size() > 2 && rng() % 2 == 0) in[1] = static_cast<std::byte>(rng() % 4);
    // Clearing the three high bytes of the length leaves at most 255, so some lengths fall within
    // the bound of 16. Fully random lengths would almost never do so.
    if (in.size() > 11 && rng() % 2 == 0) {
      in[8] = in[9] = in[10] = std::byte{0};
    }
    auto frame = decode_frame(in, 16);
    // Rejection and a request for more input are both valid outcomes for garbage; only complete
    // frames have bounds to check.
    if (!frame || !*frame) continue;
    const FrameView& f = **frame;
    EXPECT_LE(f.size, in.size());
    EXPECT_GE(f.size, kHeaderLen);
    if (f.header.type == FrameType::kData) {
      EXPECT_LE(f.header.length, 16u);
      EXPECT_EQ(f.body.size(), f.header.length);
      // The body is a view into the input and not a copy, so it is valid only as long as the input
      // buffer is.
      EXPECT_EQ(f.body.data(), in.data() + kHeaderLen);
    }
  }
}

TEST(YamuxStreamState, Transitions) {
  using S = StreamState;
  using E = StreamEvent;
  struct Case {
    S from;
    E event;
    S to;
  };
  // A FIN in each direction, in either order, leads to kClosed, and repeating one changes nothing.
  // A reset wins over the open and half-closed states, but a stream that is already closed stays
  // kClosed.
  const Case cases[] = {
      {S::kOpen, E::kSendFin, S::kLocalClosed},
      {S::kOpen, E::kRecvFin, S::kRemoteClosed},
      {S::kOpen, E::kReset, S::kReset},
      {S::kLocalClosed, E::kSendFin, S::kLocalClosed},
      {S::kLocalClosed, E::kRecvFin, S::kClosed},
      {S::kLocalClosed, E::kReset, S::kReset},
      {S::kRemoteClosed, E::kSendFin, S::kClosed},
      {S::kRemoteClosed, E::kRecvFin, S::kRemoteClosed},
      {S::kRemoteClosed, E::kReset, S::kReset},
      {S::kClosed, E::kReset, S::kClosed},
      {S::kClosed, E::kRecvFin, S::kClosed},
      {S::kReset, E::kSendFin, S::kReset},
      {S::kReset, E::kRecvFin, S::kReset},
  };
  for (const auto& c : cases) {
    // Combines both enumerators into one number, so a failure can be traced to its row.
    SCOPED_TRACE(static_cast<int>(c.from) * 10 + static_cast<int>(c.event));
    EXPECT_EQ(next_state(c.from, c.event), c.to);
  }
}

TEST(YamuxWindowTuning, DoublesOnlyWhenDrainedWithinFourRoundTripsAndStaysBounded) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  struct Case {
    std::string_view name;
    std::uint32_t window;
    std::uint32_t max;
    nanoseconds since_grant;
    // Empty until a round trip has been measured; without it the window does not grow, however
    // fast it was drained.
    std::optional<nanoseconds> rtt;
    std::uint32_t want;
  };
  // With a round trip of 100 microseconds the limit is 400, and the drain must be strictly faster:
  // 399 doubles the window, 400 does not. Doubling 12 MiB would give 24 MiB, so the result stops
  // at the maximum. In the last row, twice 0xc0000000 does not fit in 32 bits and would wrap to
  // 0x80000000, a smaller window, so the sum must be capped without wrapping.
  const Case cases[] = {
      {"no round-trip time yet", kInitialWindow, kMaxWindow, microseconds(1), std::nullopt, kInitialWindow},
      {"fast drain doubles", kInitialWindow, kMaxWindow, microseconds(399), microseconds(100),
       2 * kInitialWindow},
      {"four round trips is slow", kInitialWindow, kMaxWindow, microseconds(400), microseconds(100),
       kInitialWindow},
      {"slow drain stays", kInitialWindow, kMaxWindow, microseconds(10'000), microseconds(100),
       kInitialWindow},
      {"capped at max", 12 * 1024 * 1024, kMaxWindow, microseconds(1), microseconds(100), kMaxWindow},
      {"at max stays", kMaxWindow, kMaxWindow, microseconds(1), microseconds(100), kMaxWindow},
      {"max near the 32-bit limit", 0xc0000000u, 0xffffffffu, microseconds(1), microseconds(100),
       0xffffffffu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tuned_receive_window(c.window, c.max, c.since_grant, c.rtt), c.want);
  }
}

}  // namespace
}  // namespace vrek::libp2p::muxer::yamux
