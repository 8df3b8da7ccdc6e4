// libp2p/host/dialer.cpp: staggered attempts, first success wins, shared by concurrent callers.
#include "libp2p/host/dialer.hpp"

#include <string>

#include "core/async.hpp"

namespace vrek::libp2p::host {

using core::ErrorCode;

struct Dialer::Pending {
  explicit Pending(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;  // cancelled when the dial has finished
  std::optional<Status> result;
};

struct Dialer::Race {
  Race(asio::any_io_executor ex, Context parent)
      : done(ex, asio::steady_timer::time_point::max()), attempts(core::WithCancel(parent)) {}
  asio::steady_timer done;            // cancelled whenever an attempt ends
  core::CancellableContext attempts;  // cancelled once one attempt won
  std::size_t running = 0;
  bool won = false;
  std::string errors;
  std::optional<ErrorCode> last_code;
};

asio::awaitable<Status> Dialer::dial(Context ctx, const crypto::PeerId& peer,
                                     std::vector<multiaddr::Multiaddr> addrs, Attempt attempt) {
  if (auto it = dials_.find(peer); it != dials_.end()) {
    std::shared_ptr<Pending> pending = it->second;
    auto wait = [](std::shared_ptr<Pending> p) -> asio::awaitable<Status> {
      co_await p->done.async_wait(core::use_tuple);
      if (p->result) co_return *p->result;
      co_return core::fail(ErrorCode::kCancelled, "host: dial abandoned");
    };
    co_return co_await core::with_context(ctx, wait(pending));
  }
  auto pending = std::make_shared<Pending>(executor_);
  dials_[peer] = pending;
  // Also when this coroutine is cut by its caller's race(): waiters must not wait forever.
  core::ScopeExit finish([this, peer, pending] {
    if (auto it = dials_.find(peer); it != dials_.end() && it->second == pending) dials_.erase(it);
    pending->done.cancel();
  });
  Status result = co_await race(ctx, peer, std::move(addrs), std::move(attempt));
  pending->result = result;
  co_return result;
}

asio::awaitable<Status> Dialer::race(Context ctx, const crypto::PeerId& peer,
                                     std::vector<multiaddr::Multiaddr> addrs, Attempt attempt) {
  std::string prefix = "failed to dial " + peer.to_base58();
  if (addrs.empty()) co_return core::fail(ErrorCode::kNotFound, prefix + ": no addresses");
  auto state = std::make_shared<Race>(executor_, ctx);
  // Bound by the host's life as well as the caller's context.
  // The owner's end may come from another thread: the callback touches only `state`, so the
  // io thread drops it without waiting for a run in progress.
  core::CancelRegistration on_close = life_.on_done([state] { state->attempts.cancel(); });
  // The losers stop (a connection one of them already made stays), also when this coroutine
  // is cut by its caller.
  core::ScopeExit stop_attempts([state, &on_close] {
    on_close.drop();
    state->attempts.cancel();
  });
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    ++state->running;
    core::spawn(executor_, "libp2p: dialer",
                run_attempt(state, attempt, addrs[i], kDialStagger * static_cast<int>(i)), state);
  }
  while (!state->won && state->running > 0) co_await state->done.async_wait(core::use_tuple);
  state->attempts.cancel();
  if (state->won) co_return Status{};
  if (life_.done()) co_return core::fail(ErrorCode::kCancelled, prefix + ": host closed");
  if (auto e = ctx.err()) co_return std::unexpected(e->wrap(prefix));
  co_return core::fail(state->last_code.value_or(ErrorCode::kUnavailable),
                       prefix + ": all dials failed: [" + state->errors + "]");
}

asio::awaitable<void> Dialer::run_attempt(std::shared_ptr<Race> race, Attempt attempt,
                                          multiaddr::Multiaddr addr,
                                          std::chrono::steady_clock::duration delay) {
  if (delay > std::chrono::steady_clock::duration::zero()) {
    // Wait out the stagger, unless the race is decided first.
    auto slept = co_await core::sleep_for(race->attempts.ctx, delay);
    (void)slept;
  }
  if (!race->won && !race->attempts.ctx.done()) {
    auto made = co_await attempt(race->attempts.ctx, addr);
    if (made) {
      race->won = true;
    } else if (!race->won) {
      if (!race->errors.empty()) race->errors += "; ";
      race->errors += addr.to_string() + ": " + made.error().text();
      race->last_code = made.error().code();
    }
  }
  --race->running;
  race->done.cancel();
}

void Dialer::close() {
  for (const auto& [peer, dial] : dials_) dial->done.cancel();
}

}  // namespace vrek::libp2p::host
