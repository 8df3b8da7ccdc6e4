// core/async.hpp: binding asio coroutines to a Context.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <variant>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vrek::core {

// The completion token of the project's asio calls: errors come back as values.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// A steady_timer used as a condition: a notifier wakes the waiter by cancelling the timer.
// True when woken so; false when the wait itself was cancelled from outside (the caller lost
// an `||` race or its Context ended). Re-arm the timer before each wait.
inline asio::awaitable<bool> wait_notified(asio::steady_timer& signal) {
  co_await signal.async_wait(use_tuple);
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

// Completes when `ctx` is done (at once if it already is). Cancellable by asio's per-operation
// cancellation, so it can lose an `||` race cleanly.
inline asio::awaitable<void> wait_done(Context ctx) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  CancelRegistration reg =
      ctx.on_done([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  if (ctx.done()) co_return;
  co_await timer->async_wait(use_tuple);
}

// Runs `op` until it finishes or `ctx` is done, whichever comes first; the loser is cancelled.
// When the context wins, the result is the context's error.
template <class T>
asio::awaitable<Result<T>> with_context(Context ctx, asio::awaitable<Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  if (auto e = ctx.err()) co_return std::unexpected(*e);
  auto r = co_await (std::move(op) || wait_done(ctx));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::unexpected(ctx.err().value_or(Error(ErrorCode::kCancelled, std::string(kCanceledText))));
}

// As with_context, with a time limit of its own; expiry gives DeadlineExceeded.
template <class T>
asio::awaitable<Result<T>> with_timeout(Context ctx, Clock::duration limit, asio::awaitable<Result<T>> op) {
  CancellableContext child = WithTimeout(ctx, limit);
  co_return co_await with_context(child.ctx, std::move(op));
}

}  // namespace vrek::core
