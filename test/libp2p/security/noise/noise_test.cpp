// test/libp2p/security/noise/noise_test.cpp: handshakes and secure sessions over in-memory
// pipes, with honest peers and with hand-built hostile ones.
#include "libp2p/security/noise/noise.hpp"

#include <gtest/gtest.h>

#include <sodium.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <numeric>

#include <functional>
#include <string>

#include "core/async.hpp"
#include "libp2p/io/memory_pipe.hpp"
#include "libp2p/security/noise/handshake_state.hpp"
#include "libp2p/security/noise/secure_session.hpp"
#include "libp2p/security/noise/wire.hpp"
#include "support/run_async.hpp"

namespace vrek::libp2p::security::noise {
namespace {

using namespace asio::experimental::awaitable_operators;
using core::ErrorCode;
using vrek::testing::run_async;
using vrek::testing::run_ok;
using ConnResult = Result<std::shared_ptr<SecureConn>>;

// Shared because the handshake functions take the identity as a shared pointer, while a test can
// keep its own copy to compare peer ids afterwards.
std::shared_ptr<const crypto::KeyPair> new_identity() {
  return std::make_shared<const crypto::KeyPair>(crypto::KeyPair::generate());
}

crypto::PeerId peer_of(const crypto::KeyPair& k) { return crypto::PeerId::from_public_key(k.public_key()); }

// A byte depends on its index alone, so a shorter pattern is a prefix of a longer one. The i / 251
// term breaks the period of 256 that i * 131 would have: byte 0 is 0, while byte 256 is (33536 +
// 1) & 0xff = 1. Data repeated, lost or moved by 256 bytes therefore shows up in a comparison.
Bytes pattern_bytes(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::byte>((i * 131 + i / 251) & 0xff);
  return b;
}

// Reads until EOF, or until `limit` bytes.
asio::awaitable<Result<Bytes>> read_all(std::shared_ptr<Stream> s, std::size_t limit) {
  Bytes out;
  std::array<std::byte, 7000> buf{};  // not a multiple of the frame size
  while (out.size() < limit) {
    // The request is cut to what is still missing, so the result cannot exceed the limit: with a
    // limit of 10 and 4 bytes read, at most 6 are asked for. This also lets a test read a known
    // length from a stream that stays open.
    auto n = co_await s->read_some(std::span(buf).first(std::min(buf.size(), limit - out.size())));
    // An error discards what was collected so far, so callers get either the bytes or the error.
    if (!n) co_return std::unexpected(std::move(n).error());
    // A successful read of zero bytes is how a stream reports its end.
    if (*n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

// The data is taken by value so that the coroutine owns it while the write is suspended; callers
// pass temporaries. Closing afterwards is what lets a read_all without a limit on the other side
// finish.
asio::awaitable<Status> write_all(std::shared_ptr<Stream> s, Bytes data, bool then_close) {
  if (auto st = co_await s->write(data); !st) co_return st;
  if (then_close) co_return co_await s->close_write();
  co_return Status{};
}

// The raw streams are kept beside the secure ones so that a test can put bytes on the wire beneath
// a session. When a wrapper was supplied, raw_responder is the wrapper, not the bare pipe end.
struct Connected {
  std::shared_ptr<Stream> raw_initiator;
  std::shared_ptr<Stream> raw_responder;
  std::shared_ptr<SecureConn> initiator;
  std::shared_ptr<SecureConn> responder;
};

// Both sides of a handshake over a pipe; `wrap_responder_raw` may interpose on the
// responder's raw stream.
asio::awaitable<Result<Connected>> connect_pair(
    asio::any_io_executor ex,
    std::function<std::shared_ptr<Stream>(std::shared_ptr<Stream>)> wrap_responder_raw = {}) {
  auto [a, b] = make_memory_pipe(ex);
  std::shared_ptr<Stream> responder_raw = wrap_responder_raw ? wrap_responder_raw(b) : b;
  auto ki = new_identity();
  auto kr = new_identity();
  // The two handshakes have to run together, since each waits for messages from the other.
  // Failures come back as values, not exceptions, so the operator does not cancel the second side
  // when the first one fails, and both results can be checked below.
  auto [ri, rr] = co_await (secure_outbound(core::Context::Background(), a, ki, peer_of(*kr)) &&
                            secure_inbound(core::Context::Background(), responder_raw, kr));
  if (!ri) co_return std::unexpected(ri.error());
  if (!rr) co_return std::unexpected(rr.error());
  co_return Connected{a, responder_raw, *ri, *rr};
}

// Interposes on a raw stream's reads: can flip one byte of what it delivers once armed,
// and can deliver at most `max_read` bytes per read.
class TamperStream final : public Stream {
 public:
  TamperStream(std::shared_ptr<Stream> inner, std::size_t max_read)
      : inner_(std::move(inner)), max_read_(max_read) {}
  // The offset counts raw bytes from the next one delivered, so the caller picks the starting
  // point by when it arms the flip. Arming again replaces a flip that is still pending.
  void flip_next_read_byte(std::size_t offset) { flip_at_ = offset; }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) override {
    // A max_read of 1 delivers single bytes, while SIZE_MAX leaves the reads as large as the
    // caller asked for.
    auto n = co_await inner_->read_some(buf.first(std::min(buf.size(), max_read_)));
    // Errors and end of stream pass through unchanged and leave a pending flip armed.
    if (n && *n > 0 && flip_at_) {
      // The target may lie beyond this read. With an offset of 100 and reads of 60 bytes, the
      // first read lowers the offset to 40 and the second flips its byte 40, after which the
      // stream is disarmed.
      if (*flip_at_ < *n) {
        buf[*flip_at_] ^= std::byte{0x01};
        flip_at_.reset();
      } else {
        *flip_at_ -= *n;
      }
    }
    co_return n;
  }
  asio::awaitable<Status> write(ByteSpan data) override { return inner_->write(data); }
  asio::awaitable<Status> close_write() override { return inner_->close_write(); }
  void close() override { inner_->close(); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

 private:
  std::shared_ptr<Stream> inner_;
  std::size_t max_read_;
  // Bytes still to pass before the flip; empty when no flip is armed or it has been done.
  std::optional<std::size_t> flip_at_;
};

// Interposes on a raw stream's reads: once limited, hands out only the bytes granted so far
// and waits (cancellably) for more grants, so a frame can be made to arrive in parts.
class MeteredStream final : public Stream {
 public:
  // The timer is set to the end of time and serves as a signal, not a clock: grant() wakes a
  // waiting read by cancelling it.
  MeteredStream(std::shared_ptr<Stream> inner, asio::any_io_executor ex)
      : inner_(std::move(inner)), wake_(ex, asio::steady_timer::time_point::max()) {}
  // Zero differs from empty here: from now on reads wait until something is granted. Tests call
  // this after connect_pair, so the handshake itself runs without a limit.
  void limit() { allowance_ = 0; }
  // Grants add up with what is left of earlier ones. On a stream that was still unlimited the
  // count starts from 0, so a grant would also switch the limit on.
  void grant(std::size_t n) {
    allowance_ = allowance_.value_or(0) + n;
    // This completes a pending wait, and the read then looks at the allowance again. With no read
    // waiting it has no effect, and the next read simply finds the allowance.
    wake_.cancel();
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) override {
    while (allowance_ && *allowance_ == 0) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(core::use_tuple);
      // A grant and a cancelled read end the wait in the same way, so the coroutine's own
      // cancellation state has to tell them apart. Returning here takes nothing from the inner
      // stream, so a cancelled wait loses no bytes.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        co_return core::fail(ErrorCode::kCancelled, "metered: read cancelled");
      }
    }
    // Bytes beyond the allowance stay in the inner stream for a later read, even when the caller's
    // buffer has room for them.
    std::size_t most = allowance_ ? std::min(buf.size(), *allowance_) : buf.size();
    auto n = co_await inner_->read_some(buf.first(most));
    // Just the bytes delivered are charged, so a short read keeps the rest of its grant and a
    // failed one costs nothing.
    if (n && allowance_) *allowance_ -= *n;
    co_return n;
  }
  asio::awaitable<Status> write(ByteSpan data) override { return inner_->write(data); }
  asio::awaitable<Status> close_write() override { return inner_->close_write(); }
  void close() override { inner_->close(); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

 private:
  std::shared_ptr<Stream> inner_;
  asio::steady_timer wake_;
  std::optional<std::size_t> allowance_;  // empty: unlimited
};

class NoiseSession : public ::testing::Test {
 protected:
  // Key generation in the tests needs libsodium initialised. A fatal failure here makes gtest skip
  // the test body, so no test runs without it.
  void SetUp() override { ASSERT_TRUE(crypto::ensure_sodium()); }
  // Outlives every result of the test body, which may hold streams bound to it.
  asio::io_context io_{1};
};

TEST_F(NoiseSession, HandshakeAuthenticatesBothPeers) {
  auto ki = new_identity();
  auto kr = new_identity();
  auto r =
      run_async(io_, [&](asio::any_io_executor ex) -> asio::awaitable<std::tuple<ConnResult, ConnResult>> {
        auto [a, b] = make_memory_pipe(ex);
        // The dialer is told which peer to expect, while the listener gets no expectation and has
        // to learn the dialer's identity from the handshake alone. The checks below therefore
        // cover both ways of finding the remote peer.
        co_return co_await (secure_outbound(core::Context::Background(), a, ki, peer_of(*kr)) &&
                            secure_inbound(core::Context::Background(), b, kr));
      });
  ASSERT_TRUE(r);
  auto& [ri, rr] = *r;
  ASSERT_TRUE(ri) << ri.error().text();
  ASSERT_TRUE(rr) << rr.error().text();
  EXPECT_EQ((*ri)->local_peer(), peer_of(*ki));
  EXPECT_EQ((*ri)->remote_peer(), peer_of(*kr));
  EXPECT_EQ((*rr)->local_peer(), peer_of(*kr));
  EXPECT_EQ((*rr)->remote_peer(), peer_of(*ki));
  EXPECT_EQ((*ri)->remote_public_key(), kr->public_key().marshal());
  EXPECT_EQ((*rr)->remote_public_key(), ki->public_key().marshal());
}

TEST_F(NoiseSession, DataFlowsBothWaysAtEverySize) {
  // Around the largest plaintext of one message, 64 KiB and 1 MiB.
  const std::size_t sizes[] = {
      1, 100, kMaxPlaintextLen - 1, kMaxPlaintextLen, kMaxPlaintextLen + 1, 64 * 1024, 1024 * 1024};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    auto r = run_ok(io_, [&](asio::any_io_executor ex) -> asio::awaitable<Status> {
      auto c = co_await connect_pair(ex);
      if (!c) co_return std::unexpected(c.error());
      Bytes there = pattern_bytes(size);
      // The reply is 3 bytes longer than the data going the other way, so bytes handed back to
      // their own sender could not compare equal.
      Bytes back = pattern_bytes(size + 3);
      // Both directions at once, each ended by close_write.
      auto [w1, w2, got_there, got_back] =
          co_await (write_all(c->initiator, there, true) && write_all(c->responder, back, true) &&
                    read_all(c->responder, SIZE_MAX) && read_all(c->initiator, SIZE_MAX));
      if (!w1) co_return w1;
      if (!w2) co_return w2;
      if (!got_there) co_return std::unexpected(got_there.error());
      if (!got_back) co_return std::unexpected(got_back.error());
      EXPECT_EQ(*got_there, there);
      EXPECT_EQ(*got_back, back);
      co_return Status{};
    });
    EXPECT_TRUE(r);
  }
}

// A raw stream whose writes take a few turns of the executor, as on a busy link, so that a
// batch is still being sent when the next one is sealed.
class SlowWriteStream final : public Stream {
 public:
  explicit SlowWriteStream(std::shared_ptr<Stream> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) override {
    co_return co_await inner_->read_some(buf);
  }
  // The data is a view, so the caller's buffer has to stay alive and unchanged through the extra
  // turns as well as the inner write.
  asio::awaitable<Status> write(ByteSpan data) override {
    // Each post puts the coroutine behind the work already queued on the executor, so other
    // coroutines advance before the bytes go out. This gives the effect of a slow link without
    // depending on real time.
    for (int i = 0; i < 4; ++i) co_await asio::post(inner_->get_executor(), asio::use_awaitable);
    co_return co_await inner_->write(data);
  }
  asio::awaitable<Status> close_write() override { return inner_->close_write(); }
  void close() override { inner_->close(); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

 private:
  std::shared_ptr<Stream> inner_;
};

// Gathered writes: pieces of awkward sizes that straddle frames and batches, sealed inline,
// on the sealing thread, and in halves on two threads (opened so too), both directions at
// once (the responder's link is slow, so its batches overlap); every byte arrives in order,
// read through the lent views.
TEST_F(NoiseSession, GatheredWritesArriveInOrderInlineOnTheSealingThreadAndInParallel) {
  // One round comes to 1969359 bytes. The 0 in the middle checks that an empty piece adds nothing
  // and does not end the write early.
  const std::size_t piece_sizes[] = {1, 12, 65536, 7, 65519, 0, 200000, 3, 1048576, 12, 65536, 524152, 5};
  Bytes all = pattern_bytes(std::accumulate(std::begin(piece_sizes), std::end(piece_sizes), std::size_t{0}));
  // The pieces are adjoining views into `all`, so together they cover it exactly once, and `all`
  // has to outlive the writes that use them.
  std::vector<ByteSpan> pieces;
  std::size_t at = 0;
  for (std::size_t n : piece_sizes) {
    pieces.push_back(ByteSpan(all).subspan(at, n));
    at += n;
  }
  enum Mode { kInline, kSealThread, kParallel };
  for (Mode mode : {kInline, kSealThread, kParallel}) {
    SCOPED_TRACE(mode == kInline ? "inline" : mode == kSealThread ? "sealing thread" : "parallel frames");
    // Both switches are set before the connections are made and apply to the sessions of both
    // ends, not to one of them.
    enable_seal_thread(mode == kSealThread);
    enable_parallel_frames(mode == kParallel);
    // The switches outlive the sessions of one round, so the guard resets them on the way out of
    // the loop body, including the early return of ASSERT_TRUE. Otherwise later tests would run in
    // whichever mode was set last.
    core::ScopeExit off([] {
      enable_seal_thread(false);
      enable_parallel_frames(false);
    });
    // The lambda captures by reference, and its coroutines reach those captures through the lambda
    // object. Both stay alive in the loop body for as long as run_ok drives the coroutines.
    auto send = [&](std::shared_ptr<SecureConn> conn) -> asio::awaitable<Result<std::uint64_t>> {
      // The plain pointer stays valid because the by-value parameter keeps the session alive until
      // the coroutine ends.
      auto* s = dynamic_cast<SecureSession*>(conn.get());
      for (int round = 0; round < 3; ++round) {
        auto st = co_await s->write_pieces(pieces);
        if (!st) co_return std::unexpected(st.error());
      }
      auto st = co_await s->close_write();
      if (!st) co_return std::unexpected(st.error());
      // Taken after close_write, so the count covers the batches of all three rounds.
      co_return s->offloaded_batches();
    };
    auto receive = [](std::shared_ptr<SecureConn> conn) -> asio::awaitable<Result<Bytes>> {
      auto* s = dynamic_cast<SecureSession*>(conn.get());
      Bytes got;
      for (;;) {
        // The view points into memory lent by the session, so its bytes are copied out before the
        // next read_view. An empty view marks the end of the stream.
        auto view = co_await s->read_view();
        if (!view) co_return std::unexpected(view.error());
        if (view->empty()) co_return got;
        core::append(got, *view);
      }
    };
    // Batches on the sealing thread; halves sealed and opened on two threads.
    struct Moved {
      std::uint64_t offloaded = 0, split_seals = 0, split_opens = 0;
    };
    auto r = run_ok(io_, [&](asio::any_io_executor ex) -> asio::awaitable<Result<Moved>> {
      auto slow = [](std::shared_ptr<Stream> raw) -> std::shared_ptr<Stream> {
        return std::make_shared<SlowWriteStream>(std::move(raw));
      };
      auto c = co_await connect_pair(ex, slow);
      if (!c) co_return std::unexpected(c.error());
      // An asio awaitable does not start when it is created. These four begin together in the
      // co_await below, so each writer has a reader running beside it.
      auto there = send(c->initiator);
      auto back = send(c->responder);
      auto got_there = receive(c->responder);
      auto got_back = receive(c->initiator);
      auto [o1, o2, r1, r2] =
          co_await (std::move(there) && std::move(back) && std::move(got_there) && std::move(got_back));
      if (!o1) co_return std::unexpected(o1.error());
      if (!o2) co_return std::unexpected(o2.error());
      if (!r1) co_return std::unexpected(r1.error());
      if (!r2) co_return std::unexpected(r2.error());
      // Each sender wrote the same pieces three times, so both receivers must end up with three
      // copies of the pattern, 5908077 bytes.
      Bytes want;
      for (int round = 0; round < 3; ++round) core::append(want, all);
      EXPECT_TRUE(*r1 == want);
      EXPECT_TRUE(*r2 == want);
      Moved m{*o1 + *o2};
      // Both ends are counted because a session seals what it sends and opens what it receives,
      // and here each end does both.
      for (auto& conn : {c->initiator, c->responder}) {
        auto* s = dynamic_cast<SecureSession*>(conn.get());
        m.split_seals += s->split_seals();
        m.split_opens += s->split_opens();
      }
      co_return m;
    });
    ASSERT_TRUE(r);
    // Each counter must be above zero in its own mode and zero in the other two. Without these
    // checks, a mode that quietly fell back to inline sealing would still deliver the right bytes
    // and pass.
    EXPECT_EQ(r->offloaded > 0, mode == kSealThread);
    EXPECT_EQ(r->split_seals > 0, mode == kParallel);
    EXPECT_EQ(r->split_opens > 0, mode == kParallel);
  }
}

// A write cancelled while it waits for a free batch buffer leaves no frame half sealed or
// half sent: the session goes on, and the peer reads a prefix of the cut write, then the next.
TEST_F(NoiseSession, CancelledWriteLeavesAPrefixAndTheSessionUsable) {
  // At 4194304 bytes the write is long enough to be still under way when the cut comes; the check
  // on its result below reports it if that stops being so.
  const Bytes big = pattern_bytes(std::size_t{4} << 20);
  auto r = run_ok(io_, [&](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto slow = [](std::shared_ptr<Stream> raw) -> std::shared_ptr<Stream> {
      return std::make_shared<SlowWriteStream>(std::move(raw));
    };
    auto c = co_await connect_pair(ex, slow);
    if (!c) co_return std::unexpected(c.error());
    auto cut = core::WithCancel(core::Context::Background());
    auto cutter = [](core::CancelFunc* cancel, asio::any_io_executor on) -> asio::awaitable<Status> {
      // The delay is counted in turns of the executor, not in milliseconds, so the moment of the
      // cut does not hang on the speed of the machine. Twelve turns are as many as three delayed
      // writes of SlowWriteStream take.
      for (int i = 0; i < 12; ++i) co_await asio::post(on, asio::use_awaitable);
      (*cancel)();
      co_return Status{};
    };
    // The responder does the writing because connect_pair wraps the responder's raw stream, so
    // this is the side with slow writes.
    auto write = core::with_context(cut.ctx, c->responder->write(big));
    auto cutting = cutter(&cut.cancel, ex);
    auto [w, unused] = co_await (std::move(write) && std::move(cutting));
    EXPECT_FALSE(w) << "the write finished before it was cut";
    // A write that finished leaves nothing to check about a cut, so the test stops here with the
    // failure above recorded.
    if (w) co_return Status{};
    EXPECT_EQ(w.error().code(), ErrorCode::kCancelled);
    Bytes after = core::to_bytes("after");
    auto next = write_all(c->responder, after, true);
    // No one has read from the initiator until now, so this read collects both what was sent
    // before the cut and the write that follows it.
    auto reading = read_all(c->initiator, SIZE_MAX);
    auto [sent, got] = co_await (std::move(next) && std::move(reading));
    if (!sent) co_return sent;
    if (!got) co_return std::unexpected(got.error());
    // Together the two bounds say that the cut write arrived in part: at least one byte of it, but
    // not the whole.
    EXPECT_GT(got->size(), after.size());
    EXPECT_LT(got->size(), big.size() + after.size());
    // The EXPECT checks above do not stop the test, so this guard keeps the subtraction below from
    // wrapping round.
    if (got->size() < after.size()) co_return Status{};
    // The second message ends the stream, so whatever stands before it belongs to the cut write.
    // If 1005 bytes arrived, the first 1000 must match the start of `big` and the last 5 must be
    // "after".
    std::size_t prefix = got->size() - after.size();
    EXPECT_TRUE(std::equal(got->begin(), got->begin() + static_cast<std::ptrdiff_t>(prefix), big.begin()));
    EXPECT_EQ(core::to_string(ByteSpan(*got).subspan(prefix)), "after");
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST_F(NoiseSession, WorksWhenTheTransportDeliversOneByteAtATime) {
  auto r = run_async(io_, [&](asio::any_io_executor ex) -> asio::awaitable<Result<Bytes>> {
    auto c = co_await connect_pair(
        ex, [](std::shared_ptr<Stream> raw) { return std::make_shared<TamperStream>(std::move(raw), 1); });
    if (!c) co_return std::unexpected(c.error());
    // A 16-bit length cannot describe 70000 bytes, so the data takes more than one frame, and both
    // lengths and ciphertext have to be put together from single bytes. The write is awaited
    // before the read starts, which relies on the pipe taking that much without a reader.
    if (auto st = co_await write_all(c->initiator, pattern_bytes(70000), true); !st)
      co_return std::unexpected(st.error());
    co_return co_await read_all(c->responder, SIZE_MAX);
  });
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().text();
  EXPECT_EQ(**r, pattern_bytes(70000));
}

TEST_F(NoiseSession, DialerRefusesAnUnexpectedIdentity) {
  auto ki = new_identity();
  auto kr = new_identity();
  auto someone_else = new_identity();
  auto r =
      run_async(io_, [&](asio::any_io_executor ex) -> asio::awaitable<std::tuple<ConnResult, ConnResult>> {
        auto [a, b] = make_memory_pipe(ex);
        // The listener is genuine and proves its own identity correctly. Just the dialer's
        // expectation is wrong, so the refusal has to come from comparing the peer ids.
        co_return co_await (secure_outbound(core::Context::Background(), a, ki, peer_of(*someone_else)) &&
                            secure_inbound(core::Context::Background(), b, kr));
      });
  ASSERT_TRUE(r);
  auto& [ri, rr] = *r;
  ASSERT_FALSE(ri);
  EXPECT_EQ(ri.error().code(), ErrorCode::kUnauthenticated);
  // The error must name the peer that answered, in base58, and not merely say that it was the
  // wrong one.
  EXPECT_NE(ri.error().text().find(peer_of(*kr).to_base58()), std::string::npos) << ri.error().text();
  // The dialer closed the connection, so the listener does not complete either.
  EXPECT_FALSE(rr);
}

// What a hand-built peer puts in its payload.
enum class BadPayload {
  kFlippedSignature,
  kSignatureOfAnotherStaticKey,
  kNoIdentityKey,
  kGarbageIdentityKey,
  kGarbageProtobuf
};

Bytes make_bad_payload(BadPayload kind, const crypto::KeyPair& identity, const DhPublicKey& static_key) {
  // The payload starts out valid for this identity and static key, and the switch then spoils one
  // part of it. A refusal can thus be put down to that one defect.
  HandshakePayload p;
  p.identity_key = identity.public_key().marshal();
  auto sig = identity.sign(static_key_signature_message(static_key));
  p.identity_sig.assign(sig.begin(), sig.end());
  switch (kind) {
    // Flipping one bit keeps the signature at its proper length, so it has to fail in verification
    // and not in a size check.
    case BadPayload::kFlippedSignature: p.identity_sig[10] ^= std::byte{1}; break;
    // The signature is real and made by the right identity, but it covers a different static key.
    // This catches a check that does not tie the signature to the key used in this handshake.
    case BadPayload::kSignatureOfAnotherStaticKey: {
      DhKeyPair other = generate_dh_keypair();
      auto other_sig = identity.sign(static_key_signature_message(other.public_key));
      p.identity_sig.assign(other_sig.begin(), other_sig.end());
      break;
    }
    case BadPayload::kNoIdentityKey: p.identity_key.clear(); break;
    case BadPayload::kGarbageIdentityKey: p.identity_key = core::to_bytes("not a key"); break;
    // Returned directly, because the encoder at the end would turn the fields into a well-formed
    // message.
    case BadPayload::kGarbageProtobuf: return core::to_bytes("\x0a\xff");
  }
  return encode_handshake_payload(p);
}

struct BadPayloadCase {
  const char* name;
  BadPayload kind;
  ErrorCode want;
};
// The expected codes follow the kind of defect: a readable payload whose signature does not hold
// is kUnauthenticated, while a key or payload that is missing or cannot be parsed is
// kProtocolViolation. The dialer and listener tests below share this table.
const BadPayloadCase kBadPayloads[] = {
    {"flipped signature", BadPayload::kFlippedSignature, ErrorCode::kUnauthenticated},
    {"signature of another static key", BadPayload::kSignatureOfAnotherStaticKey,
     ErrorCode::kUnauthenticated},
    {"no identity key", BadPayload::kNoIdentityKey, ErrorCode::kProtocolViolation},
    {"garbage identity key", BadPayload::kGarbageIdentityKey, ErrorCode::kProtocolViolation},
    {"garbage protobuf", BadPayload::kGarbageProtobuf, ErrorCode::kProtocolViolation},
};

// A frame is a two-byte big-endian length followed by the message, and the length does not count
// itself: a message of 31 bytes becomes 33 bytes starting with 00 1f. The cast keeps 16 bits, so
// callers must not pass more than 65535 bytes.
asio::awaitable<Status> send_frame(Stream& s, ByteSpan message) {
  Bytes frame(2 + message.size());
  core::store_be16(frame.data(), static_cast<std::uint16_t>(message.size()));
  std::copy(message.begin(), message.end(), frame.begin() + 2);
  co_return co_await s.write(frame);
}

// The counterpart of send_frame. It reads exactly the two length bytes and then exactly the
// announced number, so it takes nothing of a following frame; a stream that ends early gives an
// error.
asio::awaitable<Result<Bytes>> receive_frame(Stream& s) {
  std::array<std::byte, 2> header{};
  if (auto st = co_await read_exact(s, header); !st) co_return std::unexpected(st.error());
  Bytes message(core::load_be16(header.data()));
  if (auto st = co_await read_exact(s, message); !st) co_return std::unexpected(st.error());
  co_return message;
}

// A responder that follows the pattern but sends `kind` as its payload.
asio::awaitable<Status> hostile_responder(std::shared_ptr<Stream> raw, BadPayload kind) {
  auto identity = crypto::KeyPair::generate();
  // The first argument sets the role: false here for the responder, true in hostile_initiator.
  HandshakeState hs(false, {}, generate_dh_keypair());
  auto m1 = co_await receive_frame(*raw);
  if (!m1) co_return std::unexpected(m1.error());
  // Message 1 has to go through the state before message 2 is written, because the second message
  // is built on keys and a transcript that include the first.
  if (auto p = hs.read_message(*m1); !p) co_return std::unexpected(p.error());
  // The payload is made for the static key this state really uses, so it would be accepted but for
  // the defect in it.
  auto m2 = hs.write_message(make_bad_payload(kind, identity, hs.local_static_public_key()));
  if (!m2) co_return std::unexpected(m2.error());
  // The peer stops here without waiting for message 3, since a dialer that refuses the payload
  // does not send one.
  co_return co_await send_frame(*raw, *m2);
}

// An initiator that follows the pattern but sends `kind` as its payload in message 3.
asio::awaitable<Status> hostile_initiator(std::shared_ptr<Stream> raw, BadPayload kind) {
  auto identity = crypto::KeyPair::generate();
  HandshakeState hs(true, {}, generate_dh_keypair());
  // Message 1 carries an empty payload; the initiator's identity first appears in message 3.
  auto m1 = hs.write_message({});
  if (!m1) co_return std::unexpected(m1.error());
  if (auto st = co_await send_frame(*raw, *m1); !st) co_return st;
  auto m2 = co_await receive_frame(*raw);
  if (!m2) co_return std::unexpected(m2.error());
  // The listener's payload is decrypted but not examined. The state needs this step before it can
  // write message 3.
  if (auto p = hs.read_message(*m2); !p) co_return std::unexpected(p.error());
  auto m3 = hs.write_message(make_bad_payload(kind, identity, hs.local_static_public_key()));
  if (!m3) co_return std::unexpected(m3.error());
  co_return co_await send_frame(*raw, *m3);
}

TEST_F(NoiseSession, DialerRefusesABadResponderPayload) {
  for (const BadPayloadCase& c : kBadPayloads) {
    SCOPED_TRACE(c.name);
    auto r = run_async(io_, [&](asio::any_io_executor ex) -> asio::awaitable<ConnResult> {
      auto [a, b] = make_memory_pipe(ex);
      // With no expected peer given, the refusal has to come from the checks on the payload and
      // cannot be a mismatch of peer ids.
      auto [conn, ignored] =
          co_await (secure_outbound(core::Context::Background(), a, new_identity(), std::nullopt) &&
                    hostile_responder(b, c.kind));
      (void)ignored;
      co_return conn;
    });
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().code(), c.want) << r->error().text();
    // Searching backwards from position 0 can match at the very start alone, so this is a test for
    // a prefix. It pins the failure to message 2, the one that carries the responder's payload.
    EXPECT_EQ(r->error().text().rfind("noise: read handshake message 2: ", 0), 0u) << r->error().text();
  }
}

TEST_F(NoiseSession, ListenerRefusesABadInitiatorPayload) {
  for (const BadPayloadCase& c : kBadPayloads) {
    SCOPED_TRACE(c.name);
    auto r = run_async(io_, [&](asio::any_io_executor ex) -> asio::awaitable<ConnResult> {
      auto [a, b] = make_memory_pipe(ex);
      // The listener has already answered with its own payload when the bad one arrives, so here
      // the refusal falls on message 3.
      auto [ignored, conn] = co_await (hostile_initiator(a, c.kind) &&
                                       secure_inbound(core::Context::Background(), b, new_identity()));
      (void)ignored;
      co_return conn;
    });
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().code(), c.want) << r->error().text();
    EXPECT_EQ(r->error().text().rfind("noise: read handshake message 3: ", 0), 0u) << r->error().text();
  }
}

// A length prefix saying `declared`, followed by `actual` bytes.
Bytes raw_frame(std::size_t declared, std::size_t actual) {
  // The two sizes are independent, so a frame can promise more than it holds: raw_frame(100, 10)
  // gives 12 bytes that announce 100.
  Bytes out(2);
  core::store_be16(out.data(), static_cast<std::uint16_t>(declared));
  core::append(out, pattern_bytes(actual));
  return out;
}

TEST_F(NoiseSession, DialerRefusesBrokenSecondMessages) {
  struct Case {
    const char* name;
    Bytes raw_reply;  // written after reading message 1
    // Closing turns a short reply into an end of stream. Where it is false, the dialer has to
    // refuse on the content alone; the background context has no deadline, so a dialer that waited
    // for more would hang the test.
    bool then_close;
  };
  const Case cases[] = {
      {"eof before any reply", {}, true},
      {"eof inside the length", core::from_hex("00"), true},
      {"eof inside the message", raw_frame(100, 10), true},
      {"empty message", raw_frame(0, 0), false},
      {"message shorter than its keys", raw_frame(40, 40), false},
      {"garbage message", raw_frame(200, 200), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_async(io_, [&](asio::any_io_executor ex) -> asio::awaitable<ConnResult> {
      auto [a, b] = make_memory_pipe(ex);
      // The lambda captures nothing and takes its arguments by value, so the coroutine owns the
      // stream and the bytes across its suspensions.
      auto reply = [](std::shared_ptr<Stream> raw, Bytes bytes, bool then_close) -> asio::awaitable<Status> {
        auto m1 = co_await receive_frame(*raw);
        if (!m1) co_return std::unexpected(m1.error());
        if (auto st = co_await raw->write(bytes); !st) co_return st;
        if (then_close) co_return co_await raw->close_write();
        co_return Status{};
      };
      auto [conn, ignored] =
          co_await (secure_outbound(core::Context::Background(), a, new_identity(), std::nullopt) &&
                    reply(b, c.raw_reply, c.then_close));
      (void)ignored;
      co_return conn;
    });
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    // A stream that ends in the middle of the handshake counts as a protocol violation too, the
    // same as a malformed message.
    EXPECT_EQ(r->error().code(), ErrorCode::kProtocolViolation) << r->error().text();
  }
}

TEST_F(NoiseSession, ListenerRefusesAShortFirstMessage) {
  auto r = run_async(io_, [&](asio::any_io_executor ex) -> asio::awaitable<ConnResult> {
    auto [a, b] = make_memory_pipe(ex);
    // Message 1 must hold a 32-byte X25519 public key, so 31 bytes are one too few. The length
    // prefix is correct, which puts the fault in the message and not in its framing.
    if (auto st = co_await send_frame(*a, pattern_bytes(31)); !st) co_return std::unexpected(st.error());
    co_return co_await secure_inbound(core::Context::Background(), b, new_identity());
  });
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().code(), ErrorCode::kProtocolViolation);
  EXPECT_EQ(r->error().text().rfind("noise: read handshake message 1: ", 0), 0u) << r->error().text();
}

TEST_F(NoiseSession, HandshakeThatNeverFinishesIsCutByTheDeadline) {
  for (bool outbound : {true, false}) {
    SCOPED_TRACE(outbound);
    auto r = run_async(
        io_, [&](asio::any_io_executor ex) -> asio::awaitable<std::pair<ConnResult, Result<std::size_t>>> {
          auto [a, b] = make_memory_pipe(ex);
          // One deadline covers the whole handshake. Without it both roles would wait for the
          // silent peer for good.
          auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(50));
          // The peer reads but never answers.
          // (Not a conditional expression: g++ 12 mishandles co_await inside ?:.)
          ConnResult conn = core::fail(ErrorCode::kInternal, "not run");
          if (outbound) {
            conn = co_await secure_outbound(ctx, a, new_identity(), std::nullopt);
          } else {
            conn = co_await secure_inbound(ctx, a, new_identity());
          }
          // The failed handshake closed the raw stream: the silent peer sees it.
          std::array<std::byte, 64> buf{};
          Result<std::size_t> peer = Result<std::size_t>(0);
          // In the outbound run the peer first receives the dialer's message 1, so the loop reads
          // past such data until the stream ends or fails. In the inbound run nothing is sent
          // beforehand.
          for (;;) {
            peer = co_await b->read_some(buf);
            if (!peer || *peer == 0) break;
          }
          co_return std::pair{std::move(conn), std::move(peer)};
        });
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->first);
    EXPECT_EQ(r->first.error().code(), ErrorCode::kDeadlineExceeded) << r->first.error().text();
    EXPECT_EQ(r->first.error().text(), "noise: handshake: context deadline exceeded");
    // The peer must see an error and not a read of 0 bytes: a failed handshake closes the raw
    // stream outright instead of ending it in an orderly way.
    EXPECT_FALSE(r->second);
  }
}

TEST_F(NoiseSession, CancelledContextFailsAtOnce) {
  auto r = run_async(io_, [&](asio::any_io_executor ex) -> asio::awaitable<ConnResult> {
    auto [a, b] = make_memory_pipe(ex);
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    // The context is cancelled before the dial begins and nobody reads from or answers on the
    // other end. A handshake that did not notice the cancellation would wait here without end.
    cancel();
    co_return co_await secure_outbound(ctx, a, new_identity(), std::nullopt);
  });
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().code(), ErrorCode::kCancelled);
}

TEST_F(NoiseSession, TamperedCiphertextFailsTheReadAndClosesTheConnection) {
  // Held outside the coroutine so that the body can reach the wrapper created inside connect_pair.
  // The flip is armed after the handshake, so handshake bytes are neither damaged nor counted in
  // the offset.
  std::shared_ptr<TamperStream> tamper;
  auto r = run_ok(io_, [&](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto c = co_await connect_pair(ex, [&](std::shared_ptr<Stream> raw) {
      tamper = std::make_shared<TamperStream>(std::move(raw), SIZE_MAX);
      return tamper;
    });
    if (!c) co_return std::unexpected(c.error());
    // Byte 5 of the next frame: inside the ciphertext, past the 2-byte length.
    tamper->flip_next_read_byte(5);
    if (auto st = co_await c->initiator->write(core::as_bytes("hello, world")); !st) co_return st;
    std::array<std::byte, 64> buf{};
    auto first = co_await c->responder->read_some(buf);
    EXPECT_FALSE(first);
    if (!first) {
      EXPECT_EQ(first.error().code(), ErrorCode::kProtocolViolation);
    }
    // The failure has to last: a second read must not step over the bad frame and carry on with
    // what follows.
    auto again = co_await c->responder->read_some(buf);
    EXPECT_FALSE(again);
    // The initiator's writes fail now that the raw connection is closed.
    auto later = co_await c->initiator->write(core::as_bytes("more"));
    EXPECT_FALSE(later);
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

// With parallel frames, a read of several whole frames is opened in two halves: a flipped
// byte in a frame of either half (the io thread's or the helper's) fails the read, and
// nothing of the tampered frame or after it is delivered.
TEST_F(NoiseSession, TamperedFrameInEitherHalfOfASplitReadFailsIt) {
  enable_parallel_frames(true);
  core::ScopeExit off([] { enable_parallel_frames(false); });
  // The size of one full frame on the wire, length prefix included, used to turn a frame number
  // into an offset in the raw stream.
  constexpr std::size_t kWireFrame = kFrameHeaderLen + kMaxMessageLen;
  // The first read takes frame 0 alone; the next, a bulk read, frames 1 to 4: 1 and 2 are
  // opened on the io thread, 3 and 4 on the helper.
  for (std::size_t frame : {1, 2, 3, 4}) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    std::shared_ptr<TamperStream> tamper;
    // Exactly eight full frames, so there are enough behind the first one to fill a bulk read.
    const Bytes data = pattern_bytes(8 * kMaxPlaintextLen);
    auto r = run_ok(io_, [&](asio::any_io_executor ex) -> asio::awaitable<Result<std::size_t>> {
      auto c = co_await connect_pair(ex, [&](std::shared_ptr<Stream> raw) {
        tamper = std::make_shared<TamperStream>(std::move(raw), SIZE_MAX);
        return tamper;
      });
      if (!c) co_return std::unexpected(c.error());
      // The product is the start of the chosen frame, and 100 bytes further on lies well inside
      // its ciphertext. For frame 2, two whole frames pass untouched before the flip.
      tamper->flip_next_read_byte(frame * kWireFrame + 100);
      if (auto st = co_await c->initiator->write(data); !st) co_return std::unexpected(st.error());
      auto* s = dynamic_cast<SecureSession*>(c->responder.get());
      Bytes got;
      for (;;) {
        auto view = co_await s->read_view();
        if (!view) {
          EXPECT_EQ(view.error().code(), ErrorCode::kProtocolViolation);
          break;
        }
        if (view->empty()) break;
        core::append(got, *view);
      }
      // Shows that the split path was really taken; opening the frames one after another would
      // satisfy the other checks as well.
      EXPECT_GT(s->split_opens(), 0u);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
      co_return got.size();
    });
    ASSERT_TRUE(r);
    // Just the frames before the damaged one may be delivered: for frame 3 that is at most three
    // full plaintexts, from frames 0 to 2. Fewer are allowed, since good frames read in the same
    // batch may be held back when it fails.
    EXPECT_LE(*r, frame * kMaxPlaintextLen);
  }
}

TEST_F(NoiseSession, BrokenTransportFramesFailTheRead) {
  struct Case {
    const char* name;
    Bytes raw;
  };
  // The sizes 15 and 16 lie on either side of the 16-byte tag. The first frame is too short to
  // hold one; the second is just a tag with no data and has to fail in decryption.
  const Case cases[] = {
      {"frame shorter than its tag", raw_frame(15, 15)},
      {"eof inside the length", core::from_hex("01")},
      {"eof inside the frame", raw_frame(64, 3)},
      {"undecryptable frame", raw_frame(16, 16)},
      {"undecryptable large frame", raw_frame(kMaxMessageLen, kMaxMessageLen)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_ok(io_, [&](asio::any_io_executor ex) -> asio::awaitable<Status> {
      auto conn = co_await connect_pair(ex);
      if (!conn) co_return std::unexpected(conn.error());
      // Bypass the initiator's session: these bytes go straight onto the wire.
      if (auto st = co_await conn->raw_initiator->write(c.raw); !st) co_return st;
      // Closing the raw stream is what makes the two truncated cases end, since the read would
      // otherwise wait for the missing bytes.
      if (auto st = co_await conn->raw_initiator->close_write(); !st) co_return st;
      std::array<std::byte, 64> buf{};
      auto got = co_await conn->responder->read_some(buf);
      // A stream cut inside a frame must give an error and not 0, or the reader would take
      // truncated data for a complete stream.
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_EQ(got.error().code(), ErrorCode::kProtocolViolation) << got.error().text();
      }
      co_return Status{};
    });
    EXPECT_TRUE(r);
  }
}

TEST_F(NoiseSession, CleanEofAndEmptyFramesReadAsExpected) {
  auto r = run_ok(io_, [&](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto c = co_await connect_pair(ex);
    if (!c) co_return std::unexpected(c.error());
    if (auto st = co_await c->initiator->write(core::as_bytes("ab")); !st) co_return st;
    if (auto st = co_await c->initiator->close_write(); !st) co_return st;
    // With room for one byte, a frame of two takes two reads, so the session has to keep the rest
    // of the decrypted frame between them.
    std::array<std::byte, 1> one{};
    auto n1 = co_await c->responder->read_some(one);
    auto n2 = co_await c->responder->read_some(one);
    auto n3 = co_await c->responder->read_some(one);
    // The end of the stream is lasting: asking again gives 0 once more, not an error or a wait.
    auto n4 = co_await c->responder->read_some(one);
    EXPECT_TRUE(n1 && *n1 == 1);
    EXPECT_TRUE(n2 && *n2 == 1);
    EXPECT_TRUE(n3 && *n3 == 0);
    EXPECT_TRUE(n4 && *n4 == 0);
    // The other direction is still open after our peer's close_write.
    if (auto st = co_await c->responder->write(core::as_bytes("still here")); !st) co_return st;
    // The limit is the length of the reply, 10 bytes, so this returns even though the responder
    // has not closed its direction.
    auto back = co_await read_all(c->initiator, 10);
    EXPECT_TRUE(back && core::to_string(*back) == "still here");
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST_F(NoiseSession, ExhaustedSendNonceEndsTheConnection) {
  auto r = run_ok(io_, [&](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto c = co_await connect_pair(ex);
    if (!c) co_return std::unexpected(c.error());
    auto session = std::dynamic_pointer_cast<SecureSession>(c->initiator);
    EXPECT_TRUE(session);
    if (!session) co_return Status{};
    // Moving the counter to its limit stands in for sending that many messages. A nonce must not
    // be used twice under one key, so the next write has to fail instead of wrapping round.
    session->send_cipher_for_test().set_nonce(CipherState::kMaxNonce);
    auto st = co_await c->initiator->write(core::as_bytes("x"));
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_EQ(st.error().code(), ErrorCode::kResourceExhausted);
    }
    // The second write must fail as well, which shows that the session stays closed and does not
    // merely reject one message.
    EXPECT_FALSE(co_await c->initiator->write(core::as_bytes("y")));
    std::array<std::byte, 8> buf{};
    EXPECT_FALSE(co_await c->responder->read_some(buf));  // the raw connection is closed
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST_F(NoiseSession, CancelledReadLeavesTheSessionUsable) {
  auto r = run_ok(io_, [&](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto c = co_await connect_pair(ex);
    if (!c) co_return std::unexpected(c.error());
    std::array<std::byte, 16> buf{};
    // Nothing to read yet: the time limit cuts the read.
    auto raced = co_await core::with_timeout(core::Context::Background(), std::chrono::milliseconds(1),
                                             c->responder->read_some(buf));
    EXPECT_TRUE(!raced && raced.error().code() == core::ErrorCode::kDeadlineExceeded);
    if (auto st = co_await c->initiator->write(core::as_bytes("after")); !st) co_return st;
    // Reading exactly the 5 bytes of "after" shows that the cut read neither closed the session
    // nor took part of the later frame with it.
    auto got = co_await read_all(c->responder, 5);
    EXPECT_TRUE(got && core::to_string(*got) == "after");
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST_F(NoiseSession, ReadCancelledInsideAFrameResumesWithTheRestOfIt) {
  // Cut points: inside the length prefix, just after it, and inside the ciphertext.
  for (std::size_t first_part : {1u, 2u, 9u}) {
    SCOPED_TRACE(first_part);
    std::shared_ptr<MeteredStream> metered;
    auto r = run_ok(io_, [&](asio::any_io_executor ex) -> asio::awaitable<Status> {
      auto c = co_await connect_pair(ex, [&](std::shared_ptr<Stream> raw) {
        metered = std::make_shared<MeteredStream>(std::move(raw), ex);
        return metered;
      });
      if (!c) co_return std::unexpected(c.error());
      metered->limit();
      // The whole frame is already in the pipe before anything is granted, so the metering alone
      // decides how much of it the responder sees.
      if (auto st = co_await c->initiator->write(core::as_bytes("one whole frame")); !st) co_return st;
      metered->grant(first_part);
      std::array<std::byte, 64> buf{};
      // The read takes the granted part of the frame, then waits for more, and is cut.
      auto raced = co_await core::with_timeout(core::Context::Background(), std::chrono::milliseconds(1),
                                               c->responder->read_some(buf));
      EXPECT_TRUE(!raced && raced.error().code() == core::ErrorCode::kDeadlineExceeded);
      // In effect this lifts the limit. Half of SIZE_MAX leaves room for the addition in grant(),
      // which could overflow with the full value if some allowance were left.
      metered->grant(SIZE_MAX / 2);
      // The limit of 15 is the length of the text. Had the session forgotten the part it read
      // before the cut, it would take later bytes for the start of the frame and could not decrypt
      // it.
      auto got = co_await read_all(c->responder, 15);
      EXPECT_TRUE(got && core::to_string(*got) == "one whole frame")
          << (got ? core::to_string(*got) : got.error().text());
      co_return Status{};
    });
    EXPECT_TRUE(r);
  }
}

}  // namespace
}  // namespace vrek::libp2p::security::noise
