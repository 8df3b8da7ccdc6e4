// core/gofmt.hpp: Go's %v rendering of JSON-decoded values, numbers and string lists.
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"

namespace vrek::core {

// strconv.FormatFloat(f, 'g', -1, 64) as fmt's %v uses it: the shortest text that reads back
// as `f`, in exponent form from 1e6 up and below 1e-4, with at least two exponent digits
// (1e+06, 1.7663e+09, 1e-05).
std::string go_float(double f);

// strconv.FormatFloat(f, format, -1, 64) for format 'e', 'f' or 'g': the shortest digits that
// read back as `f`, laid out as Go lays them out ("1e+21", "0.000001", "1e-07"; NaN, +Inf, -Inf).
std::string go_format_float(double f, char format);

// %v of a value decoded by Go's encoding/json into interface{}: maps as "map[k:v k2:v2]"
// with keys sorted, arrays as "[a b]", strings bare, numbers as float64, true/false, and
// null as "<nil>".
std::string go_value(const json::Value& v);
std::string go_value(const json::OrderedValue& v);

// %v of a []string: "[a b c]"; an empty list is "[]".
std::string go_string_list(const std::vector<std::string>& items);

}  // namespace vrek::core
