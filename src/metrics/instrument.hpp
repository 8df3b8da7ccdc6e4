// metrics/instrument.hpp: the three kinds of instrument: a counter, a gauge and a latency
// histogram, each a few relaxed atomics so that the code that counts pays next to nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vrek::metrics {

// Only ever goes up. Any thread.
class Counter {
 public:
  void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A value that is set; it has none until the first set(), and an unset gauge is not shown.
// Any thread.
class Gauge {
 public:
  void set(std::int64_t v) noexcept {
    value_.store(v, std::memory_order_relaxed);
    known_.store(true, std::memory_order_release);
  }
  bool known() const noexcept { return known_.load(std::memory_order_acquire); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
  std::atomic<bool> known_{false};
};

// Upper bounds of the call-latency buckets, in seconds: from a loopback answer to a
// language model that thinks for two minutes.
inline constexpr std::array<double, 14> kCallSeconds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                        1,     2.5,  5,     10,   30,  60,   120};

// What a histogram held when it was read: per-bucket counts (not cumulative; the last one
// counts what lies above every bound), and the sum of the observations in seconds.
struct HistogramSnapshot {
  std::vector<double> bounds;
  std::vector<std::uint64_t> counts;  // bounds.size() + 1
  double sum_seconds = 0;
};

// Durations sorted into fixed buckets. Any thread; a read taken while others observe may miss
// the newest observation in the sum but never shows a count without its bucket.
class DurationHistogram {
 public:
  explicit DurationHistogram(std::span<const double> bounds_seconds = kCallSeconds);
  void observe(std::chrono::nanoseconds d) noexcept;
  HistogramSnapshot snapshot() const;

 private:
  std::vector<double> bounds_;
  std::vector<std::int64_t> bounds_ns_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<std::uint64_t> sum_ns_{0};
};

}  // namespace vrek::metrics
