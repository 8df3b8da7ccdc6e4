// libp2p/protocol/ping/service.hpp: the ping protocol on a host.
#pragma once

#include <chrono>
#include <memory>

#include "core/context.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/protocol/ping/wire.hpp"

namespace vrek::libp2p::protocol::ping {

// Registers the responder for "/ipfs/ping/1.0.0" on `host`. Remote peers (js-libp2p pings
// every connection every few seconds and drops those whose ping fails) depend on it.
void install(host::Host& host);

// Opens a ping stream to `peer` (connecting if needed), measures one round trip and closes
// the stream. Bound by ctx and kPingTimeout.
asio::awaitable<Result<std::chrono::steady_clock::duration>> ping(core::Context ctx,
                                                                  std::shared_ptr<host::Host> host,
                                                                  crypto::PeerId peer);

// The same on one given connection of `host`, bound by ctx and `limit`: a peer that does not
// answer within `limit` fails with DeadlineExceeded.
asio::awaitable<Result<std::chrono::steady_clock::duration>> ping_connection(
    core::Context ctx, std::shared_ptr<host::Host> host, std::shared_ptr<host::Connection> conn,
    std::chrono::steady_clock::duration limit = kPingTimeout);

}  // namespace vrek::libp2p::protocol::ping
