// test/libp2p/host/peer_store_test.cpp: address bookkeeping and the bounds of the peer store.
#include "libp2p/host/peer_store.hpp"

#include <gtest/gtest.h>

#include <set>

#include "libp2p/host/host_fixture.hpp"

namespace vrek::libp2p::host {
namespace {

using testing::ma;

// Each call asks for another key, so a test must hold on to the returned id to address the same
// peer again.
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
  // The ports differ, so deduplication cannot shrink the list and the bound alone has to drop the
  // ten extra entries.
  for (std::size_t i = 0; i < kMaxAddressesPerPeer + 10; ++i)
    many.push_back(ma("/ip4/10.0.0.1/tcp/" + std::to_string(i + 1)));
  store.add_addresses(p, many);
  EXPECT_EQ(store.addresses(p).size(), kMaxAddressesPerPeer);
  // Within one batch the excess is cut from the tail, so the first address given survives.
  EXPECT_EQ(store.addresses(p).front(), many.front());
}

TEST(PeerStore, ForgetsTheStalestPeerButNotKeptOnes) {
  PeerStore store(2);
  PeerId kept = new_peer();
  PeerId stale = new_peer();
  PeerId fresh = new_peer();
  store.set_keep_predicate([&](const PeerId& p) { return p == kept; });
  // The kept peer is written first, making it the oldest. The third write exceeds the limit of
  // two, and the predicate makes the choice fall on the next oldest, `stale`.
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
  // A new list replaces the old one instead of merging with it, so "/a" is gone afterwards.
  store.set_protocols(p, {"/c"});
  EXPECT_FALSE(store.supports(p, "/a"));
  EXPECT_EQ(store.protocols(p), std::vector<std::string>{"/c"});
}

std::vector<std::string> long_protocols(std::size_t n, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string id = "/p/" + std::to_string(i) + "/";
    // The index sits at the front so ids stay distinct after padding. `size` must exceed that
    // prefix, or resize would cut it: "/p/29/" at size 30 gets 24 fill characters.
    id.resize(size, 'x');
    out.push_back(std::move(id));
  }
  return out;
}

TEST(PeerStore, ARecordStaysWithinItsByteBoundKeepingTheFirstProtocols) {
  PeerStore store;
  PeerId p = new_peer();
  store.set_agent_version(p, "agent");
  // This offers 512 ids of 1024 bytes, 524288 bytes in all, so the list has to be trimmed.
  store.set_protocols(p, long_protocols(512, 1024));
  const auto kept = store.protocols(p);
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), 40u);
  EXPECT_EQ(kept.front(), long_protocols(1, 1024).front());
  EXPECT_LE(record_bytes(*store.get(p)), kMaxPeerRecordBytes);
  EXPECT_EQ(store.total_bytes(), record_bytes(*store.get(p)));
  EXPECT_EQ(store.get(p)->agent_version, "agent");
  // An honest list is kept whole.
  store.set_protocols(p, long_protocols(30, 30));
  EXPECT_EQ(store.protocols(p).size(), 30u);
}

TEST(PeerStore, TheTotalBoundForgetsTheStalestUnkeptPeers) {
  PeerStoreLimits limits;
  limits.max_total_bytes = 5 * kMaxPeerRecordBytes;
  PeerStore store(limits);
  PeerId kept = new_peer();
  store.set_keep_predicate([&](const PeerId& p) { return p == kept; });
  // Written first, the kept peer is the stalest throughout and would be the first to go without
  // the predicate.
  store.set_protocols(kept, long_protocols(512, 1024));
  std::vector<PeerId> others;
  for (int i = 0; i < 20; ++i) {
    others.push_back(new_peer());
    store.set_protocols(others.back(), long_protocols(512, 1024));
    EXPECT_LE(store.total_bytes(), limits.max_total_bytes);
  }
  EXPECT_TRUE(store.get(kept).has_value());
  EXPECT_TRUE(store.get(others.back()).has_value());
  EXPECT_FALSE(store.get(others.front()).has_value());
  std::size_t sum = 0;
  // Recounting from the surviving records shows that the total also went down correctly when peers
  // were forgotten.
  for (const auto& p : store.peers()) sum += record_bytes(*store.get(p));
  EXPECT_EQ(store.total_bytes(), sum);
}

TEST(PeerStore, DepartedPeersAreForgottenAfterTheirTime) {
  PeerStoreLimits limits;
  limits.disconnected_ttl = std::chrono::seconds(120);
  PeerStore store(limits);
  std::set<PeerId> connected;
  // The predicate reads the live set, so editing `connected` changes its answer without a call to
  // the store.
  store.set_keep_predicate([&](const PeerId& p) { return connected.contains(p); });
  PeerId left = new_peer();
  PeerId back = new_peer();
  PeerId stays = new_peer();
  PeerId never = new_peer();  // only dialled: addresses, no connection
  for (const PeerId& p : {left, back, stays}) {
    connected.insert(p);
    store.set_protocols(p, {"/a"});
  }
  store.add_addresses(never, {ma("/ip4/10.0.0.9/tcp/1")});
  const auto t0 = PeerStore::Clock::now();
  // The set is updated before the store is told, so the predicate already reports the peer as not
  // kept.
  connected.erase(left);
  store.disconnected(left, t0);
  connected.erase(back);
  store.disconnected(back, t0);
  // The result is the earliest pending deadline. Passing times in explicitly spares the test any
  // real waiting.
  EXPECT_EQ(store.expire(t0 + std::chrono::seconds(1)), t0 + std::chrono::seconds(120));
  connected.insert(back);  // reconnected within its time
  EXPECT_TRUE(store.expire(t0 + std::chrono::seconds(119)).has_value());
  EXPECT_EQ(store.size(), 4u);
  // `never` counts from the first sweep that saw it, one second after t0.
  EXPECT_EQ(store.expire(t0 + std::chrono::seconds(120)), t0 + std::chrono::seconds(121));
  // The deadline is inclusive: at exactly 120 seconds `left` is gone, while `back` is spared by
  // being connected again.
  EXPECT_FALSE(store.get(left).has_value());
  EXPECT_TRUE(store.get(back).has_value());
  EXPECT_TRUE(store.get(stays).has_value());
  // Dropping `never` leaves only connected peers, which have no deadline, so nothing is returned.
  EXPECT_FALSE(store.expire(t0 + std::chrono::seconds(121)).has_value());
  EXPECT_FALSE(store.get(never).has_value());
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.total_bytes(), record_bytes(*store.get(back)) + record_bytes(*store.get(stays)));
}

}  // namespace
}  // namespace vrek::libp2p::host
