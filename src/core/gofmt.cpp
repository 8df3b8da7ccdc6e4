// core/gofmt.cpp: Go's float layouts and %v of decoded JSON values.
#include "core/gofmt.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

namespace vrek::core {
namespace {

// The shortest decimal digits that read back as a finite `f`, and the decimal exponent of
// the first digit: f = ±d.ddd × 10^exponent. Zero has the digits "0" and exponent 0.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

ShortestDigits shortest_digits(double f) {
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::scientific);
  const std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  ShortestDigits d;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    d.negative = true;
    ++i;
  }
  const std::size_t e = text.find('e', i);
  for (std::size_t k = i; k < e; ++k) {
    if (text[k] != '.') d.digits += text[k];
  }
  int exponent = 0;
  const char* first = text.data() + e + 1;
  if (*first == '+') ++first;
  std::from_chars(first, text.data() + text.size(), exponent);
  d.exponent = exponent;
  return d;
}

// %e with the shortest digits: "1e+06", "1.7663e+09", "5e-324".
std::string layout_exponent(const ShortestDigits& d) {
  std::string out;
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  int exponent = d.exponent;
  if (exponent < 0) {
    out += '-';
    exponent = -exponent;
  } else {
    out += '+';
  }
  if (exponent < 10) out += '0';
  out += std::to_string(exponent);
  return out;
}

// %f with the shortest digits, zeros filling the places they do not reach: "100000", "0.0001".
std::string layout_plain(const ShortestDigits& d) {
  std::string out;
  if (d.negative) out += '-';
  const auto n = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
    return out;
  }
  const int integer_digits = d.exponent + 1;
  if (n <= integer_digits) {
    out += d.digits;
    out.append(static_cast<std::size_t>(integer_digits - n), '0');
    return out;
  }
  out.append(d.digits, 0, static_cast<std::size_t>(integer_digits));
  out += '.';
  out.append(d.digits, static_cast<std::size_t>(integer_digits));
  return out;
}

// The walk of %v over a decoded value, with an explicit stack so that nesting depth never
// turns into recursion. Map members are written in ascending byte order of their keys.
template <class J>
std::string render(const J& root) {
  struct Frame {
    bool is_map;
    std::vector<std::pair<const std::string*, const J*>> items;
    std::size_t next = 0;
  };
  std::string out;
  std::vector<Frame> stack;
  const auto start = [&](const J& v) {
    if (v.is_object()) {
      Frame frame{true, {}, 0};
      frame.items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) frame.items.emplace_back(&it.key(), &it.value());
      std::sort(frame.items.begin(), frame.items.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += "map[";
      stack.push_back(std::move(frame));
    } else if (v.is_array()) {
      Frame frame{false, {}, 0};
      frame.items.reserve(v.size());
      for (const auto& element : v) frame.items.emplace_back(nullptr, &element);
      out += '[';
      stack.push_back(std::move(frame));
    } else if (v.is_string()) {
      out += v.template get_ref<const typename J::string_t&>();
    } else if (v.is_boolean()) {
      out += v.template get<bool>() ? "true" : "false";
    } else if (v.is_number()) {
      // Go decodes every JSON number into interface{} as float64.
      out += go_float(v.template get<double>());
    } else {
      out += "<nil>";
    }
  };
  start(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.items.size()) {
      out += ']';
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out += ' ';
    const auto [key, value] = top.items[top.next++];
    if (key != nullptr) {
      out += *key;
      out += ':';
    }
    start(*value);  // may grow the stack: `top` is not used after this
  }
  return out;
}

}  // namespace

std::string go_format_float(double f, char format) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  const ShortestDigits d = shortest_digits(f);
  switch (format) {
    case 'e': return layout_exponent(d);
    case 'f': return layout_plain(d);
    default:
      // 'g' with the shortest digits decides on the exponent form as %g with precision 6 does.
      if (d.exponent < -4 || d.exponent >= 6) return layout_exponent(d);
      return layout_plain(d);
  }
}

std::string go_float(double f) { return go_format_float(f, 'g'); }

std::string go_value(const json::Value& v) { return render(v); }
std::string go_value(const json::OrderedValue& v) { return render(v); }

std::string go_string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace vrek::core
