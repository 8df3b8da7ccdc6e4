// fuzz/core/json_fuzz.cpp: the lenient JSON reader and the record-field readers on what it
// reads. Whatever it reads, written back and read again, writes the same text (the writer's
// output is a fixed point of the reader); every key of an object is found by find_field.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../fuzz_target.hpp"
#include "core/json.hpp"

namespace vrek::fuzz {
namespace {

constexpr std::string_view kTarget = "json";

// Runs every typed reader on `object` for `name`; they may fail, they must not crash.
void read_fields(const core::json::OrderedValue& object, std::string_view name) {
  namespace json = core::json;
  (void)json::get_string(object, name, "Record.field");
  (void)json::get_int64(object, name, "Record.field");
  (void)json::get_int64(object, name, "Record.field", "int");
  (void)json::get_bool(object, name, "Record.field");
  (void)json::get_string_list(object, name, "Record.field");
  (void)json::get_object(object, name, "Record.field");
  (void)json::get_time(object, name);
}

void read_record(const core::json::OrderedValue& object) {
  if (!object.is_object()) return;
  for (std::string_view name : {"id", "type", "timestamp", "data", "labels", "name", "ID"})
    read_fields(object, name);
  std::size_t n = 0;
  for (const auto& [key, value] : object.items()) {
    if (++n > 16) break;
    check(core::json::find_field(object, key) != nullptr, kTarget, "find_field misses a key of the object");
    read_fields(object, key);
    (void)core::json::json_type_word(value);
  }
}

}  // namespace

int json(Input in) {
  namespace json = core::json;
  auto v = json::parse_first(as_text(in));
  if (!v) return 0;
  read_record(*v);
  if (v->is_array()) {
    std::size_t n = 0;
    for (const auto& element : *v) {
      if (++n > 16) break;
      read_record(element);
    }
  }
  const std::string once = json::marshal(json::to_value(*v));
  (void)json::marshal_checked(json::to_value(*v));
  auto again = json::parse_first(once);
  check(again.has_value(), kTarget, "the writer's output does not read back");
  check(json::marshal(json::to_value(*again)) == once, kTarget,
        "writing what was read back changes the text");
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(json)
