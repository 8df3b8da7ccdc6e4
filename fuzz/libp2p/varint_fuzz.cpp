// fuzz/libp2p/varint_fuzz.cpp: the unsigned varint decoder; whatever decodes re-encodes to
// the bytes it came from (minimal encoding is the only encoding).
#include <cstddef>
#include <cstdint>
#include <span>

#include "libp2p/multiformats/varint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mf = vrek::libp2p::multiformats;
  const auto in = std::as_bytes(std::span(data, size));
  auto r = mf::decode_uvarint_prefix(in);
  if (r && r->has_value()) {
    const auto v = **r;
    const auto again = mf::encode_uvarint(v.value);
    if (v.size > mf::kMaxUvarintSize || again.size() != v.size ||
        !std::equal(again.begin(), again.end(), in.begin())) {
      __builtin_trap();
    }
  }
  return 0;
}
