// libp2p/protocol/ping/wire.hpp: constants of the ping protocol (ping.md).
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace vrek::libp2p::protocol::ping {

inline constexpr std::string_view kProtocolId = "/ipfs/ping/1.0.0";
// ping: each ping is 32 random bytes, echoed back unchanged.
inline constexpr std::size_t kPayloadSize = 32;
// The responder resets a stream on which no ping arrived for this long (as go-libp2p does).
inline constexpr std::chrono::seconds kIdleTimeout{60};
// An initiator's ping that got no answer by then fails.
inline constexpr std::chrono::seconds kPingTimeout{10};

}  // namespace vrek::libp2p::protocol::ping
