// test/hostile/inbound_conn_manager_test.cpp: bursts of fresh Noise+yamux sessions against the
// connection manager: established, identified peers stay; per-address caps hold.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "hostile/inbound_attackers.hpp"
#include "libp2p/host/host_fixture.hpp"
#include "libp2p/protocol/identify/service.hpp"

namespace vrek::libp2p::hostile {
namespace {

using namespace std::chrono_literals;
using vrek::testing::run_ok;

// A record alone is not enough: the peer must also have listed protocols. The sessions made by
// fresh_session never answer identify, so they don't reach this state, and that is what sets the
// established peer apart from the burst.
bool identified(const host::Host& h, const crypto::PeerId& peer) {
  auto record = h.peer_store().get(peer);
  return record && !record->protocols.empty();
}

// Counts what the attackers' own ends have noticed, which can lag behind the hub's decision to
// close.
std::size_t closed_count(const std::vector<std::shared_ptr<MuxedConn>>& sessions) {
  std::size_t n = 0;
  for (const auto& s : sessions) n += s->is_closed() ? 1 : 0;
  return n;
}

TEST(InboundConnManager, ABurstOfFreshSessionsNeverClosesAnEstablishedIdentifiedPeer) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    host::HostOptions options;
    // The one established connection plus a burst of 40 makes 41, far past the high mark of 12, so
    // the hub has to trim.
    options.conn_manager.low_water = 8;
    options.conn_manager.high_water = 12;
    options.conn_manager.grace_period = 200ms;
    auto hub = testing::make_host(ex, options);
    protocol::identify::Service::install(hub);
    auto established = testing::make_host(ex);
    protocol::identify::Service::install(established);
    auto st = co_await established->connect(core::Context::Background(), hub->id(), hub->listen_addresses());
    if (!st) co_return st;
    // connect() returning does not mean identify has finished. Without this wait the burst could
    // arrive while the peer still looks like any other newcomer.
    bool known = co_await eventually([&] { return identified(*hub, established->id()); }, 5s);
    EXPECT_TRUE(known);
    // Past its grace period: the burst below all sits inside theirs.
    asio::steady_timer settle(ex, 300ms);
    co_await settle.async_wait(core::use_tuple);

    std::vector<std::shared_ptr<MuxedConn>> burst;
    for (std::size_t i = 0; i < 40; ++i) {
      auto s = co_await fresh_session(ex, endpoint_of(*hub), attacker_address(i));
      if (s) burst.push_back(*s);
    }
    // Every session must have been set up, or the count of closed ones below would rest on fewer
    // than 40.
    EXPECT_EQ(burst.size(), 40u);
    bool trimmed = co_await eventually([&] { return hub->connections().size() <= 12; }, 5s);
    EXPECT_TRUE(trimmed) << hub->connections().size() << " connections";
    std::cout << "[ figures  ] burst of " << burst.size() << ": " << closed_count(burst)
              << " attacker sessions closed, hub keeps " << hub->connections().size() << "\n";
    EXPECT_EQ(hub->connections_to(established->id()).size(), 1u);
    EXPECT_EQ(established->connections_to(hub->id()).size(), 1u);
    // With at most 12 connections left on the hub, at least 40 - 12 = 28 of the burst must be
    // closed.
    EXPECT_GE(closed_count(burst), 40u - 12u);
    for (auto& s : burst) s->close();
    established->close();
    hub->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(InboundConnManager, InboundConnectionsPerAddressAreCapped) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    host::HostOptions options;
    options.limits.max_inbound_connections_per_address = 3;
    auto hub = testing::make_host(ex, options);
    const auto one_address = attacker_address(0);
    std::vector<std::shared_ptr<MuxedConn>> sessions;
    for (int i = 0; i < 5; ++i) {
      auto s = co_await fresh_session(ex, endpoint_of(*hub), one_address);
      // A failed setup is an accepted outcome here. It stays out of the vector and is counted
      // through 5 - sessions.size(): four sessions made and one of them closed gives 1 + 1 = 2
      // refused.
      if (s) sessions.push_back(*s);
    }
    // The last two are refused: at accept, or closed once upgraded.
    bool refused =
        co_await eventually([&] { return closed_count(sessions) + (5 - sessions.size()) >= 2; }, 5s);
    EXPECT_TRUE(refused);
    // Checked before the honest peer dials, since its connection would raise the count to 4.
    EXPECT_EQ(hub->connections().size(), 3u);
    EXPECT_GE(hub->limit_counters().inbound_connections_refused, 2u);
    // Another address is not held back by it.
    auto honest = testing::make_host(ex);
    auto st = co_await honest->connect(core::Context::Background(), hub->id(), hub->listen_addresses());
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
    for (auto& s : sessions) s->close();
    honest->close();
    hub->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

}  // namespace
}  // namespace vrek::libp2p::hostile
