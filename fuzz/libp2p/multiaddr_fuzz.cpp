// fuzz/libp2p/multiaddr_fuzz.cpp: multiaddr from binary and from text; what is accepted
// renders to a form that reads back to the same address.
#include <cstddef>
#include <cstdint>
#include <span>

#include "libp2p/multiaddr/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ma = vrek::libp2p::multiaddr;
  const auto in = std::as_bytes(std::span(data, size));
  if (auto a = ma::Multiaddr::from_bytes(in)) {
    const auto again = a->bytes();
    if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) __builtin_trap();
    auto text = ma::Multiaddr::parse(a->to_string());
    if (!text || *text != *a) __builtin_trap();
    (void)ma::to_tcp_target(*a);
  }
  if (auto a = ma::Multiaddr::parse(vrek::core::as_chars(in))) {
    auto back = ma::Multiaddr::from_bytes(a->bytes());
    if (!back || *back != *a || back->to_string() != a->to_string()) __builtin_trap();
  }
  return 0;
}
