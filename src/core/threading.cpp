// core/threading.cpp: the worker pool's threads, service start and the bridge's checks.
#include "core/threading.hpp"

#include <asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace vrek::core {

namespace detail {

// Backs the templates of the header with the parts that need no template: turning exceptions into
// errors, closing the worker pool, starting service coroutines, and the checks a bridge call makes
// before and while it waits. The pool's stopped_ flag, shared with run() and post(), decides
// whether new work is accepted.
Error threw(std::string_view where, const std::exception_ptr& e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    what = "unknown exception";
  }
  return Error(ErrorCode::kInternal, fmt::format("{}: call threw: {}", where, what));
}

}  // namespace detail

// pool_ is sized from threads_, so threads_ must stay declared before it.
WorkerPool::WorkerPool(std::size_t threads) : threads_(std::max<std::size_t>(threads, 1)), pool_(threads_) {}

WorkerPool::~WorkerPool() { join(); }

Error WorkerPool::stopped_error() { return Error(ErrorCode::kUnavailable, "worker pool: stopped"); }

void WorkerPool::report_job_error(const Error& e) { std::fputs((e.text() + "\n").c_str(), stderr); }

void WorkerPool::join() {
  {
    // run() and post() queue their work under mu_, so a job is either queued before this flag is
    // set or refused. The lock is released before the wait, so late callers are refused at once
    // instead of blocking.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // A second concurrent caller waits here until the first has joined the threads, then returns.
  std::lock_guard lock(join_mu_);
  if (joined_) return;
  pool_.join();
  joined_ = true;
}

void start_service(const asio::any_io_executor& executor, const Context& ctx, std::string who,
                   asio::awaitable<Status> task, std::shared_ptr<const void> owner) {
  asio::co_spawn(
      executor,
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps it alive
      [ctx, owner = std::move(owner), task = std::move(task)]() mutable -> asio::awaitable<Status> {
        co_return co_await with_context(ctx, std::move(task));
      },
      [ctx, who = std::move(who)](const std::exception_ptr& e, const Status& ended) {
        // The exception is checked first, because `ended` carries no outcome when the coroutine
        // threw.
        if (e) {
          report_task_exception(who, e);
          return;
        }
        if (!ended && !ctx.done()) fmt::print(stderr, "{}: {}\n", who, ended.error().text());
      });
}

namespace blocking::detail {

bool stopped(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return io->context().stopped();
  // Another executor type counts as running, so a waiting caller then depends on its Context or
  // time limit.
  return false;
}

bool running_here(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>())
    return io->running_in_this_thread();
  return false;
}

Error not_running() { return Error(ErrorCode::kUnavailable, "io thread is not running"); }

Error timed_out(Clock::duration limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return Error(ErrorCode::kDeadlineExceeded, fmt::format("io thread did not answer within {} ms", ms));
}

std::optional<Error> refuse(const asio::any_io_executor& io, const Context& ctx) {
  // The Context comes first: a cancelled call reports its own error even if the io_context has
  // stopped too.
  if (auto e = ctx.err()) return e;
  if (stopped(io)) return not_running();
  return std::nullopt;
}

Error on_io_thread() { return Error(ErrorCode::kInternal, "io call on the io thread"); }

Clock::time_point until(Clock::duration limit) {
  const auto now = Clock::now();
  // Compares against the room left, since adding first would overflow: kNoLimit gives
  // time_point::max(), which await() recognises as no deadline.
  if (limit >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + limit;
}

}  // namespace blocking::detail

}  // namespace vrek::core
