// bench/pubsub/resident.hpp: the resident set size of this process, for the benches' figures.
#pragma once

#include <fstream>
#include <string>

namespace vrek::bench {

// VmRSS of /proc/self/status in bytes (0 when it cannot be read).
inline long resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  return 0;
}

}  // namespace vrek::bench
