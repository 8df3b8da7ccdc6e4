// core/json.hpp: JSON text as Go's encoding/json writes and reads it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"

namespace vrek::core::json {

// A JSON value whose object members are kept in ascending byte order of their keys, which is
// the order Go's encoder writes map keys in.
using Value = nlohmann::json;
// A JSON value whose object members keep the order of the text they were read from.
using OrderedValue = nlohmann::ordered_json;

struct WriteOptions {
  // Write < > & inside strings as \u003c \u003e \u0026 (Go's default). U+2028 and U+2029 are
  // always escaped, and invalid UTF-8 always becomes U+FFFD.
  bool escape_html = true;
};

// Appends `s` as a JSON string literal, quotes included.
void append_string(std::string& out, std::string_view s, WriteOptions options = {});
// Appends `v` in compact form; objects with their keys in ascending byte order.
void append_value(std::string& out, const Value& v, WriteOptions options = {});
std::string marshal(const Value& v, WriteOptions options = {});
// As json.Marshal: fails with "json: unsupported value: NaN" (or +Inf, -Inf) when a number
// is not finite, where marshal() would write null in its place.
Result<std::string> marshal_checked(const Value& v, WriteOptions options = {});

// Writes one JSON object whose keys come in the order the caller adds them, as Go writes a
// struct's fields.
class ObjectWriter {
 public:
  explicit ObjectWriter(WriteOptions options = {}) : options_(options) { out_ += '{'; }
  ObjectWriter& field(std::string_view key, const Value& value);
  // Adds a value that is already JSON text (a nested object written by another writer).
  ObjectWriter& raw_field(std::string_view key, std::string_view json_text);
  std::string finish() &&;

 private:
  void key(std::string_view key);
  WriteOptions options_;
  std::string out_;
  bool first_ = true;
};

// The deepest nesting accepted when reading; deeper input fails instead of recursing.
inline constexpr std::size_t kMaxDepth = 10000;

// Reads the first JSON value of `text` and ignores whatever follows it, as Go's
// json.NewDecoder(body).Decode does. Invalid UTF-8 inside strings becomes U+FFFD, integers
// that fit int64 (or else uint64) are kept exact, other numbers are doubles ("-0" too).
// Errors: InvalidArgument, with Go's texts ("EOF" for empty input, "unexpected EOF",
// "invalid character 'x' looking for beginning of value", "invalid character '[' exceeded
// max depth").
Result<OrderedValue> parse_first(std::string_view text);
// Reads `text` as exactly one JSON value, as Go's json.Unmarshal does: white space may follow
// the value, anything else fails with "invalid character 'x' after top-level value"; empty or
// truncated input fails with "unexpected end of JSON input". Otherwise as parse_first.
Result<OrderedValue> parse_whole(std::string_view text);

// Lenient field access in Go's style for decoding into a record: the member whose key
// matches `name` exactly or without regard to case; when several match, the last one in the
// text wins. nullptr when absent.
const OrderedValue* find_field(const OrderedValue& object, std::string_view name);

// Typed reads of a field for record decoding. An absent field gives the zero value; every
// matching member is applied in text order, as Go's decoder does: JSON null leaves a string,
// number or bool as it was and empties a list, and a value of another JSON type fails with
// Go's text, "json: cannot unmarshal <json type> into Go struct field <record>.<path> of type
// <go type>". `where` is that "<record>.<path>": Go names the innermost record type and the
// whole path of keys from the top, e.g. "Label.labels.name" for an issue's label name. A
// number that is not an integer in range fails as "... unmarshal number 1.5 into ...".
Result<std::string> get_string(const OrderedValue& object, std::string_view name, std::string_view where);
// `go_type` names the record field's type in errors ("int64", or "int" for a Go int field).
Result<std::int64_t> get_int64(const OrderedValue& object, std::string_view name, std::string_view where,
                               std::string_view go_type = "int64");
Result<bool> get_bool(const OrderedValue& object, std::string_view name, std::string_view where);
Result<std::vector<std::string>> get_string_list(const OrderedValue& object, std::string_view name,
                                                 std::string_view where);
// A map field (Go's map[string]interface{} unless `go_type` says otherwise): absent gives a
// JSON null (Go's nil map, which %v shows as "map[]"), a null member resets it to null, each
// object member is merged into it (later keys win, as Go fills an existing map), another type
// fails with type_error().
Result<OrderedValue> get_object(const OrderedValue& object, std::string_view name, std::string_view where,
                                std::string_view go_type = "map[string]interface {}");
// A time field as time.Time decodes itself: absent or null gives the zero Timestamp; a value
// that is not a JSON string fails with "Time.UnmarshalJSON: input is not a JSON string"; a
// string that is not strict RFC 3339 fails with parse_rfc3339's error.
Result<Timestamp> get_time(const OrderedValue& object, std::string_view name);

// The same value with its object members in ascending byte order of their keys; copies
// without recursion, so any depth parse_first accepts is safe.
Value to_value(const OrderedValue& v);

// The JSON type word Go names in its unmarshal errors: "string", "number", "bool", "array",
// "object", "null".
std::string_view json_type_word(const OrderedValue& v);
// "json: cannot unmarshal <json type of v> into Go struct field <where> of type <go_type>".
Error type_error(const OrderedValue& v, std::string_view where, std::string_view go_type);

}  // namespace vrek::core::json
