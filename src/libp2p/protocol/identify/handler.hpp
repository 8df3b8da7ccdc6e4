// libp2p/protocol/identify/handler.hpp: reading and writing Identify messages on a stream
// (each one length-prefixed by an unsigned varint).
#pragma once

#include <optional>

#include "libp2p/io/stream.hpp"
#include "libp2p/protocol/identify/wire.hpp"

namespace vrek::libp2p::protocol::identify {

// Reads messages until EOF (at most kMaxMessages, each at most kMaxMessageSize) and merges
// them in order. No message at all is a ProtocolViolation.
asio::awaitable<Result<Message>> read_message(Stream& stream);

// Writes `message` with its length prefix in one write, then finishes our side.
asio::awaitable<Status> write_message(Stream& stream, const Message& message);

}  // namespace vrek::libp2p::protocol::identify
