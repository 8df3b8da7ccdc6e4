// test/messaging/message_test.cpp: the envelope's exact JSON, its lenient decoding with the
// decoder's error texts, and the one-line rendering of peer data.
#include "messaging/message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vrek::messaging {
namespace {

using core::json::Value;

// Used as plain text for the sender. Other cases pass an empty string or "p" in the same field, so
// nothing here depends on it parsing as a peer ID.
constexpr const char* kPeer = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";

// unix_seconds fixes the instant, and offset_seconds only shifts the wall clock that gets printed.
// With 1766300000, offset 0 prints 06:53:20Z and offset 3600 prints 07:53:20+01:00.
core::Timestamp at(std::int64_t unix_seconds, std::int32_t nanos, std::int32_t offset_seconds) {
  core::Timestamp t;
  t.unix_seconds = unix_seconds;
  t.nanos = nanos;
  t.offset_seconds = offset_seconds;
  return t;
}

// Shared by the encode, round-trip and render tests, so a change here means changing the literal
// text expected in two of them. The keys are deliberately unsorted, node_id holds angle brackets
// that encode escapes and render_data leaves alone, and the timestamp is an integer that decoding
// turns into a double.
Value capability_data() {
  return Value{{"node_id", "<peer.ID 12*kSCVe2>"},
               {"capabilities", {"task-coordination", "meta-discussion", "ollama-reasoning"}},
               {"models", {"phi3", "llama3.1"}},
               {"version", "0.2.0"},
               {"timestamp", 1766300000}};
}

// The comparison is on the whole string, so key order counts. Envelope keys keep a fixed order,
// while keys inside data are sorted at every depth: the last case gives z before a, and b before a
// within z, and both pairs come out reversed.
TEST(MessageEncode, WritesKeysInOrderWithEscapesSortedDataAndNoHopCount) {
  struct Case {
    const char* name;
    Message m;
    std::string want;
  };
  const Case cases[] = {
      {"announcement, fraction with trailing zeros dropped, positive offset",
       Message{"capability_broadcast", kPeer, at(1766300000, 123456000, 3600), capability_data(), 0},
       std::string(R"({"type":"capability_broadcast","from":")") + kPeer +
           R"(","timestamp":"2025-12-21T07:53:20.123456+01:00","data":{"capabilities":["task-coordination",)"
           R"("meta-discussion","ollama-reasoning"],"models":["phi3","llama3.1"],)"
           R"("node_id":"\u003cpeer.ID 12*kSCVe2\u003e","timestamp":1766300000,"version":"0.2.0"}})"},
      {"no data, whole second in UTC", Message{"meta_discussion", kPeer, at(1766300000, 0, 0), nullptr, 0},
       std::string(R"({"type":"meta_discussion","from":")") + kPeer +
           R"(","timestamp":"2025-12-21T06:53:20Z","data":null})"},
      {"nine digits, India offset, empty data object",
       Message{"x", "", at(1766300000, 1, 19800), Value::object(), 0},
       R"({"type":"x","from":"","timestamp":"2025-12-21T12:23:20.000000001+05:30","data":{}})"},
      {"hop count written only when set", Message{"x", "", at(1766300000, 0, -19800), nullptr, 3},
       R"({"type":"x","from":"","timestamp":"2025-12-21T01:23:20-05:30","data":null,"hop_count":3})"},
      {"html characters, line separators and invalid UTF-8 in type and nested data",
       Message{"a<b>&c\u2028d\u2029", "", at(1766300000, 0, 0),
               Value{{"z", Value{{"b", "\xff"}, {"a", "x&y"}}}, {"a", Value::array()}}, 0},
       R"({"type":"a\u003cb\u003e\u0026c\u2028d\u2029","from":"","timestamp":"2025-12-21T06:53:20Z",)"
       R"("data":{"a":[],"z":{"a":"x\u0026y","b":"\ufffd"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = encode(c.m);
    // Stops the test here, because reading *got below needs a value. The comparison after it only
    // records a failure, so the remaining cases still run.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(MessageEncode, FailsOnWhatJsonCannotCarry) {
  struct Case {
    const char* name;
    Message m;
    // The exact error text, or empty when encoding has to succeed.
    std::string want;
  };
  // The data cases use the epoch as their time, which is valid, so only the data can cause the
  // error. 253402300800 is 10000-01-01T00:00:00Z, one second past the last year that can be
  // written. The default Timestamp marks the other end: year 1 is still within range and must
  // encode.
  const Case cases[] = {
      {"not finite", Message{"x", "", at(0, 0, 0), Value{{"n", std::nan("")}}, 0},
       "json: unsupported value: NaN"},
      {"infinite deep inside",
       Message{"x", "", at(0, 0, 0), Value{{"a", {1, Value{{"b", std::numeric_limits<double>::infinity()}}}}},
               0},
       "json: unsupported value: +Inf"},
      {"data not an object", Message{"x", "", at(0, 0, 0), Value::array({1}), 0},
       "json: data is not a JSON object"},
      {"year 10000", Message{"x", "", at(253402300800, 0, 0), nullptr, 0},
       "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range "
       "[0,9999]"},
      {"Go's zero time is year 1", Message{"x", "", core::Timestamp{}, nullptr, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = encode(c.m);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().text();
      continue;
    }
    // If encoding succeeds unexpectedly, the failure message shows the JSON it produced.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Sends one message through encode and then decode. All nine fraction digits are in use, so a loss
// of precision in the text would change the time. A hop count of 0 is left out of the JSON and has
// to come back as 0.
TEST(MessageDecode, ReadsWhatEncodeWritesWithNumbersAsDoubles) {
  Message sent{"capability_broadcast", kPeer, at(1766300000, 123456789, -19800), capability_data(), 0};
  auto text = encode(sent);
  ASSERT_TRUE(text.has_value());
  auto got = decode(*text);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Type, sent.Type);
  EXPECT_EQ(got->From, sent.From);
  EXPECT_EQ(got->Timestamp, sent.Timestamp);
  EXPECT_EQ(got->HopCount, 0);
  // Asserted first so that the lookups below act on a key that exists.
  ASSERT_TRUE(got->Data.contains("timestamp"));
  // The kind is checked as well as the value, since the number went in as an integer and only its
  // kind shows the conversion.
  EXPECT_TRUE(got->Data["timestamp"].is_number_float());
  EXPECT_EQ(got->Data["timestamp"].get<double>(), 1766300000.0);
  EXPECT_EQ(got->Data["capabilities"], sent.Data["capabilities"]);
}

// Envelope keys match in any letter case, unknown keys are skipped whatever they hold, and a
// missing timestamp leaves the zero time.
TEST(MessageDecode, IsLenientAboutKeysAndStrictAboutTypes) {
  auto got = decode(R"({"TYPE":"hello","From":"p","unknown":[1,{"x":2}],"hop_count":3,)"
                    R"("data":{"n":{"deep":[7,-2,18446744073709551615]},"t":true,"nil":null}})");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Type, "hello");
  EXPECT_EQ(got->From, "p");
  EXPECT_TRUE(got->Timestamp.is_zero());
  EXPECT_EQ(got->HopCount, 3);
  const Value& deep = got->Data["n"]["deep"];
  for (const auto& n : deep) EXPECT_TRUE(n.is_number_float()) << n;
  // 18446744073709551615 is 2^64-1, which a double cannot hold. Both sides round to 2^64, so the
  // equality shows the nearest double was taken, not that the digits survived.
  EXPECT_EQ(deep[2].get<double>(), 18446744073709551615.0);
  EXPECT_TRUE(got->Data["nil"].is_null());

  // A repeated key takes the later value, as a Go map and struct do.
  auto repeated = decode(R"({"type":"a","Type":"b","data":{"k":1},"DATA":{"j":2}})");
  ASSERT_TRUE(repeated.has_value()) << repeated.error().text();
  EXPECT_EQ(repeated->Type, "b");
  // The two data objects are merged: k from the first survives beside j from the second. The type,
  // a plain string, is simply overwritten.
  EXPECT_EQ(render_data(repeated->Data), "map[j:2 k:1]");

  // JSON null as the whole payload is an empty envelope, as Go's Unmarshal leaves it.
  auto null_payload = decode("null");
  ASSERT_TRUE(null_payload.has_value());
  EXPECT_EQ(null_payload->Type, "");
  EXPECT_TRUE(null_payload->Data.is_null());
}

TEST(MessageDecode, FailsWithTheDecodersText) {
  struct Case {
    const char* input;
    const char* want;
  };
  // Broken, truncated or trailing text gives a syntax error, and well-formed JSON of the wrong
  // kind names the field and the type it wanted. A fractional hop count also quotes the number
  // itself, 1.5, which the message for a numeric type does not.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {R"({"type":)", "unexpected end of JSON input"},
      {"hello", "invalid character 'h' looking for beginning of value"},
      {R"({"type":"a"} x)", "invalid character 'x' after top-level value"},
      {R"({"type":"a"}{})", "invalid character '{' after top-level value"},
      {"[1]", "json: cannot unmarshal array into Go value of type pubsub.Message"},
      {R"("text")", "json: cannot unmarshal string into Go value of type pubsub.Message"},
      {R"({"type":1})",
       "json: cannot unmarshal number into Go struct field Message.type of type pubsub.MessageType"},
      {R"({"from":{"a":1}})",
       "json: cannot unmarshal object into Go struct field Message.from of type string"},
      {R"({"timestamp":5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"timestamp":["2025-12-21T06:53:20Z"]})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"timestamp":"yesterday"})",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"({"data":[1]})",
       "json: cannot unmarshal array into Go struct field Message.data of type map[string]interface {}"},
      {R"({"data":"x"})",
       "json: cannot unmarshal string into Go struct field Message.data of type map[string]interface {}"},
      {R"({"hop_count":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Message.hop_count of type int"},
      {R"({"hop_count":"3"})",
       "json: cannot unmarshal string into Go struct field Message.hop_count of type int"},
      {R"({"hop_count":[3]})",
       "json: cannot unmarshal array into Go struct field Message.hop_count of type int"},
      // The first wrong type in the text is reported, not the first field of the record...
      {R"({"hop_count":"x","type":1})",
       "json: cannot unmarshal string into Go struct field Message.hop_count of type int"},
      // ...but a time that cannot read itself stops the decoder wherever it comes.
      {R"({"type":1,"timestamp":2})", "Time.UnmarshalJSON: input is not a JSON string"},
  };
  for (const auto& c : cases) {
    // These cases have no name, so the input itself identifies a failure.
    SCOPED_TRACE(c.input);
    auto got = decode(c.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(MessageRender, PrintsDataAsGoPrintsAMap) {
  struct Case {
    const char* name;
    Value data;
    const char* want;
  };
  // Numbers switch to exponent form at 1000000 and below 0.0001: 999999 and 0.0001 print plainly,
  // while 1000000 becomes 1e+06 and 0.00001 becomes 1e-05. This holds for integers too, so
  // 1766300000 prints as 1.7663e+09 whether or not it has been through decode. Null data and an
  // empty object look the same here, unlike in encode.
  const Case cases[] = {
      {"no data", nullptr, "map[]"},
      {"empty object", Value::object(), "map[]"},
      {"announcement with its Unix seconds in exponent form", capability_data(),
       "map[capabilities:[task-coordination meta-discussion ollama-reasoning] models:[phi3 llama3.1] "
       "node_id:<peer.ID 12*kSCVe2> timestamp:1.7663e+09 version:0.2.0]"},
      {"nesting, booleans, null, number forms",
       Value{{"m", Value{{"b", false}, {"a", true}}},
             {"l", {nullptr, 999999, 1000000, 0.0001, 0.00001, -2.5, Value::array()}}},
       "map[l:[<nil> 999999 1e+06 0.0001 1e-05 -2.5 []] m:map[a:true b:false]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_data(c.data), c.want);
  }
}

TEST(MessageRender, PeerTextCannotBreakTheLineOrDriveTheTerminal) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"a forged second line", "ok\n🐝 Vrek [capability_broadcast] from <peer.ID 12*AAAAAA>: map[]",
       "ok\\n🐝 Vrek [capability_broadcast] from <peer.ID 12*AAAAAA>: map[]"},
      {"carriage return, tab, NUL, DEL", std::string("a\rb\tc\0d\x7f", 8), "a\\rb\\tc\\x00d\\x7f"},
      {"ANSI escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"C1 CSI and NEL", "\u009b31m\u0085", "\\u009b31m\\u0085"},
      {"line and paragraph separators", "a\u2028b\u2029", "a\\u2028b\\u2029"},
      {"ordinary text, backslashes and other scripts stay", "C:\\tmp ünïcode 日本 \u00a0 \u2027",
       "C:\\tmp ünïcode 日本 \u00a0 \u2027"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_controls(c.text), c.want);
    // The same holds inside rendered data, for keys and values alike.
    EXPECT_EQ(render_data(Value{{"k", c.text}}), "map[k:" + c.want + "]");
    // Keys come from the peer as well, so escaping values alone would still let a key break the
    // line.
    EXPECT_EQ(render_data(Value{{c.text, 1}}), "map[" + c.want + ":1]");
  }
  // Received data goes through the same path: escapes in the JSON become escaped again.
  auto got = decode(R"({"data":{"t":"x\ny\u001b[0m\u2028"}})");
  ASSERT_TRUE(got.has_value());
  // The input is a raw literal, so its escapes are JSON's: decode turns them into a real newline,
  // ESC and U+2028, and render_data has to escape those again.
  EXPECT_EQ(render_data(got->Data), "map[t:x\\ny\\x1b[0m\\u2028]");
}

}  // namespace
}  // namespace vrek::messaging
