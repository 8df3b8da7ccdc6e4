// http/wire.hpp: what the client reads off the wire itself, apart from curl: the lines of a
// response head and the end of the first JSON value of a body.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "http/client.hpp"

namespace vrek::http {

// What one line of a response head was.
enum class HeadLine {
  kStatus,   // "HTTP/..." : a new head starts (after 1xx answers); headers cleared
  kEnd,      // the empty line that ends a head
  kField,    // "Name: value", appended to the headers
  kIgnored,  // a line without a colon (folded continuation or junk)
};

// Reads one line of a response head as curl hands it over (line end included). A status line
// sets `status` to its three-digit code, or to 0 when the code is not three digits.
HeadLine read_head_line(std::string_view line, int& status, std::vector<Header>& headers);

// Finds where the first JSON value of a stream of bytes ends, chunk by chunk, without
// parsing it: strings, escapes and nesting are followed, nothing more. A value that cannot
// start with the first non-space byte counts as decided too, so that the decoder's error is
// given at once instead of waiting for a body that may never end.
class JsonValueEnd {
 public:
  // True once the bytes fed so far hold a complete first value (or a certain error).
  bool feed(std::string_view chunk);

 private:
  enum class State { kStart, kTopString, kStructure, kLiteral, kNumber, kDone };
  State state_ = State::kStart;
  std::size_t depth_ = 0;
  std::size_t literal_left_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace vrek::http
