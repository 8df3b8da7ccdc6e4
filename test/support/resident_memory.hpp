// test/support/resident_memory.hpp: the process's resident memory, for hostile-peer tests that
// assert a peer cannot make us hold memory.
#pragma once

#include <cstdio>

#include "support/sanitizers.hpp"

namespace vrek::testing {

// VmRSS of this process in KiB, or -1 when /proc cannot be read. Compare it only where
// kResidentMemoryIsMeaningful.
inline long resident_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

}  // namespace vrek::testing
