// test/core/threading_test.cpp: the worker pool (its bound, where results land, calls it
// refuses), service lifetimes and the bridge into the io thread (stopped, stuck, cancelled).
#include "core/threading.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/run_async.hpp"

namespace vrek::core {
namespace {

using namespace std::chrono_literals;
using vrek::testing::run_async;

// A one-way latch with bounded waits, shared between a test and the threads it starts.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(Clock::duration limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An io thread for the bridge's tests; joined (and the context stopped) at the end.
struct IoThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~IoThread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

TEST(WorkerPool, RunsOnAWorkerAndResumesOnTheCallersExecutor) {
  WorkerPool pool(2);
  struct Seen {
    bool ran_off_io = false;
    bool resumed_on_io = false;
    Result<int> value = 0;
    Status thrown;
  };
  asio::io_context io{1};
  auto seen = run_async(io, [&](asio::any_io_executor) -> asio::awaitable<Seen> {
    Seen s;
    s.value = co_await pool.run(Context::Background(), [&io, &s](const Context&) -> Result<int> {
      s.ran_off_io = !io.get_executor().running_in_this_thread();
      return 41 + 1;
    });
    s.resumed_on_io = io.get_executor().running_in_this_thread();
    s.thrown =
        co_await pool.run(Context::Background(), [](const Context&) { throw std::runtime_error("boom"); });
    co_return s;
  });
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->ran_off_io);
  EXPECT_TRUE(seen->resumed_on_io);
  ASSERT_TRUE(seen->value);
  EXPECT_EQ(*seen->value, 42);
  ASSERT_FALSE(seen->thrown);
  EXPECT_EQ(seen->thrown.error().code(), ErrorCode::kInternal);
  EXPECT_EQ(seen->thrown.error().text(), "worker pool: call threw: boom");
}

// A counter that a test waits on, bounded.
class Count {
 public:
  int add() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
    return ++n_;
  }
  bool wait_for(int n, Clock::duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ >= n; });
  }
  int value() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Spawns `task` on the io thread, its result kept in `out` and `done` counted.
template <class T>
void spawn_on(IoThread& t, asio::awaitable<T> task, std::vector<T>& out, std::mutex& mu, Count& done) {
  asio::co_spawn(t.io, std::move(task), [&out, &mu, &done](const std::exception_ptr& e, T r) {
    EXPECT_FALSE(e);
    {
      std::lock_guard lock(mu);
      out.push_back(std::move(r));
    }
    done.add();
  });
}

// With N threads, N calls run side by side and call N+1 waits for a free thread.
TEST(WorkerPool, RunsAtMostItsThreadCountAtOnce) {
  constexpr int kThreads = 3;
  WorkerPool pool(kThreads);
  IoThread t;
  Count started, done;
  Gate release;
  std::mutex mu;
  std::vector<Status> results;
  for (int i = 0; i < kThreads + 1; ++i) {
    spawn_on(t,
             pool.run(Context::Background(),
                      [&](const Context&) {
                        started.add();
                        EXPECT_TRUE(release.wait());
                      }),
             results, mu, done);
  }
  ASSERT_TRUE(started.wait_for(kThreads, 10s));
  // A pool without its bound starts the last call at once; this one cannot.
  EXPECT_FALSE(started.wait_for(kThreads + 1, 300ms)) << "more calls ran at once than the pool has threads";
  release.open();
  ASSERT_TRUE(done.wait_for(kThreads + 1, 10s));
  EXPECT_EQ(started.value(), kThreads + 1);
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().text();
}

// A call whose Context ends while it waits for a thread never runs; one that was running
// when join() began still delivers its result; after that, calls are refused.
TEST(WorkerPool, SkipsCancelledCallsAndRefusesWorkAfterJoin) {
  WorkerPool pool(1);
  IoThread t;
  Gate busy, release;
  Count done;
  std::mutex mu;
  std::vector<Result<int>> results;
  std::atomic<bool> cancelled_ran = false;
  spawn_on(t,
           pool.run(Context::Background(),
                    [&](const Context&) -> Result<int> {
                      busy.open();
                      EXPECT_TRUE(release.wait());
                      return 1;
                    }),
           results, mu, done);
  ASSERT_TRUE(busy.wait());
  CancellableContext queued = WithCancel(Context::Background());
  spawn_on(t,
           pool.run(queued.ctx,
                    [&](const Context&) -> Result<int> {
                      cancelled_ran = true;
                      return 2;
                    }),
           results, mu, done);
  // The io thread is FIFO: once this has run there, the call above waits in the pool's queue.
  ASSERT_TRUE(blocking::run(t.io.get_executor(), [] {}));
  queued.cancel();
  std::thread joiner([&pool] { pool.join(); });
  release.open();
  joiner.join();
  ASSERT_TRUE(done.wait_for(2, 10s));
  EXPECT_FALSE(cancelled_ran) << "a call whose context ended in the queue ran";
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(results.size(), 2U);
    ASSERT_TRUE(results[0]);
    EXPECT_EQ(*results[0], 1);
    ASSERT_FALSE(results[1]);
    EXPECT_EQ(results[1].error().code(), ErrorCode::kCancelled);
  }
  std::vector<Result<int>> late;
  spawn_on(t, pool.run(Context::Background(), [](const Context&) -> Result<int> { return 3; }), late, mu,
           done);
  ASSERT_TRUE(done.wait_for(3, 10s));
  std::lock_guard lock(mu);
  ASSERT_EQ(late.size(), 1U);
  ASSERT_FALSE(late[0]);
  EXPECT_EQ(late[0].error().code(), ErrorCode::kUnavailable);
  EXPECT_EQ(late[0].error().text(), "worker pool: stopped");
}

// A posted job runs on a worker and join() waits for it while it runs; after join() a post is
// refused and its function is neither run nor kept; a job that throws leaves the pool working.
TEST(WorkerPool, PostedJobsRunOnAWorkerAndJoinWaitsForThem) {
  WorkerPool pool(1);
  Gate running, release;
  std::atomic<bool> finished = false;
  std::thread::id ran_on;
  ASSERT_TRUE(pool.post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.post([&] {
    ran_on = std::this_thread::get_id();
    running.open();
    EXPECT_TRUE(release.wait());
    finished = true;
  }));
  ASSERT_TRUE(running.wait());
  EXPECT_NE(ran_on, std::this_thread::get_id());
  std::thread joiner([&pool] { pool.join(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(finished) << "join() ended a running job";
  release.open();
  joiner.join();
  EXPECT_TRUE(finished) << "join() returned before a posted job ended";
  auto kept = std::make_shared<int>(0);
  std::weak_ptr<int> watch = kept;
  EXPECT_FALSE(pool.post([kept = std::move(kept)] { ++*kept; }));
  EXPECT_TRUE(watch.expired()) << "a refused job was kept";
}

// A unit's loop holds the unit while it runs and lets go once its Context ends; the unit is
// then freed on the io thread, after the loop's frame is gone.
TEST(Service, HoldsItsOwnerUntilItsLoopHasEnded) {
  struct Unit {
    std::atomic<int> ticks = 0;
  };
  asio::io_context io{1};
  CancellableContext unit_ctx = WithCancel(Context::Background());
  std::weak_ptr<Unit> watch;
  {
    auto unit = std::make_shared<Unit>();
    watch = unit;
    auto loop = [](Context ctx, Unit* u) -> asio::awaitable<Status> {
      for (;;) {
        ++u->ticks;
        if (auto slept = co_await sleep_for(ctx, 1ms); !slept) co_return slept;
      }
    };
    start_service(io.get_executor(), unit_ctx.ctx, "unit", loop(unit_ctx.ctx, unit.get()), unit);
  }
  io.run_for(50ms);
  ASSERT_FALSE(watch.expired()) << "the loop's unit was freed while the loop ran";
  EXPECT_GT(watch.lock()->ticks.load(), 0);
  unit_ctx.cancel();
  for (int i = 0; i < 100 && !watch.expired(); ++i) io.run_for(10ms);
  EXPECT_TRUE(watch.expired()) << "the unit outlived its ended loop";
}

TEST(Bridge, RunsOnTheIoThreadAndGivesTheResult) {
  IoThread t;
  std::thread::id ran_on;
  auto r = blocking::run(t.io.get_executor(), [&ran_on]() -> Result<int> {
    ran_on = std::this_thread::get_id();
    return 5;
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 5);
  EXPECT_EQ(ran_on, t.thread.get_id());
  // A plain value is wrapped, void becomes Status, a throw becomes Internal.
  auto plain = blocking::run(t.io.get_executor(), [] { return std::string("x"); });
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "x");
  Status thrown = blocking::run(t.io.get_executor(), [] { throw std::runtime_error("no"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text(), "io call: call threw: no");
  // On the io thread itself it runs in place instead of waiting for itself.
  auto nested = blocking::run(t.io.get_executor(),
                              [&t] { return blocking::run(t.io.get_executor(), [] { return 9; }); });
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, 9);
}

// The bridge gives up on an io thread that is not there, stuck or stopped, and on a Context
// that ends, and work it gave up on never runs later (it may use the caller's stack).
TEST(Bridge, GivesUpWithinItsBoundsAndAbandonedWorkNeverRuns) {
  asio::io_context io{1};
  int ran = 0;
  auto unanswered = blocking::run(
      io.get_executor(), [&ran] { ++ran; }, Context::Background(), 100ms);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().code(), ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(unanswered.error().text(), "io thread did not answer within 100 ms");

  auto ending = WithTimeout(Context::Background(), 50ms);
  auto cut = blocking::run(
      io.get_executor(), [&ran] { ++ran; }, ending.ctx);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code(), ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(cut.error().text(), "context deadline exceeded");

  io.run_for(50ms);
  EXPECT_EQ(ran, 0) << "abandoned work ran after its caller left";

  io.stop();
  const auto start = Clock::now();
  auto stopped = blocking::run(io.get_executor(), [&ran] { ++ran; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), ErrorCode::kUnavailable);
  EXPECT_EQ(stopped.error().text(), "io thread is not running");
  auto stopped_coro =
      blocking::await(io.get_executor(), []() -> asio::awaitable<Status> { co_return Status{}; });
  ASSERT_FALSE(stopped_coro);
  EXPECT_EQ(stopped_coro.error().code(), ErrorCode::kUnavailable);
  EXPECT_LT(Clock::now() - start, 5s) << "a stopped io_context was waited for";
}

// A run() that has started is waited for, even when the caller's Context ends meanwhile: the
// work may use the caller's locals.
TEST(Bridge, WaitsForWorkThatHasStarted) {
  IoThread t;
  CancellableContext ctx = WithCancel(Context::Background());
  int local = 0;
  auto r = blocking::run(
      t.io.get_executor(),
      [&] {
        ctx.cancel();
        std::this_thread::sleep_for(20ms);  // the caller would see the ended Context by now
        local = 1;
        return local;
      },
      ctx.ctx);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 1);
}

TEST(Bridge, AwaitsACoroutineWithinItsLimit) {
  IoThread t;
  auto ex = t.io.get_executor();
  auto quick = blocking::await(ex, []() -> asio::awaitable<Result<int>> {
    if (auto slept = co_await sleep_for(Context::Background(), 1ms); !slept)
      co_return std::unexpected(slept.error());
    co_return 3;
  });
  ASSERT_TRUE(quick) << quick.error().text();
  EXPECT_EQ(*quick, 3);
  const auto start = Clock::now();
  auto slow = blocking::await(
      ex, []() -> asio::awaitable<Status> { co_return co_await sleep_for(Context::Background(), 1h); },
      Context::Background(), 100ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code(), ErrorCode::kDeadlineExceeded) << slow.error().text();
  EXPECT_LT(Clock::now() - start, 5s);
  auto on_io = blocking::run(
      ex, [ex] { return blocking::await(ex, []() -> asio::awaitable<Status> { co_return Status{}; }); });
  ASSERT_FALSE(on_io);
  EXPECT_EQ(on_io.error().text(), "io call on the io thread");
}

}  // namespace
}  // namespace vrek::core
