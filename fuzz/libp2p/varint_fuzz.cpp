// fuzz/libp2p/varint_fuzz.cpp: the unsigned varint decoder. Whatever decodes re-encodes to the
// bytes it came from (minimal encoding is the only encoding), and a value built from the input
// encodes to a varint that decodes back to it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "../fuzz_target.hpp"
#include "libp2p/multiformats/varint.hpp"

namespace vrek::fuzz {

int varint(Input in) {
  namespace mf = libp2p::multiformats;
  constexpr std::string_view kTarget = "varint";
  auto r = mf::decode_uvarint_prefix(in);
  auto whole = mf::decode_uvarint(in);
  check(whole.has_value() == (r.has_value() && r->has_value()), kTarget,
        "decode_uvarint disagrees with decode_uvarint_prefix");
  if (r && r->has_value()) {
    const auto v = **r;
    const auto again = mf::encode_uvarint(v.value);
    check(v.size >= 1 && v.size <= mf::kMaxUvarintSize && v.size <= in.size(), kTarget, "size out of range");
    check(v.value <= mf::kMaxUvarintValue, kTarget, "value over the bound");
    check(again.size() == v.size && std::equal(again.begin(), again.end(), in.begin()), kTarget,
          "a decoded varint re-encodes to other bytes");
    check(whole->value == v.value && whole->size == v.size, kTarget,
          "the two decoders read different values");
  }
  // Round trip of a value taken from the first eight bytes.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(in.size(), 8); ++i)
    value = (value << 8) | std::to_integer<std::uint64_t>(in[i]);
  value >>= (in.empty() ? 0 : std::to_integer<unsigned>(in[0]) % 64);
  value &= mf::kMaxUvarintValue;
  const auto encoded = mf::encode_uvarint(value);
  check(encoded.size() == mf::uvarint_size(value), kTarget, "uvarint_size disagrees with the encoding");
  auto back = mf::decode_uvarint(encoded);
  check(back.has_value() && back->value == value && back->size == encoded.size(), kTarget,
        "an encoded value does not decode back");
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(varint)
