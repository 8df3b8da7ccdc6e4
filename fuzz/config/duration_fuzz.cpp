// fuzz/config/duration_fuzz.cpp: Go duration text. An accepted text reads back from its count
// of nanoseconds, and a sign in front negates it (or keeps it).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "../fuzz_target.hpp"
#include "config/duration.hpp"

namespace vrek::fuzz {

int duration(Input in) {
  constexpr std::string_view kTarget = "duration";
  const std::string_view text = as_text(in);
  auto d = config::parse_duration(text);
  if (!d) return 0;
  const auto count = d->count();
  auto plain = config::parse_duration(std::to_string(count) + "ns");
  check(plain.has_value() && *plain == *d, kTarget, "the count in nanoseconds reads back differently");
  if (text.empty() || text.front() == '-' || text.front() == '+') return 0;
  auto plus = config::parse_duration("+" + std::string(text));
  check(plus.has_value() && *plus == *d, kTarget, "a leading '+' changes the value");
  auto minus = config::parse_duration("-" + std::string(text));
  check(minus.has_value() && minus->count() == -count, kTarget, "a leading '-' does not negate");
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(duration)
