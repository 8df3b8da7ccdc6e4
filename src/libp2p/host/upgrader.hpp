// libp2p/host/upgrader.hpp: raw connection -> multistream "/noise" -> Noise -> multistream
// "/yamux/1.0.0" -> yamux session (connections.md).
#pragma once

#include <chrono>
#include <functional>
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

// How far an inbound upgrade has come: accepted, the remote's first bytes arrived (it is
// negotiating security), the Noise handshake, the muxer selection.
enum class UpgradeStage { kAccepted, kSecurityNegotiation, kSecurityHandshake, kMuxerNegotiation };

// The limit of each step of an inbound upgrade.
struct InboundStepLimits {
  std::chrono::steady_clock::duration security_negotiation = std::chrono::seconds(5);
  std::chrono::steady_clock::duration security_handshake = std::chrono::seconds(10);
  std::chrono::steady_clock::duration muxer_negotiation = std::chrono::seconds(5);
};

// As the listener. Each step ends at its own limit or at `deadline`, whichever is first;
// `on_stage` (may be empty) hears each stage as it is reached.
asio::awaitable<Result<UpgradedConn>> upgrade_inbound(core::Context ctx, core::Clock::time_point deadline,
                                                      std::shared_ptr<Stream> raw,
                                                      std::shared_ptr<const crypto::KeyPair> local,
                                                      muxer::yamux::SessionConfig config,
                                                      InboundStepLimits steps = {},
                                                      std::function<void(UpgradeStage)> on_stage = {});

}  // namespace vrek::libp2p::host
