// libp2p/io/transport.hpp: the transport interface the host dials and listens through (TCP
// now, the relay transport next). A transport makes raw connections; the host upgrades them.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>

#include <memory>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "libp2p/io/stream.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace vrek::libp2p {

// A connection as a transport made it, before security and muxing: a Stream that knows its
// two addresses (the remote one is what identify reports back as the observed address).
class RawConn : public Stream {
 public:
  virtual multiaddr::Multiaddr local_address() const = 0;
  virtual multiaddr::Multiaddr remote_address() const = 0;
};

// One listening endpoint. Runs on the io executor; close() is idempotent and makes a pending
// accept() fail with Cancelled.
class TransportListener {
 public:
  virtual ~TransportListener() = default;
  // The next inbound connection. Cancelled after close(); another error (out of file
  // descriptors, ...) may be followed by a retry.
  virtual asio::awaitable<Result<std::shared_ptr<RawConn>>> accept() = 0;
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
  // The bound address (wildcards kept, the port filled in).
  virtual multiaddr::Multiaddr address() const = 0;
};

// Bytes a transport carried over all its connections, as one reading.
struct TrafficCounts {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

// The running totals a transport and its connections count into. Connections hold it by
// shared_ptr (one may outlive its transport); safe to read from any thread.
struct TrafficCounters {
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};

  TrafficCounts read() const noexcept {
    return {bytes_sent.load(std::memory_order_relaxed), bytes_received.load(std::memory_order_relaxed)};
  }
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::string_view name() const = 0;
  virtual bool can_dial(const multiaddr::Multiaddr& addr) const = 0;
  virtual bool can_listen(const multiaddr::Multiaddr& addr) const = 0;
  // A raw connection to `addr`, bound by `ctx` and the transport's own dial limit.
  virtual asio::awaitable<Result<std::shared_ptr<RawConn>>> dial(core::Context ctx,
                                                                 multiaddr::Multiaddr addr) = 0;
  // Listeners on `addrs` (all of which can_listen() accepted or no transport claimed); an
  // address that fails is skipped, none opening is an error. An empty list gives none.
  virtual Result<std::vector<std::shared_ptr<TransportListener>>> listen(
      asio::any_io_executor executor, const std::vector<multiaddr::Multiaddr>& addrs) = 0;
  // What peers can dial for the bound addresses of our listeners (wildcards expanded).
  virtual std::vector<multiaddr::Multiaddr> dialable_addresses(
      const std::vector<multiaddr::Multiaddr>& bound) const = 0;
  // What this transport's own connections carried; a transport that rides on another one's
  // connections (the relay) counts nothing itself. Safe to call from any thread.
  virtual TrafficCounts traffic() const { return {}; }
};

}  // namespace vrek::libp2p
