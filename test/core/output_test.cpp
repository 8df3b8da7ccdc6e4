// test/core/output_test.cpp: the fatal line's prefix.
#include "core/output.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace vrek::core {
namespace {

// The pattern fixes the prefix by digit shape alone, so the result doesn't depend on when it runs;
// regex_match also demands exactly one closing newline.
TEST(Output, FatalLineHasLocalDateAndTimePrefix) {
  std::string line = fatal_line("Failed to load configuration: x", 0);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to load configuration: x\n)")))
      << line;
}

}  // namespace
}  // namespace vrek::core
