// config/file.hpp: whole-file reads with a size bound and Go-shaped os error texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vrek::config {

// The whole content of `path`, at most `max_bytes`. Errors read as Go's os package writes
// them: "open /x: no such file or directory", "read /x: is a directory"; a larger file gives
// "read /x: file larger than N bytes" (ResourceExhausted). A FIFO without a writer reads as
// empty rather than blocking in open.
core::Result<std::string> read_whole_file(std::string_view path, std::size_t max_bytes);

}  // namespace vrek::config
