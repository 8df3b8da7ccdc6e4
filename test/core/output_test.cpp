// test/core/output_test.cpp: the fatal line's prefix and the masking of secrets in lines.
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

TEST(Output, EveryRegisteredSecretIsMaskedLongestFirstWhateverItsLength) {
  // Secrets register process-wide, so these are unlike any other test's text.
  add_secret("");  // nothing to mask: an empty secret would match everywhere
  add_secret("q7");
  add_secret("zq7Token-long-zq7");
  add_secret("q7");
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain line\n", "plain line\n"},
      {"key=q7 and q7q7\n", "key=*** and ******\n"},
      // The longer secret holds the shorter one: it is masked whole.
      {"Bearer zq7Token-long-zq7!", "Bearer ***!"},
      {"q", "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mask_secrets(c.in), c.out);
  }
  EXPECT_EQ(fatal_line("token zq7Token-long-zq7", 0).find("zq7"), std::string::npos);
}

}  // namespace
}  // namespace vrek::core
