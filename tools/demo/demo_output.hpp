// tools/demo/demo_output.hpp: one whole line at a time on standard output, flushed, from any
// thread of the stand-ins.
#pragma once

#include <string_view>

namespace vrek::demo {

void line(std::string_view text);

}  // namespace vrek::demo
