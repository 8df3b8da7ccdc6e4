// test/peer_discovery/mdns_test.cpp: MDNSDiscovery in lab namespaces: the start line and the name on
// the wire, start-up errors, the hand-off queue of 10, the connect loop's lines and its 10 s
// limit, peers already connected, and silence after Close.
#include "peer_discovery/mdns.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "libp2p/discovery/mdns_node.hpp"

namespace vrek::peer_discovery {
namespace {

using namespace std::chrono_literals;
using testing::MdnsNode;
using testing::NetnsHost;
using testing::NetnsLab;
using testing::RawMdns;
using testing::StdoutCapture;
namespace mdns = libp2p::discovery::mdns;

auto line_is(std::string expected) {
  return [e = std::move(expected)](const std::string& l) { return l == e; };
}
auto line_starts(std::string prefix) {
  return [p = std::move(prefix)](const std::string& l) { return l.starts_with(p); };
}

PeerAddrInfo peer_at(std::vector<std::string> addrs) {
  PeerAddrInfo pi{testing::random_peer_id(), {}};
  for (const auto& a : addrs) pi.addrs.push_back(*libp2p::multiaddr::Multiaddr::parse(a));
  return pi;
}

// A failed peer waits 30 s, then 60 s, up to 10 min; a stall makes its addresses wait too,
// for every peer that names only such addresses; success forgets it all.
TEST(ConnectBackoff, WaitsDoubleAndStallsHoldTheirAddresses) {
  using B = ConnectBackoff;
  const auto t0 = B::Clock::now();
  B backoff;
  auto refused = peer_at({"/ip4/10.0.0.2/tcp/1"});
  EXPECT_FALSE(backoff.waiting(refused, t0));
  backoff.failed(refused, false, t0);
  EXPECT_TRUE(backoff.waiting(refused, t0 + B::kFirst - 1ms));
  EXPECT_FALSE(backoff.waiting(refused, t0 + B::kFirst));
  backoff.failed(refused, false, t0 + B::kFirst);
  EXPECT_TRUE(backoff.waiting(refused, t0 + 3 * B::kFirst - 1ms));
  EXPECT_FALSE(backoff.waiting(refused, t0 + 3 * B::kFirst));
  for (int i = 0; i < 10; ++i) backoff.failed(refused, false, t0);
  EXPECT_TRUE(backoff.waiting(refused, t0 + B::kMax - 1ms));
  EXPECT_FALSE(backoff.waiting(refused, t0 + B::kMax));
  // A refusal holds only the peer: another one on the same address is tried.
  EXPECT_FALSE(backoff.waiting(peer_at({"/ip4/10.0.0.2/tcp/1"}), t0));

  auto stalled = peer_at({"/ip4/10.0.0.66/tcp/7000", "/ip4/10.0.0.66/tcp/7001"});
  backoff.failed(stalled, true, t0);
  EXPECT_TRUE(backoff.waiting(peer_at({"/ip4/10.0.0.66/tcp/7001", "/ip4/10.0.0.66/tcp/7000"}), t0));
  EXPECT_TRUE(backoff.waiting(peer_at({"/ip4/10.0.0.66/tcp/7001"}), t0 + B::kFirst - 1ms));
  // One address that does not wait is enough to be tried.
  EXPECT_FALSE(backoff.waiting(peer_at({"/ip4/10.0.0.66/tcp/7001", "/ip4/10.0.0.3/tcp/4001"}), t0));
  backoff.succeeded(stalled);
  EXPECT_FALSE(backoff.waiting(stalled, t0));
  EXPECT_FALSE(backoff.waiting(peer_at({"/ip4/10.0.0.66/tcp/7001"}), t0));
}

TEST(MDNSDiscovery, StartsUnderTheTagAndIsFoundUnderTagDotLocal) {
  struct Case {
    std::string tag, shown, wire;
  };
  for (const auto& c : {Case{"", "vrek-peer-discovery", "vrek-peer-discovery.local"},
                        Case{"lab-tag", "lab-tag", "lab-tag.local"}}) {
    SCOPED_TRACE(c.wire);
    NetnsLab lab(2);
    VREK_REQUIRE_LAB(lab);
    NetnsHost ours(lab.ns(0));
    MdnsNode other(lab.ns(1), c.wire);
    ASSERT_TRUE(ours.ok() && other.ok());
    ASSERT_TRUE(other.start());
    StdoutCapture out;
    auto d = NewMDNSDiscovery(core::Context::Background(), ours.host(), c.tag);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(out.lines().at(0), "🔍 mDNS Discovery started with service tag: " + c.shown);
    EXPECT_TRUE(other.found().wait_for(ours.host()->id(), 5s));
    EXPECT_TRUE((*d)->Close());
  }
}

TEST(MDNSDiscovery, HostWithoutListenAddressCannotStart) {
  NetnsLab lab(1);
  VREK_REQUIRE_LAB(lab);
  NetnsHost ours(lab.ns(0), {});
  ASSERT_TRUE(ours.ok());
  StdoutCapture out;
  auto d = NewMDNSDiscovery(core::Context::Background(), ours.host(), "");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "failed to start mDNS service: didn't find any IP addresses");
  EXPECT_TRUE(out.lines().empty());
}

PeerAddrInfo some_peer() { return PeerAddrInfo{testing::random_peer_id(), {}}; }

TEST(MDNSDiscovery, HandOffQueuesTenThenDropsWithALineAndIsSilentAfterCancel) {
  core::CancellableContext cc = core::WithCancel(core::Context::Background());
  mdnsNotifee n(nullptr, cc.ctx);
  std::vector<PeerAddrInfo> peers;
  peers.reserve(12);
  for (int i = 0; i < 12; ++i) peers.push_back(some_peer());
  StdoutCapture out;
  for (int i = 0; i < 11; ++i) n.HandlePeerFound(peers[static_cast<std::size_t>(i)]);
  EXPECT_EQ(n.peersChan.size(), 10u);
  EXPECT_EQ(out.lines(), std::vector<std::string>{"⚠️ Discovery channel full, skipping peer " +
                                                  peers[10].id.short_text()});
  auto first = n.peersChan.pop(cc.ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, peers[0].id);  // first in, first out
  cc.cancel();
  n.HandlePeerFound(peers[11]);
  n.HandlePeerFound(peers[11]);
  EXPECT_EQ(out.lines().size(), 1u);
  EXPECT_EQ(n.peersChan.size(), 9u);
  EXPECT_FALSE(n.peersChan.pop(cc.ctx));  // a cancelled context ends the wait even with records left
}

// A TCP listener that accepts and never answers: a dial to it hangs in the security handshake.
class SilentListener {
 public:
  explicit SilentListener(const std::string& ns) {
    testing::in_namespace(ns, [&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
        return;  // NOLINT
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);  // NOLINT: sockaddr API
      port_ = ntohs(a.sin_port);
    });
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// While the loop waits on a peer that never answers, eleven more are found at once: ten wait
// in the queue and are tried one after another in order, the eleventh is dropped with the
// queue-full line. The hanging attempt fails at the 10 s limit.
TEST(MDNSDiscovery, BusyLoopQueuesTenInOrderAndGivesUpOnASilentPeerAfterTenSeconds) {
  NetnsLab lab(2);
  VREK_REQUIRE_LAB(lab);
  NetnsHost ours(lab.ns(0));
  ASSERT_TRUE(ours.ok());
  RawMdns raw(lab.ns(1));
  SilentListener silent(lab.ns(1));
  ASSERT_TRUE(raw.ok() && silent.port() != 0);
  StdoutCapture out;
  auto d = NewMDNSDiscovery(core::Context::Background(), ours.host(), "");
  ASSERT_TRUE(d) << d.error().text();
  const std::string service = "vrek-peer-discovery.local";
  auto slow = testing::random_peer_id();
  ASSERT_TRUE(raw.send(testing::fake_announcement(
      service, "q00", slow, {"/ip4/" + lab.ip4(1) + "/tcp/" + std::to_string(silent.port())})));
  std::string slow_short = slow.short_text();
  ASSERT_TRUE(
      out.wait_line(line_is("🤝 Discovered peer " + slow_short + ", attempting connection..."), 5s));
  auto started = std::chrono::steady_clock::now();
  std::vector<libp2p::crypto::PeerId> more;
  mdns::Message burst;
  burst.flags = mdns::kFlagResponse;
  for (int i = 1; i <= 11; ++i) {
    more.push_back(testing::random_peer_id());
    char label[8];
    std::snprintf(label, sizeof label, "q%02d", i);  // reports go out in instance-name order
    auto one = testing::fake_announcement(service, label, more.back(), {"/ip4/" + lab.ip4(1) + "/tcp/1"});
    for (auto& r : one.answers) burst.answers.push_back(std::move(r));
  }
  ASSERT_TRUE(raw.send(burst));
  EXPECT_TRUE(
      out.wait_line(line_is("⚠️ Discovery channel full, skipping peer " + more[10].short_text()), 3s));
  ASSERT_TRUE(out.wait_line(line_starts("❌ Failed to connect to peer " + slow_short + ": "), 12s))
      << out.text();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
  std::string last = more[9].short_text();
  ASSERT_TRUE(out.wait_line(line_starts("❌ Failed to connect to peer " + last + ": "), 10s)) << out.text();
  // The order of the lines: each of the ten queued peers, in order, discovered then failed.
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 10; ++i) {
    expected.push_back("🤝 Discovered peer " + more[i].short_text() + ", attempting connection...");
    expected.push_back("❌ Failed to connect to peer " + more[i].short_text());
  }
  std::vector<std::string> got;
  bool after_slow = false;
  for (const auto& l : out.lines()) {
    if (l.starts_with("❌ Failed to connect to peer " + slow_short)) {
      after_slow = true;
      continue;
    }
    if (!after_slow) continue;
    got.push_back(l.starts_with("❌") ? l.substr(0, l.find(": ")) : l);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(out.count(line_starts("⚠️ Discovery channel full")), 1u);
  EXPECT_TRUE((*d)->Close());
}

// Our host in namespace 0, another node's mDNS service in namespace 1.
class OursAndAnother : public ::testing::Test {
 protected:
  void SetUp() override {
    VREK_REQUIRE_LAB(lab);
    ours.emplace(lab.ns(0));
    other.emplace(lab.ns(1));
    ASSERT_TRUE(ours->ok() && other->ok());
  }
  NetnsLab lab{2};
  std::optional<NetnsHost> ours;
  std::optional<MdnsNode> other;
};

// A flood of answers naming thousands of peers: the lines it causes stay within the report
// limit of the stack (a burst of 32, then 4 a second), each peer at most twice (found, and
// then tried or dropped), never a line per packet.
TEST(MDNSDiscovery, AnswerFloodPrintsABoundedNumberOfLines) {
  NetnsLab lab(2);
  VREK_REQUIRE_LAB(lab);
  NetnsHost ours(lab.ns(0));
  RawMdns raw(lab.ns(1));
  ASSERT_TRUE(ours.ok() && raw.ok());
  StdoutCapture out;
  auto d = NewMDNSDiscovery(core::Context::Background(), ours.host(), "");
  ASSERT_TRUE(d);
  auto start = std::chrono::steady_clock::now();
  constexpr int kPackets = 100, kPerPacket = 30;
  for (int p = 0; p < kPackets; ++p) {
    mdns::Message m;
    m.flags = mdns::kFlagResponse;
    for (int i = 0; i < kPerPacket; ++i) {
      auto one =
          testing::fake_announcement("vrek-peer-discovery.local", "f" + std::to_string(p * kPerPacket + i),
                                     testing::random_peer_id(), {"/ip4/" + lab.ip4(1) + "/tcp/1"});
      for (auto& r : one.answers) m.answers.push_back(std::move(r));
    }
    ASSERT_TRUE(raw.send(m));
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE((*d)->Close());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto reports_bound = static_cast<std::size_t>(32 + 4 * seconds + 1);
  std::size_t found = out.count(line_starts("🤝")) + out.count(line_starts("⚠️"));
  EXPECT_GE(out.count(line_starts("⚠️ Discovery channel full")), 1u);
  EXPECT_LE(found, reports_bound);
  EXPECT_LE(out.lines().size(), 1 + 2 * reports_bound);
}

// A peer that connected to us before we found it is skipped without a line.
TEST_F(OursAndAnother, PeerAlreadyConnectedIsSkippedSilently) {
  auto addrs = libp2p::host::blocking::addresses(ours->host());
  ASSERT_TRUE(
      libp2p::host::blocking::connect(other->host(), core::Context::Background(), ours->host()->id(), addrs));
  ASSERT_TRUE(other->start());
  StdoutCapture out;
  auto d = NewMDNSDiscovery(core::Context::Background(), ours->host(), "");
  ASSERT_TRUE(d);
  ASSERT_TRUE(other->found().wait_for(ours->host()->id(), 5s));
  std::this_thread::sleep_for(2s);  // our side has had its answers by now
  EXPECT_EQ(out.count(line_starts("🤝")), 0u) << out.text();
  EXPECT_TRUE((*d)->Close());
}

// A peer whose connection closed (a keepalive that gave up, a partition) is dialled again at
// its next answer: its record has not changed, so nothing else would report it.
TEST_F(OursAndAnother, APeerWhoseConnectionClosedIsDialledAgain) {
  ASSERT_TRUE(other->start());
  StdoutCapture out;
  auto d = NewMDNSDiscovery(core::Context::Background(), ours->host(), "");
  ASSERT_TRUE(d);
  const std::string connected = "✅ Successfully connected to peer " + other->id().short_text();
  ASSERT_TRUE(out.wait_line(line_starts(connected), 10s));
  ASSERT_TRUE(libp2p::host::blocking::run(ours->host(), [&](libp2p::host::Host& h) { h.disconnect(other->id()); }));
  const auto until = std::chrono::steady_clock::now() + 70s;
  while (out.count(line_starts(connected)) < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(out.count(line_starts(connected)), 2u) << out.text();
  EXPECT_TRUE((*d)->Close());
}

// Close withdraws our records (the other side drops us at once) and no line follows it.
TEST_F(OursAndAnother, CloseWithdrawsAndNothingIsPrintedAfterwards) {
  ASSERT_TRUE(other->start());
  StdoutCapture out;
  auto d = NewMDNSDiscovery(core::Context::Background(), ours->host(), "");
  ASSERT_TRUE(d);
  ASSERT_TRUE(
      out.wait_line(line_starts("✅ Successfully connected to peer " + other->id().short_text()), 10s));
  ASSERT_TRUE(other->found().wait_for(ours->host()->id(), 5s));
  EXPECT_TRUE((*d)->Close());
  EXPECT_TRUE((*d)->Close());  // idempotent
  std::size_t lines = out.lines().size();
  for (int i = 0; i < 30 && other->counters().table.withdrawn == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(other->counters().table.withdrawn, 1u);
  // A new peer announcing itself now is heard by nobody here.
  RawMdns raw(lab.ns(1));
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.send(testing::fake_announcement(
      "vrek-peer-discovery.local", "late", testing::random_peer_id(), {"/ip4/" + lab.ip4(1) + "/tcp/1"})));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(out.lines().size(), lines) << out.text();
}

}  // namespace
}  // namespace vrek::peer_discovery
