// core/time.cpp: RFC 3339 text as Go's time package reads and writes it, and the wall clock.
#include "core/time.hpp"

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace vrek::core {
namespace {

// Used only in error texts. The reader walks the elements by hand, so editing this string changes
// the messages and not what is accepted.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
constexpr std::int64_t kSecondsPerDay = 86400;

// Go's time.quote: bytes outside printable ASCII as \xNN, `"` and `\` escaped.
std::string quote(std::string_view s) {
  static constexpr std::string_view hex = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    // The unsigned copy keeps bytes from 0x80 up out of the negative range, where shifting would
    // give a bad index into hex. Byte 0xE9 comes out as \xe9.
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b < 0x20) {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
      continue;
    }
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// Rounds towards negative infinity where C++ division truncates towards zero, so that instants
// before 1970 fall on the right day: -1 / 86400 is 0 with a remainder, hence -1, leaving second
// 86399 of the day before.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The sign does not count towards the width: 7 at width 2 gives "07", -5 at width 4 gives "-0005".
// Longer numbers are written whole.
void append_padded(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  const std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width)
    out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

bool is_digit(std::string_view s, std::size_t i) noexcept {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Go's getnum: one or two leading digits; with `fixed`, exactly two.
std::optional<int> take_number(std::string_view& v, bool fixed, std::size_t* digits_taken = nullptr) {
  // Each failing path returns before `v` is shortened, so the caller's view still starts at the
  // offending text.
  if (!is_digit(v, 0)) return std::nullopt;
  if (!is_digit(v, 1)) {
    if (fixed) return std::nullopt;
    const int n = v[0] - '0';
    v.remove_prefix(1);
    if (digits_taken != nullptr) *digits_taken = 1;
    return n;
  }
  const int n = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  // The count lets the caller tell "5" from "05", which give the same number.
  if (digits_taken != nullptr) *digits_taken = 2;
  return n;
}

// Reads the layout 2006-01-02T15:04:05Z07:00 element by element, as Go's time.Parse does, so
// that its failures carry Go's texts; then applies the checks Go adds for strict RFC 3339
// (two-digit hour, '.' before the fraction, offset hour below 24 and minute below 60).
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text), rest_(text) {}

  Result<Timestamp> read() {
    std::string_view hold = rest_;
    if (rest_.size() < 4 || !is_digit(rest_, 0)) return cannot_parse(hold, "2006");
    int year = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (!is_digit(rest_, k)) return cannot_parse(hold, "2006");
      year = year * 10 + (rest_[k] - '0');
    }
    rest_.remove_prefix(4);

    if (!skip('-')) return cannot_parse(rest_, "-");
    hold = rest_;
    const auto month = take_number(rest_, true);
    if (!month) return cannot_parse(hold, "01");
    if (*month < 1 || *month > 12) return out_of_range("month");

    if (!skip('-')) return cannot_parse(rest_, "-");
    hold = rest_;
    const auto day = take_number(rest_, true);
    if (!day) return cannot_parse(hold, "02");

    if (!skip('T')) return cannot_parse(rest_, "T");
    hold = rest_;
    std::size_t hour_digits = 0;
    const auto hour = take_number(rest_, false, &hour_digits);
    if (!hour) return cannot_parse(hold, "15");
    if (*hour >= 24) return out_of_range("hour");
    std::optional<std::string> strict_error;
    if (hour_digits == 1) strict_error = cannot_parse_text(hold.substr(0, 1), "15");

    if (!skip(':')) return cannot_parse(rest_, ":");
    hold = rest_;
    const auto minute = take_number(rest_, true);
    if (!minute) return cannot_parse(hold, "04");
    if (*minute >= 60) return out_of_range("minute");

    if (!skip(':')) return cannot_parse(rest_, ":");
    hold = rest_;
    const auto second = take_number(rest_, true);
    if (!second) return cannot_parse(hold, "05");
    if (*second >= 60) return out_of_range("second");

    std::int32_t nanos = 0;
    if (rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && is_digit(rest_, 1)) {
      if (rest_[0] == ',' && !strict_error) strict_error = cannot_parse_text(",", ".");
      std::size_t n = 1;
      while (is_digit(rest_, n)) ++n;
      // Digits past the ninth are read and dropped.
      for (std::size_t k = 1; k <= 9; ++k) {
        nanos = nanos * 10 + (k < n ? rest_[k] - '0' : 0);
      }
      rest_.remove_prefix(n);
    }

    hold = rest_;
    int offset = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      if (rest_.size() < 6 || rest_[3] != ':') return cannot_parse(hold, "Z07:00");
      std::string_view hh = rest_.substr(1, 2);
      std::string_view mm = rest_.substr(4, 2);
      const auto offset_hour = take_number(hh, true);
      const auto offset_minute = offset_hour ? take_number(mm, true) : std::nullopt;
      if (!offset_hour || !offset_minute || (rest_[0] != '+' && rest_[0] != '-')) {
        return cannot_parse(hold, "Z07:00");
      }
      if (!strict_error && *offset_hour >= 24) strict_error = message(": timezone hour out of range");
      if (!strict_error && *offset_minute >= 60) strict_error = message(": timezone minute out of range");
      offset = (*offset_hour * 60 + *offset_minute) * 60;
      if (rest_[0] == '-') offset = -offset;
      rest_.remove_prefix(6);
    }

    if (!rest_.empty()) return fail(ErrorCode::kInvalidArgument, message(": extra text: " + quote(rest_)));

    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    if (*day < 1 || !date.ok()) return out_of_range("day");
    if (strict_error) return fail(ErrorCode::kInvalidArgument, std::move(*strict_error));

    const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
    Timestamp t;
    t.unix_seconds =
        days * kSecondsPerDay + std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + *second - offset;
    t.nanos = nanos;
    t.offset_seconds = offset;
    return t;
  }

 private:
  // Leaves rest_ untouched on a mismatch, so callers can quote it directly in the error.
  bool skip(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  std::string message(std::string_view tail) const {
    return "parsing time " + quote(text_) + std::string(tail);
  }

  std::string cannot_parse_text(std::string_view value_elem, std::string_view layout_elem) const {
    return "parsing time " + quote(text_) + " as " + quote(kLayout) + ": cannot parse " + quote(value_elem) +
           " as " + quote(layout_elem);
  }
  std::unexpected<Error> cannot_parse(std::string_view value_elem, std::string_view layout_elem) const {
    return fail(ErrorCode::kInvalidArgument, cannot_parse_text(value_elem, layout_elem));
  }
  std::unexpected<Error> out_of_range(std::string_view what) const {
    return fail(ErrorCode::kInvalidArgument, message(": " + std::string(what) + " out of range"));
  }

  // The full input, kept for messages while rest_ shrinks. Both are views, so the caller's text
  // must outlive the reader.
  std::string_view text_;
  std::string_view rest_;
};

}  // namespace

Timestamp now_local() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  const std::time_t seconds = ts.tv_sec;
  Timestamp t;
  t.unix_seconds = static_cast<std::int64_t>(ts.tv_sec);
  t.nanos = static_cast<std::int32_t>(ts.tv_nsec);
  // tm_gmtoff is the offset in force at that very second, daylight saving included. If the
  // conversion fails the instant is still right and is shown in UTC.
  t.offset_seconds =
      localtime_r(&seconds, &local) != nullptr ? static_cast<std::int32_t>(local.tm_gmtoff) : 0;
  return t;
}

std::int64_t unix_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

std::string format_rfc3339_nano(const Timestamp& t) {
  // Nanoseconds outside 0..999'999'999 are carried into the seconds rather than printed.
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  // Flooring keeps the remainder non-negative: nanos of -1 carries -1 second and leaves 999999999,
  // and 1500000000 carries 1 and leaves 500000000.
  const std::int64_t carry = floor_div(t.nanos, kNanosPerSecond);
  const auto nanos = static_cast<std::int32_t>(t.nanos - carry * kNanosPerSecond);
  // Shifts to the wall clock of the offset, the reverse of the subtraction made when parsing.
  const std::int64_t local = t.unix_seconds + carry + t.offset_seconds;
  const std::int64_t days = floor_div(local, kSecondsPerDay);
  const std::int64_t second_of_day = local - days * kSecondsPerDay;
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};

  std::string out;
  append_padded(out, static_cast<int>(date.year()), 4);
  out += '-';
  append_padded(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_padded(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_padded(out, second_of_day / 3600, 2);
  out += ':';
  append_padded(out, second_of_day / 60 % 60, 2);
  out += ':';
  append_padded(out, second_of_day % 60, 2);
  if (nanos != 0) {
    std::string fraction;
    // The padding must come before zeros are stripped, or the place value is lost: 5000000 becomes
    // "005000000" and then "005".
    append_padded(fraction, nanos, 9);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  // Tests the seconds and not the minutes, so an offset of 30 seconds is written "+00:00" rather
  // than "Z".
  if (t.offset_seconds == 0) {
    out += 'Z';
    return out;
  }
  // Go shows whole minutes of the offset, truncated towards zero.
  int zone = t.offset_seconds / 60;
  // The sign is split off first so that hours and minutes are both taken from a positive number:
  // -5400 seconds is -90 minutes, written "-01:30".
  if (zone < 0) {
    out += '-';
    zone = -zone;
  } else {
    out += '+';
  }
  append_padded(out, zone / 60, 2);
  out += ':';
  append_padded(out, zone % 60, 2);
  return out;
}

Result<Timestamp> parse_rfc3339(std::string_view text) { return Rfc3339Reader(text).read(); }

}  // namespace vrek::core
