// test/core/context_test.cpp: cancellation propagation, deadlines, callbacks.
#include "core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vrek::core {
namespace {

using namespace std::chrono_literals;

// Checks how a context ends and how that end spreads: a cancel or a passed deadline marks the
// context and its descendants done, keeps the first reason recorded, wakes waiters and runs
// registered callbacks. The tests build small trees from Context::Background(), end one node
// through its CancellableContext, and read done() and err() from the Context. Threads started here
// are joined before the locals they capture go out of scope.
TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.wait_for(1ms));
}

TEST(Context, CancelPropagatesToDescendantsNotAncestors) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx);
  auto grandchild = WithCancel(child.ctx);
  child.cancel();
  EXPECT_FALSE(parent.ctx.done());
  EXPECT_TRUE(child.ctx.done());
  EXPECT_TRUE(grandchild.ctx.done());
  ASSERT_TRUE(grandchild.ctx.err().has_value());
  EXPECT_EQ(grandchild.ctx.err()->text(), "context canceled");
  EXPECT_EQ(grandchild.ctx.err()->code(), ErrorCode::kCancelled);
}

TEST(Context, CancelFuncCancelsOnDestruction) {
  Context kept = Context::Background();
  {
    auto scoped = WithCancel(Context::Background());
    kept = scoped.ctx;
  }
  EXPECT_TRUE(kept.done());
}

TEST(Context, DeadlinePassesAsDeadlineExceededAndReachesChildren) {
  auto timed = WithTimeout(Context::Background(), 30ms);
  auto child = WithCancel(timed.ctx);
  ASSERT_TRUE(child.ctx.deadline().has_value());
  // The wait is on the child, which was given no timeout itself, so it can end only through the
  // parent's 30ms deadline; 5s is just a ceiling.
  EXPECT_TRUE(child.ctx.wait_for(5s));
  EXPECT_EQ(child.ctx.err()->code(), ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(child.ctx.err()->text(), "context deadline exceeded");
  // A later cancel does not change the recorded reason.
  timed.cancel();
  EXPECT_EQ(timed.ctx.err()->code(), ErrorCode::kDeadlineExceeded);
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto parent = WithTimeout(Context::Background(), 1s);
  auto child = WithTimeout(parent.ctx, 1h);
  EXPECT_EQ(child.ctx.deadline(), parent.ctx.deadline());
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto c = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(c.ctx.done());
  EXPECT_EQ(c.ctx.err()->code(), ErrorCode::kDeadlineExceeded);
}

TEST(Context, CallbacksRunOnceAtCancelOrAtOnceWhenAlreadyDone) {
  auto c = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  CancelRegistration r1 = c.ctx.on_done([&] { ++calls; });
  CancelRegistration dropped = c.ctx.on_done([&] { calls += 100; });
  // Resetting the registration before the cancel withdraws its callback. Had it still run, `calls`
  // would reach 101 instead of 1.
  dropped.reset();
  c.cancel();
  c.cancel();
  EXPECT_EQ(calls.load(), 1);
  // On a context that is already done the callback runs at registration, so the count becomes 2
  // without another cancel.
  CancelRegistration r2 = c.ctx.on_done([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  auto c = WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  c.ctx.wait();
  EXPECT_TRUE(c.ctx.done());
  t.join();
}

TEST(Context, ManyChildrenAndConcurrentCancelAreSafe) {
  auto root = WithCancel(Context::Background());
  std::vector<CancellableContext> kids;
  for (int i = 0; i < 200; ++i) kids.push_back(WithCancel(root.ctx));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread steps by four from its own index, so thread 1 cancels children 1, 5, 9 and so
      // on. No two threads share a child; the contention is with root.cancel() on the main thread.
      for (std::size_t i = static_cast<std::size_t>(t); i < kids.size(); i += 4) kids[i].cancel();
    });
  }
  root.cancel();
  for (auto& t : threads) t.join();
  for (auto& k : kids) EXPECT_TRUE(k.ctx.done());
}

}  // namespace
}  // namespace vrek::core
