// test/libp2p/protocol/ping/ping_test.cpp: the responder over a pipe, and pings between hosts.
#include "libp2p/protocol/ping/service.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include "libp2p/host/host_fixture.hpp"
#include "libp2p/io/memory_pipe.hpp"
#include "libp2p/protocol/ping/handler.hpp"
#include "libp2p/protocol/ping/wire.hpp"
#include "support/resident_memory.hpp"

namespace vrek::libp2p::protocol::ping {
namespace {

using core::ErrorCode;
using testing::make_host;
using vrek::testing::run_ok;

// Runs the responder on its own beside the test body. The coroutine takes over this reference to
// the stream, and the completion handler turns an exception escaping respond() into a test failure
// instead of losing it.
void spawn_responder(asio::any_io_executor ex, std::shared_ptr<Stream> s) {
  asio::co_spawn(ex, respond(std::move(s)), [](std::exception_ptr e) { EXPECT_FALSE(e); });
}

TEST(PingHandler, AnswersManyPingsOnOneStreamThenEof) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto pair = co_await testing::tcp_pair();
    // Setup errors leave through co_return, and the check after run_ok reports them: gtest's
    // ASSERT macros use a plain return, which a coroutine may not contain.
    if (!pair) co_return std::unexpected(pair.error());
    auto [client, server] = *pair;
    spawn_responder(ex, server);
    for (int i = 0; i < 5; ++i) {
      auto rtt = co_await ping_once(core::Context::Background(), *client);
      if (!rtt) co_return std::unexpected(rtt.error());
      EXPECT_GE(rtt->count(), 0);
    }
    // Closes only the client's sending half. It can still read, so it sees how the responder ends
    // after five whole pings.
    auto c = co_await client->close_write();
    if (!c) co_return c;
    std::array<std::byte, 8> buf{};
    auto eof = co_await client->read_some(buf);
    EXPECT_TRUE(eof.has_value() && *eof == 0);  // the responder finished its side too
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

using vrek::testing::resident_kib;

// A peer pinging flat out on one stream: no deadline is queued per ping and the responder's
// memory stays flat (it used to keep every ping's deadline for 60 s).
TEST(PingHandler, AFloodOfPingsPinsNoMemory) {
  // The queue is shared by the whole process, so the test compares against what is queued now
  // instead of expecting zero.
  std::size_t queued_before = core::queued_deadlines();
  long rss_before = resident_kib();
  auto r = run_ok([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::size_t>> {
    auto [client, server] = make_memory_pipe(ex);
    spawn_responder(ex, server);
    // Raw payloads are written here instead of calling ping_once, so the initiator's code adds
    // nothing to the counts.
    Bytes payload(kPayloadSize, std::byte{7});
    Bytes back(kPayloadSize);
    std::size_t most_queued = 0;
    for (int i = 0; i < 100000; ++i) {
      if (auto w = co_await client->write(payload); !w) co_return std::unexpected(w.error());
      // Each echo is read in full before the next write. At most one payload is under way, so
      // growth cannot come from pings piling up in the pipe.
      if (auto rd = co_await read_exact(*client, back); !rd) co_return std::unexpected(rd.error());
      // Samples at 0, 1000, up to 99000 and keeps the highest. A queue gaining one entry per ping
      // would stand about 99000 above the start at the last sample.
      if (i % 1000 == 0) most_queued = std::max(most_queued, core::queued_deadlines());
    }
    client->close();
    co_return most_queued;
  });
  ASSERT_TRUE(r);
  // Equality with the starting count means that even a single extra deadline at one of the samples
  // fails the test.
  EXPECT_EQ(*r, queued_before) << "pings left deadlines in the process-wide queue";
  long grown = resident_kib() - rss_before;
  // 16 * 1024 KiB is 16 MiB. Spread over 100000 pings that is about 167 bytes each, so keeping
  // even a small record per ping would pass the bound.
  if (vrek::testing::kResidentMemoryIsMeaningful) {
    EXPECT_LT(grown, 16 * 1024) << "resident memory grew by " << grown << " KiB over 100000 pings";
  }
}

// A peer that starts a ping and never finishes it is reset after the idle limit.
TEST(PingHandler, ResetsAStreamIdleInsideAPayload) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto [client, server] = make_memory_pipe(ex);
    // A limit of 100 ms is passed in so that the test need not wait for the default one.
    asio::co_spawn(ex, respond(server, std::chrono::milliseconds(100)),
                   [](std::exception_ptr e) { EXPECT_FALSE(e); });
    Bytes payload(kPayloadSize, std::byte{7});
    // One whole ping goes through first. This shows that the responder works, and that the limit
    // also holds for a payload cut short later in the stream's life.
    if (auto w = co_await client->write(payload); !w) co_return w;
    Bytes back(kPayloadSize);
    if (auto rd = co_await read_exact(*client, back); !rd) co_return rd;
    Bytes partial(kPayloadSize / 2, std::byte{1});
    if (auto w = co_await client->write(partial); !w) co_return w;
    std::array<std::byte, kPayloadSize> buf{};
    // The five seconds are far above the 100 ms limit. They turn a responder that never gives up
    // into a failure instead of a hang.
    auto n = co_await core::with_timeout(core::Context::Background(), std::chrono::seconds(5),
                                         client->read_some(buf));
    // Bytes or a timeout fail the test. Any other outcome passes, be it an error from the reset or
    // a read of zero bytes.
    if (n && *n > 0) co_return core::fail(ErrorCode::kInternal, "an echo of half a ping");
    if (!n && n.error().code() == ErrorCode::kDeadlineExceeded)
      co_return core::fail(ErrorCode::kInternal, "the idle stream was never reset");
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(PingHandler, ResetsAStreamThatEndsInsideAPayload) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto [client, server] = make_memory_pipe(ex);
    spawn_responder(ex, server);
    // One byte short of a ping, so the responder is still waiting for the last byte when the end
    // arrives.
    Bytes partial(kPayloadSize - 1, std::byte{1});
    auto w = co_await client->write(partial);
    if (!w) co_return w;
    // Only the sending half is closed, which leaves the client able to read what the responder
    // does next.
    auto c = co_await client->close_write();
    if (!c) co_return c;
    std::array<std::byte, kPayloadSize> buf{};
    auto n = co_await client->read_some(buf);
    EXPECT_FALSE(n.has_value());  // reset, not an echo and not a clean EOF
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

// Pings re-arm the idle limit: a stream pinged for three idle limits stays open.
TEST(PingHandler, PingsKeepAStreamAlivePastTheIdleLimit) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto pair = co_await testing::tcp_pair();
    if (!pair) co_return std::unexpected(pair.error());
    auto [client, server] = *pair;
    const auto idle = std::chrono::milliseconds(150);
    auto responder = respond(server, idle);
    asio::co_spawn(ex, std::move(responder), [](std::exception_ptr e) { EXPECT_FALSE(e); });
    // The loop runs for 3 * 150 = 450 ms with pauses of 150 / 5 = 30 ms. Each pause is well inside
    // the limit, while a limit counted from the start of the stream would cut it at 150 ms and
    // make a later ping fail.
    auto until = std::chrono::steady_clock::now() + 3 * idle;
    while (std::chrono::steady_clock::now() < until) {
      auto rtt = co_await ping_once(core::Context::Background(), *client);
      if (!rtt) co_return std::unexpected(rtt.error());
      auto pause = co_await core::sleep_for(core::Context::Background(), idle / 5);
      if (!pause) co_return pause;
    }
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(PingHandler, InitiatorRefusesAWrongEcho) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto [client, server] = make_memory_pipe(ex);
    Bytes wrong(kPayloadSize, std::byte{0xee});
    // No responder runs here. The false answer is put into the pipe before the ping is sent, so it
    // is what ping_once reads back.
    auto w = co_await server->write(wrong);
    if (!w) co_return w;
    auto rtt = co_await ping_once(core::Context::Background(), *client);
    EXPECT_FALSE(rtt.has_value());
    if (!rtt) {
      EXPECT_EQ(rtt.error().code(), ErrorCode::kProtocolViolation);
    }
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Ping, BothWaysBetweenHosts) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    auto b = make_host(ex);
    // Both hosts need the handler, because each one answers in one of the two directions.
    install(*a);
    install(*b);
    auto st = co_await a->connect(core::Context::Background(), b->id(), b->listen_addresses());
    if (!st) co_return st;
    auto ab = co_await ping(core::Context::Background(), a, b->id());
    if (!ab) co_return std::unexpected(ab.error());
    auto ba = co_await ping(core::Context::Background(), b, a->id());
    if (!ba) co_return std::unexpected(ba.error());
    EXPECT_GT(ab->count(), 0);
    EXPECT_GT(ba->count(), 0);
    EXPECT_EQ(a->connections().size(), 1u);  // b pinged over the connection a made
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Ping, FailsAgainstAPeerWithoutTheProtocol) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    auto b = make_host(ex);
    // Ping is installed on neither host. The stored addresses let ping() dial b by itself, so a
    // missing address is not what makes it fail.
    a->peer_store().add_addresses(b->id(), b->listen_addresses());
    auto rtt = co_await ping(core::Context::Background(), a, b->id());
    EXPECT_FALSE(rtt.has_value());
    if (!rtt) {
      EXPECT_EQ(rtt.error().code(), ErrorCode::kNotFound) << rtt.error().text();
    }
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

}  // namespace
}  // namespace vrek::libp2p::protocol::ping
