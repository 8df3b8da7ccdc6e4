// test/support/sanitizers.hpp: what a sanitizer build (VREK_SANITIZE) changes for tests that
// measure time or memory.
#pragma once

namespace vrek::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Sanitized code runs several times slower (ThreadSanitizer up to 15 times on a busy machine):
// bounds of waits for work to finish are multiplied by this.
inline constexpr int kSlowdown = kSanitized ? 5 : 1;

// Resident memory tells what the code holds only without a sanitizer: shadow memory, redzones
// and AddressSanitizer's quarantine of freed blocks count in it too.
inline constexpr bool kResidentMemoryIsMeaningful = !kSanitized;

}  // namespace vrek::testing
