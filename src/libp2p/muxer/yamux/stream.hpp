// libp2p/muxer/yamux/stream.hpp: one yamux stream: its state, send and receive windows and
// receive buffer.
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
#include <span>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "libp2p/io/stream.hpp"
#include "libp2p/muxer/yamux/frame.hpp"

namespace vrek::libp2p::muxer::yamux {

class Session;

// The life of a stream as both halves see it.
enum class StreamState {
  kOpen,          // both directions open
  kLocalClosed,   // we sent FIN; the remote may still send
  kRemoteClosed,  // the remote sent FIN; we may still send
  kClosed,        // FIN both ways: finished cleanly
  kReset,         // RST either way, a local close() or the end of the session
};

enum class StreamEvent {
  kSendFin,
  kRecvFin,
  kReset,
};

// The state after `event`. Finishing a direction twice changes nothing; a reset is final.
StreamState next_state(StreamState state, StreamEvent event) noexcept;

// Receive-window auto-tuning: when the reader drained a window within a few round trips of
// the previous grant, the window is what limits the link, so it doubles, up to `max_window`.
// Without a measured round-trip time the window stays.
std::uint32_t tuned_receive_window(std::uint32_t window, std::uint32_t max_window,
                                   std::chrono::nanoseconds since_last_grant,
                                   std::optional<std::chrono::nanoseconds> rtt) noexcept;

// A yamux stream. Runs on the session's executor; shared by the user and (until accepted) the
// session's accept backlog. The session keeps a non-owning entry for it while it is live;
// the destructor withdraws it and resets the stream if it did not finish cleanly. Outlives
// its session safely: once the session ends every operation fails with the session's error
// (data already received can still be read).
class Stream final : public libp2p::Stream {
 public:
  struct PrivateTag {};
  Stream(PrivateTag, std::weak_ptr<Session> session, asio::any_io_executor executor, std::uint32_t id,
         std::uint32_t recv_window);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) override;
  // Queues `data` as data frames of at most the peer's window and kMaxDataFrameBody each;
  // waits while the peer's window is 0 or the session's send queue is full. A write of
  // kLendMinBytes or more lends `data` to the session's writer and returns once every frame
  // of it was sealed (or dropped): a cancelled write takes back its frames not yet taken and
  // waits for those being sealed (no longer than the sealing), so `data` is never read after
  // the return; what was sent is a prefix of `data`.
  asio::awaitable<Status> write(ByteSpan data) override;
  // Sends FIN after everything written so far.
  asio::awaitable<Status> close_write() override;
  // Resets the stream unless it already finished cleanly both ways; drops unread data.
  void close() override;
  asio::any_io_executor get_executor() override { return executor_; }

  std::uint32_t id() const noexcept { return id_; }
  StreamState state() const noexcept { return state_; }
  // Bytes received and not yet read.
  std::size_t buffered() const noexcept { return buffered_; }
  // The receive window we currently grant (grows with auto-tuning).
  std::uint32_t receive_window() const noexcept { return recv_window_; }
  std::uint32_t send_window() const noexcept { return send_window_; }

 private:
  friend class Session;

  // Resets the stream (RST to the remote, unread data dropped); later operations see `error`.
  void reset_with(Error error);
  // Keeps the session's unread-data count in step with buffered_.
  void set_buffered(std::size_t n);

  // Called by the session's frame reader.
  Status on_window_update(std::uint32_t delta);
  // The remote may send `n` more bytes; false when it is over its window.
  bool fits_window(std::uint32_t n) const noexcept { return n <= recv_available_; }
  // A data frame arrived: `direct` bytes of it went straight into the waiting read's buffer
  // (deliver_direct), `chunk` is the rest.
  void on_data(Bytes chunk, std::size_t direct = 0);
  // Copies what fits of `piece` into the buffer of a read waiting with nothing buffered;
  // returns how many bytes it took.
  std::size_t deliver_direct(ByteSpan piece);
  void on_remote_fin();
  void on_remote_reset();
  // The session ended: fail pending and later operations with `error`, keep buffered data.
  void on_session_closed(const Error& error);

  // Queues the frames of `data`; write() wraps it.
  asio::awaitable<Status> write_frames(ByteSpan data);
  // The session's writer is done with one frame this stream lent, or it was `dropped` unsent.
  void release_lent(bool dropped);

  // Applies `event`; on a final state withdraws the stream from its session.
  void apply(StreamEvent event);
  void wake();
  std::optional<Error> write_error() const;
  // Grants the remote more window once the reader consumed half of it.
  void maybe_grant_window();

  std::weak_ptr<Session> session_;
  asio::any_io_executor executor_;
  std::uint32_t id_;
  StreamState state_ = StreamState::kOpen;
  std::optional<Error> reset_error_;  // why the stream is in kReset
  bool registered_ = true;            // the session's map holds this stream

  std::uint32_t send_window_ = kInitialWindow;     // what the remote still lets us send
  std::uint32_t recv_window_;                      // the window we aim to keep granted
  std::uint32_t recv_available_ = kInitialWindow;  // what the remote may still send
  std::chrono::steady_clock::time_point last_grant_;

  std::deque<Bytes> recv_chunks_;
  std::size_t recv_offset_ = 0;  // consumed bytes of recv_chunks_.front()
  std::size_t buffered_ = 0;
  // A read waiting with nothing buffered lends its buffer, so that the session copies a data
  // frame's body into it straight from the connection's plaintext; `direct_` bytes of it are
  // filled. Set only while read_some() waits.
  std::span<std::byte> waiting_buf_;
  std::size_t direct_ = 0;
  // Lends a waiting read's buffer for its lifetime; what was delivered and not claimed goes
  // back into the stream's buffer when it ends.
  class WaitingRead {
   public:
    WaitingRead(Stream& s, std::span<std::byte> buf);
    ~WaitingRead();
    WaitingRead(const WaitingRead&) = delete;
    WaitingRead& operator=(const WaitingRead&) = delete;
    std::size_t claim();  // the bytes delivered so far, now the read's

   private:
    Stream& stream_;
  };

  std::size_t lent_frames_ = 0;  // queued or being sealed; only while write() runs
  bool lent_dropped_ = false;    // one of them was dropped unsent

  // Cancelled to wake a waiting reader or writer; the expiry stays at max.
  asio::steady_timer read_signal_;
  asio::steady_timer write_signal_;
  asio::steady_timer lent_signal_;  // the last lent frame was released
};

}  // namespace vrek::libp2p::muxer::yamux
