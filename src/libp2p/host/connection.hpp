// libp2p/host/connection.hpp: one upgraded connection (TCP + Noise + yamux) to a peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "libp2p/crypto/key.hpp"
#include "libp2p/io/stream.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace vrek::libp2p::host {

enum class Direction { kInbound, kOutbound };

// A live (or finished) connection as the host's swarm holds it. Runs on the io executor;
// owned by the Host, which removes it once its muxer has closed; others may keep a
// shared_ptr to read its facts, which stay valid after it closed. close() is idempotent.
class Connection {
 public:
  Connection(std::uint64_t id, Direction direction, std::shared_ptr<SecureConn> secure,
             std::shared_ptr<MuxedConn> muxer, multiaddr::Multiaddr local_address,
             multiaddr::Multiaddr remote_address);

  // Unique within one host, increasing in the order connections were made.
  std::uint64_t id() const noexcept { return id_; }
  Direction direction() const noexcept { return direction_; }
  const crypto::PeerId& remote_peer() const noexcept { return remote_peer_; }
  // The remote's identity key as the PublicKey protobuf, proven by the Noise handshake.
  const Bytes& remote_public_key() const noexcept { return remote_public_key_; }
  // The TCP endpoints as multiaddresses (/ip4/…/tcp/N); the remote one is what identify
  // reports back to the peer as its observed address.
  const multiaddr::Multiaddr& local_address() const noexcept { return local_address_; }
  const multiaddr::Multiaddr& remote_address() const noexcept { return remote_address_; }
  std::chrono::steady_clock::time_point opened_at() const noexcept { return opened_at_; }

  bool is_closed() const { return muxer_->is_closed(); }
  std::size_t stream_count() const { return muxer_->stream_count(); }

  // Closes the muxer and with it every stream; the host then drops the connection.
  void close() { muxer_->close(); }

  // For the host: the multiplexer.
  MuxedConn& muxer() noexcept { return *muxer_; }

 private:
  std::uint64_t id_;
  Direction direction_;
  crypto::PeerId remote_peer_;
  Bytes remote_public_key_;
  std::shared_ptr<SecureConn> secure_;
  std::shared_ptr<MuxedConn> muxer_;
  multiaddr::Multiaddr local_address_;
  multiaddr::Multiaddr remote_address_;
  std::chrono::steady_clock::time_point opened_at_;
};

}  // namespace vrek::libp2p::host
