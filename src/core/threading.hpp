// core/threading.hpp: where the node's code runs: services on the io executor, the worker
// pool for blocking work, and the one bridge into the io thread for callers outside it.
//
// The model, for every unit of the node:
//  - One io_context, run by one thread. A unit (messaging, discovery, the announcer, the
//    status reporter, the repository integration) is a service on that executor: its loops
//    are coroutines bound to the unit's Context (start_service), each holding what it reads
//    (the unit, or the state it shares with the unit) by shared_ptr, so nothing is freed
//    while a coroutine uses it, nor on a thread it still runs on. Close() cancels the unit's Context; the loops see it at their
//    next wait and end. State touched only by a unit's coroutines needs no lock.
//  - Blocking work (an HTTP call, SQLite, a file read after start-up) never runs on the io
//    thread: a coroutine co_awaits WorkerPool::run(), which runs the function on one of a
//    fixed number of threads and resumes the coroutine on its own executor with the result.
//    main owns the pool and joins it at shutdown, after the root Context was cancelled.
//    Blocking loops that are no coroutines (the repository integration's) are jobs posted
//    to the pool (WorkerPool::post), counted by their unit, whose destructor cancels and
//    waits for them; the unit bounds how many workers it takes, so it cannot starve others.
//  - A caller outside the io thread (a signal's summary, a test, start-up code in main) uses
//    blocking::run() or blocking::await(): post to the io executor and wait, bounded in time
//    and by a Context, refusing at once an io_context that has stopped. On the io thread
//    itself run() runs in place; await() refuses (it would wait for itself).
//  - No thread is detached: each thread has an owner that joins it (main the workers and the
//    signal reader, the node its io thread, Context its deadline thread at exit).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/async.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace vrek::core {

namespace detail {

template <class R>
struct Flattened {
  using type = Result<R>;
};
template <class T>
struct Flattened<Result<T>> {
  using type = Result<T>;
};
template <class T>
struct Flattened<std::expected<T, Error>> {
  using type = Result<T>;
};

// What a call of `fn` gives as a Result: a Result stays as it is, void becomes Status, any
// other value is wrapped.
template <class F, class... Args>
using FlatResult = typename Flattened<std::invoke_result_t<F&, Args...>>::type;

Error threw(std::string_view where, const std::exception_ptr& e);

// Calls `fn(args...)` and gives its FlatResult; an exception becomes Internal "<where>: ...".
template <class F, class... Args>
FlatResult<F, Args...> invoke_flat(std::string_view where, F& fn, Args&&... args) {
  using R = std::invoke_result_t<F&, Args...>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn(std::forward<Args>(args)...);
      return {};
    } else {
      return FlatResult<F, Args...>(fn(std::forward<Args>(args)...));
    }
  } catch (...) {
    return std::unexpected(threw(where, std::current_exception()));
  }
}

}  // namespace detail

// A fixed number of threads for blocking work. Thread-safe. Owned by main (or a test), which
// calls join() at shutdown; the destructor joins too.
class WorkerPool {
 public:
  // At least one thread.
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `fn(ctx)` on a worker and resumes the calling coroutine on its own executor with the
  // result (a Result stays as it is; void gives Status). `fn` is moved to the worker, so it
  // holds what it uses by value; it should end soon after `ctx` does, since the caller waits
  // for it even when cancelled (its result is never lost or delivered to a freed frame).
  // Errors: ctx's error when it is done before a worker takes the call (fn never runs),
  // Unavailable "worker pool: stopped" after join() began, Internal when fn throws.
  template <class F>
  asio::awaitable<detail::FlatResult<F, const Context&>> run(Context ctx, F fn) {
    using Out = detail::FlatResult<F, const Context&>;
    if (auto e = ctx.err()) co_return std::unexpected(std::move(*e));
    // Named parts: g++ 12 mishandles class temporaries that live across a suspension.
    auto initiation = [this, ctx = std::move(ctx), fn = std::move(fn)](auto handler) mutable {
      // Tracked, so that the io_context does not run out of work while the call is out.
      auto back =
          asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
      std::lock_guard lock(mu_);
      if (stopped_) {
        asio::post(back, [handler = std::move(handler)]() mutable {
          std::move(handler)(Out(std::unexpected(stopped_error())));
        });
        return;
      }
      asio::post(pool_, [handler = std::move(handler), back = std::move(back), ctx = std::move(ctx),
                         fn = std::move(fn)]() mutable {
        Out r = ctx.err() ? Out(std::unexpected(*ctx.err())) : detail::invoke_flat("worker pool", fn, ctx);
        asio::post(back, [handler = std::move(handler), r = std::move(r)]() mutable {
          std::move(handler)(std::move(r));
        });
      });
    };
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(std::move(initiation),
                                                                              asio::use_awaitable);
    co_return co_await std::move(op);
  }

  // Runs `fn()` on a worker and returns at once, for work whose owner tracks its end itself;
  // false (and `fn` dropped unrun) after join() began. join() waits for it like for run()'s
  // calls. An error `fn` returns, or an exception escaping it, is written to standard error.
  template <class F>
  bool post(F fn) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    asio::post(pool_, [fn = std::move(fn)]() mutable {
      if (auto r = detail::invoke_flat("worker pool", fn); !r) report_job_error(r.error());
    });
    return true;
  }

  // Refuses new work, waits for the queued and running calls (a call whose Context is done by
  // then does not run) and joins the threads. Idempotent; not from a worker.
  void join();

  std::size_t threads() const noexcept { return threads_; }

 private:
  static Error stopped_error();
  static void report_job_error(const Error& e);

  std::size_t threads_;
  asio::thread_pool pool_;
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
  bool joined_ = false;   // guarded by join_mu_
  std::mutex join_mu_;
};

// Starts `task` on `executor` as one of a unit's service loops: cut when `ctx` ends, holding
// `owner` (the unit) until the coroutine has ended. An error it returns other than ctx's end
// is written to standard error as "<who>: <error>"; an escaping exception as core::spawn does.
void start_service(const asio::any_io_executor& executor, const Context& ctx, std::string who,
                   asio::awaitable<Status> task, std::shared_ptr<const void> owner);

// The bridge for callers outside the io thread.
namespace blocking {

// How long a caller waits for the io thread by default.
inline constexpr std::chrono::seconds kCallTimeout{30};
// A limit meaning none: the call is bounded by its Context alone.
inline constexpr Clock::duration kNoLimit = Clock::duration::max();

namespace detail {
// True when `executor`'s io_context has stopped (its run() returned and was not restarted).
bool stopped(const asio::any_io_executor& executor);
// True on a thread that runs `executor`'s io_context.
bool running_here(const asio::any_io_executor& executor);
Error not_running();
Error timed_out(Clock::duration limit);
Error on_io_thread();
Clock::time_point until(Clock::duration limit);

template <class Out>
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Out> result;
  bool started = false;    // the io thread took the work
  bool abandoned = false;  // the caller left first: the work must not run
  void finish(Out r) {
    std::lock_guard lock(mu);
    result = std::move(r);
    cv.notify_all();
  }
};

// Why a call cannot be posted at all: ctx is done, or the io_context has stopped.
std::optional<Error> refuse(const asio::any_io_executor& io, const Context& ctx);

// Wakes the caller waiting on `call` when ctx ends.
template <class Out>
CancelRegistration wake_when_done(const Context& ctx, const std::shared_ptr<Call<Out>>& call) {
  if (ctx.never_done()) return {};
  return ctx.on_done([call] {
    std::lock_guard lock(call->mu);
    call->cv.notify_all();
  });
}

// Waits on `call` until it has a result, or gives up with an error: ctx done, the io_context
// stopped or `until` passed, each before the work started (`wait_started` false: whether or
// not it started). Polls every 50 ms for a stopped io_context, which signals nothing.
template <class Out>
std::optional<Error> wait(Call<Out>& call, std::unique_lock<std::mutex>& lock,
                          const asio::any_io_executor& io, const Context& ctx, Clock::time_point until,
                          Clock::duration limit, bool wait_started) {
  while (!call.result) {
    auto step = std::min(until, Clock::now() + std::chrono::milliseconds(50));
    call.cv.wait_until(lock, step);
    if (call.result || (wait_started && call.started)) continue;
    std::optional<Error> gave_up;
    if (auto e = ctx.err()) {
      gave_up = std::move(*e);
    } else if (stopped(io)) {
      gave_up = not_running();
    } else if (Clock::now() >= until) {
      gave_up = timed_out(limit);
    }
    if (gave_up) {
      call.abandoned = true;
      return gave_up;
    }
  }
  return std::nullopt;
}
}  // namespace detail

// Runs `fn()` on `io` and returns its result (a Result stays as it is; void gives Status).
// Errors: Unavailable "io thread is not running" when the io_context has stopped, DeadlineExceeded
// "io thread did not answer within N ms" when `limit` passes, or ctx's error when it ends, before
// the call ran; Internal when fn throws. A call that gave up never runs later, so `fn` may use the
// caller's locals by reference; once it has started, run() waits for it to end. On the io thread
// it runs in place.
template <class F>
auto run(const asio::any_io_executor& io, F&& fn, const Context& ctx = Context::Background(),
         Clock::duration limit = kCallTimeout) -> core::detail::FlatResult<F> {
  using Out = core::detail::FlatResult<F>;
  if (detail::running_here(io)) return core::detail::invoke_flat("io call", fn);
  if (auto refused = detail::refuse(io, ctx)) return std::unexpected(std::move(*refused));
  auto call = std::make_shared<detail::Call<Out>>();
  asio::post(io, [call, &fn] {
    {
      std::lock_guard lock(call->mu);
      if (call->abandoned) return;
      call->started = true;
    }
    call->finish(core::detail::invoke_flat("io call", fn));
  });
  CancelRegistration wake = detail::wake_when_done(ctx, call);
  std::unique_lock lock(call->mu);
  if (auto gave_up = detail::wait(*call, lock, io, ctx, detail::until(limit), limit, true))
    return std::unexpected(std::move(*gave_up));
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): wait() saw it set
  return std::move(*call->result);
}

// Runs the coroutine `make()` gives (an asio::awaitable<Result<T>> or <Status>) on `io` under
// ctx and `limit` (core::race, so the coroutine is cut when either ends) and waits for its
// result. `make` is called on the io thread and must own what it uses (by value): a call the
// caller gave up on may still run. Errors as run(), and Internal "io call on the io thread"
// when called there.
template <class Make>
auto await(const asio::any_io_executor& io, Make make, const Context& ctx = Context::Background(),
           Clock::duration limit = kCallTimeout) -> typename std::invoke_result_t<Make&>::value_type {
  using Out = typename std::invoke_result_t<Make&>::value_type;
  if (detail::running_here(io)) return std::unexpected(detail::on_io_thread());
  if (auto refused = detail::refuse(io, ctx)) return std::unexpected(std::move(*refused));
  auto call = std::make_shared<detail::Call<Out>>();
  const std::optional<Clock::time_point> deadline =
      limit == kNoLimit ? std::nullopt : std::optional<Clock::time_point>(Clock::now() + limit);
  // The callable of co_spawn, which keeps it alive until the coroutine has ended.
  asio::co_spawn(
      io,
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines)
      [call, ctx, deadline, make = std::move(make)]() mutable -> asio::awaitable<Out> {
        {
          std::lock_guard lock(call->mu);
          if (call->abandoned) co_return std::unexpected(detail::not_running());
          call->started = true;
        }
        co_return co_await core::race(ctx, deadline, make());
      },
      [call](const std::exception_ptr& e, Out r) {
        if (e) r = std::unexpected(core::detail::threw("io call", e));
        call->finish(std::move(r));
      });
  CancelRegistration wake = detail::wake_when_done(ctx, call);
  std::unique_lock lock(call->mu);
  // The race ends the coroutine by itself; the extra second covers an io thread that is stuck.
  Clock::time_point until = detail::until(limit);
  if (until != Clock::time_point::max()) until += std::chrono::seconds(1);
  if (auto gave_up = detail::wait(*call, lock, io, ctx, until, limit, false))
    return std::unexpected(std::move(*gave_up));
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): wait() saw it set
  return std::move(*call->result);
}

}  // namespace blocking

}  // namespace vrek::core
