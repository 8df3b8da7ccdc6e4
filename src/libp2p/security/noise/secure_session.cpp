// libp2p/security/noise/secure_session.cpp: framing and encryption of transport messages.
#include "libp2p/security/noise/secure_session.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/async.hpp"

namespace vrek::libp2p::security::noise {
namespace {

using core::ErrorCode;

// The process's sealing thread: runs sealing jobs in the order given. Started with the first
// job; joined at exit.
class SealThread {
 public:
  static SealThread& instance() {
    static SealThread thread;
    return thread;
  }

  void submit(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  ~SealThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  SealThread(const SealThread&) = delete;
  SealThread& operator=(const SealThread&) = delete;

 private:
  SealThread() : thread_([this] { run(); }) {}

  void run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

// Runs `job` on the sealing thread and resumes on `ex` when it is done. Not cancellable: the
// job uses the caller's buffers until it returns.
asio::awaitable<void> on_seal_thread(asio::any_io_executor ex, std::function<void()>& job) {
  // Named: g++ 12 mishandles class temporaries inside a co_await expression.
  auto start = [&job, ex](auto handler) {
    SealThread::instance().submit([&job, ex, h = std::move(handler)]() mutable {
      job();
      asio::post(ex, std::move(h));
    });
  };
  auto done = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(start, asio::use_awaitable);
  co_await std::move(done);
}

std::atomic<bool> g_seal_thread{false};
std::atomic<bool> g_parallel_frames{false};
std::atomic<std::uint64_t> g_parallel_splits{0};

Error cancelled_write() { return Error(ErrorCode::kCancelled, "noise: write: cancelled"); }

}  // namespace

void enable_seal_thread(bool on) noexcept { g_seal_thread.store(on, std::memory_order_relaxed); }
bool seal_thread_enabled() noexcept { return g_seal_thread.load(std::memory_order_relaxed); }
void enable_parallel_frames(bool on) noexcept { g_parallel_frames.store(on, std::memory_order_relaxed); }
bool parallel_frames_enabled() noexcept { return g_parallel_frames.load(std::memory_order_relaxed); }
std::uint64_t parallel_splits() noexcept { return g_parallel_splits.load(std::memory_order_relaxed); }

// A session's second thread: runs one half of a split batch while the io thread runs the
// other. When the io thread is done with its half and the helper has not yet taken the
// other (its core is busy), the io thread does that half too, so a split never costs more
// than the inline work; otherwise it waits for the helper, whose half is about as long as its
// own. Joined on destruction; no job is ever left running past a beside() call.
class SecureSession::Helper {
 public:
  Helper() : thread_([this] { run(); }) {}
  ~Helper() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Runs `side` on the helper thread (or here, if the helper is late) and `here` on this
  // thread; returns when both are done.
  void beside(const std::function<void()>& side, const std::function<void()>& here) {
    {
      std::lock_guard lock(mutex_);
      job_ = &side;
      taken_ = false;
    }
    wake_.notify_all();
    here();
    std::unique_lock lock(mutex_);
    if (!taken_) {
      job_ = nullptr;
      lock.unlock();
      side();
      return;
    }
    wake_.wait(lock, [&] { return job_ == nullptr; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || (job_ != nullptr && !taken_); });
      if (job_ == nullptr) return;
      taken_ = true;
      const std::function<void()>* job = job_;
      lock.unlock();
      (*job)();
      lock.lock();
      job_ = nullptr;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  const std::function<void()>* job_ = nullptr;  // the half to run, until it is done
  bool taken_ = false;                          // the helper runs *job_
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

void RawBuffer::grow(std::size_t n, std::size_t keep) {
  if (n <= capacity_) return;
  auto fresh = std::make_unique_for_overwrite<std::byte[]>(n);
  if (keep > 0) std::memcpy(fresh.get(), data_.get(), keep);
  data_ = std::move(fresh);
  capacity_ = n;
}

// The write side's batches: while the oldest is being sent, the next one may be sealed.
struct SecureSession::Sender {
  explicit Sender(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  RawBuffer batch[2];
  std::size_t len[2] = {0, 0};
  int head = 0;          // the oldest sealed batch
  int sealed = 0;        // sealed batches not yet sent (0-2), from head on
  bool sending = false;  // send_loop() runs
  std::optional<Error> error;
  asio::steady_timer done;  // cancelled whenever a send ends
};

asio::awaitable<void> SecureSession::send_loop(std::shared_ptr<Sender> s, std::shared_ptr<Stream> raw) {
  while (s->sealed > 0 && !s->error) {
    // Named: g++ 12 mishandles class temporaries inside a co_await expression.
    ByteSpan wire(s->batch[s->head].data(), s->len[s->head]);
    auto st = co_await raw->write(wire);
    if (!st) s->error = std::move(st).error().wrap("noise: write");
    s->head ^= 1;
    --s->sealed;
    s->done.cancel();
  }
  s->sealed = 0;
  s->sending = false;
  s->done.cancel();
}

SecureSession::SecureSession(std::shared_ptr<Stream> raw, CipherState send, CipherState receive,
                             crypto::PeerId local_peer, crypto::PeerId remote_peer, Bytes remote_public_key)
    : raw_(std::move(raw)),
      send_(std::move(send)),
      receive_(std::move(receive)),
      local_peer_(std::move(local_peer)),
      remote_peer_(std::move(remote_peer)),
      remote_public_key_(std::move(remote_public_key)),
      sender_(std::make_shared<Sender>(raw_->get_executor())) {}

SecureSession::~SecureSession() = default;

SecureSession::Helper& SecureSession::helper() {
  if (!helper_) {
    send_twin_ = send_.twin();
    receive_twin_ = receive_.twin();
    helper_ = std::make_unique<Helper>();
  }
  return *helper_;
}

Status SecureSession::fail_read(Error error) {
  raw_->close();
  read_error_ = error;
  return std::unexpected(std::move(error));
}

Status SecureSession::fail_write(Error error) {
  write_error_ = error;
  return std::unexpected(std::move(error));
}

asio::awaitable<Result<bool>> SecureSession::fill() {
  // Nothing is lent any more: move the partial frame to the front.
  plain_.clear();
  plain_next_ = 0;
  if (in_begin_ > 0) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  std::size_t want = bulk_reads_ ? kBulkReadLen : kFrameHeaderLen + kMaxMessageLen;
  in_.grow(want, in_end_);
  for (;;) {
    std::size_t room = in_.capacity() - in_end_;
    auto n = co_await raw_->read_some(std::span(in_.data() + in_end_, room));
    if (!n) co_return std::unexpected(std::move(n).error().wrap("noise: read"));
    if (*n == 0) {
      if (in_end_ == in_begin_) co_return false;
      co_return std::unexpected(
          fail_read(Error(ErrorCode::kProtocolViolation, "noise: read: unexpected EOF")).error());
    }
    // A read that fills the buffer is bulk traffic: read more at once from now on.
    if (*n == room) bulk_reads_ = true;
    in_end_ += *n;
    frames_.clear();
    Status framing;
    while (in_end_ - in_begin_ >= kFrameHeaderLen) {
      std::size_t len = core::load_be16(in_.data() + in_begin_);
      if (len < kTagLen) {
        framing = core::fail(ErrorCode::kProtocolViolation, "noise: read: frame shorter than its tag");
        break;
      }
      if (in_end_ - in_begin_ < kFrameHeaderLen + len) break;
      frames_.emplace_back(in_begin_ + kFrameHeaderLen, len);
      in_begin_ += kFrameHeaderLen + len;
    }
    // The frames before a malformed one are opened first, as they came.
    if (auto st = open_frames(); !st) {
      co_return std::unexpected(fail_read(std::move(st).error().wrap("noise: read")).error());
    }
    if (!framing) co_return std::unexpected(fail_read(std::move(framing).error()).error());
    if (!plain_.empty()) co_return true;
    if (in_begin_ > 0 && in_.capacity() - in_end_ < kFrameHeaderLen + kMaxMessageLen) {
      // Only empty frames so far and little room left: nothing is lent, start over at 0.
      std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
      in_end_ -= in_begin_;
      in_begin_ = 0;
    }
  }
}

Status SecureSession::open_frames() {
  // Opens frames [from, to) with `cipher`, which holds the nonce of frame `from`.
  auto open = [this](CipherState& cipher, std::size_t from, std::size_t to) -> Status {
    for (std::size_t i = from; i < to; ++i) {
      auto [at, len] = frames_[i];
      std::span<std::byte> sealed(in_.data() + at, len);
      if (auto st = cipher.decrypt_with_ad({}, sealed, sealed.first(len - kTagLen)); !st) return st;
    }
    return {};
  };
  std::size_t n = frames_.size();
  if (n >= kParallelMinFrames && parallel_frames_enabled() && receive_.nonce() <= CipherState::kMaxNonce - n) {
    std::size_t half = n / 2;
    Helper& h = helper();
    receive_twin_.set_nonce(receive_.nonce() + half);
    Status first, second;
    std::function<void()> side = [&] { second = open(receive_twin_, half, n); };
    std::function<void()> here = [&] { first = open(receive_, 0, half); };
    h.beside(side, here);
    ++split_opens_;
    g_parallel_splits.fetch_add(1, std::memory_order_relaxed);
    if (!first) return first;
    if (!second) return second;
    receive_.set_nonce(receive_twin_.nonce());
  } else if (auto st = open(receive_, 0, n); !st) {
    return st;
  }
  // Empty frames are legal and carry nothing.
  for (auto [at, len] : frames_)
    if (len > kTagLen) plain_.emplace_back(at, len - kTagLen);
  return {};
}

asio::awaitable<Result<ByteSpan>> SecureSession::read_view() {
  if (read_error_) co_return std::unexpected(*read_error_);
  if (!lent_.empty()) {
    ByteSpan rest = lent_;
    lent_ = {};
    co_return rest;
  }
  while (plain_next_ == plain_.size()) {
    if (eof_) co_return ByteSpan{};
    auto got = co_await fill();
    if (!got) co_return std::unexpected(std::move(got).error());
    if (!*got) {
      eof_ = true;
      co_return ByteSpan{};
    }
  }
  auto [at, size] = plain_[plain_next_++];
  co_return ByteSpan(in_.data() + at, size);
}

asio::awaitable<Result<std::size_t>> SecureSession::read_some(std::span<std::byte> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (lent_.empty()) {
    auto view = co_await read_view();
    if (!view) co_return std::unexpected(std::move(view).error());
    lent_ = *view;
    if (lent_.empty()) co_return std::size_t{0};
  }
  std::size_t n = std::min(buf.size(), lent_.size());
  std::memcpy(buf.data(), lent_.data(), n);
  lent_ = lent_.subspan(n);
  co_return n;
}

Status SecureSession::seal_frames(CipherState& cipher, std::vector<ByteSpan>& slices,
                                  std::span<const ByteSpan>& pieces, std::size_t& offset, std::size_t len,
                                  std::byte* out) {
  while (len > 0) {
    std::size_t chunk = std::min(len, kMaxPlaintextLen);
    core::store_be16(out, static_cast<std::uint16_t>(chunk + kTagLen));
    slices.clear();
    for (std::size_t need = chunk; need > 0;) {
      ByteSpan piece = pieces.front().subspan(offset);
      std::size_t take = std::min(need, piece.size());
      if (take > 0) slices.push_back(piece.first(take));
      need -= take;
      offset += take;
      if (offset == pieces.front().size()) {
        pieces = pieces.subspan(1);
        offset = 0;
      }
    }
    if (auto st = cipher.encrypt_pieces_with_ad({}, slices, std::span(out + kFrameHeaderLen, chunk + kTagLen));
        !st) {
      return st;
    }
    out += kFrameHeaderLen + chunk + kTagLen;
    len -= chunk;
  }
  return {};
}

Status SecureSession::seal_split(std::span<const ByteSpan>& pieces, std::size_t& offset, std::size_t len,
                                 std::byte* out) {
  std::size_t frames = (len + kMaxPlaintextLen - 1) / kMaxPlaintextLen;
  std::size_t half = frames / 2;
  std::size_t first_len = half * kMaxPlaintextLen;
  // The second half's cursor: the first half's plaintext skipped.
  std::span<const ByteSpan> rest = pieces;
  std::size_t rest_offset = offset;
  for (std::size_t skip = first_len; skip > 0;) {
    std::size_t take = std::min(skip, rest.front().size() - rest_offset);
    skip -= take;
    rest_offset += take;
    if (rest_offset == rest.front().size()) {
      rest = rest.subspan(1);
      rest_offset = 0;
    }
  }
  Helper& h = helper();
  send_twin_.set_nonce(send_.nonce() + half);
  Status first, second;
  std::byte* second_out = out + half * (kFrameHeaderLen + kMaxPlaintextLen + kTagLen);
  std::function<void()> side = [&] {
    second = seal_frames(send_twin_, twin_slices_, rest, rest_offset, len - first_len, second_out);
  };
  std::function<void()> here = [&] { first = seal_batch(pieces, offset, first_len, out); };
  h.beside(side, here);
  ++split_seals_;
  g_parallel_splits.fetch_add(1, std::memory_order_relaxed);
  if (!first) return first;
  if (!second) return second;
  send_.set_nonce(send_twin_.nonce());
  pieces = rest;
  offset = rest_offset;
  return {};
}

std::function<void()> SecureSession::seal_job(std::span<const ByteSpan>* pieces, std::size_t* offset,
                                              std::size_t len, std::byte* out, Status* result) {
  // Built outside the coroutine: g++ 12 mis-captures in lambdas inside coroutine bodies.
  return [this, pieces, offset, len, out, result] { *result = seal_batch(*pieces, *offset, len, out); };
}

asio::awaitable<Status> SecureSession::ready() {
  if (write_error_) co_return std::unexpected(*write_error_);
  // The waits are written out in each caller, each result named: g++ 12 miscompiled both a
  // small coroutine for them and `if (!co_await ...) co_return ...;` (corrupt frames).
  while (sender_->sealed == 2 && !sender_->error) {
    bool woke = co_await core::wait_notified(sender_->done);
    if (!woke) co_return std::unexpected(cancelled_write());
  }
  if (sender_->error) co_return fail_write(*sender_->error);
  co_return Status{};
}

asio::awaitable<Status> SecureSession::write_pieces(std::span<const ByteSpan> pieces) {
  if (write_error_) co_return std::unexpected(*write_error_);
  std::size_t left = 0;
  for (ByteSpan p : pieces) left += p.size();
  std::span<const ByteSpan> rest = pieces;  // the cursor: pieces not yet sealed
  std::size_t offset = 0;                   // into rest.front()
  auto ex = raw_->get_executor();
  while (left > 0) {
    // Nothing of this batch is sealed yet: a cancellation here loses no nonce.
    while (sender_->sealed == 2 && !sender_->error) {
      bool woke = co_await core::wait_notified(sender_->done);
      if (!woke) co_return std::unexpected(cancelled_write());
    }
    if (sender_->error) co_return fail_write(*sender_->error);
    std::size_t plain = std::min(left, kFramesPerBatch * kMaxPlaintextLen);
    std::size_t frames = (plain + kMaxPlaintextLen - 1) / kMaxPlaintextLen;
    std::size_t wire = plain + frames * (kFrameHeaderLen + kTagLen);
    int slot = (sender_->head + sender_->sealed) % 2;
    RawBuffer& buf = sender_->batch[slot];
    buf.grow(wire, 0);
    Status sealed;
    if (frames >= kParallelMinFrames && parallel_frames_enabled() &&
        send_.nonce() <= CipherState::kMaxNonce - frames) {
      sealed = seal_split(rest, offset, plain, buf.data());
    } else if (seal_thread_enabled() && sender_->sealed > 0 && plain >= kOffloadMinLen) {
      // Not cancellable: the job uses the pieces until it returns, and the coroutine resumes
      // only then; the batch is queued below before the next suspension.
      std::function<void()> job = seal_job(&rest, &offset, plain, buf.data(), &sealed);
      co_await on_seal_thread(ex, job);
      ++offloaded_;
    } else {
      sealed = seal_batch(rest, offset, plain, buf.data());
    }
    if (!sealed) {
      raw_->close();
      co_return fail_write(std::move(sealed).error().wrap("noise: write"));
    }
    left -= plain;
    // The send loop may have finished the other batch meanwhile: head moved to this slot.
    sender_->len[slot] = wire;
    ++sender_->sealed;
    if (!sender_->sending) {
      sender_->sending = true;
      core::spawn(ex, "noise: send", send_loop(sender_, raw_));
    }
  }
  co_return Status{};
}

asio::awaitable<Status> SecureSession::flush() {
  if (write_error_) co_return std::unexpected(*write_error_);
  while (sender_->sending) {
    bool woke = co_await core::wait_notified(sender_->done);
    if (!woke) co_return std::unexpected(cancelled_write());
  }
  if (sender_->error) co_return fail_write(*sender_->error);
  co_return Status{};
}

asio::awaitable<Status> SecureSession::write(ByteSpan data) {
  std::array<ByteSpan, 1> one{data};
  auto st = co_await write_pieces(one);
  if (!st) co_return st;
  co_return co_await flush();
}

asio::awaitable<Status> SecureSession::close_write() {
  auto flushed = co_await flush();
  if (!flushed) co_return std::unexpected(std::move(flushed).error().wrap("noise: close write"));
  auto st = co_await raw_->close_write();
  if (!st) co_return std::unexpected(std::move(st).error().wrap("noise: close write"));
  co_return Status{};
}

void SecureSession::close() { raw_->close(); }

}  // namespace vrek::libp2p::security::noise
