// test/config/yaml_decode_test.cpp: the YAML file rules, scalar resolution and error texts.
#include "config/yaml_decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "config/config.hpp"

namespace vrek::config {

// Readable failure output for whole-record comparisons.
void PrintTo(const Config& c, std::ostream* os) {
  // Quotes each entry and follows it with a blank, so empty entries and entries that contain
  // spaces stay visible in a failure: {"a", ""} prints as ["a" "" ].
  auto list = [](const std::vector<std::string>& l) {
    std::string s = "[";
    for (const auto& e : l) s += "\"" + e + "\" ";
    return s + "]";
  };
  *os << "{tolm_api: " << c.TolmAPI.BaseURL << " " << c.TolmAPI.APIKey << " " << c.TolmAPI.Timeout.count()
      << " " << c.TolmAPI.RetryCount << "; agent: " << c.Agent.ID << " " << list(c.Agent.Capabilities) << " "
      << c.Agent.PollInterval.count() << " " << c.Agent.MaxTasks << " " << list(c.Agent.Models) << " "
      << c.Agent.Specialization << "; github: " << c.GitHub.TokenFile << " " << c.GitHub.UserAgent << " "
      << c.GitHub.Timeout.count() << " " << c.GitHub.RateLimit << "; p2p: " << c.P2P.ServiceTag << " "
      << c.P2P.VrekTopic << " " << c.P2P.CorvelleTopic << " " << c.P2P.DiscoveryTimeout.count() << " "
      << c.P2P.EscalationWebhook << " " << list(c.P2P.EscalationKeywords) << " " << c.P2P.ConversationLimit
      << "; logging: " << c.Logging.Level << " " << c.Logging.Format << " " << c.Logging.Output << " "
      << c.Logging.Structured << "}";
}

namespace {

using namespace std::chrono_literals;
using Edit = std::function<void(Config&)>;

// A fixed starting record, so that expectations do not depend on the home directory.
Config base() {
  // The other fields keep whatever getDefaultConfig returns, so the tests state their expectations
  // relative to the defaults and need no edit when a default changes.
  Config c = getDefaultConfig();
  c.GitHub.TokenFile = "/home/op/token";
  return c;
}

// The expectation is an edit, not a whole record. A case names just the fields that should differ
// from base(), and a field that the decoder touches by mistake still breaks the comparison.
struct DecodeCase {
  std::string name;
  std::string doc;
  Edit want;  // applied to base() to give the expected record
};

// Decodes into one copy of base() and applies the edit to a second copy, then compares the two
// whole records. A decode error ends the helper, so the cases after it don't run; a mere mismatch
// is reported and the loop goes on.
void run_decode_cases(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + testing::PrintToString(c.doc));
    // The target is already filled when decoding starts. This is what lets a case tell a key that
    // was left out, which keeps its value, from a key that was given as null, which doesn't.
    Config got = base();
    auto st = decode_yaml(c.doc, got);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    Config want = base();
    c.want(want);
    EXPECT_EQ(got, want);
  }
}

const Edit kNoChange = [](Config&) {};

// Compare these with the null cases further down. A document of blanks or comments leaves the
// record alone, while "~" or a bare "---" is a document whose value is null and resets everything.
// In the same way "tolm_api: {}" keeps the section's values, but "agent: ~" clears that section.
TEST(DecodeYaml, DocumentsWithoutContentChangeNothing) {
  run_decode_cases({
      {"empty", "", kNoChange},
      {"blank lines", "\n\n   \n", kNoChange},
      {"comments", "# settings\n   # more\n", kNoChange},
      {"empty mapping", "{}", kNoChange},
      {"empty section", "tolm_api: {}\n", kNoChange},
  });
}

TEST(DecodeYaml, AppliesEveryKeyOfEverySection) {
  const std::string doc = R"(tolm_api:
  base_url: https://coordinator.test
  api_key: secret-key
  timeout: 45s
  retry_count: 7
agent:
  id: node-7
  capabilities: [code-review, testing]
  poll_interval: 1m
  max_tasks: 9
  models:
    - m1
    - m2
  specialization: reviewer
github:
  token_file: /tmp/tok
  user_agent: UA/2
  timeout: 2s
  rate_limit: false
p2p:
  service_tag: tag
  vrek_topic: t1
  corvelle_topic: t2
  discovery_timeout: 3s
  escalation_webhook: https://hook.test/x
  escalation_keywords: [sos]
  conversation_limit: 4
logging:
  level: debug
  format: json
  output: stderr
  structured: true
)";
  // The document gives one list in flow form (capabilities) and one in block form (models), so
  // both notations are covered by a single comparison.
  run_decode_cases({{"full", doc, [](Config& c) {
                       // These brace lists fill each section by position and replace it as a
                       // whole. They must follow the field order of the structs, and a field added
                       // at the end of a section needs a value here and a key in the document, or
                       // it's compared without being tested.
                       c.TolmAPI = {"https://coordinator.test", "secret-key", 45s, 7};
                       c.Agent = {"node-7", {"code-review", "testing"}, 1min, 9, {"m1", "m2"}, "reviewer"};
                       c.GitHub = {"/tmp/tok", "UA/2", 2s, false};
                       c.P2P = {"tag", "t1", "t2", 3s, "https://hook.test/x", {"sos"}, 4};
                       c.Logging = {"debug", "json", "stderr", true};
                     }}});
}

// A key that is present with a null value sets the field to its type's empty value, not back to
// the default: "max_tasks: ~" gives 0 and a null duration gives 0s. Null is recognised when
// unquoted and spelled as nothing, ~, null, Null or NULL; "nUll" and the quoted "null" remain
// text.
TEST(DecodeYaml, KeysLeftOutKeepTheirValueAndEmptyValuesEmptyTheField) {
  run_decode_cases({
      {"one key", "agent:\n  max_tasks: 7\n", [](Config& c) { c.Agent.MaxTasks = 7; }},
      {"empty text", "agent:\n  specialization:\n", [](Config& c) { c.Agent.Specialization = ""; }},
      {"tilde", "agent:\n  specialization: ~\n", [](Config& c) { c.Agent.Specialization = ""; }},
      {"null", "agent:\n  specialization: null\n", [](Config& c) { c.Agent.Specialization = ""; }},
      {"Null", "agent:\n  specialization: Null\n", [](Config& c) { c.Agent.Specialization = ""; }},
      {"NULL", "agent:\n  specialization: NULL\n", [](Config& c) { c.Agent.Specialization = ""; }},
      {"quoted null is text", "agent:\n  specialization: \"null\"\n",
       [](Config& c) { c.Agent.Specialization = "null"; }},
      {"odd-case null is text", "agent:\n  specialization: nUll\n",
       [](Config& c) { c.Agent.Specialization = "nUll"; }},
      {"quoted empty", "agent:\n  specialization: ''\n", [](Config& c) { c.Agent.Specialization = ""; }},
      {"empty list", "agent:\n  capabilities: []\n", [](Config& c) { c.Agent.Capabilities.clear(); }},
      {"null list", "agent:\n  capabilities:\n", [](Config& c) { c.Agent.Capabilities.clear(); }},
      {"null integer", "agent:\n  max_tasks: ~\n", [](Config& c) { c.Agent.MaxTasks = 0; }},
      {"null duration", "agent:\n  poll_interval:\n", [](Config& c) { c.Agent.PollInterval = 0s; }},
      {"null boolean", "github:\n  rate_limit:\n", [](Config& c) { c.GitHub.RateLimit = false; }},
      {"null section", "agent: ~\n", [](Config& c) { c.Agent = AgentConfig{}; }},
      {"empty section value", "p2p:\n", [](Config& c) { c.P2P = P2PConfig{}; }},
      {"null sections", "agent:\ngithub: null\n",
       [](Config& c) {
         // A null section becomes a value-initialised struct, which is not the same as the section
         // in base(). Sections that the document doesn't mention, such as p2p here, must keep
         // their values.
         c.Agent = AgentConfig{};
         c.GitHub = GitHubConfig{};
       }},
      {"null document", "~\n", [](Config& c) { c = Config{}; }},
      {"bare document marker", "---\n", [](Config& c) { c = Config{}; }},
  });
}

// A list in the document takes the place of the default list; nothing is appended to it. Entries
// are kept as the characters written, so 0x1F stays "0x1F" and 1.50 keeps its last zero.
TEST(DecodeYaml, ListsReplaceTheDefaultsAndTakeScalarsAsText) {
  run_decode_cases({
      {"flow", "agent:\n  capabilities: [x]\n", [](Config& c) { c.Agent.Capabilities = {"x"}; }},
      {"block", "p2p:\n  escalation_keywords:\n    - one\n    - two words\n",
       [](Config& c) {
         c.P2P.EscalationKeywords = {"one", "two words"};
       }},
      {"null and empty entries", "agent:\n  models: [a, ~, '', null]\n",
       [](Config& c) {
         // Null entries become empty strings and aren't dropped, so four entries in the document
         // give four in the field and later entries keep their positions.
         c.Agent.Models = {"a", "", "", ""};
       }},
      {"scalars as written", "agent:\n  models: [1, yes, 0x1F, 1.50, -0, 2024-01-02]\n",
       [](Config& c) { c.Agent.Models = {"1", "yes", "0x1F", "1.50", "-0", "2024-01-02"}; }},
      {"alias", "shared: &l [a, b]\nagent:\n  models: *l\n",
       [](Config& c) {
         // The anchor sits under "shared", a key the decoder has no field for. Ignoring such a key
         // must not lose its anchor, because known keys may refer to it.
         c.Agent.Models = {"a", "b"};
       }},
  });
}

// A text field takes the scalar's source characters even where YAML would resolve them to another
// type, so "0123" keeps its zero and "yes" doesn't become a boolean. Quoting, escapes, comments
// and block folding are still processed: a # b yields "a", while 'a # b' keeps all of it.
TEST(DecodeYaml, TextFieldsTakeAnyScalarAsWritten) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"0123", "0123"},
      {"1e3", "1e3"},
      {"-1.50", "-1.50"},
      {"0x1F", "0x1F"},
      {"yes", "yes"},
      {"off", "off"},
      {"true", "true"},
      {"12:30", "12:30"},
      {"2024-01-02", "2024-01-02"},
      {"'a # b'", "a # b"},
      {"a # b", "a"},
      {"\"tab\\there\"", "tab\there"},
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"!!str 5", "5"},
      {"|\n    l1\n    l2", "l1\nl2\n"},
      {">\n    w1\n    w2", "w1 w2\n"},
      {".inf", ".inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Config got = base();
    // The value is pasted after a key that is indented by two spaces. Block scalars in the table
    // therefore bring their own four-space indentation, and the newline added here ends their last
    // line, which is where the final "\n" in "l1\nl2\n" comes from.
    auto st = decode_yaml("tolm_api:\n  api_key: " + c.value + "\n", got);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(got.TolmAPI.APIKey, c.want);
  }
}

// Values with a fraction or an exponent are accepted and cut towards zero: 2.9 gives 2, -2.9 gives
// -2 and .9e1 gives 9. A leading zero means octal, so 010 is 8, yet 08 is also 8 because it isn't
// a valid octal number and is read as decimal. Both ends of the int64 range fit; one past the
// upper end is among the error cases below.
TEST(DecodeYaml, IntegersFollowYaml11Forms) {
  struct Case {
    std::string value;
    std::int64_t want;
  };
  const Case cases[] = {
      {"5", 5},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"0x10", 16},
      {"-0x10", -16},
      {"010", 8},
      {"0o17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"2.9", 2},
      {"-2.9", -2},
      {"1e3", 1000},
      {"08", 8},
      {".9e1", 9},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Config got = base();
    auto st = decode_yaml("agent:\n  max_tasks: " + c.value + "\n", got);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(got.Agent.MaxTasks, c.want);
  }
}

// A number without a unit counts nanoseconds, so "poll_interval: 5" is 5ns and not five seconds.
// Such numbers follow the integer forms above: 0x10 is 16ns and 1.9 is cut to 1ns. Text with units
// may be quoted or signed, and its parts add up, so 1h30m is 90 minutes.
TEST(DecodeYaml, DurationsAreGoTextOrIntegerNanoseconds) {
  struct Case {
    std::string value;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"1h30m", 90min}, {"1.5s", 1500ms},  {"300ms", 300ms}, {"2\xC2\xB5s", 2us}, {"2us", 2us},
      {"-1m", -1min},   {"0", 0ns},        {"5", 5ns},       {"'10s'", 10s},      {"\"0\"", 0ns},
      {"+5s", 5s},      {"1_000", 1000ns}, {"0x10", 16ns},   {"1.9", 1ns},        {"-5", -5ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Config got = base();
    auto st = decode_yaml("agent:\n  poll_interval: " + c.value + "\n", got);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(got.Agent.PollInterval, c.want);
  }
}

TEST(DecodeYaml, BooleansFollowYaml11) {
  // Three case patterns count for each word: all lower, first letter upper and all upper. The loop
  // variable is a std::string, not a const char*, so that it can be joined into the document with
  // +.
  for (const std::string v : {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    SCOPED_TRACE(v);
    Config got = base();
    ASSERT_TRUE(decode_yaml("logging:\n  structured: " + v + "\n", got).has_value());
    EXPECT_TRUE(got.Logging.Structured);
  }
  // The false words are tried on a different field than the true words, so the two loops together
  // cover both boolean fields of the configuration.
  for (const std::string v : {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    SCOPED_TRACE(v);
    Config got = base();
    ASSERT_TRUE(decode_yaml("github:\n  rate_limit: " + v + "\n", got).has_value());
    EXPECT_FALSE(got.GitHub.RateLimit);
  }
}

// Keys match by exact spelling and case, and a key that doesn't match is skipped together with its
// value, however deeply that is nested. A misspelled setting therefore gives no error and leaves
// the default in force. Scalar keys of other types, such as 1 or ~, are skipped too, but a
// sequence used as a key is an error.
TEST(DecodeYaml, UnknownKeysAndOtherSpellingsAreIgnored) {
  run_decode_cases({
      {"unknown everywhere",
       "extra: 1\nbogus: {x: [1, {y: z}]}\nagent:\n  unknown: [1, 2]\n  nested: {a: b}\n  max_tasks: 4\n",
       [](Config& c) { c.Agent.MaxTasks = 4; }},
      {"section case", "Agent:\n  max_tasks: 9\n", kNoChange},
      {"key case", "agent:\n  Max_Tasks: 9\n  maxTasks: 9\n  MaxTasks: 9\n", kNoChange},
      {"numeric and null keys", "agent:\n  1: x\n  ~: y\n", kNoChange},
  });
}

TEST(DecodeYaml, StructureVariantsDecodeAlike) {
  // Shared by the cases that must all end with the same record, whatever the notation. Note the
  // order rule for repeated keys: within one mapping the last one wins, so 1 followed by 4 gives
  // 4.
  const Edit four = [](Config& c) { c.Agent.MaxTasks = 4; };
  run_decode_cases({
      {"flow top level", "{agent: {max_tasks: 4}}", four},
      {"crlf", "agent:\r\n  max_tasks: 4\r\n", four},
      {"bom",
       "\xEF\xBB\xBF"
       "agent:\n  max_tasks: 4\n",
       four},
      {"explicit document", "---\nagent:\n  max_tasks: 4\n...\n", four},
      {"later documents unread", "agent:\n  max_tasks: 4\n---\nagent:\n  max_tasks: 6\n", four},
      {"duplicate key, last wins", "agent:\n  max_tasks: 1\n  max_tasks: 4\n", four},
      {"merge key", "base: &b\n  max_tasks: 4\n  id: x\nagent:\n  <<: *b\n  id: y\n",
       [](Config& c) {
         // max_tasks comes from the merged mapping, but the id written in the section itself beats
         // the merged one, although the merge key stands first.
         c.Agent.MaxTasks = 4;
         c.Agent.ID = "y";
       }},
      {"merge sequence, earlier wins",
       "a: &a {max_tasks: 4}\nb: &b {max_tasks: 5, id: z}\nagent:\n  <<: [*a, *b]\n",
       [](Config& c) {
         // In a merge sequence the earlier mapping wins, which is the reverse of duplicate keys.
         // max_tasks is 4 from the first mapping, not 5, while id is found just in the second and
         // so still arrives.
         c.Agent.MaxTasks = 4;
         c.Agent.ID = "z";
       }},
      {"top-level merge", "<<: {agent: {max_tasks: 4}}\n", four},
  });
}

struct ErrorCase {
  std::string doc;
  std::string want;  // the whole error text
};

// Checks the complete text and the error code. The record isn't looked at after a failure, so
// these cases promise nothing about values that were applied before the error.
void run_error_cases(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.doc));
    Config got = base();
    auto st = decode_yaml(c.doc, got);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(st.error().code(), core::ErrorCode::kInvalidArgument);
  }
}

// Builds the expected text for a single bad value. The heading appears once per document, so a
// case with several bad values must spell out its whole text, as the last case of the next test
// does.
std::string unmarshal(const std::string& line) { return "yaml: unmarshal errors:\n  " + line; }

TEST(DecodeYaml, UnconvertibleValuesFailWithGoStyleTypeErrors) {
  // Long values are shortened in the message: abcdefghijkl becomes abcdefg..., while the ten
  // characters of 2024-01-02 are printed whole. Range matters as well as form: 1e19 is a float
  // above the int64 limit of about 9.22e18, and 3000000h would be 1.08e19 nanoseconds. A quoted
  // '5' is text, so it doesn't convert to an integer.
  run_error_cases({
      {"agent:\n  max_tasks: abc\n", unmarshal("line 2: cannot unmarshal !!str `abc` into int64")},
      {"agent:\n  max_tasks: '5'\n", unmarshal("line 2: cannot unmarshal !!str `5` into int64")},
      {"agent:\n  max_tasks: true\n", unmarshal("line 2: cannot unmarshal !!bool `true` into int64")},
      {"agent:\n  max_tasks: 9223372036854775808\n",
       unmarshal("line 2: cannot unmarshal !!int `9223372...` into int64")},
      {"agent:\n  max_tasks: .inf\n", unmarshal("line 2: cannot unmarshal !!float `.inf` into int64")},
      {"agent:\n  max_tasks: .nan\n", unmarshal("line 2: cannot unmarshal !!float `.nan` into int64")},
      {"agent:\n  max_tasks: 1e19\n", unmarshal("line 2: cannot unmarshal !!float `1e19` into int64")},
      {"agent:\n  max_tasks: 1e400\n", unmarshal("line 2: cannot unmarshal !!str `1e400` into int64")},
      {"agent:\n  max_tasks: ._5\n", unmarshal("line 2: cannot unmarshal !!str `._5` into int64")},
      {"agent:\n  max_tasks: 0x\n", unmarshal("line 2: cannot unmarshal !!str `0x` into int64")},
      {"agent:\n  max_tasks: 09.x\n", unmarshal("line 2: cannot unmarshal !!str `09.x` into int64")},
      {"agent:\n  max_tasks: 2024-01-02\n",
       unmarshal("line 2: cannot unmarshal !!timestamp `2024-01-02` into int64")},
      {"agent:\n  max_tasks: [1]\n", unmarshal("line 2: cannot unmarshal !!seq into int64")},
      {"agent:\n  max_tasks: abcdefghijkl\n",
       unmarshal("line 2: cannot unmarshal !!str `abcdefg...` into int64")},
      {"agent:\n  poll_interval: 10x\n",
       unmarshal("line 2: cannot unmarshal !!str `10x` into time.Duration")},
      {"agent:\n  poll_interval: 3000000h\n",
       unmarshal("line 2: cannot unmarshal !!str `3000000h` into time.Duration")},
      {"agent:\n  poll_interval: yes\n",
       unmarshal("line 2: cannot unmarshal !!bool `yes` into time.Duration")},
      {"agent:\n  poll_interval: ''\n", unmarshal("line 2: cannot unmarshal !!str `` into time.Duration")},
      {"agent:\n  poll_interval: {a: 1}\n", unmarshal("line 2: cannot unmarshal !!map into time.Duration")},
      {"github:\n  rate_limit: maybe\n", unmarshal("line 2: cannot unmarshal !!str `maybe` into bool")},
      {"github:\n  rate_limit: 1\n", unmarshal("line 2: cannot unmarshal !!int `1` into bool")},
      {"github:\n  rate_limit: 'true'\n", unmarshal("line 2: cannot unmarshal !!str `true` into bool")},
      {"tolm_api:\n  base_url: {a: b}\n", unmarshal("line 2: cannot unmarshal !!map into string")},
      {"tolm_api:\n  base_url: [a]\n", unmarshal("line 2: cannot unmarshal !!seq into string")},
      {"agent:\n  capabilities: abc\n", unmarshal("line 2: cannot unmarshal !!str `abc` into []string")},
      {"agent:\n  capabilities: 5\n", unmarshal("line 2: cannot unmarshal !!int `5` into []string")},
      {"agent:\n  capabilities: {a: b}\n", unmarshal("line 2: cannot unmarshal !!map into []string")},
      {"agent:\n  capabilities:\n    - a\n    - [b]\n",
       unmarshal("line 4: cannot unmarshal !!seq into string")},
      {"agent: abc\n", unmarshal("line 1: cannot unmarshal !!str `abc` into config.AgentConfig")},
      {"logging: [1]\n", unmarshal("line 1: cannot unmarshal !!seq into config.LoggingConfig")},
      {"abc", unmarshal("line 1: cannot unmarshal !!str `abc` into config.Config")},
      {"42\n", unmarshal("line 1: cannot unmarshal !!int `42` into config.Config")},
      {"- a\n- b\n", unmarshal("line 1: cannot unmarshal !!seq into config.Config")},
      {"agent:\n  ? [a]\n  : 1\n", unmarshal("line 2: cannot unmarshal !!seq into string")},
      {"agent:\n  max_tasks: x\n  poll_interval: z\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `x` into int64\n"
       "  line 3: cannot unmarshal !!str `z` into time.Duration"},
  });
}

// These errors carry no "unmarshal errors" heading and stand alone, unlike the collected type
// errors. One bad element spoils a merge sequence even when the mapping before it is usable.
TEST(DecodeYaml, StructuralErrorsFailTheWholeDocument) {
  run_error_cases({
      {"agent:\n  <<: 5\n", "yaml: map merge requires map or sequence of maps as the value"},
      {"agent:\n  <<: [{id: a}, 5]\n", "yaml: map merge requires map or sequence of maps as the value"},
      {"agent: &a {<<: *a}\n", "yaml: anchor value contains itself"},
      {"agent:\n  max_tasks: !!int abc\n", "yaml: cannot decode !!str `abc` as a !!int"},
  });
}

TEST(DecodeYaml, InvalidYamlNamesTheLine) {
  const std::string docs[] = {
      "agent:\n  max_tasks: [1, 2\n",       "a: b: c\n", "agent: *undefined\n", "agent: {id: a]\n",
      "agent:\n  id: \"bad escape \\q\"\n",
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    Config got = base();
    auto st = decode_yaml(doc, got);
    ASSERT_FALSE(st.has_value());
    // Just the prefix is compared, so the tests don't depend on the parser's wording or on which
    // line it blames.
    EXPECT_TRUE(st.error().text().starts_with("yaml: line ")) << st.error().text();
  }
}

TEST(DecodeYaml, AliasFanOutThroughMergeKeysIsBounded) {
  std::string doc = "l0: &l0 {max_tasks: 1}\n";
  for (int i = 1; i <= 40; ++i) {
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {<<: [*l" + std::to_string(i - 1) +
           ", *l" + std::to_string(i - 1) + "]}\n";
  }
  // Uses the top of the chain in a known section, so the decoder has to resolve the merges and
  // can't pass over them as unknown keys.
  doc += "agent:\n  <<: *l40\n";
  Config got = base();
  auto st = decode_yaml(doc, got);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "yaml: document contains excessive aliasing");
}

TEST(DecodeYaml, DeepNestingFailsInsteadOfExhaustingTheStack) {
  std::string block;
  // Each line is indented one space more than the line before, which nests it one level deeper.
  // The indentation adds up to about 12.5 million characters for 5000 levels.
  for (int depth = 0; depth < 5000; ++depth)
    block += std::string(static_cast<std::size_t>(depth), ' ') + "a:\n";
  struct Case {
    std::string name;
    std::string doc;
    // The flow sequence case pins the depth message itself. The mapping cases pin just that an
    // error naming a line is returned, since a different check may stop them first.
    std::string want_prefix;
  };
  const Case cases[] = {
      {"flow sequences", "bogus: " + std::string(100'000, '[') + std::string(100'000, ']') + "\n",
       "yaml: line 1: exceeded max depth of "},
      {"flow mappings", "bogus: " + std::string(100'000, '{') + std::string(100'000, '}') + "\n",
       "yaml: line 1: "},
      {"block mappings", block, "yaml: line "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config got = base();
    auto st = decode_yaml(c.doc, got);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().text().starts_with(c.want_prefix)) << st.error().text();
  }
}

// Arbitrary bytes and mangled documents either decode or fail with a yaml error; nothing
// else may escape (no exception, no crash).
TEST(DecodeYaml, ArbitraryInputNeverEscapesAsException) {
  // A fixed seed makes the generator repeat its sequence on every run. The distributions are
  // implementation-defined, so another standard library may derive different documents from it.
  std::mt19937 rng(20261221);
  // Holds a quoted string, a flow list, a duration, a merge key, an anchor and an alias, so that
  // small damage can land in each of these constructs.
  const std::string seed =
      "tolm_api:\n  base_url: \"https://x\"\nagent:\n  capabilities: [a, b]\n"
      "  poll_interval: 1s\n  <<: {id: q}\nx: &a [1, {k: v}]\ny: *a\n";
  for (int round = 0; round < 400; ++round) {
    std::string doc;
    if (round % 2 == 0) {
      // The distribution uses int because the standard doesn't define it for character types. A
      // length of 0 can be drawn, which makes the empty document one of the possible inputs.
      std::uniform_int_distribution<int> len(0, 512), byte(0, 255);
      doc.resize(static_cast<std::size_t>(len(rng)));
      for (auto& ch : doc) ch = static_cast<char>(byte(rng));
    } else {
      doc = seed;
      std::uniform_int_distribution<std::size_t> at(0, doc.size() - 1);
      // Replacement bytes stay within ASCII, so the damaged text is still valid UTF-8 and the
      // faults hit the YAML grammar. Up to four positions change; the same one may be drawn twice.
      std::uniform_int_distribution<int> byte(0, 127);
      for (int k = 0; k < 4; ++k) doc[at(rng)] = static_cast<char>(byte(rng));
    }
    Config got = base();
    auto st = decode_yaml(doc, got);
    // Success needs no further check, since some random documents are valid. An exception thrown
    // by the decoder would fail the test before this point.
    if (!st) {
      EXPECT_TRUE(st.error().text().starts_with("yaml: ")) << st.error().text();
    }
  }
}

}  // namespace
}  // namespace vrek::config
