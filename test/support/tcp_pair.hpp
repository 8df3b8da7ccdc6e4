// test/support/tcp_pair.hpp: the two ends of one loopback TCP connection, for tests that need a
// real socket's half-close (an in-memory pipe's close() also drops what the other end has not
// read). Link libp2p_transport_tcp.
#pragma once

#include <asio/this_coro.hpp>

#include <memory>
#include <utility>

#include "core/context.hpp"
#include "libp2p/io/stream.hpp"
#include "libp2p/transport/tcp/dialer.hpp"
#include "libp2p/transport/tcp/listener.hpp"

namespace vrek::testing {

inline asio::awaitable<
    core::Result<std::pair<std::shared_ptr<libp2p::Stream>, std::shared_ptr<libp2p::Stream>>>>
tcp_pair() {
  namespace tcp = libp2p::transport::tcp;
  auto ex = co_await asio::this_coro::executor;
  auto listener = tcp::Listener::open(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!listener) co_return std::unexpected(listener.error());
  auto client = co_await tcp::dial(core::Context::Background(), (*listener)->address());
  if (!client) co_return std::unexpected(client.error());
  auto server = co_await (*listener)->accept();
  if (!server) co_return std::unexpected(server.error());
  co_return std::pair<std::shared_ptr<libp2p::Stream>, std::shared_ptr<libp2p::Stream>>{*client, *server};
}

}  // namespace vrek::testing
