// fuzz/libp2p/mdns/wire_fuzz.cpp: the DNS message reader and what browsing does with its
// result. Whatever decodes re-encodes, and that encoding (when within the size limit) decodes
// to itself; the browsing table
// stays within its bounds and never reports ourselves or a peer without addresses; answering
// a decoded query never fails.
#include <chrono>
#include <cstddef>
#include <string_view>

#include "../../fuzz_target.hpp"
#include "libp2p/discovery/mdns/peer_table.hpp"
#include "libp2p/discovery/mdns/records.hpp"
#include "libp2p/discovery/mdns/wire.hpp"

namespace vrek::fuzz {

int mdns_wire(Input in) {
  namespace mdns = libp2p::discovery::mdns;
  constexpr std::string_view kTarget = "mdns_wire";
  auto m = mdns::decode_message(in);
  if (!m) return 0;
  auto bytes = mdns::encode_message(*m);
  check(bytes.has_value(), kTarget, "a decoded message does not encode");
  if (!bytes) return 0;
  // The writer does not compress, so a message read with compression may come out longer
  // than a message may be; that one the reader refuses, rightly.
  auto again = mdns::decode_message(*bytes);
  check(again.has_value() || bytes->size() > mdns::kMaxMessageSize, kTarget,
        "an encoded message does not decode");
  if (!again) return 0;
  auto twice = mdns::encode_message(*again);
  check(twice.has_value() && *twice == *bytes, kTarget, "decode and encode are not inverse");

  // A fixed identity: the input may name it (the tests of the table cover random ones).
  static const libp2p::crypto::PeerId self = [] {
    libp2p::crypto::ensure_sodium();
    return libp2p::crypto::PeerId::from_public_key(libp2p::crypto::KeyPair::generate().public_key());
  }();
  mdns::TableLimits limits;
  limits.max_instances = 4;
  limits.max_peers_per_instance = 2;
  limits.max_addrs_per_peer = 2;
  mdns::PeerTable table("vrek-peer-discovery.local", "me.vrek-peer-discovery.local", self, limits);
  auto now = mdns::Clock::now();
  for (int round = 0; round < 2; ++round) {
    for (const auto& p : table.ingest(*m, now)) {
      check(!(p.id == self), kTarget, "reported ourselves");
      check(!p.addrs.empty() && p.addrs.size() <= limits.max_addrs_per_peer, kTarget,
            "address count out of bounds");
    }
    check(table.size() <= limits.max_instances, kTarget, "table grew past its bound");
    table.expire(now + std::chrono::seconds(limits.max_ttl));
    check(table.size() == 0, kTarget, "a record outlived the longest TTL");
  }
  mdns::LocalRecords local;
  local.service = "vrek-peer-discovery.local";
  local.instance = "me.vrek-peer-discovery.local";
  local.host = "me.local";
  unsigned want = mdns::answers_wanted(local, *m);
  check(mdns::encode_message(mdns::make_response(local, want, 120)).has_value(), kTarget,
        "an answer does not encode");
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(mdns_wire)
