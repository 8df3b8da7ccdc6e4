// core/time.hpp: wall-clock instants with an offset, RFC 3339 text, Unix seconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vrek::core {

// An instant as Go's time.Time carries it for text purposes: seconds since the Unix epoch,
// nanoseconds within the second, and the UTC offset it is shown in. The default value is Go's
// zero time, 0001-01-01T00:00:00Z.
struct Timestamp {
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t unix_seconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;           // 0..999'999'999
  std::int32_t offset_seconds = 0;  // east of UTC; 0 is written as "Z"

  bool is_zero() const noexcept { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The current time in the local zone's offset.
Timestamp now_local();
// Whole seconds since 1970-01-01T00:00:00Z.
std::int64_t unix_now();

// time.RFC3339Nano: up to nine fractional digits with trailing zeros dropped (none when the
// fraction is zero); "Z" for offset 0, else ±hh:mm.
std::string format_rfc3339_nano(const Timestamp& t);
// Parses RFC 3339 as Go's time.Time.UnmarshalJSON does: an optional fraction of any number of
// digits (nine kept), "Z" (upper case only, as Go) or ±hh:mm, years 0000-9999, and the calendar
// checked (no Feb 30, no hour 24, no leap second). Fails with InvalidArgument in Go's wording
// ("parsing time \"x\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"x\" as \"2006\"").
Result<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace vrek::core
