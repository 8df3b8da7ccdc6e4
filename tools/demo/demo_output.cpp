// tools/demo/demo_output.cpp: whole lines on standard output under one lock.
#include "demo_output.hpp"

#include <cstdio>
#include <mutex>

namespace vrek::demo {

void line(std::string_view text) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace vrek::demo
