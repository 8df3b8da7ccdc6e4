// test/metrics/exposition_test.cpp: the text format byte for byte: HELP/TYPE lines, label
// escaping, value forms, histogram buckets (cumulative, +Inf, _sum, _count), name rules.
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vrek::metrics {
namespace {

using namespace std::chrono_literals;

// Renders hand-built families to text and compares the result with literal strings, so a change of
// a single byte in the output fails. A family carries either plain samples or histogram snapshots.
// Durations observed by a DurationHistogram reach render() through snapshot(), which supplies the
// bucket, sum and count lines. The value forms and the name rules are checked apart, by direct
// calls. The tests share no state and can run in any order.
TEST(Exposition, RendersCountersAndGaugesWithEscapedLabelsAndHelp) {
  std::vector<Family> families(2);
  families[0].name = "jobs_total";
  families[0].help = "Jobs with a \\ backslash\nand a second line \"quoted\".";
  families[0].type = Type::kCounter;
  families[0].samples = {{{{"path", "C:\\dir\\"}, {"quote", "say \"hi\""}}, 3}, {{{"line", "a\nb"}}, 0}};
  families[1].name = "queue_depth";
  // An empty help text still gets its HELP line, which then ends in the space after the name.
  families[1].help = "";
  families[1].type = Type::kGauge;
  // With no labels the braces are left out altogether: `queue_depth -2.5`.
  families[1].samples = {{{}, -2.5}};
  EXPECT_EQ(render(families),
            "# HELP jobs_total Jobs with a \\\\ backslash\\nand a second line \"quoted\".\n"
            "# TYPE jobs_total counter\n"
            "jobs_total{path=\"C:\\\\dir\\\\\",quote=\"say \\\"hi\\\"\"} 3\n"
            "jobs_total{line=\"a\\nb\"} 0\n"
            "# HELP queue_depth \n"
            "# TYPE queue_depth gauge\n"
            "queue_depth -2.5\n");
}

TEST(Exposition, HistogramBucketsAreCumulativeAndEndInInfEqualToCount) {
  // Bounds are in seconds. Six observations follow: 0, 5 ms and the clamped -3 ms fill the first
  // bucket (3), 5 ms + 1 ns the second (4), 1 s the third (5), and 200 s only +Inf (6). The sum is
  // 0.005 + 0.005000001 + 1 + 200 = 201.010000001, so the negative duration adds nothing to it.
  DurationHistogram h(std::vector<double>{0.005, 0.1, 1});
  // A bound is inclusive: exactly 5 ms lands in le="0.005", one nanosecond more does not.
  for (std::chrono::nanoseconds d :
       std::initializer_list<std::chrono::nanoseconds>{0ns, 5ms, 5ms + 1ns, 1s, 200s})
    h.observe(d);
  h.observe(-3ms);  // a clock step backwards counts as zero
  Family f;
  f.name = "call_seconds";
  f.help = "Calls.";
  f.type = Type::kHistogram;
  f.histograms = {{{{"service", "a"}}, h.snapshot()}, {{{"service", "b"}}, DurationHistogram().snapshot()}};
  const std::string text = render({f});
  const std::string want_a =
      "# HELP call_seconds Calls.\n"
      "# TYPE call_seconds histogram\n"
      "call_seconds_bucket{service=\"a\",le=\"0.005\"} 3\n"
      "call_seconds_bucket{service=\"a\",le=\"0.1\"} 4\n"
      "call_seconds_bucket{service=\"a\",le=\"1\"} 5\n"
      "call_seconds_bucket{service=\"a\",le=\"+Inf\"} 6\n"
      "call_seconds_sum{service=\"a\"} 201.010000001\n"
      "call_seconds_count{service=\"a\"} 6\n";
  EXPECT_EQ(text.substr(0, want_a.size()), want_a);
  // The default buckets of an empty histogram: every one present, all zero.
  const std::string rest = text.substr(want_a.size());
  EXPECT_EQ(rest.rfind("call_seconds_bucket{service=\"b\",le=\"0.005\"} 0\n", 0), 0u) << rest;
  // The line for 120 is directly followed by +Inf, which pins 120 as the last finite default
  // bound.
  EXPECT_NE(rest.find("call_seconds_bucket{service=\"b\",le=\"120\"} 0\n"
                      "call_seconds_bucket{service=\"b\",le=\"+Inf\"} 0\n"
                      "call_seconds_sum{service=\"b\"} 0\n"
                      "call_seconds_count{service=\"b\"} 0\n"),
            std::string::npos)
      << rest;
}

TEST(Exposition, ValuesReadAsGoClientsWriteThem) {
  // 2^64 - 1 has no exact double and rounds to 2^64, hence the exponent form with 17 digits; 2^53
  // - 1 is exact and keeps its plain digits.
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {42, "42"},
      {-7, "-7"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {9007199254740991.0, "9007199254740991"},
      {0.25, "0.25"},
      {1e-9, "1e-09"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(format_value(v), want) << want;
}

TEST(Exposition, NameRules) {
  for (const char* ok : {"a", "_a", ":a", "vrek_bytes_sent_total", "a:b_c9"})
    EXPECT_TRUE(valid_metric_name(ok)) << ok;
  // Non-ASCII letters are refused too, as "é" shows.
  for (const char* bad : {"", "9a", "a-b", "a b", "a.b", "é"}) EXPECT_FALSE(valid_metric_name(bad)) << bad;
  for (const char* ok : {"a", "_a", "topic", "le9"}) EXPECT_TRUE(valid_label_name(ok)) << ok;
  // Label names are stricter than metric names: a colon is refused, and so is a leading double
  // underscore.
  for (const char* bad : {"", "__name", "a:b", "9a", "a-b"}) EXPECT_FALSE(valid_label_name(bad)) << bad;
}

}  // namespace
}  // namespace vrek::metrics
