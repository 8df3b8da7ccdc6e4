// core/ticker.hpp: fixed-period ticker with Go's rule: ticks at whole multiples of the period
// after creation, at most one held for a slow consumer, further missed ticks dropped.
#pragma once

#include "core/context.hpp"

namespace vrek::core {

// Used from one thread at a time; it owns no thread of its own: a wait computes which tick
// is due from the clock.
class Ticker {
 public:
  explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now());

  // Blocks until the next tick, or until `ctx` is done (then false). A tick that fell while
  // the caller was busy is returned at once; others that fell meanwhile are dropped.
  bool wait(const Context& ctx);

  // The time of the tick that the next wait() waits for.
  Clock::time_point next() const noexcept { return next_; }
  Clock::duration period() const noexcept { return period_; }

 private:
  Clock::time_point start_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace vrek::core
