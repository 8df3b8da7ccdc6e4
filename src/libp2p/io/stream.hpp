// libp2p/io/stream.hpp: the byte-stream and connection interfaces the layers of the stack
// compose through (raw TCP, Noise session, yamux stream, yamux session).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "libp2p/crypto/key.hpp"

namespace vrek::libp2p {

using core::Bytes;
using core::ByteSpan;
using core::Error;
using core::Result;
using core::Status;

// A reliable, ordered, full-duplex byte stream. Runs on the io executor; every operation
// must be started from it. One reader and one writer at a time (a read and a write may be in
// flight together). Reads and writes honour asio's per-operation cancellation, so they can
// lose an `||` race against a timer or a Context.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into `buf` (non-empty); 0 means the remote finished writing (EOF).
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) = 0;
  // Writes all of `data`, or fails.
  virtual asio::awaitable<Status> write(ByteSpan data) = 0;
  // Finishes our direction (FIN / TCP shutdown); reading goes on.
  virtual asio::awaitable<Status> close_write() = 0;
  // Closes both directions at once, abruptly where the protocol can say so (yamux RST).
  // Idempotent; never blocks; pending operations complete with an error.
  virtual void close() = 0;

  virtual asio::any_io_executor get_executor() = 0;
};

// Reads exactly `buf.size()` bytes; EOF first is an error (ProtocolViolation, "unexpected EOF").
asio::awaitable<Status> read_exact(Stream& s, std::span<std::byte> buf);

// An authenticated, encrypted connection: a Stream that knows both peers.
class SecureConn : public Stream {
 public:
  virtual const crypto::PeerId& local_peer() const = 0;
  virtual const crypto::PeerId& remote_peer() const = 0;
  // The remote's public key as the key protobuf (marshalled PublicKey).
  virtual const Bytes& remote_public_key() const = 0;
};

// A multiplexed connection. Runs on the io executor; owned by the host's swarm.
class MuxedConn {
 public:
  virtual ~MuxedConn() = default;

  // Starts the frame reader; call once, after construction.
  virtual void start() = 0;
  virtual asio::awaitable<Result<std::shared_ptr<Stream>>> open_stream() = 0;
  // The next stream the remote opened; an error once the connection is closed.
  virtual asio::awaitable<Result<std::shared_ptr<Stream>>> accept_stream() = 0;
  // Closes the connection and all its streams. Idempotent; never blocks.
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
  virtual std::size_t stream_count() const = 0;
};

}  // namespace vrek::libp2p
