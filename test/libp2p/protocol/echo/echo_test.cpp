// test/libp2p/protocol/echo/echo_test.cpp: the echo loop over an in-memory pipe.
#include "libp2p/protocol/echo/echo.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include "libp2p/host/host_fixture.hpp"

namespace vrek::libp2p::protocol::echo {
namespace {

using vrek::testing::run_async;

// Runs the server side detached from the test body. The completion handler turns an exception that
// escapes serve into a test failure, since nobody awaits the result.
void spawn_echo(asio::any_io_executor ex, std::shared_ptr<Stream> s) {
  asio::co_spawn(ex, serve(host::IncomingStream{std::move(s), std::string(kProtocolId), nullptr}),
                 [](std::exception_ptr e) { EXPECT_FALSE(e); });
}

TEST(Echo, ReturnsEveryByteThenEof) {
  auto r = run_async([](asio::any_io_executor ex) -> asio::awaitable<Result<Bytes>> {
    auto pair = co_await testing::tcp_pair();
    if (!pair) co_return std::unexpected(pair.error());
    auto [client, server] = *pair;
    spawn_echo(ex, server);
    // More than one read buffer's worth, so the loop turns several times.
    Bytes data(3 * kBufferSize + 17);
    // A period of 251 does not line up with 256-byte blocks, so a block lost or swapped changes
    // the content and not just the length.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i % 251);
    auto w = co_await client->write(data);
    if (!w) co_return std::unexpected(w.error());
    // Closes the sending half while reading stays possible. The read loop below ends on end of
    // stream, which the echo side can reach once its input has ended.
    auto c = co_await client->close_write();
    if (!c) co_return std::unexpected(c.error());
    Bytes got;
    std::array<std::byte, 4096> buf{};
    for (;;) {
      auto n = co_await client->read_some(buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) break;
      // A read may fill just part of buf, so no more than the *n bytes received are appended.
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(got, data);
    co_return got;
  });
  // Two layers: the outer value tells that the coroutine finished, the inner one that its stream
  // operations succeeded.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value()) << r->error().text();
}

}  // namespace
}  // namespace vrek::libp2p::protocol::echo
