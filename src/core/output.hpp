// core/output.hpp: whole-line writes to standard output and the fatal start-up logger.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>

namespace vrek::core {

// Every line this process writes goes through here or through `fatal`, so a secret
// registered once is masked in all of them, whatever outside text (an error a server echoed,
// a URL with a password) the line carries. Registering is thread-safe; empty secrets are
// ignored, short ones are masked like long ones.
void add_secret(std::string_view secret);
// `text` with every registered secret replaced by "***", longest first, so that a secret
// holding another is masked whole.
std::string mask_secrets(std::string_view text);

// Writes `text`, its secrets masked, to standard output in one piece: concurrent callers
// never interleave inside a call. Callers pass whole lines, ending in "\n".
void print(std::string_view text);

template <class... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  print(fmt::format(format, std::forward<Args>(args)...));
}

// "YYYY/MM/DD HH:MM:SS message" (secrets masked) in local time on standard error, then exit
// status 1 at once: no destructor, atexit handler or close runs.
[[noreturn]] void fatal(std::string_view message);

// The fatal line without the exit, for tests: the prefix for the given time.
std::string fatal_line(std::string_view message, std::time_t when);

// Ends the process with `status` after flushing standard output, without running static
// destructors while other threads may still use them.
[[noreturn]] void exit_now(int status);

}  // namespace vrek::core
