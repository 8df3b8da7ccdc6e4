// core/ticker.cpp: the tick arithmetic.
#include "core/ticker.hpp"

#include <cassert>

namespace vrek::core {

Ticker::Ticker(Clock::duration period, Clock::time_point start)
    : start_(start), period_(period), next_(start + period) {
  assert(period > Clock::duration::zero());
}

bool Ticker::wait(const Context& ctx) {
  Clock::time_point now = Clock::now();
  if (now < next_) {
    if (ctx.wait_until(next_)) return false;
    now = Clock::now();
  } else if (ctx.done()) {
    return false;
  }
  // The tick at next_ is taken; every tick up to now was dropped while it was held.
  auto elapsed = now - start_;
  next_ = start_ + (elapsed / period_ + 1) * period_;
  return true;
}

}  // namespace vrek::core
