// test/hostile/gossip_router_test.cpp: a GossipSub router against peers that write the wire
// protocol by hand to spend its io thread or pin its memory: IHAVEs full of copies, topic
// names of a megabyte, subscriptions without end. An honest neighbour's messages, the
// router's answers and the process's resident memory are the verdicts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <string>
#include <vector>

#include "libp2p/pubsub/hostile_fixture.hpp"
#include "support/resident_memory.hpp"

namespace vrek::libp2p::pubsub {
namespace {

using namespace testing;

// Short message IDs (any bytes are an ID to the router), so that one RPC holds tens of
// thousands of them.
Bytes short_id(std::uint32_t n) {
  return Bytes{std::byte{0xee}, static_cast<std::byte>(n >> 24), static_cast<std::byte>(n >> 16),
               static_cast<std::byte>(n >> 8), static_cast<std::byte>(n)};
}

std::size_t ids_asked(RawPeer& peer) {
  std::size_t asked = 0;
  for (const Rpc& r : peer.received())
    for (const ControlIWant& w : r.control.iwant) asked += w.message_ids.size();
  return asked;
}

// 4,999 unknown IDs, then 60,000 copies of the last of them: a wanted list searched from the
// front spends 3x10^8 comparisons on it.
Rpc ihave_of_copies(std::uint32_t first) {
  Rpc rpc;
  ControlIHave ihave{kTopic, {}};
  for (std::uint32_t i = 0; i < 4999; ++i) ihave.message_ids.push_back(short_id(first + i));
  for (int i = 0; i < 60000; ++i) ihave.message_ids.push_back(short_id(first + 4998));
  rpc.control.ihave.push_back(std::move(ihave));
  return rpc;
}

class GossipHostile : public HostilePeer {
 protected:
  // True once the victim handled everything `peer` sent before: an IWANT sent last is refused
  // (the RPCs of one stream are handled in order).
  bool handled(RawPeer& peer) {
    auto refused = victim_.router->stats().iwant_refused;
    Rpc probe;
    probe.control.iwant.push_back(ControlIWant{{short_id(0xffffffff)}});
    if (!peer.send(probe)) return false;
    return eventually([&] { return victim_.router->stats().iwant_refused > refused; });
  }
};

TEST_F(GossipHostile, CopiesInAnIhaveCountAgainstWhatIsRead) {
  GossipSubConfig config = fast_config();
  config.heartbeat_interval = 60s;  // the budget is per heartbeat: keep one running throughout
  config.heartbeat_initial_delay = 60s;
  start(config);
  // 60,000 copies of one ID spend the heartbeat's reading budget; the fresh IDs that follow in
  // the same heartbeat are not read.
  Rpc copies;
  copies.control.ihave.push_back(ControlIHave{kTopic, std::vector<Bytes>(60000, short_id(1))});
  ASSERT_TRUE(attacker_->send(copies));
  Rpc fresh;
  fresh.control.ihave.push_back(ControlIHave{kTopic, {}});
  for (std::uint32_t i = 0; i < 4999; ++i) fresh.control.ihave[0].message_ids.push_back(short_id(100 + i));
  ASSERT_TRUE(attacker_->send(fresh));
  ASSERT_TRUE(handled(*attacker_));
  EXPECT_EQ(ids_asked(*attacker_), 1u);
  expect_honest_served(3, "after-copies-");
}

TEST_F(GossipHostile, IhavesOfCopiesFromManyIdentitiesLeaveTheIoThreadFree) {
  start();
  // Attackers, each a new identity, each sending a few IHAVEs of copies a heartbeat apart.
  std::vector<std::unique_ptr<RawPeer>> attackers;
  for (int a = 0; a < 4; ++a) {
    attackers.push_back(std::make_unique<RawPeer>(io_));
    ASSERT_TRUE(attackers.back()->open(victim_));
  }
  auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < 4; ++round) {
    for (std::size_t a = 0; a < attackers.size(); ++a)
      ASSERT_TRUE(attackers[a]->send(ihave_of_copies(static_cast<std::uint32_t>(100000 * (round * 10 + a)))));
    std::this_thread::sleep_for(150ms);
  }
  // The writes above complete as the victim reads; each RPC costs it a pass over what it holds.
  // An honest message published now arrives while the attackers are still connected.
  ASSERT_TRUE(honest_topic_->publish(core::Context::Background(), core::as_bytes("ping")).has_value());
  auto got = next_within(*victim_sub_, 10s);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(text(got->data), "ping");
  // Sixteen RPCs of 65,000 IDs each: read with hash lookups, the whole exchange, writes
  // included, takes milliseconds per RPC; comparisons against a list make it half a second.
  auto spent = std::chrono::steady_clock::now() - started;
  EXPECT_LT(spent, 2s * vrek::testing::kSlowdown) << std::chrono::duration<double>(spent).count() << " s";
  for (auto& a : attackers) EXPECT_LE(ids_asked(*a), 4u * 4999u);
}

struct TopicCase {
  const char* name;
  std::size_t length;
  std::size_t count;
  std::size_t kept;  // of the names, those the victim records for the attacker
};
void PrintTo(const TopicCase& c, std::ostream* os) { *os << c.name; }

class GossipTopicBounds : public GossipHostile, public ::testing::WithParamInterface<TopicCase> {};

TEST_P(GossipTopicBounds, SubscriptionsAreBoundedInLengthAndBytes) {
  const TopicCase& c = GetParam();
  start();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < c.count; ++i) {
    std::string n = std::to_string(i) + "-";
    n.resize(c.length, 'x');
    names.push_back(std::move(n));
  }
  Rpc rpc;
  for (const std::string& n : names) rpc.subscriptions.push_back(SubOpts{true, n});
  ASSERT_TRUE(attacker_->send(rpc));
  ASSERT_TRUE(handled(*attacker_));
  std::size_t kept = 0;
  for (const std::string& n : names) kept += contains(victim_.router->topic_peers(n), attacker_->id()) ? 1 : 0;
  EXPECT_EQ(kept, c.kept);
  EXPECT_EQ(victim_.router->stats().subscriptions_refused, c.count - c.kept);
  expect_honest_served(3, "after-topics-");
}

// The bounds: names of 256 bytes, 64 KiB of names per peer.
INSTANTIATE_TEST_SUITE_P(Bounds, GossipTopicBounds,
                         ::testing::Values(TopicCase{"name_at_bound", 256, 1, 1}, TopicCase{"name_past_bound", 257, 1, 0},
                                TopicCase{"bytes_at_bound", 256, 256, 256},
                                TopicCase{"bytes_past_bound", 256, 257, 256}),
                         [](const ::testing::TestParamInfo<TopicCase>& i) { return std::string(i.param.name); });

TEST_F(GossipHostile, MegabyteTopicNamesPinNoMemory) {
  if (!vrek::testing::kResidentMemoryIsMeaningful) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  start();
  ::malloc_trim(0);
  long before = vrek::testing::resident_kib();
  // 100 names of 1,000,000 bytes, one RPC each (an RPC is at most 1 MiB).
  for (int i = 0; i < 100; ++i) {
    std::string name = std::to_string(i) + "-";
    name.resize(1000000, 'y');
    Rpc rpc;
    rpc.subscriptions.push_back(SubOpts{true, name});
    ASSERT_TRUE(attacker_->send(rpc)) << i;
  }
  expect_honest_served(3, "after-huge-topics-");
  ::malloc_trim(0);
  long grown = vrek::testing::resident_kib() - before;
  // Kept twice (the peer's set and the topic table), 100 such names hold 200 MB.
  EXPECT_LT(grown, 30 * 1024) << grown << " KiB";
  EXPECT_EQ(victim_.router->stats().subscriptions_refused, 100u);
}


// Sybils that only dial in and graft at once fill the mesh to d_hi before any honest peer is
// there; the peers the victim dials itself still get into its mesh and stay.
TEST(GossipEclipse, PeersWeDialKeepTheirMeshSlotsAgainstSybilsThatDialIn) {
  IoThread io;
  GossipSubConfig config = fast_config();
  Node victim = make_node(io, config);
  auto topic = victim.router->join(kTopic);
  ASSERT_TRUE(topic);
  auto sub = (*topic)->subscribe();
  ASSERT_TRUE(sub);
  std::vector<std::unique_ptr<RawPeer>> sybils;
  for (std::size_t i = 0; i < config.d_hi + 4; ++i) {
    sybils.push_back(std::make_unique<RawPeer>(io));
    ASSERT_TRUE(sybils.back()->open(victim));
    ASSERT_TRUE(sybils.back()->graft(kTopic));
  }
  ASSERT_TRUE(eventually([&] { return victim.router->mesh_peers(kTopic).size() >= config.d_hi - 1; }))
      << victim.router->mesh_peers(kTopic).size();

  std::vector<Node> honest;
  std::vector<std::shared_ptr<Topic>> honest_topics;
  std::vector<std::shared_ptr<Subscription>> honest_subs;
  for (std::size_t i = 0; i < config.d_out; ++i) {
    honest.push_back(make_node(io, config));
    auto t = honest.back().router->join(kTopic);
    ASSERT_TRUE(t);
    auto s = (*t)->subscribe();
    ASSERT_TRUE(s);
    honest_topics.push_back(*t);
    honest_subs.push_back(*s);
    connect(victim.host, honest.back().host);
  }
  auto honest_in_mesh = [&] {
    std::vector<PeerId> mesh = victim.router->mesh_peers(kTopic);
    std::size_t n = 0;
    for (const Node& h : honest) n += contains(mesh, h.id()) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return honest_in_mesh() == config.d_out; })) << honest_in_mesh();
  // The sybils keep grafting each heartbeat; ten heartbeats later the honest peers are still in.
  for (int round = 0; round < 10; ++round) {
    for (auto& s : sybils) {
      Rpc graft;
      graft.control.graft.push_back(ControlGraft{kTopic});
      s->send(graft);
    }
    std::this_thread::sleep_for(config.heartbeat_interval);
  }
  EXPECT_EQ(honest_in_mesh(), config.d_out);
  EXPECT_LE(victim.router->mesh_peers(kTopic).size(), config.d_hi);
  for (Node& h : honest) h.close();
  victim.close();
}

}  // namespace
}  // namespace vrek::libp2p::pubsub
