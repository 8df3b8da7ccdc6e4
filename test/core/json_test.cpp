// test/core/json_test.cpp: Go-compatible JSON text, written and read.
#include "core/json.hpp"

#include "core/gofmt.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vrek::core::json {
namespace {

// Holds JSON writing, reading and field decoding to the texts and rules of Go's encoding/json.
// Most tests are tables of literals; the later ones run deeply nested input on a small stack and
// random trees through write, read and write again. Text becomes an OrderedValue through
// parse_first, which keeps member order, then a Value, and marshal turns that back into text with
// its keys sorted. The field readers work on the OrderedValue, because the order of repeated keys
// decides their result.
std::string quoted(std::string_view s, WriteOptions options = {}) {
  std::string out;
  append_string(out, s, options);
  return out;
}

TEST(JsonWrite, EscapesStringsAsGoDoes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"del\x7f", "\"del\x7f\""},
      {"caf\xc3\xa9 \xe2\x9c\x85 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x9c\x85 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Each byte that does not start a well-formed sequence becomes one \ufffd.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\x80", R"("\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(quoted(c.in), c.want);
  }
}

TEST(JsonWrite, LeavesHtmlCharactersWhenAskedButStillEscapesTheRest) {
  const WriteOptions raw{.escape_html = false};
  EXPECT_EQ(quoted("<b>&amp;</b>", raw), R"("<b>&amp;</b>")");
  EXPECT_EQ(quoted("\xe2\x80\xa8\xff\"\n", raw), R"("\u2028\ufffd\"\n")");
}

TEST(JsonWrite, WritesNumbersAsGoWritesThem) {
  struct Case {
    Value in;
    std::string_view want;
  };
  // Numbers are written out in full from 0.000001 up to, but not including, 1e21, and take an
  // exponent outside that range. A negative exponent is not padded, so 1e-7 stays 1e-7. NaN and
  // infinity become null because marshal returns plain text and has no way to report an error;
  // marshal_checked refuses them.
  const Case cases[] = {
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {5.0, "5"},
      {1766300000.0, "1766300000"},
      {1e6, "1000000"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {1.2345e-10, "1.2345e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(marshal(c.in), c.want);
  }
}

TEST(JsonWrite, CheckedMarshalRefusesNonFiniteNumbersAsGoDoes) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value in;
    std::string_view want;
  };
  // In the last row both members are infinite. The error names -Inf because "a" is visited before
  // "b", in sorted order and not in the order they are written here.
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {Value::array({1, Value::array({-inf})}), "json: unsupported value: -Inf"},
      {Value{{"b", inf}, {"a", Value::array({-inf})}}, "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    auto r = marshal_checked(c.in);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_EQ(marshal_checked(Value{{"x", {1.5, "<"}}}).value(), R"({"x":[1.5,"\u003c"]})");
  EXPECT_EQ(marshal_checked(Value{{"x", "<"}}, {.escape_html = false}).value(), R"({"x":"<"})");
}

TEST(JsonWrite, SortsMapKeysByBytesAndWritesCompactly) {
  Value v = {{"b", 1}, {"a", "x"}, {"B", true}, {"\xc3\xa9", nullptr}, {"a1", Value::array()}};
  v["nested"] = {{"z", {1, 2, nullptr}}, {"y", Value::object()}};
  // Keys are ordered by byte: 'B' (0x42) before 'a' (0x61), "a" before the longer "a1", and the
  // key that starts with 0xC3 after all the ASCII ones. Sorting that ignores case would fail here.
  EXPECT_EQ(marshal(v), R"({"B":true,"a":"x","a1":[],"b":1,"nested":{"y":{},"z":[1,2,null]},)"
                        "\"\xc3\xa9\":null}");
  EXPECT_EQ(marshal(Value()), "null");
  EXPECT_EQ(marshal(Value::array({Value::array({Value::array()})})), "[[[]]]");
}

TEST(JsonWrite, EscapesKeysToo) {
  const Value v = {{"<k>", "&"}};
  EXPECT_EQ(marshal(v), R"({"\u003ck\u003e":"\u0026"})");
  EXPECT_EQ(marshal(v, {.escape_html = false}), R"({"<k>":"&"})");
}

TEST(JsonWrite, WritesDeepNestingWithoutRecursion) {
  Value v = Value::array();
  for (int i = 0; i < 100000; ++i) v = Value::array({std::move(v)});
  const std::string text = marshal(v);
  // 100001 arrays, the innermost one empty, take two bytes each.
  EXPECT_EQ(text.size(), 2u * 100001u);
  EXPECT_EQ(text.substr(0, 3), "[[[");
  EXPECT_EQ(text.substr(text.size() - 3), "]]]");
}

TEST(JsonObjectWriter, KeepsTheOrderFieldsAreAdded) {
  ObjectWriter inner;
  inner.field("z", 1).field("a", Value::array({"<x>"}));
  // The options belong to each writer. The inner one keeps the default and escapes <x>, the outer
  // one leaves "a < b & c" alone, and raw_field inserts the finished inner text unchanged, so its
  // escapes survive.
  ObjectWriter outer({.escape_html = false});
  outer.field("type", "meta_discussion")
      .field("content", "a < b & c")
      .raw_field("data", std::move(inner).finish())
      .field("timestamp", 1766300000)
      .field("tags", Value())
      .field("ratio", 0.5);
  EXPECT_EQ(std::move(outer).finish(),
            R"({"type":"meta_discussion","content":"a < b & c","data":{"z":1,"a":["\u003cx\u003e"]},)"
            R"("timestamp":1766300000,"tags":null,"ratio":0.5})");
  EXPECT_EQ(ObjectWriter().finish(), "{}");
}

TEST(JsonParse, ReadsValuesAndKeepsMemberOrder) {
  auto v = parse_first(R"( {"b": [1, -2.5, "x", true, false, null], "a": {"c": {}}, "e": []} )");
  ASSERT_TRUE(v) << v.error().text();
  // dump() writes members in stored order, so this text also shows that "b" stayed ahead of "a".
  EXPECT_EQ(v->dump(), R"({"b":[1,-2.5,"x",true,false,null],"a":{"c":{}},"e":[]})");
}

TEST(JsonParse, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Reading stops once a value is complete, and what follows is not checked: 01 gives 0 because no
  // digit may follow a leading zero, and the bad byte after {} goes unnoticed. The wanted text is
  // that of dump(), which prints a whole float as -50.0; marshal would drop the fraction.
  const Case cases[] = {
      {R"({"a":1} trailing garbage {)", R"({"a":1})"},
      {"[1]]", "[1]"},
      {"123abc", "123"},
      {"01", "0"},
      {"-0.5e+2x", "-50.0"},
      {"truex", "true"},
      {"null null", "null"},
      {"\"s\"\"t\"", "\"s\""},
      {"{}\xff", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto v = parse_first(c.in);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->dump(), c.want);
  }
}

TEST(JsonParse, FailsWithGoTexts) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Blank input gives EOF, while input that stops inside a value gives unexpected EOF. An
  // offending byte is shown as the code point with the same number: 0xFF appears as U+00FF,
  // written C3 BF, and 0x85, a control character, appears as an escape. What the reader was
  // looking for depends on position, so a comma before ] complains about a value and a comma
  // before } about a key.
  const Case cases[] = {
      {"", "EOF"},
      {" \t\r\n", "EOF"},
      {"{", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {R"({"a")", "unexpected EOF"},
      {R"({"a":)", "unexpected EOF"},
      {R"({"a":1)", "unexpected EOF"},
      {R"("abc)", "unexpected EOF"},
      {R"("ab\)", "unexpected EOF"},
      {R"("\u12)", "unexpected EOF"},
      {"tr", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e+", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"]", "invalid character ']' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fals", "unexpected EOF"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"fXlse", "invalid character 'X' in literal false (expecting 'a')"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto v = parse_first(c.in);
    ASSERT_FALSE(v) << v->dump();
    EXPECT_EQ(v.error().text(), c.want);
    // Truncated input and bad syntax share this code; in these cases only the text tells them
    // apart.
    EXPECT_EQ(v.error().code(), ErrorCode::kInvalidArgument);
  }
}

TEST(JsonParse, DecodesStringsAsGoDoes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      // Surrogates that do not form a pair are replaced one by one.
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00")", "\xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string_view("\0", 1)},
      // Ill-formed UTF-8 becomes U+FFFD per bad byte; DEL and well-formed text stay.
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\x7f\xc3\xa9\xf0\x9f\x98\x80\"", "\x7f\xc3\xa9\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto v = parse_first(c.in);
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(v->get<std::string>(), c.want);
  }
  // Keys get the same replacement as string values, so the member is found under U+FFFD and not
  // under the original byte.
  auto key = parse_first("{\"k\xff\":1}");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->contains("k\xef\xbf\xbd"));
}

TEST(JsonParse, KeepsIntegersExactAndOtherNumbersAsFloat) {
  auto v = parse_first(
      "[9223372036854775807, -9223372036854775808, 18446744073709551615, "
      "18446744073709551616, 1.0, 1e2, 1e400, -0]");
  ASSERT_TRUE(v) << v.error().text();
  const auto& a = *v;
  // A positive integer is stored as signed while it fits in int64, and as unsigned from there up
  // to 18446744073709551615. One more than that becomes a double.
  EXPECT_TRUE(a[0].is_number_integer() && !a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(a[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(a[2].is_number_unsigned());
  EXPECT_EQ(a[2].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_DOUBLE_EQ(a[3].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_EQ(a[5].get<double>(), 100.0);
  // A number beyond the range of a double reads as infinity instead of failing, and marshal would
  // then write it as null.
  EXPECT_EQ(a[6].get<double>(), std::numeric_limits<double>::infinity());
  // An integer has no negative zero, so -0 is stored as a float. That keeps the sign for the
  // marshal check below.
  EXPECT_TRUE(a[7].is_number_float());
  EXPECT_TRUE(std::signbit(a[7].get<double>()));
  EXPECT_EQ(marshal(Value(a[7])), "-0");
}

TEST(JsonParse, RepeatedKeysKeepTheirFirstPlaceAndTakeTheLastValue) {
  // Without fillers "k7" is a new key and goes to the end. With 100 of them it already exists
  // among many members and must be changed in place.
  for (const std::size_t filler : {std::size_t{0}, std::size_t{100}}) {
    SCOPED_TRACE(filler);
    std::string text = R"({"a":1,"b":2)";
    std::string want = R"({"a":3,"b":2)";
    for (std::size_t i = 0; i < filler; ++i) {
      text += ",\"k" + std::to_string(i) + "\":0";
      want += ",\"k" + std::to_string(i) + "\":0";
    }
    text += R"(,"a":3,"k7":"x"})";
    // Six is the length of "k7":0 with its quotes. The closing quote in the search text keeps it
    // from matching k70 to k79.
    if (filler > 7) want.replace(want.find(R"("k7":0)"), 6, R"("k7":"x")");
    if (filler == 0) want += R"(,"k7":"x")";
    want += "}";
    auto v = parse_first(text);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->dump(), want);
  }
}

TEST(JsonParse, BoundsNestingDepth) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: kMaxDepth levels are accepted and the bracket that opens one more is
  // refused.
  auto deepest = parse_first(nested(kMaxDepth));
  ASSERT_TRUE(deepest) << deepest.error().text();
  EXPECT_TRUE(deepest->is_array());

  auto too_deep = parse_first(nested(kMaxDepth + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text(), "invalid character '[' exceeded max depth");

  std::string objects;
  // The loop opens kMaxDepth + 1 objects and closes none. The depth error has to come at the last
  // brace, before the reader could report unexpected EOF.
  for (std::size_t i = 0; i <= kMaxDepth; ++i) objects += R"({"a":)";
  auto too_deep_objects = parse_first(objects);
  ASSERT_FALSE(too_deep_objects);
  EXPECT_EQ(too_deep_objects.error().text(), "invalid character '{' exceeded max depth");
}

OrderedValue parsed(std::string_view text) {
  auto v = parse_first(text);
  // EXPECT is used because ASSERT needs a function that returns void. On failure the caller goes
  // on with a default value.
  EXPECT_TRUE(v) << v.error().text();
  return v ? *v : OrderedValue();
}

TEST(JsonFields, MatchKeysWithoutRegardToCaseAndTheLastMatchWins) {
  const OrderedValue v = parsed(R"({"Name":"first","other":1,"NAME":"second","full_name":"f"})");
  const OrderedValue* name = find_field(v, "name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->get<std::string>(), "second");
  EXPECT_EQ(find_field(v, "missing"), nullptr);
  // One key is a letter shorter than an existing one and the next a letter longer, so a match has
  // to cover the whole key.
  EXPECT_EQ(find_field(v, "nam"), nullptr);
  EXPECT_EQ(find_field(v, "full_names"), nullptr);
  // A value that is not an object gives nullptr, the same as a missing member.
  EXPECT_EQ(find_field(parsed("[1]"), "name"), nullptr);
  EXPECT_EQ(get_string(v, "FULL_NAME", "T.full_name").value(), "f");
}

TEST(JsonFields, FoldTheRunesGoFoldsOntoAsciiLetters) {
  // The keys use U+212A (Kelvin sign) for k, U+017F (long s) for s, U+0130 (dotted capital I) and
  // U+0131 (dotless i) for i. The literals are split where the next letter, such as e or d, would
  // otherwise be read as part of the hex escape.
  const OrderedValue v = parsed(
      "{\"\xe2\x84\xaa"
      "ey\":\"k\",\"\xc5\xbfha\":\"s\",\"\xc4\xb0"
      "d\":\"I\",\"b\xc4\xb1n\":\"i\","
      "\"\xc3\xa9\":\"e\",\"\xc3\x89t\xc3\xa9\":\"ete\"}");
  EXPECT_EQ(get_string(v, "key", "T.key").value(), "k");
  EXPECT_EQ(get_string(v, "SHA", "T.sha").value(), "s");
  EXPECT_EQ(get_string(v, "id", "T.id").value(), "I");
  EXPECT_EQ(get_string(v, "bin", "T.bin").value(), "i");
  // Accented letters do not fold onto their base letter, so these two lookups must find nothing.
  EXPECT_EQ(find_field(v, "e"), nullptr);
  EXPECT_EQ(find_field(v, "ete"), nullptr);
}

TEST(JsonFields, GiveZeroValuesForMissingAndNullMembers) {
  const OrderedValue v = parsed(R"({"s":null,"n":null,"b":null,"l":null})");
  // An array or a null in place of the object counts as an object without members, so the getters
  // give zero values and not a type error.
  for (const OrderedValue& obj : {v, parsed("{}"), parsed("[]"), parsed("null")}) {
    SCOPED_TRACE(obj.dump());
    EXPECT_EQ(get_string(obj, "s", "T.s").value(), "");
    EXPECT_EQ(get_int64(obj, "n", "T.n").value(), 0);
    EXPECT_FALSE(get_bool(obj, "b", "T.b").value());
    EXPECT_TRUE(get_string_list(obj, "l", "T.l").value().empty());
  }
}

TEST(JsonFields, NullLeavesAnEarlierScalarInPlaceButEmptiesAList) {
  // Keys that differ only in case feed the same field, one after the other. A later null leaves
  // "a", 7 and true standing, but it clears the list that "tags" had set. For "more" the null
  // comes first, so the list after it is kept.
  const OrderedValue v = parsed(R"({"name":"a","NAME":null,"Id":7,"id":null,"On":true,"on":null,)"
                                R"("tags":["x"],"TAGS":null,"more":null,"More":["y"]})");
  EXPECT_EQ(get_string(v, "name", "T.name").value(), "a");
  EXPECT_EQ(get_int64(v, "id", "T.id").value(), 7);
  EXPECT_TRUE(get_bool(v, "on", "T.on").value());
  EXPECT_TRUE(get_string_list(v, "tags", "T.tags").value().empty());
  EXPECT_EQ(get_string_list(v, "more", "T.more").value(), std::vector<std::string>{"y"});
}

TEST(JsonFields, ReadTypedValues) {
  const OrderedValue v =
      parsed(R"({"s":"text","n":-12,"z":-0,"big":9223372036854775807,"b":true,"l":["a",null,"c"],"e":[]})");
  EXPECT_EQ(get_string(v, "s", "T.s").value(), "text");
  EXPECT_EQ(get_int64(v, "n", "T.n").value(), -12);
  // parse_first stores -0 as a float, so get_int64 has to accept that float and return plain 0.
  EXPECT_EQ(get_int64(v, "z", "T.z").value(), 0);
  EXPECT_EQ(get_int64(v, "big", "T.big").value(), std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(get_bool(v, "b", "T.b").value());
  // A null element becomes an empty string and keeps its place, so the list still has three
  // entries.
  EXPECT_EQ(get_string_list(v, "l", "T.l").value(), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_TRUE(get_string_list(v, "e", "T.e").value().empty());
}

TEST(JsonFields, FailOnTheWrongTypeWithGoTexts) {
  const OrderedValue v =
      parsed(R"({"num":5,"str":"5","flt":1.5,"big":9223372036854775808,"obj":{},"arr":[1],"t":true,)"
             R"("mixed":["a",2]})");
  struct Case {
    Result<std::string> got;
    std::string_view want;
  };
  // Turns each getter's result into its error text, so one table can hold results of different
  // types. A getter that unexpectedly succeeds becomes a failed Result, which the loop below
  // reports.
  const auto text = [](auto r) -> Result<std::string> {
    if (r) return fail(ErrorCode::kInternal, "no error");
    return r.error().text();
  };
  // The message quotes the number only when a number was expected but its value does not fit, as
  // with 1.5 or 9223372036854775808, which is one above the int64 maximum. A number in a string
  // field is just called number. For lists, the type is []string when the whole value is wrong and
  // string when an element is.
  const Case cases[] = {
      {text(get_string(v, "num", "Repository.repositories.name")),
       "json: cannot unmarshal number into Go struct field Repository.repositories.name of type string"},
      {text(get_string(v, "obj", "T.obj")),
       "json: cannot unmarshal object into Go struct field T.obj of type string"},
      {text(get_string(v, "t", "T.t")),
       "json: cannot unmarshal bool into Go struct field T.t of type string"},
      {text(get_int64(v, "str", "T.str")),
       "json: cannot unmarshal string into Go struct field T.str of type int64"},
      {text(get_int64(v, "flt", "Task.number")),
       "json: cannot unmarshal number 1.5 into Go struct field Task.number of type int64"},
      {text(get_int64(v, "big", "T.big")),
       "json: cannot unmarshal number 9223372036854775808 into Go struct field T.big of type int64"},
      {text(get_int64(v, "arr", "T.arr")),
       "json: cannot unmarshal array into Go struct field T.arr of type int64"},
      {text(get_bool(v, "num", "T.num")),
       "json: cannot unmarshal number into Go struct field T.num of type bool"},
      {text(get_string_list(v, "str", "T.labels")),
       "json: cannot unmarshal string into Go struct field T.labels of type []string"},
      {text(get_string_list(v, "arr", "T.labels")),
       "json: cannot unmarshal number into Go struct field T.labels of type string"},
      {text(get_string_list(v, "mixed", "T.labels")),
       "json: cannot unmarshal number into Go struct field T.labels of type string"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got.has_value()) << "expected an error, got none";
    EXPECT_EQ(*c.got, c.want);
  }
}

TEST(JsonFields, ReportTheFirstTypeErrorEvenWhenALaterMatchIsGood) {
  // Both keys match and are read in order. The 1 fails first, and that error stands although the
  // last match alone would have given "ok".
  const OrderedValue v = parsed(R"({"name":1,"Name":"ok"})");
  auto r = get_string(v, "name", "T.name");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: cannot unmarshal number into Go struct field T.name of type string");
}

TEST(JsonFields, NameTheGoTypeGivenForIntegers) {
  const OrderedValue v = parsed(R"({"hop_count":"3","n":2.5})");
  // The last argument changes only the type word in the message; without it the text says int64.
  EXPECT_EQ(get_int64(v, "hop_count", "Message.hop_count", "int").error().text(),
            "json: cannot unmarshal string into Go struct field Message.hop_count of type int");
  EXPECT_EQ(get_int64(v, "n", "Message.n", "int").error().text(),
            "json: cannot unmarshal number 2.5 into Go struct field Message.n of type int");
}

TEST(JsonFields, ReadTimesAsTimeDecodesItself) {
  const OrderedValue v =
      parsed(R"({"timestamp":"2024-01-02T03:04:05.5+01:00","n":5,"bad":"2024-02-30T00:00:00Z",)"
             R"("nil":null})");
  const Result<Timestamp> t = get_time(v, "TIMESTAMP");
  ASSERT_TRUE(t) << t.error().text();
  // 1704164645 is 03:04:05 taken as UTC. The +01:00 offset puts the instant an hour earlier, so
  // 3600 is subtracted, and the offset itself is kept in offset_seconds.
  EXPECT_EQ(t->unix_seconds, 1704164645 - 3600);
  EXPECT_EQ(t->nanos, 500000000);
  EXPECT_EQ(t->offset_seconds, 3600);
  EXPECT_TRUE(get_time(v, "missing").value().is_zero());
  EXPECT_TRUE(get_time(v, "nil").value().is_zero());
  // These messages carry no field path, which is why get_time, unlike the other getters, takes no
  // path argument.
  EXPECT_EQ(get_time(v, "n").error().text(), "Time.UnmarshalJSON: input is not a JSON string");
  EXPECT_EQ(get_time(v, "bad").error().text(), R"(parsing time "2024-02-30T00:00:00Z": day out of range)");
}

TEST(JsonFields, ReadMapsAsGoFillsThem) {
  const OrderedValue v = parsed(R"({"data":{"b":1,"a":{"x":[1]}},"DATA":{"c":true,"b":2},"n":null,)"
                                R"("s":"text","reset":{"a":1},"Reset":null})");
  const auto data = get_object(v, "data", "Message.data");
  ASSERT_TRUE(data) << data.error().text();
  // The two matching objects are merged, not replaced: "b" keeps its first place but takes the
  // later value 2, "a" survives, and "c" is added at the end.
  EXPECT_EQ(data->dump(), R"({"b":2,"a":{"x":[1]},"c":true})");
  // A missing member, a null and an object followed by a null all give null, which callers can
  // tell from an empty object.
  EXPECT_TRUE(get_object(v, "missing", "Message.missing").value().is_null());
  EXPECT_TRUE(get_object(v, "n", "Message.n").value().is_null());
  EXPECT_TRUE(get_object(v, "reset", "Message.reset").value().is_null());
  EXPECT_EQ(get_object(v, "s", "Message.s").error().text(),
            "json: cannot unmarshal string into Go struct field Message.s of type map[string]interface {}");
  EXPECT_EQ(get_object(v, "s", "T.s", "map[string]string").error().text(),
            "json: cannot unmarshal string into Go struct field T.s of type map[string]string");
}

TEST(JsonToValue, SortsKeysAndCopiesAnyAcceptedDepth) {
  const OrderedValue v =
      parsed(R"({"b":[1,-2,18446744073709551615,1.5,"s",true,null,{}],"a":{"z":1,"y":2}})");
  const Value sorted = to_value(v);
  // Sorting applies at each level, so "y" comes before "z" in the inner object as well, while
  // array elements keep their order.
  EXPECT_EQ(marshal(sorted), R"({"a":{"y":2,"z":1},"b":[1,-2,18446744073709551615,1.5,"s",true,null,{}]})");
  // to_value must build the same tree as the converting constructor.
  EXPECT_EQ(sorted, Value(v));
}

// Runs `work` on a thread with a small stack, where recursion over the deepest accepted
// input would overflow it.
template <class Work>
void on_small_stack(Work work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The size has to be set before pthread_create, because a thread's stack is fixed when it
  // starts.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // `work` travels through the void pointer.
  const auto run = [](void* arg) -> void* {
    (*static_cast<Work*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &work), 0);
  // The join has to come before the return: the thread uses `work`, a parameter of this function,
  // and the caller reads its results right afterwards.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JsonDepth, ReadingWritingCopyingAndRenderingNeverRecurse) {
  std::string deep;
  // Two levels per step, and one more for the object around it below.
  for (std::size_t i = 0; i < kMaxDepth / 2 - 1; ++i) deep += R"({"a":[)";
  for (std::size_t i = 0; i < kMaxDepth / 2 - 1; ++i) deep += "]}";
  // Only these counts leave the thread. They stay 0 if a parse fails, so the checks at the end
  // fail in place of an assertion inside the lambda.
  std::size_t written = 0;
  std::size_t rendered = 0;
  std::size_t members = 0;
  on_small_stack([&] {
    // The trees are also destroyed inside the lambda, so releasing them has to fit on the small
    // stack too.
    auto nested = parse_first(deep);
    if (!nested) return;
    const Value copy = to_value(*nested);
    written = marshal(copy).size();
    rendered = go_value(copy).size();
    auto wrapped = parse_first(R"({"d":)" + deep + "}");
    if (!wrapped) return;
    auto data = get_object(*wrapped, "d", "T.d");
    if (data) members = data->size();
  });
  // `deep` is already compact and each object has a single key, so writing it again must give the
  // same length.
  EXPECT_EQ(written, deep.size());
  // This is a loose lower bound. Each step renders as map[a:[ and ]], which is nine bytes for two
  // levels.
  EXPECT_GT(rendered, kMaxDepth);
  EXPECT_EQ(members, 1u);
}

TEST(JsonFields, NameJsonTypesAsGoDoes) {
  const OrderedValue v = parsed(R"(["s",1,1.5,true,[],{},null])");
  const std::string_view want[] = {"string", "number", "number", "bool", "array", "object", "null"};
  ASSERT_EQ(v.size(), std::size(want));
  // Integers and floats share the word number, whatever type the reader stored them as.
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(json_type_word(v[i]), want[i]);
}

// Random values of every JSON type, with strings that mix ASCII, escapes, HTML characters,
// line separators, well-formed multibyte text and stray bytes.
class ValueGenerator {
 public:
  explicit ValueGenerator(std::uint64_t seed) : rng_(seed) {}

  Value value(int depth) {
    // At depth 0 only kinds 0 to 5 are drawn, the scalars, which ends the recursion. Above that, 6
    // to 8 give arrays and 9 and 10 give objects, so 5 draws in 11 make a container.
    const int kind = static_cast<int>(below(depth > 0 ? 11 : 6));
    switch (kind) {
      case 0: return nullptr;
      case 1: return below(2) == 1;
      case 2: return static_cast<std::int64_t>(rng_());
      case 3: {
        double d = 0;
        do {
          // Copying random bits into a double reaches all magnitudes, subnormals included.
          // Patterns that mean NaN or infinity are drawn again.
          const std::uint64_t bits = rng_();
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        return d;
      }
      // A 32-bit integer divided by 8 is exact and has at most three decimals, such as 0.125. This
      // covers ordinary numbers, which random bit patterns seldom hit.
      case 4: return static_cast<double>(static_cast<std::int32_t>(rng_())) / 8.0;
      case 5: return text();
      case 6:
      case 7:
      case 8: {
        Value a = Value::array();
        for (std::uint64_t n = below(5); n > 0; --n) a.push_back(value(depth - 1));
        return a;
      }
      default: {
        Value o = Value::object();
        // The same key can be drawn twice, in which case the later value replaces the earlier one
        // and the object ends up with fewer members than `n`.
        for (std::uint64_t n = below(5); n > 0; --n) o[text()] = value(depth - 1);
        return o;
      }
    }
  }

  std::string text() {
    // No piece starts with a continuation byte, so the truncated \xe2\x82 stays ill-formed
    // whatever piece follows it. A new piece that does start with one could complete it.
    static constexpr std::string_view kPieces[] = {"a",
                                                   "Z",
                                                   " ",
                                                   "\"",
                                                   "\\",
                                                   "/",
                                                   "<",
                                                   ">",
                                                   "&",
                                                   "\n",
                                                   "\b",
                                                   "\x01",
                                                   "\x7f",
                                                   "\xc3\xa9",
                                                   "\xe2\x80\xa8",
                                                   "\xe2\x80\xa9",
                                                   "\xf0\x9f\x98\x80",
                                                   "\xff",
                                                   "\xe2\x82",
                                                   "\xed\xa0\x80",
                                                   "\xc0"};
    std::string out;
    // Zero to five pieces are joined, so both strings and object keys can be empty.
    for (std::uint64_t n = below(6); n > 0; --n) out += kPieces[below(std::size(kPieces))];
    return out;
  }

  // `n` must not be zero, as it is the divisor.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }

 private:
  // All draws come from this one engine, so adding or reordering a draw changes the later values
  // for the same seed.
  std::mt19937_64 rng_;
};

bool has_ill_formed_utf8(const Value& v) {
  const auto bad = [](const std::string& s) {
    std::string written;
    append_string(written, s);
    return written.find("\\ufffd") != std::string::npos;
  };
  if (v.is_string()) return bad(v.get<std::string>());
  if (!v.is_structured()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // The object test comes first because array elements have no key to ask for.
    if (v.is_object() && bad(it.key())) return true;
    if (has_ill_formed_utf8(it.value())) return true;
  }
  return false;
}

// One full pass: parse, convert to the sorted tree and write. If the text does not parse, the
// failure is recorded and an empty string is returned, so the caller's comparison fails as well.
std::string rewrite(std::string_view text) {
  auto v = parse_first(text);
  EXPECT_TRUE(v) << v.error().text() << " in " << text;
  return v ? marshal(Value(*v)) : std::string();
}

TEST(JsonRoundTrip, WrittenTextReadsBackToTheSameText) {
  ValueGenerator gen(20261221);
  for (int i = 0; i < 2000; ++i) {
    const Value v = gen.value(4);
    const std::string first = marshal(v);
    SCOPED_TRACE(first);
    const std::string second = rewrite(first);
    // Replaced bytes come back as U+FFFD itself, which is then written as it is.
    if (!has_ill_formed_utf8(v)) {
      EXPECT_EQ(second, first);
    }
    // From the second text on nothing may change, not even for strings that had bad bytes, since
    // those are real U+FFFD characters by then.
    EXPECT_EQ(rewrite(second), second);
  }
}

TEST(JsonRoundTrip, MutatedTextNeverBreaksTheReader) {
  ValueGenerator gen(7);
  for (int i = 0; i < 3000; ++i) {
    std::string text = marshal(gen.value(3));
    // One to four edits are made. Erasing can empty a short text such as 0, and the loop then
    // stops, because below() cannot take a size of zero.
    for (std::uint64_t n = gen.below(4) + 1; n > 0 && !text.empty(); --n) {
      const std::size_t at = gen.below(text.size());
      switch (gen.below(3)) {
        case 0: text[at] = static_cast<char>(gen.below(256)); break;
        case 1: text.erase(at, 1); break;
        // The literal has 13 characters, so index 13 is its terminating NUL and a NUL byte can be
        // inserted too.
        default: text.insert(at, 1, "{}[]\",:0-.e\\u"[gen.below(14)]);
      }
    }
    SCOPED_TRACE(text);
    auto v = parse_first(text);
    if (!v) {
      // A refusal is a valid outcome for mutated text, as long as it comes with a message.
      EXPECT_FALSE(v.error().text().empty());
      continue;
    }
    // The result is not compared with `text`, which may hold trailing bytes, spaces or repeated
    // keys that the first pass drops. Only what was written once has to stay the same.
    const std::string once = marshal(Value(*v));
    EXPECT_EQ(rewrite(once), once);
  }
}

}  // namespace
}  // namespace vrek::core::json
