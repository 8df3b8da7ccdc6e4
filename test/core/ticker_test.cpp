// test/core/ticker_test.cpp: ticks at multiples of the period, one held, others dropped.
#include "core/ticker.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vrek::core {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, TicksFallAtMultiplesOfThePeriodWithoutDrift) {
  auto start = Clock::now();
  Ticker t(20ms, start);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(t.wait(Context::Background()));
    EXPECT_GE(Clock::now(), start + i * 20ms);
    EXPECT_EQ(t.next(), start + (i + 1) * 20ms);
  }
}

TEST(Ticker, SlowConsumerGetsOneHeldTickAtOnceAndMissedOnesAreDropped) {
  auto start = Clock::now() - 55ms;  // ticks at 10, 20, 30, 40, 50 ms have fallen
  Ticker t(10ms, start);
  auto before = Clock::now();
  ASSERT_TRUE(t.wait(Context::Background()));
  EXPECT_LT(Clock::now() - before, 5ms);  // the held tick
  // The next one is the first multiple after now, not a backlog.
  EXPECT_GT(t.next(), Clock::now());
  EXPECT_EQ((t.next() - start) % 10ms, 0ms);
  EXPECT_LE(t.next() - Clock::now(), 10ms);
}

TEST(Ticker, WaitReturnsFalseWhenContextEnds) {
  Ticker t(1h);
  auto c = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(t.wait(c.ctx));
}

}  // namespace
}  // namespace vrek::core
