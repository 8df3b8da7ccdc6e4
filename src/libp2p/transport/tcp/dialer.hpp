// libp2p/transport/tcp/dialer.hpp: outbound TCP connections to multiaddresses.
#pragma once

#include <chrono>
#include <memory>

#include "core/context.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/transport/tcp/tcp_stream.hpp"

namespace vrek::libp2p::transport::tcp {

// A connect that has not completed by then is abandoned (the system's own SYN retries take
// minutes).
inline constexpr std::chrono::seconds kDialTimeout{10};

// Connects to `addr` (see dial_target for the accepted forms). DNS names are resolved by the
// system resolver, off the io thread (asio runs getaddrinfo on its own thread); each resolved
// address is tried in order. Errors: InvalidArgument for an undialable address, DeadlineExceeded
// after kDialTimeout or ctx's deadline, Cancelled, Unavailable for refused / unreachable
// ("dial tcp4 127.0.0.1:1: connection refused").
asio::awaitable<Result<std::shared_ptr<TcpStream>>> dial(core::Context ctx, multiaddr::Multiaddr addr);

}  // namespace vrek::libp2p::transport::tcp
