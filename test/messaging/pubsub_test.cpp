// test/messaging/pubsub_test.cpp: the messaging object between real routers on loopback: what
// each receive loop prints or hands on, what it drops, what a hostile peer can and cannot
// make it print, forwarding, publishing from many threads, and close.
#include "messaging/pubsub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "libp2p/discovery/netns_lab.hpp"
#include "libp2p/pubsub/pubsub_fixture.hpp"

namespace vrek::messaging {
namespace {

using namespace std::chrono_literals;
using libp2p::crypto::PeerId;
using libp2p::pubsub::testing::connect;
using libp2p::pubsub::testing::eventually;
using libp2p::pubsub::testing::IoThread;
using libp2p::pubsub::testing::kWait;
using libp2p::pubsub::testing::make_host;
using libp2p::pubsub::testing::make_node;
using libp2p::pubsub::testing::Node;

const std::string kVrek(kDefaultVrekTopic);
const std::string kCorvelle(kDefaultCorvelleTopic);

// A node running the messaging object, as the binary does.
struct Peer {
  explicit Peer(IoThread& io) : host(make_host(io.executor())) {
    auto created = NewPubSub(core::Context::Background(), host, "", "");
    EXPECT_TRUE(created.has_value()) << created.error().text();
    ps = created.value_or(nullptr);
  }
  ~Peer() {
    ps.reset();
    libp2p::host::blocking::close(host);
  }
  std::shared_ptr<libp2p::host::Host> host;
  std::shared_ptr<PubSub> ps;
};

// A plain router beside them that publishes whatever bytes a test gives it, signed with its
// own key: the peer a hostile node would be.
struct Raw {
  explicit Raw(IoThread& io) : node(make_node(io)) {
    vrek = node.router->join(kVrek).value_or(nullptr);
    corvelle = node.router->join(kCorvelle).value_or(nullptr);
    vrek_sub = vrek->subscribe().value_or(nullptr);
    corvelle_sub = corvelle->subscribe().value_or(nullptr);
  }
  ~Raw() {
    vrek_sub->cancel();
    corvelle_sub->cancel();
  }
  // Waits until the router knows `peer` on both topics, so that a publication reaches it.
  bool sees(const PeerId& peer) {
    return eventually([&] {
      return libp2p::pubsub::testing::contains(node.router->topic_peers(kVrek), peer) &&
             libp2p::pubsub::testing::contains(node.router->topic_peers(kCorvelle), peer);
    });
  }
  void publish(libp2p::pubsub::Topic& topic, std::string_view bytes) {
    auto st = topic.publish(core::Context::Background(), core::as_bytes(bytes));
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  std::string envelope(const std::string& type, const core::json::Value& data, const std::string& from = "") {
    Message m{type, from.empty() ? node.id().to_base58() : from, core::now_local(), data, 0};
    return encode(m).value_or("");
  }
  Node node;
  std::shared_ptr<libp2p::pubsub::Topic> vrek, corvelle;
  std::shared_ptr<libp2p::pubsub::Subscription> vrek_sub, corvelle_sub;
};

// Our node and a raw peer, connected, the peer aware of our subscriptions; lines captured.
class PubSubWithPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    connect(r.node.host, a.host);
    ASSERT_TRUE(r.sees(a.host->id()));
  }
  IoThread io;
  testing::StdoutCapture out;
  Peer a{io};
  Raw r{io};
};

bool has_line(const testing::StdoutCapture& out, const std::string& line) {
  return out.wait_line([&](const std::string& l) { return l == line; }, kWait);
}

std::size_t count_containing(const testing::StdoutCapture& out, const std::string& part) {
  return out.count([&](const std::string& l) { return l.find(part) != std::string::npos; });
}

TEST(PubSub, StartsWithTheDefaultTopicNamesAndRefusesOneNameTwice) {
  IoThread io;
  auto host = make_host(io.executor());
  {
    testing::StdoutCapture out;
    auto ps = NewPubSub(core::Context::Background(), host, "", "");
    ASSERT_TRUE(ps.has_value()) << ps.error().text();
    EXPECT_TRUE(has_line(
        out, "📡 PubSub initialized - Vrek: vrek/coordination/v1, Corvelle: corvelle/meta-discussion/v1"));
    EXPECT_TRUE((*ps)->Close().has_value());
  }
  auto same = NewPubSub(core::Context::Background(), host, "t", "t");
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().text(), "failed to join Corvelle topic: topic already exists");
  libp2p::host::blocking::close(host);
}

TEST_F(PubSubWithPeer, PrintsPeersMessagesButNeverItsOwn) {
  // Our own publication reaches our own subscription at once, before the peer's that follows.
  ASSERT_TRUE(a.ps->PublishVrekMessage("own", core::json::Value{{"mark", "own-1"}}).has_value());
  r.publish(*r.vrek,
            r.envelope("capability_broadcast", core::json::Value{{"timestamp", 1766300000}, {"v", "x"}}));
  EXPECT_TRUE(has_line(out, "🐝 Vrek [capability_broadcast] from " + r.node.id().short_text() +
                                ": map[timestamp:1.7663e+09 v:x]"));
  EXPECT_EQ(count_containing(out, "own-1"), 0u) << out.text();
  // The peer did get it, with our identity as its origin and sender (past its own copy).
  auto got = libp2p::pubsub::testing::next_within(*r.vrek_sub, kWait);
  if (got && got->from == r.node.id()) got = libp2p::pubsub::testing::next_within(*r.vrek_sub, kWait);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->from, a.host->id());
  auto envelope = decode(core::as_chars(got->data));
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->From, a.host->id().to_base58());
  EXPECT_EQ(envelope->Type, "own");
}

TEST_F(PubSubWithPeer, MetaDiscussionGoesToTheDefaultLineUntilAHandlerIsSet) {
  const std::string from = r.node.id().short_text();

  r.publish(*r.corvelle, r.envelope("meta_discussion", core::json::Value{{"n", 1}}));
  EXPECT_TRUE(has_line(out, "🎯 Default Corvelle Handler [meta_discussion] from " + from + ": map[n:1]"));

  struct Got {
    Message m;
    PeerId received_from;
  };
  std::mutex mu;
  std::vector<Got> handled;
  a.ps->SetCorvelleMessageHandler([&](const Message& m, const PeerId& receivedFrom) {
    std::lock_guard lock(mu);
    handled.push_back({m, receivedFrom});
  });
  Message with_hops{"meta_discussion", r.node.id().to_base58(), core::now_local(),
                    core::json::Value{{"n", 2}}, 3};
  r.publish(*r.corvelle, encode(with_hops).value());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !handled.empty();
  }));
  std::lock_guard lock(mu);
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].m.HopCount, 3);
  EXPECT_EQ(handled[0].m.Data["n"].get<double>(), 2.0);
  EXPECT_EQ(handled[0].received_from, r.node.id());
  EXPECT_EQ(count_containing(out, "map[n:2]"), 0u) << out.text();
}

TEST_F(PubSubWithPeer, HostilePayloadsAreDroppedOrPrintedOnOneLine) {
  const auto victim_key = libp2p::testing::new_key();
  const std::string from = r.node.id().short_text();
  const std::string victim_id = PeerId::from_public_key(victim_key->public_key()).to_base58();

  struct Case {
    const char* name;
    std::string payload;
    std::string line;  // the one line it prints
  };
  const Case cases[] = {
      {"not JSON", "hello",
       "❌ Failed to unmarshal Vrek message: invalid character 'h' looking for beginning of value"},
      {"wrong type", R"({"type":7})",
       "❌ Failed to unmarshal Vrek message: json: cannot unmarshal number into Go struct field Message.type "
       "of type "
       "pubsub.MessageType"},
      {"speaks for another node",
       r.envelope("capability_broadcast", core::json::Value{{"k", "forged"}}, victim_id),
       "❌ Dropped Vrek message from " + from + ": its sender \"" + victim_id + "\" is not its signer " +
           from},
      // Its sender is unknown, not forged: printed.
      {"names no sender", R"({"type":"anon","data":{"k":"v"}})", "🐝 Vrek [anon] from " + from + ": map[k:v]"},
      {"a forged line and a terminal escape inside the type and the data",
       r.envelope("x\n🐝 Vrek [fake] from <peer.ID 12*AAAAAA>: map[]\x1b[2J",
                  core::json::Value{{"k\r", "v\u2028\x1b]0;t\x07"}}),
       "🐝 Vrek [x\\n🐝 Vrek [fake] from <peer.ID 12*AAAAAA>: map[]\\x1b[2J] from " + from +
           ": map[k\\r:v\\u2028\\x1b]0;t\\x07]"},
      {"keys in another case, hop count",
       R"({"TYPE":"upper","FROM":")" + r.node.id().to_base58() + R"(","Data":{"k":true},"hop_count":3})",
       "🐝 Vrek [upper] from " + from + ": map[k:true]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.publish(*r.vrek, c.payload);
    EXPECT_TRUE(has_line(out, c.line)) << out.text();
  }
  // Nothing printed was ever more than its line: one line per message above, and the start line.
  EXPECT_EQ(out.lines().size(), std::size(cases) + 1) << out.text();
  EXPECT_EQ(count_containing(out, "forged"), 0u);

  // A large envelope of nothing but escape and line-break characters: one line. (ESC is 6
  // bytes of JSON and 4 printed, LF 2 and 2: about 120 KB on the wire, 90 KB printed.)
  constexpr std::size_t kControls = 30'000;
  std::string controls;
  for (std::size_t i = 0; i < kControls; ++i) controls += (i % 2 == 0) ? '\x1b' : '\n';
  r.publish(*r.vrek, r.envelope("big", core::json::Value{{"k", controls}}));
  ASSERT_TRUE(out.wait_line([](const std::string& l) { return l.rfind("🐝 Vrek [big]", 0) == 0; }, kWait));
  const auto lines = out.lines();
  EXPECT_EQ(lines.size(), std::size(cases) + 2);
  const std::string& big = lines.back();
  EXPECT_EQ(big.size(), std::string("🐝 Vrek [big] from " + from + ": map[k:]").size() + kControls / 2 * 6);
  EXPECT_EQ(big.find('\x1b'), std::string::npos);
}

TEST(PubSub, AForwardedMessageShowsTheNeighbourNotTheOrigin) {
  IoThread io;
  testing::StdoutCapture out;
  Peer a(io), b(io), c(io);
  connect(a.host, b.host);
  connect(b.host, c.host);
  // The mesh of b forms on its heartbeat; publish until c has a copy through b.
  const std::string want = "🐝 Vrek [relay] from " + b.host->id().short_text() + ": map[hop:a]";
  bool seen = false;
  for (auto until = std::chrono::steady_clock::now() + kWait;
       !seen && std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(a.ps->PublishVrekMessage("relay", core::json::Value{{"hop", "a"}}).has_value());
    seen = out.wait_line([&](const std::string& l) { return l == want; }, 300ms);
  }
  EXPECT_TRUE(seen) << out.text();
}

TEST_F(PubSubWithPeer, PublishingFromManyThreadsDeliversEveryMessageOnce) {
  // Our router learns of the raw peer's subscriptions just after connecting: probe each topic
  // until the peer has a copy.
  for (auto* sub : {r.vrek_sub.get(), r.corvelle_sub.get()}) {
    bool arrived = false;
    for (int attempt = 0; attempt < 50 && !arrived; ++attempt) {
      auto st = sub == r.vrek_sub.get() ? a.ps->PublishVrekMessage("probe", nullptr)
                                        : a.ps->PublishCorvelleMessage("probe", nullptr);
      ASSERT_TRUE(st.has_value());
      for (auto got = libp2p::pubsub::testing::next_within(*sub, 200ms); got;
           got = libp2p::pubsub::testing::next_within(*sub, 50ms)) {
        arrived = arrived || got->from == a.host->id();
      }
    }
    ASSERT_TRUE(arrived);
  }

  constexpr int kThreads = 4, kEach = 8;  // within the peer's 32-message buffer
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto st = (i % 2 == 0) ? a.ps->PublishVrekMessage("n", core::json::Value{{"id", t * 100 + i}})
                               : a.ps->PublishCorvelleMessage("n", core::json::Value{{"id", t * 100 + i}});
        if (!st) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::multiset<int> ids;
  for (auto* sub : {r.vrek_sub.get(), r.corvelle_sub.get()}) {
    for (int i = 0; i < kThreads * kEach / 2; ++i) {
      auto got = libp2p::pubsub::testing::next_within(*sub, kWait);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      auto m = decode(core::as_chars(got->data));
      ASSERT_TRUE(m.has_value());
      if (m->Type == "probe") {  // a late copy of the probes above
        --i;
        continue;
      }
      ids.insert(static_cast<int>(m->Data["id"].get<double>()));
    }
  }
  std::multiset<int> want;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) want.insert(t * 100 + i);
  EXPECT_EQ(ids, want);
}

// A meta-discussion handler may drop the last owner of the messaging object: the loop it runs
// on reads nothing freed, and the object closes: later messages are neither printed nor handled.
TEST_F(PubSubWithPeer, AHandlerMayDropTheLastOwner) {
  std::shared_ptr<PubSub> holder = std::move(a.ps);
  std::weak_ptr<PubSub> watch = holder;
  std::atomic<int> handled = 0;
  holder->SetCorvelleMessageHandler([&holder, &handled](const Message&, const PeerId&) {
    holder.reset();
    ++handled;
  });
  r.publish(*r.corvelle, r.envelope("drop", nullptr));
  ASSERT_TRUE(eventually([&] { return handled.load() == 1; }));
  EXPECT_TRUE(watch.expired());
  r.publish(*r.vrek, r.envelope("after", nullptr));
  r.publish(*r.corvelle, r.envelope("after", nullptr));
  EXPECT_FALSE(
      out.wait_line([](const std::string& l) { return l.find("after") != std::string::npos; }, 500ms))
      << out.text();
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(PubSubWithPeer, AfterCloseNothingIsReceivedAndPublishingFails) {
  r.publish(*r.vrek, r.envelope("before", nullptr));
  ASSERT_TRUE(has_line(out, "🐝 Vrek [before] from " + r.node.id().short_text() + ": map[]"));

  EXPECT_TRUE(a.ps->Close().has_value());
  EXPECT_FALSE(a.ps->PublishVrekMessage("after", nullptr).has_value());
  EXPECT_FALSE(a.ps->PublishCorvelleMessage("after", nullptr).has_value());
  EXPECT_TRUE(a.ps->Close().has_value());
  r.publish(*r.vrek, r.envelope("after", nullptr));
  r.publish(*r.corvelle, r.envelope("after", nullptr));
  // Bounded: give a message that slipped through the time to be printed.
  EXPECT_FALSE(
      out.wait_line([](const std::string& l) { return l.find("after") != std::string::npos; }, 500ms))
      << out.text();
}

}  // namespace
}  // namespace vrek::messaging
