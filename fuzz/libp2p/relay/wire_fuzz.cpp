// fuzz/libp2p/relay/wire_fuzz.cpp: the relay message decoders (hop and stop). Whatever they
// accept survives encoding and decodes to the same message, encoding is stable, and what they
// refuse is the peer's fault (a ProtocolViolation), never a crash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "../../fuzz_target.hpp"
#include "libp2p/protocol/relay/wire.hpp"

namespace vrek::fuzz {
namespace {

constexpr std::string_view kTarget = "relay_wire";

template <class M, class Decode>
void check_decoder(Input in, Decode decode) {
  auto m = decode(in);
  if (!m) {
    check(m.error().code() == core::ErrorCode::kProtocolViolation, kTarget,
          "a bad message is not the peer's fault");
    return;
  }
  check(in.size() <= libp2p::protocol::relay::kMaxMessageSize, kTarget,
        "a message over the bound was accepted");
  const auto encoded = libp2p::protocol::relay::encode(*m);
  auto again = decode(encoded);
  check(again.has_value() && *again == *m, kTarget, "a decoded message does not survive encoding");
  check(libp2p::protocol::relay::encode(*again) == encoded, kTarget, "encoding is not stable");
}

}  // namespace

int relay_wire(Input in) {
  namespace relay = libp2p::protocol::relay;
  check_decoder<relay::HopMessage>(in, [](core::ByteSpan b) { return relay::decode_hop(b); });
  check_decoder<relay::StopMessage>(in, [](core::ByteSpan b) { return relay::decode_stop(b); });
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(relay_wire)
