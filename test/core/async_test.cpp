// test/core/async_test.cpp: the racing primitive, the deadline queue and the logged spawn.
#include "core/async.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "support/run_async.hpp"

namespace vrek::core {
namespace {

using namespace std::chrono_literals;
using vrek::testing::run_async;

// An operation that waits on a timer twice for `d` / 2, then returns 7; `cleaned` is set
// however it ends. It ignores the first wait's error, so a cancellation reaches it as asio's
// exception at the second co_await, as it reaches real code.
asio::awaitable<Result<int>> slow(Clock::duration d, std::shared_ptr<bool> cleaned) {
  ScopeExit mark([cleaned] { *cleaned = true; });
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d / 2);
  co_await t.async_wait(use_tuple);
  t.expires_after(d / 2);
  co_await t.async_wait(use_tuple);
  co_return 7;
}

struct RaceCase {
  const char* name;
  Clock::duration op_time;
  std::optional<Clock::duration> limit;         // with_timeout's; none: with_context
  std::optional<Clock::duration> cancel_after;  // from another thread
  std::optional<Clock::duration> ctx_timeout;   // the Context's own deadline (deadline thread)
  std::optional<ErrorCode> want;                // none: the value 7
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class Race : public ::testing::TestWithParam<RaceCase> {};

TEST_P(Race, GivesTheWinnerAndUnwindsTheLoser) {
  const RaceCase& c = GetParam();
  CancellableContext cc =
      c.ctx_timeout ? WithTimeout(Context::Background(), *c.ctx_timeout) : WithCancel(Context::Background());
  std::thread canceller;
  if (c.cancel_after) {
    canceller = std::thread([&cc, d = *c.cancel_after] {
      std::this_thread::sleep_for(d);
      cc.cancel();
    });
  }
  auto cleaned = std::make_shared<bool>(false);
  asio::io_context io{1};
  auto r = run_async(io, [&](asio::any_io_executor) -> asio::awaitable<Result<int>> {
    if (c.limit) co_return co_await with_timeout(cc.ctx, *c.limit, slow(c.op_time, cleaned));
    co_return co_await with_context(cc.ctx, slow(c.op_time, cleaned));
  });
  if (canceller.joinable()) canceller.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*cleaned) << "the operation must have ended before the race returned";
  if (!c.want) {
    ASSERT_TRUE(r->has_value()) << r->error().text();
    EXPECT_EQ(**r, 7);
  } else {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().code(), *c.want) << r->error().text();
    EXPECT_EQ(r->error().text(),
              *c.want == ErrorCode::kCancelled ? "context canceled" : "context deadline exceeded");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Race,
    ::testing::Values(
        RaceCase{"op_first", 1ms, 10s, std::nullopt, std::nullopt, std::nullopt},
        RaceCase{"op_first_no_limit", 1ms, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        RaceCase{"timer_first", 10s, 20ms, std::nullopt, std::nullopt, ErrorCode::kDeadlineExceeded},
        RaceCase{"cancel_from_thread", 10s, std::nullopt, 20ms, std::nullopt, ErrorCode::kCancelled},
        RaceCase{"cancel_beats_limit", 10s, 5s, 20ms, std::nullopt, ErrorCode::kCancelled},
        RaceCase{"context_deadline", 10s, std::nullopt, std::nullopt, 20ms, ErrorCode::kDeadlineExceeded}),
    [](const ::testing::TestParamInfo<RaceCase>& p) { return std::string(p.param.name); });

TEST(Race, DoneContextDoesNotStartTheOperation) {
  CancellableContext cc = WithCancel(Context::Background());
  cc.cancel();
  bool started = false;
  auto op = [&]() -> asio::awaitable<Status> {
    started = true;
    co_return Status{};
  };
  auto r = run_async([&](asio::any_io_executor) { return with_context(cc.ctx, op()); });
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().code(), ErrorCode::kCancelled);
  EXPECT_FALSE(started);
}

// A race inside an operation that an outer race cuts: the inner one turns the cancellation into
// a value once, the outer one reports its own deadline, and nothing throws out.
TEST(Race, NestedRaceCutFromOutsideUnwindsOnce) {
  auto cleaned = std::make_shared<bool>(false);
  auto inner_result = std::make_shared<std::optional<ErrorCode>>();
  auto outer_op = [](std::shared_ptr<bool> done_flag,
                     std::shared_ptr<std::optional<ErrorCode>> seen) -> asio::awaitable<Result<int>> {
    auto r = co_await with_context(Context::Background(), slow(10s, done_flag));
    if (!r) *seen = r.error().code();
    co_return r;
  };
  auto r = run_async([&](asio::any_io_executor) {
    return with_timeout(Context::Background(), 20ms, outer_op(cleaned, inner_result));
  });
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().code(), ErrorCode::kDeadlineExceeded);
  EXPECT_TRUE(*cleaned);
  ASSERT_TRUE(inner_result->has_value());
  EXPECT_EQ(**inner_result, ErrorCode::kCancelled);
}

TEST(Race, OtherExceptionsPropagate) {
  auto op = []() -> asio::awaitable<Status> {
    throw std::runtime_error("bug");
    co_return Status{};
  };
  auto r = run_async([&](asio::any_io_executor) -> asio::awaitable<std::string> {
    try {
      auto st = co_await with_timeout(Context::Background(), 10s, op());
      co_return st ? "value" : st.error().text();
    } catch (const std::runtime_error& e) {
      co_return std::string("threw ") + e.what();
    }
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "threw bug");
}

// Deadlines run on the io executor's timers; contexts with deadlines leave the process-wide
// queue as soon as they end, not when their deadline would have passed.
TEST(Deadlines, EndedContextsLeaveTheQueueAtOnce) {
  std::size_t before = queued_deadlines();
  {
    std::vector<CancellableContext> many;
    for (int i = 0; i < 1000; ++i) many.push_back(WithTimeout(Context::Background(), 1h));
    EXPECT_EQ(queued_deadlines(), before + 1000);
    for (int i = 0; i < 500; ++i) many[static_cast<std::size_t>(i)].cancel();
    EXPECT_EQ(queued_deadlines(), before + 500);
  }
  EXPECT_EQ(queued_deadlines(), before);
  // A parent's cancel ends the child, whose entry goes too.
  auto parent = WithCancel(Context::Background());
  auto child = WithTimeout(parent.ctx, 1h);
  EXPECT_EQ(queued_deadlines(), before + 1);
  parent.cancel();
  EXPECT_EQ(queued_deadlines(), before);

  auto r = run_async([&](asio::any_io_executor) -> asio::awaitable<std::size_t> {
    auto op = [](Clock::duration d) -> asio::awaitable<Result<std::size_t>> {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer t(ex, d);
      co_await t.async_wait(use_tuple);
      co_return queued_deadlines();
    };
    auto during = co_await with_timeout(Context::Background(), 1h, op(1ms));
    co_return during.value_or(9999);
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, before) << "an io-thread time limit must not use the deadline thread";
}

TEST(Spawn, ReportsAnEscapedExceptionAndHoldsItsOwner) {
  asio::io_context io{1};
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> weak = owner;
  bool ran = false;
  auto task = [](bool& flag) -> asio::awaitable<void> {
    flag = true;
    throw std::runtime_error("boom");
    co_return;
  };
  spawn(io.get_executor(), "test: worker", task(ran), std::move(owner));
  EXPECT_FALSE(weak.expired()) << "the task holds its owner";
  ::testing::internal::CaptureStderr();
  io.run_for(5s);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran);
  EXPECT_EQ(err, "test: worker: task ended by exception: boom\n");
  EXPECT_TRUE(weak.expired()) << "the owner is released when the task ends";
}

}  // namespace
}  // namespace vrek::core
