// fuzz/core/rfc3339_fuzz.cpp: the RFC 3339 reader; every accepted text formats to a text that
// reads back to the same instant and offset, and formats the same again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../fuzz_target.hpp"
#include "core/time.hpp"

namespace vrek::fuzz {

int rfc3339(Input in) {
  constexpr std::string_view kTarget = "rfc3339";
  auto t = core::parse_rfc3339(as_text(in));
  if (!t) return 0;
  check(t->nanos >= 0 && t->nanos <= 999'999'999, kTarget, "nanoseconds out of range");
  const std::string text = core::format_rfc3339_nano(*t);
  auto again = core::parse_rfc3339(text);
  check(again.has_value(), kTarget, "the formatted text does not read back");
  check(*again == *t, kTarget, "the formatted text reads back to another instant");
  check(core::format_rfc3339_nano(*again) == text, kTarget, "formatting is not stable");
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(rfc3339)
