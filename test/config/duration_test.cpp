// test/config/duration_test.cpp: duration text with Go's grammar, limits and error texts.
#include "config/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace vrek::config {
namespace {

// Feeds duration strings to parse_duration and checks the exact nanosecond count for accepted
// text, and the full message and error code for refused text. Both tests walk a table and test
// has_value() before they touch the value or the error. The inputs cluster around the edges of a
// signed 64-bit nanosecond count, where parsing, scaling by the unit and summing the parts can
// each overflow.
TEST(ParseDuration, AcceptsGoDurationText) {
  struct Case {
    std::string in;
    std::int64_t want_ns;
  };
  // Parts add up in any unit order, so 10.5s4m is 10.5 s + 240 s = 250.5 s. A leading sign covers
  // the sum: -2m3.4s is -(120 + 3.4) s. 9007199254740993 is 2^53 + 1, which a double cannot hold,
  // so whole numbers must stay integers. 0.3333333333333333333h lies a hair below
  // 1'200'000'000'000 ns, yet that rounded figure is expected; exact arithmetic cut to whole
  // nanoseconds would give one less. A magnitude of 2^63 is accepted with a minus sign, as
  // INT64_MIN.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5'000'000'000},
      {"30s", 30'000'000'000},
      {"1478s", 1'478'000'000'000},
      {"-5s", -5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-1m", -60'000'000'000},
      {"1.5s", 1'500'000'000},
      {"1.s", 1'000'000'000},
      {".5s", 500'000'000},
      {"1.0s", 1'000'000'000},
      {"1.004s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\xC2\xB5s", 12'000},  // U+00B5
      {"12\xCE\xBCs", 12'000},  // U+03BC
      {"13ms", 13'000'000},
      {"14s", 14'000'000'000},
      {"15m", 900'000'000'000},
      {"16h", 57'600'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"3h30m", 12'600'000'000'000},
      {"10.5s4m", 250'500'000'000},
      {"-2m3.4s", -123'400'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"39h9m14.425s", 140'954'425'000'000},
      {"52763797000ns", 52'763'797'000},
      {"0.3333333333333333333h", 1'200'000'000'000},
      {"9007199254740993ns", 9'007'199'254'740'993},
      {"9223372036854775807ns", INT64_MAX},
      {"9223372036854775.807us", INT64_MAX},
      {"9223372036s854ms775us807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"-9223372036854775.808us", INT64_MIN},
      {"-2562047h47m16.854775808s", INT64_MIN},
      {"0.100000000000000000000h", 360'000'000'000},
      {"0.830103483285477580700h", 2'988'372'539'827},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = parse_duration(c.in);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(d->count(), c.want_ns);
  }
}

TEST(ParseDuration, RejectsMalformedAndOverflowingTextWithGoMessages) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A unit runs up to the next digit or dot, so blanks become part of it, as in " s". A lone 0
  // needs no unit, but 00 does. 3000000h is 1.08e19 ns, which fits an unsigned 64-bit integer but
  // not a signed one. In 9223372036854ms775us808ns the limit is passed only when the last part is
  // added. The raw strings hold literal backslashes: messages show quotes and backslashes escaped,
  // and control or non-ASCII bytes as \x and two hex digits.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5x", R"(time: unknown unit "x" in duration "1.5x")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      // Two halves that sum to 2^64 must not wrap around to zero.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"1\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\"1s", R"(time: invalid duration "\"1s")"},
      {"1s\\", R"(time: unknown unit "s\\" in duration "1s\\")"},
      {"1\ts", R"(time: unknown unit "\x09s" in duration "1\x09s")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = parse_duration(c.in);
    // If the text is wrongly accepted, the count it produced is printed.
    ASSERT_FALSE(d.has_value()) << d->count();
    EXPECT_EQ(d.error().text(), c.want);
    // Malformed and overflowing input share one error code, so only the text tells them apart from
    // unit errors.
    EXPECT_EQ(d.error().code(), core::ErrorCode::kInvalidArgument);
  }
}

}  // namespace
}  // namespace vrek::config
