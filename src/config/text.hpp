// config/text.hpp: Unicode white-space trimming and splitting, as Go's strings package does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrek::config {

// `text` without leading and trailing Unicode White_Space characters (ASCII \t \n \v \f \r
// and space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), decoded as UTF-8. Invalid UTF-8 is not white space and stops the trimming.
std::string_view trim_space(std::string_view text);

// Every piece between occurrences of `separator` (not empty), empty pieces kept: "a,,b" gives
// three pieces, "," two empty ones and "" one empty one.
std::vector<std::string> split_all(std::string_view text, char separator);

}  // namespace vrek::config
