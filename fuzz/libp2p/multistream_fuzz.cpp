// fuzz/libp2p/multistream_fuzz.cpp: the multistream-select message decoder; a decoded
// message re-encodes to the bytes it took.
#include <cstddef>
#include <cstdint>
#include <span>

#include "libp2p/multistream/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ms = vrek::libp2p::multistream;
  const auto in = std::as_bytes(std::span(data, size));
  auto r = ms::decode_message(in);
  if (r && r->has_value()) {
    const auto& m = **r;
    if (m.size > in.size() || m.text.size() >= ms::kMaxMessageSize) __builtin_trap();
    const auto again = ms::encode_message(m.text);
    if (again.size() != m.size || !std::equal(again.begin(), again.end(), in.begin())) __builtin_trap();
  }
  return 0;
}
