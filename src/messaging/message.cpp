// messaging/message.cpp: the envelope's JSON in the form Go's encoding/json gives a
// struct { type, from, timestamp, data map[string]interface{}, hop_count,omitempty }.
#include "messaging/message.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "core/gofmt.hpp"

namespace vrek::messaging {
namespace {

using core::ErrorCode;
using core::json::OrderedValue;
using core::json::Value;

// The first and last instants whose local year has four digits, as time.Time.MarshalJSON
// requires: 0000-01-01T00:00:00 and 10000-01-01T00:00:00.
constexpr std::int64_t kYearZeroSeconds = -62167219200;
constexpr std::int64_t kYear10000Seconds = 253402300800;

// The envelope's fields by their JSON names, with the Go types the decoder names in errors.
enum class Field { kType, kFrom, kTimestamp, kData, kHopCount };
struct FieldInfo {
  Field field;
  std::string_view name;
  std::string_view where;
  std::string_view go_type;
};
constexpr std::array<FieldInfo, 5> kFields{{
    {Field::kType, "type", "Message.type", "pubsub.MessageType"},
    {Field::kFrom, "from", "Message.from", "string"},
    {Field::kTimestamp, "timestamp", "Message.timestamp", "time.Time"},
    {Field::kData, "data", "Message.data", "map[string]interface {}"},
    {Field::kHopCount, "hop_count", "Message.hop_count", "int"},
}};

// Which field a member key fills, by the decoder's own matching (exact, else case-folded).
const FieldInfo* field_of(const std::string& key) {
  OrderedValue probe = OrderedValue::object();
  probe[key] = nullptr;
  for (const FieldInfo& info : kFields) {
    if (core::json::find_field(probe, info.name) != nullptr) return &info;
  }
  return nullptr;
}

core::Error not_a_time_string() {
  return core::Error(ErrorCode::kInvalidArgument, "Time.UnmarshalJSON: input is not a JSON string");
}

// The error Go's decoder reports for `object`, if any. It walks the members in text order: a
// value of the wrong type is remembered (the first one is reported) and decoding goes on,
// while a failing time.Time, which decodes itself, ends decoding at once.
std::optional<core::Error> first_decode_error(const OrderedValue& object) {
  std::optional<core::Error> saved;
  for (const auto& [key, value] : object.items()) {
    const FieldInfo* info = field_of(key);
    if (info == nullptr) continue;
    // Containers are of the wrong type for every field but data; scalars go through the
    // typed readers in a one-member object, which give the exact texts.
    if (value.is_structured() && info->field != Field::kData) {
      if (info->field == Field::kTimestamp) return not_a_time_string();
      if (!saved) saved = core::json::type_error(value, info->where, info->go_type);
      continue;
    }
    OrderedValue single = OrderedValue::object();
    single[key] = value.is_structured() ? OrderedValue() : value;
    switch (info->field) {
      case Field::kTimestamp:
        if (auto t = core::json::get_time(single, key); !t) return std::move(t).error();
        break;
      case Field::kType:
      case Field::kFrom:
        if (!value.is_string() && !value.is_null() && !saved)
          saved = core::json::type_error(value, info->where, info->go_type);
        break;
      case Field::kHopCount:
        if (auto n = core::json::get_int64(single, key, info->where, info->go_type); !n && !saved)
          saved = n.error();
        break;
      case Field::kData:
        if (!value.is_object() && !value.is_null() && !saved)
          saved = core::json::type_error(value, info->where, info->go_type);
        break;
    }
  }
  return saved;
}

// Go decodes every JSON number into interface{} as float64.
void numbers_to_doubles(Value& root) {
  std::vector<Value*> pending{&root};
  while (!pending.empty()) {
    Value* v = pending.back();
    pending.pop_back();
    if (v->is_number_integer()) {
      *v = v->is_number_unsigned() ? static_cast<double>(v->get<std::uint64_t>())
                                   : static_cast<double>(v->get<std::int64_t>());
    } else if (v->is_structured()) {
      for (auto& child : *v) pending.push_back(&child);
    }
  }
}

constexpr std::string_view kHex = "0123456789abcdef";

void append_escaped_byte(std::string& out, unsigned char b) {
  switch (b) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

}  // namespace

core::Result<std::string> encode(const Message& m) {
  if (!m.Data.is_null() && !m.Data.is_object()) {
    return core::fail(ErrorCode::kInvalidArgument, "json: data is not a JSON object");
  }
  const std::int64_t local = m.Timestamp.unix_seconds + m.Timestamp.offset_seconds;
  if (local < kYearZeroSeconds || local >= kYear10000Seconds) {
    return core::fail(ErrorCode::kInvalidArgument,
                      "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
                      "of range [0,9999]");
  }
  auto data = core::json::marshal_checked(m.Data);
  if (!data) return std::unexpected(std::move(data).error());
  core::json::ObjectWriter out;
  out.field("type", m.Type).field("from", m.From).field("timestamp", core::format_rfc3339_nano(m.Timestamp));
  out.raw_field("data", *data);
  if (m.HopCount != 0) out.field("hop_count", m.HopCount);
  return std::move(out).finish();
}

core::Result<Message> decode(std::string_view bytes) {
  auto parsed = core::json::parse_whole(bytes);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const OrderedValue& v = *parsed;
  Message m;
  if (v.is_null()) return m;  // Go leaves the record as it was
  if (!v.is_object()) {
    return core::fail(ErrorCode::kInvalidArgument, "json: cannot unmarshal " +
                                                       std::string(core::json::json_type_word(v)) +
                                                       " into Go value of type pubsub.Message");
  }
  if (auto e = first_decode_error(v)) return std::unexpected(std::move(*e));
  // Every member has the right type now; the readers apply repeated keys as Go does.
  m.Type = core::json::get_string(v, "type", "Message.type").value_or("");
  m.From = core::json::get_string(v, "from", "Message.from").value_or("");
  m.Timestamp = core::json::get_time(v, "timestamp").value_or(core::Timestamp{});
  m.HopCount = core::json::get_int64(v, "hop_count", "Message.hop_count", "int").value_or(0);
  auto data = core::json::get_object(v, "data", "Message.data");
  if (data && !data->is_null()) {
    m.Data = core::json::to_value(*data);
    numbers_to_doubles(m.Data);
  }
  return m;
}

std::string render_data(const Value& data) {
  // A nil map prints as an empty one.
  if (data.is_null()) return "map[]";
  return escape_controls(core::go_value(data));
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      append_escaped_byte(out, b);
      continue;
    }
    // C1 controls U+0080..U+009F are C2 80..C2 9F; U+2028 and U+2029 are E2 80 A8 / A9.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += "\\u00";
        out += kHex[next >> 4];
        out += kHex[next & 0xF];
        ++i;
        continue;
      }
    }
    if (b == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(b);
  }
  return out;
}

}  // namespace vrek::messaging
