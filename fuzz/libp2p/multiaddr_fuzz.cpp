// fuzz/libp2p/multiaddr_fuzz.cpp: multiaddr from binary and from text. An address read from
// bytes re-encodes to the same bytes; what is accepted in either form renders to a text that
// reads back to the same address.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "../fuzz_target.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace vrek::fuzz {

int multiaddr(Input in) {
  namespace ma = libp2p::multiaddr;
  constexpr std::string_view kTarget = "multiaddr";
  if (auto a = ma::Multiaddr::from_bytes(in)) {
    const auto again = a->bytes();
    check(std::equal(again.begin(), again.end(), in.begin(), in.end()), kTarget,
          "an address read from bytes re-encodes to other bytes");
    auto text = ma::Multiaddr::parse(a->to_string());
    check(text.has_value() && *text == *a, kTarget,
          "an address read from bytes does not read back from its text");
    (void)ma::to_tcp_target(*a);
  }
  if (auto a = ma::Multiaddr::parse(as_text(in))) {
    auto back = ma::Multiaddr::from_bytes(a->bytes());
    check(back.has_value() && *back == *a, kTarget, "a parsed address does not read back from its bytes");
    check(back->to_string() == a->to_string(), kTarget,
          "a parsed address renders differently after a round trip");
    auto text = ma::Multiaddr::parse(a->to_string());
    check(text.has_value() && *text == *a, kTarget, "a parsed address does not read back from its text");
  }
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(multiaddr)
