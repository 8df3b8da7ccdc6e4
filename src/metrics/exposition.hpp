// metrics/exposition.hpp: the Prometheus text exposition format, version 0.0.4: families of
// samples rendered as HELP and TYPE lines and one line per sample; no I/O.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/instrument.hpp"

namespace vrek::metrics {

// The Content-Type of a scrape answer in this format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { kCounter, kGauge, kHistogram };

// Label names and values in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  Labels labels;
  double value = 0;
};

struct HistogramSample {
  Labels labels;
  HistogramSnapshot histogram;
};

// One metric family: its name, its help text and its samples (`histograms` for kHistogram,
// `samples` otherwise). A family without samples is still described.
struct Family {
  std::string name;
  std::string help;
  Type type = Type::kGauge;
  std::vector<Sample> samples;
  std::vector<HistogramSample> histograms;
};

// Metric names match [a-zA-Z_:][a-zA-Z0-9_:]*, label names [a-zA-Z_][a-zA-Z0-9_]* and do
// not start with "__" (reserved for Prometheus itself).
bool valid_metric_name(std::string_view name);
bool valid_label_name(std::string_view name);

// A label value with backslash, double quote and line feed escaped; a help text with
// backslash and line feed escaped.
std::string escape_label_value(std::string_view value);
std::string escape_help(std::string_view help);
// A sample value as Go's Prometheus client writes it: integers in full, other values in the
// shortest form that reads back the same, and "+Inf", "-Inf", "NaN".
std::string format_value(double value);

// The families in the order given. A histogram gives cumulative <name>_bucket lines with an
// `le` label (the last "+Inf", equal to <name>_count), then <name>_sum and <name>_count.
std::string render(const std::vector<Family>& families);

}  // namespace vrek::metrics
