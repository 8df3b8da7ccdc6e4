// test/libp2p/pubsub/cache_test.cpp: the message cache's windows and per-peer request counts,
// and the seen cache's expiry.
#include "libp2p/pubsub/cache.hpp"

#include <gtest/gtest.h>

namespace vrek::libp2p::pubsub {
namespace {

Bytes id(int n) { return core::to_bytes("id" + std::to_string(n)); }

TEST(MessageCache, GossipsTheNewestWindowsAndForgetsAfterTheHistory) {
  MessageCache cache(5, 3);
  auto encoded = std::make_shared<const Bytes>(core::to_bytes("m"));
  // One message per heartbeat on "a", one on "b" at the start.
  cache.put(id(100), CachedMessage{"b", encoded});
  for (int hb = 0; hb < 6; ++hb) {
    cache.put(id(hb), CachedMessage{"a", encoded});
    if (hb < 5) cache.shift();
  }
  // Windows now hold id5 (newest) .. id1; id0 and id100 fell out after 5 shifts.
  EXPECT_EQ(cache.gossip_ids("a"), (std::vector<Bytes>{id(5), id(4), id(3)}));
  EXPECT_TRUE(cache.gossip_ids("b").empty());
  EXPECT_EQ(cache.get(id(0)), nullptr);
  EXPECT_EQ(cache.get(id(100)), nullptr);
  EXPECT_NE(cache.get(id(1)), nullptr);
  EXPECT_EQ(cache.size(), 5u);

  crypto::ensure_sodium();
  auto p = crypto::PeerId::from_public_key(crypto::KeyPair::generate().public_key());
  auto q = crypto::PeerId::from_public_key(crypto::KeyPair::generate().public_key());
  EXPECT_EQ(cache.get_for_peer(id(5), p).second, 1u);
  EXPECT_EQ(cache.get_for_peer(id(5), p).second, 2u);
  EXPECT_EQ(cache.get_for_peer(id(5), q).second, 1u);
  EXPECT_EQ(cache.get_for_peer(id(0), p).first, nullptr);
}

TEST(SeenCache, ForgetsAtItsTtl) {
  SeenCache seen(std::chrono::seconds(120));
  auto t0 = SeenCache::Clock::now();
  EXPECT_TRUE(seen.add(id(1), t0));
  EXPECT_FALSE(seen.add(id(1), t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(seen.add(id(2), t0 + std::chrono::seconds(60)));
  seen.sweep(t0 + std::chrono::seconds(119));
  EXPECT_TRUE(seen.contains(id(1)));
  seen.sweep(t0 + std::chrono::seconds(120));
  EXPECT_FALSE(seen.contains(id(1)));
  EXPECT_TRUE(seen.contains(id(2)));
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace vrek::libp2p::pubsub
