// fuzz/fuzz_target.hpp: what every fuzz target shares. A target is a plain function
// `int name(vrek::fuzz::Input)` in namespace vrek::fuzz; VREK_FUZZ_ENTRY(name) turns it into
// libFuzzer's entry point, unless VREK_FUZZ_NO_ENTRY is defined (the replay test links every
// target into one binary and calls them by name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

namespace vrek::fuzz {

using Input = std::span<const std::byte>;

inline Input as_input(const std::uint8_t* data, std::size_t size) noexcept {
  if (size == 0) return {};
  return {reinterpret_cast<const std::byte*>(data), size};  // NOLINT: libFuzzer hands bytes
}

inline std::string_view as_text(Input in) noexcept {
  if (in.empty()) return {};
  return {reinterpret_cast<const char*>(in.data()), in.size()};  // NOLINT: same bytes as text
}

// Called when an input breaks a property that a target checks. Unset, the target names the
// property on standard error and traps, which libFuzzer records as a crash with the input
// saved; the replay test sets a handler that reports the input and unwinds back to the test.
using FailureHandler = void (*)(std::string_view target, std::string_view property);
inline FailureHandler failure_handler = nullptr;

[[noreturn]] inline void fail(std::string_view target, std::string_view property) {
  if (failure_handler != nullptr) failure_handler(target, property);
  std::fprintf(stderr, "fuzz target %.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
               static_cast<int>(property.size()), property.data());
  __builtin_trap();
}

inline void check(bool holds, std::string_view target, std::string_view property) {
  if (!holds) fail(target, property);
}

}  // namespace vrek::fuzz

#ifdef VREK_FUZZ_NO_ENTRY
#define VREK_FUZZ_ENTRY(target)
#else
#define VREK_FUZZ_ENTRY(target)                                                       \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return ::vrek::fuzz::target(::vrek::fuzz::as_input(data, size));                  \
  }
#endif
