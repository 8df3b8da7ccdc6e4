// config/duration.cpp: Go's duration grammar, with its overflow rules and error texts.
#include "config/duration.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vrek::config {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> unit_nanos(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us") return kMicrosecond;
  if (unit == "\xC2\xB5s") return kMicrosecond;  // U+00B5 micro sign
  if (unit == "\xCE\xBCs") return kMicrosecond;  // U+03BC Greek small letter mu
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return std::nullopt;
}

// Go's time-package quoting: control and non-ASCII bytes as \xHH, '"' and '\' escaped.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b < 0x20) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

core::Error invalid(std::string_view orig) {
  return core::Error(core::ErrorCode::kInvalidArgument, "time: invalid duration " + quote(orig));
}

// The leading [0-9]*; nullopt when the value passes 2^63.
std::optional<std::uint64_t> leading_int(std::string_view& s) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (x > kTwoTo63 / 10) return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kTwoTo63) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

struct Fraction {
  std::uint64_t digits = 0;
  double scale = 1;
};

// The leading [0-9]* after a decimal point. Past 63 bits it keeps consuming digits but stops
// gaining precision, so long fractions never fail.
Fraction leading_fraction(std::string_view& s) {
  Fraction f;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (overflow) continue;
    if (f.digits > (kTwoTo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = f.digits * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kTwoTo63) {
      overflow = true;
      continue;
    }
    f.digits = y;
    f.scale *= 10;
  }
  s.remove_prefix(i);
  return f;
}

}  // namespace

core::Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return core::fail(invalid(orig));

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return core::fail(invalid(orig));

    const std::size_t before_int = s.size();
    const std::optional<std::uint64_t> whole = leading_int(s);
    if (!whole) return core::fail(invalid(orig));
    std::uint64_t v = *whole;
    const bool have_int = before_int != s.size();

    Fraction frac;
    bool have_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t before_frac = s.size();
      frac = leading_fraction(s);
      have_frac = before_frac != s.size();
    }
    if (!have_int && !have_frac) return core::fail(invalid(orig));

    std::size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !is_digit(s[unit_len])) ++unit_len;
    if (unit_len == 0) {
      return core::fail(core::ErrorCode::kInvalidArgument, "time: missing unit in duration " + quote(orig));
    }
    const std::string_view unit_text = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    const std::optional<std::uint64_t> unit = unit_nanos(unit_text);
    if (!unit) {
      return core::fail(core::ErrorCode::kInvalidArgument,
                        "time: unknown unit " + quote(unit_text) + " in duration " + quote(orig));
    }
    if (v > kTwoTo63 / *unit) return core::fail(invalid(orig));
    v *= *unit;
    if (frac.digits > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond: the added part
      // is at most 3.6e12.
      v += static_cast<std::uint64_t>(static_cast<double>(frac.digits) *
                                      (static_cast<double>(*unit) / frac.scale));
      if (v > kTwoTo63) return core::fail(invalid(orig));
    }
    // Checked before adding, so that two halves of 2^64 cannot wrap around to a small sum.
    if (v > kTwoTo63 - total) return core::fail(invalid(orig));
    total += v;
  }
  if (negative) {
    // total <= 2^63 here, and -2^63 is representable.
    if (total == kTwoTo63) return std::chrono::nanoseconds(INT64_MIN);
    return std::chrono::nanoseconds(-static_cast<std::int64_t>(total));
  }
  if (total > kTwoTo63 - 1) return core::fail(invalid(orig));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace vrek::config
