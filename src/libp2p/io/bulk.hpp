// libp2p/io/bulk.hpp: the bulk side of a connection: reads that lend the connection's own
// buffer and writes of several pieces at once, so that a muxer above moves no byte twice.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <span>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace vrek::libp2p {

// Implemented beside Stream by connections that buffer internally (the Noise session). Same
// executor and the same one-reader-one-writer rule as the Stream it belongs to; do not mix
// read_view() with the Stream's read_some() while a view is held.
class BulkConn {
 public:
  virtual ~BulkConn() = default;

  // Waits for received bytes and lends them: the view stays valid until the next read_view()
  // or read_some(). Empty at a clean EOF.
  virtual asio::awaitable<core::Result<core::ByteSpan>> read_view() = 0;
  // Sends the pieces, in order, as one byte sequence. May return while the bytes are still
  // being sent (the pieces are no longer needed then); a failure of that send is reported by
  // the next ready(), write_pieces() or flush().
  virtual asio::awaitable<core::Status> write_pieces(std::span<const core::ByteSpan> pieces) = 0;
  // Waits until a write_pieces() of at most batch_limit() bytes would not wait for the
  // connection below: called right after ready(), it takes its pieces, works on them only
  // locally (sealing) and returns, whatever the remote does. A muxer that lends its callers'
  // buffers to write_pieces() waits here first, so that a lent buffer is never held while the
  // remote does not read.
  virtual asio::awaitable<core::Status> ready() = 0;
  virtual std::size_t batch_limit() const noexcept = 0;
  // Waits until everything written has been handed to the connection below.
  virtual asio::awaitable<core::Status> flush() = 0;
};

}  // namespace vrek::libp2p
