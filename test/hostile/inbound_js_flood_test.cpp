// test/hostile/inbound_js_flood_test.cpp: a js-libp2p peer dials our host, at its real limits,
// while attackers keep its pending upgrades full by reconnecting as they are dropped.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>

#include "e2e/process.hpp"
#include "hostile/inbound_attackers.hpp"
#include "interop/our_peer.hpp"

namespace vrek::libp2p::hostile {
namespace {

using namespace std::chrono_literals;
using vrek::test::OurPeer;
using vrek::test::Process;

bool is_event(const std::string& line, const std::string& event) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  return !j.is_discarded() && j.is_object() && j.value("event", "") == event;
}

TEST(InboundJsFlood, AJsPeerGetsInWhileAttackersKeepEveryPendingSlotBusy) {
  if (::access(VREK_INTEROP_DIR "/node_modules/libp2p/package.json", R_OK) != 0 ||
      ::access(VREK_INTEROP_NODE, X_OK) != 0) {
    GTEST_SKIP() << "Node.js or the npm packages of test/interop are not installed (scripts/npm-deps "
                    "test/interop installs them)";
  }
  const std::size_t room = raise_descriptor_limit();
  OurPeer us;
  auto limits = us.host()->limits();
  // More attackers than pending slots, each back as soon as it is dropped.
  const std::size_t attackers = std::min(room, 4 * limits.max_pending_inbound_upgrades);
  Flood flood(endpoint_of(*us.host()), FloodKind::kReconnecting, attackers, 250);
  flood.start();
  auto until = std::chrono::steady_clock::now() + 5s;
  while (flood.dropped() < attackers && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(flood.dropped(), attackers) << "the flood never filled the pending slots";

  Process js({VREK_INTEROP_NODE, "peer.mjs", "dial", us.dial_address()}, {"EXERCISE=0"}, false,
             VREK_INTEROP_DIR);
  auto started = js.wait_line([](const std::string& l) { return is_event(l, "started"); }, 20s);
  ASSERT_TRUE(started.has_value()) << js.err();
  auto dial_began = std::chrono::steady_clock::now();
  auto outcome = js.wait_line(
      [](const std::string& l) { return is_event(l, "connected") || is_event(l, "dial-failed"); }, 10s);
  auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - dial_began);
  std::size_t dropped_before = flood.dropped();
  ASSERT_TRUE(outcome.has_value()) << "js did not get in within 10 s; " << js.out() << js.err();
  EXPECT_TRUE(is_event(*outcome, "connected")) << *outcome;
  std::cout << "[ figures  ] js dial under a flood of " << attackers
            << " reconnecting attackers (pending limit " << limits.max_pending_inbound_upgrades
            << "): in after " << took.count() << " ms; attackers dropped " << dropped_before << " times\n";
  // The churn went on while js got in.
  std::this_thread::sleep_for(100ms);
  EXPECT_GT(flood.dropped(), dropped_before);
  flood.stop();
  js.close_stdin();
  EXPECT_EQ(js.wait(20s), 0) << js.err();
}

}  // namespace
}  // namespace vrek::libp2p::hostile
