// test/libp2p/protocol/echo/echo.hpp: "/echo/1.0.0", a test protocol: every byte is sent back
// until the remote finishes writing, then the stream is closed.
#pragma once

#include <cstddef>
#include <string_view>

#include "libp2p/host/host.hpp"

namespace vrek::libp2p::protocol::echo {

inline constexpr std::string_view kProtocolId = "/echo/1.0.0";
// Bytes read per turn; the stream's own flow control bounds what is in flight.
inline constexpr std::size_t kBufferSize = 64 * 1024;

// Echoes until EOF, then finishes our side; on any error the stream is reset.
asio::awaitable<void> serve(host::IncomingStream in);

// Registers serve() for kProtocolId on `host`.
void install(host::Host& host);

}  // namespace vrek::libp2p::protocol::echo
