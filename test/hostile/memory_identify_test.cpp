// test/hostile/memory_identify_test.cpp: identify push streams that announce a large message
// and then stall. The node reads push bodies as they arrive (never the announced length up
// front) and reads only a few pushes of one connection at a time: the rest are reset at once,
// so stalled streams cannot pile up stream state and deadlines.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/async.hpp"
#include "libp2p/protocol/identify/handler.hpp"
#include "memory_fixture.hpp"

namespace vrek::hostile {
namespace {

using core::Result;
using libp2p::Stream;
using libp2p::testing::ids;
using namespace libp2p::protocol::identify;
using namespace std::chrono_literals;

constexpr int kConnections = 4;
constexpr int kStreamsPerConnection = 511;

// Reads until the stream ends one way or another, then counts it.
asio::awaitable<void> watch_end(std::shared_ptr<Stream> stream, std::shared_ptr<int> ended) {
  std::array<std::byte, 16> buf{};
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n || *n == 0) break;
  }
  ++*ended;
}

struct Outcome {
  long grew_kib = 0;   // resident memory held while the stalled streams were open
  int opened = 0;      // push streams negotiated
  int still_open = 0;  // of them, the ones the node kept reading
  bool push_after = false;
};

TEST(HostileIdentifyPush, StalledPushesBeyondTheFewReadAtOnceAreResetAndCostLittle) {
  asio::io_context io{1};
  auto outcome = vrek::testing::run_ok(io, [](asio::any_io_executor ex) -> asio::awaitable<Result<Outcome>> {
    Outcome out;
    auto node = make_node(ex);
    const long before = held_kib();
    const core::Context ctx = core::Context::Background();
    // 65536 as a varint: the most a message may announce, and not a byte of it follows.
    const core::Bytes prefix = core::from_hex("808004");
    std::vector<std::shared_ptr<Host>> attackers;
    std::vector<std::shared_ptr<Stream>> streams;
    auto ended = std::make_shared<int>(0);
    for (int c = 0; c < kConnections; ++c) {
      auto attacker = make_attacker(ex);
      auto connected = co_await attacker->connect(ctx, node->id(), node->addresses());
      if (!connected) co_return std::unexpected(connected.error());
      auto conn = attacker->connections_to(node->id()).front();
      for (int i = 0; i < kStreamsPerConnection; ++i) {
        auto opened = co_await attacker->new_stream_on(ctx, conn, ids(kPushProtocolId));
        if (!opened) continue;  // refused outright: fine
        ++out.opened;
        auto written = co_await opened->stream->write(prefix);
        (void)written;  // a stream already reset may refuse the write
        streams.push_back(opened->stream);
        asio::co_spawn(ex, watch_end(opened->stream, ended), asio::detached);
      }
      attackers.push_back(std::move(attacker));
    }
    // The resets come back within a round trip; give them a bounded while.
    const int expected_open = kConnections * static_cast<int>(kMaxPushesPerConnection);
    for (int i = 0; i < 100 && out.opened - *ended > expected_open; ++i) {
      auto slept = co_await core::sleep_for(ctx, 50ms);
      (void)slept;
    }
    out.still_open = out.opened - *ended;
    out.grew_kib = held_kib() - before;

    // The stalled pushes given up, the connection takes an honest push again.
    for (auto& s : streams) s->close();
    auto conn = attackers.front()->connections_to(node->id()).front();
    const libp2p::crypto::PeerId who = attackers.front()->id();
    Message update;
    update.protocols = {"/after-the-attack/1.0.0"};
    for (int attempt = 0; attempt < 40 && !out.push_after; ++attempt) {
      auto opened = co_await attackers.front()->new_stream_on(ctx, conn, ids(kPushProtocolId));
      if (opened) {
        auto written = co_await write_message(*opened->stream, update);
        (void)written;
      }
      auto slept = co_await core::sleep_for(ctx, 50ms);
      (void)slept;
      out.push_after = node->peer_store().supports(who, "/after-the-attack/1.0.0");
    }
    for (auto& a : attackers) a->close();
    node->close();
    co_return out;
  });
  ASSERT_TRUE(outcome.has_value());
  std::printf("push streams opened %d, still read %d, resident memory held +%ld KiB\n", outcome->opened,
              outcome->still_open, outcome->grew_kib);
  EXPECT_GT(outcome->opened, kConnections * static_cast<int>(kMaxPushesPerConnection));
  EXPECT_LE(outcome->still_open, kConnections * static_cast<int>(kMaxPushesPerConnection));
  // 2,044 announced 64 KiB bodies would be 128 MiB if they were allocated up front.
  if (kResidentMemoryMeaningful) {
    EXPECT_LT(outcome->grew_kib, 16 * 1024);
  }
  EXPECT_TRUE(outcome->push_after);
}

}  // namespace
}  // namespace vrek::hostile
