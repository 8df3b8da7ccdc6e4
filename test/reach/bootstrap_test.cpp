// test/reach/bootstrap_test.cpp: the bootstrap setting's parser, and the loop that keeps a
// bootstrap peer connected through a dropped connection and a peer that goes away and returns.
#include "reach/bootstrap.hpp"

#include <gtest/gtest.h>

#include "libp2p/host/host_fixture.hpp"

namespace vrek::reach {
namespace {

using namespace std::chrono_literals;
using libp2p::testing::ma;
using core::Status;
using libp2p::testing::eventually;
using vrek::testing::run_ok;

// The rows that yield peers expect kId as the first one parsed. kOther appears as the second peer,
// or as the relay inside a circuit address.
const std::string kId = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
const std::string kOther = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";

TEST(BootstrapPeers, ParseTheSettingOrNameTheBadEntry) {
  // An empty error means the text must parse. first_addrs is compared only when peers is above
  // zero, because an empty result has no front().
  struct Case {
    std::string text;
    std::size_t peers;       // when valid
    std::size_t first_addrs;
    std::string error;       // a part of the error, when invalid
  };
  const Case cases[] = {
      {"", 0, 0, ""},
      {" , ,", 0, 0, ""},
      {"/ip4/10.0.0.1/tcp/4001/p2p/" + kId, 1, 1, ""},
      {" /ip4/10.0.0.1/tcp/4001/p2p/" + kId + " , /ip4/10.0.0.2/tcp/4001/p2p/" + kOther, 2, 1, ""},
      // Two addresses of one peer are one peer; the same address twice is kept once.
      {"/ip4/10.0.0.1/tcp/1/p2p/" + kId + ",/ip4/10.0.0.2/tcp/1/p2p/" + kId + ",/ip4/10.0.0.1/tcp/1/p2p/" + kId,
       1, 2, ""},
      {"/ip4/10.0.0.1/tcp/4001/p2p/" + kOther + "/p2p-circuit/p2p/" + kId, 1, 1, ""},
      {"/ip4/10.0.0.1/tcp/4001", 0, 0, "must end in /p2p/<peer id>"},
      {"/ip4/10.0.0.1/tcp/4001/p2p/" + kId + "/p2p-circuit", 0, 0, "must end in /p2p/<peer id>"},
      {"/ip4/10.0.0.1/tcp/4001/p2p/" + kId + ",/ip4/300.0.0.1/tcp/1/p2p/" + kId, 0, 0,
       "bootstrap peer \"/ip4/300.0.0.1"},
      {"10.0.0.1:4001", 0, 0, "bootstrap peer \"10.0.0.1:4001\""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bootstrap_peers(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().code(), core::ErrorCode::kInvalidArgument) << c.text;
      EXPECT_NE(parsed.error().text().find(c.error), std::string::npos) << parsed.error().text();
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().text();
    ASSERT_EQ(parsed->size(), c.peers) << c.text;
    if (c.peers > 0) {
      EXPECT_EQ(parsed->front().id.to_base58(), kId) << c.text;
      EXPECT_EQ(parsed->front().addrs.size(), c.first_addrs) << c.text;
    }
  }
}


// Collects what the loop prints. count() matches on a part of a line, so a check can name one
// peer, one wait time or just the ❌ mark.
struct Lines {
  std::vector<std::string> all;
  std::size_t count(std::string_view part) const {
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
  }
};

TEST(Bootstrap, KeepsThePeerConnectedThroughADropAndARestartWithBackoff) {
  EXPECT_TRUE(run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    // The key is kept so that a second host can later come up with the same peer id.
    auto key = libp2p::testing::new_key();
    auto b = libp2p::host::Host::create(ex, key, {ma("/ip4/127.0.0.1/tcp/0")});
    // The ASSERT_ macros contain a plain return, which a coroutine can't have, so a failed setup
    // step leaves with co_return and its error.
    if (!b) co_return std::unexpected(b.error());
    // Port 0 lets the system pick a free port. This is the address with the real port, needed both
    // for the setting and for the later restart.
    Multiaddr b_addr = (*b)->addresses().at(0);
    const PeerId b_id = (*b)->id();
    auto a = libp2p::testing::make_host(ex);
    Lines lines;
    BootstrapOptions options;
    // With these bounds the waits run 0.1 s, 0.2 s, 0.4 s and then stay at 0.4 s, which keeps the
    // test short and makes the cap visible.
    options.min_backoff = 100ms;
    options.max_backoff = 400ms;
    options.connect_timeout = 2s;
    // The callback refers to lines, which is declared before keeper and therefore outlives it.
    options.print = [&lines](std::string l) { lines.all.push_back(std::move(l)); };
    auto text = b_addr.to_string() + "/p2p/" + b_id.to_base58();
    auto peers = parse_bootstrap_peers(text);
    if (!peers) co_return std::unexpected(peers.error());
    auto keeper = Bootstrap::start(a, *peers, options);
    const std::string short_b = b_id.short_text();

    EXPECT_TRUE(co_await eventually([&] { return lines.count("🌍 Connected to bootstrap peer " + short_b) == 1; }));
    EXPECT_TRUE(a->is_protected(b_id));
    // The peer drops us: a line, and the connection is made again.
    (*b)->disconnect(a->id());
    EXPECT_TRUE(co_await eventually([&] { return lines.count("🔁 Bootstrap peer " + short_b + " is back") == 1; }));
    EXPECT_EQ(lines.count("⚠️ Lost connection to bootstrap peer " + short_b + ", reconnecting..."), 1u);
    EXPECT_EQ(lines.count("❌"), 0u);

    // The peer goes away: attempts back off, doubling up to the bound.
    (*b)->close();
    // Four failures are the fewest that show the cap: waits of 0.1, 0.2, 0.4 and 0.4 s. More
    // attempts may fail before the checks below run, so the 0.4 s count has only a lower bound,
    // while the shorter waits must appear exactly once.
    EXPECT_TRUE(co_await eventually([&] { return lines.count("❌ Failed to connect to bootstrap peer") >= 4; }));
    EXPECT_EQ(lines.count("(next attempt in 0.1 s)"), 1u);
    EXPECT_EQ(lines.count("(next attempt in 0.2 s)"), 1u);
    EXPECT_GE(lines.count("(next attempt in 0.4 s)"), 2u);
    EXPECT_EQ(lines.count("(next attempt in 0.8 s)"), 0u);
    // It returns with its identity and address: reached again.
    auto back = libp2p::host::Host::create(ex, key, {b_addr});
    if (!back) co_return std::unexpected(back.error());
    // The first "is back" came from the dropped connection, so the second can only come from this
    // restart.
    EXPECT_TRUE(co_await eventually([&] { return lines.count("is back") == 2; }));
    EXPECT_EQ(a->connectedness(b_id), libp2p::host::Connectedness::kConnected);

    // Closed: unprotected, and a drop is no longer mended.
    keeper->close();
    EXPECT_FALSE(a->is_protected(b_id));
    // Taken before the disconnect, so a line printed in answer to it would change the count.
    std::size_t before = lines.all.size();
    (*back)->disconnect(a->id());
    // The pause of 300 ms is three times min_backoff, which gives a loop that was still running
    // time to print or reconnect before the checks.
    co_await libp2p::testing::yield_turns(50);
    asio::steady_timer settle(ex, 300ms);
    co_await settle.async_wait(core::use_tuple);
    EXPECT_EQ(lines.all.size(), before);
    EXPECT_NE(a->connectedness(b_id), libp2p::host::Connectedness::kConnected);
    a->close();
    (*back)->close();
    co_return Status{};
  }));
}

}  // namespace
}  // namespace vrek::reach
