// test/interop/mdns_interop_test.cpp: mDNS discovery between our node and js-libp2p peers
// with @libp2p/mdns, each in a namespace of a lab bridge: each side finds the other and
// connects, in both directions; a peer on the standard libp2p service name stays unseen.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "libp2p/discovery/mdns_node.hpp"
#include "mdns_js_peer.hpp"
#include "peer_discovery/mdns.hpp"

namespace vrek::testing {
namespace {

using namespace std::chrono_literals;
using libp2p::crypto::PeerId;

constexpr auto kFindLimit = 20s;

class MdnsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(VREK_INTEROP_DIR "/node_modules/@libp2p/mdns/package.json", R_OK) != 0) {
      GTEST_SKIP() << "npm packages of test/interop are not installed (make test installs them)";
    }
    if (!can_make_lab()) GTEST_SKIP() << "needs root and ip(8) for namespaces";
  }
};

// Our discovery finds the js peer and its connect loop dials it; the js peer finds us too.
TEST_F(MdnsInterop, OurDiscoveryConnectsToJsPeer) {
  NetnsLab lab(2, {.ip4 = true, .ip6 = false});
  ASSERT_TRUE(lab.ok()) << lab.error();
  JsPeer js(VREK_INTEROP_DIR, lab.ns(1), "vrek-peer-discovery.local", "passive");
  auto js_id = js.id();
  ASSERT_TRUE(js_id) << js.output();
  NetnsHost ours(lab.ns(0));
  ASSERT_TRUE(ours.ok()) << ours.error();
  StdoutCapture out;
  auto d = peer_discovery::NewMDNSDiscovery(core::Context::Background(), ours.host(), "");
  ASSERT_TRUE(d.has_value()) << d.error().text();
  std::string js_short = js_id->short_text();
  EXPECT_TRUE(out.wait_line(
      [&](const std::string& l) { return l == "✅ Successfully connected to peer " + js_short; }, kFindLimit))
      << out.text();
  EXPECT_TRUE(js.event("discovered", ours.host()->id().to_base58(), kFindLimit)) << js.output();
  EXPECT_TRUE(js.event("connected", ours.host()->id().to_base58(), kFindLimit)) << js.output();
  EXPECT_EQ(libp2p::host::blocking::connectedness(ours.host(), *js_id),
            libp2p::host::Connectedness::kConnected);
  EXPECT_TRUE((*d)->Close());
}

// The js peer finds us from our answers alone and dials us; we find it as well.
TEST_F(MdnsInterop, JsPeerFindsAndDialsOurs) {
  NetnsLab lab(2, {.ip4 = true, .ip6 = false});
  ASSERT_TRUE(lab.ok()) << lab.error();
  MdnsNode ours(lab.ns(0));
  ASSERT_TRUE(ours.ok());
  ASSERT_TRUE(ours.start());
  JsPeer js(VREK_INTEROP_DIR, lab.ns(1), "vrek-peer-discovery.local", "dial");
  auto js_id = js.id();
  ASSERT_TRUE(js_id) << js.output();
  std::string our_id = ours.id().to_base58();
  auto dialed = js.event("dialed", our_id, kFindLimit);
  ASSERT_TRUE(dialed) << js.output();
  EXPECT_EQ(libp2p::host::blocking::connectedness(ours.host(), *js_id),
            libp2p::host::Connectedness::kConnected);
  auto discovered = js.event("discovered", our_id, 1s);
  ASSERT_TRUE(discovered);
  // js takes its addresses from our TXT strings, without the /p2p/ part.
  bool lan = false;
  for (const auto& a : (*discovered)["addrs"])
    lan |= a.get<std::string>().starts_with("/ip4/" + lab.ip4(0) + "/tcp/");
  EXPECT_TRUE(lan) << discovered->dump();
  EXPECT_TRUE(ours.found().wait_for(*js_id, kFindLimit));
}

// Peers on the standard "_p2p._udp.local" name and ours never see each other, while a js peer
// on our name in the same lab is found.
TEST_F(MdnsInterop, StandardServiceNameStaysApart) {
  NetnsLab lab(3, {.ip4 = true, .ip6 = false});
  ASSERT_TRUE(lab.ok()) << lab.error();
  std::vector<std::string> fast = {"MDNS_INTERVAL=1000"};
  JsPeer standard(VREK_INTEROP_DIR, lab.ns(1), "_p2p._udp.local", "dial", fast);
  JsPeer same(VREK_INTEROP_DIR, lab.ns(2), "vrek-peer-discovery.local", "passive", fast);
  auto standard_id = standard.id();
  auto same_id = same.id();
  ASSERT_TRUE(standard_id && same_id);
  MdnsNode ours(lab.ns(0));
  ASSERT_TRUE(ours.ok());
  ASSERT_TRUE(ours.start());
  ASSERT_TRUE(ours.found().wait_for(*same_id, kFindLimit));
  ASSERT_TRUE(same.event("discovered", ours.id().to_base58(), kFindLimit)) << same.output();
  // By now the standard peer has queried several times and heard our answers to the others.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(ours.found().count(*standard_id), 0u);
  EXPECT_FALSE(standard.event("discovered", ours.id().to_base58(), 500ms)) << standard.output();
  // The two js peers on different names do not see each other either.
  EXPECT_FALSE(standard.event("discovered", same_id->to_base58(), 500ms));
}

}  // namespace
}  // namespace vrek::testing
