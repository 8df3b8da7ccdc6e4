// core/ticker.cpp: the tick arithmetic.
#include "core/ticker.hpp"

#include <cassert>

namespace vrek::core {

namespace {

class SteadyTickerClock final : public TickerClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  bool wait_until(const Context& ctx, Clock::time_point until) const override {
    return ctx.wait_until(until);
  }
};

}  // namespace

const TickerClock& steady_ticker_clock() {
  static const SteadyTickerClock clock;
  return clock;
}

Ticker::Ticker(Clock::duration period, Clock::time_point start, const TickerClock& clock)
    : clock_(&clock), start_(start), period_(period), next_(start + period) {
  assert(period > Clock::duration::zero());
}

bool Ticker::wait(const Context& ctx) {
  Clock::time_point now = clock_->now();
  if (now < next_) {
    if (clock_->wait_until(ctx, next_)) return false;
    now = clock_->now();
  } else if (ctx.done()) {
    return false;
  }
  // The tick at next_ is taken; every tick up to now was dropped while it was held.
  auto elapsed = now - start_;
  next_ = start_ + (elapsed / period_ + 1) * period_;
  return true;
}

}  // namespace vrek::core
