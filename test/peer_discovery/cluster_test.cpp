// test/peer_discovery/cluster_test.cpp: ten nodes of ours (host and discovery each, in namespaces on
// one lab bridge) connect to each other by discovery alone.
#include <gtest/gtest.h>

#include <memory>

#include "libp2p/discovery/netns_lab.hpp"
#include "peer_discovery/mdns.hpp"

namespace vrek::peer_discovery {
namespace {

using namespace std::chrono_literals;

TEST(MdnsCluster, TenNodesAreFullyConnectedWithinTenSeconds) {
  constexpr int kNodes = 10;
  testing::NetnsLab lab(kNodes);
  VREK_REQUIRE_LAB(lab);
  std::vector<std::unique_ptr<testing::NetnsHost>> hosts;
  for (int i = 0; i < kNodes; ++i) {
    hosts.push_back(std::make_unique<testing::NetnsHost>(lab.ns(i)));
    ASSERT_TRUE(hosts.back()->ok()) << hosts.back()->error();
  }
  testing::StdoutCapture out;  // keeps the ~200 discovery lines out of the test log
  std::vector<std::shared_ptr<MDNSDiscovery>> nodes;
  auto start = std::chrono::steady_clock::now();
  for (auto& h : hosts) {
    auto d = NewMDNSDiscovery(core::Context::Background(), h->host(), "");
    ASSERT_TRUE(d) << d.error().text();
    nodes.push_back(*d);
  }
  auto connected = [&] {
    std::size_t least = kNodes;
    for (auto& h : hosts) least = std::min(least, libp2p::host::blocking::peers(h->host()).size());
    return least;
  };
  while (connected() < kNodes - 1 && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(50ms);
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(connected(), std::size_t{kNodes - 1}) << "after " << took << " s";
  RecordProperty("seconds_to_full_mesh", std::to_string(took));
  // Every connection came from discovery: no dial failed on the way.
  EXPECT_EQ(out.count([](const std::string& l) { return l.starts_with("❌"); }), 0u) << out.text();
  for (auto& d : nodes) EXPECT_TRUE(d->Close());
}

}  // namespace
}  // namespace vrek::peer_discovery
