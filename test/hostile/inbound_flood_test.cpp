// test/hostile/inbound_flood_test.cpp: floods of inbound connections that never finish their
// upgrade must not keep an honest peer out: it gets in within 2 s while the flood lasts.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "hostile/inbound_attackers.hpp"
#include "libp2p/host/host_fixture.hpp"

namespace vrek::libp2p::hostile {
namespace {

using namespace std::chrono_literals;
using vrek::testing::run_ok;

constexpr auto kHonestDialLimit = 2s;

struct FloodCase {
  const char* name;
  FloodKind kind;
  std::size_t connections;
  std::size_t sources;
  std::size_t connected_before_dial;  // the flood is under way when the honest peer dials
};

// Small pending-upgrade bounds, the real per-step limits: only making room can let the honest
// peer in before the silent ones time out.
host::HostOptions flooded_options() {
  host::HostOptions options;
  options.limits.max_pending_inbound_upgrades = 16;
  options.limits.max_pending_inbound_per_address = 4;
  return options;
}

TEST(InboundFlood, AnHonestPeerGetsInWithinTwoSecondsWhileTheFloodLasts) {
  const std::size_t room = raise_descriptor_limit();
  const FloodCase cases[] = {
      {"2000 silent connections from 250 addresses", FloodKind::kSilent, 2000, 250, 300},
      {"2000 silent connections from one address", FloodKind::kSilent, 2000, 1, 300},
      {"2000 multistream-then-silent connections", FloodKind::kMultistreamThenSilent, 2000, 250, 300},
      {"70 silent connections reopened as dropped", FloodKind::kReconnecting, 70, 70, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_ok([&c, room](asio::any_io_executor ex) -> asio::awaitable<Status> {
      auto hub = testing::make_host(ex, flooded_options());
      auto honest = testing::make_host(ex);
      Flood flood(endpoint_of(*hub), c.kind, std::min(c.connections, room), c.sources);
      flood.start();
      bool under_way = co_await eventually(
          [&] { return flood.connected() >= std::min(c.connected_before_dial, room); }, 5s);
      EXPECT_TRUE(under_way) << "flood connected " << flood.connected();
      auto started = std::chrono::steady_clock::now();
      auto dialing = honest->connect(core::Context::Background(), hub->id(), hub->listen_addresses());
      auto st =
          co_await core::with_timeout(core::Context::Background(), kHonestDialLimit, std::move(dialing));
      auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
      std::cout << "[ figures  ] " << c.name << ": honest dial " << (st ? "in" : "FAILED") << " after "
                << took.count() << " ms; flood connected " << flood.connected() << ", dropped "
                << flood.dropped() << "; hub dropped " << hub->limit_counters().pending_upgrades_dropped
                << " pending upgrades, " << hub->pending_inbound_upgrades() << " pending now\n";
      EXPECT_LE(hub->pending_inbound_upgrades(), 16u);
      if (st) {
        EXPECT_EQ(hub->connections_to(honest->id()).size(), 1u);
      }
      flood.stop();
      honest->close();
      hub->close();
      co_return Status{};
    });
    EXPECT_TRUE(r);
  }
}

// A plain TCP connection to `target` from `source`.
asio::awaitable<std::shared_ptr<asio::ip::tcp::socket>> open_from(asio::any_io_executor ex,
                                                                  asio::ip::tcp::endpoint target,
                                                                  asio::ip::address_v4 source) {
  auto s = std::make_shared<asio::ip::tcp::socket>(ex);
  std::error_code ec;
  s->open(asio::ip::tcp::v4(), ec);
  s->bind(asio::ip::tcp::endpoint(source, 0), ec);
  auto [cerr] = co_await s->async_connect(target, core::use_tuple);
  EXPECT_FALSE(cerr) << cerr.message();
  co_return s;
}

// True once the other end closed `s` (reads until an error or EOF).
asio::awaitable<bool> closed_by_hub(std::shared_ptr<asio::ip::tcp::socket> s) {
  std::array<char, 256> buf{};
  for (;;) {
    auto [err, n] = co_await s->async_read_some(asio::buffer(buf), core::use_tuple);
    (void)n;
    if (err) co_return true;
  }
}

// An address whose silent connection had to make room is barred for a while: its next
// connection is closed at once instead of taking a pending slot; other addresses are served.
TEST(InboundFlood, AnAddressWhoseSilentConnectionWasDroppedIsBarredForAWhile) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    host::HostOptions options;
    options.limits.max_pending_inbound_upgrades = 1;
    options.limits.silent_drop_cooldown = 1h;
    std::vector<std::string> reasons;
    options.on_limit = [&reasons](std::string_view why) { reasons.emplace_back(why); };
    auto hub = testing::make_host(ex, options);
    auto first = co_await open_from(ex, endpoint_of(*hub), attacker_address(0));
    auto second =
        co_await open_from(ex, endpoint_of(*hub), attacker_address(1));  // takes the only slot from `first`
    bool first_closed = co_await closed_by_hub(first);
    EXPECT_TRUE(first_closed);
    auto again = co_await open_from(ex, endpoint_of(*hub), attacker_address(0));
    bool again_closed = co_await closed_by_hub(again);  // at once, else the test's bound
    EXPECT_TRUE(again_closed);
    EXPECT_EQ(hub->pending_inbound_upgrades(), 1u);  // `second` still holds its slot
    bool said = std::any_of(reasons.begin(), reasons.end(), [](const std::string& why) {
      return why.find("refused: a silent connection from there was just dropped") != std::string::npos;
    });
    EXPECT_TRUE(said);
    hub->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

// One step of the upgrade stalled at each stage is cut at that step's own limit, well before
// the whole upgrade's.
TEST(InboundFlood, EachUpgradeStepHasItsOwnLimit) {
  struct StepCase {
    const char* name;
    std::string_view sent;
  };
  const StepCase cases[] = {
      {"nothing sent", ""},
      {"multistream line and /noise, then silent", std::string_view("\x13/multistream/1.0.0\n\x07/noise\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_ok([&c](asio::any_io_executor ex) -> asio::awaitable<Status> {
      host::HostOptions options;
      options.upgrade_timeout = 1h;
      options.limits.security_negotiation_timeout = 200ms;
      options.limits.security_handshake_timeout = 200ms;
      auto hub = testing::make_host(ex, options);
      auto raw = co_await transport::tcp::dial(core::Context::Background(), hub->listen_addresses()[0]);
      if (!raw) co_return std::unexpected(raw.error());
      if (!c.sent.empty()) {
        auto wrote = co_await (*raw)->write(core::as_bytes(c.sent));
        EXPECT_TRUE(wrote.has_value());
      }
      auto started = std::chrono::steady_clock::now();
      std::array<std::byte, 512> buf{};
      for (;;) {  // until the hub cuts it (else the test's bound)
        auto n = co_await (*raw)->read_some(buf);
        if (!n || *n == 0) break;
      }
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
      EXPECT_EQ(hub->pending_inbound_upgrades(), 0u);
      hub->close();
      co_return Status{};
    });
    EXPECT_TRUE(r);
  }
}

}  // namespace
}  // namespace vrek::libp2p::hostile
