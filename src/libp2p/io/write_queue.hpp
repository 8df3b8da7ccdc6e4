// libp2p/io/write_queue.hpp: one writer for a Stream that several places write to (a GossipSub
// peer's RPC stream: the router, the heartbeat and gossip all send on it). A Stream allows one
// write in flight; the queue keeps messages whole and in order and never makes a sender wait.
//
//   auto q = WriteQueue::create(stream, 4 << 20);      // on the stream's executor
//   if (auto st = q->send(std::move(rpc)); !st) ...     // ResourceExhausted: queue full, dropped
//   co_await q->flush();                                // all sent (or the stream's error)
#pragma once

#include <asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "libp2p/io/stream.hpp"

namespace vrek::libp2p {

class WriteQueue : public std::enable_shared_from_this<WriteQueue> {
 public:
  struct Private {
    explicit Private() = default;
  };
  // `max_queued_bytes` bounds what waits to be written (the message being written is not
  // counted); a message that would exceed it is
  // refused (a slow reader cannot make us buffer without end). Runs on the stream's executor.
  static std::shared_ptr<WriteQueue> create(std::shared_ptr<Stream> stream, std::size_t max_queued_bytes);
  WriteQueue(std::shared_ptr<Stream> stream, std::size_t max_queued_bytes, Private);

  // Queues `message` behind what was queued before and returns at once. Errors:
  // ResourceExhausted when it does not fit (nothing is queued), the stream's write error once
  // one failed (later messages are refused), Unavailable after close().
  Status send(Bytes message);
  // Completes once everything queued so far is written, or with the first write error.
  asio::awaitable<Status> flush();
  // Drops what is queued and closes the stream. Idempotent.
  void close();

  std::size_t queued_bytes() const noexcept { return queued_bytes_; }

 private:
  asio::awaitable<void> write_loop();

  std::shared_ptr<Stream> stream_;
  std::size_t max_queued_bytes_;
  std::deque<Bytes> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  std::optional<Error> error_;
  asio::steady_timer idle_;  // cancelled whenever the writer empties the queue or fails
};

}  // namespace vrek::libp2p
