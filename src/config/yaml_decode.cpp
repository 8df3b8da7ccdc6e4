// config/yaml_decode.cpp: a yaml-cpp node tree applied field by field onto a Config, with the
// scalar resolution and error texts of Go's YAML decoder (gopkg.in/yaml.v2).
#include "config/yaml_decode.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "config/duration.hpp"

namespace vrek::config {
namespace {

using Duration = std::chrono::nanoseconds;
using List = std::vector<std::string>;

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kStrTag = "!!str";
constexpr std::string_view kIntTag = "!!int";
constexpr std::string_view kFloatTag = "!!float";
constexpr std::string_view kBoolTag = "!!bool";
constexpr std::string_view kNullTag = "!!null";
constexpr std::string_view kTimestampTag = "!!timestamp";
constexpr std::string_view kMapTag = "!!map";
constexpr std::string_view kSeqTag = "!!seq";

// yaml-cpp's tags: "?" for a plain scalar, "!" for a quoted or block scalar, the full URI for
// an explicit tag, empty for a null.
constexpr std::string_view kPlainTag = "?";
constexpr std::string_view kNonPlainTag = "!";

std::string short_tag(std::string_view tag) {
  if (tag.starts_with(kStandardTagPrefix)) return "!!" + std::string(tag.substr(kStandardTagPrefix.size()));
  return std::string(tag);
}

// A scalar resolved to its YAML 1.1 type.
struct Scalar {
  std::string tag;  // short form: !!str, !!int, ...
  bool boolean = false;
  std::int64_t integer = 0;
  bool integer_is_unsigned = false;  // an !!int that only fits in uint64
  double real = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// strconv.ParseUint(s, 0, 64) without a sign: 0x/0X hex, 0b/0B binary, 0o/0O and a leading 0
// octal, else decimal.
std::optional<std::uint64_t> parse_go_uint(std::string_view s) {
  unsigned base = 10;
  if (s.size() > 1 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16, s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (v > (UINT64_MAX - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

// strconv.ParseInt(s, 0, 64): an optional sign, then as parse_go_uint, within int64.
std::optional<std::int64_t> parse_go_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::optional<std::uint64_t> u = parse_go_uint(s);
  if (!u) return std::nullopt;
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
  if (negative) {
    if (*u > kMaxMagnitude) return std::nullopt;
    if (*u == kMaxMagnitude) return INT64_MIN;
    return -static_cast<std::int64_t>(*u);
  }
  if (*u >= kMaxMagnitude) return std::nullopt;
  return static_cast<std::int64_t>(*u);
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool is_yaml_float(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// YYYY-M-D, optionally followed by a time ("T", "t" or a space, then a digit): the forms that
// resolve as !!timestamp. Only the tag in error texts depends on it.
bool is_timestamp(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  ++i;
  auto one_or_two_digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && is_digit(s[i]) && i - from < 2) ++i;
    return i > from;
  };
  if (!one_or_two_digits() || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!one_or_two_digits()) return false;
  if (i == s.size()) return true;
  return (s[i] == 'T' || s[i] == 't' || s[i] == ' ') && i + 1 < s.size() && is_digit(s[i + 1]);
}

// Resolution of a plain scalar by YAML 1.1, as Go's yaml.v2 does it.
Scalar resolve_plain(std::string_view in) {
  Scalar r;
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  static constexpr std::string_view kNull[] = {"", "~", "null", "Null", "NULL"};
  for (const auto t : kTrue) {
    if (in == t) return {std::string(kBoolTag), true};
  }
  for (const auto f : kFalse) {
    if (in == f) return {std::string(kBoolTag), false};
  }
  for (const auto n : kNull) {
    if (in == n) return {std::string(kNullTag)};
  }
  static constexpr std::string_view kNan[] = {".nan", ".NaN", ".NAN"};
  static constexpr std::string_view kInf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static constexpr std::string_view kNegInf[] = {"-.inf", "-.Inf", "-.INF"};
  for (const auto n : kNan) {
    if (in == n) return {std::string(kFloatTag), false, 0, false, std::nan("")};
  }
  for (const auto n : kInf) {
    if (in == n) return {std::string(kFloatTag), false, 0, false, HUGE_VAL};
  }
  for (const auto n : kNegInf) {
    if (in == n) return {std::string(kFloatTag), false, 0, false, -HUGE_VAL};
  }

  const char first = in.front();
  if (!(is_digit(first) || first == '+' || first == '-' || first == '.')) {
    r.tag = kStrTag;
    return r;
  }
  if (first == '.') {
    // A leading point is only ever a float, taken as written (no digit separators).
    if (is_yaml_float(in)) {
      const double f = std::strtod(std::string(in).c_str(), nullptr);
      if (!std::isinf(f)) return {std::string(kFloatTag), false, 0, false, f};
    }
    r.tag = kStrTag;
    return r;
  }
  if (is_timestamp(in)) {
    r.tag = kTimestampTag;
    return r;
  }
  std::string plain;
  plain.reserve(in.size());
  for (const char c : in) {
    if (c != '_') plain += c;
  }
  if (auto i = parse_go_int(plain)) {
    r.tag = kIntTag;
    r.integer = *i;
    return r;
  }
  if (plain.front() != '+' && plain.front() != '-') {
    if (auto u = parse_go_uint(plain)) {
      r.tag = kIntTag;
      r.integer_is_unsigned = true;
      return r;
    }
  }
  if (is_yaml_float(plain)) {
    const double f = std::strtod(plain.c_str(), nullptr);
    if (!std::isinf(f)) {
      r.tag = kFloatTag;
      r.real = f;
      return r;
    }
  }
  r.tag = kStrTag;
  return r;
}

template <class S>
constexpr std::string_view section_type_name() {
  if constexpr (std::is_same_v<S, Config>) return "config.Config";
  if constexpr (std::is_same_v<S, TolmAPIConfig>) return "config.TolmAPIConfig";
  if constexpr (std::is_same_v<S, AgentConfig>) return "config.AgentConfig";
  if constexpr (std::is_same_v<S, GitHubConfig>) return "config.GitHubConfig";
  if constexpr (std::is_same_v<S, P2PConfig>) return "config.P2PConfig";
  if constexpr (std::is_same_v<S, LoggingConfig>) return "config.LoggingConfig";
}

// The field of a section named by a YAML key; each call of `fn` receives the member.
template <class Fn>
bool with_field(Config& c, std::string_view key, Fn&& fn) {
  if (key == "tolm_api") return fn(c.TolmAPI), true;
  if (key == "agent") return fn(c.Agent), true;
  if (key == "github") return fn(c.GitHub), true;
  if (key == "p2p") return fn(c.P2P), true;
  if (key == "logging") return fn(c.Logging), true;
  return false;
}
template <class Fn>
bool with_field(TolmAPIConfig& s, std::string_view key, Fn&& fn) {
  if (key == "base_url") return fn(s.BaseURL), true;
  if (key == "api_key") return fn(s.APIKey), true;
  if (key == "timeout") return fn(s.Timeout), true;
  if (key == "retry_count") return fn(s.RetryCount), true;
  return false;
}
template <class Fn>
bool with_field(AgentConfig& s, std::string_view key, Fn&& fn) {
  if (key == "id") return fn(s.ID), true;
  if (key == "capabilities") return fn(s.Capabilities), true;
  if (key == "poll_interval") return fn(s.PollInterval), true;
  if (key == "max_tasks") return fn(s.MaxTasks), true;
  if (key == "models") return fn(s.Models), true;
  if (key == "specialization") return fn(s.Specialization), true;
  return false;
}
template <class Fn>
bool with_field(GitHubConfig& s, std::string_view key, Fn&& fn) {
  if (key == "token_file") return fn(s.TokenFile), true;
  if (key == "user_agent") return fn(s.UserAgent), true;
  if (key == "timeout") return fn(s.Timeout), true;
  if (key == "rate_limit") return fn(s.RateLimit), true;
  return false;
}
template <class Fn>
bool with_field(P2PConfig& s, std::string_view key, Fn&& fn) {
  if (key == "service_tag") return fn(s.ServiceTag), true;
  if (key == "vrek_topic") return fn(s.VrekTopic), true;
  if (key == "corvelle_topic") return fn(s.CorvelleTopic), true;
  if (key == "discovery_timeout") return fn(s.DiscoveryTimeout), true;
  if (key == "escalation_webhook") return fn(s.EscalationWebhook), true;
  if (key == "escalation_keywords") return fn(s.EscalationKeywords), true;
  if (key == "conversation_limit") return fn(s.ConversationLimit), true;
  return false;
}
template <class Fn>
bool with_field(LoggingConfig& s, std::string_view key, Fn&& fn) {
  if (key == "level") return fn(s.Level), true;
  if (key == "format") return fn(s.Format), true;
  if (key == "output") return fn(s.Output), true;
  if (key == "structured") return fn(s.Structured), true;
  return false;
}

core::Error yaml_error(std::string message) {
  return core::Error(core::ErrorCode::kInvalidArgument, "yaml: " + std::move(message));
}

// Walks the node tree once. Type errors are collected and decoding goes on, so that one load
// reports every bad value; structural errors (a bad merge) stop it at once.
class Decoder {
 public:
  explicit Decoder(std::size_t budget) : budget_(budget) {}

  void document(const YAML::Node& doc, Config& config) {
    if (doc.Mark().is_null()) return;  // no document at all: empty or comments only
    section(doc, config);
  }

  core::Status finish() {
    if (fatal_) return core::fail(std::move(*fatal_));
    if (errors_.empty()) return {};
    std::string text = "unmarshal errors:";
    for (const auto& e : errors_) {
      text += "\n  ";
      text += e;
    }
    return core::fail(yaml_error(std::move(text)));
  }

 private:
  static int line_of(const YAML::Node& n) {
    const YAML::Mark m = n.Mark();
    return m.is_null() ? 0 : m.line + 1;
  }

  void type_error(const YAML::Node& n, std::string_view tag, std::string_view type) {
    std::string msg = "line " + std::to_string(line_of(n)) + ": cannot unmarshal ";
    if (n.IsMap()) {
      msg += kMapTag;
    } else if (n.IsSequence()) {
      msg += kSeqTag;
    } else {
      msg += tag;
      std::string value = n.IsScalar() ? n.Scalar() : std::string();
      if (value.size() > 10) {
        std::size_t cut = 7;
        while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0u) == 0x80u) --cut;
        value = value.substr(0, cut) + "...";
      }
      msg += " `" + value + "`";
    }
    msg += " into ";
    msg += type;
    errors_.push_back(std::move(msg));
  }

  // False once the walk has visited more nodes than the document can hold without alias
  // expansion (merge keys that fan out over anchors).
  bool spend() {
    if (fatal_) return false;
    if (budget_ == 0) {
      fatal_ = yaml_error("document contains excessive aliasing");
      return false;
    }
    --budget_;
    return true;
  }

  // The resolved type of a scalar node, honouring an explicit standard tag.
  std::optional<Scalar> resolve(const YAML::Node& n) {
    const std::string& tag = n.Tag();
    const std::string& value = n.Scalar();
    if (tag == kNonPlainTag) return Scalar{std::string(kStrTag)};
    if (tag == kPlainTag || tag.empty()) return resolve_plain(value);
    const std::string explicit_tag = short_tag(tag);
    if (explicit_tag == kStrTag) return Scalar{std::string(kStrTag)};
    if (explicit_tag == kIntTag || explicit_tag == kFloatTag || explicit_tag == kBoolTag ||
        explicit_tag == kNullTag || explicit_tag == kTimestampTag) {
      Scalar r = value.empty() ? Scalar{std::string(kNullTag)} : resolve_plain(value);
      if (explicit_tag == kFloatTag && r.tag == kIntTag) {
        r.tag = kFloatTag;
        r.real = r.integer_is_unsigned ? std::strtod(value.c_str(), nullptr) : static_cast<double>(r.integer);
      }
      if (r.tag != explicit_tag) {
        fatal_ = yaml_error("cannot decode " + r.tag + " `" + value + "` as a " + explicit_tag);
        return std::nullopt;
      }
      return r;
    }
    // An application tag: the value stays text.
    return Scalar{explicit_tag};
  }

  void value(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) {
      out.clear();
    } else if (n.IsScalar()) {
      if (!resolve(n)) return;
      out = n.Scalar();  // any scalar as written: numbers and booleans included
    } else {
      type_error(n, {}, "string");
    }
  }

  // Integers as int64; floats truncate toward zero when they lie within int64.
  static std::optional<std::int64_t> integer(const Scalar& s) {
    if (s.tag == kIntTag && !s.integer_is_unsigned) return s.integer;
    if (s.tag == kFloatTag && std::isfinite(s.real) && s.real >= -0x1p63 && s.real < 0x1p63) {
      return static_cast<std::int64_t>(s.real);
    }
    return std::nullopt;
  }

  void value(const YAML::Node& n, std::int64_t& out) {
    if (n.IsNull()) {
      out = 0;
      return;
    }
    if (!n.IsScalar()) return type_error(n, {}, "int64");
    const std::optional<Scalar> s = resolve(n);
    if (!s) return;
    if (s->tag == kNullTag) {
      out = 0;
    } else if (auto i = integer(*s)) {
      out = *i;
    } else {
      type_error(n, s->tag, "int64");
    }
  }

  void value(const YAML::Node& n, Duration& out) {
    if (n.IsNull()) {
      out = Duration::zero();
      return;
    }
    if (!n.IsScalar()) return type_error(n, {}, "time.Duration");
    const std::optional<Scalar> s = resolve(n);
    if (!s) return;
    if (s->tag == kNullTag) {
      out = Duration::zero();
    } else if (auto i = integer(*s)) {
      out = Duration(*i);  // a plain number counts nanoseconds
    } else if (s->tag == kStrTag) {
      if (auto d = parse_duration(n.Scalar())) {
        out = *d;
      } else {
        type_error(n, s->tag, "time.Duration");
      }
    } else {
      type_error(n, s->tag, "time.Duration");
    }
  }

  void value(const YAML::Node& n, bool& out) {
    if (n.IsNull()) {
      out = false;
      return;
    }
    if (!n.IsScalar()) return type_error(n, {}, "bool");
    const std::optional<Scalar> s = resolve(n);
    if (!s) return;
    if (s->tag == kNullTag) {
      out = false;
    } else if (s->tag == kBoolTag) {
      out = s->boolean;
    } else {
      type_error(n, s->tag, "bool");
    }
  }

  // A sequence replaces the whole list; a null entry is an empty text.
  void value(const YAML::Node& n, List& out) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsSequence()) {
      const std::optional<Scalar> s = n.IsScalar() ? resolve(n) : Scalar{};
      if (!s) return;
      if (s->tag == kNullTag) {
        out.clear();
        return;
      }
      return type_error(n, s->tag, "[]string");
    }
    List items;
    items.reserve(n.size());
    for (const YAML::Node& item : n) {
      if (!spend()) return;
      if (item.IsNull()) {
        items.emplace_back();
      } else if (item.IsScalar()) {
        if (!resolve(item)) return;
        items.push_back(item.Scalar());
      } else {
        type_error(item, {}, "string");
      }
    }
    out = std::move(items);
  }

  template <class S>
  requires(std::is_class_v<S> && !std::is_same_v<S, std::string> && !std::is_same_v<S, List> &&
           !std::is_same_v<S, Duration>) void value(const YAML::Node& n, S& out) {
    section(n, out);
  }

  // A null section empties every field; a mapping applies its keys; anything else fails.
  template <class S>
  void section(const YAML::Node& n, S& out) {
    if (n.IsNull()) {
      out = S{};
      return;
    }
    if (n.IsMap()) return mapping(n, out);
    if (n.IsScalar()) {
      const std::optional<Scalar> s = resolve(n);
      if (!s) return;
      if (s->tag == kNullTag) {
        out = S{};
        return;
      }
      return type_error(n, s->tag, section_type_name<S>());
    }
    type_error(n, {}, section_type_name<S>());
  }

  template <class S>
  void mapping(const YAML::Node& n, S& out) {
    for (const auto& pair : n) {
      if (!spend()) return;
      // Copies: the iterator's pair is a temporary, and Node handles are cheap to copy.
      const YAML::Node key = pair.first;
      const YAML::Node val = pair.second;
      if (key.IsScalar() && key.Tag() == kPlainTag && key.Scalar() == "<<") {
        merge(val, out);
        if (fatal_) return;
        continue;
      }
      std::string name;
      if (key.IsScalar()) {
        name = key.Scalar();
      } else if (!key.IsNull()) {
        type_error(key, {}, "string");
        continue;
      }
      with_field(out, name, [&](auto& field) { value(val, field); });
      if (fatal_) return;
    }
  }

  // A merge key applies a mapping, or a sequence of mappings with the earlier ones winning,
  // at its place among the keys.
  template <class S>
  void merge(const YAML::Node& n, S& out) {
    static constexpr std::string_view kWantMap = "map merge requires map or sequence of maps as the value";
    if (n.IsMap()) return merge_one(n, out);
    if (!n.IsSequence()) {
      fatal_ = yaml_error(std::string(kWantMap));
      return;
    }
    for (std::size_t i = n.size(); i-- > 0;) {
      const YAML::Node item = n[i];
      if (!item.IsMap()) {
        fatal_ = yaml_error(std::string(kWantMap));
        return;
      }
      merge_one(item, out);
      if (fatal_) return;
    }
  }

  template <class S>
  void merge_one(const YAML::Node& n, S& out) {
    // An anchor may hold a merge of itself; following it would never end.
    for (const YAML::Node& open : merging_) {
      if (open.is(n)) {
        fatal_ = yaml_error("anchor value contains itself");
        return;
      }
    }
    merging_.push_back(n);
    mapping(n, out);
    merging_.pop_back();
  }

  std::size_t budget_;
  std::vector<std::string> errors_;
  std::optional<core::Error> fatal_;
  std::vector<YAML::Node> merging_;
};

}  // namespace

core::Status decode_yaml(std::string_view document, Config& config) {
  try {
    const YAML::Node doc = YAML::Load(std::string(document));
    // One visit per byte and then some: room for honest merge keys, none for alias fan-out.
    Decoder decoder(std::size_t{100'000} + 2 * document.size());
    decoder.document(doc, config);
    return decoder.finish();
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own message for this is a bare "bad file".
    return core::fail(yaml_error("line " + std::to_string(e.mark.line + 1) + ": exceeded max depth of " +
                                 std::to_string(e.depth())));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return core::fail(yaml_error(e.msg));
    return core::fail(yaml_error("line " + std::to_string(e.mark.line + 1) + ": " + e.msg));
  } catch (const std::exception& e) {
    return core::fail(yaml_error(e.what()));
  }
}

}  // namespace vrek::config
