// libp2p/protocol/ping/service.cpp: responder registration and the one-shot initiator.
#include "libp2p/protocol/ping/service.hpp"

#include <array>

#include "core/async.hpp"
#include "libp2p/protocol/ping/handler.hpp"
#include "libp2p/protocol/ping/wire.hpp"

namespace vrek::libp2p::protocol::ping {

namespace {

asio::awaitable<Status> drain(std::shared_ptr<Stream> stream) {
  std::array<std::byte, kPayloadSize> buf{};
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return Status{};
  }
}

}  // namespace

void install(host::Host& host) {
  host.set_stream_handler(std::string(kProtocolId),
                          [](host::IncomingStream in) { return respond(std::move(in.stream)); });
}

asio::awaitable<Result<std::chrono::steady_clock::duration>> ping(core::Context ctx,
                                                                  std::shared_ptr<host::Host> host,
                                                                  crypto::PeerId peer) {
  core::CancellableContext bounded = core::WithTimeout(ctx, kPingTimeout);
  std::vector<std::string> ids{std::string(kProtocolId)};
  auto opened = co_await host->new_stream(bounded.ctx, peer, std::move(ids));
  if (!opened) co_return std::unexpected(std::move(opened).error().wrap("ping"));
  std::shared_ptr<Stream> stream = opened->stream;
  auto rtt = co_await ping_once(bounded.ctx, *stream);
  if (rtt) {
    // Finish cleanly: our FIN, then the responder's (it ends its side on our EOF), so that
    // the stream is not reset under the responder.
    auto finished = co_await stream->close_write();
    if (finished) {
      auto drained = co_await core::with_context(bounded.ctx, drain(stream));
      (void)drained;
    }
  }
  stream->close();
  co_return rtt;
}

}  // namespace vrek::libp2p::protocol::ping
