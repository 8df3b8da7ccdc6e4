// libp2p/io/stream.hpp: the byte-stream and connection interfaces the layers of the stack
// compose through (raw TCP, Noise session, yamux stream, yamux session).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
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

// What drain() reads at most before it gives up on the remote's EOF.
inline constexpr std::size_t kDrainLimit = 64 * 1024;

// Reads and discards until the remote's EOF: after our close_write(), waiting for the
// remote's FIN before close() keeps a reset from overtaking data the remote has not read.
// More than `max_bytes` before EOF is ResourceExhausted (a peer that never stops writing).
// Bind it to a deadline (core::with_timeout): a peer that never finishes would hold it.
asio::awaitable<Status> drain(Stream& s, std::size_t max_bytes = kDrainLimit);

// Length-prefixed messages (unsigned-varint length, then the body), as libp2p's protobuf
// protocols frame them. A clean EOF before the first byte of the prefix gives an empty
// optional; a length above `max_size` is refused before anything is allocated
// (ProtocolViolation), as are an over-long or non-minimal prefix and EOF inside a message. The
// body's buffer grows with what arrived, never to the announced length up front.
// The prefix is read a byte at a time, so nothing past the message is consumed.
asio::awaitable<Result<std::optional<Bytes>>> read_delimited(Stream& s, std::size_t max_size);
// Writes the length prefix and `body` in one write.
asio::awaitable<Status> write_delimited(Stream& s, ByteSpan body);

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
