// libp2p/muxer/yamux/stream.cpp: yamux stream reads, writes, half-close and reset.
#include "libp2p/muxer/yamux/stream.hpp"

#include "core/async.hpp"
#include "libp2p/muxer/yamux/session.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace vrek::libp2p::muxer::yamux {
namespace {

using core::ErrorCode;

using core::wait_notified;

Error cancelled_error(std::string_view op) {
  return Error(ErrorCode::kCancelled, "yamux: " + std::string(op) + ": cancelled");
}

}  // namespace

// The inner switches cover each state and event pair, so their breaks and the final return serve
// only values outside the enumerators. FINs may come in either order: open to kLocalClosed to
// kClosed, or open to kRemoteClosed to kClosed.
StreamState next_state(StreamState state, StreamEvent event) noexcept {
  switch (state) {
    case StreamState::kOpen:
      switch (event) {
        case StreamEvent::kSendFin: return StreamState::kLocalClosed;
        case StreamEvent::kRecvFin: return StreamState::kRemoteClosed;
        case StreamEvent::kReset: return StreamState::kReset;
      }
      break;
    case StreamState::kLocalClosed:
      switch (event) {
        case StreamEvent::kSendFin: return StreamState::kLocalClosed;
        case StreamEvent::kRecvFin: return StreamState::kClosed;
        case StreamEvent::kReset: return StreamState::kReset;
      }
      break;
    case StreamState::kRemoteClosed:
      switch (event) {
        case StreamEvent::kSendFin: return StreamState::kClosed;
        case StreamEvent::kRecvFin: return StreamState::kRemoteClosed;
        case StreamEvent::kReset: return StreamState::kReset;
      }
      break;
    case StreamState::kClosed:
      // A reset after a clean finish has nothing left to abort.
      return StreamState::kClosed;
    case StreamState::kReset: return StreamState::kReset;
  }
  return state;
}

std::uint32_t tuned_receive_window(std::uint32_t window, std::uint32_t max_window,
                                   std::chrono::nanoseconds since_last_grant,
                                   std::optional<std::chrono::nanoseconds> rtt) noexcept {
  // With a round trip of 50 ms the limit is 200 ms: a window drained in 199 ms doubles, one
  // drained in 200 ms stays as it is.
  if (!rtt || window >= max_window || since_last_grant >= 4 * *rtt) return window;
  // Doubling in 64 bits keeps a window of 2^31 or more from wrapping to a small value before the
  // cap applies.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{window} * 2, max_window));
}

// recv_available_ keeps its default of kInitialWindow here even for a larger recv_window.
// recv_window must not be below that, or the subtraction in maybe_grant_window() would wrap. The
// three timers never expire by themselves, so only a cancel() wakes their waiters.
Stream::Stream(PrivateTag, std::weak_ptr<Session> session, asio::any_io_executor executor, std::uint32_t id,
               std::uint32_t recv_window)
    : session_(std::move(session)),
      executor_(executor),
      id_(id),
      recv_window_(recv_window),
      last_grant_(std::chrono::steady_clock::now()),
      read_signal_(executor, asio::steady_timer::time_point::max()),
      write_signal_(executor, asio::steady_timer::time_point::max()),
      lent_signal_(executor, asio::steady_timer::time_point::max()) {}

Stream::~Stream() {
  // Comes before the early returns, because a stream that finished and left the session's map can
  // still hold unread bytes that the session counts.
  set_buffered(0);
  if (!registered_) return;
  auto session = session_.lock();
  if (!session) return;
  if (state_ != StreamState::kClosed && state_ != StreamState::kReset) session->reset_stream(id_);
  session->forget(*this);
}

void Stream::wake() {
  read_signal_.cancel();
  write_signal_.cancel();
}

// Every event wakes both sides, since a waiter learns of a FIN or reset only by looking at the
// state again. Clearing registered_ on a final state keeps the destructor from withdrawing the
// stream a second time.
void Stream::apply(StreamEvent event) {
  state_ = next_state(state_, event);
  if (state_ == StreamState::kClosed || state_ == StreamState::kReset) {
    if (registered_) {
      if (auto session = session_.lock()) session->forget(*this);
    }
    registered_ = false;
  }
  wake();
}

std::optional<Error> Stream::write_error() const {
  switch (state_) {
    case StreamState::kOpen:
    case StreamState::kRemoteClosed: return std::nullopt;
    case StreamState::kLocalClosed:
    case StreamState::kClosed: return Error(ErrorCode::kInvalidArgument, "yamux: write after close");
    case StreamState::kReset:
      return reset_error_.value_or(Error(ErrorCode::kUnavailable, "yamux: stream reset"));
  }
  return std::nullopt;
}

asio::awaitable<Result<std::size_t>> Stream::read_some(std::span<std::byte> buf) {
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    // Buffered data is served before the state is looked at, so bytes that came ahead of a FIN, a
    // remote reset or the session's end are still read. Only then does the caller get 0 for end of
    // stream, or the error.
    if (buffered_ > 0) {
      std::size_t n = 0;
      // One read can span chunks: with chunks of 10 and 20 bytes and room for 16, it takes all 10,
      // drops that chunk, then takes 6 and leaves recv_offset_ at 6.
      while (n < buf.size() && !recv_chunks_.empty()) {
        Bytes& front = recv_chunks_.front();
        std::size_t take = std::min(buf.size() - n, front.size() - recv_offset_);
        std::memcpy(buf.data() + n, front.data() + recv_offset_, take);
        n += take;
        recv_offset_ += take;
        if (recv_offset_ == front.size()) {
          recv_chunks_.pop_front();
          recv_offset_ = 0;
        }
      }
      // Must precede the grant, which works out what was consumed from buffered_.
      set_buffered(buffered_ - n);
      maybe_grant_window();
      co_return n;
    }
    switch (state_) {
      case StreamState::kOpen:
      case StreamState::kLocalClosed: break;
      case StreamState::kRemoteClosed:
      case StreamState::kClosed: co_return std::size_t{0};
      case StreamState::kReset:
        co_return std::unexpected(
            reset_error_.value_or(Error(ErrorCode::kUnavailable, "yamux: stream reset")));
    }
    // A read cut while it waits (by exception or as a value) gives what went into its buffer
    // back to the front of the stream's buffer, so nothing is lost.
    WaitingRead waiting(*this, buf);
    bool woke = co_await wait_notified(read_signal_);
    if (!woke) co_return std::unexpected(cancelled_error("read"));
    // Direct bytes are older than anything buffered during the wait, so they are returned first.
    // They never entered buffered_, hence no set_buffered() here. Waking with nothing claimed goes
    // round again to check the buffer and the state.
    if (std::size_t direct = waiting.claim(); direct > 0) {
      maybe_grant_window();
      co_return direct;
    }
  }
}

asio::awaitable<Status> Stream::write(ByteSpan data) {
  // Here a cancellation arrives as a value, not as an exception at the next suspension, so
  // that lent frames are always taken back or waited for before `data` is given back.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  Status st = co_await write_frames(data);
  // The setting belongs to the whole coroutine chain, not to this call, so the caller would keep
  // running with it off if it were not put back.
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return st;
}

asio::awaitable<Status> Stream::write_frames(ByteSpan data) {
  Stream* lender = data.size() >= kLendMinBytes ? this : nullptr;
  lent_dropped_ = false;
  Status result;
  for (std::size_t sent = 0; sent < data.size();) {
    // Checked again for each frame and after each wait, because a reset or a close_write() may
    // have come in while this write was suspended.
    if (auto error = write_error()) {
      result = std::unexpected(std::move(*error));
      break;
    }
    auto session = session_.lock();
    if (!session) {
      result = core::fail(ErrorCode::kUnavailable, "yamux: session closed");
      break;
    }
    if (send_window_ == 0) {
      // Lets go of the session, so that a writer stuck on a closed window does not keep it alive.
      // The wait below on drain_signal_ keeps its reference, as that timer is a member of the
      // session.
      session.reset();
      bool woke = co_await wait_notified(write_signal_);
      if (!woke) {
        result = std::unexpected(cancelled_error("write"));
        break;
      }
      continue;
    }
    if (!session->has_queue_room()) {
      bool woke = co_await wait_notified(session->drain_signal_);
      if (!woke) {
        result = std::unexpected(cancelled_error("write"));
        break;
      }
      continue;
    }
    // With 200 KiB to send, a window of 100 KiB and a body limit of 64 KiB, this gives frames of
    // 64 and 36 KiB, then the loop waits for window. Queue room is tested before the size is
    // known, so one frame may take the queue past its bound.
    std::size_t n = std::min(
        {data.size() - sent, std::size_t{send_window_}, std::size_t{session->config_.max_data_frame_body}});
    session->enqueue_data(
        FrameHeader{
            .type = FrameType::kData, .flags = 0, .stream_id = id_, .length = static_cast<std::uint32_t>(n)},
        data.subspan(sent, n), lender);
    send_window_ -= static_cast<std::uint32_t>(n);
    sent += n;
  }
  // Until every lent frame is sealed or dropped. A write that failed or was cancelled takes
  // back the frames the writer has not taken (their window with them); the writer holds the
  // others only while it seals them.
  bool withdrawn = false;
  while (lent_frames_ > 0) {
    // Done once at most. The loop condition is then tested again before waiting: if the withdrawal
    // took back every frame, no release is left to wake this write.
    if (!result && !withdrawn) {
      withdrawn = true;
      if (auto session = session_.lock())
        send_window_ += static_cast<std::uint32_t>(session->withdraw_lent(*this));
      continue;
    }
    // A cancelled wait does not leave the loop, since the writer may still be reading the caller's
    // buffer. It records the error, and the next round withdraws what it can.
    bool woke = co_await wait_notified(lent_signal_);
    if (!woke && result) result = std::unexpected(cancelled_error("write"));
  }
  // Frames dropped unsent (a reset, the session's end) fail a write that queued them all.
  if (lent_dropped_ && result) {
    // A failure recorded earlier is kept; this applies only to a write that had succeeded so far.
    // write_error() supplies the reset reason if there is one.
    result = std::unexpected(write_error().value_or(Error(ErrorCode::kUnavailable, "yamux: session closed")));
  }
  co_return result;
}

// Must run exactly once for each lent frame: the count is unsigned and would wrap below zero. Only
// the last release wakes the write, and lent_dropped_ stays set until the next write starts.
void Stream::release_lent(bool dropped) {
  if (dropped) lent_dropped_ = true;
  if (--lent_frames_ == 0) lent_signal_.cancel();
}

asio::awaitable<Status> Stream::close_write() {
  switch (state_) {
    case StreamState::kOpen:
    case StreamState::kRemoteClosed: break;
    case StreamState::kLocalClosed:
    // Closing again succeeds without queueing a second FIN.
    case StreamState::kClosed: co_return Status{};
    case StreamState::kReset:
      co_return std::unexpected(reset_error_.value_or(Error(ErrorCode::kUnavailable, "yamux: stream reset")));
  }
  auto session = session_.lock();
  if (!session) co_return core::fail(ErrorCode::kUnavailable, "yamux: session closed");
  // FIN travels in the data queue, behind everything this stream wrote.
  session->enqueue_data(
      FrameHeader{.type = FrameType::kWindowUpdate, .flags = kFlagFin, .stream_id = id_, .length = 0}, {});
  // If the remote had already sent its FIN, this finishes the stream and withdraws it from the
  // session. The queued FIN carries only the id and has no lender, so it does not need the stream
  // any more.
  apply(StreamEvent::kSendFin);
  co_return Status{};
}

void Stream::close() { reset_with(Error(ErrorCode::kUnavailable, "yamux: stream closed")); }

void Stream::reset_with(Error error) {
  switch (state_) {
    case StreamState::kClosed:
    case StreamState::kReset: return;
    case StreamState::kOpen:
    case StreamState::kLocalClosed:
    case StreamState::kRemoteClosed: break;
  }
  // Has to come before apply(), which clears the registered_ flag tested here.
  if (auto session = session_.lock(); session && registered_) session->reset_stream(id_);
  recv_chunks_.clear();
  recv_offset_ = 0;
  set_buffered(0);
  reset_error_ = std::move(error);
  apply(StreamEvent::kReset);
}

// The session's count moves by the difference: going from 10 to 4 bytes releases 6. buffered_ must
// change only through here, or the two would drift apart.
void Stream::set_buffered(std::size_t n) {
  if (n == buffered_) return;
  // A session that has ended released its whole count already.
  if (auto session = session_.lock(); session && !session->closed_) {
    if (n > buffered_) {
      session->buffer_added(n - buffered_);
    } else {
      session->buffer_released(buffered_ - n);
    }
  }
  buffered_ = n;
}

Status Stream::on_window_update(std::uint32_t delta) {
  std::uint64_t window = std::uint64_t{send_window_} + delta;
  // The sum is taken in 64 bits so that overflow shows. A window of 4294967000 accepts a delta of
  // 295 but not 296; a refused update leaves the window unchanged.
  if (window > std::numeric_limits<std::uint32_t>::max()) {
    return core::fail(ErrorCode::kProtocolViolation,
                      "yamux: stream " + std::to_string(id_) + ": send window overflow");
  }
  send_window_ = static_cast<std::uint32_t>(window);
  if (delta > 0) write_signal_.cancel();
  return Status{};
}

Stream::WaitingRead::WaitingRead(Stream& s, std::span<std::byte> buf) : stream_(s) {
  stream_.waiting_buf_ = buf;
  stream_.direct_ = 0;
}

std::size_t Stream::WaitingRead::claim() {
  std::size_t n = stream_.direct_;
  // Zeroing the count makes the bytes the reader's; otherwise the destructor would put them back
  // and they would be read twice.
  stream_.direct_ = 0;
  return n;
}

Stream::WaitingRead::~WaitingRead() {
  if (stream_.direct_ > 0) {
    // Nothing was read since these bytes came: they go before anything buffered after them.
    auto given = stream_.waiting_buf_.first(stream_.direct_);
    stream_.recv_chunks_.emplace_front(given.begin(), given.end());
    // No partly read chunk is displaced, because a read waits only once the buffer is empty.
    stream_.recv_offset_ = 0;
    stream_.set_buffered(stream_.buffered_ + given.size());
  }
  stream_.waiting_buf_ = {};
  stream_.direct_ = 0;
}

std::size_t Stream::deliver_direct(ByteSpan piece) {
  // Once something is buffered, later bytes must queue behind it, or they would overtake it. With
  // no read waiting the buffer is empty and nothing is taken. With 900 of 1000 bytes filled, a
  // piece of 300 gives 100.
  if (buffered_ > 0 || direct_ >= waiting_buf_.size()) return 0;
  std::size_t n = std::min(piece.size(), waiting_buf_.size() - direct_);
  std::memcpy(waiting_buf_.data() + direct_, piece.data(), n);
  direct_ += n;
  return n;
}

void Stream::on_data(Bytes chunk, std::size_t direct) {
  auto n = static_cast<std::uint32_t>(chunk.size());
  // Both parts use up window: a 1500-byte frame with 1000 bytes direct lowers recv_available_ by
  // 1500 but raises buffered_ by 500. The caller must have checked the whole length with
  // fits_window(), since the subtraction is unsigned.
  recv_available_ -= n + static_cast<std::uint32_t>(direct);
  if (direct > 0) read_signal_.cancel();
  if (n == 0) return;
  set_buffered(buffered_ + n);
  recv_chunks_.push_back(std::move(chunk));
  read_signal_.cancel();
}

void Stream::on_remote_fin() { apply(StreamEvent::kRecvFin); }

// Unlike reset_with(), this keeps the unread data and queues no RST in reply.
void Stream::on_remote_reset() {
  if (state_ == StreamState::kClosed || state_ == StreamState::kReset) return;
  reset_error_ = Error(ErrorCode::kUnavailable, "yamux: stream reset by remote");
  apply(StreamEvent::kReset);
}

void Stream::on_session_closed(const Error& error) {
  // Detached first, so nothing below calls back into the ending session. A stream that finished
  // cleanly keeps its state, and its reads still end with 0 instead of an error.
  registered_ = false;
  session_.reset();
  if (state_ != StreamState::kClosed && state_ != StreamState::kReset) {
    reset_error_ = error;
    state_ = next_state(state_, StreamEvent::kReset);
  }
  wake();
}

void Stream::maybe_grant_window() {
  switch (state_) {
    case StreamState::kOpen:
    case StreamState::kLocalClosed: break;
    case StreamState::kRemoteClosed:
    case StreamState::kClosed:
    case StreamState::kReset: return;  // the remote sends no more
  }
  auto session = session_.lock();
  if (!session) return;
  // Invariant: buffered_ + recv_available_ <= recv_window_, so the buffer never holds more
  // than one window.
  std::uint64_t consumed = std::uint64_t{recv_window_} - recv_available_ - buffered_;
  // Waiting for half a window avoids an update for every small read. With a window of 256 KiB, 100
  // still available and 20 buffered, 136 KiB were consumed, which passes the threshold of 128.
  if (consumed < recv_window_ / 2) return;
  auto now = std::chrono::steady_clock::now();
  recv_window_ = tuned_receive_window(recv_window_, session->config_.max_window,
                                      std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_grant_),
                                      session->rtt());
  // Computed after tuning, so growth is granted at once: in that example the delta is 136 KiB if
  // the window stays and 392 KiB if it doubles to 512.
  auto delta = static_cast<std::uint32_t>(std::uint64_t{recv_window_} - recv_available_ - buffered_);
  recv_available_ += delta;
  last_grant_ = now;
  session->enqueue_control(
      FrameHeader{.type = FrameType::kWindowUpdate, .flags = 0, .stream_id = id_, .length = delta});
}

}  // namespace vrek::libp2p::muxer::yamux
