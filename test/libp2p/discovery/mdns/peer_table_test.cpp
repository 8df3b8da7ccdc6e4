// test/libp2p/discovery/mdns/peer_table_test.cpp: what browsing reports from received answers:
// once per instance while its records live, grouped by peer, never ourselves or junk.
#include "libp2p/discovery/mdns/peer_table.hpp"

#include <gtest/gtest.h>

#include "libp2p/discovery/mdns/records.hpp"

namespace vrek::libp2p::discovery::mdns {
namespace {

using namespace std::chrono_literals;

// Feeds hand-built DNS messages to a PeerTable and checks which peers it reports, then checks the
// records this node announces and the queries it answers. A PTR record names an instance and a TXT
// record of that name carries its addresses, so a report needs both. The current time is an
// argument, which lets the tests cross lifetimes of minutes without sleeping. The table keeps its
// entries and counters between calls, so the order of the calls inside a test is part of what is
// tested.
constexpr std::string_view kService = "vrek-peer-discovery.local";

// Initialises libsodium itself because the fixture calls it from member initialisers, before any
// test body runs.
crypto::PeerId new_id() {
  crypto::ensure_sodium();
  return crypto::PeerId::from_public_key(crypto::KeyPair::generate().public_key());
}

// The record is named after the service and points at the instance, label.service. A TTL of 0
// makes it a goodbye, and another service name makes it an answer that the table should not care
// about.
Record ptr(std::string_view label, std::uint32_t ttl = 120, std::string_view service = kService) {
  Record r;
  r.name = std::string(service);
  r.type = kTypePtr;
  r.ttl = ttl;
  r.data = PtrData{std::string(label) + "." + std::string(service)};
  return r;
}

// Named after the instance, so it matches the target of ptr() with the same label.
Record txt(std::string_view label, std::vector<std::string> strings, std::uint32_t ttl = 120) {
  Record r;
  r.name = std::string(label) + "." + std::string(kService);
  r.type = kTypeTxt;
  r.ttl = ttl;
  r.data = TxtData{std::move(strings)};
  return r;
}

std::string dnsaddr(std::string_view addr, const crypto::PeerId& id) {
  return "dnsaddr=" + std::string(addr) + "/p2p/" + id.to_base58();
}

Message response(std::vector<Record> answers, std::vector<Record> additionals = {}) {
  Message m;
  m.flags = kFlagResponse;
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  return m;
}

// Every test gets a fresh table with new identities. The member order matters: the table is built
// from self, which therefore has to be declared before it.
struct TableTest : ::testing::Test {
  crypto::PeerId self = new_id();
  crypto::PeerId peer = new_id();
  PeerTable table{std::string(kService), "mine." + std::string(kService), self};
  Clock::time_point t0 = Clock::now();
};

TEST_F(TableTest, ReportsOncePerLifetimeAndAgainAfterExpiryOrWithdrawal) {
  Message m = response({ptr("peer1"), txt("peer1", {dnsaddr("/ip4/127.0.0.1/tcp/4001", peer),
                                                    dnsaddr("/ip4/10.0.0.2/tcp/4001", peer)})});
  auto found = table.ingest(m, t0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, peer);
  // Without the /p2p/ part, and loopback last so that a dial starts with the LAN address.
  ASSERT_EQ(found[0].addrs.size(), 2u);
  EXPECT_EQ(found[0].addrs[0].to_string(), "/ip4/10.0.0.2/tcp/4001");
  EXPECT_EQ(found[0].addrs[1].to_string(), "/ip4/127.0.0.1/tcp/4001");
  EXPECT_TRUE(table.ingest(m, t0 + 60s).empty());  // refreshed, not new
  // The TTL is 120 seconds and the second ingest came at 60, so the entry lives until 180: still
  // there at 179, gone at exactly 180.
  table.expire(t0 + 179s);
  EXPECT_EQ(table.size(), 1u);  // the refresh moved the expiry
  table.expire(t0 + 180s);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.ingest(m, t0 + 181s).size(), 1u);
  // Goodbye: TTL 0 drops it at once; the next announcement is a new report.
  EXPECT_TRUE(table.ingest(response({ptr("peer1", 0)}), t0 + 182s).empty());
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.ingest(m, t0 + 183s).size(), 1u);
  // One entry left by goodbye and one by running out. The entry from the last ingest is still live
  // and counts as neither.
  EXPECT_EQ(table.counters().withdrawn, 1u);
  EXPECT_EQ(table.counters().expired, 1u);
}

// js-libp2p puts the TXT records among the answers, the libp2p document among the additional
// records; names may differ in case; strings are grouped by the peer they name.
TEST_F(TableTest, GroupsStringsByPeerWhereverTheTxtRecordsAre) {
  crypto::PeerId other = new_id();
  // The PTR is in one section and the TXT records in another, with the label in different case.
  // Four strings name two peers, so one instance gives two reports.
  Message m =
      response({ptr("MixedCase")},
               {txt("mixedcase", {dnsaddr("/ip4/10.0.0.2/tcp/1", peer), dnsaddr("/ip6/fd00::2/tcp/1", peer),
                                  dnsaddr("/ip4/10.0.0.3/tcp/2", other)}),
                txt("mixedcase", {dnsaddr("/ip4/10.0.0.2/tcp/1", peer)})});
  auto found = table.ingest(m, t0);
  ASSERT_EQ(found.size(), 2u);
  // The order of the reports is not fixed, so each is recognised by its ID.
  for (const auto& f : found) {
    if (f.id == peer) {
      EXPECT_EQ(f.addrs.size(), 2u);  // the repeated string counted once
    } else {
      EXPECT_EQ(f.id, other);
      EXPECT_EQ(f.addrs.size(), 1u);
    }
  }
}

TEST_F(TableTest, IgnoresOurselvesOtherServicesAndJunkStrings) {
  struct Case {
    const char* what;
    Message m;
  };
  // All cases run against the same table. The first is recognised by its instance name, whatever
  // the case of the letters, and the second by the peer ID in the address, although its label is
  // unknown.
  std::vector<Case> cases = {
      {"our own instance", response({ptr("MINE"), txt("mine", {dnsaddr("/ip4/10.0.0.2/tcp/1", peer)})})},
      {"our own identity", response({ptr("a"), txt("a", {dnsaddr("/ip4/10.0.0.2/tcp/1", self)})})},
      {"another service",
       response({ptr("b", 120, "_p2p._udp.local"), txt("b", {dnsaddr("/ip4/10.0.0.2/tcp/1", peer)})})},
      {"TXT without a PTR", response({txt("c", {dnsaddr("/ip4/10.0.0.2/tcp/1", peer)})})},
      {"strings that are not addresses",
       response({ptr("d"),
                 txt("d", {"dnsaddr=", "dnsaddr=/ip4/999.0.0.1/tcp/1/p2p/" + peer.to_base58(),
                           "dnsaddr=/ip4/10.0.0.2/tcp/1", "addr=/ip4/10.0.0.2/tcp/1/p2p/" + peer.to_base58(),
                           "dnsaddr=/ip4/10.0.0.2/tcp/1/p2p/notapeer", ""})})},
      {"TXT with TTL 0", response({ptr("e"), txt("e", {dnsaddr("/ip4/10.0.0.2/tcp/1", peer)}, 0)})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(table.ingest(c.m, t0).empty());
  }
  // The counter only covers strings that were examined and refused. Those of our own instance, of
  // the other service, of the TXT without a PTR and of the TXT with TTL 0 are not among the seven.
  EXPECT_EQ(table.counters().ignored_strings, 7u);  // our identity once, the junk six times
}

TEST_F(TableTest, KnownAnswersCarryOnlyRecordsWithMostOfTheirLifeLeft) {
  table.ingest(response({ptr("p"), txt("p", {dnsaddr("/ip4/10.0.0.2/tcp/1", peer)})}), t0);
  // The TTL in a known answer is what remains, 120 - 20 = 100, not the original value.
  auto early = table.known_answers(t0 + 20s);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].ttl, 100u);
  EXPECT_EQ(std::get<PtrData>(early[0].data).target, "p." + std::string(kService));
  // At 31 seconds 89 of 120 are left and the record is no longer listed. A responder that saw it
  // listed would stay silent, and the entry would then run out without a refresh.
  EXPECT_TRUE(table.known_answers(t0 + 31s).empty());  // asked again, so that it is refreshed
}

TEST_F(TableTest, TableAndReportsAreBounded) {
  // Two separate limits are at work: five instances may be stored, and three reports may be made
  // at once, with one more allowed per second.
  TableLimits limits;
  limits.max_instances = 5;
  limits.report_burst = 3;
  limits.reports_per_second = 1;
  PeerTable small(std::string(kService), "mine." + std::string(kService), self, limits);
  Message flood = response({});
  for (int i = 0; i < 50; ++i) {
    // A new identity for each label, so that no two answers can be merged into one peer.
    auto id = new_id();
    flood.answers.push_back(ptr("f" + std::to_string(i)));
    flood.answers.push_back(txt("f" + std::to_string(i), {dnsaddr("/ip4/10.0.0.2/tcp/1", id)}));
  }
  // Of 50 instances, 5 fit and 45 are dropped. Of the 5 stored, 3 use up the burst and 2 are held
  // back, but they stay in the table.
  EXPECT_EQ(small.ingest(flood, t0).size(), 3u);
  EXPECT_EQ(small.size(), 5u);
  EXPECT_EQ(small.counters().dropped_table_full, 45u);
  EXPECT_EQ(small.counters().dropped_rate_limited, 2u);
  // Two seconds later the held-back peers are reported at their next answer.
  EXPECT_EQ(small.ingest(flood, t0 + 2s).size(), 2u);
}

// Instances from `source` named <prefix>0.. <prefix>n-1, one fresh peer each.
Message instances(const std::string& prefix, int n) {
  Message m = response({});
  for (int i = 0; i < n; ++i) {
    m.answers.push_back(ptr(prefix + std::to_string(i)));
    m.answers.push_back(txt(prefix + std::to_string(i), {dnsaddr("/ip4/10.0.0.2/tcp/1", new_id())}));
  }
  return m;
}

// One source holds at most its share; when the table is full, a source holding fewer takes
// the place of the largest holder's least recently heard instance, so newcomers always get in.
TEST_F(TableTest, FairPerSourceAndTheFloodingSourceMakesRoom) {
  TableLimits limits;
  limits.max_instances = 6;
  limits.max_instances_per_source = 4;
  PeerTable fair(std::string(kService), "mine." + std::string(kService), self, limits);
  const std::string flooder = "10.0.0.66";
  // The flood's first four are at the bound, the rest past it.
  EXPECT_EQ(fair.ingest(instances("old", 4), t0, flooder).size(), 4u);
  EXPECT_EQ(fair.ingest(instances("new", 6), t0 + 1s, flooder).size(), 0u);
  EXPECT_EQ(fair.size(), 4u);
  EXPECT_EQ(fair.counters().dropped_source_full, 6u);
  // Two honest sources fill the table, a third finds it full and still gets in.
  EXPECT_EQ(fair.ingest(instances("b", 1), t0 + 2s, "10.0.0.2").size(), 1u);
  EXPECT_EQ(fair.ingest(instances("c", 1), t0 + 2s, "10.0.0.3").size(), 1u);
  EXPECT_EQ(fair.ingest(instances("d", 1), t0 + 3s, "10.0.0.4").size(), 1u);
  EXPECT_EQ(fair.size(), 6u);
  EXPECT_EQ(fair.counters().evicted, 1u);
  // A source that holds as many as the largest holder does not push it out.
  EXPECT_EQ(fair.ingest(instances("e", 3), t0 + 5s, "10.0.0.5").size(), 1u);
  EXPECT_EQ(fair.size(), 6u);
  EXPECT_GE(fair.counters().dropped_table_full, 1u);
}

// One source's reports are limited apart from the shared limit: a flood from it leaves
// reports for the others.
TEST_F(TableTest, ReportsAreLimitedPerSource) {
  const TableLimits limits;
  const auto burst = static_cast<std::size_t>(limits.source_report_burst);
  const std::string flooder = "10.0.0.66";
  EXPECT_EQ(table.ingest(instances("f", static_cast<int>(burst)), t0, flooder).size(), burst);
  // The same instances with a fresh peer each: past the burst.
  EXPECT_TRUE(table.ingest(instances("f", static_cast<int>(burst)), t0, flooder).empty());
  EXPECT_EQ(table.counters().dropped_rate_limited, burst);
  EXPECT_EQ(table.ingest(instances("h", 1), t0, "10.0.0.2").size(), 1u);
  // A second later the flooder gets one more.
  EXPECT_EQ(table.ingest(instances("f", static_cast<int>(burst)), t0 + 1s, flooder).size(), 1u);
}

// A peer whose report could not be taken is reported again at its next answer, once.
TEST_F(TableTest, ReportAgainReportsAtTheNextAnswer) {
  Message m = response({ptr("peer1"), txt("peer1", {dnsaddr("/ip4/10.0.0.2/tcp/4001", peer)})});
  ASSERT_EQ(table.ingest(m, t0).size(), 1u);
  EXPECT_TRUE(table.ingest(m, t0 + 1s).empty());
  table.report_again(peer);
  auto again = table.ingest(m, t0 + 2s);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id, peer);
  EXPECT_TRUE(table.ingest(m, t0 + 3s).empty());
}

TEST(MdnsRecords, AnnouncesEveryIpAddressWithOurIdentity) {
  auto self = new_id();
  std::vector<multiaddr::Multiaddr> addrs;
  for (const std::string& text : std::vector<std::string>{
           "/ip4/127.0.0.1/tcp/4001", "/ip6/fd00::1/tcp/4001", "/ip4/10.0.0.1/tcp/4001",
           "/ip4/10.0.0.1/udp/4001/quic-v1", "/ip4/10.0.0.1/tcp/1/p2p/" + self.to_base58() + "/p2p-circuit",
           "/dns4/example.com/tcp/1"}) {
    addrs.push_back(multiaddr::Multiaddr::parse(text).value());
  }
  auto r = make_local_records(kService, "label", self, addrs);
  ASSERT_TRUE(r);
  std::string suffix = "/p2p/" + self.to_base58();
  // Loopback moves to the end although it was given first; the others keep their order. The relay
  // address is left out although it starts with an IP, and so is the DNS name, which has none.
  EXPECT_EQ(r->txt, (std::vector<std::string>{"dnsaddr=/ip6/fd00::1/tcp/4001" + suffix,
                                              "dnsaddr=/ip4/10.0.0.1/tcp/4001" + suffix,
                                              "dnsaddr=/ip4/10.0.0.1/udp/4001/quic-v1" + suffix,
                                              "dnsaddr=/ip4/127.0.0.1/tcp/4001" + suffix}));
  EXPECT_EQ(r->ip4, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_TRUE(r->ip6.has_value());
  EXPECT_EQ(r->instance, "label.vrek-peer-discovery.local");
  EXPECT_EQ(r->host, "label.local");
  auto none =
      make_local_records(kService, "label", self, {multiaddr::Multiaddr::parse("/dns4/a.b/tcp/1").value()});
  // With no usable address the call fails, so that an instance nobody could dial is not announced.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "didn't find any IP addresses");
  EXPECT_EQ(service_name_for("vrek-peer-discovery"), "vrek-peer-discovery.local");
  // Labels are random, so one draw would say little about the limits. The character check also
  // rules out dots and backslashes, which would split the label or need escaping in a DNS name.
  for (int i = 0; i < 50; ++i) {
    auto label = random_instance_label();
    EXPECT_GE(label.size(), kMinInstanceLength);
    EXPECT_LE(label.size(), kMaxInstanceLength);
    EXPECT_EQ(label.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  }
}

// Queries that we answer, and those we stay silent on (known-answer suppression).
TEST(MdnsRecords, AnswersQueriesForUsUnlessTheQuerierKnowsTheAnswer) {
  LocalRecords local;
  local.service = std::string(kService);
  local.instance = "me." + local.service;
  local.host = "me.local";
  auto q = [](std::string name, std::uint16_t type) {
    Message m;
    m.questions.push_back(Question{std::move(name), type});
    return m;
  };
  // The result is a set of flags for the answers to send, and 0 means silence. Names match without
  // regard to case, as DNS requires.
  EXPECT_EQ(answers_wanted(local, q("VREK-peer-discovery.local", kTypePtr)), unsigned{kAnswerService});
  EXPECT_EQ(answers_wanted(local, q("_p2p._udp.local", kTypePtr)), 0u);
  EXPECT_EQ(answers_wanted(local, q(std::string(kServicesMetaName), kTypePtr)), unsigned{kAnswerMetaQuery});
  EXPECT_EQ(answers_wanted(local, q("me.vrek-peer-discovery.local", kTypeTxt)), unsigned{kAnswerService});
  // A question for the host name is answered with the full service records, even though no IPv6
  // address is set here.
  EXPECT_EQ(answers_wanted(local, q("me.local", kTypeAaaa)), unsigned{kAnswerService});
  Message known = q(local.service, kTypePtr);
  // 60 is exactly half of our TTL of 120, and that is still enough to suppress the answer.
  known.answers.push_back(ptr("me", 60));
  EXPECT_EQ(answers_wanted(local, known), 0u);
  known.answers[0].ttl = 59;  // less than half our TTL left: answered, so it is refreshed
  EXPECT_EQ(answers_wanted(local, known), unsigned{kAnswerService});
  // The service PTR comes last among the answers' PTRs (js-libp2p keeps the last one).
  Message both = make_response(local, kAnswerService | kAnswerMetaQuery, 120);
  const Record* last_ptr = nullptr;
  for (const auto& a : both.answers) {
    // Overwrites on every PTR, so the pointer ends at the last one, as a reader that keeps only
    // one would see it.
    if (a.type == kTypePtr) last_ptr = &a;
  }
  ASSERT_NE(last_ptr, nullptr);
  EXPECT_EQ(last_ptr->name, local.service);
}

}  // namespace
}  // namespace vrek::libp2p::discovery::mdns
