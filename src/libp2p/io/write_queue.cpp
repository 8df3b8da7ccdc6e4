// libp2p/io/write_queue.cpp: the queue and its one writer coroutine.
#include "libp2p/io/write_queue.hpp"

#include "core/async.hpp"

namespace vrek::libp2p {

using core::ErrorCode;

// Serialises writes through one coroutine: send() queues and starts write_loop() if none is
// running, and flush() sleeps on a timer that the loop or close() cancels. The flags need no lock
// because everything runs on the stream's executor. The first write error is kept and refuses
// later messages.
std::shared_ptr<WriteQueue> WriteQueue::create(std::shared_ptr<Stream> stream, std::size_t max_queued_bytes) {
  return std::make_shared<WriteQueue>(std::move(stream), max_queued_bytes, Private{});
}

// The timer never expires by itself, so only cancel() ends a wait on it.
WriteQueue::WriteQueue(std::shared_ptr<Stream> stream, std::size_t max_queued_bytes, Private)
    : stream_(std::move(stream)),
      max_queued_bytes_(max_queued_bytes),
      idle_(stream_->get_executor(), asio::steady_timer::time_point::max()) {}

Status WriteQueue::send(Bytes message) {
  if (closed_) return core::fail(ErrorCode::kUnavailable, "write queue: closed");
  if (error_) return std::unexpected(*error_);
  // Compares with the room left, which avoids overflow in a sum: with a limit of 100 and 70
  // queued, 30 bytes fit and 31 are refused.
  if (message.size() > max_queued_bytes_ - std::min(max_queued_bytes_, queued_bytes_)) {
    return core::fail(ErrorCode::kResourceExhausted, "write queue: full (" + std::to_string(queued_bytes_) +
                                                         " bytes waiting, " + std::to_string(message.size()) +
                                                         " more refused)");
  }
  queued_bytes_ += message.size();
  queue_.push_back(std::move(message));
  if (!writing_) {
    // Set before the loop gets to run, so another send() in between does not start a second
    // writer.
    writing_ = true;
    core::spawn(stream_->get_executor(), "libp2p: write queue", write_loop(), shared_from_this());
  }
  return {};
}

asio::awaitable<void> WriteQueue::write_loop() {
  while (!queue_.empty() && !closed_) {
    // Taken out before the wait, since close() may clear the queue while the write is in flight.
    Bytes message = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= message.size();
    auto written = co_await stream_->write(message);
    if (!written) {
      error_ = written.error();
      queue_.clear();
      queued_bytes_ = 0;
      break;
    }
  }
  // Cleared before the cancel, or a woken flush() would see a running writer and wait again.
  writing_ = false;
  idle_.cancel();
}

asio::awaitable<Status> WriteQueue::flush() {
  // Keeps the queue alive while this coroutine is suspended.
  auto self = shared_from_this();
  while (writing_ && !closed_) co_await idle_.async_wait(core::use_tuple);
  if (error_) co_return std::unexpected(*error_);
  if (closed_) co_return core::fail(ErrorCode::kUnavailable, "write queue: closed");
  co_return Status{};
}

void WriteQueue::close() {
  if (closed_) return;
  closed_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  stream_->close();
  idle_.cancel();
}

}  // namespace vrek::libp2p
