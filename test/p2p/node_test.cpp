// test/p2p/node_test.cpp: the peer node: listen addresses, identity, peers, status text, close.
#include "p2p/node.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "netns.hpp"

namespace vrek::p2p {
namespace {

using namespace std::chrono_literals;

// Keeps the order of the addresses, so a failure prints them as the node reported them.
std::vector<std::string> texts(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

// The values are written out here, so a changed default fails until this list changes with it.
TEST(P2PConfig, DefaultsAreTheNodesOwn) {
  Config c = DefaultConfig();
  // Port 0 leaves the choice to the system, and the two wildcard addresses cover every interface
  // for IPv4 and IPv6.
  EXPECT_EQ(c.ListenAddresses, (std::vector<std::string>{"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0"}));
  EXPECT_EQ(c.NetworkID, "vrek-network");
  EXPECT_TRUE(c.EnableMDNS);
  EXPECT_EQ(c.MDNSServiceTag, "vrek-peer-discovery");
  EXPECT_EQ(c.MaxConnections, 50);
  EXPECT_EQ(c.MaxPeersPerIP, 3);
  EXPECT_EQ(c.ConnectionTimeout, 30s);
  EXPECT_TRUE(c.EnableSecurity);
  EXPECT_TRUE(c.EnablePubsub);
  EXPECT_EQ(c.VrekTopic, "vrek/coordination/v1");
  EXPECT_EQ(c.CorvelleTopic, "corvelle/meta-discussion/v1");
  EXPECT_EQ(c.MessageValidationTime, 10s);
}

TEST(P2PNode, DefaultsListenOnOneSystemPortPerAddressFamily) {
  // The skip returns from the test body, so it has to stand before NewNode, which with the
  // defaults listens on all interfaces.
  VREK_REQUIRE_PRIVATE_NETNS();
  auto node = NewNode(core::Context::Background());
  ASSERT_TRUE(node.has_value()) << node.error().text();
  auto addrs = texts((*node)->Addresses());
  std::regex v4(R"(/ip4/127\.0\.0\.1/tcp/([1-9]\d*))");
  std::regex v6(R"(/ip6/::1/tcp/([1-9]\d*))");
  int n4 = 0, n6 = 0;
  // regex_match takes the whole text, and its bool adds 0 or 1 to the count.
  for (const auto& a : addrs) {
    n4 += std::regex_match(a, v4);
    n6 += std::regex_match(a, v6);
    EXPECT_EQ(a.find("p2p-circuit"), std::string::npos) << a;
  }
  // Only loopback is up in the test's namespace.
  EXPECT_EQ(n4, 1) << ::testing::PrintToString(addrs);
  // IPv6 may be switched off on the machine, so none is accepted as well, but never two.
  EXPECT_LE(n6, 1) << ::testing::PrintToString(addrs);
  EXPECT_EQ((*node)->ConnectedPeers(), 0);
  std::string id = (*node)->ID().to_base58();
  // The ID of an Ed25519 key is 38 bytes whose first six are the same for every key, which gives
  // 52 base58 characters beginning with 12D3KooW.
  EXPECT_EQ(id.size(), 52u);
  EXPECT_EQ(id.rfind("12D3KooW", 0), 0u);
  EXPECT_TRUE((*node)->Close().has_value());
  EXPECT_TRUE((*node)->Close().has_value());  // idempotent
}

TEST(P2PNode, ServesRelayHopOnlyWhenAsked) {
  VREK_REQUIRE_PRIVATE_NETNS();
  // The same checks run with the service off and on, so the flag itself is the expected answer for
  // the hop protocol.
  for (bool relay : {false, true}) {
    auto node = NewNode(core::Context::Background(), {[relay](Config& c) { c.RelayService = relay; }});
    ASSERT_TRUE(node.has_value()) << node.error().text();
    auto protocols = libp2p::host::blocking::call((*node)->Host(), [](libp2p::host::Host& h) { return h.protocols(); });
    auto has = [&](std::string_view id) { return std::find(protocols.begin(), protocols.end(), id) != protocols.end(); };
    EXPECT_EQ(has("/libp2p/circuit/relay/0.2.0/hop"), relay);
    // A peer reached through a relay answers on stop, so it is there whether or not this node
    // relays for others.
    EXPECT_TRUE(has("/libp2p/circuit/relay/0.2.0/stop"));
  }
}

// An empty list is a valid setting and not an error: the node has no addresses, yet it can open
// connections to others.
TEST(P2PNode, EmptyListenListListensNowhereButCanDial) {
  VREK_REQUIRE_PRIVATE_NETNS();
  auto listener =
      NewNode(core::Context::Background(), {[](Config& c) { c.ListenAddresses = {"/ip4/127.0.0.1/tcp/0"}; }});
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  auto dialer = NewNode(core::Context::Background(), {[](Config& c) { c.ListenAddresses.clear(); }});
  ASSERT_TRUE(dialer.has_value()) << dialer.error().text();
  EXPECT_TRUE((*dialer)->Addresses().empty());

  // The call returns once the dialer's side is connected, so the dialer's counts can be checked
  // without waiting; the listener's cannot.
  auto st = libp2p::host::blocking::connect((*dialer)->Host(), core::Context::Background(), (*listener)->ID(),
                                            (*listener)->Addresses());
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ((*dialer)->ConnectedPeers(), 1);
  ASSERT_EQ((*dialer)->Peers().size(), 1u);
  EXPECT_EQ((*dialer)->Peers()[0], (*listener)->ID());
  // The listener sees the connection once its side of the upgrade is done.
  for (int i = 0; i < 200 && (*listener)->ConnectedPeers() == 0; ++i) std::this_thread::sleep_for(10ms);
  // The loop above gives up after 200 rounds of 10 ms, about 2 s, and this check then reports the
  // missing connection.
  EXPECT_EQ((*listener)->ConnectedPeers(), 1);
  EXPECT_EQ(libp2p::host::blocking::connectedness((*dialer)->Host(), (*listener)->ID()),
            libp2p::host::Connectedness::kConnected);
}

// The first option replaces the list and the next two append to it, so the order leaves one good
// address followed by two bad ones. The error names /ip4/not-an-ip/tcp/0, the first bad one in the
// list, and not /garbage.
TEST(P2PNode, OptionsApplyInOrderAndAnUnparsableAddressFails) {
  auto node = NewNode(core::Context::Background(),
                      {[](Config& c) { c.ListenAddresses = {"/ip4/127.0.0.1/tcp/0"}; },
                       [](Config& c) { c.ListenAddresses.push_back("/ip4/not-an-ip/tcp/0"); },
                       [](Config& c) { c.ListenAddresses.push_back("/garbage"); }});
  ASSERT_FALSE(node.has_value());
  const std::string prefix = "invalid listen address /ip4/not-an-ip/tcp/0: ";
  EXPECT_EQ(node.error().text().rfind(prefix, 0), 0u) << node.error().text();
  // Something must follow the prefix, namely the reason the address was refused, and the
  // underlying error stays reachable as the cause.
  EXPECT_GT(node.error().text().size(), prefix.size());
  ASSERT_NE(node.error().cause(), nullptr);
}

TEST(P2PNode, NodesGetDistinctIdentities) {
  VREK_REQUIRE_PRIVATE_NETNS();
  // Neither node names an identity file, so each start makes a new key.
  auto only_loopback = [](Config& c) { c.ListenAddresses = {"/ip4/127.0.0.1/tcp/0"}; };
  auto a = NewNode(core::Context::Background(), {only_loopback});
  auto b = NewNode(core::Context::Background(), {only_loopback});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE((*a)->ID(), (*b)->ID());
}

TEST(P2PNode, UnopenableAddressesFailHostCreation) {
  VREK_REQUIRE_PRIVATE_NETNS();
  // 192.0.2.1 (TEST-NET-1) is on no interface of the namespace, so it cannot be bound.
  auto node =
      NewNode(core::Context::Background(), {[](Config& c) { c.ListenAddresses = {"/ip4/192.0.2.1/tcp/0"}; }});
  // It is the only address in the list, so once it fails nothing is left to listen on and no node
  // is made.
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().text().rfind("failed to create libp2p host: failed to listen on any addresses: ", 0),
            0u)
      << node.error().text();
}

// The text is built from the IDs alone, so no node and no private namespace are needed.
TEST(P2PNode, StatusTextListsShortIdsSeparatedByCommas) {
  using libp2p::crypto::KeyPair;
  PeerId self = PeerId::from_public_key(KeyPair::generate().public_key());
  std::vector<PeerId> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(PeerId::from_public_key(KeyPair::generate().public_key()));

  // Without peers the second line is left out altogether, not printed empty.
  EXPECT_EQ(connection_status_text(self, {}),
            "🐝 Vrek Node Status - ID: " + self.short_text() + ", Connected Peers: 0\n");
  EXPECT_EQ(connection_status_text(self, {peers[0]}),
            "🐝 Vrek Node Status - ID: " + self.short_text() +
                ", Connected Peers: 1\n   Connected to: " + peers[0].short_text() + "\n");
  // The separator stands only between IDs: three peers give two commas, and a newline follows the
  // last.
  EXPECT_EQ(connection_status_text(self, peers),
            "🐝 Vrek Node Status - ID: " + self.short_text() + ", Connected Peers: 3\n   Connected to: " +
                peers[0].short_text() + ", " + peers[1].short_text() + ", " + peers[2].short_text() + "\n");
}

}  // namespace
}  // namespace vrek::p2p
