// libp2p/protocol/ping/service.cpp: responder registration and the one-shot initiator.
#include "libp2p/protocol/ping/service.hpp"

#include "core/async.hpp"
#include "libp2p/protocol/ping/handler.hpp"
#include "libp2p/protocol/ping/wire.hpp"

namespace vrek::libp2p::protocol::ping {

void install(host::Host& host) {
  host.set_stream_handler(std::string(kProtocolId),
                          [](host::IncomingStream in) { return respond(std::move(in.stream)); });
}

namespace {

using Rtt = std::chrono::steady_clock::duration;

// One round trip on an opened ping stream, then a clean finish: our FIN, then the
// responder's (it ends its side on our EOF), so that the stream is not reset under the
// responder. The stream is closed on return.
asio::awaitable<Result<Rtt>> ping_on(std::shared_ptr<Stream> stream) {
  auto rtt = co_await ping_once(core::Context::Background(), *stream);
  if (rtt) {
    auto finished = co_await stream->close_write();
    if (finished) {
      auto drained = co_await drain(*stream);
      (void)drained;
    }
  }
  stream->close();
  co_return rtt;
}

asio::awaitable<Result<Rtt>> ping_session(core::Context ctx, std::shared_ptr<host::Host> host,
                                          crypto::PeerId peer) {
  std::vector<std::string> ids{std::string(kProtocolId)};
  auto opened = co_await host->new_stream(ctx, peer, std::move(ids));
  if (!opened) co_return std::unexpected(std::move(opened).error().wrap("ping"));
  co_return co_await ping_on(std::move(opened->stream));
}

asio::awaitable<Result<Rtt>> connection_session(core::Context ctx, std::shared_ptr<host::Host> host,
                                                std::shared_ptr<host::Connection> conn) {
  std::vector<std::string> ids{std::string(kProtocolId)};
  auto opened = co_await host->new_stream_on(ctx, std::move(conn), std::move(ids));
  if (!opened) co_return std::unexpected(std::move(opened).error().wrap("ping"));
  co_return co_await ping_on(std::move(opened->stream));
}

asio::awaitable<Result<Rtt>> bounded(core::Context ctx, Rtt limit, asio::awaitable<Result<Rtt>> session) {
  auto rtt = co_await core::with_timeout(ctx, limit, std::move(session));
  // The session's own errors say "ping: ..." already; the time limit's do not.
  if (!rtt && rtt.error().cause() == nullptr) co_return std::unexpected(std::move(rtt).error().wrap("ping"));
  co_return rtt;
}

}  // namespace

asio::awaitable<Result<Rtt>> ping(core::Context ctx, std::shared_ptr<host::Host> host, crypto::PeerId peer) {
  auto session = ping_session(ctx, std::move(host), std::move(peer));
  co_return co_await bounded(std::move(ctx), kPingTimeout, std::move(session));
}

asio::awaitable<Result<Rtt>> ping_connection(core::Context ctx, std::shared_ptr<host::Host> host,
                                             std::shared_ptr<host::Connection> conn, Rtt limit) {
  auto session = connection_session(ctx, std::move(host), std::move(conn));
  co_return co_await bounded(std::move(ctx), limit, std::move(session));
}

}  // namespace vrek::libp2p::protocol::ping
