// config/yaml_decode.hpp: applies a YAML document onto a filled Config.
#pragma once

#include <string_view>

#include "config/config.hpp"
#include "core/error.hpp"

namespace vrek::config {

// Decodes `document` onto `config` by the file-format rules: keys left out keep their value,
// an empty or null value empties its field (a null section empties the section, a null
// document the whole record), lists replace, unknown keys are ignored, an empty or
// comment-only document changes nothing. Scalars resolve by YAML 1.1 (booleans
// y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF). A text
// field takes any scalar as written. Durations are Go duration text or integer nanoseconds.
// Only the first document of a stream is read.
//
// Errors are InvalidArgument in Go's yaml shape: syntax errors "yaml: line N: ...", type
// errors collected as "yaml: unmarshal errors:\n  line N: cannot unmarshal !!str `abc` into
// int64" (one line per error). On error `config` may be partly written; callers decode onto
// a copy.
core::Status decode_yaml(std::string_view document, Config& config);

}  // namespace vrek::config
