// fuzz/libp2p/multistream_fuzz.cpp: the multistream-select message decoder. A decoded message
// re-encodes to the bytes it took, and decoding never claims more bytes than it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "../fuzz_target.hpp"
#include "libp2p/multistream/wire.hpp"

namespace vrek::fuzz {

int multistream(Input in) {
  namespace ms = libp2p::multistream;
  constexpr std::string_view kTarget = "multistream";
  auto r = ms::decode_message(in);
  if (r && r->has_value()) {
    const auto& m = **r;
    check(m.size <= in.size() && m.text.size() < ms::kMaxMessageSize, kTarget, "message size out of range");
    const auto again = ms::encode_message(m.text);
    check(again.size() == m.size && std::equal(again.begin(), again.end(), in.begin()), kTarget,
          "a decoded message re-encodes to other bytes");
  }
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(multistream)
