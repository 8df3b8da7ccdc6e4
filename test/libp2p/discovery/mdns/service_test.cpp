// test/libp2p/discovery/mdns/service_test.cpp: the mDNS service between namespaces of a lab
// bridge: discovery both ways, withdrawal, IPv6 only, other service names, links that come
// up later, and hostile traffic (query floods, junk packets, answer floods).
#include "libp2p/discovery/mdns/service.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "core/bytes.hpp"
#include "libp2p/discovery/mdns_node.hpp"

namespace vrek::testing {
namespace {

using namespace std::chrono_literals;
using core::Bytes;

TEST(MdnsService, TwoNodesFindEachOtherWithTheirAddresses) {
  NetnsLab lab(2);
  VREK_REQUIRE_LAB(lab);
  MdnsNode a(lab.ns(0)), b(lab.ns(1));
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(a.found().wait_for(b.id(), 5s));
  ASSERT_TRUE(b.found().wait_for(a.id(), 5s));
  auto reports = a.found().all();
  bool has_lan_address = false;
  for (const auto& addr : reports.at(0).addrs) {
    EXPECT_FALSE(addr.has(libp2p::multiaddr::kP2p)) << addr.to_string();
    has_lan_address |= addr.to_string().starts_with("/ip4/" + lab.ip4(1) + "/tcp/");
  }
  EXPECT_TRUE(has_lan_address);
  // Reported once while the records live, however many answers and queries follow.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(a.found().count(b.id()), 1u);
  EXPECT_EQ(b.found().count(a.id()), 1u);
  EXPECT_EQ(a.found().count(a.id()), 0u);
}

// A node that closes sends its records with TTL 0: the others drop it at once and do not report
// it again; when it comes back (new instance), it is reported anew.
TEST(MdnsService, WithdrawnNodeIsDroppedAndReportedAgainWhenBack) {
  NetnsLab lab(2);
  VREK_REQUIRE_LAB(lab);
  MdnsNode a(lab.ns(0)), b(lab.ns(1));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(a.found().wait_for(b.id(), 5s));
  b.close();
  // Withdrawal is immediate, not at the end of the 120 s lifetime.
  auto withdrawn = [&] { return a.counters().table.withdrawn; };
  for (int i = 0; i < 50 && withdrawn() == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(withdrawn(), 1u);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(a.found().count(b.id()), 1u);
  ASSERT_TRUE(b.restart());
  EXPECT_TRUE(a.found().wait_for(b.id(), 5s, 2));
}

// Our node in namespace 0 and a raw socket in namespace 1 that plays the other peer.
class MdnsAgainstRaw : public ::testing::Test {
 protected:
  void SetUp() override {
    VREK_REQUIRE_LAB(lab);
    a.emplace(lab.ns(0));
    ASSERT_TRUE(a->start());
    raw.emplace(lab.ns(1));
    ASSERT_TRUE(raw->ok());
  }
  NetnsLab lab{2};
  std::optional<MdnsNode> a;
  std::optional<RawMdns> raw;
};

// Records are dropped when their TTL runs out, and a later answer reports the peer again.
TEST_F(MdnsAgainstRaw, ExpiredRecordsAreDroppedAndTheNextAnswerReportsAgain) {
  auto id = random_peer_id();
  auto announce =
      fake_announcement("vrek-peer-discovery.local", "shortlived", id, {"/ip4/10.77.0.2/tcp/4001"}, 2);
  ASSERT_TRUE(raw->send(announce));
  ASSERT_TRUE(a->found().wait_for(id, 3s));
  ASSERT_TRUE(raw->send(announce));  // a refresh within the lifetime reports nothing
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(a->found().count(id), 1u);
  EXPECT_GE(a->counters().table.expired, 1u);
  ASSERT_TRUE(raw->send(announce));
  EXPECT_TRUE(a->found().wait_for(id, 3s, 2));
}

TEST(MdnsService, Ipv6OnlyLinksWork) {
  NetnsLab lab(2, {.ip4 = false, .ip6 = true});
  VREK_REQUIRE_LAB(lab);
  MdnsNode a(lab.ns(0), "vrek-peer-discovery.local", {}, {"/ip6/::/tcp/0"});
  MdnsNode b(lab.ns(1), "vrek-peer-discovery.local", {}, {"/ip6/::/tcp/0"});
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(a.found().wait_for(b.id(), 5s));
  ASSERT_TRUE(b.found().wait_for(a.id(), 5s));
  bool ula = false;
  auto reports = a.found().all();
  for (const auto& addr : reports.at(0).addrs) ula |= addr.to_string().starts_with("/ip6/fd00:77::2/tcp/");
  EXPECT_TRUE(ula);
  EXPECT_EQ(a.counters().links, 1u);  // eth0 over IPv6; loopback is left out
}

// A node started while its only LAN link is missing (loopback alone) joins the link when it
// appears, without a restart, and browses it at once; it follows the link down and up again.
TEST(MdnsService, LinkThatAppearsLaterIsJoined) {
  NetnsLab lab(1, {.ip4 = true, .ip6 = true, .loopback_multicast = true});
  VREK_REQUIRE_LAB(lab);
  int late = lab.add_unwired_node();
  ASSERT_TRUE(lab.ok()) << lab.error();
  MdnsNode a(lab.ns(0)), b(lab.ns(late));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());  // on loopback only
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(a.found().count(b.id()), 0u);
  ASSERT_TRUE(lab.wire(late)) << lab.error();
  EXPECT_TRUE(a.found().wait_for(b.id(), 8s));
  EXPECT_TRUE(b.found().wait_for(a.id(), 8s));
  EXPECT_EQ(b.counters().links, 2u);  // eth0 for both families; loopback dropped
  // The link goes away and comes back: loopback stands in, then eth0 again, no restart.
  auto joined_to = [&](const std::string& name) {
    for (int i = 0; i < 50; ++i) {
      if (b.counters().interfaces == std::vector<std::string>{name}) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  EXPECT_TRUE(joined_to("eth0"));
  ASSERT_TRUE(lab.set_link(late, false)) << lab.error();
  EXPECT_TRUE(joined_to("lo"));
  ASSERT_TRUE(lab.set_link(late, true)) << lab.error();
  EXPECT_TRUE(joined_to("eth0"));
}

mdns::Message service_query() { return mdns::make_query("vrek-peer-discovery.local", {}); }

std::size_t answers_from(const RawMdns::Received& r, const std::string& instance) {
  std::size_t n = 0;
  for (const auto& m : r.messages) {
    for (const auto& rec : m.answers) {
      const auto* ptr = std::get_if<mdns::PtrData>(&rec.data);
      if (m.is_response() && ptr != nullptr && ptr->target == instance && rec.ttl > 0) ++n;
    }
  }
  return n;
}

// A hostile querier: hundreds of queries a second get at most one multicast answer per second
// on the link, and one-shot queries from other ports only a bounded number of unicast answers.
TEST_F(MdnsAgainstRaw, QueryFloodGetsRateLimitedAnswers) {
  std::string instance = a->netns_host().run([&] { return a->service().instance_name(); });
  std::this_thread::sleep_for(1500ms);  // past the start-up announcements
  auto started = std::chrono::steady_clock::now();
  std::thread flood([&] {
    for (int i = 0; i < 600; ++i) {
      raw->send(service_query());
      raw->send_from_other_port(service_query());
      std::this_thread::sleep_for(5ms);
    }
  });
  auto multicast = raw->receive_for(3s);
  flood.join();
  auto unicast = raw->receive_for(200ms, true);
  // The one-shot limit: a burst of 16, then 4 a second for as long as the flood lasted.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::size_t answers = answers_from(multicast, instance);
  EXPECT_GE(answers, 2u);  // it does answer
  EXPECT_LE(answers, 5u);  // about once a second over ~3.2 s
  std::size_t unicast_answers = answers_from(unicast, instance);
  EXPECT_GE(unicast_answers, 1u);
  EXPECT_LE(unicast_answers, static_cast<std::size_t>(16 + 4 * seconds + 1));
  EXPECT_LT(unicast_answers, 600u / 4);
  EXPECT_GT(a->counters().unicast_limited, 0u);
}

Bytes hex(std::string_view h) { return core::from_hex(h); }

// Junk on the link (not DNS, truncated, looping compression, over-size) is counted and dropped,
// and the service goes on finding peers.
TEST_F(MdnsAgainstRaw, JunkPacketsAreDroppedAndDiscoveryGoesOn) {
  auto valid = mdns::encode_message(
      fake_announcement("vrek-peer-discovery.local", "junkpeer", random_peer_id(), {"/ip4/10.77.0.2/tcp/1"}));
  ASSERT_TRUE(valid);
  std::vector<Bytes> junk = {
      hex("00"),
      hex("000084000001000000000000"),                                  // a question that is not there
      hex("000084000000000100000000c00c000c0001000000780002c00c"),      // answer name points at itself
      hex("0000840000000001000000000161c00c000c00010000007800020000"),  // pointer forward
      Bytes(9100, std::byte{0}),                                        // over-size
  };
  for (std::size_t cut = 12; cut < valid->size(); cut += 7) {
    junk.emplace_back(valid->begin(), valid->begin() + static_cast<std::ptrdiff_t>(cut));
  }
  for (const auto& j : junk) ASSERT_TRUE(raw->send_bytes(j));
  std::this_thread::sleep_for(300ms);
  auto c = a->counters();
  EXPECT_EQ(c.malformed, junk.size());
  EXPECT_EQ(c.table.reported, 0u);
  MdnsNode b(lab.ns(1));
  ASSERT_TRUE(b.start());
  EXPECT_TRUE(a->found().wait_for(b.id(), 5s));
}

// An answer flood from one source naming thousands of peers fills its share of the table;
// the peers past it are counted, not kept.
TEST_F(MdnsAgainstRaw, AnswerFloodIsBounded) {
  constexpr int kPeers = 3000;
  constexpr int kPerPacket = 30;  // ~6 KB, below the 9000-byte limit
  for (int p = 0; p < kPeers / kPerPacket; ++p) {
    mdns::Message m;
    m.flags = mdns::kFlagResponse;
    for (int i = 0; i < kPerPacket; ++i) {
      auto one = fake_announcement("vrek-peer-discovery.local", "flood" + std::to_string(p * kPerPacket + i),
                                   random_peer_id(), {"/ip4/10.77.0.9/tcp/1"});
      for (auto& r : one.answers) m.answers.push_back(std::move(r));
    }
    ASSERT_TRUE(raw->send(m));
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(500ms);
  auto c = a->counters();
  std::size_t reported = a->found().all().size();
  EXPECT_EQ(c.table.reported, reported);
  // One source holds its share of the table and no more.
  const mdns::TableLimits limits;
  EXPECT_EQ(c.table.dropped_source_full, kPeers - limits.max_instances_per_source);
  EXPECT_EQ(reported, limits.max_instances_per_source);
  EXPECT_EQ(c.malformed, 0u);
}

}  // namespace
}  // namespace vrek::testing
