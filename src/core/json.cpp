// core/json.cpp: a JSON writer and a lenient first-value reader with Go's encoding/json texts.
#include "core/json.hpp"

#include "core/gofmt.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace vrek::core::json {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

bool is_continuation(unsigned char b) noexcept { return b >= 0x80 && b <= 0xBF; }

// The length of the well-formed UTF-8 sequence that starts at s[i], or 0 when there is none
// there. Surrogates, overlong forms and code points above U+10FFFF are ill-formed, exactly as
// Go's utf8.DecodeRuneInString sees them; an ill-formed sequence is always one bad byte.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  const std::size_t left = s.size() - i;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && is_continuation(at(i + 1)) ? 2 : 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  std::size_t len = 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < len) return 0;
  const unsigned char b1 = at(i + 1);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (!is_continuation(at(i + k))) return 0;
  }
  return len;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// float64 as Go's encoder writes it: the shortest digits that read back, in plain decimal for
// 1e-6 <= |f| < 1e21 (and zero), otherwise in exponent form with "e-07" shortened to "e-7".
void append_float(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // Go refuses to encode NaN and infinities; writing null keeps the output valid JSON.
    out += "null";
    return;
  }
  const double abs = std::fabs(f);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    std::string text = go_format_float(f, 'e');
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
    out += text;
    return;
  }
  out += go_format_float(f, 'f');
}

template <class Integer>
void append_integer(std::string& out, Integer v) {
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), end);
}

// Writes a value that is not a container; append_value walks containers with an explicit
// stack, so that deep nesting cannot exhaust the call stack.
void append_scalar(std::string& out, const Value& v, WriteOptions options) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      append_string(out, v.get_ref<const Value::string_t&>(), options);
      return;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer: append_integer(out, v.get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: append_integer(out, v.get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_float: append_float(out, v.get<double>()); return;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array: out += "null"; return;
  }
}

// Go's quoteChar: the offending byte as the scanner's error texts show it.
std::string quote_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string out = "'";
  if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
  } else if (c < 0x80) {
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  } else if (c < 0xA1 || c == 0xAD) {
    // The byte is read as the code point of the same value; these are not printable.
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    append_utf8(out, c);
  }
  out += '\'';
  return out;
}

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An iterative reader of one JSON value with the grammar and error texts of Go's scanner.
class Reader {
 public:
  explicit Reader(std::string_view text) : in_(text) {}

  Result<OrderedValue> read() {
    skip_space();
    if (at_end()) return fail(ErrorCode::kInvalidArgument, "EOF");
    std::vector<Frame> stack;
    for (;;) {
      // Start of a value.
      OrderedValue value;
      if (at_end()) return unexpected_eof();
      const char c = in_[pos_];
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) return syntax(c, "exceeded max depth");
        ++pos_;
        const bool is_object = c == '{';
        stack.push_back(Frame{is_object ? OrderedValue::object() : OrderedValue::array(), {}, {}});
        skip_space();
        if (at_end()) return unexpected_eof();
        if (in_[pos_] == (is_object ? '}' : ']')) {
          ++pos_;
          value = std::move(stack.back().value);
          stack.pop_back();
        } else if (is_object) {
          auto key = read_key();
          if (!key) return std::unexpected(std::move(key).error());
          stack.back().key = std::move(*key);
          continue;
        } else {
          continue;
        }
      } else {
        auto scalar = read_scalar();
        if (!scalar) return std::unexpected(std::move(scalar).error());
        value = std::move(*scalar);
      }
      // A value is complete: store it, then close every container that ends here.
      for (;;) {
        if (stack.empty()) return value;
        Frame& top = stack.back();
        if (top.value.is_array()) {
          top.value.push_back(std::move(value));
        } else {
          store_member(top, std::move(value));
        }
        skip_space();
        if (at_end()) return unexpected_eof();
        const char next = in_[pos_];
        if (top.value.is_array()) {
          if (next == ',') {
            ++pos_;
            skip_space();
            break;
          }
          if (next != ']') return syntax(next, "after array element");
        } else {
          if (next == ',') {
            ++pos_;
            skip_space();
            auto key = read_key();
            if (!key) return std::unexpected(std::move(key).error());
            top.key = std::move(*key);
            break;
          }
          if (next != '}') return syntax(next, "after object key:value pair");
        }
        ++pos_;
        value = std::move(top.value);
        stack.pop_back();
      }
    }
  }

  // After read(): fails unless only white space follows the value.
  Status expect_end() {
    skip_space();
    if (!at_end()) return syntax(in_[pos_], "after top-level value");
    return {};
  }

 private:
  // An open container, with the key its next member will be stored under and, for a large
  // object, an index of its keys.
  struct Frame {
    OrderedValue value;
    std::string key;
    std::unordered_map<std::string, std::size_t> index;
  };

  // Stores a member in text order; a repeated key keeps its first place and takes the later
  // value, as a Go map does. Objects with many keys are indexed so that reading stays linear.
  static void store_member(Frame& frame, OrderedValue value) {
    static constexpr std::size_t kIndexFrom = 32;
    auto& members =
        static_cast<OrderedValue::object_t::Container&>(*frame.value.get_ptr<OrderedValue::object_t*>());
    if (members.size() < kIndexFrom) {
      for (auto& member : members) {
        if (member.first == frame.key) {
          member.second = std::move(value);
          return;
        }
      }
    } else {
      if (frame.index.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) frame.index.emplace(members[i].first, i);
      }
      if (auto it = frame.index.find(frame.key); it != frame.index.end()) {
        members[it->second].second = std::move(value);
        return;
      }
      frame.index.emplace(frame.key, members.size());
    }
    members.emplace_back(std::move(frame.key), std::move(value));
  }

  bool at_end() const noexcept { return pos_ >= in_.size(); }
  void skip_space() noexcept {
    while (!at_end() && is_space(in_[pos_])) ++pos_;
  }

  static std::unexpected<Error> unexpected_eof() {
    return fail(ErrorCode::kInvalidArgument, "unexpected EOF");
  }
  static std::unexpected<Error> syntax(char c, std::string_view context) {
    std::string message = "invalid character ";
    message += quote_char(static_cast<unsigned char>(c));
    message += ' ';
    message += context;
    return fail(ErrorCode::kInvalidArgument, std::move(message));
  }

  // A member key, the colon after it and the space before its value.
  Result<std::string> read_key() {
    if (at_end()) return unexpected_eof();
    if (in_[pos_] != '"') return syntax(in_[pos_], "looking for beginning of object key string");
    auto key = read_string();
    if (!key) return key;
    skip_space();
    if (at_end()) return unexpected_eof();
    if (in_[pos_] != ':') return syntax(in_[pos_], "after object key");
    ++pos_;
    skip_space();
    return key;
  }

  Result<OrderedValue> read_scalar() {
    const char c = in_[pos_];
    if (c == '"') {
      auto s = read_string();
      if (!s) return std::unexpected(std::move(s).error());
      return OrderedValue(std::move(*s));
    }
    if (c == '-' || is_digit(c)) return read_number();
    if (c == 't') {
      if (auto st = read_literal("true"); !st) return std::unexpected(std::move(st).error());
      return OrderedValue(true);
    }
    if (c == 'f') {
      if (auto st = read_literal("false"); !st) return std::unexpected(std::move(st).error());
      return OrderedValue(false);
    }
    if (c == 'n') {
      if (auto st = read_literal("null"); !st) return std::unexpected(std::move(st).error());
      return OrderedValue(nullptr);
    }
    return syntax(c, "looking for beginning of value");
  }

  Status read_literal(std::string_view word) {
    ++pos_;
    for (std::size_t k = 1; k < word.size(); ++k, ++pos_) {
      if (at_end()) return unexpected_eof();
      if (in_[pos_] != word[k]) {
        std::string context = "in literal ";
        context += word;
        context += " (expecting ";
        context += quote_char(static_cast<unsigned char>(word[k]));
        context += ')';
        return syntax(in_[pos_], context);
      }
    }
    return {};
  }

  Result<OrderedValue> read_number() {
    const std::size_t start = pos_;
    bool integral = true;
    if (in_[pos_] == '-') {
      ++pos_;
      if (at_end()) return unexpected_eof();
      if (!is_digit(in_[pos_])) return syntax(in_[pos_], "in numeric literal");
    }
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (!at_end() && is_digit(in_[pos_])) ++pos_;
    }
    if (!at_end() && in_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (at_end()) return unexpected_eof();
      if (!is_digit(in_[pos_])) return syntax(in_[pos_], "after decimal point in numeric literal");
      while (!at_end() && is_digit(in_[pos_])) ++pos_;
    }
    if (!at_end() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (at_end()) return unexpected_eof();
      if (!is_digit(in_[pos_])) return syntax(in_[pos_], "in exponent of numeric literal");
      while (!at_end() && is_digit(in_[pos_])) ++pos_;
    }
    const std::string_view text = in_.substr(start, pos_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (integral) {
      // Go reads "-0" as the float64 negative zero, and as 0 into an integer.
      if (text == "-0") return OrderedValue(-0.0);
      std::int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc{} && r.ptr == last)
        return OrderedValue(i);
      std::uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc{} && r.ptr == last)
        return OrderedValue(u);
    }
    // strtod gives the correctly rounded value, and ±HUGE_VAL or 0 past the range of float64.
    const std::string copy(text);
    return OrderedValue(std::strtod(copy.c_str(), nullptr));
  }

  // A string literal at pos_, with escapes decoded and ill-formed UTF-8 replaced by U+FFFD.
  Result<std::string> read_string() {
    ++pos_;
    std::string out;
    for (;;) {
      if (at_end()) return unexpected_eof();
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return syntax(static_cast<char>(c), "in string literal");
      if (c == '\\') {
        ++pos_;
        if (at_end()) return unexpected_eof();
        const char e = in_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto unit = read_hex4();
            if (!unit) return std::unexpected(std::move(unit).error());
            std::uint32_t cp = *unit;
            if (cp >= 0xD800 && cp < 0xE000) {
              // A high surrogate joins a following \u low surrogate; any other surrogate is
              // replaced, and what follows it is read on its own.
              cp = kReplacement;
              if (*unit < 0xDC00 && pos_ + 6 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
                std::uint32_t low = 0;
                bool hex = true;
                for (std::size_t k = 2; k < 6; ++k) {
                  const int h = hex_value(in_[pos_ + k]);
                  if (h < 0) hex = false;
                  low = low * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
                }
                if (hex && low >= 0xDC00 && low < 0xE000) {
                  cp = 0x10000 + ((*unit - 0xD800) << 10) + (low - 0xDC00);
                  pos_ += 6;
                }
              }
            }
            append_utf8(out, cp);
            break;
          }
          default: return syntax(e, "in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        // Plain ASCII runs are copied in one piece.
        std::size_t end = pos_ + 1;
        while (end < in_.size()) {
          const auto b = static_cast<unsigned char>(in_[end]);
          if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
          ++end;
        }
        out.append(in_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      const std::size_t len = utf8_sequence_length(in_, pos_);
      if (len == 0) {
        append_utf8(out, kReplacement);
        ++pos_;
      } else {
        out.append(in_.substr(pos_, len));
        pos_ += len;
      }
    }
  }

  Result<std::uint32_t> read_hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
      if (at_end()) return unexpected_eof();
      const int h = hex_value(in_[pos_]);
      if (h < 0) return syntax(in_[pos_], "in \\u hexadecimal character escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Go folds a key rune by rune to ToUpper(ToLower(r)) before comparing it with a field name.
// For the ASCII names records use, the only non-ASCII runes that fold onto ASCII letters are
// U+212A KELVIN SIGN (k), U+017F LONG S (s), U+0130 I WITH DOT ABOVE and U+0131 DOTLESS I (i);
// those are folded, everything else is compared ASCII-case-insensitively.
bool equal_fold(std::string_view key, std::string_view name) noexcept {
  struct Fold {
    std::string_view utf8;
    char ascii;
  };
  static constexpr Fold kFolds[] = {
      {"\xE2\x84\xAA", 'k'}, {"\xC5\xBF", 's'}, {"\xC4\xB0", 'i'}, {"\xC4\xB1", 'i'}};
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < name.size()) {
    char k = key[i];
    std::size_t width = 1;
    if (static_cast<unsigned char>(k) >= 0x80) {
      for (const Fold& fold : kFolds) {
        if (key.substr(i, fold.utf8.size()) == fold.utf8) {
          k = fold.ascii;
          width = fold.utf8.size();
          break;
        }
      }
    }
    if (ascii_lower(k) != ascii_lower(name[j])) return false;
    i += width;
    ++j;
  }
  return i == key.size() && j == name.size();
}

// Go's decoder stores each matching member in turn: null leaves a string, number or bool
// field as it was and resets a slice (`null_resets`), a value of the wrong type is an error
// (the first one is reported) and does not change the field.
template <class T, class Convert>
Result<T> decode_field(const OrderedValue& object, std::string_view name, Convert convert,
                       bool null_resets = false) {
  T result{};
  std::optional<Error> first_error;
  if (!object.is_object()) return result;
  for (const auto& [key, value] : object.items()) {
    if (key != name && !equal_fold(key, name)) continue;
    if (value.is_null()) {
      if (null_resets) result = T{};
      continue;
    }
    Result<T> decoded = convert(value);
    if (decoded) {
      result = std::move(*decoded);
    } else if (!first_error) {
      first_error = std::move(decoded).error();
    }
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return result;
}

// A copy of `from` built without recursion (nlohmann's own copy recurses once per level).
// Each pending step names a source and the slot it goes to; a container's slots are all made
// before any of them is filled, so the pointers to them stay valid.
template <class To>
To copy_tree(const OrderedValue& from_root) {
  To root;
  std::vector<std::pair<const OrderedValue*, To*>> pending{{&from_root, &root}};
  while (!pending.empty()) {
    const OrderedValue* from = pending.back().first;
    To* to = pending.back().second;
    pending.pop_back();
    switch (from->type()) {
      case nlohmann::json::value_t::object: {
        *to = To::object();
        auto& members = to->template get_ref<typename To::object_t&>();
        if constexpr (std::is_same_v<To, OrderedValue>) {
          auto& list = static_cast<typename To::object_t::Container&>(members);
          list.reserve(from->size());
          for (const auto& [key, member] : from->items()) list.emplace_back(key, nullptr);
          std::size_t i = 0;
          for (const auto& [key, member] : from->items()) pending.emplace_back(&member, &list[i++].second);
        } else {
          for (const auto& [key, member] : from->items()) pending.emplace_back(&member, &members[key]);
        }
        break;
      }
      case nlohmann::json::value_t::array: {
        *to = To::array();
        auto& elements = to->template get_ref<typename To::array_t&>();
        elements.resize(from->size());
        for (std::size_t i = 0; i < from->size(); ++i) pending.emplace_back(&(*from)[i], &elements[i]);
        break;
      }
      case nlohmann::json::value_t::string: *to = from->get_ref<const OrderedValue::string_t&>(); break;
      case nlohmann::json::value_t::boolean: *to = from->get<bool>(); break;
      case nlohmann::json::value_t::number_integer: *to = from->get<std::int64_t>(); break;
      case nlohmann::json::value_t::number_unsigned: *to = from->get<std::uint64_t>(); break;
      case nlohmann::json::value_t::number_float: *to = from->get<double>(); break;
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::binary:
      case nlohmann::json::value_t::discarded: *to = nullptr; break;
    }
  }
  return root;
}

// A number as the error texts show it; Go quotes the literal, and the shortest form that
// reads back is that literal for every plain decimal.
std::string number_text(const OrderedValue& v) {
  std::array<char, 64> buf{};
  std::to_chars_result r{};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    r = std::to_chars(buf.data(), buf.data() + buf.size(), v.get<std::int64_t>());
  } else if (v.is_number_unsigned()) {
    r = std::to_chars(buf.data(), buf.data() + buf.size(), v.get<std::uint64_t>());
  } else {
    r = std::to_chars(buf.data(), buf.data() + buf.size(), v.get<double>());
  }
  return std::string(buf.data(), r.ptr);
}

}  // namespace

void append_string(std::string& out, std::string_view s, WriteOptions options) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        // Go 1.22 and later write \b and \f in their short forms.
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || (options.escape_html && (b == '<' || b == '>' || b == '&'))) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript: E2 80 A8 and E2 80 A9.
    if (len == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void append_value(std::string& out, const Value& v, WriteOptions options) {
  struct Frame {
    const Value* container;
    Value::object_t::const_iterator member;
    std::size_t element = 0;
    bool first = true;
  };
  std::vector<Frame> stack;
  // Writes a scalar, or opens a container and leaves it on the stack.
  const auto start = [&](const Value& x) {
    if (x.is_object()) {
      out += '{';
      stack.push_back(Frame{&x, x.get_ref<const Value::object_t&>().begin(), 0, true});
    } else if (x.is_array()) {
      out += '[';
      stack.push_back(Frame{&x, {}, 0, true});
    } else {
      append_scalar(out, x, options);
    }
  };
  start(v);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.container->is_object()) {
      const auto& members = top.container->get_ref<const Value::object_t&>();
      if (top.member == members.end()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (!top.first) out += ',';
      top.first = false;
      const auto& [key, child] = *top.member;
      ++top.member;
      append_string(out, key, options);
      out += ':';
      start(child);  // may grow the stack: `top` is not used after this
    } else {
      const auto& elements = top.container->get_ref<const Value::array_t&>();
      if (top.element == elements.size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (!top.first) out += ',';
      top.first = false;
      const Value& child = elements[top.element++];
      start(child);
    }
  }
}

std::string marshal(const Value& v, WriteOptions options) {
  std::string out;
  append_value(out, v, options);
  return out;
}

Result<std::string> marshal_checked(const Value& v, WriteOptions options) {
  // Members are visited in the order they are written, so the first bad number is the one Go
  // reports.
  std::vector<const Value*> pending{&v};
  while (!pending.empty()) {
    const Value* x = pending.back();
    pending.pop_back();
    if (x->is_number_float() && !std::isfinite(x->get<double>())) {
      return fail(ErrorCode::kInvalidArgument,
                  "json: unsupported value: " + go_format_float(x->get<double>(), 'g'));
    }
    if (x->is_object()) {
      const auto& members = x->get_ref<const Value::object_t&>();
      for (auto it = members.rbegin(); it != members.rend(); ++it) pending.push_back(&it->second);
    } else if (x->is_array()) {
      const auto& elements = x->get_ref<const Value::array_t&>();
      for (auto it = elements.rbegin(); it != elements.rend(); ++it) pending.push_back(&*it);
    }
  }
  return marshal(v, options);
}

ObjectWriter& ObjectWriter::field(std::string_view key_text, const Value& value) {
  key(key_text);
  append_value(out_, value, options_);
  return *this;
}

ObjectWriter& ObjectWriter::raw_field(std::string_view key_text, std::string_view json_text) {
  key(key_text);
  out_ += json_text;
  return *this;
}

std::string ObjectWriter::finish() && {
  out_ += '}';
  return std::move(out_);
}

void ObjectWriter::key(std::string_view key_text) {
  if (!first_) out_ += ',';
  first_ = false;
  append_string(out_, key_text, options_);
  out_ += ':';
}

Result<OrderedValue> parse_first(std::string_view text) { return Reader(text).read(); }

Result<OrderedValue> parse_whole(std::string_view text) {
  Reader reader(text);
  auto value = reader.read();
  if (!value) {
    // Go's Unmarshal checks the whole input first and names any early end the same way.
    const std::string& m = value.error().message();
    if (m == "EOF" || m == "unexpected EOF")
      return fail(ErrorCode::kInvalidArgument, "unexpected end of JSON input");
    return value;
  }
  if (auto end = reader.expect_end(); !end) return std::unexpected(std::move(end).error());
  return value;
}

const OrderedValue* find_field(const OrderedValue& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const OrderedValue* found = nullptr;
  for (const auto& [key, value] : object.items()) {
    if (key == name || equal_fold(key, name)) found = &value;
  }
  return found;
}

Result<std::string> get_string(const OrderedValue& object, std::string_view name, std::string_view where) {
  return decode_field<std::string>(object, name, [&](const OrderedValue& v) -> Result<std::string> {
    if (!v.is_string()) return std::unexpected(type_error(v, where, "string"));
    return v.get<std::string>();
  });
}

Result<std::int64_t> get_int64(const OrderedValue& object, std::string_view name, std::string_view where,
                               std::string_view go_type) {
  return decode_field<std::int64_t>(object, name, [&](const OrderedValue& v) -> Result<std::int64_t> {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_float() && v.get<double>() == 0 && std::signbit(v.get<double>())) return std::int64_t{0};
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
    }
    if (v.is_number()) {
      std::string message = "json: cannot unmarshal number ";
      message += number_text(v);
      message += " into Go struct field ";
      message += where;
      message += " of type ";
      message += go_type;
      return fail(ErrorCode::kInvalidArgument, std::move(message));
    }
    return std::unexpected(type_error(v, where, go_type));
  });
}

Result<bool> get_bool(const OrderedValue& object, std::string_view name, std::string_view where) {
  return decode_field<bool>(object, name, [&](const OrderedValue& v) -> Result<bool> {
    if (!v.is_boolean()) return std::unexpected(type_error(v, where, "bool"));
    return v.get<bool>();
  });
}

Result<std::vector<std::string>> get_string_list(const OrderedValue& object, std::string_view name,
                                                 std::string_view where) {
  using List = std::vector<std::string>;
  return decode_field<List>(
      object, name,
      [&](const OrderedValue& v) -> Result<List> {
        if (!v.is_array()) return std::unexpected(type_error(v, where, "[]string"));
        List items;
        items.reserve(v.size());
        std::optional<Error> first_error;
        for (const auto& element : v) {
          if (element.is_string()) {
            items.push_back(element.get<std::string>());
          } else {
            items.emplace_back();
            if (!element.is_null() && !first_error) first_error = type_error(element, where, "string");
          }
        }
        if (first_error) return std::unexpected(std::move(*first_error));
        return items;
      },
      /*null_resets=*/true);
}

Result<OrderedValue> get_object(const OrderedValue& object, std::string_view name, std::string_view where,
                                std::string_view go_type) {
  OrderedValue result;
  if (!object.is_object()) return result;
  std::optional<Error> first_error;
  for (const auto& [key, value] : object.items()) {
    if (key != name && !equal_fold(key, name)) continue;
    if (value.is_null()) {
      result = nullptr;
    } else if (!value.is_object()) {
      if (!first_error) first_error = type_error(value, where, go_type);
    } else if (result.is_null()) {
      result = copy_tree<OrderedValue>(value);
    } else {
      // A second object for the same field fills the map the first one made.
      auto& members =
          static_cast<OrderedValue::object_t::Container&>(*result.get_ptr<OrderedValue::object_t*>());
      // Reserved up front: the index points at the keys, which must not move.
      members.reserve(members.size() + value.size());
      std::unordered_map<std::string_view, std::size_t> index;
      for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
      for (const auto& [member_key, member] : value.items()) {
        if (auto it = index.find(member_key); it != index.end()) {
          members[it->second].second = copy_tree<OrderedValue>(member);
        } else {
          members.emplace_back(member_key, copy_tree<OrderedValue>(member));
          index.emplace(members.back().first, members.size() - 1);
        }
      }
    }
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return result;
}

Value to_value(const OrderedValue& v) { return copy_tree<Value>(v); }

Result<Timestamp> get_time(const OrderedValue& object, std::string_view name) {
  return decode_field<Timestamp>(object, name, [](const OrderedValue& v) -> Result<Timestamp> {
    if (!v.is_string())
      return fail(ErrorCode::kInvalidArgument, "Time.UnmarshalJSON: input is not a JSON string");
    return parse_rfc3339(v.get_ref<const OrderedValue::string_t&>());
  });
}

std::string_view json_type_word(const OrderedValue& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded: return "null";
  }
  return "null";
}

Error type_error(const OrderedValue& v, std::string_view where, std::string_view go_type) {
  std::string message = "json: cannot unmarshal ";
  message += json_type_word(v);
  message += " into Go struct field ";
  message += where;
  message += " of type ";
  message += go_type;
  return Error(ErrorCode::kInvalidArgument, std::move(message));
}

}  // namespace vrek::core::json
