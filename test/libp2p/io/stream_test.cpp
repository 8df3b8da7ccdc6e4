// test/libp2p/io/stream_test.cpp: the helpers over Stream (drain, length-prefixed messages),
// driven as a hostile peer would.
#include "libp2p/io/stream.hpp"

#include "libp2p/io/write_queue.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "libp2p/io/memory_pipe.hpp"
#include "support/resident_memory.hpp"
#include "support/run_async.hpp"

namespace vrek::libp2p {
namespace {

using vrek::testing::run_async;

// Two pipes, two outcomes. The first peer sends 3000 bytes and a FIN, so drain reaches EOF and
// succeeds. The second sends more than the limit and no FIN, so drain has to end by itself with
// kResourceExhausted.
TEST(Drain, ReadsToEofButGivesUpOnAPeerThatNeverStops) {
  asio::io_context io{1};
  auto r = run_async(io, [](asio::any_io_executor ex) -> asio::awaitable<std::pair<Status, Status>> {
    auto [a, b] = make_memory_pipe(ex);
    Bytes some(3000, std::byte{1});
    (void)co_await a->write(some);
    (void)co_await a->close_write();
    Status clean = co_await drain(*b);
    auto [c, d] = make_memory_pipe(ex);
    // One byte past kDrainLimit is enough to cross the bound, and with no EOF behind it nothing
    // but that bound can end the drain.
    Bytes flood(kDrainLimit + 1, std::byte{2});
    (void)co_await c->write(flood);  // and no EOF
    Status flooded = co_await drain(*d);
    co_return std::pair{clean, flooded};
  });
  // `r` tells whether the coroutine delivered a value; the two drain results sit inside it, so
  // this must hold before either is read.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first) << r->first.error().text();
  ASSERT_FALSE(r->second);
  EXPECT_EQ(r->second.error().code(), core::ErrorCode::kResourceExhausted);
}

TEST(Delimited, RoundTripAndHostileFrames) {
  struct Case {
    const char* name;
    Bytes wire;
    std::optional<core::ErrorCode> want;  // none: a message of 3 bytes, then a clean EOF
  };
  Bytes ok{std::byte{3}, std::byte{'a'}, std::byte{'b'}, std::byte{'c'}};
  // Prefixes carry seven bits per byte, low group first, with the top bit meaning another byte
  // follows. So 0x81 0x08 is 1 + 8 * 128 = 1025, one over the 1024 allowed below, and 0x83 0x00
  // spells 3 in two bytes where one would do. The cut cases end in a FIN: one after 1 of 5 body
  // bytes, the other inside the prefix.
  std::vector<Case> cases = {
      {"whole", ok, std::nullopt},
      {"over_bound", {std::byte{0x81}, std::byte{0x08}}, core::ErrorCode::kProtocolViolation},  // 1025
      {"huge_claim",
       {std::byte{0xff}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff},
        std::byte{0xff}, std::byte{0xff}, std::byte{0x7f}},
       core::ErrorCode::kProtocolViolation},
      {"non_minimal", {std::byte{0x83}, std::byte{0x00}}, core::ErrorCode::kProtocolViolation},
      {"cut_body", {std::byte{5}, std::byte{'a'}}, core::ErrorCode::kProtocolViolation},
      {"cut_prefix", {std::byte{0x80}}, core::ErrorCode::kProtocolViolation},
  };
  for (auto& c : cases) {
    // Each case gets its own context and pipe, so bytes left unread by a refused frame cannot leak
    // into the next case.
    asio::io_context io{1};
    auto r = run_async(io, [&](asio::any_io_executor ex) -> asio::awaitable<Result<std::string>> {
      auto [a, b] = make_memory_pipe(ex);
      (void)co_await a->write(c.wire);
      (void)co_await a->close_write();
      auto m = co_await read_delimited(*b, 1024);
      if (!m) co_return std::unexpected(m.error());
      // An empty optional means EOF with no message, which is distinct from an error. Returning
      // "eof" makes the comparison with "abc" fail visibly if the message is missed.
      if (!*m) co_return std::string("eof");
      auto end = co_await read_delimited(*b, 1024);
      if (!end || *end) co_return core::fail(core::ErrorCode::kInternal, "no clean EOF after the message");
      co_return core::to_string(**m);
    });
    // Two layers: `r` is whether the coroutine finished, `*r` is what read_delimited gave. A
    // refused frame is a finished run with an error inside.
    ASSERT_TRUE(r) << c.name;
    if (!c.want) {
      ASSERT_TRUE(*r) << c.name << ": " << r->error().text();
      EXPECT_EQ(**r, "abc");
    } else {
      ASSERT_FALSE(*r) << c.name;
      EXPECT_EQ(r->error().code(), *c.want) << c.name << ": " << r->error().text();
    }
  }
  // What write_delimited writes, read_delimited reads.
  auto back = vrek::testing::run_ok([](asio::any_io_executor ex) -> asio::awaitable<Result<std::string>> {
    auto [a, b] = make_memory_pipe(ex);
    // 300 is above 127, so the prefix takes two bytes, and it equals the reader's bound, which
    // shows the bound is inclusive.
    Bytes body(300, std::byte{'x'});
    if (auto st = co_await write_delimited(*a, body); !st) co_return std::unexpected(st.error());
    auto m = co_await read_delimited(*b, 300);
    if (!m) co_return std::unexpected(m.error());
    if (!*m) co_return core::fail(core::ErrorCode::kInternal, "eof");
    co_return core::to_string(**m);
  });
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::string(300, 'x'));
}

using vrek::testing::resident_kib;

// 500 streams that announce a 64 KiB message and send 3 bytes of it: the readers hold what
// arrived, not what was announced (that would be 32 MB).
TEST(Delimited, AnnouncedLengthIsNotAllocatedBeforeTheBytesArrive) {
  long before = resident_kib();
  asio::io_context io{1};
  std::vector<std::shared_ptr<Stream>> ends;
  // Readers now inside read_delimited: raised on entry, lowered once the read returns, whether
  // with a message or an error.
  std::size_t waiting = 0;
  auto reader = [](std::shared_ptr<Stream> s, std::size_t& count) -> asio::awaitable<void> {
    ++count;
    auto m = co_await read_delimited(*s, 64 * 1024);
    --count;
    (void)m;
  };
  for (int i = 0; i < 500; ++i) {
    auto [a, b] = make_memory_pipe(io.get_executor());
    // The prefix is 4 * 128 * 128 = 65536, exactly the reader's 64 KiB bound, so the length is
    // accepted and the reader goes on to wait for the body.
    Bytes prefix{std::byte{0x80}, std::byte{0x80}, std::byte{0x04}, std::byte{1}, std::byte{2}, std::byte{3}};
    // The stream and bytes are passed by value, so the coroutine frame owns them after this loop
    // iteration ends.
    asio::co_spawn(
        io,
        [](std::shared_ptr<Stream> w, Bytes p) -> asio::awaitable<void> { (void)co_await w->write(p); }(
                                                   a, prefix),
        asio::detached);
    asio::co_spawn(io, reader(b, waiting), asio::detached);
    ends.push_back(a);
    ends.push_back(b);
  }
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(waiting, 500u) << "every reader is still waiting for its body";
  long grown = resident_kib() - before;
  if (vrek::testing::kResidentMemoryIsMeaningful) {
    // 8 MiB over 500 streams leaves about 16 KiB each for pipes and coroutine frames, well under
    // the 64 KiB each would take if the announced length were allocated.
    EXPECT_LT(grown, 8 * 1024) << "resident memory grew by " << grown << " KiB";
  }
  // Closing both ends fails the pending reads, so the next run lets every reader return and the
  // count drop to zero.
  for (auto& e : ends) e->close();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(waiting, 0u);
}

// Several writers on one stream: every message arrives whole and in the order sent, a full
// queue refuses instead of growing, and a dead stream's error reaches later senders.
TEST(WriteQueue, KeepsMessagesWholeAndInOrderAndBounded) {
  auto r = vrek::testing::run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = make_memory_pipe(ex);
    // The senders push 3 * 20 * 100 = 6000 bytes through a 4096-byte bound, so the test passes
    // only if the queue empties while they are still sending.
    auto q = WriteQueue::create(a, 4096);
    // Three senders interleave; each sends 20 messages of 100 bytes tagged (sender, index).
    auto sender = [](std::shared_ptr<WriteQueue> queue, int who) -> asio::awaitable<Status> {
      for (int i = 0; i < 20; ++i) {
        // The tag fits one byte and is unique, since the index stays below 32: sender 2, message
        // 19 gives 83, which decodes below as 83 / 32 = 2 and 83 % 32 = 19.
        Bytes m(100, static_cast<std::byte>(who * 32 + i));
        if (auto st = queue->send(std::move(m)); !st) co_return st;
        // send() does not suspend, so this yield is what lets the other senders and the queue's
        // writer run between messages.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      co_return Status{};
    };
    auto [s1, s2, s3] = co_await (sender(q, 0) && sender(q, 1) && sender(q, 2));
    if (!s1 || !s2 || !s3) co_return core::fail(core::ErrorCode::kInternal, "a send was refused");
    if (auto st = co_await q->flush(); !st) co_return st;
    Bytes all(6000);
    if (auto st = co_await read_exact(*b, all); !st) co_return st;
    // Next index expected from each sender. Order is checked per sender only; how the three
    // interleave is left open.
    int next[3] = {0, 0, 0};
    for (std::size_t m = 0; m < 60; ++m) {
      auto tag = std::to_integer<int>(all[m * 100]);
      for (std::size_t k = 1; k < 100; ++k) {
        if (all[m * 100 + k] != all[m * 100])
          co_return core::fail(core::ErrorCode::kInternal, "message torn");
      }
      int who = tag / 32;
      // The range check comes first because `who` indexes `next`.
      if (who > 2 || tag % 32 != next[who]++)
        co_return core::fail(core::ErrorCode::kInternal, "out of order");
    }
    // Over the bound: refused, nothing queued.
    Bytes big(5000);
    // The queue was flushed, so 5000 bytes exceed the 4096 bound on their own.
    auto full = q->send(big);
    if (full || full.error().code() != core::ErrorCode::kResourceExhausted)
      co_return core::fail(core::ErrorCode::kInternal, "an oversized message was queued");
    // The reader goes away: the write error reaches the next senders.
    b->close();
    Bytes one(10);
    (void)q->send(one);
    // The send above may be accepted before the write fails, so its result is ignored; flush waits
    // for the outcome and must report it. Only after that is the next send required to refuse.
    auto flushed = co_await q->flush();
    if (flushed) co_return core::fail(core::ErrorCode::kInternal, "flush succeeded on a dead stream");
    auto after = q->send(Bytes(10));
    if (after) co_return core::fail(core::ErrorCode::kInternal, "send after a failed write succeeded");
    q->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

}  // namespace
}  // namespace vrek::libp2p
