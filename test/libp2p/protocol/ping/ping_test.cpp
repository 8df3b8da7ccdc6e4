// test/libp2p/protocol/ping/ping_test.cpp: the responder over a pipe, and pings between hosts.
#include "libp2p/protocol/ping/service.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include "libp2p/host/host_fixture.hpp"
#include "libp2p/io/memory_pipe.hpp"
#include "libp2p/protocol/ping/handler.hpp"
#include "libp2p/protocol/ping/wire.hpp"

namespace vrek::libp2p::protocol::ping {
namespace {

using core::ErrorCode;
using testing::make_host;
using vrek::testing::run_ok;

void spawn_responder(asio::any_io_executor ex, std::shared_ptr<Stream> s) {
  asio::co_spawn(ex, respond(std::move(s)), [](std::exception_ptr e) { EXPECT_FALSE(e); });
}

TEST(PingHandler, AnswersManyPingsOnOneStreamThenEof) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto pair = co_await testing::tcp_pair();
    if (!pair) co_return std::unexpected(pair.error());
    auto [client, server] = *pair;
    spawn_responder(ex, server);
    for (int i = 0; i < 5; ++i) {
      auto rtt = co_await ping_once(core::Context::Background(), *client);
      if (!rtt) co_return std::unexpected(rtt.error());
      EXPECT_GE(rtt->count(), 0);
    }
    auto c = co_await client->close_write();
    if (!c) co_return c;
    std::array<std::byte, 8> buf{};
    auto eof = co_await client->read_some(buf);
    EXPECT_TRUE(eof.has_value() && *eof == 0);  // the responder finished its side too
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(PingHandler, ResetsAStreamThatEndsInsideAPayload) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto [client, server] = make_memory_pipe(ex);
    spawn_responder(ex, server);
    Bytes partial(kPayloadSize - 1, std::byte{1});
    auto w = co_await client->write(partial);
    if (!w) co_return w;
    auto c = co_await client->close_write();
    if (!c) co_return c;
    std::array<std::byte, kPayloadSize> buf{};
    auto n = co_await client->read_some(buf);
    EXPECT_FALSE(n.has_value());  // reset, not an echo and not a clean EOF
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

// A peer that opens the stream and goes silent (or stops halfway through a payload) is cut
// after the idle limit; pings keep it alive past that limit.
TEST(PingHandler, SilentPeerIsCutAfterTheIdleLimitWhileActiveOnesStay) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto pair = co_await testing::tcp_pair();
    if (!pair) co_return std::unexpected(pair.error());
    auto [client, server] = *pair;
    const auto idle = std::chrono::milliseconds(150);
    auto responder = respond(server, idle);
    asio::co_spawn(ex, std::move(responder), [](std::exception_ptr e) { EXPECT_FALSE(e); });
    // Active for three idle limits: every ping is answered.
    auto until = std::chrono::steady_clock::now() + 3 * idle;
    while (std::chrono::steady_clock::now() < until) {
      auto rtt = co_await ping_once(core::Context::Background(), *client);
      if (!rtt) co_return std::unexpected(rtt.error());
      auto pause = co_await core::sleep_for(core::Context::Background(), idle / 5);
      if (!pause) co_return pause;
    }
    // Half a payload, then silence: the responder resets the stream.
    Bytes half(kPayloadSize / 2, std::byte{1});
    auto w = co_await client->write(half);
    if (!w) co_return w;
    auto started = std::chrono::steady_clock::now();
    std::array<std::byte, 64> buf{};
    auto read = client->read_some(buf);
    auto n = co_await core::with_timeout(core::Context::Background(), 10 * idle, std::move(read));
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(!n.has_value() || *n == 0) << "the responder answered half a payload";
    if (!n) {
      EXPECT_NE(n.error().code(), ErrorCode::kDeadlineExceeded) << "the responder never cut the stream";
    }
    EXPECT_GE(waited, idle / 2);
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(PingHandler, InitiatorRefusesAWrongEcho) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto [client, server] = make_memory_pipe(ex);
    Bytes wrong(kPayloadSize, std::byte{0xee});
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
