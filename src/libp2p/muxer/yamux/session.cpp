// libp2p/muxer/yamux/session.cpp: the yamux session: frame reader, frame writer, stream
// table, ping and go-away.
#include "libp2p/muxer/yamux/session.hpp"

#include "core/async.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vrek::libp2p::muxer::yamux {
namespace {

using core::ErrorCode;

using core::wait_notified;

// Keeps the session alive for its handles and closes it when the last handle goes.
class SessionHandleOwner {
 public:
  explicit SessionHandleOwner(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  // Not copyable, because the destructor of a copy would close the session while other handles
  // still use it.
  SessionHandleOwner(const SessionHandleOwner&) = delete;
  SessionHandleOwner& operator=(const SessionHandleOwner&) = delete;
  ~SessionHandleOwner() { session_->close(); }

 private:
  std::shared_ptr<Session> session_;
};

// Above this size write_loop gives its batch buffers back when it goes idle.
constexpr std::size_t kIdleBatchCapacity = 16 * 1024;
// What the adapter of a plain connection reads at once.
constexpr std::size_t kAdapterReadLen = 64 * 1024;

// The bulk side of a connection without one: reads through a buffer of its own; the pieces
// are gathered into one buffer and written in the background, as the Noise session does.
class StreamBulkAdapter final : public BulkConn {
 public:
  explicit StreamBulkAdapter(std::shared_ptr<libp2p::Stream> conn)
      : conn_(conn.get()), out_(std::make_shared<Out>(std::move(conn))) {}
  StreamBulkAdapter(const StreamBulkAdapter&) = delete;
  StreamBulkAdapter& operator=(const StreamBulkAdapter&) = delete;

  asio::awaitable<Result<ByteSpan>> read_view() override {
    // One buffer serves every read, so a returned view lasts only until the next read_view.
    in_.resize(kAdapterReadLen);
    auto n = co_await conn_->read_some(in_);
    if (!n) co_return std::unexpected(std::move(n).error());
    // A read of zero bytes becomes an empty view, which Session::take treats as the end of the
    // connection.
    co_return ByteSpan(in_).first(*n);
  }
  asio::awaitable<Status> write_pieces(std::span<const ByteSpan> pieces) override {
    // A local reference keeps the shared state alive if the adapter is destroyed while this
    // coroutine is suspended.
    auto out = out_;
    // The previous send may still be reading `bytes`, so the buffer must not be touched until that
    // send has ended. This also keeps at most one write in flight.
    if (auto st = co_await idle(out); !st) co_return st;
    out->bytes.clear();
    // The pieces are copied, so their memory is free again once this returns; write_loop relies on
    // that to release lent bodies.
    for (ByteSpan p : pieces) core::append(out->bytes, p);
    // Set before the spawn, so that a call to idle() made right afterwards already waits for this
    // send.
    out->sending = true;
    core::spawn(out->conn->get_executor(), "yamux: send", send(out));
    // Success means only that the bytes were handed over. A failed write shows up in the next
    // write_pieces, ready or flush, through idle().
    co_return Status{};
  }
  asio::awaitable<Status> ready() override { return idle(out_); }
  asio::awaitable<Status> flush() override { return idle(out_); }
  // No limit of its own: data is then bounded by kWriteBatchBytes in write_loop.
  std::size_t batch_limit() const noexcept override { return std::numeric_limits<std::size_t>::max(); }

 private:
  struct Out {
    // Shared by the adapter and the background send, so either may finish first. The timer is set
    // to the end of time, so in practice only a cancel ends a wait on it.
    explicit Out(std::shared_ptr<libp2p::Stream> c)
        : conn(std::move(c)), done(conn->get_executor(), asio::steady_timer::time_point::max()) {}
    std::shared_ptr<libp2p::Stream> conn;
    Bytes bytes;
    bool sending = false;
    std::optional<Error> error;
    asio::steady_timer done;  // cancelled when a send ends
  };
  static asio::awaitable<Status> idle(std::shared_ptr<Out> out) {
    // Checked again after each wake, since another waiter may have started a new send in the
    // meantime.
    while (out->sending) {
      // Named: g++ 12 miscompiles `if (!co_await ...) co_return ...;` here (a corrupt frame).
      bool woke = co_await wait_notified(out->done);
      if (!woke) co_return core::fail(ErrorCode::kCancelled, "yamux: write: cancelled");
    }
    // The error is never cleared: after one failed write each later call reports it, and no
    // further send starts.
    if (out->error) co_return std::unexpected(*out->error);
    co_return Status{};
  }
  static asio::awaitable<void> send(std::shared_ptr<Out> out) {
    ByteSpan wire(out->bytes);  // named: g++ 12 and temporaries in co_await
    auto st = co_await out->conn->write(wire);
    if (!st) out->error = std::move(st).error();
    // The result and the flag must be in place before the cancel below, because the woken waiters
    // read both.
    out->sending = false;
    out->done.cancel();
  }

  // Must stay declared above out_: members are initialised in declaration order, and conn.get()
  // has to run before conn is moved into Out.
  libp2p::Stream* conn_;
  std::shared_ptr<Out> out_;
  Bytes in_;
};

Error unexpected_eof(std::string_view what) {
  return Error(ErrorCode::kProtocolViolation, "unexpected EOF").wrap(std::string(what));
}

std::string stream_text(std::uint32_t id) { return "yamux: stream " + std::to_string(id); }

}  // namespace

std::shared_ptr<Session> Session::create(std::shared_ptr<libp2p::Stream> conn, bool is_initiator,
                                         SessionConfig config) {
  // There are two reference counts. shared_from_this() uses this one, so references taken by the
  // loops keep the session's memory alive without counting as handles.
  auto session = std::make_shared<Session>(PrivateTag{}, std::move(conn), is_initiator, config);
  // The second count belongs to the owner. When the last handle built on it goes, its destructor
  // closes the session, even while the loops still hold the first count.
  auto owner = std::make_shared<SessionHandleOwner>(session);
  // The handle shares the owner's count but points at the session.
  return std::shared_ptr<Session>(owner, session.get());
}

std::shared_ptr<MuxedConn> make_session(std::shared_ptr<libp2p::Stream> secure, bool is_initiator,
                                        SessionConfig config) {
  return Session::create(std::move(secure), is_initiator, config);
}

Session::Session(PrivateTag, std::shared_ptr<libp2p::Stream> conn, bool is_initiator, SessionConfig config)
    : executor_(conn->get_executor()),
      conn_(std::move(conn)),
      bulk_(dynamic_cast<BulkConn*>(conn_.get())),
      is_initiator_(is_initiator),
      config_(config),
      next_stream_id_(is_initiator ? 1 : 2),
      writer_signal_(executor_, asio::steady_timer::time_point::max()),
      drain_signal_(executor_, asio::steady_timer::time_point::max()),
      accept_signal_(executor_, asio::steady_timer::time_point::max()),
      ping_signal_(executor_, asio::steady_timer::time_point::max()),
      close_timer_(executor_) {
  // A connection that offers BulkConn is used directly; any other one is wrapped. bulk_ does not
  // own its target, which lives in conn_ or adapter_.
  if (bulk_ == nullptr) {
    adapter_ = std::make_unique<StreamBulkAdapter>(conn_);
    bulk_ = adapter_.get();
  }
  // Raised to at least the protocol's 256 KiB, because open_stream and accept_stream announce the
  // difference to kInitialWindow, which must not go below zero. max_window is adjusted afterwards,
  // against the corrected value.
  config_.initial_window = std::max(config_.initial_window, kInitialWindow);
  config_.max_window = std::max(config_.max_window, config_.initial_window);
  // A data frame fits one batch of the connection, so it is sealed as soon as it is taken.
  std::size_t body_limit = std::max<std::size_t>(bulk_->batch_limit() / 2, 1);
  // Half the batch limit leaves room for the header: a limit of 65536 allows bodies of at most
  // 32768 bytes. The lower bound of 1 keeps a tiny setting from producing bodies of no size.
  config_.max_data_frame_body = static_cast<std::uint32_t>(
      std::clamp<std::size_t>(config_.max_data_frame_body, 1, std::min<std::size_t>(body_limit, kMaxWindow)));
}

Session::~Session() {
  // Comes first because queued frames may point at lending streams, and this session's share of
  // the common budget has to be returned.
  release_buffers();
  // The table holds bare pointers, so a stream owned elsewhere may outlive the session and has to
  // be told. After a shutdown the table is already empty.
  for (auto& [id, stream] : streams_)
    stream->on_session_closed(Error(ErrorCode::kUnavailable, "yamux: session closed"));
  streams_.clear();
  conn_->close();
}

void Session::start() {
  // A second start would run two readers and two writers over the same state.
  if (started_ || closed_) return;
  started_ = true;
  core::spawn(executor_, "yamux: session reader", read_loop(), shared_from_this());
  core::spawn(executor_, "yamux: session writer", write_loop(), shared_from_this());
  if (config_.measure_rtt) {
    // Recorded before the frame is queued, so that on_ping_ack can match the answer by its value.
    ping_pending_ = next_ping_value_++;
    ping_sent_ = std::chrono::steady_clock::now();
    enqueue_control(
        FrameHeader{.type = FrameType::kPing, .flags = kFlagSyn, .stream_id = 0, .length = *ping_pending_});
  }
}

void Session::close() {
  shutdown(GoAwayCode::kNormal, Error(ErrorCode::kUnavailable, "yamux: session closed"));
}

void Session::shutdown(GoAwayCode code, Error reason) {
  // Only the first call takes effect, so close_error_ keeps the original reason and later failures
  // do not replace it.
  if (closed_) return;
  // Set before any stream is told, so that whatever a stream calls in response finds
  // enqueue_control, enqueue_data and reset_stream doing nothing.
  closed_ = true;
  close_error_ = reason;
  release_buffers();  // the streams, detached below, no longer report
  control_.clear();
  // After an earlier go_away(), a plain close has nothing to add; an error code is still worth
  // sending. The frame is pushed directly because enqueue_control refuses once closed_ is set.
  if (!local_go_away_ || code != GoAwayCode::kNormal) {
    control_.push_back(FrameHeader{
        .type = FrameType::kGoAway, .flags = 0, .stream_id = 0, .length = static_cast<std::uint32_t>(code)});
  }
  local_go_away_ = true;
  // Detach every stream before the backlog goes, so no destructor reaches back in here.
  auto streams = std::move(streams_);
  streams_.clear();
  inbound_count_ = 0;
  outbound_count_ = 0;
  for (auto& [id, stream] : streams) stream->on_session_closed(reason);
  backlog_.clear();
  ping_pending_.reset();
  // Each kind of waiter is woken and looks at closed_ again: the writer to send the GoAway and
  // leave, the paused reader, then pending accepts and pings.
  notify(writer_signal_);
  notify(drain_signal_);
  notify(accept_signal_);
  notify(ping_signal_);
  // Without a running writer nothing would flush the queue or close the connection, so it is
  // closed here.
  if (!started_) {
    conn_->close();
    return;
  }
  // Normally the writer sends the GoAway, closes the connection and cancels this timer. The timer
  // covers a remote that has stopped reading, where the write would never finish.
  close_timer_.expires_after(kCloseFlushTimeout);
  // A weak reference, so that a pending timer does not keep the session alive.
  close_timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->conn_->close();
  });
}

void Session::go_away() {
  if (closed_ || local_go_away_) return;
  // From here open_stream fails and incoming SYNs are answered with a reset, while existing
  // streams carry on.
  local_go_away_ = true;
  enqueue_control(FrameHeader{.type = FrameType::kGoAway, .flags = 0, .stream_id = 0, .length = 0});
}

asio::awaitable<Result<std::shared_ptr<libp2p::Stream>>> Session::open_stream() {
  // Tested ahead of the go-away flags, so the caller gets the real reason for the close;
  // close_error_ is set whenever closed_ is.
  if (closed_) co_return std::unexpected(close_error_->wrap("yamux: open stream"));
  if (local_go_away_ || remote_go_away_)
    co_return core::fail(ErrorCode::kUnavailable, "yamux: open stream: session going away");
  if (outbound_count_ >= config_.max_streams) {
    co_return core::fail(ErrorCode::kResourceExhausted, "yamux: open stream: too many streams");
  }
  // Keeps the step of 2 from wrapping round to used IDs. The initiator's last ID is 4294967293;
  // the next would be 4294967295 and is refused.
  if (next_stream_id_ > std::numeric_limits<std::uint32_t>::max() - 2) {
    co_return core::fail(ErrorCode::kResourceExhausted, "yamux: open stream: stream IDs exhausted");
  }
  std::uint32_t id = next_stream_id_;
  // Steps of two keep the parity that tells our streams from the remote's.
  next_stream_id_ += 2;
  auto stream = new_stream(id);
  // SYN, with the window beyond the default the receive side starts with.
  stream->recv_available_ = config_.initial_window;
  // With an initial window of 1 MiB the extra is 786432 bytes; with the default it is 0 and the
  // frame only carries the SYN.
  enqueue_control(FrameHeader{.type = FrameType::kWindowUpdate,
                              .flags = kFlagSyn,
                              .stream_id = id,
                              .length = config_.initial_window - kInitialWindow});
  // Returned without waiting for the remote's ACK, so a refusal arrives later, as a reset of this
  // stream.
  co_return std::shared_ptr<libp2p::Stream>(std::move(stream));
}

asio::awaitable<Result<std::shared_ptr<libp2p::Stream>>> Session::accept_stream() {
  for (;;) {
    if (!backlog_.empty()) {
      auto stream = std::move(backlog_.front());
      backlog_.pop_front();
      // A stream reset while it waited in the backlog is still handed out, but no ACK is sent for
      // it.
      if (stream->state_ != StreamState::kReset) {
        // ACK once the application takes the stream, with any extra window.
        stream->recv_available_ += config_.initial_window - kInitialWindow;
        enqueue_control(FrameHeader{.type = FrameType::kWindowUpdate,
                                    .flags = kFlagAck,
                                    .stream_id = stream->id_,
                                    .length = config_.initial_window - kInitialWindow});
      }
      co_return std::shared_ptr<libp2p::Stream>(std::move(stream));
    }
    // After a GoAway from the remote nothing new arrives, but the session and its streams go
    // on until the connection ends, so the accept waits for that rather than failing early.
    if (closed_) co_return std::unexpected(close_error_->wrap("yamux: accept stream"));
    // A wake only means that something changed. The loop looks again, since another accept may
    // have taken the stream first.
    if (!co_await wait_notified(accept_signal_)) {
      co_return core::fail(ErrorCode::kCancelled, "yamux: accept stream: cancelled");
    }
  }
}

asio::awaitable<Result<std::chrono::nanoseconds>> Session::ping(core::Context ctx) {
  co_return co_await core::with_context(ctx, ping_once());
}

asio::awaitable<Result<std::chrono::nanoseconds>> Session::ping_once() {
  // Hold the session: the caller may hold only a stream or nothing else.
  auto self = shared_from_this();
  if (closed_) co_return std::unexpected(close_error_->wrap("yamux: ping"));
  // Callers share a ping that is already in flight, so at most one is unanswered. A cancelled
  // caller leaves it pending, and the next call joins it.
  if (!ping_pending_) {
    ping_pending_ = next_ping_value_++;
    ping_sent_ = std::chrono::steady_clock::now();
    enqueue_control(
        FrameHeader{.type = FrameType::kPing, .flags = kFlagSyn, .stream_id = 0, .length = *ping_pending_});
  }
  // Comparing a counter with a snapshot shows that an answer came after this call began, even if
  // another ping has been sent by the time the waiter runs.
  std::uint64_t answered = pings_answered_;
  while (pings_answered_ == answered) {
    if (closed_) co_return std::unexpected(close_error_->wrap("yamux: ping"));
    if (!co_await wait_notified(ping_signal_))
      co_return core::fail(ErrorCode::kCancelled, "yamux: ping: cancelled");
  }
  // Holds a value here, because on_ping_ack sets rtt_ before it raises the counter.
  co_return *rtt_;
}

void Session::on_ping_ack(std::uint32_t value) {
  // An answer to no ping of ours (or a late one) is ignored, as go-yamux does.
  if (!ping_pending_ || *ping_pending_ != value) return;
  // Lets the next ping_once send a fresh ping.
  ping_pending_.reset();
  rtt_ = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - ping_sent_);
  ++pings_answered_;
  notify(ping_signal_);
}

Stream* Session::find(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// The returned pointer is the owning one; the table keeps only a bare pointer. The stream gets a
// weak reference to the session, so open streams do not keep the session alive.
std::shared_ptr<Stream> Session::new_stream(std::uint32_t id) {
  auto stream =
      std::make_shared<Stream>(Stream::PrivateTag{}, weak_from_this(), executor_, id, config_.initial_window);
  streams_.emplace(id, stream.get());
  if (is_local_id(id)) {
    ++outbound_count_;
  } else {
    ++inbound_count_;
  }
  return stream;
}

void Session::forget(Stream& stream) {
  auto it = streams_.find(stream.id_);
  // The pointer is compared as well as the ID, so a stream that is no longer in the table cannot
  // remove another's entry or lower a count twice.
  if (it == streams_.end() || it->second != &stream) return;
  streams_.erase(it);
  if (is_local_id(stream.id_)) {
    --outbound_count_;
  } else {
    --inbound_count_;
  }
  stream.registered_ = false;
}

void Session::enqueue_control(FrameHeader header) {
  if (closed_) return;
  control_.push_back(header);
  notify(writer_signal_);
}

void Session::enqueue_data(FrameHeader header, ByteSpan body, Stream* lender) {
  if (closed_) return;
  queued_data_bytes_ += body.size();
  // With a lender the body is borrowed, and its memory must stay untouched until release_lent.
  // Without one the bytes are copied into the frame.
  if (lender != nullptr) {
    // Balanced by one release_lent per frame: with false from write_loop after the write, or with
    // true from drop_data when the frame never leaves.
    ++lender->lent_frames_;
    data_.push_back(QueuedFrame{.header = header, .owned = {}, .lent = body, .lender = lender});
  } else {
    data_.push_back(QueuedFrame{.header = header, .owned = Bytes(body.begin(), body.end()), .lent = {}});
  }
  notify(writer_signal_);
}

template <class Pred>
void Session::drop_data(Pred pred) {
  // The predicate also does the bookkeeping for each frame it drops, so the byte count and the
  // lender's count change along with the queue.
  std::erase_if(data_, [&](const QueuedFrame& f) {
    if (!pred(f)) return false;
    queued_data_bytes_ -= f.body().size();
    if (f.lender != nullptr) f.lender->release_lent(true);
    return true;
  });
  notify(drain_signal_);
}

void Session::release_buffers() {
  // Hands back everything still counted as unread, so a closed session stops weighing on the
  // budget it shares.
  buffer_released(buffered_bytes_);
  drop_data([](const QueuedFrame&) { return true; });
}

bool Session::buffer_fits(std::size_t n) const noexcept {
  // A limit of 0 means no limit. The bound itself is allowed: with 90 of 100 bytes used, 10 more
  // fit and 11 do not.
  if (config_.max_buffered_bytes > 0 && buffered_bytes_ + n > config_.max_buffered_bytes) return false;
  const BufferBudget* shared = config_.shared_budget.get();
  return !shared || shared->limit == 0 || shared->used + n <= shared->limit;
}

void Session::buffer_added(std::size_t n) noexcept {
  buffered_bytes_ += n;
  if (config_.shared_budget) config_.shared_budget->used += n;
}

void Session::buffer_released(std::size_t n) noexcept {
  // Clamped because release_buffers may already have returned everything; a late release then
  // subtracts 0 and does not charge the shared budget twice.
  n = std::min(n, buffered_bytes_);
  buffered_bytes_ -= n;
  if (config_.shared_budget) config_.shared_budget->used -= std::min(n, config_.shared_budget->used);
}

void Session::reset_stream(std::uint32_t id) {
  if (closed_) return;
  // The stream's queued data goes first, so none of it follows the reset onto the wire. Frames the
  // writer has already taken are out of reach here.
  drop_data([id](const QueuedFrame& f) { return f.header.stream_id == id; });
  enqueue_control(
      FrameHeader{.type = FrameType::kWindowUpdate, .flags = kFlagRst, .stream_id = id, .length = 0});
}

// Takes back the lender's frames that are still queued and returns their byte count. Frames
// already in the writer's batch are not included; they stay lent until write_pieces returns.
std::size_t Session::withdraw_lent(Stream& lender) {
  std::size_t bytes = 0;
  drop_data([&](const QueuedFrame& f) {
    if (f.lender != &lender) return false;
    bytes += f.lent.size();
    return true;
  });
  return bytes;
}

asio::awaitable<void> Session::write_loop() {
  Bytes heads;                     // the batch's frame headers
  std::vector<QueuedFrame> taken;  // the batch's data frames: their bodies are sealed in place
  std::vector<ByteSpan> pieces;
  const std::size_t limit = bulk_->batch_limit();
  for (;;) {
    if (control_.empty() && data_.empty()) {
      // Let the last batch leave before idling or closing, so a failed send is seen.
      auto flushed = co_await bulk_->flush();
      // The shutdown queues a GoAway, so the loop goes round once more, and ready() then decides
      // whether the connection can still take it.
      if (!flushed && !closed_) {
        shutdown(GoAwayCode::kInternalError, std::move(flushed).error().wrap("yamux: write frame"));
        continue;
      }
      // Frames may have been queued while the flush was suspended. Their notify came before the
      // wait below, so skipping this check could leave them lying until the next one.
      if (!control_.empty() || !data_.empty()) continue;
      // Left only with both queues empty, so a queued GoAway gets its chance to leave before the
      // connection is closed.
      if (closed_) break;
      // An idle session keeps no bulk-sized buffer.
      if (heads.capacity() > kIdleBatchCapacity) heads = Bytes{};
      if (taken.capacity() > kIdleBatchCapacity / sizeof(QueuedFrame)) taken = {};
      co_await writer_signal_.async_wait(core::use_tuple);
      continue;
    }
    // Frames are taken only once the connection seals them at once: a lent body is then
    // held no longer than its sealing, whatever the remote does.
    if (auto ready = co_await bulk_->ready(); !ready) {
      if (!closed_) shutdown(GoAwayCode::kInternalError, std::move(ready).error().wrap("yamux: write frame"));
      break;
    }
    heads.clear();
    taken.clear();
    pieces.clear();
    // Control frames first: window updates, pings and resets never wait behind data.
    std::size_t controls = 0;
    // Stops at the connection's batch limit; the remaining control frames go in the next round,
    // again ahead of data.
    while (!control_.empty() && heads.size() + kHeaderLen <= limit) {
      append_header(heads, control_.front());
      control_.pop_front();
      ++controls;
    }
    std::size_t batch_bytes = heads.size();
    // kWriteBatchBytes is a soft bound, tested before a frame is added, so the last one may pass
    // it. The connection's limit is a hard bound that includes the frame's header and body.
    while (!data_.empty() && batch_bytes < kWriteBatchBytes &&
           batch_bytes + kHeaderLen + data_.front().body().size() <= limit) {
      QueuedFrame& frame = data_.front();
      append_header(heads, frame.header);
      batch_bytes += kHeaderLen + frame.body().size();
      queued_data_bytes_ -= frame.body().size();
      taken.push_back(std::move(frame));
      data_.pop_front();
    }
    // Pieces are built only after `heads` and `taken` have stopped growing, since a reallocation
    // would leave the spans dangling. Two control frames and one data frame of 100 bytes give 36
    // bytes of headers and pieces of 24, 12 and 100 bytes.
    std::size_t at = controls * kHeaderLen;
    if (at > 0) pieces.push_back(ByteSpan(heads).first(at));
    for (const QueuedFrame& frame : taken) {
      pieces.push_back(ByteSpan(heads).subspan(at, kHeaderLen));
      at += kHeaderLen;
      if (!frame.body().empty()) pieces.push_back(frame.body());
    }
    // The queues have just shrunk, so a read_loop paused on a full control queue can go on.
    notify(drain_signal_);
    auto status = co_await bulk_->write_pieces(pieces);
    // The bodies are sealed (or the write failed): the lenders may go on.
    for (const QueuedFrame& frame : taken) {
      if (frame.lender != nullptr) frame.lender->release_lent(false);
    }
    // Frees the copied bodies now, rather than holding them while the loop waits for more work.
    taken.clear();
    if (!status) {
      // Does nothing if the session was closed during the write, so the first reason stands.
      shutdown(GoAwayCode::kInternalError, std::move(status).error().wrap("yamux: write frame"));
      break;
    }
  }
  // Every way out of the loop ends here: the fallback timer is no longer needed, and the writer
  // closes the connection itself.
  close_timer_.cancel();
  conn_->close();
}

// Passes exactly `len` bytes to the sink, in as many pieces as the connection's views require. A
// smaller count means the connection ended; a read failure is an error instead.
template <class Sink>
asio::awaitable<Result<std::size_t>> Session::take(std::size_t len, Sink& sink) {
  std::size_t got = 0;
  while (got < len) {
    // A new view is fetched only when the old one is used up, since fetching may invalidate it.
    // What a call leaves over stays in in_view_ for the next: after a header, a 100-byte view
    // still holds 88 bytes of body.
    if (in_view_.empty()) {
      auto view = co_await bulk_->read_view();
      if (!view) co_return std::unexpected(std::move(view).error());
      if (view->empty()) break;
      in_view_ = *view;
    }
    std::size_t n = std::min(len - got, in_view_.size());
    sink(in_view_.first(n));
    in_view_ = in_view_.subspan(n);
    got += n;
  }
  co_return got;
}

asio::awaitable<void> Session::read_loop() {
  std::array<std::byte, kHeaderLen> header_bytes{};
  for (;;) {
    // Some incoming frames, such as pings, make us queue a reply. Reading pauses while too many
    // are unsent, so a remote that sends but does not read cannot grow the queue without end.
    while (!closed_ && control_.size() >= kMaxQueuedControlFrames)
      co_await drain_signal_.async_wait(core::use_tuple);
    if (closed_) co_return;
    // A clean EOF between frames ends the session; inside a frame it is a truncation.
    std::size_t filled = 0;
    // The header may arrive split over several views, so each piece is placed after the bytes
    // already filled.
    auto to_header = [bytes = header_bytes.data(), at = &filled](ByteSpan piece) {
      std::memcpy(bytes + *at, piece.data(), piece.size());
      *at += piece.size();
    };
    auto got = co_await take(kHeaderLen, to_header);
    // The session may have been shut down while the read was suspended; its reason is already
    // recorded, so the read's own result no longer matters.
    if (closed_) co_return;
    if (!got) {
      shutdown(GoAwayCode::kNormal, std::move(got).error().wrap("yamux: read frame"));
      co_return;
    }
    if (*got == 0) {
      shutdown(GoAwayCode::kNormal, Error(ErrorCode::kUnavailable, "yamux: connection closed by remote"));
      co_return;
    }
    if (*got < kHeaderLen) {
      shutdown(GoAwayCode::kNormal, unexpected_eof("yamux: read frame header"));
      co_return;
    }
    auto header = decode_header(header_bytes);
    if (!header) {
      shutdown(GoAwayCode::kProtocolError, std::move(header).error());
      co_return;
    }
    // g++ 12 mishandles co_await inside a conditional expression: keep it a statement.
    Status status = co_await handle_frame(**header);
    if (closed_) co_return;
    if (!status) {
      GoAwayCode code = GoAwayCode::kNormal;  // e.g. the remote's own GoAway with an error
      // The error's code picks the GoAway code: data beyond the receive window, for example, is a
      // ProtocolViolation and goes out as kProtocolError.
      if (status.error().code() == ErrorCode::kProtocolViolation) code = GoAwayCode::kProtocolError;
      if (status.error().code() == ErrorCode::kInternal) code = GoAwayCode::kInternalError;
      shutdown(code, std::move(status).error());
      co_return;
    }
  }
}

asio::awaitable<Status> Session::handle_frame(const FrameHeader& header) {
  switch (header.type) {
    case FrameType::kData:
    case FrameType::kWindowUpdate: co_return co_await handle_stream_frame(header);
    case FrameType::kPing:
      if (header.has(kFlagSyn)) {
        // The answer carries the same value back, which is how the sender matches it to its ping.
        enqueue_control(FrameHeader{
            .type = FrameType::kPing, .flags = kFlagAck, .stream_id = 0, .length = header.length});
      } else if (header.has(kFlagAck)) {
        on_ping_ack(header.length);
      }
      co_return Status{};
    case FrameType::kGoAway:
      if (header.length != static_cast<std::uint32_t>(GoAwayCode::kNormal)) {
        // Returning an error makes read_loop shut the whole session down, unlike the normal code
        // below, which only stops open_stream.
        remote_go_away_ = static_cast<GoAwayCode>(header.length);
        co_return core::fail(ErrorCode::kUnavailable,
                             "yamux: remote sent go away with error code " + std::to_string(header.length));
      }
      remote_go_away_ = GoAwayCode::kNormal;
      co_return Status{};
  }
  co_return Status{};
}

asio::awaitable<Status> Session::handle_stream_frame(const FrameHeader& header) {
  const std::uint32_t id = header.stream_id;
  const bool is_data = header.type == FrameType::kData;
  Stream* stream = find(id);

  if (header.has(kFlagSyn)) {
    if (stream != nullptr)
      co_return core::fail(ErrorCode::kProtocolViolation, stream_text(id) + ": opened twice");
    if (is_local_id(id)) {
      co_return core::fail(ErrorCode::kProtocolViolation,
                           stream_text(id) + ": remote used our stream ID parity");
    }
    if (local_go_away_ || inbound_count_ >= config_.max_streams ||
        backlog_.size() >= config_.accept_backlog) {
      enqueue_control(
          FrameHeader{.type = FrameType::kWindowUpdate, .flags = kFlagRst, .stream_id = id, .length = 0});
    } else {
      auto fresh = new_stream(id);
      stream = fresh.get();
      backlog_.push_back(std::move(fresh));
      notify(accept_signal_);
    }
  }

  if (stream == nullptr) {
    // A stream we reset or refused: its in-flight data is read and dropped.
    if (is_data && header.length > 0) co_return co_await discard_body(header.length);
    co_return Status{};
  }

  if (is_data) {
    if (!stream->fits_window(header.length)) {
      co_return core::fail(ErrorCode::kProtocolViolation, stream_text(id) + ": data of " +
                                                              std::to_string(header.length) +
                                                              " bytes exceeds the receive window of " +
                                                              std::to_string(stream->recv_available_));
    }
    if (header.length > 0) {
      if (stream->state_ == StreamState::kRemoteClosed) {
        co_return core::fail(ErrorCode::kProtocolViolation, stream_text(id) + ": data after FIN");
      }
      if (!buffer_fits(header.length)) {
        // Unread data of this connection (or of all of them) is at its bound: this stream
        // goes, the others and the session stay.
        stream->reset_with(Error(ErrorCode::kResourceExhausted,
                                 stream_text(id) + ": reset: unread data over the buffer limit"));
        co_return co_await discard_body(header.length);
      }
      // A read waiting on the stream with nothing buffered gets the body straight into its
      // buffer; what does not fit (or arrives after the read has gone) is kept in `body`.
      Bytes body;
      std::size_t direct = 0;
      auto to_body = [out = &body, direct = &direct, self = this, id, len = header.length](ByteSpan piece) {
        if (out->empty()) {
          if (Stream* s = self->find(id); s != nullptr) {
            std::size_t n = s->deliver_direct(piece);
            *direct += n;
            piece = piece.subspan(n);
          }
          if (!piece.empty()) out->reserve(len - *direct);
        }
        core::append(*out, piece);
      };
      auto got = co_await take(header.length, to_body);
      if (!got) co_return std::unexpected(std::move(got).error().wrap("yamux: read frame body"));
      if (*got < header.length) co_return std::unexpected(unexpected_eof("yamux: read frame body"));
      // The stream may have been closed or dropped while the body was read.
      stream = find(id);
      if (stream == nullptr) co_return Status{};
      stream->on_data(std::move(body), direct);
    }
  } else if (auto st = stream->on_window_update(header.length); !st) {
    co_return st;
  }
  if (header.has(kFlagFin)) stream->on_remote_fin();
  if (header.has(kFlagRst)) stream->on_remote_reset();
  co_return Status{};
}

asio::awaitable<Status> Session::discard_body(std::uint32_t len) {
  // A dropped stream's remote may have up to one window in flight; anything larger is no
  // legitimate frame.
  if (len > config_.max_window) {
    co_return core::fail(ErrorCode::kProtocolViolation,
                         "yamux: data frame of " + std::to_string(len) + " bytes for an unknown stream");
  }
  auto drop = [](ByteSpan) {};
  // The bytes are read only to reach the next header. They are not stored or counted against the
  // buffer limits.
  auto got = co_await take(len, drop);
  if (!got) co_return std::unexpected(std::move(got).error().wrap("yamux: read frame body"));
  if (*got < len) co_return std::unexpected(unexpected_eof("yamux: read frame body"));
  co_return Status{};
}

}  // namespace vrek::libp2p::muxer::yamux
