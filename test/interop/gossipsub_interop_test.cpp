// test/interop/gossipsub_interop_test.cpp: our router against js-libp2p's gossipsub
// (StrictSign, our message identity) over loopback: both topics both ways, forwarding lines
// through either side, and a js publisher with broken signatures.
#include <gtest/gtest.h>

#include <unistd.h>

#include "js_gossip.hpp"

namespace vrek::test {
namespace {

using namespace std::chrono_literals;
using libp2p::pubsub::testing::eventually;
using libp2p::pubsub::testing::IoThread;
using libp2p::pubsub::testing::next_within;
using libp2p::pubsub::testing::text;
using nlohmann::json;

// The order matters: join_both fills its vectors in this order, and tests pair index i of those
// vectors with kTopics[i].
const std::vector<std::string> kTopics = {"vrek/coordination/v1", "corvelle/meta-discussion/v1"};

class GossipInterop : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and gtest then leaves the test body out, so no js process is
  // started when the npm package is absent. The parameterised fixture below inherits the same
  // guard.
  void SetUp() override {
    if (::access(VREK_INTEROP_DIR "/node_modules/@libp2p/gossipsub/package.json", R_OK) != 0)
      GTEST_SKIP() << "npm packages of test/interop are not installed (make test installs them)";
  }
};

bool contains(const std::vector<PeerId>& v, const PeerId& p) {
  return std::find(v.begin(), v.end(), p) != v.end();
}

// Parallel vectors: entry i of each belongs to kTopics[i]. The shared pointers keep the topic and
// subscription handles alive for as long as a test holds this value.
struct Joined {
  std::vector<std::shared_ptr<libp2p::pubsub::Topic>> topics;
  std::vector<std::shared_ptr<libp2p::pubsub::Subscription>> subs;
};

// Each test calls this before it connects to anyone, so both subscriptions already exist when the
// first peer arrives.
Joined join_both(OurGossipNode& node) {
  Joined j;
  for (const auto& t : kTopics) {
    auto topic = node.router().join(t);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do
    // not compile in a function that returns Joined.
    EXPECT_TRUE(topic.has_value());
    auto sub = (*topic)->subscribe();
    EXPECT_TRUE(sub.has_value());
    j.topics.push_back(*topic);
    j.subs.push_back(*sub);
  }
  return j;
}

// js has seen our subscription to every topic and we have seen js's.
void wait_subscribed(OurGossipNode& us, JsGossip& js) {
  for (const auto& t : kTopics) {
    // The defaults in value() let events without these keys simply fail to match instead of
    // throwing. An unsubscribe, with "subscribe" false, does not match either.
    json sub = js.wait_for([&](const json& j) {
      return j.value("event", "") == "subscription" && j.value("peer", "") == us.id().to_base58() &&
             j.value("topic", "") == t && j.value("subscribe", false);
    });
    ASSERT_FALSE(sub.is_null()) << js.output();
    // The other direction travels separately, so js having seen us says nothing about our own
    // view; it is polled until js is listed for the topic.
    ASSERT_TRUE(eventually([&] { return contains(us.router().topic_peers(t), js.id()); })) << t;
  }
}

// Gives a null json when no such message comes, which callers check before reading fields. Topic
// and data must both match, so callers use a different body per topic or round to keep an earlier
// message from satisfying a later wait.
json wait_message(JsGossip& js, const std::string& topic, const std::string& data) {
  return js.wait_for([&](const json& j) {
    return j.value("event", "") == "message" && j.value("topic", "") == topic && j.value("data", "") == data;
  });
}

TEST_F(GossipInterop, BothTopicsBothWaysAndOurSignaturesVerifyOnJs) {
  // Declared first, so destroyed last: locals go in reverse order, and the node built on this
  // thread is gone before the thread is.
  IoThread io;
  OurGossipNode us(io);
  Joined ours = join_both(us);
  JsGossip js("peer");
  ASSERT_TRUE(us.connect(js).has_value());
  wait_subscribed(us, js);

  for (std::size_t i = 0; i < kTopics.size(); ++i) {
    std::string body = "ours on " + kTopics[i];
    ASSERT_TRUE(ours.topics[i]->publish(core::Context::Background(), core::as_bytes(body)).has_value());
    // js emits only what passed its StrictSign verification.
    json got = wait_message(js, kTopics[i], body);
    ASSERT_FALSE(got.is_null()) << js.output();
    // "from" is the author and "receivedFrom" the neighbour that handed the message over. They are
    // equal here because js is connected to us directly; the line tests below tell them apart.
    EXPECT_EQ(got["from"], us.id().to_base58());
    EXPECT_EQ(got["receivedFrom"], us.id().to_base58());
  }
  for (std::size_t i = 0; i < kTopics.size(); ++i) {
    std::string body = "js on " + kTopics[i];
    // The loop above left exactly one message of ours in each subscription, so js's is the second
    // one read from it.
    js.command({{"cmd", "publish"}, {"topic", kTopics[i]}, {"data", body}});
    // Our own publication is first in our buffer; skip it.
    auto own = next_within(*ours.subs[i], 5s);
    ASSERT_TRUE(own.has_value());
    auto got = next_within(*ours.subs[i], 10s);
    ASSERT_TRUE(got.has_value()) << got.error().text() << js.output();
    EXPECT_EQ(text(got->data), body);
    EXPECT_EQ(got->from, js.id());
    EXPECT_EQ(got->received_from, js.id());
    EXPECT_EQ(got->topic, kTopics[i]);
  }
  js.command({{"cmd", "score"}, {"peer", us.id().to_base58()}});
  json score = js.wait_for([](const json& j) { return j.value("event", "") == "score"; });
  ASSERT_FALSE(score.is_null());
  EXPECT_GE(score["score"].get<double>(), 0) << score.dump();
  EXPECT_GT(us.router().score(js.id()), 0);  // its first deliveries, no penalty
}

// The test connects left and right to us but not to each other, so what left publishes has to pass
// through us to reach right.
TEST_F(GossipInterop, JsOursJsLineForwardsWithUsAsTheNeighbour) {
  IoThread io;
  OurGossipNode us(io);
  Joined ours = join_both(us);
  JsGossip left("peer");
  JsGossip right("peer");
  ASSERT_TRUE(us.connect(left).has_value());
  ASSERT_TRUE(us.connect(right).has_value());
  wait_subscribed(us, left);
  wait_subscribed(us, right);
  for (const auto& t : kTopics)
    ASSERT_TRUE(eventually([&] {
      // A subscribed peer is not yet a mesh peer, and gossipsub pushes full messages along the
      // mesh. Both sides must be in it before left publishes.
      auto mesh = us.router().mesh_peers(t);
      return contains(mesh, left.id()) && contains(mesh, right.id());
    }));

  for (const auto& t : kTopics) {
    std::string body = "left on " + t;
    left.command({{"cmd", "publish"}, {"topic", t}, {"data", body}});
    json got = wait_message(right, t, body);
    ASSERT_FALSE(got.is_null()) << right.output();
    EXPECT_EQ(got["from"], left.id().to_base58());
    EXPECT_EQ(got["receivedFrom"], us.id().to_base58());
  }
  // A large message on /meshsub/1.2.0: we tell the right side IDONTWANT before we validate
  // and forward it, and the right side takes the message all the same.
  std::string large(4096, 'L');
  left.command({{"cmd", "publish"}, {"topic", kTopics[0]}, {"data", large}});
  ASSERT_FALSE(wait_message(right, kTopics[0], large).is_null()) << right.output();
  // Read without polling: the notice goes out before the forwarded copy, so it is already counted
  // once right has the message.
  EXPECT_GE(us.router().stats().idontwant_sent, 1u);
}

TEST_F(GossipInterop, OursJsOursLineForwardsWithJsAsTheNeighbour) {
  IoThread io;
  OurGossipNode a(io);
  OurGossipNode c(io);
  Joined at_a = join_both(a);
  Joined at_c = join_both(c);
  JsGossip js("peer");
  ASSERT_TRUE(a.connect(js).has_value());
  ASSERT_TRUE(c.connect(js).has_value());
  wait_subscribed(a, js);
  wait_subscribed(c, js);
  // Both ends grafted js and js kept them (a PRUNE would take js out of our mesh again).
  for (const auto& t : kTopics)
    ASSERT_TRUE(eventually([&] {
      return contains(a.router().mesh_peers(t), js.id()) && contains(c.router().mesh_peers(t), js.id());
    }));
  // ... and js's mesh holds both of us.
  for (const auto& t : kTopics)
    for (const OurGossipNode* n : {&a, &c})
      ASSERT_FALSE(js.wait_for([&](const json& j) {
                       // Looked for once per topic and node, 2 x 2 = 4 grafts, so that js can
                       // forward from a to c on both topics.
                       return j.value("event", "") == "graft" && j.value("peer", "") == n->id().to_base58() &&
                              j.value("topic", "") == t;
                     }).is_null())
          << js.output();

  for (std::size_t i = 0; i < kTopics.size(); ++i) {
    std::string body = "a on " + kTopics[i];
    ASSERT_TRUE(at_a.topics[i]->publish(core::Context::Background(), core::as_bytes(body)).has_value());
    // Node c publishes nothing, so there is no message of its own to skip and the first one read
    // must be a's.
    auto got = next_within(*at_c.subs[i], 10s);
    ASSERT_TRUE(got.has_value()) << got.error().text() << js.output();
    EXPECT_EQ(text(got->data), body);
    EXPECT_EQ(got->from, a.id());
    EXPECT_EQ(got->received_from, js.id());
    // Reading on for 200ms checks that the message was delivered once only; a second copy would
    // show up here.
    EXPECT_FALSE(next_within(*at_c.subs[i], 200ms).has_value());
  }
}

TEST_F(GossipInterop, JsPublisherWithBrokenSignaturesIsDroppedAndPenalised) {
  IoThread io;
  OurGossipNode us(io);
  Joined ours = join_both(us);
  JsGossip honest("peer");
  JsGossip bad("bad");
  ASSERT_TRUE(us.connect(honest).has_value());
  ASSERT_TRUE(us.connect(bad).has_value());
  wait_subscribed(us, honest);
  const std::string& topic = kTopics[0];

  bad.command({{"cmd", "bad"},
               {"peer", us.id().to_base58()},
               {"topic", topic},
               {"data", "forged"},
               {"valid", false}});
  ASSERT_FALSE(bad.wait_for([](const json& j) { return j.value("event", "") == "sent"; }).is_null())
      << bad.output();
  // "sent" tells only that the bytes left the bad peer. Our validation runs later on the io
  // thread, so the score is polled until it turns negative.
  ASSERT_TRUE(eventually([&] { return us.router().score(bad.id()) < 0; })) << us.router().score(bad.id());
  EXPECT_GE(us.router().stats().invalid, 1u);

  // Once graylisted, even its well-signed messages are ignored; the honest peer's arrive.
  bad.command(
      {{"cmd", "bad"}, {"peer", us.id().to_base58()}, {"topic", topic}, {"data", "signed"}, {"valid", true}});
  honest.command({{"cmd", "publish"}, {"topic", topic}, {"data", "honest"}});
  // We published nothing, so the first message read must be the honest one; "forged" or "signed"
  // in its place would fail the comparison.
  auto got = next_within(*ours.subs[0], 10s);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(text(got->data), "honest");
  // The two peers' messages may arrive in either order, so "signed" could still follow "honest";
  // this wait covers that case.
  EXPECT_FALSE(next_within(*ours.subs[0], 500ms).has_value());
  // Nothing of the bad peer reached the honest one through us.
  EXPECT_EQ(honest.count([](const json& j) { return j.value("event", "") == "message"; }), 0u)
      << honest.output();
}


struct ProtocolCase {
  const char* name;
  const char* protocol;
};
void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only GetParam(). TestWithParam would bring in a second ::testing::Test
// base beside the one from GossipInterop.
class GossipInteropProtocol : public GossipInterop, public ::testing::WithParamInterface<ProtocolCase> {};

// A js peer that speaks one protocol alone: messages both ways, large ones (IDONTWANT on
// 1.2.0) and small, and no penalty on either side.
TEST_P(GossipInteropProtocol, MessagesBothWaysOnEachProtocol) {
  IoThread io;
  OurGossipNode us(io);
  Joined ours = join_both(us);
  JsGossip js("peer", {std::string("PROTOCOLS=") + GetParam().protocol});
  ASSERT_TRUE(us.connect(js).has_value());
  wait_subscribed(us, js);
  for (std::size_t size : {std::size_t{16}, std::size_t{4096}}) {
    // The fill letter tells the two sides apart and the length tells the two rounds apart.
    std::string ours_body(size, 'o');
    std::string js_body(size, 'j');
    ours_body[0] = js_body[0] = static_cast<char>('0' + size % 10);
    ASSERT_TRUE(ours.topics[0]->publish(core::Context::Background(), core::as_bytes(ours_body)).has_value());
    ASSERT_FALSE(wait_message(js, kTopics[0], ours_body).is_null()) << js.output();
    // Has to be read in every round; left in the buffer, it would be returned by the next read in
    // place of js_body.
    ASSERT_TRUE(next_within(*ours.subs[0], 5s).has_value());  // our own
    js.command({{"cmd", "publish"}, {"topic", kTopics[0]}, {"data", js_body}});
    auto got = next_within(*ours.subs[0], 10s);
    ASSERT_TRUE(got.has_value()) << got.error().text() << js.output();
    EXPECT_EQ(text(got->data), js_body);
    EXPECT_EQ(got->from, js.id());
  }
  js.command({{"cmd", "score"}, {"peer", us.id().to_base58()}});
  json score = js.wait_for([](const json& j) { return j.value("event", "") == "score"; });
  ASSERT_FALSE(score.is_null());
  EXPECT_GE(score["score"].get<double>(), 0) << score.dump();
  EXPECT_GT(us.router().score(js.id()), 0);  // its first deliveries, no penalty
}

// The last argument names each instance after its case, giving for example
// Protocols/GossipInteropProtocol.MessagesBothWaysOnEachProtocol/meshsub_1_2. gtest accepts only
// letters, digits and underscores there, so the protocol string itself would not do.
INSTANTIATE_TEST_SUITE_P(Protocols, GossipInteropProtocol,
                         ::testing::Values(ProtocolCase{"meshsub_1_2", "/meshsub/1.2.0"},
                                           ProtocolCase{"meshsub_1_1", "/meshsub/1.1.0"},
                                           ProtocolCase{"meshsub_1_0", "/meshsub/1.0.0"},
                                           ProtocolCase{"floodsub", "/floodsub/1.0.0"}),
                         [](const ::testing::TestParamInfo<ProtocolCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vrek::test
