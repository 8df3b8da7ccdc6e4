// core/ticker.hpp: fixed-period ticker with Go's rule: ticks at whole multiples of the period
// after creation, at most one held for a slow consumer, further missed ticks dropped.
#pragma once

#include "core/context.hpp"

namespace vrek::core {

// The time source of a Ticker. The steady clock serves in the program; tests substitute a
// clock they move by hand, so that the tick rule is shown without real waits.
class TickerClock {
 public:
  virtual ~TickerClock() = default;
  virtual Clock::time_point now() const = 0;
  // Blocks until `until` has come or `ctx` is done; true when `ctx` is done.
  virtual bool wait_until(const Context& ctx, Clock::time_point until) const = 0;
};

// The steady clock, waiting on the Context.
const TickerClock& steady_ticker_clock();

// Used from one thread at a time; it owns no thread of its own: a wait computes which tick
// is due from the clock.
class Ticker {
 public:
  explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now(),
                  const TickerClock& clock = steady_ticker_clock());
  // Starts at the clock's present.
  Ticker(Clock::duration period, const TickerClock& clock) : Ticker(period, clock.now(), clock) {}

  // Blocks until the next tick, or until `ctx` is done (then false). A tick that fell while
  // the caller was busy is returned at once; others that fell meanwhile are dropped.
  bool wait(const Context& ctx);

  // The time of the tick that the next wait() waits for.
  Clock::time_point next() const noexcept { return next_; }
  Clock::duration period() const noexcept { return period_; }

 private:
  const TickerClock* clock_;  // outlives the ticker: the steady clock is static, test clocks are scoped
  Clock::time_point start_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace vrek::core
