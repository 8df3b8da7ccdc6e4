// test/libp2p/pubsub/gossipsub_test.cpp: routers on loopback hosts: delivery, forwarding,
// mesh upkeep, the handles' contract.
#include "libp2p/pubsub/gossipsub.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "libp2p/pubsub/pubsub_fixture.hpp"

namespace vrek::libp2p::pubsub {
namespace {

using namespace testing;

constexpr const char* kTopic = "vrek/test/v1";

// Subscribes each node, connects them along `edges`, and waits until every edge knows the
// other end's subscription.
std::vector<std::shared_ptr<Subscription>> subscribe_all(std::vector<Node>& nodes,
                                                         std::vector<std::shared_ptr<Topic>>& topics,
                                                         const std::vector<std::pair<int, int>>& edges) {
  std::vector<std::shared_ptr<Subscription>> subs;
  for (auto& n : nodes) {
    auto t = n.router->join(kTopic);
    EXPECT_TRUE(t.has_value());
    topics.push_back(*t);
    auto s = (*t)->subscribe();
    EXPECT_TRUE(s.has_value());
    subs.push_back(*s);
  }
  for (auto [a, b] : edges)
    connect(nodes[static_cast<std::size_t>(a)].host, nodes[static_cast<std::size_t>(b)].host);
  for (auto [a, b] : edges) {
    auto& na = nodes[static_cast<std::size_t>(a)];
    auto& nb = nodes[static_cast<std::size_t>(b)];
    EXPECT_TRUE(eventually([&] {
      return contains(na.router->topic_peers(kTopic), nb.id()) &&
             contains(nb.router->topic_peers(kTopic), na.id());
    }));
  }
  return subs;
}

std::vector<Node> make_nodes(IoThread& io, int n, GossipSubConfig config = fast_config()) {
  std::vector<Node> nodes;
  for (int i = 0; i < n; ++i) nodes.push_back(make_node(io, config));
  return nodes;
}

TEST(GossipSub, TwoHostsExchangeSignedMessagesBothWaysAndSeeTheirOwn) {
  IoThread io;
  std::vector<Node> nodes = make_nodes(io, 2);
  std::vector<std::shared_ptr<Topic>> topics;
  auto subs = subscribe_all(nodes, topics, {{0, 1}});

  ASSERT_TRUE(topics[0]->publish(core::Context::Background(), core::as_bytes("from a")).has_value());
  auto own = next_within(*subs[0], 5s);
  ASSERT_TRUE(own.has_value()) << own.error().text();
  EXPECT_EQ(text(own->data), "from a");
  EXPECT_EQ(own->received_from, nodes[0].id());
  EXPECT_EQ(own->from, nodes[0].id());

  auto got = next_within(*subs[1], 5s);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(text(got->data), "from a");
  EXPECT_EQ(got->from, nodes[0].id());
  EXPECT_EQ(got->received_from, nodes[0].id());
  EXPECT_EQ(got->topic, kTopic);
  EXPECT_EQ(got->seqno, own->seqno);

  ASSERT_TRUE(topics[1]->publish(core::Context::Background(), core::as_bytes("from b")).has_value());
  auto back = next_within(*subs[0], 5s);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(text(back->data), "from b");
  EXPECT_EQ(back->received_from, nodes[1].id());
  auto own_b = next_within(*subs[1], 5s);
  ASSERT_TRUE(own_b.has_value());
  EXPECT_EQ(own_b->received_from, nodes[1].id());

  // Sequence numbers grow by one per message from a start near the wall clock in ns.
  ASSERT_TRUE(topics[0]->publish(core::Context::Background(), core::as_bytes("again")).has_value());
  auto again = next_within(*subs[1], 5s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->seqno, got->seqno + 1);
  auto now_ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  EXPECT_LT(now_ns - got->seqno, std::uint64_t{60'000'000'000});

  // Nothing arrives twice.
  EXPECT_FALSE(next_within(*subs[1], 300ms).has_value());
}

TEST(GossipSub, LineForwardsWithTheNeighbourAsReceivedFrom) {
  IoThread io;
  std::vector<Node> nodes = make_nodes(io, 3);
  std::vector<std::shared_ptr<Topic>> topics;
  auto subs = subscribe_all(nodes, topics, {{0, 1}, {1, 2}});
  // The middle node forwards through its mesh: wait until it holds both ends.
  ASSERT_TRUE(eventually([&] { return nodes[1].router->mesh_peers(kTopic).size() == 2; }));

  for (int i = 0; i < 20; ++i) {
    std::string body = "m" + std::to_string(i);
    ASSERT_TRUE(topics[0]->publish(core::Context::Background(), core::as_bytes(body)).has_value());
  }
  for (int i = 0; i < 20; ++i) {
    auto got = next_within(*subs[2], 5s);
    ASSERT_TRUE(got.has_value()) << i << ": " << got.error().text();
    EXPECT_EQ(text(got->data), "m" + std::to_string(i));
    EXPECT_EQ(got->from, nodes[0].id());
    EXPECT_EQ(got->received_from, nodes[1].id());
  }
  EXPECT_FALSE(next_within(*subs[2], 300ms).has_value());
  EXPECT_EQ(nodes[2].router->stats().delivered, 20u);
}

// The middle of a line validates what it forwards: a rejected message is neither delivered
// nor forwarded and costs its sender the invalid-message penalty; an ignored one is dropped
// without penalty; our own messages meet the same validator when published.
TEST(GossipSub, TopicValidatorRunsBeforeForwardingWithRejectPenalisedAndIgnoreNot) {
  IoThread io;
  std::vector<Node> nodes = make_nodes(io, 3);
  std::vector<std::shared_ptr<Topic>> topics;
  auto subs = subscribe_all(nodes, topics, {{0, 1}, {1, 2}});
  ASSERT_TRUE(eventually([&] { return nodes[1].router->mesh_peers(kTopic).size() == 2; }));
  std::atomic<int> calls{0};
  PeerId sender = nodes[0].id();
  ASSERT_TRUE(nodes[1]
                  .router
                  ->set_validator(kTopic,
                                  [&](const ReceivedMessage& m) {
                                    ++calls;
                                    // Its neighbours are the origins (node 0 or itself).
                                    EXPECT_EQ(m.received_from, m.from);
                                    std::string body = text(m.data);
                                    if (body.starts_with("bad")) return Validation::kReject;
                                    if (body.starts_with("meh")) return Validation::kIgnore;
                                    return Validation::kAccept;
                                  })
                  .has_value());

  auto publish = [&](std::size_t node, const std::string& body) {
    return topics[node]->publish(core::Context::Background(), core::as_bytes(body));
  };
  ASSERT_TRUE(publish(0, "meh-1").has_value());
  ASSERT_TRUE(publish(0, "good-1").has_value());
  for (std::size_t at : {1u, 2u}) {
    auto got = next_within(*subs[at], 5s);
    ASSERT_TRUE(got.has_value()) << at;
    EXPECT_EQ(text(got->data), "good-1") << at;
  }
  EXPECT_EQ(nodes[1].router->stats().validator_ignored, 1u);
  EXPECT_GT(nodes[1].router->score(sender), 0);  // good-1 came first from it; meh-1 cost nothing

  ASSERT_TRUE(publish(0, "bad-1").has_value());
  ASSERT_TRUE(eventually([&] { return nodes[1].router->stats().validator_rejected == 1; }));
  EXPECT_LT(nodes[1].router->score(sender), 0);
  EXPECT_FALSE(next_within(*subs[1], 300ms).has_value());
  EXPECT_FALSE(next_within(*subs[2], 300ms).has_value());
  EXPECT_EQ(calls.load(), 3);

  // Published on the validating node itself: refused with the reason, never sent.
  auto own = publish(1, "bad-own");
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().text(), "pubsub: message rejected by the topic validator");
  EXPECT_FALSE(next_within(*subs[2], 300ms).has_value());
  ASSERT_TRUE(publish(1, "good-own").has_value());
  auto got = next_within(*subs[2], 5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text(got->data), "good-own");
}

TEST(GossipSub, MeshStaysWithinItsBoundsAndEveryMessageArrivesOnce) {
  IoThread io;
  constexpr int kNodes = 16;
  std::vector<Node> nodes = make_nodes(io, kNodes);
  // Node 0 knows everyone; the others a few neighbours.
  std::vector<std::pair<int, int>> edges;
  for (int i = 1; i < kNodes; ++i) edges.emplace_back(0, i);
  for (int i = 1; i + 1 < kNodes; ++i) edges.emplace_back(i, i + 1);
  std::vector<std::shared_ptr<Topic>> topics;
  auto subs = subscribe_all(nodes, topics, edges);
  GossipSubConfig defaults;
  ASSERT_TRUE(eventually([&] {
    auto m = nodes[0].router->mesh_peers(kTopic).size();
    return m >= defaults.d_lo && m <= defaults.d_hi;
  })) << nodes[0].router->mesh_peers(kTopic).size();
  // ... and every other node has a mesh (peers that node 0 pruned are in backoff with it).
  ASSERT_TRUE(eventually([&] {
    for (auto& n : nodes)
      if (n.router->mesh_peers(kTopic).empty()) return false;
    return true;
  }));

  constexpr int kMessages = 30;
  for (int i = 0; i < kMessages; ++i) {
    auto& publisher = topics[static_cast<std::size_t>(i % kNodes)];
    ASSERT_TRUE(
        publisher->publish(core::Context::Background(), core::as_bytes("x" + std::to_string(i))).has_value());
  }
  for (int n = 0; n < kNodes; ++n) {
    std::set<std::string> seen;
    for (int i = 0; i < kMessages; ++i) {
      auto got = next_within(*subs[static_cast<std::size_t>(n)], 5s);
      if (!got) {
        std::string missing;
        for (int k = 0; k < kMessages; ++k)
          if (!seen.contains("x" + std::to_string(k)))
            missing += " x" + std::to_string(k) + "(from " + std::to_string(k % kNodes) + ")";
        auto me = nodes[static_cast<std::size_t>(n)].id();
        std::string where;
        for (int k = 0; k < kNodes; ++k) {
          bool topic_peer = contains(nodes[static_cast<std::size_t>(k)].router->topic_peers(kTopic), me);
          bool mesh_peer = contains(nodes[static_cast<std::size_t>(k)].router->mesh_peers(kTopic), me);
          if (topic_peer) where += " " + std::to_string(k) + (mesh_peer ? "m" : "");
        }
        ADD_FAILURE() << "node " << n << " missing" << missing << "; known to" << where << "; delivered "
                      << nodes[static_cast<std::size_t>(n)].router->stats().delivered;
        return;
      }
      EXPECT_TRUE(seen.insert(text(got->data)).second) << "duplicate at node " << n;
    }
    EXPECT_FALSE(next_within(*subs[static_cast<std::size_t>(n)], 50ms).has_value());
  }
}

// Raw peers that each connect to `node`, subscribe to "t" and graft; false when one could not.
bool add_grafted(IoThread& io, const Node& node, std::size_t n, std::vector<std::unique_ptr<RawPeer>>& peers) {
  for (std::size_t i = 0; i < n; ++i) {
    peers.push_back(std::make_unique<RawPeer>(io));
    if (!peers.back()->open(node) || !peers.back()->graft("t")) return false;
  }
  return true;
}

// A mesh that reaches d_hi is pruned back to d at the next heartbeat; one peer less is kept.
TEST(GossipSub, MeshIsPrunedToDAtDhiAndKeptBelowIt) {
  GossipSubConfig config = fast_config();
  for (std::size_t grafted : {config.d_hi, config.d_hi - 1}) {
    SCOPED_TRACE(grafted);
    IoThread io;
    Node node = make_node(io, config);
    auto topic = node.router->join("t");
    ASSERT_TRUE(topic);
    auto sub = (*topic)->subscribe();
    ASSERT_TRUE(sub);
    std::vector<std::unique_ptr<RawPeer>> peers;
    ASSERT_TRUE(add_grafted(io, node, grafted, peers));
    std::size_t expected = grafted >= config.d_hi ? config.d : grafted;
    // Every GRAFT is taken (the mesh is below d_hi when each arrives), then the heartbeat acts.
    ASSERT_TRUE(eventually([&] {
      std::size_t pruned = 0;
      for (auto& p : peers)
        for (const Rpc& r : p->received()) pruned += r.control.prune.size();
      return pruned == grafted - expected && node.router->mesh_peers("t").size() == expected;
    })) << node.router->mesh_peers("t").size();
    std::this_thread::sleep_for(config.heartbeat_interval * 3);
    EXPECT_EQ(node.router->mesh_peers("t").size(), expected);
    EXPECT_EQ(node.router->stats().graft_refused, 0u);
  }
}

// Publishing faster than the link drains: each publish is queued for its peer or says it was
// not; the subscriber gets exactly the ones that succeeded, and (the peer reading all along)
// that is every one.
TEST(GossipSub, BurstOfPublishesBeyondTheOutboundBoundLosesNothingBehindASuccess) {
  IoThread io;
  GossipSubConfig config = fast_config();
  config.subscription_buffer = 100000;
  std::vector<Node> nodes;
  for (int i = 0; i < 2; ++i) nodes.push_back(make_node(io, config));
  std::vector<std::shared_ptr<Topic>> topics;
  auto subs = subscribe_all(nodes, topics, {{0, 1}});
  ASSERT_TRUE(eventually([&] { return nodes[0].router->mesh_peers(kTopic).size() == 1; }));
  // Four publishers of 16 KiB messages, 20 MiB each: forty times the 2 MiB outbound bound.
  constexpr int kThreads = 4;
  constexpr int kEach = 1280;
  constexpr int kBurst = kThreads * kEach;
  Bytes data(16 * 1024, std::byte{0x5a});
  std::atomic<int> published{0};
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t)
    publishers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto s = topics[0]->publish(core::Context::Background(), data);
        if (s) {
          ++published;
        } else {
          ADD_FAILURE() << s.error().text();
          EXPECT_EQ(s.error().code(), core::ErrorCode::kResourceExhausted);
        }
      }
    });
  for (auto& p : publishers) p.join();
  EXPECT_EQ(published, kBurst);
  int received = 0;
  while (received < published.load() && next_within(*subs[1], 10s)) ++received;
  EXPECT_EQ(received, published);
  EXPECT_EQ(nodes[0].router->stats().outbound_dropped, 0u);
}

// Peers that bring messages first score above those that forward nothing, and pruning keeps
// them: four deliverers among twelve grafted peers are all in the pruned mesh of six.
TEST(GossipSub, PruningKeepsThePeersThatDeliverFirst) {
  IoThread io;
  GossipSubConfig config = fast_config();
  Node node = make_node(io, config);
  auto topic = node.router->join("t");
  ASSERT_TRUE(topic);
  auto sub = (*topic)->subscribe();
  ASSERT_TRUE(sub);
  std::vector<std::unique_ptr<RawPeer>> peers;
  ASSERT_TRUE(add_grafted(io, node, config.d_hi - 1, peers));
  ASSERT_TRUE(eventually([&] { return node.router->mesh_peers("t").size() == config.d_hi - 1; }));
  constexpr std::size_t kDeliverers = 4;
  for (std::size_t i = 0; i < kDeliverers; ++i) {
    Rpc rpc;
    rpc.publish.push_back(signed_message(peers[i]->host()->key(), "t", "news", 1));
    ASSERT_TRUE(peers[i]->send(rpc));
  }
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < kDeliverers; ++i)
      if (node.router->score(peers[i]->id()) <= 0) return false;
    return true;
  }));
  EXPECT_EQ(node.router->score(peers.back()->id()), 0);
  // The mesh reaches d_hi and is pruned at the next heartbeat.
  ASSERT_TRUE(add_grafted(io, node, 1, peers));
  ASSERT_TRUE(eventually([&] { return node.router->mesh_peers("t").size() == config.d; }));
  std::vector<PeerId> mesh = node.router->mesh_peers("t");
  for (std::size_t i = 0; i < kDeliverers; ++i) EXPECT_TRUE(contains(mesh, peers[i]->id())) << i;
}

TEST(GossipSub, FloodsubPeerGetsEveryMessageAndNoControl) {
  IoThread io;
  std::vector<Node> nodes = make_nodes(io, 2);
  std::vector<std::shared_ptr<Topic>> topics;
  auto subs = subscribe_all(nodes, topics, {{0, 1}});
  RawPeer flood(io, true);
  ASSERT_TRUE(flood.open(nodes[1]));
  Rpc hello;
  hello.subscriptions.push_back(SubOpts{true, kTopic});
  ASSERT_TRUE(flood.send(hello));
  ASSERT_TRUE(eventually([&] { return contains(nodes[1].router->topic_peers(kTopic), flood.id()); }));

  // Node 0's messages reach the floodsub peer through node 1, which never grafts it.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(
        topics[0]->publish(core::Context::Background(), core::as_bytes("f" + std::to_string(i))).has_value());
  auto count = [&] {
    std::size_t n = 0;
    for (const Rpc& r : flood.received()) n += r.publish.size();
    return n;
  };
  ASSERT_TRUE(eventually([&] { return count() == 5; })) << count();
  ASSERT_TRUE(topics[1]->publish(core::Context::Background(), core::as_bytes("own")).has_value());
  ASSERT_TRUE(eventually([&] { return count() == 6; }));
  // Node 1 has gossip to give (its cache holds six messages): wait for IHAVE to go to node 0,
  // then check that none went to the floodsub peer.
  ASSERT_TRUE(eventually([&] { return nodes[1].router->stats().message_cache >= 6; }));
  std::this_thread::sleep_for(300ms);  // three heartbeats of 100 ms
  for (const Rpc& r : flood.received()) EXPECT_TRUE(r.control.empty());
  // Heartbeats with a mesh below D_lo did not take it in.
  EXPECT_FALSE(contains(nodes[1].router->mesh_peers(kTopic), flood.id()));
}

TEST(GossipSub, PruneOnLeaveOffersPeersThatTheOtherSideJoinsAndMeshMarksFollow) {
  IoThread io;
  GossipSubConfig config = fast_config();
  config.do_px = true;  // off by default
  std::vector<Node> nodes = make_nodes(io, 3, config);
  std::vector<std::shared_ptr<Topic>> topics;
  // 0 - 1 - 2: node 0 knows node 2's address but is not connected to it.
  auto subs = subscribe_all(nodes, topics, {{0, 1}, {1, 2}});
  ASSERT_TRUE(eventually([&] { return contains(nodes[0].router->mesh_peers(kTopic), nodes[1].id()); }));
  // Mesh members are kept by the connection manager while they are members.
  auto is_protected = [&](std::size_t on, std::size_t peer) {
    return host::blocking::call(nodes[on].host,
                                [id = nodes[peer].id()](host::Host& h) { return h.is_protected(id); });
  };
  EXPECT_TRUE(is_protected(0, 1));
  EXPECT_TRUE(eventually([&] { return is_protected(1, 0) && is_protected(1, 2); }));
  auto addrs = host::blocking::addresses(nodes[2].host);
  host::blocking::call(nodes[0].host, [&](host::Host& h) {
    h.peer_store().add_addresses(nodes[2].id(), addrs);
    return 0;
  });
  ASSERT_EQ(host::blocking::connectedness(nodes[0].host, nodes[2].id()), host::Connectedness::kNotConnected);
  // Node 1 leaves: its PRUNE to node 0 names node 2, and node 0 connects to it.
  subs[1]->cancel();
  ASSERT_TRUE(eventually([&] {
    return host::blocking::connectedness(nodes[0].host, nodes[2].id()) == host::Connectedness::kConnected;
  }));
  ASSERT_TRUE(eventually([&] { return contains(nodes[0].router->mesh_peers(kTopic), nodes[2].id()); }));
  // The PRUNE on leave took node 1's mark off; the new member has one.
  EXPECT_TRUE(eventually([&] { return !is_protected(0, 1) && is_protected(0, 2); }));
  EXPECT_TRUE(eventually([&] { return !is_protected(1, 0) && !is_protected(1, 2); }));
  ASSERT_TRUE(topics[2]->publish(core::Context::Background(), core::as_bytes("via px")).has_value());
  for (;;) {
    auto m = next_within(*subs[0], 5s);
    ASSERT_TRUE(m.has_value());
    if (text(m->data) == "via px") {
      EXPECT_EQ(m->received_from, nodes[2].id());
      break;
    }
  }
}

TEST(GossipSub, HandleContract) {
  IoThread io;
  Node a = make_node(io);
  auto t = a.router->join(kTopic);
  ASSERT_TRUE(t.has_value());
  auto again = a.router->join(kTopic);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "topic already exists");

  // A subscription's own context bounds next(); cancel() ends it with an error.
  auto s = (*t)->subscribe();
  ASSERT_TRUE(s.has_value());
  core::CancellableContext c = core::WithCancel(core::Context::Background());
  c.cancel();
  auto r = (*s)->next(c.ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), core::ErrorCode::kCancelled);

  // Closing with a live subscription fails; after cancel it works and the name is free.
  EXPECT_FALSE((*t)->close().has_value());
  (*s)->cancel();
  EXPECT_FALSE((*s)->next(core::Context::Background()).has_value());
  EXPECT_TRUE((*t)->close().has_value());
  EXPECT_FALSE((*t)->publish(core::Context::Background(), core::as_bytes("x")).has_value());
  auto rejoined = a.router->join(kTopic);
  ASSERT_TRUE(rejoined.has_value());

  // A slow consumer: the buffer holds 32, the rest is dropped and counted.
  auto slow = (*rejoined)->subscribe();
  ASSERT_TRUE(slow.has_value());
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(
        (*rejoined)->publish(core::Context::Background(), core::as_bytes(std::to_string(i))).has_value());
  for (int i = 0; i < 32; ++i) {
    auto m = next_within(**slow, 1s);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(text(m->data), std::to_string(i));
  }
  EXPECT_FALSE(next_within(**slow, 100ms).has_value());
  EXPECT_EQ((*slow)->dropped(), 8u);
}

TEST(GossipSub, ASubscriptionsByteBoundDropsWhatWouldPassItButNeverAnEmptyBuffersFirst) {
  IoThread io;
  GossipSubConfig config = fast_config();
  config.subscription_buffer = 1000;
  config.subscription_buffer_bytes = 10 * 1024;
  Node a = make_node(io, config);
  auto t = a.router->join(kTopic);
  ASSERT_TRUE(t.has_value());
  auto sub = (*t)->subscribe();
  ASSERT_TRUE(sub.has_value());
  auto publish = [&](char mark, std::size_t size) {
    std::string body(size, mark);
    ASSERT_TRUE((*t)->publish(core::Context::Background(), core::as_bytes(body)).has_value());
  };
  // Many small ones fit where the count alone would allow them; 4 KiB ones only two at a time.
  for (int i = 0; i < 100; ++i) publish('s', 10);
  publish('a', 4096);
  publish('b', 4096);
  publish('c', 4096);  // 1000 + 8192 + 4096 bytes: over the bound
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(next_within(**sub, 1s).has_value());
  auto first = next_within(**sub, 1s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(text(first->data).front(), 'a');
  auto second = next_within(**sub, 1s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(text(second->data).front(), 'b');
  EXPECT_FALSE(next_within(**sub, 100ms).has_value());
  EXPECT_EQ((*sub)->dropped(), 1u);
  // Drained, the buffer takes one message larger than the whole bound, and only one.
  publish('d', 16 * 1024);
  publish('e', 10);
  auto big = next_within(**sub, 1s);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->data.size(), 16u * 1024);
  EXPECT_FALSE(next_within(**sub, 100ms).has_value());
  EXPECT_EQ((*sub)->dropped(), 2u);
  (*sub)->cancel();
}

TEST(GossipSub, StopsWithItsContext) {
  IoThread io;
  Node a;
  a.host = make_host(io.executor());
  core::CancellableContext life = core::WithCancel(core::Context::Background());
  auto router = GossipSub::create(life.ctx, a.host, fast_config());
  ASSERT_TRUE(router.has_value());
  a.router = *router;
  auto t = a.router->join(kTopic);
  ASSERT_TRUE(t.has_value());
  auto s = (*t)->subscribe();
  ASSERT_TRUE(s.has_value());
  auto protocols = [&] { return host::blocking::call(a.host, [](host::Host& h) { return h.protocols(); }); };
  EXPECT_TRUE(std::find(protocols().begin(), protocols().end(), "/meshsub/1.1.0") != protocols().end());

  life.cancel();
  // A waiting next() ends, publishing fails, the protocols are gone.
  auto r = (*s)->next(core::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), core::ErrorCode::kCancelled);
  auto p = (*t)->publish(core::Context::Background(), core::as_bytes("late"));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "context canceled");
  EXPECT_TRUE(eventually([&] { return protocols().empty(); }));
}

}  // namespace
}  // namespace vrek::libp2p::pubsub
