// test/libp2p/discovery/mdns/service_test.cpp: the mDNS service between namespaces of a lab
// bridge: discovery both ways, withdrawal, IPv6 only, other service names, links that come
// up later, and hostile traffic (query floods, junk packets, answer floods).
#include "libp2p/discovery/mdns/service.hpp"

#include <gtest/gtest.h>

#include "libp2p/discovery/mdns_node.hpp"

namespace vrek::testing {
namespace {

using namespace std::chrono_literals;

#define REQUIRE_LAB(lab)                                                        \
  do {                                                                          \
    if (!can_make_lab()) GTEST_SKIP() << "needs root and ip(8) for namespaces"; \
    ASSERT_TRUE((lab).ok()) << (lab).error();                                   \
  } while (0)

TEST(MdnsService, TwoNodesFindEachOtherWithTheirAddresses) {
  NetnsLab lab(2);
  REQUIRE_LAB(lab);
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

}  // namespace
}  // namespace vrek::testing
