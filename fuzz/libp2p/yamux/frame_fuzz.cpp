// fuzz/libp2p/yamux/frame_fuzz.cpp: the yamux frame decoder; a decoded header re-encodes to
// the bytes it came from and a body never reaches past the input or the bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "libp2p/muxer/yamux/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace yamux = vrek::libp2p::muxer::yamux;
  constexpr std::uint32_t kMaxBody = 1024;
  const auto in = std::as_bytes(std::span(data, size));
  auto r = yamux::decode_frame(in, kMaxBody);
  if (r && r->has_value()) {
    const auto& frame = **r;
    const auto again = yamux::encode_header(frame.header);
    if (frame.size > in.size() || frame.size < yamux::kHeaderLen ||
        !std::equal(again.begin(), again.end(), in.begin())) {
      __builtin_trap();
    }
    if (frame.header.type == yamux::FrameType::kData &&
        (frame.header.length > kMaxBody || frame.body.size() != frame.header.length ||
         frame.size != yamux::kHeaderLen + frame.body.size())) {
      __builtin_trap();
    }
  }
  return 0;
}
