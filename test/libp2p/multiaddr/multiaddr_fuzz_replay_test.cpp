// test/libp2p/multiaddr/multiaddr_fuzz_replay_test.cpp: replays the multiaddr fuzz target.
#include <gtest/gtest.h>

#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/multiformats/fuzz_replay.hpp"

namespace vrek::libp2p::multiaddr {
namespace {

// Parses valid addresses covering IP, DNS, zone, relay and certhash components, then hands them as
// seeds to the fuzz replay.
TEST(MultiaddrFuzzReplay, SeedCorpusKeepsInvariants) {
  std::vector<Bytes> seeds;
  for (const char* text :
       {"/ip4/192.0.2.42/tcp/443",
        "/ip6/2001:db8::1/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
        "/dns4/example.com/tcp/80/ws", "/ip6/::ffff:1.2.3.4/udp/1/quic-v1",
        "/ip6zone/eth0/ip6/fe80::1/tcp/1/p2p-circuit",
        "/ip4/1.2.3.4/udp/443/quic-v1/webtransport/certhash/"
        "uEiAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw"}) {
    auto a = Multiaddr::parse(text);
    ASSERT_TRUE(a.has_value()) << text;
    // Each address is seeded twice, packed and as the raw characters of its text, so the target
    // starts from valid input of both forms.
    seeds.push_back(a->bytes());
    seeds.push_back(core::to_bytes(text));
  }
  testing::replay_fuzz_corpus(seeds, 200);
}

}  // namespace
}  // namespace vrek::libp2p::multiaddr
