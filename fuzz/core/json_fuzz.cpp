// fuzz/core/json_fuzz.cpp: the lenient JSON reader; whatever it reads, written back and read
// again, writes the same text (the writer's output is a fixed point of the reader).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = vrek::core::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);  // NOLINT: byte view
  auto v = json::parse_first(text);
  if (!v) return 0;
  const std::string once = json::marshal(json::Value(*v));
  auto again = json::parse_first(once);
  if (!again || json::marshal(json::Value(*again)) != once) __builtin_trap();
  return 0;
}
