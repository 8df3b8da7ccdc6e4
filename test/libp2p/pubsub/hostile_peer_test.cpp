// test/libp2p/pubsub/hostile_peer_test.cpp: a router attacked by a peer that writes the wire
// protocol by hand, while an honest neighbour keeps publishing: every attack is refused or
// throttled, and the honest peer loses nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libp2p/multiformats/varint.hpp"
#include "libp2p/pubsub/gossipsub.hpp"
#include "libp2p/pubsub/hostile_fixture.hpp"

namespace vrek::libp2p::pubsub {
namespace {

using namespace testing;
using ::testing::IsEmpty;

Bytes varint_prefix(std::uint64_t n) { return multiformats::encode_uvarint(n); }

TEST_F(HostilePeer, OversizeAndMalformedRpcsResetTheStreamAndCountAgainstTheSender) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes group_tag = frame_rpc(Bytes{std::byte{0x0b}});  // field 1, start group
  Bytes truncated =
      frame_rpc(Bytes{std::byte{0x12}, std::byte{0x05}, std::byte{0x01}});  // 5 bytes promised, 1 given
  Bytes bad_nested = frame_rpc(Bytes{std::byte{0x12}, std::byte{0x02}, std::byte{0x08}, std::byte{0xff}});
  std::vector<Case> cases = {
      {"length just over 1 MiB", varint_prefix(kMaxRpcSize + 1)},
      {"length far over 1 MiB", varint_prefix(std::uint64_t{1} << 40)},
      {"non-minimal length varint", Bytes{std::byte{0x80}, std::byte{0x00}}},
      {"group field", group_tag},
      {"truncated field", truncated},
      {"truncated varint in a message", bad_nested},
  };
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (i > 0) {
      attacker_ = std::make_unique<RawPeer>(io_);
      ASSERT_TRUE(attacker_->open(victim_));
    }
    auto refused = victim_.router->stats().rpc_refused;
    ASSERT_TRUE(attacker_->write(cases[i].bytes));
    EXPECT_TRUE(attacker_->stream_ended());
    EXPECT_EQ(victim_.router->stats().rpc_refused, refused + 1);
    EXPECT_LT(victim_.router->score(attacker_->id()), 0);
  }
  expect_honest_served(5, "after-garbage-");
}

TEST_F(HostilePeer, RpcOfExactlyTheBoundIsTakenAndPublishingMoreIsRefused) {
  start();
  // A message of control characters that fills the RPC bound: delivered intact.
  Bytes data(kMaxRpcSize - 512);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i % 32);
  ASSERT_TRUE(honest_topic_->publish(core::Context::Background(), data).has_value());
  auto got = next_within(*victim_sub_, 10s);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->data, data);

  Bytes too_big(kMaxRpcSize);
  auto refused = honest_topic_->publish(core::Context::Background(), too_big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), core::ErrorCode::kResourceExhausted);

  // A hand-made RPC one byte over the bound (its full body sent) is refused as a whole.
  Rpc rpc;
  rpc.publish.push_back(attacker_message("", 1));
  rpc.publish[0].data.resize(kMaxRpcSize);
  Bytes body = encode_rpc(rpc);
  ASSERT_GT(body.size(), kMaxRpcSize);
  attacker_->write(frame_rpc(body));
  EXPECT_TRUE(attacker_->stream_ended());
  EXPECT_FALSE(next_within(*victim_sub_, 300ms).has_value());
}

TEST_F(HostilePeer, FloodOfValidMessagesIsThrottledAndHonestMessagesAllArrive) {
  GossipSubConfig config = fast_config();
  config.subscription_buffer = 100000;
  start(config);
  // 20,000 well-signed messages in RPCs of 500, written as fast as the stream takes them.
  constexpr int kFlood = 20000;
  std::thread flooder([&] {
    std::uint64_t seqno = 1;
    for (int r = 0; r < kFlood / 500; ++r) {
      Rpc rpc;
      for (int i = 0; i < 500; ++i) rpc.publish.push_back(attacker_message("flood", seqno++));
      if (!attacker_->send(rpc)) return;
    }
  });
  expect_honest_served(100, "during-flood-");
  flooder.join();
  // One sender alone is slowed down (its stream is not read while its share of the validation
  // queue is full) rather than dropped.
  ASSERT_TRUE(eventually([&] { return victim_.router->stats().delivered == kFlood + 100; }))
      << victim_.router->stats().delivered;
  EXPECT_EQ(victim_.router->stats().validation_dropped, 0u);
}

TEST_F(HostilePeer, BrokenSignaturesGraylistTheSender) {
  start();
  Rpc rpc;
  rpc.subscriptions.push_back(SubOpts{true, kTopic});
  rpc.publish.push_back(attacker_message("forged", 1, true));
  ASSERT_TRUE(attacker_->send(rpc));
  ASSERT_TRUE(eventually([&] { return victim_.router->score(attacker_->id()) < 0; }));
  // Graylisted: even a valid message is no longer looked at.
  Rpc valid;
  valid.publish.push_back(attacker_message("valid", 2));
  ASSERT_TRUE(attacker_->send(valid));
  // The attacker's message, had it been looked at, is delivered before the honest ones.
  EXPECT_THAT(expect_honest_served(3, "honest-"), IsEmpty());
  EXPECT_FALSE(next_within(*victim_sub_, 300ms).has_value());
  // Nothing of the attacker was forwarded to the honest neighbour: it sees only its own three.
  int own = 0;
  while (auto m = next_within(*honest_sub_, 300ms)) {
    EXPECT_EQ(m->from, honest_.id()) << text(m->data);
    ++own;
  }
  EXPECT_EQ(own, 3);
}

TEST_F(HostilePeer, IwantStormIsServedAtMostThreeTimesPerMessage) {
  start();
  ASSERT_TRUE(honest_topic_->publish(core::Context::Background(), core::as_bytes("wanted")).has_value());
  auto got = next_within(*victim_sub_, 5s);
  ASSERT_TRUE(got.has_value());
  Bytes id = got->from.bytes();
  for (int i = 7; i >= 0; --i) id.push_back(static_cast<std::byte>((got->seqno >> (8 * i)) & 0xff));

  for (int round = 0; round < 10; ++round) {
    Rpc rpc;
    for (int i = 0; i < 10; ++i) rpc.control.iwant.push_back(ControlIWant{{id}});
    ASSERT_TRUE(attacker_->send(rpc));
  }
  ASSERT_TRUE(eventually([&] { return victim_.router->stats().iwant_refused >= 97; }));
  // The copies the victim sent may still be on their way to the attacker: count them once
  // they have come.
  auto copies = [&] {
    std::size_t n = 0;
    for (const Rpc& r : attacker_->received())
      for (const Message& m : r.publish)
        if (m.data == core::to_bytes("wanted")) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return copies() >= 3; }));
  EXPECT_EQ(victim_.router->stats().iwant_served, 3u);
  EXPECT_EQ(copies(), 3u);
}

TEST_F(HostilePeer, GraftSpamUnderBackoffIsRefusedAndGraylists) {
  start();
  ASSERT_TRUE(attacker_->graft(kTopic));
  ASSERT_TRUE(eventually([&] { return contains(victim_.router->mesh_peers(kTopic), attacker_->id()); }));
  // Leaving starts a backoff; every GRAFT inside it is answered with PRUNE and penalised.
  Rpc leave;
  leave.control.prune.push_back(ControlPrune{kTopic, {}, 60});
  ASSERT_TRUE(attacker_->send(leave));
  ASSERT_TRUE(eventually([&] { return !contains(victim_.router->mesh_peers(kTopic), attacker_->id()); }));
  for (int i = 0; i < 20; ++i) {
    Rpc graft;
    graft.control.graft.push_back(ControlGraft{kTopic});
    ASSERT_TRUE(attacker_->send(graft));
  }
  ASSERT_TRUE(eventually([&] { return victim_.router->score(attacker_->id()) < -80; }))
      << victim_.router->score(attacker_->id());
  EXPECT_FALSE(contains(victim_.router->mesh_peers(kTopic), attacker_->id()));
  EXPECT_GE(victim_.router->stats().graft_refused, 1u);
  bool pruned = false;
  for (const Rpc& r : attacker_->received())
    for (const ControlPrune& p : r.control.prune) pruned |= p.topic == kTopic && p.backoff.value_or(0) >= 60;
  EXPECT_TRUE(pruned);
  EXPECT_TRUE(eventually([&] { return contains(victim_.router->mesh_peers(kTopic), honest_.id()); }));
  expect_honest_served(5, "after-spam-");
}

TEST_F(HostilePeer, ThousandsOfTopicSubscriptionsAreBounded) {
  start();
  GossipSubConfig defaults;
  Rpc rpc;
  for (int i = 0; i < 5000; ++i) rpc.subscriptions.push_back(SubOpts{true, "t" + std::to_string(i)});
  ASSERT_TRUE(attacker_->send(rpc));
  std::string last_kept = "t" + std::to_string(defaults.max_topics_per_peer - 1);
  ASSERT_TRUE(eventually([&] { return contains(victim_.router->topic_peers(last_kept), attacker_->id()); }));
  EXPECT_FALSE(contains(victim_.router->topic_peers("t" + std::to_string(defaults.max_topics_per_peer)),
                        attacker_->id()));
  EXPECT_FALSE(contains(victim_.router->topic_peers("t4999"), attacker_->id()));
  expect_honest_served(5, "after-topics-");
}

TEST_F(HostilePeer, IhaveBeyondThePerHeartbeatBoundsIsIgnored) {
  GossipSubConfig config = fast_config();
  config.heartbeat_interval = 60s;  // the bounds are per heartbeat: keep one running throughout
  config.heartbeat_initial_delay = 60s;
  start(config);
  std::uint64_t seqno = 1000;
  auto ids = [&](int n) {
    std::vector<Bytes> v;
    for (int i = 0; i < n; ++i) v.push_back(message_id(attacker_message("x", seqno++)));
    return v;
  };
  // 6,000 IDs in one IHAVE: at most 5,000 are asked for.
  Rpc big;
  big.control.ihave.push_back(ControlIHave{kTopic, ids(6000)});
  ASSERT_TRUE(attacker_->send(big));
  // 20 more IHAVE messages: only the first 10 of the heartbeat count, and the ID budget is spent.
  for (int i = 0; i < 20; ++i) {
    Rpc small;
    small.control.ihave.push_back(ControlIHave{kTopic, ids(1)});
    ASSERT_TRUE(attacker_->send(small));
  }
  ASSERT_TRUE(eventually([&] { return victim_.router->stats().ihave_ignored >= 11; }))
      << victim_.router->stats().ihave_ignored;
  std::size_t asked = 0;
  for (const Rpc& r : attacker_->received())
    for (const ControlIWant& w : r.control.iwant) asked += w.message_ids.size();
  EXPECT_EQ(asked, 5000u);
}

// v1.2: a message of 1 KiB or more is announced with IDONTWANT to the other mesh peers before
// it is validated (one byte less is not), and a mesh peer's IDONTWANT keeps a message from it.
TEST_F(HostilePeer, IdontwantIsSentForLargeMessagesAndHonoured) {
  start();
  ASSERT_TRUE(attacker_->graft(kTopic));
  ASSERT_TRUE(eventually([&] { return contains(victim_.router->mesh_peers(kTopic), attacker_->id()); }));
  auto message_ids = [&](const ReceivedMessage& m) {
    Bytes id = m.from.bytes();
    for (int i = 7; i >= 0; --i) id.push_back(static_cast<std::byte>((m.seqno >> (8 * i)) & 0xff));
    return id;
  };
  auto announced = [&](const Bytes& id) {
    for (const Rpc& r : attacker_->received())
      for (const ControlIDontWant& d : r.control.idontwant)
        if (std::find(d.message_ids.begin(), d.message_ids.end(), id) != d.message_ids.end()) return true;
    return false;
  };
  auto forwarded = [&](const Bytes& data) {
    for (const Rpc& r : attacker_->received())
      for (const Message& m : r.publish)
        if (m.data == data) return true;
    return false;
  };
  GossipSubConfig defaults;
  Bytes at_bound(defaults.idontwant_min_size, std::byte{'a'});
  Bytes below(defaults.idontwant_min_size - 1, std::byte{'b'});
  std::uint64_t seqno = 0;
  for (const Bytes* data : {&at_bound, &below}) {
    ASSERT_TRUE(honest_topic_->publish(core::Context::Background(), *data).has_value());
    auto got = next_within(*victim_sub_, 5s);
    ASSERT_TRUE(got.has_value());
    seqno = got->seqno;
    ASSERT_TRUE(eventually([&] { return forwarded(*data); }));
    EXPECT_EQ(announced(message_ids(*got)), data == &at_bound) << data->size();
  }
  // The attacker does not want the honest peer's next message.
  ReceivedMessage next;
  next.from = honest_.id();
  next.seqno = seqno + 1;
  Rpc dont;
  dont.control.idontwant.push_back(ControlIDontWant{{message_ids(next)}});
  // An IWANT after it, refused once handled: RPCs of one stream are handled in order.
  auto refused = victim_.router->stats().iwant_refused;
  dont.control.iwant.push_back(ControlIWant{{core::to_bytes("unknown")}});
  ASSERT_TRUE(attacker_->send(dont));
  ASSERT_TRUE(eventually([&] { return victim_.router->stats().iwant_refused > refused; }));
  for (const char* body : {"unwanted", "wanted"}) {
    ASSERT_TRUE(honest_topic_->publish(core::Context::Background(), core::as_bytes(body)).has_value());
    ASSERT_TRUE(next_within(*victim_sub_, 5s).has_value());
  }
  ASSERT_TRUE(eventually([&] { return forwarded(core::to_bytes("wanted")); }));
  EXPECT_FALSE(forwarded(core::to_bytes("unwanted")));
  EXPECT_EQ(victim_.router->stats().idontwant_skipped, 1u);
}

// A peer's PRUNE asks for a backoff: we graft it again only after that backoff and two
// heartbeats more (never sooner, however loaded the machine), and then we do.
TEST_F(HostilePeer, BackoffOfAPruneIsRespectedWithTwoHeartbeatsOfSlack) {
  GossipSubConfig config = fast_config();
  start(config);
  ASSERT_TRUE(attacker_->graft(kTopic));
  ASSERT_TRUE(eventually([&] { return contains(victim_.router->mesh_peers(kTopic), attacker_->id()); }));
  auto grafts = [&] {
    std::size_t n = 0;
    for (const Rpc& r : attacker_->received())
      for (const ControlGraft& g : r.control.graft) n += g.topic == kTopic ? 1 : 0;
    return n;
  };
  std::size_t before = grafts();
  Rpc leave;
  leave.control.prune.push_back(ControlPrune{kTopic, {}, 1});
  auto pruned_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(attacker_->send(leave));
  // The mesh is below d_lo, so the victim grafts every peer it may at each heartbeat.
  ASSERT_TRUE(eventually([&] { return grafts() > before; }));
  auto waited = std::chrono::steady_clock::now() - pruned_at;
  EXPECT_GE(waited, 1s + 2 * config.heartbeat_interval)
      << std::chrono::duration<double>(waited).count() << " s";
  EXPECT_EQ(victim_.router->score(attacker_->id()), 0);
}

}  // namespace
}  // namespace vrek::libp2p::pubsub
