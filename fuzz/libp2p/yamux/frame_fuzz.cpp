// fuzz/libp2p/yamux/frame_fuzz.cpp: the yamux frame decoder. A decoded header re-encodes to
// the bytes it came from, a body never reaches past the input or the bound, the header decoder
// and the frame decoder agree, and a header built from the input survives a round trip.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "../../fuzz_target.hpp"
#include "core/bytes.hpp"
#include "libp2p/muxer/yamux/frame.hpp"

namespace vrek::fuzz {

int yamux_frame(Input in) {
  namespace yamux = libp2p::muxer::yamux;
  constexpr std::string_view kTarget = "yamux_frame";
  constexpr std::uint32_t kMaxBody = 1024;
  auto header = yamux::decode_header(in);
  auto r = yamux::decode_frame(in, kMaxBody);
  check(header.has_value() || !r.has_value(), kTarget, "a frame decodes whose header does not");
  if (r && r->has_value()) {
    const auto& frame = **r;
    check(header->has_value() && **header == frame.header, kTarget,
          "the two decoders read different headers");
    const auto again = yamux::encode_header(frame.header);
    check(frame.size <= in.size() && frame.size >= yamux::kHeaderLen &&
              std::equal(again.begin(), again.end(), in.begin()),
          kTarget, "a decoded header re-encodes to other bytes");
    if (frame.header.type == yamux::FrameType::kData) {
      check(frame.header.length <= kMaxBody && frame.body.size() == frame.header.length &&
                frame.size == yamux::kHeaderLen + frame.body.size() &&
                (frame.body.empty() || frame.body.data() == in.data() + yamux::kHeaderLen),
            kTarget, "a data body is out of place");
    } else {
      check(frame.body.empty() && frame.size == yamux::kHeaderLen, kTarget, "a control frame has a body");
    }
  }
  if (in.size() >= 11) {
    // A valid header from the input's bytes: type and stream chosen to be legal together.
    yamux::FrameHeader h;
    h.type = static_cast<yamux::FrameType>(std::to_integer<unsigned>(in[0]) % 4);
    h.flags = core::load_be16(in.data() + 1);
    const bool session = h.type == yamux::FrameType::kPing || h.type == yamux::FrameType::kGoAway;
    h.stream_id = session ? 0 : (core::load_be32(in.data() + 3) | 1u);
    h.length = core::load_be32(in.data() + 7);
    core::Bytes bytes;
    yamux::append_header(bytes, h);
    const auto array = yamux::encode_header(h);
    check(std::equal(bytes.begin(), bytes.end(), array.begin(), array.end()), kTarget,
          "append_header and encode_header disagree");
    auto back = yamux::decode_header(bytes);
    check(back.has_value() && back->has_value() && **back == h, kTarget,
          "an encoded header does not decode back");
  }
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(yamux_frame)
