// core/output.cpp: line writer and fatal logger.
#include "core/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace vrek::core {
namespace {

std::mutex& stdout_mutex() {
  static std::mutex mu;
  return mu;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a broken standard stream
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void print(std::string_view text) {
  std::lock_guard lock(stdout_mutex());
  write_all(STDOUT_FILENO, text);
}

std::string fatal_line(std::string_view message, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void fatal(std::string_view message) {
  std::string line = fatal_line(message, std::time(nullptr));
  write_all(STDERR_FILENO, line);
  std::_Exit(1);
}

void exit_now(int status) {
  std::fflush(stdout);
  {
    // Wait for a line being written to finish, and keep others from starting.
    stdout_mutex().lock();
  }
  std::_Exit(status);
}

}  // namespace vrek::core
