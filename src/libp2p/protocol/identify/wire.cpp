// libp2p/protocol/identify/wire.cpp: the Identify message over the shared protobuf codec.
#include "libp2p/protocol/identify/wire.hpp"

#include <cstdint>

#include "libp2p/protobuf/wire.hpp"

namespace vrek::libp2p::protocol::identify {
namespace {

// Converts an identify Message to and from its protobuf body and folds several messages into one,
// keeping no state between calls. Both directions share these field numbers: encode tags what it
// writes with them, and decode takes the lowest and highest as the range of fields it knows, so a
// number added outside 1 to 6 needs that range moved too. decode refuses a body that exceeds a
// bound, while merge drops the surplus silently. Length prefixes are left to the caller.
enum Field : std::uint32_t {
  kFieldPublicKey = 1,
  kFieldListenAddrs = 2,
  kFieldProtocols = 3,
  kFieldObservedAddr = 4,
  kFieldProtocolVersion = 5,
  kFieldAgentVersion = 6,
};

}  // namespace

Bytes encode(const Message& m) {
  protobuf::Writer w;
  // Presence decides here, not emptiness: an optional that is set to an empty value still reaches
  // the writer.
  if (m.public_key) w.bytes(kFieldPublicKey, *m.public_key);
  for (const Bytes& a : m.listen_addrs) w.bytes(kFieldListenAddrs, a);
  for (const std::string& p : m.protocols) w.string(kFieldProtocols, p);
  if (m.observed_addr) w.bytes(kFieldObservedAddr, *m.observed_addr);
  if (m.protocol_version) w.string(kFieldProtocolVersion, *m.protocol_version);
  if (m.agent_version) w.string(kFieldAgentVersion, *m.agent_version);
  return std::move(w).take();
}

Result<Message> decode(ByteSpan body) {
  Message m;
  protobuf::Reader r(body, "identify: decode message");
  while (!r.at_end()) {
    auto f = r.next();
    if (!f) return std::unexpected(std::move(f).error());
    // Unknown fields of any wire type are skipped (signedPeerRecord and later additions).
    if (f->number < kFieldPublicKey || f->number > kFieldAgentVersion) continue;
    if (f->type != protobuf::WireType::kLength) return std::unexpected(r.error("wrong wire type"));
    Bytes value(f->bytes.begin(), f->bytes.end());
    // A singular field that occurs twice keeps its last value; repeated fields collect in wire
    // order.
    switch (f->number) {
      case kFieldPublicKey: m.public_key = std::move(value); break;
      case kFieldListenAddrs:
        // Checked before the append, with the count held so far, so a body full of addresses
        // cannot grow the vector past its bound.
        if (auto st = r.check_count(m.listen_addrs.size(), kMaxListenAddrs, "listen addresses"); !st)
          return std::unexpected(st.error());
        m.listen_addrs.push_back(std::move(value));
        break;
      case kFieldProtocols: {
        if (auto st = r.check_count(m.protocols.size(), kMaxProtocols, "protocols"); !st)
          return std::unexpected(st.error());
        auto p = r.string(*f, kMaxTextSize);
        if (!p) return std::unexpected(std::move(p).error());
        m.protocols.push_back(std::move(*p));
        break;
      }
      case kFieldObservedAddr: m.observed_addr = std::move(value); break;
      case kFieldProtocolVersion: {
        auto v = r.string(*f, kMaxTextSize);
        if (!v) return std::unexpected(std::move(v).error());
        m.protocol_version = std::move(*v);
        break;
      }
      case kFieldAgentVersion: {
        auto v = r.string(*f, kMaxTextSize);
        if (!v) return std::unexpected(std::move(v).error());
        m.agent_version = std::move(*v);
        break;
      }
      default: break;
    }
  }
  return m;
}

void merge(Message& into, Message later) {
  if (later.protocol_version) into.protocol_version = std::move(later.protocol_version);
  if (later.agent_version) into.agent_version = std::move(later.agent_version);
  if (later.public_key) into.public_key = std::move(later.public_key);
  if (later.observed_addr) into.observed_addr = std::move(later.observed_addr);
  for (Bytes& a : later.listen_addrs) {
    // Testing for equality is enough as long as `into` starts within the bound. With 95 addresses
    // held and 10 more arriving, 5 are appended and 5 dropped.
    if (into.listen_addrs.size() == kMaxListenAddrs) break;
    into.listen_addrs.push_back(std::move(a));
  }
  for (std::string& p : later.protocols) {
    if (into.protocols.size() == kMaxProtocols) break;
    into.protocols.push_back(std::move(p));
  }
}

}  // namespace vrek::libp2p::protocol::identify
