// libp2p/protocol/ping/handler.hpp: both sides of one ping stream.
#pragma once

#include <chrono>

#include "core/context.hpp"
#include "libp2p/io/stream.hpp"
#include "libp2p/protocol/ping/wire.hpp"

namespace vrek::libp2p::protocol::ping {

// Responder: echoes 32-byte payloads, as many as come, until EOF (then finishes our side) or
// an error, or `idle` without a whole ping (then resets). The stream is closed on return. One
// timer per stream, re-armed per payload: a peer pinging flat out costs no memory per ping.
asio::awaitable<void> respond(std::shared_ptr<Stream> stream,
                              std::chrono::steady_clock::duration idle = kIdleTimeout);

// Initiator: one round trip of a random payload on an open ping stream (streams may be
// reused for many pings). Errors: ProtocolViolation when the echo differs, the stream's
// errors otherwise; bound by ctx (the caller adds kPingTimeout).
asio::awaitable<Result<std::chrono::steady_clock::duration>> ping_once(core::Context ctx, Stream& stream);

}  // namespace vrek::libp2p::protocol::ping
