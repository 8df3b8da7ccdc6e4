// libp2p/host/upgrader.hpp: raw connection -> multistream "/noise" -> Noise -> multistream
// "/yamux/1.0.0" -> yamux session (connections.md).
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/context.hpp"
#include "libp2p/crypto/key.hpp"
#include "libp2p/io/stream.hpp"
#include "libp2p/muxer/yamux/session.hpp"

namespace vrek::libp2p::host {

struct UpgradedConn {
  std::shared_ptr<SecureConn> secure;
  std::shared_ptr<MuxedConn> muxer;  // not yet started
};

// As the dialer. `expected_remote` is the peer we meant to reach: a different Noise identity
// is refused (Unauthenticated). The whole upgrade is bound once, to `ctx` and `deadline`
// (a timer on the io executor); on failure `raw` is closed.
asio::awaitable<Result<UpgradedConn>> upgrade_outbound(core::Context ctx, core::Clock::time_point deadline,
                                                       std::shared_ptr<Stream> raw,
                                                       std::shared_ptr<const crypto::KeyPair> local,
                                                       std::optional<crypto::PeerId> expected_remote,
                                                       muxer::yamux::SessionConfig config);

// As the listener.
asio::awaitable<Result<UpgradedConn>> upgrade_inbound(core::Context ctx, core::Clock::time_point deadline,
                                                      std::shared_ptr<Stream> raw,
                                                      std::shared_ptr<const crypto::KeyPair> local,
                                                      muxer::yamux::SessionConfig config);

}  // namespace vrek::libp2p::host
