// test/libp2p/pubsub/cluster_test.cpp: ten routers of ours, each host in a network namespace
// of its own on one bridge, joined as a sparse graph: every message reaches every node's
// application exactly once.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "libp2p/discovery/netns_lab.hpp"
#include "libp2p/pubsub/gossipsub.hpp"
#include "libp2p/pubsub/pubsub_fixture.hpp"

namespace vrek::libp2p::pubsub {
namespace {

using namespace std::chrono_literals;
using pubsub::testing::eventually;

constexpr const char* kTopic = "vrek/coordination/v1";

TEST(GossipSubCluster, TenNodesInNamespacesGetEveryMessageExactlyOnce) {
  constexpr int kNodes = 10;
  constexpr int kPerNode = 20;
  vrek::testing::NetnsLab lab(kNodes, vrek::testing::NetnsLab::Options{.ip4 = true, .ip6 = false});
  VREK_REQUIRE_LAB(lab);
  std::vector<std::unique_ptr<vrek::testing::NetnsHost>> hosts;
  for (int i = 0; i < kNodes; ++i) {
    hosts.push_back(std::make_unique<vrek::testing::NetnsHost>(
        lab.ns(i), std::vector<std::string>{"/ip4/0.0.0.0/tcp/0"}));
    ASSERT_TRUE(hosts.back()->ok()) << hosts.back()->error();
  }
  std::vector<std::shared_ptr<GossipSub>> routers;
  std::vector<std::shared_ptr<Topic>> topics;
  std::vector<std::shared_ptr<Subscription>> subs;
  for (auto& h : hosts) {
    auto r = GossipSub::create(core::Context::Background(), h->host());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    routers.push_back(*r);
    auto t = (*r)->join(kTopic);
    ASSERT_TRUE(t.has_value());
    topics.push_back(*t);
    auto s = (*t)->subscribe();
    ASSERT_TRUE(s.has_value());
    subs.push_back(*s);
  }
  // A ring with chords: every node dials two others, so most messages cross several hops.
  auto dial = [&](int from, int to) {
    auto port = host::blocking::addresses(hosts[static_cast<std::size_t>(to)]->host()).at(0).to_string();
    port = port.substr(port.rfind('/') + 1);
    auto addr = multiaddr::Multiaddr::parse("/ip4/" + lab.ip4(to) + "/tcp/" + port);
    ASSERT_TRUE(addr.has_value());
    std::vector<multiaddr::Multiaddr> addrs{*addr};
    auto st =
        host::blocking::connect(hosts[static_cast<std::size_t>(from)]->host(), core::Context::Background(),
                                hosts[static_cast<std::size_t>(to)]->host()->id(), addrs);
    ASSERT_TRUE(st.has_value()) << from << "->" << to << ": " << st.error().text();
  };
  for (int i = 0; i < kNodes; ++i) {
    dial(i, (i + 1) % kNodes);
    dial(i, (i + 4) % kNodes);
  }
  // Meshes formed: every node has grafted at least its two dialled neighbours' worth.
  ASSERT_TRUE(eventually([&] {
    for (auto& r : routers)
      if (r->mesh_peers(kTopic).size() < 3) return false;
    return true;
  }));

  // Every application reads its own subscription (default buffer of 32) while all publish.
  std::vector<std::map<std::string, int>> received(kNodes);
  std::vector<std::thread> readers;
  for (int n = 0; n < kNodes; ++n) {
    readers.emplace_back([&, n] {
      for (;;) {
        auto m = pubsub::testing::next_within(*subs[static_cast<std::size_t>(n)], 3s);
        if (!m) return;
        ++received[static_cast<std::size_t>(n)][core::to_string(m->data)];
      }
    });
  }
  std::vector<std::thread> publishers;
  for (int n = 0; n < kNodes; ++n) {
    publishers.emplace_back([&, n] {
      for (int i = 0; i < kPerNode; ++i) {
        std::string body = "node" + std::to_string(n) + "-msg" + std::to_string(i);
        EXPECT_TRUE(
            topics[static_cast<std::size_t>(n)]->publish(core::Context::Background(), core::as_bytes(body)));
        // Paced (500 messages/s over the cluster): a burst beyond a subscription's 32 slots
        // is dropped by design.
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  for (auto& t : publishers) t.join();
  for (auto& t : readers) t.join();

  for (int n = 0; n < kNodes; ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    const auto& got = received[static_cast<std::size_t>(n)];
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kNodes * kPerNode));
    for (const auto& [body, times] : got) EXPECT_EQ(times, 1) << body;
    EXPECT_EQ(subs[static_cast<std::size_t>(n)]->dropped(), 0u);
    EXPECT_EQ(routers[static_cast<std::size_t>(n)]->stats().delivered,
              static_cast<std::uint64_t>(kNodes * kPerNode));
  }
  std::uint64_t duplicates = 0;
  for (auto& r : routers) duplicates += r->stats().duplicates;
  RecordProperty("duplicates_per_message",
                 std::to_string(static_cast<double>(duplicates) / (kNodes * kPerNode)));
  for (auto& s : subs) s->cancel();
  routers.clear();
}

}  // namespace
}  // namespace vrek::libp2p::pubsub
