// fuzz/http/response_fuzz.cpp: what the HTTP client reads off the wire itself. The input is a
// response head (lines up to the first empty one) and a body. Head lines give a status of
// at most three digits and trimmed header fields; the body, fed in chunks, is cut where the
// client stops reading for its first JSON value, and that cut must decode exactly as the
// whole body does, and must come for every complete first value but a bare number.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../fuzz_target.hpp"
#include "core/json.hpp"
#include "http/wire.hpp"

namespace vrek::fuzz {
namespace {

constexpr std::string_view kTarget = "http_response";

// No blank leads a name or value, and no blank or line end trails one.
bool trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return s.empty() || (!blank(s.front()) && !blank(s.back()) && s.back() != '\r' && s.back() != '\n');
}

// Returns the body: what follows the line that ended the head, or nothing.
std::string_view read_head(std::string_view text) {
  int status = 0;
  std::vector<http::Header> headers;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    const std::size_t before = headers.size();
    const http::HeadLine kind = http::read_head_line(line, status, headers);
    check(status >= 0 && status <= 999, kTarget, "a status that is not three digits");
    if (kind == http::HeadLine::kStatus) check(headers.empty(), kTarget, "a status line keeps old headers");
    if (kind == http::HeadLine::kField) {
      check(headers.size() == before + 1, kTarget, "a field line adds no header");
      const auto& h = headers.back();
      check(trimmed(h.name) && trimmed(h.value), kTarget, "a header is not trimmed");
      check(h.name.find(':') == std::string::npos, kTarget, "a header name holds a colon");
    } else if (kind != http::HeadLine::kStatus) {
      check(headers.size() == before, kTarget, "a line that is no field changes the headers");
    }
    if (kind == http::HeadLine::kEnd) return text;
  }
  return {};
}

void read_body(std::string_view body, std::size_t chunk) {
  http::JsonValueEnd end;
  std::size_t fed = 0;
  bool done = false;
  while (fed < body.size() && !done) {
    const std::size_t n = std::min(chunk, body.size() - fed);
    done = end.feed(body.substr(fed, n));
    fed += n;
  }
  const auto whole = core::json::parse_first(body);
  if (done) {
    const auto cut = core::json::parse_first(body.substr(0, fed));
    check(cut.has_value() == whole.has_value(), kTarget, "the cut body decodes otherwise than the whole");
    if (cut && whole) check(*cut == *whole, kTarget, "the cut body gives another value");
  } else if (whole && !whole->is_number()) {
    fail(kTarget, "a complete first value is not seen to end");
  }
}

}  // namespace

int http_response(Input in) {
  if (in.empty()) return 0;
  // The first byte sets the size of the body's chunks (1 to 256 bytes).
  const std::size_t chunk = std::to_integer<std::size_t>(in[0]) + 1;
  const std::string_view text = as_text(in.subspan(1));
  read_body(read_head(text), chunk);
  // The same text taken as a body alone, so that JSON is reached without a head as well.
  read_body(text, chunk);
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(http_response)
