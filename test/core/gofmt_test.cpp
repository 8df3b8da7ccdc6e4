// test/core/gofmt_test.cpp: Go's %v text of floats, decoded JSON values and string lists.
#include "core/gofmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace vrek::core {
namespace {

// Compares the float, JSON value and string list formatters with literal expected text. The number
// tables sit on both sides of the points where the layout switches to an exponent. The go_value
// tests feed it parsed or hand-built trees, in which integers take the same float layout as other
// numbers, so 1000000 becomes 1e+06.
TEST(GoFloat, UsesShortestFormWithExponentFromAMillionUpAndBelowTenThousandth) {
  struct Case {
    double in;
    std::string_view want;
  };
  // The size of the number decides the layout, not its digit count: 999999 stays plain while 1e6
  // becomes 1e+06, and 0.0001 stays plain while 0.00001 becomes 1e-05.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {5.0, "5"},
      {-5.0, "-5"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456.0, "123456"},
      {999999.0, "999999"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {-1e6, "-1e+06"},
      {1234567.8, "1.2345678e+06"},
      {1766300000.0, "1.7663e+09"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {-1.5e-5, "-1.5e-05"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(go_float(c.in), c.want);
  }
}

TEST(GoFormatFloat, LaysOutEAndFAsStrconvDoes) {
  struct Case {
    double in;
    char format;
    std::string_view want;
  };
  // With 'e' the exponent has at least two digits, so 1e-7 gives 1e-07, where the JSON writer
  // gives 1e-7. With 'f' there is no exponent at any size.
  const Case cases[] = {
      {0.0, 'e', "0e+00"},
      {1e21, 'e', "1e+21"},
      {1e-7, 'e', "1e-07"},
      {-1.25e-7, 'e', "-1.25e-07"},
      {123.0, 'e', "1.23e+02"},
      {1e-300, 'e', "1e-300"},
      {0.0, 'f', "0"},
      {-0.0, 'f', "-0"},
      {1e20, 'f', "100000000000000000000"},
      // Only the shortest digits are significant; zeros fill the rest.
      {123456789012345678901.0, 'f', "123456789012345680000"},
      {0.000001, 'f', "0.000001"},
      {1.5e-7, 'f', "0.00000015"},
      {12.34, 'f', "12.34"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(go_format_float(c.in, c.format), c.want);
  }
}

TEST(GoValue, RendersDecodedJsonAsFmtDoes) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the expected text ends in 992:
  // integers are rounded through a double before printing.
  const Case cases[] = {
      {R"({"b":["x","y"],"a":1})", "map[a:1 b:[x y]]"},
      {R"({"m":{"z":true,"a":null},"B":false})", "map[B:false m:map[a:<nil> z:true]]"},
      {R"({})", "map[]"},
      {R"([])", "[]"},
      {R"([[],[[1]],{}])", "[[] [[1]] map[]]"},
      {R"(null)", "<nil>"},
      {R"("hello world")", "hello world"},
      {R"("")", ""},
      {R"(5)", "5"},
      {R"(-0)", "-0"},
      {R"(-0.0)", "-0"},
      {R"(1766300000)", "1.7663e+09"},
      {R"(123456)", "123456"},
      {R"(1000000)", "1e+06"},
      {R"(0.00001)", "1e-05"},
      {R"(9007199254740993)", "9.007199254740992e+15"},
      {R"(18446744073709551615)", "1.8446744073709552e+19"},
      {R"({"key with space":"v:w","":1})", "map[:1 key with space:v:w]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    auto v = json::parse_first(c.json);
    ASSERT_TRUE(v) << v.error().text();
    // parse_first keeps member order, so go_value has to sort the keys itself here. The next line
    // checks that the other tree type gives the same text.
    EXPECT_EQ(go_value(*v), c.want);
    EXPECT_EQ(go_value(json::Value(*v)), c.want);
  }
}

TEST(GoValue, SortsMapKeysByBytes) {
  json::OrderedValue v = json::OrderedValue::object();
  v["\xc3\xa9"] = 1;
  v["z"] = 2;
  v["Z"] = 3;
  v["a"] = 4;
  // The last key starts with byte 0xC3 and must come after 'z' (0x7A), so bytes are compared as
  // unsigned; as signed values they would sort first.
  EXPECT_EQ(go_value(v), "map[Z:3 a:4 z:2 \xc3\xa9:1]");
}

TEST(GoValue, RendersDeepNestingWithoutRecursion) {
  json::Value v = json::Value::array();
  for (int i = 0; i < 100000; ++i) v = json::Value::array({std::move(v)});
  // One empty array inside 100000 wrappers makes 100001 levels, each printing one opening and one
  // closing bracket.
  EXPECT_EQ(go_value(v).size(), 2u * 100001u);
}

TEST(GoStringList, JoinsWithSpacesInBrackets) {
  EXPECT_EQ(go_string_list({}), "[]");
  EXPECT_EQ(go_string_list({"a"}), "[a]");
  EXPECT_EQ(go_string_list({"go", "rust", "code review"}), "[go rust code review]");
  // Two empty strings leave just their separator, so empty elements are not dropped.
  EXPECT_EQ(go_string_list({"", ""}), "[ ]");
}

}  // namespace
}  // namespace vrek::core
