// test/libp2p/host/peer_store_test.cpp: address bookkeeping and the bounds of the peer store.
#include "libp2p/host/peer_store.hpp"

#include <gtest/gtest.h>

#include "libp2p/host/host_fixture.hpp"

namespace vrek::libp2p::host {
namespace {

using testing::ma;

PeerId new_peer() { return PeerId::from_public_key(testing::new_key()->public_key()); }

TEST(PeerStore, AddressesAreDedupedNewestFirstAndLoseTheirPeerSuffix) {
  PeerStore store;
  PeerId p = new_peer();
  store.add_addresses(p, {ma("/ip4/1.1.1.1/tcp/1"), ma("/ip4/2.2.2.2/tcp/2")});
  store.add_addresses(p, {ma("/ip4/2.2.2.2/tcp/2/p2p/" + p.to_base58()), ma("/ip4/3.3.3.3/tcp/3")});
  std::vector<multiaddr::Multiaddr> want = {ma("/ip4/2.2.2.2/tcp/2"), ma("/ip4/3.3.3.3/tcp/3"),
                                            ma("/ip4/1.1.1.1/tcp/1")};
  EXPECT_EQ(store.addresses(p), want);
}

TEST(PeerStore, KeepsAtMostTheBoundOfAddresses) {
  PeerStore store;
  PeerId p = new_peer();
  std::vector<multiaddr::Multiaddr> many;
  for (std::size_t i = 0; i < kMaxAddressesPerPeer + 10; ++i)
    many.push_back(ma("/ip4/10.0.0.1/tcp/" + std::to_string(i + 1)));
  store.add_addresses(p, many);
  EXPECT_EQ(store.addresses(p).size(), kMaxAddressesPerPeer);
  EXPECT_EQ(store.addresses(p).front(), many.front());
}

TEST(PeerStore, ForgetsTheStalestPeerButNotKeptOnes) {
  PeerStore store(2);
  PeerId kept = new_peer();
  PeerId stale = new_peer();
  PeerId fresh = new_peer();
  store.set_keep_predicate([&](const PeerId& p) { return p == kept; });
  store.set_agent_version(kept, "k");
  store.set_agent_version(stale, "s");
  store.set_agent_version(fresh, "f");
  EXPECT_EQ(store.size(), 2u);
  EXPECT_TRUE(store.get(kept).has_value());
  EXPECT_FALSE(store.get(stale).has_value());
  EXPECT_EQ(store.get(fresh)->agent_version, "f");
}

TEST(PeerStore, ProtocolsAndSupports) {
  PeerStore store;
  PeerId p = new_peer();
  EXPECT_FALSE(store.supports(p, "/a"));
  store.set_protocols(p, {"/a", "/b"});
  EXPECT_TRUE(store.supports(p, "/b"));
  EXPECT_FALSE(store.supports(p, "/c"));
  store.set_protocols(p, {"/c"});
  EXPECT_FALSE(store.supports(p, "/a"));
  EXPECT_EQ(store.protocols(p), std::vector<std::string>{"/c"});
}

}  // namespace
}  // namespace vrek::libp2p::host
