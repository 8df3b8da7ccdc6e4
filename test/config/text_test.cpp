// test/config/text_test.cpp: Unicode trimming and comma splitting.
#include "config/text.hpp"

#include <gtest/gtest.h>

namespace vrek::config {
namespace {

TEST(TrimSpace, RemovesEveryUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"\n", ""},
      {" \t\r\n\v\f", ""},
      {"tok", "tok"},
      {"  tok\n", "tok"},
      {"\r\ntok en\r\n", "tok en"},
      {"\xC2\x85tok\xC2\xA0", "tok"},          // U+0085, U+00A0
      {"\xE1\x9A\x80tok\xE3\x80\x80", "tok"},  // U+1680, U+3000
      {"\xE2\x80\x80\xE2\x80\x8Atok", "tok"},  // U+2000, U+200A
      {"tok\xE2\x80\xA8\xE2\x80\xA9", "tok"},  // U+2028, U+2029
      {"\xE2\x80\xAFtok\xE2\x81\x9F", "tok"},  // U+202F, U+205F
      {"\xE2\x80\x8Btok", "\xE2\x80\x8Btok"},  // U+200B zero width space is not White_Space
      {"\xEF\xBB\xBFtok", "\xEF\xBB\xBFtok"},  // a BOM is not white space either
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},        // inner white space stays
      {" \xFF tok", "\xFF tok"},               // invalid UTF-8 stops trimming
      {"tok \x85", "tok \x85"},                // a lone continuation byte is not U+0085
      {"tok\xC2", "tok\xC2"},                  // truncated sequence at the end
      {" \xC0\xA0 ", "\xC0\xA0"},              // overlong form of a space is not a space
      {std::string("\0tok\0", 5), std::string("\0tok\0", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(trim_space(c.in), c.want);
  }
}

TEST(SplitAll, KeepsEmptyPiecesAndUntrimmedText) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a", {"a"}},    {"a,b", {"a", "b"}},           {"a, b, c", {"a", " b", " c"}},
      {",", {"", ""}}, {"a,,b,", {"a", "", "b", ""}}, {"", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(split_all(c.in, ','), c.want);
  }
}

}  // namespace
}  // namespace vrek::config
