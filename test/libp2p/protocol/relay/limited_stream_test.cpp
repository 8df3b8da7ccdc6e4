// test/libp2p/protocol/relay/limited_stream_test.cpp: the relayed stream ends at its limits.
#include "libp2p/protocol/relay/limited_stream.hpp"

#include <gtest/gtest.h>

#include "libp2p/host/host_fixture.hpp"
#include "libp2p/io/memory_pipe.hpp"

namespace vrek::libp2p::protocol::relay {
namespace {

using namespace std::chrono_literals;
using core::ErrorCode;
using vrek::testing::run_ok;

TEST(LimitedStream, DataLimitCountsEachDirectionAndEndsTheStream) {
  bool r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto [near, far] = make_memory_pipe(ex);
    // Only the near end is wrapped. The far end is the plain pipe, so it shows what was really let
    // through.
    auto limited = LimitedStream::make(near, Limit{std::nullopt, 100});
    Bytes sixty(60, std::byte{1});
    // 60 out and 60 in: under the limit each way, though 120 in all.
    auto w = co_await limited->write(sixty);
    if (!w) co_return w;
    auto w2 = co_await far->write(sixty);
    if (!w2) co_return w2;
    std::array<std::byte, 100> buf{};
    // Asks for exactly the 60 bytes sent; filling the whole buffer of 100 would wait for bytes
    // that never come.
    auto n = co_await read_exact(*limited, std::span<std::byte>(buf).first(60));
    if (!n) co_return n;
    EXPECT_EQ(limited->bytes_sent(), 60u);
    EXPECT_EQ(limited->bytes_received(), 60u);
    // Empties the pipe of the first 60 bytes, so anything read later could only come from the
    // refused write.
    auto got = co_await far->read_some(buf);
    EXPECT_TRUE(got.has_value() && *got == 60);
    // 60 more would pass 100: nothing of it is sent, and the stream is over.
    auto over = co_await limited->write(sixty);
    EXPECT_FALSE(over.has_value());
    if (!over) {
      EXPECT_EQ(over.error().code(), ErrorCode::kResourceExhausted);
    }
    EXPECT_NE(limited->ended_by().find("data limit of 100 bytes"), std::string::npos);
    auto after = co_await far->read_some(buf);
    // An error and an end of stream both pass; only delivered bytes would show that part of the
    // write got out.
    EXPECT_FALSE(after.has_value() && *after > 0);
    // Only 60 bytes have been received, yet reading fails too: passing the limit one way ends both
    // directions.
    auto read_after = co_await limited->read_some(buf);
    EXPECT_FALSE(read_after.has_value());
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

// Writes that fill the allowance exactly are sent whole; a byte more is refused unsent.
TEST(LimitedStream, AWriteAtTheDataLimitIsSentAndOnePastItIsNot) {
  struct Case {
    const char* what;
    std::size_t first, second;  // second 0: one write only
    bool second_sent;            // whether the last write goes out
  };
  const Case cases[] = {
      {"100 at once", 100, 0, true},
      {"101 at once", 101, 0, false},
      {"60 then 40", 60, 40, true},
      {"60 then 41", 60, 41, false},
  };
  for (const auto& c : cases) {
    bool r = run_ok([&c](asio::any_io_executor ex) -> asio::awaitable<Status> {
      auto [near, far] = make_memory_pipe(ex);
      auto limited = LimitedStream::make(near, Limit{std::nullopt, 100});
      std::size_t expected = 0;
      bool last_sent = false;
      std::vector<std::size_t> writes{c.first};
      if (c.second > 0) writes.push_back(c.second);
      for (std::size_t i = 0; i < writes.size(); ++i) {
        auto w = co_await limited->write(Bytes(writes[i], std::byte{3}));
        bool last = i + 1 == writes.size();
        EXPECT_EQ(w.has_value(), !last || c.second_sent) << c.what << ": write " << i;
        if (!w) {
          EXPECT_EQ(w.error().code(), ErrorCode::kResourceExhausted) << c.what;
          continue;
        }
        expected += writes[i];
        last_sent = last;
        if (last) continue;  // the stream ends with the write that fills the allowance
        // What went out under the limit reached the far end whole.
        std::vector<std::byte> got(writes[i]);
        auto n = co_await read_exact(*far, got);
        EXPECT_TRUE(n.has_value()) << c.what;
      }
      EXPECT_EQ(last_sent, c.second_sent) << c.what;
      EXPECT_EQ(limited->bytes_sent(), expected) << c.what;
      // Filling the allowance or going past it ends the stream either way.
      EXPECT_EQ(limited->ended_by(), "relay data limit of 100 bytes reached") << c.what;
      std::array<std::byte, 8> buf{};
      auto after = co_await limited->read_some(buf);
      EXPECT_FALSE(after.has_value()) << c.what;
      co_return Status{};
    });
    EXPECT_TRUE(r) << c.what;
  }
}

TEST(LimitedStream, ReceivingTheWholeAllowanceEndsTheStreamAfterDeliveringIt) {
  bool r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto [near, far] = make_memory_pipe(ex);
    auto limited = LimitedStream::make(near, Limit{0, 10});  // duration 0: no time limit
    Bytes ten(10, std::byte{2});
    auto w = co_await far->write(ten);
    if (!w) co_return w;
    std::array<std::byte, 10> buf{};
    // The read that uses up the allowance of 10 still succeeds in full. The limit shows only on
    // the next one.
    auto n = co_await read_exact(*limited, buf);
    if (!n) co_return n;
    auto next = co_await limited->read_some(buf);
    EXPECT_FALSE(next.has_value());
    if (!next) {
      EXPECT_EQ(next.error().code(), ErrorCode::kResourceExhausted);
    }
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(LimitedStream, DurationLimitClosesAPendingRead) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Result<std::string>> {
    auto [near, far] = make_memory_pipe(ex);
    auto limited = LimitedStream::make(near, Limit{1, std::nullopt});
    std::array<std::byte, 8> buf{};
    auto started = std::chrono::steady_clock::now();
    auto n = co_await limited->read_some(buf);  // nothing comes: only the timer ends it
    EXPECT_FALSE(n.has_value());
    // The clock is read after make(), when the limit may already be running, so slightly less than
    // a full second is accepted.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    // The far end must be released as well, without receiving any data.
    auto far_read = co_await far->read_some(buf);
    EXPECT_FALSE(far_read.has_value() && *far_read > 0);
    // Hands the reason out of the coroutine so that its exact wording can be compared below.
    co_return limited->ended_by();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "relay duration limit of 1 s reached");
}

}  // namespace
}  // namespace vrek::libp2p::protocol::relay
