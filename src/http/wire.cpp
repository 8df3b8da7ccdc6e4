// http/wire.cpp: response head lines and the end of a body's first JSON value.
#include "http/wire.hpp"

#include <string>

#include "core/json.hpp"

namespace vrek::http {
namespace {

// Reads the head of an HTTP response one line per call and finds, byte by byte, where the first
// JSON value of a body ends. Both work incrementally: the head reader leaves its results in the
// caller's status and headers, which the next status line resets, while the JSON scanner keeps its
// place in its own members. A chunk may therefore end anywhere, even between a backslash and the
// character it escapes.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

HeadLine read_head_line(std::string_view line, int& status, std::vector<Header>& headers) {
  if (line.starts_with("HTTP/")) {
    headers.clear();
    status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // For "HTTP/1.1 404 Not Found" this starts at "404 Not Found"; the fourth character is no
      // digit, so the status becomes 4*100 + 0*10 + 4 = 404.
      const std::string_view code = line.substr(sp + 1);
      // Exactly three digits; more would be no status code (and could overflow an int).
      if (code.size() >= 3 && is_digit(code[0]) && is_digit(code[1]) && is_digit(code[2]) &&
          (code.size() == 3 || !is_digit(code[3]))) {
        status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    }
    return HeadLine::kStatus;
  }
  const auto content = trim(line);
  if (content.empty()) return HeadLine::kEnd;
  // The first colon splits the line, so a value may hold more of them, as a URL does.
  const auto colon = content.find(':');
  if (colon == std::string_view::npos) return HeadLine::kIgnored;
  headers.push_back(
      {std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
  return HeadLine::kField;
}

bool JsonValueEnd::feed(std::string_view chunk) {
  for (const char c : chunk) {
    switch (state_) {
      case State::kDone: return true;
      case State::kStart:
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
        if (c == '{' || c == '[') {
          state_ = State::kStructure;
          depth_ = 1;
        } else if (c == '"') {
          state_ = State::kTopString;
        } else if (c == 't' || c == 'n') {
          state_ = State::kLiteral;
          // The first letter is already consumed, so "true" and "null" have three bytes left and
          // "false" four. They are counted, not compared.
          literal_left_ = 3;
        } else if (c == 'f') {
          state_ = State::kLiteral;
          literal_left_ = 4;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          state_ = State::kNumber;
        } else {
          state_ = State::kDone;  // no JSON value starts so
        }
        break;
      case State::kTopString:
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          state_ = State::kDone;
        }
        break;
      case State::kStructure:
        // Brackets inside a string must not count: in {"a":"}"} the depth stays 1 until the last
        // brace.
        if (in_string_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            in_string_ = false;
          }
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          // Deeper than the decoder accepts is an error it will report.
          if (++depth_ > core::json::kMaxDepth) state_ = State::kDone;
        } else if (c == '}' || c == ']') {
          if (--depth_ == 0) state_ = State::kDone;
        }
        break;
      case State::kLiteral:
        if (--literal_left_ == 0) state_ = State::kDone;
        break;
      case State::kNumber:
        // A number ends only at the first byte that cannot continue it.
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
          state_ = State::kDone;
        }
        break;
    }
  }
  // Needed when the value ends with the chunk's last byte, as the return inside the loop takes one
  // byte more.
  return state_ == State::kDone;
}

}  // namespace vrek::http
