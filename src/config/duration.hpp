// config/duration.hpp: duration text as Go's time.ParseDuration reads it ("1h30m", "-1.5s").
#pragma once

#include <chrono>
#include <string_view>

#include "core/error.hpp"

namespace vrek::config {

// A signed sequence of decimal numbers, each with an optional fraction and a unit (ns, us,
// µs (U+00B5), μs (U+03BC), ms, s, m, h); "0" alone needs no unit. Values beyond the range of
// a signed 64-bit nanosecond count fail. Errors are InvalidArgument with Go's texts:
// `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "u" in duration "x"` (quoted with non-ASCII bytes as \xHH).
core::Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

}  // namespace vrek::config
