// libp2p/host/connection.cpp: connection facts taken from the secure channel at creation.
#include "libp2p/host/connection.hpp"

namespace vrek::libp2p::host {

// Builds a connection's lasting facts: the peer's identity is read from `secure`, which must not
// be null, before the pointer is moved away, an order fixed by the members' declaration order and
// not by this list.
Connection::Connection(std::uint64_t id, Direction direction, std::shared_ptr<SecureConn> secure,
                       std::shared_ptr<MuxedConn> muxer, multiaddr::Multiaddr local_address,
                       multiaddr::Multiaddr remote_address, bool relayed)
    : id_(id),
      direction_(direction),
      remote_peer_(secure->remote_peer()),
      remote_public_key_(secure->remote_public_key()),
      secure_(std::move(secure)),
      muxer_(std::move(muxer)),
      local_address_(std::move(local_address)),
      remote_address_(std::move(remote_address)),
      opened_at_(std::chrono::steady_clock::now()),
      relayed_(relayed) {}

}  // namespace vrek::libp2p::host
