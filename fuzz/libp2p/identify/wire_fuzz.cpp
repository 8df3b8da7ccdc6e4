// fuzz/libp2p/identify/wire_fuzz.cpp: the Identify message decoder. A decoded message
// survives encoding (the encoding may differ from the input: field order and unknown fields
// are not kept), its fields stay within their bounds, and merging keeps the bounds too.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "../../fuzz_target.hpp"
#include "libp2p/protocol/identify/wire.hpp"

namespace vrek::fuzz {

int identify_wire(Input in) {
  namespace identify = libp2p::protocol::identify;
  constexpr std::string_view kTarget = "identify_wire";
  auto m = identify::decode(in);
  if (!m) {
    check(m.error().code() == core::ErrorCode::kProtocolViolation, kTarget,
          "a bad message is not the peer's fault");
    return 0;
  }
  check(m->listen_addrs.size() <= identify::kMaxListenAddrs && m->protocols.size() <= identify::kMaxProtocols,
        kTarget, "a repeated field is over its bound");
  const auto encoded = identify::encode(*m);
  auto again = identify::decode(encoded);
  check(again.has_value() && *again == *m, kTarget, "a decoded message does not survive encoding");
  check(identify::encode(*again) == encoded, kTarget, "encoding is not stable");
  identify::Message merged = *m;
  identify::merge(merged, *m);
  check(merged.listen_addrs.size() <= identify::kMaxListenAddrs &&
            merged.protocols.size() <= identify::kMaxProtocols,
        kTarget, "merging goes over a bound");
  check(merged.agent_version == m->agent_version && merged.public_key == m->public_key, kTarget,
        "merging a message into itself changes a single field");
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(identify_wire)
