// fuzz/core/rfc3339_fuzz.cpp: the RFC 3339 reader; every accepted text formats to a text that
// reads back to the same instant and offset.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = vrek::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);  // NOLINT: byte view
  auto t = core::parse_rfc3339(text);
  if (!t) return 0;
  auto again = core::parse_rfc3339(core::format_rfc3339_nano(*t));
  if (!again || !(*again == *t)) __builtin_trap();
  return 0;
}
