// test/libp2p/io/memory_pipe.cpp: the in-memory pipe, a byte queue and a wake-up timer per direction.
#include "libp2p/io/memory_pipe.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <deque>

#include "core/async.hpp"

namespace vrek::libp2p {
namespace {

// Each direction is a byte queue with a timer, and both PipeEnds own the pair through Shared, so
// the state lives until the later end is gone. write() appends to its outgoing queue and cancels
// that queue's timer; read_some() on the other end takes what is queued or sleeps on the timer
// until the cancel. eof ends one direction after its queued bytes are read, while reset ends both
// at once.
struct Direction {
  explicit Direction(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  std::deque<std::byte> data;
  bool eof = false;
  bool reset = false;
  asio::steady_timer wake;  // cancelled to wake the reader
};

struct Shared {
  explicit Shared(asio::any_io_executor ex) : executor(ex), ab(ex), ba(ex) {}
  asio::any_io_executor executor;
  Direction ab;  // written by end A, read by end B
  Direction ba;
};

class PipeEnd final : public Stream {
 public:
  PipeEnd(std::shared_ptr<Shared> shared, bool is_a) : shared_(std::move(shared)), is_a_(is_a) {}
  // Dropping the last reference to one end therefore resets the other, so a test must hold both
  // ends for as long as it uses either.
  ~PipeEnd() override { close(); }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) override {
    Direction& in = is_a_ ? shared_->ba : shared_->ab;
    for (;;) {
      // Tested before the queue, so a close() on either end discards bytes that were written but
      // not yet read.
      if (in.reset) co_return core::fail(core::ErrorCode::kUnavailable, "pipe: connection reset");
      if (!in.data.empty()) {
        std::size_t n = std::min(buf.size(), in.data.size());
        std::copy_n(in.data.begin(), n, buf.begin());
        in.data.erase(in.data.begin(), in.data.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
      }
      // Reached only when the queue is empty, so bytes written before close_write() are delivered
      // first; eof stays set and later reads return 0 again.
      if (in.eof) co_return std::size_t{0};
      // The expiry at the far end of time means that the timer does not fire by itself. A wake-up
      // only says that something changed, so the loop tests reset, data and eof again.
      in.wake.expires_at(asio::steady_timer::time_point::max());
      if (!co_await core::wait_notified(in.wake)) {
        co_return core::fail(core::ErrorCode::kCancelled, "pipe: read cancelled");
      }
    }
  }

  asio::awaitable<Status> write(ByteSpan data) override {
    Direction& out = is_a_ ? shared_->ab : shared_->ba;
    if (out.reset || closed_) co_return core::fail(core::ErrorCode::kUnavailable, "pipe: connection reset");
    if (out.eof) co_return core::fail(core::ErrorCode::kInvalidArgument, "pipe: write after close");
    out.data.insert(out.data.end(), data.begin(), data.end());
    out.wake.cancel();
    co_return Status{};
  }

  asio::awaitable<Status> close_write() override {
    Direction& out = is_a_ ? shared_->ab : shared_->ba;
    out.eof = true;
    out.wake.cancel();
    co_return Status{};
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // Both timers are cancelled, so a read pending on either end wakes and finds reset set.
    for (Direction* d : {&shared_->ab, &shared_->ba}) {
      d->reset = true;
      d->wake.cancel();
    }
  }

  asio::any_io_executor get_executor() override { return shared_->executor; }

 private:
  std::shared_ptr<Shared> shared_;
  bool is_a_;
  bool closed_ = false;
};

}  // namespace

std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> make_memory_pipe(asio::any_io_executor executor) {
  auto shared = std::make_shared<Shared>(executor);
  return {std::make_shared<PipeEnd>(shared, true), std::make_shared<PipeEnd>(shared, false)};
}

}  // namespace vrek::libp2p
