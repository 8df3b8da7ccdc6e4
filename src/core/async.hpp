// core/async.hpp: binding asio coroutines to a Context or a deadline, spawning them, and the
// timer-as-condition wait.
//
// The rule of this code base: an operation is bound to a Context or a deadline only through
// race() (or its two short forms with_context() and with_timeout()). No `||` of awaitable
// operators, no second binding of the same deadline further down.
//
// Why: with asio 1.22 a coroutine whose cancellation was requested throws operation_aborted
// at its next co_await, whatever the completion token. race() is the one place where that
// exception is caught and turned into an error value (Cancelled, or the Context's error), so
// that code below it sees errors as values and never needs a try/catch of its own. A
// coroutine that is cancelled unwinds by that exception up to the nearest race(), so code that
// may be cut cleans up in destructors (ScopeExit below), never in statements after a co_await.
//
// A deadline is a timer on the operation's own executor (no thread, no Context). A Context
// that another thread may cancel is watched through one on_done callback, which only posts
// the wake-up into the executor; the io thread never waits for it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vrek::core {

// The completion token of the project's asio calls: errors come back as values.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// A steady_timer used as a condition: a notifier wakes the waiter by cancelling the timer.
// True when woken so; false when the wait itself was cancelled from outside (the caller lost
// a race or its Context ended). Re-arm the timer before each wait.
// The timer is the caller's, awaited in place.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
inline asio::awaitable<bool> wait_notified(asio::steady_timer& signal) {
  co_await signal.async_wait(use_tuple);
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

namespace detail {

// The link from a Context's callback to the timer that race() waits on besides the operation
// (at the deadline, or never). The callback may run on any thread; it posts a cancellation of
// the timer only while the race still runs (`timer` set), so it never touches an executor
// that has gone. The timer lives in the race's own frame, not here: the callback's copy of
// this link may be the last one and be dropped on the Context's thread, and an io object
// must not be destroyed there (nor after its io_context).
struct RaceStop {
  std::mutex mu;
  asio::steady_timer* timer = nullptr;
};

// Cancels the race's timer on its own executor, if the race still runs.
inline void stop_race(const std::shared_ptr<RaceStop>& stop) {
  std::lock_guard lock(stop->mu);
  if (stop->timer == nullptr) return;
  asio::post(stop->timer->get_executor(), [stop] {
    std::lock_guard inner(stop->mu);
    if (stop->timer != nullptr) stop->timer->cancel();
  });
}

// The error for an operation that was cut: the Context's own error when it ended, the
// deadline's when the timer expired, otherwise (cancelled from outside) Cancelled.
inline Error race_error(const Context& ctx, bool deadline_passed) {
  if (auto e = ctx.err()) return *e;
  if (deadline_passed) return Error(ErrorCode::kDeadlineExceeded, std::string(kDeadlineExceededText));
  return Error(ErrorCode::kCancelled, std::string(kCanceledText));
}

// True when `e` is asio's cancellation exception (alone or first of a group's).
inline bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Waits for `t` to expire: Status{}, or Cancelled when the wait was cancelled.
// The timer is the caller's, awaited in place.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
inline asio::awaitable<Status> wait_timer(asio::steady_timer& t) {
  auto [ec] = co_await t.async_wait(use_tuple);
  if (ec) co_return fail(ErrorCode::kCancelled, std::string(kCanceledText));
  co_return Status{};
}

}  // namespace detail

// Runs `fn` when the scope ends, however it ends (a cancelled coroutine unwinds by exception).
template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  // A cleanup that throws is a bug: it ends the process.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~ScopeExit() { fn_(); }

 private:
  F fn_;
};

// Runs `op` until it finishes, `ctx` is done or `deadline` passes, whichever comes first; the
// loser is cancelled and this returns once it has unwound. When the operation is cut, the
// result is ctx's error, DeadlineExceeded ("context deadline exceeded") for the deadline, or
// Cancelled when the calling coroutine itself was cancelled. An exception other than asio's
// cancellation is a bug and propagates.
template <class T>
asio::awaitable<Result<T>> race(Context ctx, std::optional<Clock::time_point> deadline,
                                asio::awaitable<Result<T>> op) {
  if (auto e = ctx.err()) co_return std::unexpected(std::move(*e));
  if (deadline && Clock::now() >= *deadline) co_return std::unexpected(detail::race_error(ctx, true));
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline.value_or(Clock::time_point::max()));
  auto stop = std::make_shared<detail::RaceStop>();
  stop->timer = &timer;
  // Disarmed however this frame ends, before the timer goes.
  auto disarm = [stop] {
    std::lock_guard lock(stop->mu);
    stop->timer = nullptr;
  };
  ScopeExit disarm_at_exit(disarm);
  CancelRegistration reg;
  if (!ctx.never_done()) reg = ctx.on_done([stop] { detail::stop_race(stop); });
  std::exception_ptr op_error;
  std::optional<Result<T>> op_result;
  std::error_code timer_ec;
  std::size_t first = 0;
  try {
    // Named parts: g++ 12 mishandles class temporaries that live across a suspension.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, std::move(op), asio::experimental::deferred),
        timer.async_wait(asio::experimental::deferred));
    auto raced = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, ex0, r0, ec1] = co_await std::move(raced);
    first = order[0];
    op_error = ex0;
    if (!ex0) op_result.emplace(std::move(r0));
    timer_ec = ec1;
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    first = 1;  // this coroutine was cancelled before the race began
  }
  disarm();
  reg.drop();
  if (first == 0) {
    if (op_result) co_return std::move(*op_result);
    if (!detail::is_cancellation(op_error)) std::rethrow_exception(op_error);
    co_return std::unexpected(detail::race_error(ctx, false));
  }
  co_return std::unexpected(detail::race_error(ctx, !timer_ec && deadline.has_value()));
}

// Runs `op` until it finishes or `ctx` is done; see race().
template <class T>
asio::awaitable<Result<T>> with_context(Context ctx, asio::awaitable<Result<T>> op) {
  co_return co_await core::race(std::move(ctx), std::nullopt, std::move(op));
}

// As with_context, with a time limit of its own (a timer on the executor); expiry gives
// DeadlineExceeded.
template <class T>
asio::awaitable<Result<T>> with_timeout(Context ctx, Clock::duration limit, asio::awaitable<Result<T>> op) {
  co_return co_await core::race(std::move(ctx), Clock::now() + limit, std::move(op));
}

// Sleeps for `d` on the executor, cut short by `ctx`: Status{} after the full pause, the
// Context's error otherwise.
inline asio::awaitable<Status> sleep_for(Context ctx, Clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex, d);
  auto waiting = detail::wait_timer(pause);
  co_return co_await with_context(std::move(ctx), std::move(waiting));
}

// Writes "<who>: task ended by exception: <what>" to standard error for an escaped exception
// (nothing for none). The completion handler of spawn(); usable with co_spawn directly.
void report_task_exception(std::string_view who, const std::exception_ptr& e);

// Starts `task` on `executor` as a detached coroutine. The project's coroutines return
// errors as values, so an exception escaping one is a bug: it is reported with `who` on
// standard error, never rethrown into the executor's run(). `keep_alive` (the service or
// host the task belongs to) is held until the task ends.
void spawn(const asio::any_io_executor& executor, std::string who, asio::awaitable<void> task,
           std::shared_ptr<const void> keep_alive = nullptr);

}  // namespace vrek::core
