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

asio::awaitable<Result<std::chrono::steady_clock::duration>> ping(core::Context ctx, std::shared_ptr<host::Host> host,
                                                                  crypto::PeerId peer) {
  core::CancellableContext bounded = core::WithTimeout(ctx, kPingTimeout);
  std::vector<std::string> ids{std::string(kProtocolId)};
  auto opened = co_await host->new_stream(bounded.ctx, peer, std::move(ids));
  if (!opened) co_return std::unexpected(std::move(opened).error().wrap("ping"));
  std::shared_ptr<Stream> stream = opened->stream;
  auto rtt = co_await ping_once(bounded.ctx, *stream);
  if (rtt) {
    auto finished = co_await stream->close_write();
    (void)finished;
  }
  stream->close();
  co_return rtt;
}

}  // namespace vrek::libp2p::protocol::ping
