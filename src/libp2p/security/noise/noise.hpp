// libp2p/security/noise/noise.hpp: securing a raw stream with noise-libp2p (/noise): the XX
// handshake with libp2p's signed payload, then a SecureConn.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "core/context.hpp"
#include "core/error.hpp"
#include "libp2p/crypto/key.hpp"
#include "libp2p/io/stream.hpp"
#include "libp2p/security/noise/wire.hpp"

namespace vrek::libp2p::security::noise {

// The dialer's side. Each handshake uses a fresh static X25519 key, signed by `local`'s
// identity key; the remote's payload must carry a valid signature over its static key.
// With `expected_remote`, a remote with any other peer ID is refused (Unauthenticated).
// `ctx` bounds the whole handshake (DeadlineExceeded / Cancelled when it ends first).
// On any failure `raw` is closed. Runs on `raw`'s executor.
asio::awaitable<Result<std::shared_ptr<SecureConn>>> secure_outbound(
    core::Context ctx, std::shared_ptr<Stream> raw, std::shared_ptr<const crypto::KeyPair> local,
    std::optional<crypto::PeerId> expected_remote);

// The listener's side; any authenticated remote is accepted.
asio::awaitable<Result<std::shared_ptr<SecureConn>>> secure_inbound(
    core::Context ctx, std::shared_ptr<Stream> raw, std::shared_ptr<const crypto::KeyPair> local);

// The handshake of either side without a Context: for callers that bind a whole connection
// upgrade to its deadline once (core::race). On any failure `raw` is closed.
asio::awaitable<Result<std::shared_ptr<SecureConn>>> handshake(std::shared_ptr<Stream> raw,
                                                               std::shared_ptr<const crypto::KeyPair> local,
                                                               bool is_initiator,
                                                               std::optional<crypto::PeerId> expected_remote);

}  // namespace vrek::libp2p::security::noise
