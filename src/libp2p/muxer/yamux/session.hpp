// libp2p/muxer/yamux/session.hpp: a yamux session over one secure connection: stream
// bookkeeping, the frame reader and the single frame writer.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/context.hpp"
#include "core/error.hpp"
#include "libp2p/io/bulk.hpp"
#include "libp2p/io/stream.hpp"
#include "libp2p/muxer/yamux/frame.hpp"
#include "libp2p/muxer/yamux/stream.hpp"

namespace vrek::libp2p::muxer::yamux {

// Inbound streams (accepted and waiting) beyond this are refused with RST, as js-yamux does.
inline constexpr std::size_t kMaxStreams = 1000;
// Inbound streams opened by the remote and not yet accepted by the application; more are
// refused with RST. Each may hold up to one initial window of early data.
inline constexpr std::size_t kMaxAcceptBacklog = 64;
// Data bytes queued for the writer across all streams before stream writes wait.
inline constexpr std::size_t kMaxQueuedDataBytes = 1024 * 1024;
// Control frames (window updates, pings, RSTs) queued before the frame reader stops reading
// and waits for the writer, so a peer that floods pings but does not read cannot grow it.
inline constexpr std::size_t kMaxQueuedControlFrames = 4096;
// Bytes the writer hands to the connection in one write.
inline constexpr std::size_t kWriteBatchBytes = 256 * 1024;
// Stream writes from this size on lend their buffer: the frames are sealed straight from it,
// and the write returns once they are. Smaller writes are copied into their frames and
// return once queued, so that many small messages still share one batch.
inline constexpr std::size_t kLendMinBytes = 16 * 1024;
// How long close() lets the GoAway frame flush before the connection is closed anyway.
inline constexpr std::chrono::milliseconds kCloseFlushTimeout{1000};

// Bytes received on streams and not yet read, counted against a bound shared by several
// sessions (a host's). Used on the sessions' executor only.
struct BufferBudget {
  std::size_t limit = 0;  // 0: no bound
  std::size_t used = 0;
};

struct SessionConfig {
  // The receive window each stream starts with; at least kInitialWindow, larger ones are
  // announced with the SYN or ACK.
  std::uint32_t initial_window = kInitialWindow;
  // Auto-tuning doubles a stream's receive window up to this when the reader drains it
  // within a few round trips.
  std::uint32_t max_window = kMaxWindow;
  std::size_t max_streams = kMaxStreams;
  std::size_t accept_backlog = kMaxAcceptBacklog;
  std::uint32_t max_data_frame_body = kMaxDataFrameBody;
  // Send one ping when the session starts, to learn the round-trip time window tuning uses.
  bool measure_rtt = true;
  // Unread bytes over all streams of this session (0: no bound), and a bound shared with
  // other sessions (none when empty). Data that would go over either resets its stream
  // (ResourceExhausted) and is dropped; the session goes on.
  std::size_t max_buffered_bytes = 0;
  std::shared_ptr<BufferBudget> shared_budget{};
};

// A yamux session. Runs on the connection's executor; owns the connection. create() hands
// out handles: when the last handle goes, the session closes (its coroutines hold the
// session itself, not a handle). close() is idempotent and never blocks: it sends GoAway
// (normal termination), fails every pending operation and closes the connection once the
// GoAway is flushed or kCloseFlushTimeout passed. A read error or EOF on the connection, or
// a protocol violation by the remote (answered with GoAway protocol error), ends the session
// the same way.
class Session final : public MuxedConn, public std::enable_shared_from_this<Session> {
 public:
  struct PrivateTag {};

  static std::shared_ptr<Session> create(std::shared_ptr<libp2p::Stream> conn, bool is_initiator,
                                         SessionConfig config = {});

  Session(PrivateTag, std::shared_ptr<libp2p::Stream> conn, bool is_initiator, SessionConfig config);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() override;
  // Opens a stream at once (SYN goes out first; data may follow before the ACK).
  asio::awaitable<Result<std::shared_ptr<libp2p::Stream>>> open_stream() override;
  asio::awaitable<Result<std::shared_ptr<libp2p::Stream>>> accept_stream() override;
  void close() override;
  bool is_closed() const override { return closed_; }
  // Live streams (open, half-closed, or waiting to be accepted).
  std::size_t stream_count() const override { return streams_.size(); }

  // Sends a yamux ping and returns the round-trip time. Concurrent callers share one ping.
  asio::awaitable<Result<std::chrono::nanoseconds>> ping(core::Context ctx);
  // Sends GoAway (normal termination): neither side opens streams any more, existing ones
  // go on. close() still ends the session.
  void go_away();
  // The last measured round-trip time.
  std::optional<std::chrono::nanoseconds> rtt() const noexcept { return rtt_; }
  // Set once the remote sent GoAway.
  std::optional<GoAwayCode> remote_go_away() const noexcept { return remote_go_away_; }
  // Why the session ended, once closed.
  const std::optional<Error>& close_error() const noexcept { return close_error_; }

 private:
  friend class Stream;

  // A data frame (or FIN) waiting for the writer. The body is a copy it owns, or lent by
  // `lender`'s write in progress, which waits until the writer has handed it on.
  struct QueuedFrame {
    FrameHeader header;
    Bytes owned;
    ByteSpan lent;
    Stream* lender = nullptr;
    ByteSpan body() const noexcept { return lender != nullptr ? lent : ByteSpan(owned); }
  };

  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<Status> handle_frame(const FrameHeader& header);
  asio::awaitable<Status> handle_stream_frame(const FrameHeader& header);
  asio::awaitable<Status> discard_body(std::uint32_t len);
  // Takes up to `len` bytes off the connection, handing each piece to `sink`; fewer only at
  // a clean EOF.
  template <class Sink>
  asio::awaitable<Result<std::size_t>> take(std::size_t len, Sink& sink);
  asio::awaitable<Result<std::chrono::nanoseconds>> ping_once();
  void on_ping_ack(std::uint32_t value);

  // Ends the session: `code` goes out in a GoAway, `reason` is what pending and later
  // operations see.
  void shutdown(GoAwayCode code, Error reason);

  // Stream plumbing.
  Stream* find(std::uint32_t id) const;
  std::shared_ptr<Stream> new_stream(std::uint32_t id);
  void forget(Stream& stream);
  bool is_local_id(std::uint32_t id) const noexcept { return (id % 2 == 1) == is_initiator_; }
  void enqueue_control(FrameHeader header);
  // Queues a data frame; with a `lender`, `body` is lent (see QueuedFrame), else copied.
  void enqueue_data(FrameHeader header, ByteSpan body, Stream* lender = nullptr);
  // Drops a stream's queued frames and queues its RST.
  void reset_stream(std::uint32_t id);
  // Takes back the frames `lender` lent that the writer has not taken yet; returns their
  // bytes. Frames are queued in order, so what is left behind is a prefix of the stream.
  std::size_t withdraw_lent(Stream& lender);
  // Drops queued frames that match, telling their lenders.
  template <class Pred>
  void drop_data(Pred pred);
  // Returns the session's share of the buffer budget and drops every queued data frame.
  void release_buffers();
  bool has_queue_room() const noexcept { return queued_data_bytes_ < kMaxQueuedDataBytes; }
  // Unread-data accounting of the streams (see SessionConfig::max_buffered_bytes).
  bool buffer_fits(std::size_t n) const noexcept;
  void buffer_added(std::size_t n) noexcept;
  void buffer_released(std::size_t n) noexcept;
  void notify(asio::steady_timer& signal) { signal.cancel(); }

  asio::any_io_executor executor_;
  std::shared_ptr<libp2p::Stream> conn_;
  // The connection's bulk side: conn_ itself when it has one, else adapter_ over conn_.
  std::unique_ptr<BulkConn> adapter_;
  BulkConn* bulk_;
  ByteSpan in_view_;  // lent by bulk_->read_view() and not yet taken
  bool is_initiator_;
  SessionConfig config_;

  bool started_ = false;
  bool closed_ = false;
  bool local_go_away_ = false;
  std::optional<GoAwayCode> remote_go_away_;
  std::optional<Error> close_error_;

  std::uint32_t next_stream_id_;
  // Non-owning: a stream withdraws itself in its destructor, and close() detaches them all.
  std::unordered_map<std::uint32_t, Stream*> streams_;
  std::size_t inbound_count_ = 0;
  std::size_t outbound_count_ = 0;
  std::deque<std::shared_ptr<Stream>> backlog_;

  std::deque<FrameHeader> control_;
  std::deque<QueuedFrame> data_;
  std::size_t queued_data_bytes_ = 0;
  std::size_t buffered_bytes_ = 0;

  std::optional<std::uint32_t> ping_pending_;
  std::uint32_t next_ping_value_ = 1;
  std::chrono::steady_clock::time_point ping_sent_;
  std::uint64_t pings_answered_ = 0;
  std::optional<std::chrono::nanoseconds> rtt_;

  // Signals: cancelled to wake every waiter; the expiry stays at max.
  asio::steady_timer writer_signal_;  // frames queued, or closed
  asio::steady_timer drain_signal_;   // the writer took frames off the queues
  asio::steady_timer accept_signal_;  // backlog grew, or closed
  asio::steady_timer ping_signal_;    // a ping was answered, or closed
  asio::steady_timer close_timer_;
};

// The muxer entry point of the stack: a yamux session over `secure`, not yet started.
std::shared_ptr<MuxedConn> make_session(std::shared_ptr<libp2p::Stream> secure, bool is_initiator,
                                        SessionConfig config = {});

}  // namespace vrek::libp2p::muxer::yamux
