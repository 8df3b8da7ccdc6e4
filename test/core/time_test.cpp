// test/core/time_test.cpp: RFC 3339 text as Go reads and writes it.
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vrek::core {
namespace {

// A default Timestamp stands for the start of year 1, not the Unix epoch, and must survive both
// formatting and parsing.
TEST(Rfc3339, ZeroTimestampIsGosZeroTime) {
  const Timestamp zero;
  EXPECT_TRUE(zero.is_zero());
  EXPECT_EQ(format_rfc3339_nano(zero), "0001-01-01T00:00:00Z");
  auto parsed = parse_rfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, zero);
}

// unix_seconds holds the instant in UTC while the offset is kept beside it: 03:04:05+05:30 is
// 1704164645 - 19800 = 1704144845, and formatting adds the 19800 back.
TEST(Rfc3339, ParsesAndFormatsBackWithTheOffsetKept) {
  struct Case {
    std::string_view in;
    std::int64_t unix_seconds;
    std::int32_t nanos;
    std::int32_t offset_seconds;
    // Differs from the input where the writer normalises: trailing zeros of the fraction go, and a
    // zero offset of either sign becomes Z.
    std::string_view formatted;
  };
  // Before 1970 the nanoseconds still count forward from the second below, so 23:59:59.5 on the
  // last day of 1969 is -1 s plus 500000000 ns.
  const Case cases[] = {
      {"2024-01-02T03:04:05Z", 1704164645, 0, 0, "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05+00:00", 1704164645, 0, 0, "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05-00:00", 1704164645, 0, 0, "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.123456789+05:30", 1704144845, 123456789, 19800,
       "2024-01-02T03:04:05.123456789+05:30"},
      {"2024-01-02T03:04:05.120Z", 1704164645, 120000000, 0, "2024-01-02T03:04:05.12Z"},
      {"2024-01-02T03:04:05.000Z", 1704164645, 0, 0, "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.000000001Z", 1704164645, 1, 0, "2024-01-02T03:04:05.000000001Z"},
      // Digits past the ninth are dropped, not rounded.
      {"2024-01-02T03:04:05.1234567899Z", 1704164645, 123456789, 0, "2024-01-02T03:04:05.123456789Z"},
      {"1969-12-31T19:00:00-05:00", 0, 0, -18000, "1969-12-31T19:00:00-05:00"},
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.5Z", -1, 500000000, 0, "1969-12-31T23:59:59.5Z"},
      {"2024-02-29T23:59:59+23:59", 1709164859, 0, 86340, "2024-02-29T23:59:59+23:59"},
      {"2000-02-29T12:00:00Z", 951825600, 0, 0, "2000-02-29T12:00:00Z"},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
      {"2025-12-21T09:06:55.5-09:30", 1766342215, 500000000, -34200, "2025-12-21T09:06:55.5-09:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto t = parse_rfc3339(c.in);
    // Ends the whole test at the first row that fails to parse, because reading the value of a
    // failed result isn't valid.
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->unix_seconds, c.unix_seconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offset_seconds, c.offset_seconds);
    EXPECT_EQ(format_rfc3339_nano(*t), c.formatted);
  }
}

// Callers see these messages word for word, so the whole text is compared, not just the fact of
// failure.
TEST(Rfc3339, RejectsWithGoTexts) {
  // Shared middle of the mismatch messages. The unread input and the layout element it failed on
  // follow it: "2024/01/01" is read up to the year, leaving "/01/01" where "-" was due. Range
  // errors and extra text leave this part out.
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    std::string_view in;
    // Owns its text, since the rows are joined with layout at run time and a view would dangle
    // once the temporary was gone.
    std::string want;
  };
  // Some rows quote less than the unread rest: a one-digit hour reports just "1", and a comma
  // before the fraction just ",". A dot with no digit after it isn't taken as a fraction, so ".Z"
  // fails as the zone. In the last row the raw 0xff byte is expected as the four characters \xff.
  const Case cases[] = {
      {"x", R"(parsing time "x")" + layout + R"("x" as "2006")"},
      {"", R"(parsing time "")" + layout + R"("" as "2006")"},
      {"20x4-01-01T00:00:00Z",
       R"(parsing time "20x4-01-01T00:00:00Z")" + layout + R"("20x4-01-01T00:00:00Z" as "2006")"},
      {"2024/01/01", R"(parsing time "2024/01/01")" + layout + R"("/01/01" as "-")"},
      {"2024-1-01T00:00:00Z",
       R"(parsing time "2024-1-01T00:00:00Z")" + layout + R"("1-01T00:00:00Z" as "01")"},
      {"2024-01-01 00:00:00Z", R"(parsing time "2024-01-01 00:00:00Z")" + layout + R"(" 00:00:00Z" as "T")"},
      {"2024-01-01t00:00:00Z", R"(parsing time "2024-01-01t00:00:00Z")" + layout + R"("t00:00:00Z" as "T")"},
      {"2024-01-01T00:00:00", R"(parsing time "2024-01-01T00:00:00")" + layout + R"("" as "Z07:00")"},
      {"2024-01-01T00:00:00z", R"(parsing time "2024-01-01T00:00:00z")" + layout + R"("z" as "Z07:00")"},
      {"2024-01-01T00:00:00+0100",
       R"(parsing time "2024-01-01T00:00:00+0100")" + layout + R"("+0100" as "Z07:00")"},
      {"2024-01-01T00:00:00*01:00",
       R"(parsing time "2024-01-01T00:00:00*01:00")" + layout + R"("*01:00" as "Z07:00")"},
      {"2024-01-01T00:00Z", R"(parsing time "2024-01-01T00:00Z")" + layout + R"("Z" as ":")"},
      {"2024-01-01T1:00:00Z", R"(parsing time "2024-01-01T1:00:00Z")" + layout + R"("1" as "15")"},
      {"2024-01-01T00:00:00,5Z", R"(parsing time "2024-01-01T00:00:00,5Z")" + layout + R"("," as ".")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2024-00-01T00:00:00Z", R"(parsing time "2024-00-01T00:00:00Z": month out of range)"},
      {"2024-02-30T00:00:00Z", R"(parsing time "2024-02-30T00:00:00Z": day out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-04-31T00:00:00Z", R"(parsing time "2024-04-31T00:00:00Z": day out of range)"},
      {"2024-01-00T00:00:00Z", R"(parsing time "2024-01-00T00:00:00Z": day out of range)"},
      {"2024-01-01T24:00:00Z", R"(parsing time "2024-01-01T24:00:00Z": hour out of range)"},
      {"2024-01-01T00:60:00Z", R"(parsing time "2024-01-01T00:60:00Z": minute out of range)"},
      {"2024-01-01T00:00:60Z", R"(parsing time "2024-01-01T00:00:60Z": second out of range)"},
      {"2024-01-01T00:00:00+24:00",
       R"(parsing time "2024-01-01T00:00:00+24:00": timezone hour out of range)"},
      {"2024-01-01T00:00:00+05:60",
       R"(parsing time "2024-01-01T00:00:00+05:60": timezone minute out of range)"},
      {"2024-01-01T00:00:00Zjunk", R"(parsing time "2024-01-01T00:00:00Zjunk": extra text: "junk")"},
      {"2024-01-01T00:00:00.Z", R"(parsing time "2024-01-01T00:00:00.Z")" + layout + R"(".Z" as "Z07:00")"},
      {"\"2024\xff", R"(parsing time "\"2024\xff")" + layout + R"("\"2024\xff" as "2006")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto t = parse_rfc3339(c.in);
    // On an unwanted success, prints the time that was read.
    ASSERT_FALSE(t) << format_rfc3339_nano(*t);
    EXPECT_EQ(t.error().text(), c.want);
    EXPECT_EQ(t.error().code(), ErrorCode::kInvalidArgument);
  }
}

// The clock shifts by the full offset, but the printed zone drops the seconds. With -5415 s,
// midnight becomes 22:29:45 and the zone reads -01:30. With -30 s the zone has no whole minutes
// left, so it prints +00:00, not Z, as the offset itself isn't zero.
TEST(Rfc3339, FormatsOffsetsInWholeMinutesAndYearsPastTheLayout) {
  EXPECT_EQ(format_rfc3339_nano({0, 0, 3600}), "1970-01-01T01:00:00+01:00");
  EXPECT_EQ(format_rfc3339_nano({0, 0, -(3600 + 1800 + 15)}), "1969-12-31T22:29:45-01:30");
  EXPECT_EQ(format_rfc3339_nano({0, 0, -30}), "1969-12-31T23:59:30+00:00");
  // One second past the last four-digit year; the year widens instead of wrapping.
  EXPECT_EQ(format_rfc3339_nano({253402300800, 0, 0}), "10000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_nano({-62167219201, 0, 0}), "-0001-12-31T23:59:59Z");
  // Nanoseconds out of their range carry into the seconds.
  EXPECT_EQ(format_rfc3339_nano({0, 1'500'000'000, 0}), "1970-01-01T00:00:01.5Z");
  // Borrows a second: 0 s and -1 ns become -1 s and 999999999 ns.
  EXPECT_EQ(format_rfc3339_nano({0, -1, 0}), "1969-12-31T23:59:59.999999999Z");
}

// Sets TZ for the life of the object and puts the previous value back.
class ScopedTimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. TZ
  // belongs to the whole process, so other threads must not read local time meanwhile.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ.
    tzset();
  }
  // A variable that was unset is removed again, not left empty, since an empty TZ is a different
  // setting from none.
  ~ScopedTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would restore the old value a second time, perhaps over a later change.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> previous_;
};

TEST(Clock, NowLocalCarriesTheLocalZonesOffset) {
  {
    // POSIX counts offsets west of UTC as positive, so -5:45 lies east and gives +20700 s. The
    // part in angle brackets is just the zone's abbreviation.
    const ScopedTimeZone zone("<+0545>-5:45");
    const Timestamp t = now_local();
    EXPECT_EQ(t.offset_seconds, 5 * 3600 + 45 * 60);
    EXPECT_TRUE(format_rfc3339_nano(t).ends_with("+05:45"));
  }
  {
    // The block above has already restored TZ, so the two zones never nest.
    const ScopedTimeZone zone("UTC0");
    EXPECT_EQ(now_local().offset_seconds, 0);
  }
}

// Brackets unix_now between two readings of the system clock, so a second ticking over during the
// test does no harm.
TEST(Clock, UnixNowAgreesWithTheSystemClock) {
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t now = unix_now();
  const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  const Timestamp local = now_local();
  // Has no upper bound against after, which was read earlier and may already be a second behind.
  EXPECT_GE(local.unix_seconds, before);
  EXPECT_GE(local.nanos, 0);
  EXPECT_LT(local.nanos, 1'000'000'000);
}

}  // namespace
}  // namespace vrek::core
