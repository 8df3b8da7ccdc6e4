// metrics/instrument.cpp: the histogram's bucket search and snapshot.
#include "metrics/instrument.hpp"

#include <algorithm>
#include <cmath>

namespace vrek::metrics {

// Sorts durations into buckets by binary search over the bounds, converted once to whole
// nanoseconds; the search needs them in ascending order. observe() updates one bucket and the sum
// as separate relaxed additions, and snapshot() loads them one at a time, so it is not a single
// consistent instant.
DurationHistogram::DurationHistogram(std::span<const double> bounds_seconds)
    : bounds_(bounds_seconds.begin(), bounds_seconds.end()),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_seconds.size() + 1)) {
  bounds_ns_.reserve(bounds_.size());
  for (double b : bounds_) bounds_ns_.push_back(static_cast<std::int64_t>(std::llround(b * 1e9)));
}

void DurationHistogram::observe(std::chrono::nanoseconds d) noexcept {
  // A negative duration counts as zero; cast to unsigned, it would distort the sum.
  const std::int64_t ns = std::max<std::int64_t>(d.count(), 0);
  // A bucket's bound is inclusive (le): the first bound not below the value.
  const auto at = std::lower_bound(bounds_ns_.begin(), bounds_ns_.end(), ns) - bounds_ns_.begin();
  // With bounds of 5 and 10 ms, 5 ms goes to index 0, 7 ms to 1, and 20 ms to the extra slot 2.
  counts_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

HistogramSnapshot DurationHistogram::snapshot() const {
  HistogramSnapshot s;
  s.bounds = bounds_;
  s.counts.reserve(bounds_.size() + 1);
  for (std::size_t i = 0; i <= bounds_.size(); ++i)
    s.counts.push_back(counts_[i].load(std::memory_order_relaxed));
  s.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

}  // namespace vrek::metrics
