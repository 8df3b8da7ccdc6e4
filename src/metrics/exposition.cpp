// metrics/exposition.cpp: rendering of the text exposition format.
#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace vrek::metrics {
namespace {

// Turns metric families into scrape text, and checks names and escapes text for that format.
// render() walks the families in order and sends each sample through write_line, which joins the
// series name, its labels and the formatted value. Histogram buckets take the same path, with
// their bound passed as an extra label. Everything is appended to one string and no state is kept
// between calls. render() does not check names itself, so a caller who needs valid ones has to use
// the two validators.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view type_word(Type t) {
  switch (t) {
    case Type::kCounter: return "counter";
    case Type::kGauge: return "gauge";
    case Type::kHistogram: return "histogram";
  }
  return "untyped";
}

// `name{a="x",b="y"}` with `extra` appended after the sample's own labels (the bucket's le).
void write_series(std::string& out, std::string_view name, const Labels& labels, const Labels& extra = {}) {
  out += name;
  // A series without labels is written as the bare name, with no empty braces.
  if (labels.empty() && extra.empty()) return;
  out += '{';
  // The flag outlives the inner loop, so the comma also falls between the last own label and the
  // first extra one, and none is written when the own labels are empty.
  bool first = true;
  for (const Labels* set : {&labels, &extra}) {
    for (const auto& [key, value] : *set) {
      if (!first) out += ',';
      first = false;
      out += key;
      out += "=\"";
      out += escape_label_value(value);
      out += '"';
    }
  }
  out += '}';
}

void write_line(std::string& out, std::string_view name, const Labels& labels, double value,
                const Labels& extra = {}) {
  write_series(out, name, labels, extra);
  out += ' ';
  out += format_value(value);
  out += '\n';
}

}  // namespace

bool valid_metric_name(std::string_view name) {
  // The underscore passes through is_letter, so only the colon needs a test of its own. A digit is
  // refused only in first place: "a9" passes, "9a" does not.
  if (name.empty() || !(is_letter(name[0]) || name[0] == ':')) return false;
  for (char c : name) {
    if (!is_letter(c) && !is_digit(c) && c != ':') return false;
  }
  return true;
}

bool valid_label_name(std::string_view name) {
  // One leading underscore is accepted because is_letter counts it: "_a" passes, "__a" does not.
  if (name.empty() || !is_letter(name[0]) || name.starts_with("__")) return false;
  for (char c : name) {
    if (!is_letter(c) && !is_digit(c)) return false;
  }
  return true;
}

namespace {

// Backslash and line feed escaped, and the double quote when `quote` (label values need it,
// help texts do not).
std::string escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string escape_label_value(std::string_view value) { return escape(value, true); }

std::string escape_help(std::string_view help) { return escape(help, false); }

std::string format_value(double value) {
  // NaN and the infinities are handled first because fmt would spell them in lower case, as "nan"
  // and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers below 2^53 are exact in a double and read best in full.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    // The magnitude test above also keeps this cast within the range of int64. 120.0 comes out as
    // "120", while 0.005 goes to the general form below.
    return fmt::format("{}", static_cast<std::int64_t>(value));
  }
  return fmt::format("{}", value);
}

std::string render(const std::vector<Family>& families) {
  std::string out;
  for (const Family& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    out += escape_help(f.help);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += type_word(f.type);
    out += '\n';
    // Only the vector that matches the type is read; samples put into the other one are silently
    // left out.
    if (f.type != Type::kHistogram) {
      for (const Sample& s : f.samples) write_line(out, f.name, s.labels, s.value);
      continue;
    }
    const std::string bucket = f.name + "_bucket";
    for (const HistogramSample& h : f.histograms) {
      // Snapshot counts are per bucket, and the running total makes them cumulative. With bounds
      // 0.1 and 0.5 and counts 2, 3 and 1, the lines read 2 for 0.1, 5 for 0.5 and 6 for +Inf, and
      // _count is 6 too.
      std::uint64_t cumulative = 0;
      const auto& snap = h.histogram;
      for (std::size_t i = 0; i < snap.bounds.size() && i < snap.counts.size(); ++i) {
        cumulative += snap.counts[i];
        write_line(out, bucket, h.labels, static_cast<double>(cumulative),
                   {{"le", format_value(snap.bounds[i])}});
      }
      // The extra last count holds what lies above every bound. It is added only if present, so a
      // default snapshot with no counts yields zeros.
      if (snap.counts.size() > snap.bounds.size()) cumulative += snap.counts.back();
      write_line(out, bucket, h.labels, static_cast<double>(cumulative), {{"le", "+Inf"}});
      write_line(out, f.name + "_sum", h.labels, snap.sum_seconds);
      // Taken from the same total as the +Inf line, so the two agree even if the snapshot was read
      // during updates.
      write_line(out, f.name + "_count", h.labels, static_cast<double>(cumulative));
    }
  }
  return out;
}

}  // namespace vrek::metrics
